# Fails when a file of core's stacking half (core/ outside core/analysis/,
# with its support and tests) includes a header of the trail analysis: the
# analysis builds on the stacking records, never the other way round. Run by
# ctest with -DCORE_DIR=...
file(GLOB_RECURSE sources RELATIVE "${CORE_DIR}" "${CORE_DIR}/*.hpp" "${CORE_DIR}/*.cpp")
set(offenders "")
foreach(source IN LISTS sources)
  if(source MATCHES "^analysis/")
    continue()
  endif()
  file(STRINGS "${CORE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]core/analysis/")
  if(lines)
    list(APPEND offenders "core/${source}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " listed)
  message(FATAL_ERROR "the stacking half includes the analysis:\n  ${listed}")
endif()
