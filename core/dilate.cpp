#include "core/dilate.hpp"

#include <algorithm>

namespace lumivane::core {

// Brute force over the window, one axis at a time (the maximum over a square
// is the maximum over its rows of the row maxima); good enough until the
// running-maximum version lands.
std::vector<std::uint16_t> dilate_max_u16(std::span<const std::uint16_t> src, std::uint64_t width,
                                          std::uint64_t height, std::uint64_t radius) {
  std::vector<std::uint16_t> rows(width * height, 0);
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t x0 = x > radius ? x - radius : 0;
      const std::uint64_t x1 = std::min(width - 1, x + std::min(radius, width));
      std::uint16_t best = 0;
      for (std::uint64_t xx = x0; xx <= x1; ++xx) best = std::max(best, src[y * width + xx]);
      rows[y * width + x] = best;
    }
  }
  std::vector<std::uint16_t> out(width * height, 0);
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint64_t y0 = y > radius ? y - radius : 0;
    const std::uint64_t y1 = std::min(height - 1, y + std::min(radius, height));
    for (std::uint64_t x = 0; x < width; ++x) {
      std::uint16_t best = 0;
      for (std::uint64_t yy = y0; yy <= y1; ++yy) best = std::max(best, rows[yy * width + x]);
      out[y * width + x] = best;
    }
  }
  return out;
}

}  // namespace lumivane::core
