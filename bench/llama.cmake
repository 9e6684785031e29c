# Llama-family forward benchmark (see bench/llama_bench.py). The architecture
# library is linked whole so its registrars reach the registry.
if(TARGET vnxp_arch AND TARGET vnxp_weights AND TARGET vnxp_wstream)
  add_executable(llama_bench ${CMAKE_CURRENT_LIST_DIR}/llama_bench.cpp)
  target_link_libraries(llama_bench PRIVATE vnxp_wstream "$<LINK_LIBRARY:WHOLE_ARCHIVE,vnxp_arch>" vnxp_weights vnxp_array)
  target_include_directories(llama_bench PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(llama_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin
                                               LINK_LIBRARY_OVERRIDE_vnxp_arch WHOLE_ARCHIVE)
endif()
