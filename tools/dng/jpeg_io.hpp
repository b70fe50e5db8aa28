#pragma once
// JPEG compression as the fixture writers use it: libjpeg's errors come back
// as text instead of ending the process.

// clang-format off
#include <cstdio>  // libjpeg's header needs FILE declared first
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdint>

namespace lumivane::tools::dng {

struct JpegErrorManager {
  jpeg_error_mgr pub;  // first, so the library's pointer converts back
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

/// Owns the compressor and, when it wrote to memory, libjpeg's output
/// buffer; zero-initialised so that destroying it before
/// jpeg_create_compress ran is a no-op.
struct JpegEncoder {
  jpeg_compress_struct cinfo{};
  JpegErrorManager errors{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;

  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
};

/// One picture of 8-bit interleaved R, G, B rows.
struct JpegJob {
  const std::uint8_t* rgb;
  std::uint32_t width;
  std::uint32_t height;
  int quality;
  std::FILE* file;  // null: into the encoder's memory buffer
  // An APP1 segment (null: none), written first in place of the JFIF header,
  // as a camera writes its Exif segment.
  const std::uint8_t* app1;
  unsigned app1_size;
};

/// Compresses `job` through `encoder`; false on a libjpeg error, whose text
/// is then in encoder->errors.message.
bool run_jpeg(JpegEncoder* encoder, const JpegJob* job);

}  // namespace lumivane::tools::dng
