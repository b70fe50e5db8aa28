#pragma once
// The calibration payloads of camera raw lights, applied on the sensor mosaic
// while a frame is decoded. They are built once per run and shared read-only
// by every load.

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "core/frame.hpp"

namespace lumivane::raw {

/// A photosite of the master dark that stands above its same-colour
/// neighbours, with their estimate.
struct DarkOutlier {
  std::uint32_t index = 0;  ///< row × sensor width + column
  std::uint16_t estimate = 0;
  bool operator==(const DarkOutlier&) const = default;
};

/// The median dark of a series of raw darks, on the mosaic.
struct RawMasterDark {
  /// Per photosite the median of the darks, black level included, row order.
  std::vector<std::uint16_t> dark;
  /// The photosites above their CFA cell's level, increasing.
  std::vector<std::uint32_t> hot;
  /// Bayer only: every photosite at least half the threshold above its
  /// estimate, increasing; empty otherwise.
  std::vector<DarkOutlier> outliers;
  /// Bayer only: the outliers by excess in 48 groups of at most 4096 entries
  /// each; no groups otherwise.
  std::vector<std::vector<DarkOutlier>> bins;
  /// Bayer only: the median excess of each group, NaN for an empty one.
  std::vector<float> bin_medians;
  std::uint64_t width = 0;  ///< the sensor it was made for, in photosites
  std::uint64_t height = 0;
  float threshold = 32.0f;  ///< the outlier threshold
};

/// The hot photosites found in the raw lights themselves.
struct RawHotMap {
  std::vector<std::uint32_t> sites;   ///< sensor indices, increasing
  std::vector<std::uint16_t> levels;  ///< per site its typical excess over its estimate
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t frames = 0;  ///< lights read to find the sites
};

/// What a decode does to the mosaic before development: nothing, a master
/// dark, or a hot-photosite map; borrowed for the call.
using RawCalibration = std::variant<std::monostate, std::reference_wrapper<const RawMasterDark>,
                                    std::reference_wrapper<const RawHotMap>>;

/// The flash search of a darkless decode: candidates above `sigma_factor`
/// times the noise level; a cluster spanning `max_span` rows or columns or
/// more is taken for a star and left out.
struct FlashSearch {
  std::uint64_t max_span = 4;
  float sigma_factor = 8.0f;
};

/// Whether and how a decode searches single-frame flashes on the mosaic:
/// nothing for no search.
using DarklessOptions = std::optional<FlashSearch>;

/// A decoded frame with the flashes found in it (y × width + x of the
/// returned frame); the frame itself is not repaired at those pixels.
struct DarklessFrame {
  core::Frame frame;
  std::vector<std::uint32_t> sparks;
};

}  // namespace lumivane::raw
