# ctest smoke run of lumivane-bench timelapse: three tiny frames from skygen
# made a melting video, so the time-lapse benchmark never rots.
# Usage: cmake -DSKYGEN=... -DBENCH=... -DWORK_DIR=... -P timelapse_smoke.cmake
foreach(var SKYGEN BENCH WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "timelapse_smoke.cmake needs -D${var}=...")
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

set(out "${WORK_DIR}/melt.mp4")
execute_process(
  COMMAND "${BENCH}" timelapse --cumulative --melt --fps 10 --max-edge 64 --out "${out}"
          "${WORK_DIR}/frames"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE stdout)
message("${stdout}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lumivane-bench timelapse failed: ${result}")
endif()
foreach(phase scan first_frame frames melt timelapse)
  if(NOT stdout MATCHES "\"phase\":\"${phase}\"")
    message(FATAL_ERROR "no ${phase} line in the output")
  endif()
endforeach()
if(NOT stdout MATCHES "\"kind\":\"melt\",\"frames\":3,")
  message(FATAL_ERROR "expected 3 frames written")
endif()
if(NOT stdout MATCHES "\"peak_rss_kib\":[0-9]+")
  message(FATAL_ERROR "no peak memory line")
endif()
if(NOT EXISTS "${out}")
  message(FATAL_ERROR "no video at ${out}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
