# formats/jpeg/internals.cpp reaches into libjpeg-turbo's private structures
# (jpegint.h: the entropy coders' method tables, the transcoder's reads of
# coefficient arrays), which carry no promise between releases. It was
# written against the 2.1 series; any other library stops the configure
# here instead of building a decoder that may give other pixels.
# Expects pkg_check_modules(LIBJPEG ...) to have run.
include(CheckCSourceCompiles)
include(CMakePushCheckState)

set(LUMIVANE_LIBJPEG_TURBO_SERIES "2.1")
# Checked at every configure: a cached answer would outlive a library update.
unset(LUMIVANE_LIBJPEG_TURBO_CHECKED CACHE)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_INCLUDES ${LIBJPEG_INCLUDE_DIRS})
set(CMAKE_REQUIRED_QUIET ON)
check_c_source_compiles("
#include <stddef.h>
#include <stdio.h>
#include <jpeglib.h>
#if !defined(LIBJPEG_TURBO_VERSION_NUMBER) || LIBJPEG_TURBO_VERSION_NUMBER < 2001000 || \
    LIBJPEG_TURBO_VERSION_NUMBER >= 2002000
#error not the libjpeg-turbo series formats/jpeg/internals.cpp was written for
#endif
int main(void) { return 0; }
" LUMIVANE_LIBJPEG_TURBO_CHECKED)
cmake_pop_check_state()
if(NOT LUMIVANE_LIBJPEG_TURBO_CHECKED)
  message(FATAL_ERROR
    "libjpeg ${LIBJPEG_VERSION} is not libjpeg-turbo ${LUMIVANE_LIBJPEG_TURBO_SERIES}.x. "
    "formats/jpeg/internals.cpp uses libjpeg-turbo's private structures as that series lays "
    "them out; check them against the new jpegint.h (jpeg_entropy_decoder::decode_mcu, "
    "jpeg_entropy_encoder::encode_mcu, jpeg_write_coefficients' use of access_virt_barray), "
    "run the formats tests, then widen the check in cmake/libjpeg_turbo.cmake.")
endif()
