# Precompiled headers, for builds that start from nothing (CI turns them on):
# every library and program of ours with a few C++ sources precompiles the
# standard library headers once, and all test programs share one precompiled
# header with Google Test as well. Off by default, because the shared compiler
# cache does not cache a compile that reads a precompiled header.
option(LUMIVANE_PCH "Precompile the standard library and Google Test headers" OFF)

set(lumivane_pch_std
    <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib>
    <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span>
    <string> <string_view> <thread> <utility> <vector>)

# The headers as a list for target_precompile_headers, for C++ sources only
# (some targets also compile C).
function(lumivane_pch_list out)
  set(list)
  foreach(header IN LISTS ARGN)
    list(APPEND list "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  set(${out} ${list} PARENT_SCOPE)
endfunction()

# lumivane_test_pch(target): `target` reuses the test programs' precompiled
# header. GCC accepts it across the warning, floating-point and definition
# flags that test programs add; clang would refuse it, so there each test
# program parses its headers itself.
function(lumivane_test_pch target)
  if(NOT LUMIVANE_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET lumivane_test_pch)
    set(source ${PROJECT_BINARY_DIR}/generated/test_pch.cpp)
    file(WRITE ${source} "// The owner of the test programs' precompiled header.\n")
    add_library(lumivane_test_pch STATIC ${source})
    target_link_libraries(lumivane_test_pch PRIVATE lumivane_warnings GTest::gmock)
    lumivane_pch_list(headers ${lumivane_pch_std} <gmock/gmock.h> <gtest/gtest.h>)
    target_precompile_headers(lumivane_test_pch PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM lumivane_test_pch)
  set_property(TARGET ${target} PROPERTY LUMIVANE_HAS_PCH ON)
endfunction()

# The targets defined in `dir` and below.
function(lumivane_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    lumivane_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level list: the standard library headers
# precompiled for every target with three or more C++ sources (with fewer,
# making the header costs about what it saves).
function(lumivane_add_precompiled_headers)
  if(NOT LUMIVANE_PCH)
    return()
  endif()
  lumivane_pch_list(headers ${lumivane_pch_std})
  lumivane_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(has_pch ${target} LUMIVANE_HAS_PCH)
    if(has_pch)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count GREATER_EQUAL 3)
      target_precompile_headers(${target} PRIVATE ${headers})
    endif()
  endforeach()
endfunction()
