#pragma once
// Deflate at level 6 on all cores. A 16-bit export of a large stack is
// hundreds of megabytes through deflate, which takes seconds on one core; cut
// into blocks that are compressed side by side, it takes a fraction of that
// and still decodes to exactly the same bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/support/function_ref.hpp"
#include "core/support/result.hpp"

struct libdeflate_compressor;

namespace lumivane::formats {

inline constexpr int kDeflateLevel = 6;

/// Deflate at level 6 through libdeflate, one compressor per thread: whole
/// zlib streams (RFC 1950), such as TIFF strips, and the pieces of one
/// stream compressed side by side (see ZlibPieces).
class ZlibCompressor {
 public:
  ZlibCompressor();
  ~ZlibCompressor();
  ZlibCompressor(const ZlibCompressor&) = delete;
  ZlibCompressor& operator=(const ZlibCompressor&) = delete;

  /// One whole zlib stream of `data`.
  Result<std::vector<std::uint8_t>, std::string> compress(std::span<const std::uint8_t> data);

  /// One piece of a joined stream: raw deflate blocks of `data`, checked to
  /// decode back to it; unless `last`, the final-block flag is cleared and
  /// the piece ends on a byte boundary (behind an empty stored block when
  /// needed, as a sync flush ends), so the next piece can follow directly.
  Result<std::vector<std::uint8_t>, std::string> piece(std::span<const std::uint8_t> data,
                                                       bool last);

 private:
  // Raw deflate or a zlib stream of `data` in out_.
  Result<std::span<const std::uint8_t>, std::string> deflate_into_buffer(
      std::span<const std::uint8_t> data, bool zlib_wrapped);

  ::libdeflate_compressor* compressor_;
  std::vector<std::uint8_t> out_;      // the bound of the largest input so far
  std::vector<std::uint8_t> decoded_;  // reused by the check of every piece
};

/// Compressors lent to the blocks of one parallel pass: a compressor and its
/// buffers take far longer to make than a strip takes to compress, so each
/// is made once per thread that asks, not once per block.
class CompressorPool {
 public:
  /// A compressor for one block, given back when the lease ends.
  class Lease {
   public:
    Lease(CompressorPool& pool, std::unique_ptr<ZlibCompressor> c)
        : pool_(pool), compressor_(std::move(c)) {}
    ~Lease() { pool_.give_back(std::move(compressor_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ZlibCompressor& operator*() const noexcept { return *compressor_; }
    ZlibCompressor* operator->() const noexcept { return compressor_.get(); }

   private:
    CompressorPool& pool_;
    std::unique_ptr<ZlibCompressor> compressor_;
  };

  /// Any thread.
  Lease lend();

 private:
  void give_back(std::unique_ptr<ZlibCompressor> c) noexcept;

  std::mutex mutex_;
  std::vector<std::unique_ptr<ZlibCompressor>> idle_;
  std::size_t made_ = 0;
};

/// A zlib stream made of independently compressed pieces
/// (ZlibCompressor::piece): joined behind the zlib header and followed by
/// the Adler-32 of all the data (combined from the pieces'), they form one
/// valid stream, as a single-threaded deflate would have, only with the
/// window restarting at every piece.
class ZlibPieces {
 public:
  /// The first bytes of the stream: the zlib header for level 6.
  static std::span<const std::uint8_t> header() noexcept;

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
