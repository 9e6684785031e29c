# Runs one fuzzer for a bounded time over a fresh copy of its seed corpus.
#   cmake -DFUZZER=<exe> -DSEEDS=<dir> -DWORK=<dir> -DSECONDS=<n> [-DDICT=<file>] -P run_fuzzer.cmake
# A crashing input is kept as <WORK>/crash-* (and printed in hex); the run fails.
foreach(var FUZZER SEEDS WORK SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzzer: ${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
file(GLOB seeds ${SEEDS}/*)
file(COPY ${seeds} DESTINATION ${WORK}/corpus)

set(dict_arg)
if(DICT AND EXISTS ${DICT})
  set(dict_arg -dict=${DICT})
endif()

execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -rss_limit_mb=2048 -print_final_stats=1 ${dict_arg}
    -artifact_prefix=${WORK}/ ${WORK}/corpus
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE result)

if(NOT result EQUAL 0)
  file(GLOB artifacts ${WORK}/crash-* ${WORK}/leak-* ${WORK}/timeout-* ${WORK}/oom-*)
  foreach(a ${artifacts})
    file(READ ${a} bytes HEX)
    message("run_fuzzer: ${a}\n  input (hex): ${bytes}")
  endforeach()
  message(FATAL_ERROR "run_fuzzer: ${FUZZER} failed (${result})")
endif()
