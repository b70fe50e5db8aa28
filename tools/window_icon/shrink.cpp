/*
 * Shrinks an RGBA image to an opaque square by averaging blocks of source pixels. shrink_opaque
 * refuses unusable input first, then takes from covered the rows and columns behind each output
 * pixel and has block_mean average them. Neither helper checks its arguments, so both depend on
 * those refusals. Neighbouring spans meet without gap or overlap, so each source pixel counts
 * once.
 */
#include "tools/window_icon/shrink.hpp"

#include <array>

namespace lumivane::tools {
namespace {

// The source rows (or columns) that output row `index` of `count` covers.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// The end is excluded and equals the next index's begin: 5 columns into 2 give 0 to 2 and 2 to 5.
// No span is empty as long as `source` is at least `count`.
Span covered(std::size_t index, std::size_t count, std::size_t source) {
  return {index * source / count, (index + 1) * source / count};
}

// The mean of one block of source pixels, colour channels only.
std::array<std::uint8_t, 3> block_mean(const RgbaImage& source, Span rows, Span columns) {
  std::array<std::uint64_t, 3> sums{};
  for (std::size_t y = rows.begin; y < rows.end; ++y) {
    const std::uint8_t* row = source.pixels.data() + y * source.width * 4;
    for (std::size_t x = columns.begin; x < columns.end; ++x) {
      for (std::size_t c = 0; c < 3; ++c) sums[c] += row[x * 4 + c];
    }
  }
  const std::uint64_t count = (rows.end - rows.begin) * (columns.end - columns.begin);
  std::array<std::uint8_t, 3> mean{};
  // Doubling sum and divisor adds the half in whole numbers: a sum of 1 over 2 pixels gives (2 +
  // 2) / 4 = 1.
  for (std::size_t c = 0; c < 3; ++c) {
    mean[c] = static_cast<std::uint8_t>((sums[c] * 2 + count) / (count * 2));  // half up, ≤ 255
  }
  return mean;
}

}  // namespace

Result<RgbaImage, std::string> shrink_opaque(const RgbaImage& source, std::size_t side) {
  if (side == 0) return err(std::string("the icon size is 0"));
  if (source.width < side || source.height < side) {
    return err("the source image (" + std::to_string(source.width) + " x " +
               std::to_string(source.height) + ") is smaller than " + std::to_string(side) + " x " +
               std::to_string(side));
  }
  const std::size_t row_bytes = source.width * 4;
  // The remainder catches a broken last row, the quotient whole rows too few or too many.
  if (source.pixels.size() % row_bytes != 0 || source.pixels.size() / row_bytes != source.height) {
    return err(std::string("the source pixels do not fill its size"));
  }
  RgbaImage out{side, side, std::vector<std::uint8_t>(side * side * 4)};
  for (std::size_t y = 0; y < side; ++y) {
    const Span rows = covered(y, side, source.height);
    for (std::size_t x = 0; x < side; ++x) {
      const std::array<std::uint8_t, 3> mean =
          block_mean(source, rows, covered(x, side, source.width));
      std::uint8_t* pixel = out.pixels.data() + (y * side + x) * 4;
      pixel[0] = mean[0];
      pixel[1] = mean[1];
      pixel[2] = mean[2];
      pixel[3] = 255;
    }
  }
  return out;
}

}  // namespace lumivane::tools
