# With LUMIVANE_FUZZ every library is built with coverage instrumentation, so
# libFuzzer is guided by the code under test, not only by the harness. Line
# tables (-g1) are all a crash report reads.
if(LUMIVANE_FUZZ)
  # The coverage ignore list is used under a name with its hash, so that a
  # change of the list rebuilds (neither the compiler's dependencies nor
  # ccache read its content).
  set(ignore ${PROJECT_SOURCE_DIR}/cmake/fuzz-coverage-ignore.txt)
  file(SHA1 ${ignore} ignore_hash)
  set(ignore_copy ${PROJECT_BINARY_DIR}/fuzz-coverage-ignore-${ignore_hash}.txt)
  configure_file(${ignore} ${ignore_copy} COPYONLY)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -g1
                      -fsanitize-coverage-ignorelist=${ignore_copy})
  add_link_options(-fsanitize=address,undefined)
  # The common switch for checks a fuzzer cannot get past (libpng's chunk CRCs); never set in
  # the program's own builds.
  add_compile_definitions(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
endif()

# lumivane_fuzz_target(NAME LIBS...) builds fuzz/NAME.cpp as fuzz_NAME.
# With LUMIVANE_FUZZ (clang) it is a libFuzzer binary for ./dev fuzz; otherwise it
# links a small replay main, and ctest replays fuzz/seeds/NAME so the target
# never rots (label "fuzz").
function(lumivane_fuzz_target name)
  set(src ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
  if(LUMIVANE_FUZZ)
    add_executable(fuzz_${name} ${src})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    add_executable(fuzz_${name} ${src} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME fuzz_replay_${name}
             COMMAND fuzz_${name} ${PROJECT_SOURCE_DIR}/fuzz/seeds/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "fuzz")
  endif()
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  target_link_libraries(fuzz_${name} PRIVATE lumivane_warnings ${ARGN})
endfunction()
