/*
 * Compresses one RGB picture with libjpeg, into an open stdio file or into memory. The encoder's
 * constructor installs the error handlers before run_jpeg creates the compressor, and run_jpeg
 * sets the jump target before its first libjpeg call. The destructor then frees what was acquired.
 */
#include "tools/dng/jpeg_io.hpp"

#include <cstddef>
#include <cstdlib>

namespace lumivane::tools::dng {
namespace {

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  // libjpeg does not allow error_exit to return, so control goes back to the setjmp in run_jpeg,
  // which then returns false.
  std::longjmp(manager->jump, 1);
}

void jpeg_silent(j_common_ptr) {}

}  // namespace

JpegEncoder::JpegEncoder() {
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = jpeg_error_exit;
  errors.pub.output_message = jpeg_silent;
}

JpegEncoder::~JpegEncoder() {
  jpeg_destroy_compress(&cinfo);
  std::free(out);
}

// The only frame a libjpeg error longjmps to: it holds no C++ objects, and
// all state it touches lives in *encoder, outside this frame.
bool run_jpeg(JpegEncoder* encoder, const JpegJob* job) {
  if (setjmp(encoder->errors.jump) != 0) return false;
  jpeg_compress_struct* cinfo = &encoder->cinfo;
  jpeg_create_compress(cinfo);
  if (job->file != nullptr) {
    jpeg_stdio_dest(cinfo, job->file);
  } else {
    jpeg_mem_dest(cinfo, &encoder->out, &encoder->out_size);
  }
  cinfo->image_width = job->width;
  cinfo->image_height = job->height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, job->quality, TRUE);
  // This must follow jpeg_set_defaults, which turns the JFIF header on again.
  if (job->app1 != nullptr) cinfo->write_JFIF_header = FALSE;
  jpeg_start_compress(cinfo, TRUE);
  // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
  if (job->app1 != nullptr) jpeg_write_marker(cinfo, JPEG_APP0 + 1, job->app1, job->app1_size);
  const std::size_t stride = std::size_t{job->width} * 3;
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(job->rgb + cinfo->next_scanline * stride);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace lumivane::tools::dng
