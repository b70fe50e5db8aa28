#pragma once
// In-memory mosaics with a known noise level for the calibration tests.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "raw/master_dark.hpp"
#include "raw/repair.hpp"

namespace lumivane::raw::testing {

inline constexpr CellLevels kNoWhite = {65535, 65535, 65535, 65535};

struct Mosaic {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::uint16_t> samples;

  std::uint16_t& at(std::uint64_t x, std::uint64_t y) { return samples[y * width + x]; }
  std::uint32_t index(std::uint64_t x, std::uint64_t y) const {
    return static_cast<std::uint32_t>(y * width + x);
  }
  MosaicView view() { return {samples, width, height}; }
};

inline Mosaic flat_mosaic(std::uint64_t width, std::uint64_t height, std::uint16_t value) {
  return {width, height, std::vector<std::uint16_t>(width * height, value)};
}

/// Same-colour neighbours alternate between `low` and `high` in 2 × 2
/// blocks: every photosite's 8 neighbours are four of each, so its estimate
/// is the rounded-up middle and its residual (high − low) / 2 — a noise level
/// of 1.4826 × that everywhere.
inline Mosaic checker_mosaic(std::uint64_t width, std::uint64_t height, std::uint16_t low,
                             std::uint16_t high) {
  Mosaic m = flat_mosaic(width, height, low);
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      if ((x / 2 + y / 2) % 2 == 1) m.at(x, y) = high;
    }
  }
  return m;
}

}  // namespace lumivane::raw::testing
