#pragma once
// The single-frame line finder: the straight, thin, bright lines aircraft,
// satellites and meteors leave in one light frame, and the frame's small
// compact spots as a by-product. It thresholds the residual against the local
// mean per tile, takes 8-connected components, fits lines to the elongated
// ones, joins collinear pieces across gaps and keeps the groups that pass the
// length, width, straightness and aspect tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/analysis/star_point.hpp"
#include "core/analysis/trails.hpp"
#include "core/frame.hpp"
#include "core/support/geometry.hpp"

namespace lumivane::core {

/// A weighted straight-line fit to a set of pixels.
struct LineFit {
  Vec2 center;          ///< weighted centroid
  Vec2 direction;       ///< unit vector (cos θ, sin θ), θ in [−π/2, π/2], so x ≥ 0
  float t0 = 0.0f;      ///< smallest position along the direction, from the centre
  float t1 = 0.0f;      ///< largest position along the direction
  float length = 0.0f;  ///< t1 − t0
  float width = 0.0f;   ///< full width from the median distance off the axis
  float score = 0.0f;   ///< share of the pixels within `width` of the axis, 0..1

  bool operator==(const LineFit&) const = default;
};

/// What the finder returns: the lines (at most 12, `dotted` false, in the
/// order they were accepted) and the spots, brightest first.
struct FrameLines {
  std::vector<Segment> lines;
  std::vector<StarPoint> spots;
};

/// Fits a line to `pixels` (indices y × width + x into `residual`), weighting
/// each by its positive residual. Nothing when the list is empty or holds no
/// positive weight. An index outside `residual` or a zero width is a broken
/// invariant. Pure; any thread. Exposed for the tests.
std::optional<LineFit> fit_line_candidate(std::span<const std::size_t> pixels,
                                          std::span<const float> residual, std::size_t width);

/// Lines and spots of one frame. Frames under 48 pixels in a side give
/// nothing. Pure; rows run on the shared pool and the result does not depend
/// on its size; safe to call for many frames at once.
FrameLines find_frame_lines(const Frame& frame, const TrailParams& params);

/// The same, reading the frame's brightest channel (max of R, G and B per
/// pixel, row order, as `TrackFeatures::channel_max` holds it) from
/// `brightest` instead of making it from the samples; empty: made here. An
/// image of another size than the frame is a broken invariant.
FrameLines find_frame_lines(const Frame& frame, const TrailParams& params,
                            std::span<const std::uint16_t> brightest);

/// The same from a narrow brightest channel, as narrow track features hold
/// it: each byte b stands for the value 257 b, and the lines and spots are
/// those of the wide channel of those values. Another size than the frame
/// is a broken invariant.
FrameLines find_frame_lines(const Frame& frame, const TrailParams& params,
                            std::span<const std::uint8_t> narrow_brightest);

}  // namespace lumivane::core
