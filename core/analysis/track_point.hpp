#pragma once
// A candidate pixel of a moving light in one frame: what the track window
// hands the series track search.

#include <cstdint>

namespace lumivane::core {

/// One pixel that outshines the same place in the neighbouring frames.
/// Coordinates and excess are 16 bits: frames with a side above 65535 get
/// no points, and the excess is clamped to 0..65535.
struct TrackPoint {
  std::uint16_t x = 0;       ///< column
  std::uint16_t y = 0;       ///< row
  std::uint16_t excess = 0;  ///< how much brighter than the neighbours

  bool operator==(const TrackPoint&) const = default;
};

}  // namespace lumivane::core
