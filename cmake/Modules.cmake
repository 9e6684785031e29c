# Helpers that let each module folder declare its sources, tests and the
# modules it builds on in one call.
#
#   vek_module(NAME SOURCES a.cpp b.cpp TESTS a_test.cpp LIBS extra_lib
#              DEPENDS util record)
#
# Each module is its own static library, `vek_mod_<NAME>`, linked to the modules
# listed under DEPENDS (the modules whose headers its files include: each
# names its own, none is reached through another) and to LIBS.
# scripts/check_layers.py, run by CTest, holds the includes to these lists.
#
# The programs link `vek_cli`, one archive of the objects of every module,
# whole (whole-archive), so the static registrars of every module (tools,
# commands, providers that register themselves) are kept. The tests of a
# module form one executable, `vek_<NAME>_test`, linked the same way.
# Test programs' own files compile at -O1 (the code under test keeps its
# optimisation): their bodies run once, and -O2 spent a quarter to a third
# more compile time on them. With VEK_QUICK_BUILD (CI) they compile at -O0,
# which takes another third off; a test file whose own loops do heavy work
# (reference arithmetic) is named with vek_test_source_keeps_o1.
function(vek_test_compile_options target)
  if(VEK_QUICK_BUILD)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  else()
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
  endif()
endfunction()

function(vek_test_source_keeps_o1)
  if(VEK_QUICK_BUILD)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O1>
      # The shared precompiled header is -O0's (its macros differ).
      SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# With VEK_QUICK_BUILD (scripts/build sets it for CI) the agent's modules
# compile at -O1: nearly half the compile time of -O2, and the tests, the
# only users of a CI build, need no more speed. Programs built for use keep
# the build type's -O2.
function(vek_lib_compile_options target)
  if(VEK_QUICK_BUILD)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
  endif()
endfunction()

function(vek_module name)
  cmake_parse_arguments(M "" "" "SOURCES;TESTS;LIBS;DEPENDS" ${ARGN})
  if(M_SOURCES)
    set(scope PUBLIC)
    add_library(vek_mod_${name} STATIC ${M_SOURCES})
    target_link_libraries(vek_mod_${name} PUBLIC vek_base)
    target_precompile_headers(vek_mod_${name} REUSE_FROM vek_pch)
    vek_lib_compile_options(vek_mod_${name})
    # Eight sources a file: the headers and the templates they share
    # (JSON, fmt, the standard library) are compiled once for the eight,
    # which takes about a third off the modules' compile time. Names a file
    # keeps to itself must therefore differ within a module.
    if(VEK_UNITY_BUILD)
      set_target_properties(vek_mod_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
    target_sources(vek_cli PRIVATE $<TARGET_OBJECTS:vek_mod_${name}>)
  else()
    set(scope INTERFACE)
    add_library(vek_mod_${name} INTERFACE)
    target_link_libraries(vek_mod_${name} INTERFACE vek_base)
  endif()
  # The module's include folder holds one link, <name> -> its source folder,
  # so "<name>/x.hpp" resolves for this module and for the modules that
  # list it (usage requirements carry the folder along DEPENDS) and for no
  # other: an include of an undeclared module fails to compile.
  set(inc ${PROJECT_BINARY_DIR}/vek/include/${name})
  file(MAKE_DIRECTORY ${inc})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${inc}/${name} SYMBOLIC)
  target_include_directories(vek_mod_${name} ${scope} ${inc})
  foreach(dep ${M_DEPENDS})
    target_link_libraries(vek_mod_${name} ${scope} vek_mod_${dep})
  endforeach()
  if(M_LIBS)
    target_link_libraries(vek_mod_${name} ${scope} ${M_LIBS})
    target_link_libraries(vek_cli PUBLIC ${M_LIBS})
  endif()
  if(VEK_BUILD_TESTS AND M_TESTS)
    add_executable(vek_${name}_test ${M_TESTS})
    # A module's tests may include any module's headers (through
    # vek_test_support): they link the whole agent.
    target_link_libraries(vek_${name}_test PRIVATE
      "$<LINK_LIBRARY:WHOLE_ARCHIVE,vek_cli>" vek_build_info_fixed vek_test_support GTest::gmock GTest::gtest_main)
    vek_test_compile_options(vek_${name}_test)
    target_precompile_headers(vek_${name}_test REUSE_FROM vek_test_pch)
    gtest_discover_tests(vek_${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS unit ENVIRONMENT "VEK_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

#   vnxp_module(NAME SOURCES ... TESTS ... LIBS ...)
#
# The server's modules: each is its own static library `vnxp_<NAME>`, with one
# test executable `vnxp_<NAME>_test`.
function(vnxp_module name)
  cmake_parse_arguments(M "" "" "SOURCES;TESTS;LIBS" ${ARGN})
  add_library(vnxp_${name} STATIC ${M_SOURCES})
  # As for the agent's modules: "server/<name>/x.h" resolves only here and in
  # the libraries that list this one under LIBS.
  set(inc ${PROJECT_BINARY_DIR}/server/include/${name})
  file(MAKE_DIRECTORY ${inc}/server)
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${inc}/server/${name} SYMBOLIC)
  target_include_directories(vnxp_${name} PUBLIC ${inc})
  target_link_libraries(vnxp_${name} PUBLIC ${M_LIBS} Threads::Threads PRIVATE fmt::fmt)
  # The shared precompiled header (server/CMakeLists.txt), -pthread as it
  # has. GCC 12 loses the system-header mark of code that comes from a
  # precompiled header and then reports its known false -Warray-bounds and
  # -Wstringop-* warnings on libstdc++'s inlined string concatenation; the
  # sanitizer run checks bounds.
  target_compile_options(vnxp_${name} PRIVATE -pthread "$<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")
  target_precompile_headers(vnxp_${name} REUSE_FROM vnxp_pch)
  if(VEK_BUILD_TESTS AND M_TESTS)
    add_executable(vnxp_${name}_test ${M_TESTS})
    target_include_directories(vnxp_${name}_test PRIVATE ${PROJECT_SOURCE_DIR})
    vek_test_compile_options(vnxp_${name}_test)
    # -pthread everywhere, as some libraries' usage requirements bring it:
    # the shared precompiled header holds only with the same definitions.
    target_compile_options(vnxp_${name}_test PRIVATE -pthread)
    target_precompile_headers(vnxp_${name}_test REUSE_FROM vnxp_test_pch)
    target_link_libraries(vnxp_${name}_test PRIVATE
      "$<LINK_LIBRARY:WHOLE_ARCHIVE,vnxp_${name}>" GTest::gmock GTest::gtest_main)
    gtest_discover_tests(vnxp_${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS unit ENVIRONMENT "VNXP_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
