# lumivane_label_targets(target labels...)
# Counts `target` among the programs of each label, so that `tests_<label>`
# builds just what `ctest -L <label>` runs (CI's sanitizer runs build no more).
function(lumivane_label_targets target)
  foreach(label IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY LUMIVANE_TARGETS_${label} ${target})
    set_property(GLOBAL APPEND PROPERTY LUMIVANE_LABELS ${label})
  endforeach()
endfunction()

# Called once at the end of the top-level list: one `tests_<label>` target
# per label seen.
function(lumivane_add_label_targets)
  get_property(labels GLOBAL PROPERTY LUMIVANE_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    get_property(targets GLOBAL PROPERTY LUMIVANE_TARGETS_${label})
    add_custom_target(tests_${label})
    add_dependencies(tests_${label} ${targets})
  endforeach()
endfunction()

# A test file spends most of its compile in the headers it shares with its
# neighbours (gtest, nlohmann json, the app and jobs headers), so a program's
# files are compiled this many at a time as one unity translation unit. Each
# file keeps its helpers in a namespace named after it (`stack_tests` in
# stack_test.cpp), so the files of a batch do not clash. 0 compiles each file
# alone, which shows that every one still stands on its own includes.
set(LUMIVANE_TEST_UNITY_BATCH 4 CACHE STRING
    "Test files per unity translation unit (0: no unity build)")

# lumivane_add_test(NAME name LABELS labels... LIBS libs... SOURCES sources...
#                   [TIMEOUT seconds])
# A Google Test binary whose tests ctest discovers one by one after the build.
# Every test carries all the LABELS (CI picks tests by label) and, with
# TIMEOUT, that time limit. A folder's tests with the same labels share one
# program: each program costs a link and a discovery run, which under the
# sanitizers take seconds.
function(lumivane_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;TIMEOUT" "LABELS;LIBS;SOURCES")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_NAME OR NOT arg_LABELS OR NOT arg_SOURCES)
    message(FATAL_ERROR "lumivane_add_test(NAME ... LABELS ... LIBS ... SOURCES ...): "
                        "bad arguments ${ARGV}")
  endif()
  set(name ${arg_NAME})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} lumivane_warnings GTest::gtest_main)
  if(LUMIVANE_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                                             UNITY_BUILD_BATCH_SIZE ${LUMIVANE_TEST_UNITY_BATCH})
  endif()
  if(arg_TIMEOUT)
    gtest_discover_tests(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT} DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()

  # gtest_discover_tests(PROPERTIES LABELS "a;b") loses all but the first label
  # (CMake 3.25 splits the list on its way into the generated script), so the
  # labels are set on the discovered tests by a script of our own that ctest
  # runs after the discovery script.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${script}"
       "if(${name}_TESTS)\n"
       "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${arg_LABELS}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  lumivane_label_targets(${name} ${arg_LABELS})
endfunction()
