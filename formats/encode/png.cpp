#include "formats/encode/png.hpp"

#include <png.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "formats/png_handles.hpp"

namespace lumivane::formats {
namespace {

// libpng's largest IDAT payload: its compression buffer.
constexpr std::size_t kPngStreamBuffer = 1048576;

// What the callbacks report back. libpng stops through png_longjmp, which
// lands in the one small function that called it; those hold no C++ objects
// with destructors.
struct PngOutput {
  std::FILE* file = nullptr;
  int write_errno = 0;  // non-zero when the file refused bytes
  char message[256] = {};
};

extern "C" void png_write_to_file(png_structp png, png_bytep data, std::size_t length) {
  auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, out->file) != length) {
    out->write_errno = errno != 0 ? errno : EIO;
    png_error(png, "write failed");
  }
}

// Flushing is done once, at the end, where its failure can be reported.
extern "C" void png_flush_nothing(png_structp) {}

extern "C" void png_error_jump(png_structp png, png_const_charp message) {
  auto* out = static_cast<PngOutput*>(png_get_error_ptr(png));
  if (out->message[0] == '\0') std::snprintf(out->message, sizeof out->message, "%s", message);
  png_longjmp(png, 1);
}

extern "C" void png_warning_quiet(png_structp, png_const_charp) {}

bool png_write_header(png_structp png, png_infop info, PngOutput* out, std::uint32_t width,
                      std::uint32_t height, int depth) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, png_write_to_file, png_flush_nothing);
  // The format's own limit, not libpng's default cap of a million pixels.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_compression_buffer_size(png, kPngStreamBuffer);
  png_set_IHDR(png, info, width, height, depth, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  return true;
}

// Each row is built in `row` (width × 6 or width × 3 bytes): 16-bit samples
// most significant byte first, as PNG stores them, or their high bytes.
bool png_write_rows(png_structp png, const std::uint16_t* samples, std::uint32_t width,
                    std::uint32_t height, bool sixteen_bit, std::uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  const std::size_t stride = std::size_t{width} * 3;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint16_t* in = samples + y * stride;
    if (sixteen_bit) {
      for (std::size_t i = 0; i < stride; ++i) {
        row[2 * i] = static_cast<std::uint8_t>(in[i] >> 8);
        row[2 * i + 1] = static_cast<std::uint8_t>(in[i]);
      }
    } else {
      for (std::size_t i = 0; i < stride; ++i) row[i] = static_cast<std::uint8_t>(in[i] >> 8);
    }
    png_write_row(png, row);
  }
  return true;
}

bool png_write_finish(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

FormatsError png_failure(const PngOutput& out) {
  if (out.write_errno != 0) return FormatsError::io_errno(out.write_errno);
  return FormatsError::png(out.message[0] != '\0' ? out.message : "cannot create the encoder");
}

// The bytes still buffered must reach the file, or the export has failed.
Result<void, FormatsError> close_checked(FilePtr out) {
  if (std::fflush(out.get()) != 0) return err(FormatsError::io_errno(errno));
  if (std::fclose(out.release()) != 0) return err(FormatsError::io_errno(errno));
  return Ok{};
}

}  // namespace

Result<void, FormatsError> write_png(FilePtr out, std::span<const std::uint16_t> samples,
                                     std::uint32_t width, std::uint32_t height, bool sixteen_bit) {
  if (samples.size() != std::uint64_t{width} * 3 * height) {
    return err(FormatsError::buffer_length(samples.size(), width, height));
  }
  std::vector<std::uint8_t> row(std::size_t{width} * 3 * (sixteen_bit ? 2 : 1));
  PngOutput output;
  output.file = out.get();
  {
    PngWriteHandle handle(&output, png_error_jump, png_warning_quiet);
    if (!handle.ok()) return err(png_failure(output));
    if (!png_write_header(handle.png(), handle.info(), &output, width, height,
                          sixteen_bit ? 16 : 8) ||
        !png_write_rows(handle.png(), samples.data(), width, height, sixteen_bit, row.data()) ||
        !png_write_finish(handle.png(), handle.info())) {
      return err(png_failure(output));
    }
  }
  return close_checked(std::move(out));
}

}  // namespace lumivane::formats
