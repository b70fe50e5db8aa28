# Sanitizer builds live in their own build folders (see ./dev test asan|tsan).
# Their reports need file and line only: line tables (-g1) keep those at a
# fraction of full debug info's compile and link time.
if(LUMIVANE_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
elseif(LUMIVANE_SANITIZE STREQUAL "tsan")
  # -O1: unoptimised code runs several times slower under TSan, and the
  # threaded tests' time, not the build's, is most of that run.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1 -O1)
  add_link_options(-fsanitize=thread)
elseif(NOT LUMIVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LUMIVANE_SANITIZE must be asan, tsan or empty")
endif()
