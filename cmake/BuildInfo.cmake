# Run at every build (not only at configure time): writes the commit id and the
# UTC build time into OUT, rewriting the file only when its text changes.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
set(text "// Generated at build time; do not edit.\n#include \"util/build_info.hpp\"\n\nnamespace vek::build {\nconst char* commit() { return \"${commit}\"; }\nconst char* built_at() { return \"${built}\"; }\nconst char* source_dir() { return R\"vekpath(${SRC})vekpath\"; }\n}  // namespace vek::build\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
