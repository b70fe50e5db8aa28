#pragma once
// The one way file bytes are read by the metadata code: a cursor over a span
// that checks every read against the end (count × size included), so no
// offset or count from a file can reach outside the bytes it came with.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "formats/tiff_meta.hpp"

namespace lumivane::formats {

class ByteReader {
 public:
  ByteReader(std::span<const std::uint8_t> bytes, ByteOrder order) : bytes_(bytes), order_(order) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

  /// Moves to `offset` from the start; false (and no move) past the end.
  bool seek(std::uint64_t offset) noexcept {
    if (offset > bytes_.size()) return false;
    pos_ = static_cast<std::size_t>(offset);
    return true;
  }

  /// `count` elements of `size` bytes from the cursor, or nothing when they
  /// are not all there (an overflowing product included).
  std::optional<std::span<const std::uint8_t>> take(std::uint64_t count,
                                                    std::uint64_t size) noexcept {
    if (size != 0 && count > std::numeric_limits<std::uint64_t>::max() / size) return std::nullopt;
    const std::uint64_t n = count * size;
    if (n > remaining()) return std::nullopt;
    const auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  std::optional<std::uint8_t> u8() noexcept {
    const auto b = take(1, 1);
    if (!b) return std::nullopt;
    return (*b)[0];
  }
  std::optional<std::uint16_t> u16() noexcept {
    const auto b = take(1, 2);
    if (!b) return std::nullopt;
    return decode16(*b);
  }
  std::optional<std::uint32_t> u32() noexcept {
    const auto b = take(1, 4);
    if (!b) return std::nullopt;
    return decode32(*b);
  }

  /// The first two or four bytes of `b` as a number in the reader's order;
  /// `b` must hold them.
  std::uint16_t decode16(std::span<const std::uint8_t> b) const noexcept {
    const unsigned b0 = b[0], b1 = b[1];
    return static_cast<std::uint16_t>(order_ == ByteOrder::Little ? b0 | b1 << 8 : b1 | b0 << 8);
  }
  std::uint32_t decode32(std::span<const std::uint8_t> b) const noexcept {
    const std::uint32_t b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
    return order_ == ByteOrder::Little ? b0 | b1 << 8 | b2 << 16 | b3 << 24
                                       : b3 | b2 << 8 | b1 << 16 | b0 << 24;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  ByteOrder order_;
  std::size_t pos_ = 0;
};

}  // namespace lumivane::formats
