#pragma once
// Deflate at level 6 on all cores. A 16-bit export of a large stack is
// hundreds of megabytes through deflate, which takes seconds on one core; cut
// into blocks that are compressed side by side, it takes a fraction of that
// and still decodes to exactly the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/support/function_ref.hpp"
#include "core/support/result.hpp"

struct libdeflate_compressor;

namespace lumivane::formats {

inline constexpr int kDeflateLevel = 6;

/// Whole zlib streams (RFC 1950) at level 6, one per call, through
/// libdeflate: much faster than zlib for buffers that are compressed on
/// their own, such as TIFF strips. One per thread; owns its compressor.
class ZlibCompressor {
 public:
  ZlibCompressor();
  ~ZlibCompressor();
  ZlibCompressor(const ZlibCompressor&) = delete;
  ZlibCompressor& operator=(const ZlibCompressor&) = delete;

  Result<std::vector<std::uint8_t>, std::string> compress(std::span<const std::uint8_t> data);

 private:
  ::libdeflate_compressor* compressor_;
};

/// A zlib stream made of independently compressed pieces. Each piece is raw
/// deflate ended by a sync flush (byte aligned, not final), the last one by
/// the final block; joined behind the zlib header and followed by the
/// Adler-32 of all the data (combined from the pieces'), they form one valid
/// stream, as a single-threaded deflate would have, only with the window
/// restarting at every piece.
class ZlibPieces {
 public:
  /// The first bytes of the stream: the zlib header for level 6.
  static std::span<const std::uint8_t> header() noexcept;

  /// Compresses one piece; `last` ends the stream. The result is the raw
  /// deflate bytes. Any thread; pieces are independent.
  static Result<std::vector<std::uint8_t>, std::string> piece(std::span<const std::uint8_t> data,
                                                              bool last);

  /// Adds a piece's uncompressed bytes to the running check value, in
  /// stream order: `adler` is the Adler-32 of those bytes alone.
  void add_checked(std::uint32_t adler, std::size_t length) noexcept;

  /// The Adler-32 of one piece's bytes. Any thread.
  static std::uint32_t adler_of(std::span<const std::uint8_t> data) noexcept;

  /// The four trailer bytes: the Adler-32 of everything added, big-endian.
  std::vector<std::uint8_t> trailer() const;

 private:
  std::uint32_t adler_ = 1;
};

}  // namespace lumivane::formats
