#pragma once
// Rows of separate dots in one frame: a satellite glinting or an aircraft's
// strobes, which no line finder sees as one line. The spots that were not
// where the stars' drift would carry them in the previous frames are the
// transient points; a random-sampling line finder looks among them for many
// points on one straight line over a long span. The same finder, with fixed
// limits, finds the rows of stars a finished stack's trail fill uses.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/analysis/star_point.hpp"
#include "core/analysis/trail_records.hpp"
#include "core/analysis/trails.hpp"

namespace lumivane::core {

/// The spots of one earlier frame and the offset that carries them into the
/// current frame.
struct ReferenceSpots {
  std::span<const StarPoint> spots;
  float dx = 0;
  float dy = 0;
};

/// A chain's straight segment (14 px wide, dotted) and its number of points.
struct FittedChain {
  Segment segment;
  std::uint64_t dots = 0;

  bool operator==(const FittedChain&) const = default;
};

/// The spots with no reference point within 6 px of their place once the
/// reference is moved by its offset, in input order and unchanged. With no
/// reference every spot is transient. Pure; any thread.
std::vector<StarPoint> find_transient_points(std::span<const StarPoint> spots,
                                             std::span<const ReferenceSpots> references);

/// Up to four rows of at least `min_dots` points each, within 2.5 px of a
/// straight line, at most 1 px off it in RMS and spread over at least
/// `min_span` along it, found by random sampling among the first 800 points
/// (only x and y are read). The draws are seeded from `frame`, so the same
/// points and frame always give the same chains. Pure; any thread. Exposed for the tests.
std::vector<DotChain> detect_lines(std::span<const StarPoint> points, std::uint64_t frame,
                                   std::uint64_t min_dots, float min_span);

/// The segment of the chain's fitted line from the projection of its first
/// to that of its last point; nothing for fewer than two points or points
/// that all coincide. Exposed for the tests.
std::optional<FittedChain> fit_segment_axis(const DotChain& chain);

/// The dot chains among a frame's transient points with the chain limits of
/// `params`, each fitted to its segment; chains without an axis are dropped.
/// A row must also stand above chance: counting its dots closer than 6 px
/// along it as one place, the places beyond the two its line was drawn
/// through must be so many that the transients within 50 px of its line
/// would put as many in its band by chance in under 1 % of the searches,
/// counting every line the search tries.
std::vector<FittedChain> detect_dot_chains(std::span<const StarPoint> transients,
                                           std::uint64_t frame, const TrailParams& params);

/// The transient points of one frame of a series.
struct FrameTransients {
  std::uint64_t frame = 0;
  std::span<const StarPoint> points;
};

/// The pieces in `frame` of the rows of dots that a blinking light leaves
/// while it crosses several frames: too few dots in any one frame for a
/// chain, but many on one line over the frames of `window` (the transient
/// points of the frames around `frame`, `frame` among them). A row counts
/// with at least chain_min_dots points over at least chain_min_span_px, as a
/// chain does, when it holds points of at least two frames, each frame's
/// points following the last frame's along the line in frame order (an
/// object moves on), and two or more of them in `frame`. Its piece there
/// runs over those points, 14 px wide and dotted. Pieces whose middle lies in
/// the band of a segment of `found` are left out. Up to four rows, found by
/// random sampling among the 800 brightest points, seeded from `frame`.
/// Pure; any thread.
std::vector<FittedChain> detect_passing_chains(std::span<const FrameTransients> window,
                                               std::uint64_t frame, std::span<const Segment> found,
                                               const TrailParams& params);

/// The rows of a frame's stars: at least 8 stars over at least 250 px.
std::vector<DotChain> detect_star_lines(std::span<const StarPoint> stars, std::uint64_t frame);

}  // namespace lumivane::core
