# ctest run of a trail removal of 8 frames of 24 MP inside a memory cgroup of 1 GiB: the
# memory budget follows the group's limit, so the stack plans fewer loaders than on the
# whole machine and is never killed by the kernel. One loader of such frames needs more
# than three quarters of 1 GiB, the most one piece of work may take, so the run may also
# stop with the engine's memory text; it may not die. It needs a scope with a memory limit
# (systemd-run, as the user or as root); where none can be made, it is skipped.
# Usage: cmake -DSKYGEN=... -DBENCH=... -DWORK_DIR=... -P lumivane_bench_cgroup.cmake
foreach(var SKYGEN BENCH WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "lumivane_bench_cgroup.cmake needs -D${var}=...")
  endif()
endforeach()

set(scope "")
foreach(user --user "")
  execute_process(
    COMMAND systemd-run ${user} --scope --quiet -p MemoryMax=1G -p MemorySwapMax=0 true
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    set(scope systemd-run ${user} --scope --quiet -p MemoryMax=1G -p MemorySwapMax=0)
    break()
  endif()
endforeach()
if(NOT scope)
  message("no memory cgroup can be made here")
  return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/frames")
execute_process(
  COMMAND "${SKYGEN}" --out "${WORK_DIR}/frames" --frames 8 --width 6000 --height 4000
          --trail 100,200,5800,3500,frames=1
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "skygen failed: ${result}")
endif()

# The loaders of the first stack line, or "refused" when the engine stopped the run for
# its memory.
function(stack_loaders out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE stdout
                  ERROR_VARIABLE stderr)
  message("${stdout}${stderr}")
  if(NOT result EQUAL 0)
    if("${stdout}${stderr}" MATCHES "more than the memory budget of")
      set(${out} refused PARENT_SCOPE)
      return()
    endif()
    message(FATAL_ERROR "lumivane-bench stack failed: ${result}")
  endif()
  if(NOT stdout MATCHES "\"phase\":\"stack\",[^}]*\"stacked\":8,[^}]*\"loaders\":([0-9]+)")
    message(FATAL_ERROR "no stack of 8 frames with its loaders in the output")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

stack_loaders(whole "${BENCH}" stack --remove-streaks "${WORK_DIR}/frames")
stack_loaders(grouped ${scope} "${BENCH}" stack --remove-streaks "${WORK_DIR}/frames")
if(whole STREQUAL "refused")
  message(FATAL_ERROR "the whole machine refused the run")
endif()
if(NOT grouped STREQUAL "refused" AND whole GREATER 1 AND NOT grouped LESS whole)
  message(FATAL_ERROR "${grouped} loaders in a 1 GiB group, ${whole} on the whole machine")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
