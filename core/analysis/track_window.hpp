#pragma once
// Candidate pixels of moving lights (aircraft, satellites): pixels of a frame
// that outshine the same place in the frames just before and just after. Each
// frame is reduced to its features once; the window keeps the few frames a
// comparison needs and hands back one point list per frame.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/analysis/track_point.hpp"
#include "core/analysis/trail_records.hpp"
#include "core/frame.hpp"

namespace lumivane::core {

class QaBlockRows;

/// The brightest sample of every pixel and its dilations of radius 6 and 16.
/// The images of a JPEG frame are narrow (see TrackFeatures) when every
/// brightest sample proves a multiple of 257, which is checked, not assumed;
/// those of other frames are wide. Nothing for a frame with a side above
/// 65535, whose points could not be stored in 16 bits. `spare` lends its buffers (features the
/// caller no longer needs, see TrackWindow::take_spent): a series then faults its feature pages in
/// once rather than for every frame. Its values are never read, so the result does not depend on
/// it. Given `qa_rows`, begun for the frame's size, the quality measurement's block sums of the
/// frame are made into it as the pass reaches their rows, which spares that measurement its own
/// pass over the samples. Pure; rows run on the pool.
std::optional<TrackFeatures> track_frame_features(const Frame& frame, TrackFeatures spare = {},
                                                  QaBlockRows* qa_rows = nullptr);

/// Features with room for a frame of `width` × `height`, their pages faulted
/// in by the pool and their values unset, for track_frame_features to fill:
/// made before a series starts, its first frames do not each wait for the
/// kernel to clear their pages. `narrow`: room for narrow images only, half
/// of it, for a series of JPEG frames. Any thread.
TrackFeatures track_feature_room(std::uint32_t width, std::uint32_t height, bool narrow = false);

/// The frames a TrackWindow takes before take_spent first hands back a set:
/// the first frame's brightest channel goes once it is compared, when the
/// fourth frame arrives, and its radius-6 dilation with the second frame's
/// brightest channel once the fifth does.
inline constexpr std::uint64_t kFramesBeforeSpent = 5;

/// Receives the features of every frame of a series in frame order and
/// compares each frame with the frames one and three steps away as soon as
/// they have arrived; never holds more than seven frames. A frame whose
/// whole sky is brighter than its neighbours' (a lit cloud, dawn) is
/// compared above that rise, so the rise alone makes no points; a neighbour
/// that shows the stars less than half as bright (defocused, clouded,
/// shaken) is no neighbour. Fed by one thread at a time.
class TrackWindow {
 public:
  /// `min_excess` is what a pixel must outshine its neighbours by (strictly),
  /// truncated toward zero.
  explicit TrackWindow(float min_excess);

  /// The next frame of the series; nothing when it brought no features.
  void push(std::optional<TrackFeatures> features);

  /// Compares the last frames and answers one point list per pushed frame,
  /// in frame order, each in row order.
  std::vector<std::vector<TrackPoint>> finish() &&;

  /// The buffers of the images the window has let go of since the last
  /// call, three to a set, for track_frame_features to reuse: a frame's
  /// brightest channel goes once it is compared, its radius-6 dilation once
  /// the frame after it is, the rest once the frame three after it is. The
  /// sets mix the images of several frames and carry no size; a narrow
  /// frame's images hold half the room of the others. At most two wait,
  /// later ones are freed.
  std::vector<TrackFeatures> take_spent();

 private:
  struct WindowFrame {
    std::uint64_t index = 0;
    std::optional<TrackFeatures> features;
    std::int32_t sky = 0;   // the median of the brightest samples, the frame's sky level
    std::int32_t peak = 0;  // how bright its stars show above that sky
  };

  // The place in frames_ of a frame that brought features, if it is there.
  std::optional<std::size_t> slot_of(std::uint64_t index) const;
  const WindowFrame* entry_of(std::uint64_t index) const;
  WindowFrame* entry_of(std::uint64_t index);
  void scan(std::uint64_t a);
  void let_go(FeatureImage& image);

  std::deque<WindowFrame> frames_;
  std::vector<TrackFeatures> spent_;
  TrackFeatures loose_;  // images let go of, until three make a set for spent_
  std::vector<std::vector<TrackPoint>> points_;
  std::uint64_t pushed_ = 0;
  std::uint64_t next_ = 0;
  float min_excess_;
  // One byte per pixel for the candidate flood fill, kept from pass to pass
  // so that each pass does not fault in a fresh frame-sized buffer.
  std::vector<std::uint8_t> taken_;
};

}  // namespace lumivane::core
