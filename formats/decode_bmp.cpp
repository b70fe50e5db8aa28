// BMP through stb_image (Debian's libstb holds the implementation). stb picks
// its decoder by content and knows many formats, so it is only ever handed
// streams that start with "BM", which none of its other decoders accept.
#include <stb/stb_image.h>

#include <sys/types.h>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "formats/decode.hpp"

namespace lumivane::formats {
namespace {

struct BmpInput {
  std::FILE* file;
  off_t start;
  bool past_end;  // stb asked for bytes beyond the end of the file
};

int read_cb(void* user, char* data, int size) {
  auto* in = static_cast<BmpInput*>(user);
  if (size <= 0) return 0;
  const std::size_t n = std::fread(data, 1, static_cast<std::size_t>(size), in->file);
  // stb reads ahead in small blocks, so a short read at the end is normal;
  // a read that gets nothing means it needed data that is not there (stb
  // would quietly decode zeros).
  if (n == 0) in->past_end = true;
  return static_cast<int>(n);
}
void skip_cb(void* user, int n) {
  auto* in = static_cast<BmpInput*>(user);
  if (n > 0) fseeko(in->file, n, SEEK_CUR);
}
int eof_cb(void* user) {
  auto* in = static_cast<BmpInput*>(user);
  return std::feof(in->file) || std::ferror(in->file);
}

constexpr stbi_io_callbacks kCallbacks = {read_cb, skip_cb, eof_cb};

struct StbFree {
  void operator()(stbi_uc* p) const noexcept { stbi_image_free(p); }
};

FormatsError stb_error() {
  const char* reason = stbi_failure_reason();
  return FormatsError::image(reason ? reason : "BMP decoding failed");
}

// Size from the header; refuses streams that are not BMP.
Result<ImageSize, FormatsError> read_bmp_size(BmpInput& in) {
  char magic[2] = {0, 0};
  if (std::fread(magic, 1, 2, in.file) != 2 || magic[0] != 'B' || magic[1] != 'M') {
    return err(FormatsError::image("not a BMP file"));
  }
  if (fseeko(in.file, in.start, SEEK_SET) != 0) return err(FormatsError::image("BMP seek failed"));
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_callbacks(&kCallbacks, &in, &w, &h, &comp)) return err(stb_error());
  // A negative height marks rows stored top-down.
  const std::uint32_t height =
      h < 0 ? 0u - static_cast<std::uint32_t>(h) : static_cast<std::uint32_t>(h);
  if (w <= 0 || height == 0) return err(FormatsError::image(kImageHasZeroSide));
  return ImageSize{static_cast<std::uint32_t>(w), height};
}

std::uint32_t le_at(const unsigned char* bytes, std::size_t at, std::size_t count) {
  std::uint32_t v = 0;
  for (std::size_t k = count; k-- > 0;) v = (v << 8) | bytes[at + k];
  return v;
}

// stb reads the whole picture into memory of the size the header claims,
// and finds a file cut short only once it has filled that memory with
// zeros: an uncompressed picture whose rows the file cannot hold is
// refused before. Compressed ones are left to stb.
Result<void, FormatsError> rows_fit_file(BmpInput& in, ImageSize size) {
  unsigned char header[34] = {};
  if (fseeko(in.file, in.start, SEEK_SET) != 0) return err(FormatsError::image("BMP seek failed"));
  const std::size_t got = std::fread(header, 1, sizeof header, in.file);
  const std::uint64_t offset = le_at(header, 10, 4);
  const std::uint32_t info = le_at(header, 14, 4);
  // The bits a pixel sit where the info header's kind puts them: at 28 from
  // Windows 3 on, at 24 in the OS/2 core header of 12 bytes. A header cut
  // short is stb's to refuse.
  constexpr std::uint32_t kCoreHeader = 12;
  const std::uint32_t bits = info >= 40 && got >= 34            ? le_at(header, 28, 2)
                             : info == kCoreHeader && got >= 26 ? le_at(header, 24, 2)
                                                                : 0;
  const std::uint32_t compression = info >= 40 ? le_at(header, 30, 4) : 0;
  constexpr std::uint32_t kRgb = 0;
  constexpr std::uint32_t kBitFields = 3;
  if (bits == 0 || (compression != kRgb && compression != kBitFields)) return Ok{};
  const std::uint64_t stride = (std::uint64_t{size.width} * bits + 31) / 32 * 4;
  if (fseeko(in.file, 0, SEEK_END) != 0) return err(FormatsError::image("BMP seek failed"));
  const off_t end = ftello(in.file);
  const std::uint64_t held = end > in.start ? static_cast<std::uint64_t>(end - in.start) : 0;
  if (held < offset + stride * size.height) {
    return err(FormatsError::image("BMP pixel data ends early"));
  }
  return Ok{};
}

}  // namespace

Result<ImageSize, FormatsError> probe_bmp(std::FILE* file) {
  BmpInput in{file, ftello(file), false};
  return read_bmp_size(in);
}

Result<void, FormatsError> decode_bmp(std::FILE* file, RowSink& sink, Orientation code,
                                      const DecodeLimits& limits) {
  BmpInput in{file, ftello(file), false};
  const auto size = read_bmp_size(in);
  if (!size) return err(size.error());
  if (auto fits = check_limits(size->width, size->height, 2, limits); !fits) return fits;
  if (auto held = rows_fit_file(in, *size); !held) return held;
  if (fseeko(file, in.start, SEEK_SET) != 0) return err(FormatsError::image("BMP seek failed"));
  in.past_end = false;
  int w = 0, h = 0, comp = 0;
  const std::unique_ptr<stbi_uc, StbFree> pixels(
      stbi_load_from_callbacks(&kCallbacks, &in, &w, &h, &comp, 3));
  if (!pixels) return err(stb_error());
  if (in.past_end) return err(FormatsError::image("BMP pixel data ends early"));
  if (static_cast<std::uint32_t>(w) != size->width ||
      static_cast<std::uint32_t>(h) != size->height) {
    return err(FormatsError::image("BMP size changed while reading"));
  }
  if (auto begun = sink.begin(size->width, size->height, code); !begun) return begun;
  const std::size_t per_row = std::size_t{size->width} * 3;
  const std::span<const std::uint8_t> all(pixels.get(), per_row * size->height);
  for (std::uint32_t y = 0; y < size->height; ++y) sink.row8(y, all.subspan(y * per_row, per_row));
  return Ok{};
}

}  // namespace lumivane::formats
