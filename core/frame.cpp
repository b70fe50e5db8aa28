/*
 * Ties a frame's sample buffer to its dimensions at construction, so a size mismatch throws before
 * a frame exists, and turns source formats into text.
 */
#include "core/frame.hpp"

#include <string>

#include "core/support/invariant.hpp"

namespace lumivane::core {

std::string_view source_format_name(SourceFormat kind) noexcept {
  switch (kind) {
    case SourceFormat::Jpeg: return "Jpeg";
    case SourceFormat::Tiff: return "Tiff";
    case SourceFormat::Png: return "Png";
    case SourceFormat::Bmp: return "Bmp";
    case SourceFormat::Raw: return "Raw";
  }
  // Reached only by a value outside the enumerators, such as a cast integer 9; with no default
  // label, compilers can warn about an unhandled enumerator.
  return "Jpeg";
}

Frame::Frame(std::vector<std::uint16_t> rgb, std::uint32_t width, std::uint32_t height,
             SourceFormat kind)
    : rgb_(std::move(rgb)), width_(width), height_(height), kind_(kind) {
  // Without this, a 0 × 5 frame with an empty buffer would pass the length check below.
  invariant(width != 0 && height != 0, "frame dimensions must be non-zero");
  // w × h × 3 can exceed 64 bits only for sizes no buffer can have; an
  // overflow is then a mismatch like any other.
  std::uint64_t expected = 0;
  // Widening first keeps width × height exact, as two 32-bit factors fit in 64 bits; only the
  // tripling can overflow.
  const bool overflow =
      __builtin_mul_overflow(std::uint64_t{width} * height, std::uint64_t{3}, &expected);
  // Reads rgb_ because rgb was already moved from; a 4 × 2 frame needs 24 samples.
  if (overflow || rgb_.size() != expected) {
    const std::string right = overflow ? std::string("(overflow)") : std::to_string(expected);
    throw InvariantError(
        "assertion `left == right` failed: rgb buffer length must be width*height*3\n  left: " +
        std::to_string(rgb_.size()) + "\n right: " + right);
  }
}

}  // namespace lumivane::core
