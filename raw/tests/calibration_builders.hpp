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

/// A sky whose noise level sits on a step, and the hot photosite that lifts
/// it. The checker of 996 and 1003 gives every photosite the estimate 1000
/// and a residual of 4 (the 996s) or 3 (the 1003s). The noise samples of a
/// mosaic 194 wide and 43 high that have an estimate are column 97 of rows
/// 2 … 40: twenty 3s and nineteen 4s, so the noise level is 1.4826 × 3. The
/// hot photosite, 503 above its estimate on the 3 at (97, 10), makes it
/// 1.4826 × 4; taken down by its level of 503, it lowers it again.
struct SteppedSky {
  static constexpr std::uint64_t kWidth = 194;
  static constexpr std::uint64_t kHeight = 43;
  static constexpr std::uint64_t kHotX = 97;
  static constexpr std::uint64_t kHotY = 10;
  static constexpr std::uint16_t kHotLevel = 503;
  static constexpr std::uint16_t kEstimate = 1000;
  /// The left and right neighbours of a strong site: 10 under the median of
  /// its eight neighbours (1003), within 2 noise levels of the lifted sky
  /// (11.9) but beyond 2 of the lowered one (8.9).
  static constexpr std::uint16_t kSide = 993;

  static Mosaic make() {
    Mosaic m = checker_mosaic(kWidth, kHeight, 996, 1003);
    m.at(kHotX, kHotY) = kEstimate + kHotLevel;
    return m;
  }

  /// A strong hot photosite `excess` above its estimate at (x, y), a 1003
  /// ((x / 2 + y / 2) odd), with its sides at 993.
  static void place_strong(Mosaic& m, std::uint64_t x, std::uint64_t y, std::uint16_t excess) {
    m.at(x, y) = static_cast<std::uint16_t>(kEstimate + excess);
    m.at(x - 2, y) = kSide;
    m.at(x + 2, y) = kSide;
  }
};

}  // namespace lumivane::raw::testing
