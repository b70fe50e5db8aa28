#pragma once
// What the scene, not a passing light, leaves in the trail detectors'
// results: spots that come and go at the same place of the frame (stars
// coming out from behind trees, a flickering edge of the ground, a blinking
// window), pieces that stick out of the frame, and straight features found
// at one place in many frames. A frame's trails are what remains.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/analysis/star_point.hpp"
#include "core/analysis/track_point.hpp"
#include "core/analysis/trail_records.hpp"
#include "core/analysis/trails.hpp"
#include "core/stack.hpp"
#include "core/stack_records.hpp"
#include "core/support/fresh_samples.hpp"

namespace lumivane::core {

/// Takes out of a series' transient points (one list per frame, each kept
/// in order) those of the scene: a point with transient points of at least
/// two other frames within 10 px of its place, and a point within 2 px of
/// its frame's edge, whose spot the edge cuts (`sizes`: one per frame; a
/// frame without a known size skips the edge test). Every count is taken
/// over the points as they arrive. A light that crosses the sky is at a new
/// place in every frame, so its dots are never taken. Pure; frames run on the pool.
void drop_scene_transients(std::vector<std::vector<StarPoint>>& per_frame,
                           std::span<const Size> sizes);

/// The part of the segment inside the frame's pixel centres, [0, width − 1]
/// × [0, height − 1]; a segment inside is returned unchanged, one wholly
/// outside gives nothing. End points that are not numbers, or a zero width
/// or height, leave it unchanged. Exposed for the tests.
std::optional<Segment> clip_to_frame(const Segment& s, std::uint32_t width, std::uint32_t height);

/// Whether a frame's track points (the pixels that outshine the same place
/// in the frames around it) show light along the segment: points within
/// half its width of its axis at 12 or more whole pixel steps along it (a
/// segment of no length shows nothing). Exposed for the tests.
bool frame_shows(const Segment& s, std::span<const TrackPoint> points);

/// What lies at one place in every frame of a series: per pixel, the
/// dimmest of the frames' brightest samples within 6 px (`max_r6` of their
/// track features, narrow or wide, in 16-bit units), so that a shaken frame
/// still covers a fixed wire. Frames of the series' size make it: the size
/// most frames share, picked as the stack picks its reference.
class SeriesFloor {
 public:
  /// `min_excess`: how far a feature must stand out of the floor beside it.
  explicit SeriesFloor(float min_excess) : min_excess_(min_excess) {}

  /// Takes a frame in. Each size keeps a floor of its own, so that an odd
  /// frame, wherever it sorts, leaves the series' floor alone; past
  /// kFloorSizes sizes a new one is only counted.
  void add(const TrackFeatures& features);

  /// Whether more than half of s's axis stands out of the series' floor
  /// beside it by more than the excess: a feature of the scene, not a
  /// passing light. Never before five frames of the series' size are in, as
  /// a static line needs them, nor when the series' size came too late to
  /// keep a floor.
  bool holds(const Segment& s) const;

  /// The sizes that keep a floor: an odd frame or two beside the series.
  static constexpr std::size_t kFloorSizes = 3;

 private:
  struct Level {
    Size size;
    std::uint64_t frames = 0;
    FreshSamples16 floor;  // every element written before it is read
  };

  const Level* series_level() const;

  float min_excess_;
  std::vector<SizeCount> census_;  // every size taken in, with its frames
  std::vector<Level> levels_;      // at most kFloorSizes
};

/// A series' final trail segments with their origins, one list per frame,
/// settled against what the frames show. A predicted piece ("gap" or
/// "track") stays only where its frame's track points show light along it
/// (`points`: one list per frame; a frame without a list shows nothing;
/// points within 2 px of the frame's edge, where stars cross it, show
/// nothing, nor do points on a seen piece of the frame that crosses its
/// line: that light is the crossing trail's), or
/// where its frame lies between frames, at most three away on either side,
/// that hold seen pieces on its line (found by a detector or a tail test,
/// or predicted and shown) and none of them a seen piece that covers more
/// than half of it (the light was there at another time): a track reaches
/// no frame beyond those that show it, but bridges a frame that lost its
/// light. Then every piece is
/// clipped to its frame (`sizes`, one per frame; a frame without a known
/// size keeps its pieces whole); then the straight features found at one place in
/// many frames are dropped (as a stacking run's filter drops them, so
/// filtering the result once more changes nothing), and so is every piece
/// that lies on what `floor`, when given, shows in every frame. A line
/// finder's piece ("detector") of a frame that `compared` marks (one entry
/// per frame, non-zero: its points come from a comparison with frames around
/// it) is held to the same light as a predicted piece: the edges of the
/// scene (a horizon, tree tops, a wire) look alike in every frame, a passing
/// light does not. Order and origins stay.
void settle_frame_segments(std::vector<std::vector<TaggedSegment>>& lists,
                           std::span<const std::vector<TrackPoint>> points,
                           std::span<const Size> sizes, const SeriesFloor* floor = nullptr,
                           std::span<const std::uint8_t> compared = {});

}  // namespace lumivane::core
