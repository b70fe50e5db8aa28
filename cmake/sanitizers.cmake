# Sanitizer builds live in their own build folders (see ./dev test asan|tsan).
if(LUMIVANE_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(LUMIVANE_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT LUMIVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LUMIVANE_SANITIZE must be asan, tsan or empty")
endif()
