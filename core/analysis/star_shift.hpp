#pragma once
// Where the stars of one part of a frame lie in a neighbouring frame. The sky
// turns between exposures, so a star arc that a trail crosses in one frame is
// drawn in each neighbour a few pixels away, by an offset that varies slowly
// across the frame. Matching the bright pixels of a patch against a
// neighbour finds that offset, and the neighbour then tells what light of the
// arc lay under the trail.

#include <cstdint>
#include <span>

#include "core/frame.hpp"

namespace lumivane::core {

/// A window of a frame: columns [x0, x1), rows [y0, y1).
struct PixelRect {
  std::int64_t x0 = 0;
  std::int64_t y0 = 0;
  std::int64_t x1 = 0;
  std::int64_t y1 = 0;
};

/// The offset that carries the stars of a patch into a neighbour: the pixel
/// (x, y) of the frame shows what the neighbour shows at (x + dx, y + dy);
/// (fx, fy) is the same offset to a fraction of a pixel, within half a pixel
/// of it.
struct StarShift {
  bool valid = false;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  float fx = 0;
  float fy = 0;
};

/// The largest offset searched, in pixels along each axis.
inline constexpr std::int32_t kStarShiftReach = 48;

/// Where to look: offsets within `reach` of (dx, dy) along each axis.
struct ShiftSearch {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t reach = kStarShiftReach;
};

/// The offset of the search that best lays the frame's pixels in
/// `patch` (inside the frame) that stand more than `threshold` above the
/// patch's sky onto the same light in `neighbour` (of the frame's size);
/// pixels whose `excluded` byte (row by row over the patch) is set take no
/// part. Not valid with too few such pixels or when under half of their
/// light finds a match. A wide search (reach above 5) goes through 4 × 4
/// cells first and must be centred on (0, 0) with a reach of at most
/// kStarShiftReach. Pure; any thread.
StarShift find_star_shift(const Frame& frame, const Frame& neighbour, PixelRect patch,
                          std::span<const std::uint8_t> excluded, float threshold,
                          ShiftSearch search = {});

}  // namespace lumivane::core
