# gtest_discover_tests(PROPERTIES LABELS "a;b") loses all but the first label
# (CMake 3.25 splits the list on its way into the generated script), so the
# full label list is set on the discovered tests by a script of our own that
# ctest runs after the discovery script.
function(lumivane_label_discovered_tests target labels)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${script}"
       "if(${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
