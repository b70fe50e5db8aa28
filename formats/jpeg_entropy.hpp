#pragma once
// The Huffman decoding of a whole baseline scan, cut into pieces decoded side
// by side. A Huffman code resynchronises by itself: a decoder started at an
// arbitrary bit soon reads the same codes as one that started at the top, and
// once both stand at the start of an MCU at the same bit they read the rest
// alike. So every piece but the first is decoded from a guess at its first
// bit, and the piece before it, decoded on past its end, shows where the
// guess met the true MCUs; the DC predictions, which are differences, are
// put right by one offset per component. Nothing is taken on trust: a piece
// the one before never meets, a code the tables do not hold or data that
// ends before the last MCU, and the scan is declined, for libjpeg's own
// decoding to decide.
//
// The coefficients are kept compactly (the non-zero ones with their places),
// about five bytes for each byte of the scan.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

namespace lumivane::formats {

/// The coefficients of every MCU of one scan, in scan order.
class ScanCoefficients {
 public:
  /// Pieces smaller than this meet the piece before them too late to pay.
  static constexpr std::size_t kMinPieceBytes = 16 * 1024;

  /// Decodes the scan `cinfo` stands at the top of (header read and the
  /// decompression started, none of the scan's data read) in `bytes`, the
  /// whole file it reads from, in up to `pieces` pieces side by side on the
  /// shared pool. Nothing for a scan this does not decode (restart markers,
  /// other than one interleaved Huffman scan of 8-bit samples), one too
  /// small to share out in pieces of `min_piece_bytes`, or one whose data
  /// libjpeg might read otherwise.
  static std::optional<ScanCoefficients> decode(const jpeg_decompress_struct& cinfo,
                                                std::span<const std::uint8_t> bytes,
                                                std::uint32_t pieces,
                                                std::size_t min_piece_bytes = kMinPieceBytes);

  std::size_t mcu_count() const noexcept { return mcus_.size(); }

  /// Writes the coefficients of MCU `m` (below mcu_count) into its blocks,
  /// which hold zeros: what libjpeg's Huffman decoder writes into them.
  void put_mcu(std::size_t m, JBLOCKROW* blocks) const noexcept;

  /// The pieces the scan was decoded in.
  std::uint32_t pieces() const noexcept { return static_cast<std::uint32_t>(pieces_.size()); }

  struct Piece;  // one piece's coefficients and where its MCUs start
  ScanCoefficients(ScanCoefficients&&) noexcept;
  ScanCoefficients& operator=(ScanCoefficients&&) noexcept;
  ~ScanCoefficients();

 private:
  ScanCoefficients() = default;

  // Where MCU m's coefficients are: a piece and an offset into it.
  struct McuAt {
    std::uint32_t offset;
    std::uint32_t piece;
  };

  std::vector<std::unique_ptr<Piece>> pieces_;
  std::vector<McuAt> mcus_;
  std::vector<int> membership_;  // per block of an MCU: its component in the scan
};

}  // namespace lumivane::formats
