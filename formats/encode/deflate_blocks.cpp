#include "formats/encode/deflate_blocks.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

namespace lumivane::formats {
namespace {

// zlib's own stream needs an explicit end; this owns it.
struct DeflateStream {
  z_stream z{};
  bool open = false;
  ~DeflateStream() {
    if (open) deflateEnd(&z);
  }
};

std::string zlib_text(const char* what, int code, const z_stream& z) {
  std::string text = what;
  text += ": ";
  text += z.msg != nullptr ? z.msg : zError(code);
  return text;
}

// Runs deflate over `data` with `flush` until all input is taken and, for
// Z_FINISH, the stream has ended; the output grows when the bound was short.
Result<std::vector<std::uint8_t>, std::string> run_deflate(DeflateStream& s,
                                                           std::span<const std::uint8_t> data,
                                                           int flush) {
  std::vector<std::uint8_t> out(deflateBound(&s.z, static_cast<uLong>(data.size())) + 16);
  std::size_t produced = 0;
  s.z.next_in = const_cast<Bytef*>(data.data());  // zlib's API is not const-correct
  s.z.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    s.z.next_out = out.data() + produced;
    s.z.avail_out = static_cast<uInt>(out.size() - produced);
    const int code = deflate(&s.z, flush);
    produced = out.size() - s.z.avail_out;
    if (code == Z_STREAM_END && flush == Z_FINISH) break;
    if (code == Z_OK && flush != Z_FINISH && s.z.avail_in == 0 && s.z.avail_out != 0) break;
    if (code != Z_OK && code != Z_BUF_ERROR) return err(zlib_text("deflate", code, s.z));
    out.resize(out.size() * 2);
  }
  out.resize(produced);
  return out;
}

bool fits_uint(std::size_t n) noexcept { return n <= std::numeric_limits<uInt>::max() / 2; }

}  // namespace

ZlibCompressor::ZlibCompressor() : compressor_(libdeflate_alloc_compressor(kDeflateLevel)) {}

ZlibCompressor::~ZlibCompressor() {
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

Result<std::vector<std::uint8_t>, std::string> ZlibCompressor::compress(
    std::span<const std::uint8_t> data) {
  if (compressor_ == nullptr) return err(std::string("deflate: out of memory"));
  std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor_, data.size()));
  const std::size_t n =
      libdeflate_zlib_compress(compressor_, data.data(), data.size(), out.data(), out.size());
  // The bound always fits, so 0 means the library itself failed.
  if (n == 0) return err(std::string("deflate: compression failed"));
  out.resize(n);
  return out;
}

std::span<const std::uint8_t> ZlibPieces::header() noexcept {
  // CMF 0x78: deflate with a 32 KiB window; FLG 0x9C: the default level's
  // code with the check bits, what zlib itself writes at level 6.
  static constexpr std::uint8_t kHeader[2] = {0x78, 0x9C};
  return kHeader;
}

Result<std::vector<std::uint8_t>, std::string> ZlibPieces::piece(std::span<const std::uint8_t> data,
                                                                 bool last) {
  if (!fits_uint(data.size())) return err(std::string("deflate: piece too large"));
  DeflateStream s;
  // Negative window bits: raw deflate, the header and check are ours.
  // The filtered strategy suits PNG's filtered rows (and is what libpng
  // itself uses for them).
  const int code = deflateInit2(&s.z, kDeflateLevel, Z_DEFLATED, -15, 8, Z_FILTERED);
  if (code != Z_OK) return err(zlib_text("deflateInit", code, s.z));
  s.open = true;
  // A sync flush ends on a byte boundary with an empty stored block and
  // leaves the stream open, so the next piece's blocks can follow directly.
  return run_deflate(s, data, last ? Z_FINISH : Z_SYNC_FLUSH);
}

std::uint32_t ZlibPieces::adler_of(std::span<const std::uint8_t> data) noexcept {
  uLong a = adler32(0L, Z_NULL, 0);
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t n = std::min<std::size_t>(data.size() - at, 1u << 30);
    a = adler32(a, data.data() + at, static_cast<uInt>(n));
    at += n;
  }
  return static_cast<std::uint32_t>(a);
}

void ZlibPieces::add_checked(std::uint32_t adler, std::size_t length) noexcept {
  adler_ =
      static_cast<std::uint32_t>(adler32_combine64(adler_, adler, static_cast<z_off64_t>(length)));
}

std::vector<std::uint8_t> ZlibPieces::trailer() const {
  return {static_cast<std::uint8_t>(adler_ >> 24), static_cast<std::uint8_t>(adler_ >> 16),
          static_cast<std::uint8_t>(adler_ >> 8), static_cast<std::uint8_t>(adler_)};
}

}  // namespace lumivane::formats
