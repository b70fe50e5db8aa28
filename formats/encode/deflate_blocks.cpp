#include "formats/encode/deflate_blocks.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace lumivane::formats {
namespace {

// zlib's inflate needs an explicit end; this owns it.
struct InflateStream {
  z_stream z{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&z);
  }
};

std::string zlib_text(const char* what, int code, const z_stream& z) {
  std::string text = what;
  text += ": ";
  text += z.msg != nullptr ? z.msg : zError(code);
  return text;
}

bool fits_uint(std::size_t n) noexcept { return n <= std::numeric_limits<uInt>::max() / 2; }

// Where a raw deflate stream ends: the bit of its final block's header that
// marks it final, and the unused (zero) bits of its last byte.
struct StreamEnd {
  std::size_t final_bit = 0;
  unsigned unused_bits = 0;
};

// Inflates `deflated` a block at a time, comparing the output with `data`.
// zlib stops at every block boundary and tells how many bits of the last
// byte it took are unused, which places the next block's header exactly.
Result<StreamEnd, std::string> walk_blocks(std::span<const std::uint8_t> deflated,
                                           std::span<const std::uint8_t> data,
                                           std::vector<std::uint8_t>& scratch) {
  const auto mismatch = [] { return err(std::string("deflate: a piece does not decode back")); };
  if (!fits_uint(deflated.size())) return err(std::string("deflate: piece too large"));
  InflateStream s;
  // Negative window bits: raw deflate, no header or check.
  const int init = inflateInit2(&s.z, -15);
  if (init != Z_OK) return err(zlib_text("inflateInit", init, s.z));
  s.open = true;
  s.z.next_in = const_cast<Bytef*>(deflated.data());  // zlib's API is not const-correct
  s.z.avail_in = static_cast<uInt>(deflated.size());
  std::size_t decoded = 0;
  std::size_t header_bit = 0;  // a raw stream starts with its first header
  for (;;) {
    s.z.next_out = scratch.data();
    s.z.avail_out = static_cast<uInt>(scratch.size());
    const uInt avail_in = s.z.avail_in;
    const int code = inflate(&s.z, Z_BLOCK);
    if (code != Z_OK && code != Z_BUF_ERROR) return err(zlib_text("inflate", code, s.z));
    const std::size_t made = scratch.size() - s.z.avail_out;
    if (made > data.size() - decoded) return mismatch();
    // An empty piece has no data pointer to compare with.
    if (made != 0 && std::memcmp(scratch.data(), data.data() + decoded, made) != 0) {
      return mismatch();
    }
    decoded += made;
    const int state = s.z.data_type;
    if ((state & 128) != 0) {  // between blocks
      const auto unused = static_cast<unsigned>(state & 7);
      const std::size_t bit = (deflated.size() - s.z.avail_in) * 8 - unused;
      if ((state & 64) != 0) {  // and the one before was the final block
        if (decoded != data.size() || s.z.avail_in != 0) return mismatch();
        return StreamEnd{header_bit, unused};
      }
      header_bit = bit;
    } else if (made == 0 && s.z.avail_in == avail_in) {
      return mismatch();  // no progress: the stream is cut short
    }
  }
}

}  // namespace

ZlibCompressor::ZlibCompressor()
    : compressor_(libdeflate_alloc_compressor(kDeflateLevel)), decoded_(std::size_t{1} << 16) {}

ZlibCompressor::~ZlibCompressor() {
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

Result<std::span<const std::uint8_t>, std::string> ZlibCompressor::deflate_into_buffer(
    std::span<const std::uint8_t> data, bool zlib_wrapped) {
  if (compressor_ == nullptr) return err(std::string("deflate: out of memory"));
  const auto bound =
      zlib_wrapped ? libdeflate_zlib_compress_bound : libdeflate_deflate_compress_bound;
  const auto run = zlib_wrapped ? libdeflate_zlib_compress : libdeflate_deflate_compress;
  out_.resize(std::max(out_.size(), bound(compressor_, data.size())));
  const std::size_t n = run(compressor_, data.data(), data.size(), out_.data(), out_.size());
  // The bound always fits, so 0 means the library itself failed.
  if (n == 0) return err(std::string("deflate: compression failed"));
  return std::span<const std::uint8_t>(out_.data(), n);
}

Result<std::vector<std::uint8_t>, std::string> ZlibCompressor::compress(
    std::span<const std::uint8_t> data) {
  auto deflated = deflate_into_buffer(data, true);
  if (!deflated) return err(std::move(deflated).error());
  return std::vector<std::uint8_t>(deflated->begin(), deflated->end());
}

Result<std::vector<std::uint8_t>, std::string> ZlibCompressor::piece(
    std::span<const std::uint8_t> data, bool last) {
  auto deflated = deflate_into_buffer(data, false);
  if (!deflated) return err(std::move(deflated).error());
  auto end = walk_blocks(*deflated, data, decoded_);
  if (!end) return err(std::move(end).error());
  std::vector<std::uint8_t> out;
  out.reserve(deflated->size() + 5);  // room for the empty stored block
  out.assign(deflated->begin(), deflated->end());
  if (last) return out;
  out[end->final_bit / 8] &= static_cast<std::uint8_t>(~(1u << (end->final_bit % 8)));
  if (end->unused_bits != 0) {
    // The unused bits (zeros) start a stored block, BFINAL 0 and BTYPE 00,
    // its header completed by a zero byte when they are fewer than three;
    // the decoder then skips to the byte boundary and reads an empty length.
    out.back() &= static_cast<std::uint8_t>((1u << (8 - end->unused_bits)) - 1);
    if (end->unused_bits < 3) out.push_back(0);
    static constexpr std::uint8_t kEmptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
    out.insert(out.end(), std::begin(kEmptyStored), std::end(kEmptyStored));
  }
  return out;
}

CompressorPool::Lease CompressorPool::lend() {
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<ZlibCompressor> c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(c));
    }
    // Room for every compressor made, so that giving one back never allocates.
    idle_.reserve(++made_);
  }
  return Lease(*this, std::make_unique<ZlibCompressor>());
}

void CompressorPool::give_back(std::unique_ptr<ZlibCompressor> c) noexcept {
  if (!c) return;
  const std::lock_guard lock(mutex_);
  idle_.push_back(std::move(c));
}

std::span<const std::uint8_t> ZlibPieces::header() noexcept {
  // CMF 0x78: deflate with a 32 KiB window; FLG 0x9C: the default level's
  // code with the check bits, what zlib itself writes at level 6.
  static constexpr std::uint8_t kHeader[2] = {0x78, 0x9C};
  return kHeader;
}

std::uint32_t ZlibPieces::adler_of(std::span<const std::uint8_t> data) noexcept {
  return libdeflate_adler32(1, data.data(), data.size());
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
