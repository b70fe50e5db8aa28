# ctest smoke run of lumivane-bench MODE (stack, stack_streaks, timelapse, timelapse_hashes or
# analyze) on three tiny
# frames from skygen, so the pipeline benchmarks never rot.
# Usage: cmake -DMODE=... -DSKYGEN=... -DBENCH=... -DWORK_DIR=... -P lumivane_bench_smoke.cmake
# MODE fill is the stack subcommand with both fills before its export.
foreach(var MODE SKYGEN BENCH WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "lumivane_bench_smoke.cmake needs -D${var}=...")
  endif()
endforeach()

set(subcommand ${MODE})
if(MODE STREQUAL "stack")
  # Stacked and exported.
  set(out "${WORK_DIR}/stack.png")
  set(args --mode comet --export "${out}" --format png --depth 16)
  set(phases scan stack export)
  set(counts "\"stacked\":3,\"skipped\":0")
  set(counts_failure "expected 3 frames stacked and none skipped")
  set(out_failure "no exported image at ${out}")
  # With the trail debug document and its picture.
  list(APPEND args --debug-export "${WORK_DIR}/debug.json")
  list(APPEND phases debug_export)
elseif(MODE STREQUAL "fill")
  # Stacked, analysed for the streak chains, filled and exported.
  set(subcommand stack)
  set(out "${WORK_DIR}/filled.tif")
  set(args --fill-stars --threshold 0.05 --amount 1 --length 8 --fill-streaks --export "${out}"
           --format tiff)
  set(phases scan stack analysis fill export)
  set(counts "\"stars\":true,\"streaks\":true,\"length\":8")
  set(counts_failure "expected both fills with length 8")
  set(out_failure "no exported image at ${out}")
elseif(MODE STREQUAL "timelapse")
  # Made a melting video.
  set(out "${WORK_DIR}/melt.mp4")
  set(args --cumulative --melt --fps 10 --max-edge 64 --out "${out}")
  set(phases scan first_frame frames melt timelapse)
  set(counts "\"kind\":\"melt\",\"frames\":3,")
  set(counts_failure "expected 3 frames written")
  set(out_failure "no video at ${out}")
elseif(MODE STREQUAL "timelapse_hashes")
  # Every photo rendered as a plain video frame and hashed; no video written.
  # 64 x 48 fits 25 x 19, trimmed to even sides.
  set(subcommand timelapse)
  set(args --hash-frames --max-edge 25)
  set(phases scan hash_frames)
  set(counts "\"frame\":2,\"rendered\":true,\"width\":24,\"height\":18,\"fnv1a\":\"[0-9a-f]+\"")
  set(counts_failure "expected the third frame fitted, trimmed to 24 x 18 and hashed")
elseif(MODE STREQUAL "analyze")
  # Analysed with the trail detectors and scored against the truth.
  set(out "${WORK_DIR}/frames/truth.json")
  set(args --streaks --truth "${out}")
  set(phases analyze)
  set(counts "\"truthPieces\":1,\"truthCovered\":[01],\"recall\":")
  set(counts_failure "expected the one trail piece scored")
  set(out_failure "no truth at ${out}")
  set(skygen_args --width 160 --height 120 --trail 10,20,150,30,frames=1)
elseif(MODE STREQUAL "stack_streaks")
  # Analysed, then stacked with the trail cut out of the frame that has it.
  set(subcommand stack)
  set(out "${WORK_DIR}/frames/truth.json")
  set(args --remove-streaks)
  set(phases scan analyze stack)
  set(counts "\"removal\":{\"frames_cleaned\":[0-9]+")
  set(counts_failure "expected the removal's counters")
  set(out_failure "no truth at ${out}")
  set(skygen_args --width 160 --height 120 --trail 10,20,150,90,frames=1)
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/frames")

execute_process(
  COMMAND "${SKYGEN}" --out "${WORK_DIR}/frames" --frames 3 --width 64 --height 48 ${skygen_args}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "skygen failed: ${result}")
endif()
# analyze takes the frame files; the others scan the folder.
set(inputs "${WORK_DIR}/frames")
if(MODE STREQUAL "analyze")
  file(GLOB inputs "${WORK_DIR}/frames/frame_*")
endif()

# A file name that is not UTF-8 is reported on a line of its own, and the run goes on.
if(MODE STREQUAL "stack")
  string(ASCII 255 not_utf8)
  list(APPEND inputs "${WORK_DIR}/frame_${not_utf8}.jpg")
endif()

execute_process(
  COMMAND "${BENCH}" ${subcommand} ${args} ${inputs}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE stdout)
message("${stdout}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lumivane-bench ${subcommand} failed: ${result}")
endif()
foreach(phase ${phases})
  if(NOT stdout MATCHES "\"phase\":\"${phase}\"")
    message(FATAL_ERROR "no ${phase} line in the output")
  endif()
endforeach()
if(MODE STREQUAL "stack" AND NOT stdout MATCHES "\"error\":\"file name is not UTF-8, left out\",\"path\":\"[^\"]*frame_[^\"]*xFF.jpg\"")
  message(FATAL_ERROR "no error line for the name that is not UTF-8")
endif()
# The scan's counts agree with the lines: the name left out is one of its errors.
if(MODE STREQUAL "stack" AND NOT stdout MATCHES "\"phase\":\"scan\",[^}]*\"frames\":3,\"errors\":1}")
  message(FATAL_ERROR "the scan does not count the name left out among its errors")
endif()
if(NOT stdout MATCHES "${counts}")
  message(FATAL_ERROR "${counts_failure}")
endif()
if(NOT stdout MATCHES "\"peak_rss_kib\":[0-9]+")
  message(FATAL_ERROR "no peak memory line")
endif()
if(DEFINED out AND NOT EXISTS "${out}")
  message(FATAL_ERROR "${out_failure}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
