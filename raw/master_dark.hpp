#pragma once
// The master dark of raw darks, combined on the sensor mosaic before any
// interpolation, and the mosaic arithmetic the calibration steps share: the
// CFA cell of a photosite and its estimate from same-colour neighbours.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/stack_records.hpp"
#include "core/support/result.hpp"
#include "raw/calibration.hpp"
#include "raw/error.hpp"

namespace lumivane::raw {

/// Darks beyond the first 64 are never read.
inline constexpr std::uint64_t kMaxRawDarks = 64;
/// The band budget of the median over the darks.
inline constexpr std::uint64_t kRawDarkBudget = 2ull * 1024 * 1024 * 1024;
/// Outlier groups of a Bayer master dark, and the entries each keeps.
inline constexpr std::size_t kOutlierBins = 48;
inline constexpr std::size_t kBinCapacity = 4096;
/// The least outlier threshold, and the one of sensors that are not Bayer.
inline constexpr float kMinOutlierThreshold = 32.0f;

/// Per-cell levels of the 2 × 2 cell (black or white levels of a raw).
using CellLevels = std::array<float, 4>;

/// The cell of the 2 × 2 cell a photosite lies in: 2 × (row mod 2) + column mod 2.
constexpr std::uint32_t cfa_cell(std::uint64_t row, std::uint64_t column) noexcept {
  return static_cast<std::uint32_t>(2 * (row % 2) + column % 2);
}

/// A photosite's value as its same-colour neighbours two photosites away
/// predict it.
struct NeighbourEstimate {
  std::uint16_t estimate = 0;  ///< the upper middle of the 8 neighbours, rounded up
  bool touches_clip = false;   ///< the brightest neighbour reaches the clip level
  bool operator==(const NeighbourEstimate&) const = default;
};

namespace detail {
inline void order(std::uint32_t& a, std::uint32_t& b) noexcept {
  const std::uint32_t lo = std::min(a, b);
  b = std::max(a, b);
  a = lo;
}
}  // namespace detail

/// The estimate at column x, row y from the 8 photosites two columns and/or
/// rows away: ⌈(s3 + s4) / 2⌉ of their sorted values, and whether the largest
/// reaches `clip`. Nothing within 2 of the border. `samples` holds width ×
/// height values. Inline: the per-photosite searches call it for every
/// photosite of a light.
inline std::optional<NeighbourEstimate> neighbour_estimate(std::span<const std::uint16_t> samples,
                                                           std::uint64_t width,
                                                           std::uint64_t height, std::uint64_t x,
                                                           std::uint64_t y, float clip) noexcept {
  if (x < 2 || y < 2 || x + 2 >= width || y + 2 >= height) return std::nullopt;
  const std::uint16_t* up = samples.data() + (y - 2) * width + x;
  const std::uint16_t* mid = up + 2 * width;
  const std::uint16_t* down = mid + 2 * width;
  std::uint32_t s[8] = {up[-2], up[0], up[2], mid[-2], mid[2], down[-2], down[0], down[2]};
  // An 8-input sorting network: branch-free, 19 comparators.
  using detail::order;
  order(s[0], s[2]), order(s[1], s[3]), order(s[4], s[6]), order(s[5], s[7]);
  order(s[0], s[4]), order(s[1], s[5]), order(s[2], s[6]), order(s[3], s[7]);
  order(s[0], s[1]), order(s[2], s[3]), order(s[4], s[5]), order(s[6], s[7]);
  order(s[2], s[4]), order(s[3], s[5]);
  order(s[1], s[4]), order(s[3], s[6]);
  order(s[1], s[2]), order(s[3], s[4]), order(s[5], s[6]);
  const std::uint32_t sum = s[3] + s[4];
  return NeighbourEstimate{static_cast<std::uint16_t>(sum - sum / 2),
                           static_cast<float>(s[7]) >= clip};
}

/// The least of the 8 same-colour neighbours of the photosite at `p`, which
/// must lie 2 or more from every border of a mosaic `width` wide. The
/// estimate is never below it, so a value within some margin of it cannot
/// stand more than that margin above the estimate: a cheap test that spares
/// most photosites the full estimate.
inline std::uint16_t neighbour_floor(const std::uint16_t* p, std::uint64_t width) noexcept {
  const std::uint16_t* up = p - 2 * width;
  const std::uint16_t* down = p + 2 * width;
  const std::uint16_t a = std::min({up[-2], up[0], up[2], p[-2]});
  const std::uint16_t b = std::min({p[2], down[-2], down[0], down[2]});
  return std::min(a, b);
}

/// The group (0 … 47) of an outlier that exceeds its estimate by `excess`:
/// a quarter octave per group above half the threshold, the last open.
std::uint32_t outlier_bin(float excess, float threshold) noexcept;

/// The group thinned to every s-th entry, s = max(1, ⌈n / 4096⌉).
std::vector<DarkOutlier> thin_bin(std::vector<DarkOutlier> bin);

/// The master dark of `dark` (width × height samples, handed over): the hot
/// photosites by cell level and, on a Bayer sensor, the outlier threshold,
/// list, groups and group medians. Throws InvariantError when the samples do
/// not match the size or the sensor has more photosites than 32-bit indices
/// reach. The outlier search runs on the shared pool.
RawMasterDark analyze_master_dark(std::vector<std::uint16_t> dark, std::uint64_t width,
                                  std::uint64_t height, bool bayer);

/// The median master dark of the first 64 raw darks within `budget` bytes of
/// bands, analysed: Darks for no darks, an unreadable or mismatched dark or a
/// cancel when a band begins (around the core's dark-frame and cancel texts),
/// or the first dark's own probe error. Darks are decoded on the calling
/// thread, once per band.
Result<RawMasterDark, RawError> master_dark_from_files(std::span<const std::filesystem::path> darks,
                                                       const core::RunFlags& cancel,
                                                       std::uint64_t budget);

}  // namespace lumivane::raw
