# ctest smoke run of lumivane-bench stack: three tiny frames from skygen,
# stacked and exported, so the pipeline benchmark never rots.
# Usage: cmake -DSKYGEN=... -DBENCH=... -DWORK_DIR=... -P stack_smoke.cmake
foreach(var SKYGEN BENCH WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stack_smoke.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/frames")

execute_process(
  COMMAND "${SKYGEN}" --out "${WORK_DIR}/frames" --frames 3 --width 64 --height 48
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "skygen failed: ${result}")
endif()

set(out "${WORK_DIR}/stack.png")
execute_process(
  COMMAND "${BENCH}" stack --mode comet --export "${out}" --format png --depth 16
          "${WORK_DIR}/frames"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE stdout)
message("${stdout}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lumivane-bench stack failed: ${result}")
endif()
foreach(phase scan stack export)
  if(NOT stdout MATCHES "\"phase\":\"${phase}\"")
    message(FATAL_ERROR "no ${phase} line in the output")
  endif()
endforeach()
if(NOT stdout MATCHES "\"stacked\":3,\"skipped\":0")
  message(FATAL_ERROR "expected 3 frames stacked and none skipped")
endif()
if(NOT stdout MATCHES "\"peak_rss_kib\":[0-9]+")
  message(FATAL_ERROR "no peak memory line")
endif()
if(NOT EXISTS "${out}")
  message(FATAL_ERROR "no exported image at ${out}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
