#pragma once
// Frame quality: one frame's stars, sharpness, roundness, sky and drift
// measured on its luminance, and the grading of a series of such
// measurements against the frames around each one.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/analysis/star_point.hpp"
#include "core/analysis/trails.hpp"
#include "core/frame.hpp"

namespace lumivane::core {

/// One frame's quality measurement.
struct QaMetrics {
  /// The frame's trail segments: the line finder's lines as handed in; the
  /// analysis later replaces them with the frame's final segment list.
  std::vector<Segment> lines;
  /// Star blobs found on the block grid, all of them.
  std::uint64_t star_count = 0;
  /// 1 when more than 4 stars matched the previous frame's; otherwise the
  /// drift fields are 0 and mean "not moved".
  std::uint32_t shift_valid = 0;
  float shift_dx = 0;  ///< median drift, this frame minus the previous, pixels
  float shift_dy = 0;
  float hfd = 0;         ///< median half-flux diameter of the measured stars, pixels
  float elongation = 0;  ///< median elongation, 0 round, towards 1 a line
  float background = 0;  ///< median tile sky level, luminance 0..65535

  bool operator==(const QaMetrics&) const = default;
};

/// The measurement and the frame's stars in flux order, brightest first;
/// the stars go into the next frame's call.
struct FrameQuality {
  QaMetrics metrics;
  std::vector<StarPoint> stars;
};

/// Measures one frame. `previous` is the star list the call for the frame
/// before returned (nothing for the first frame); `lines` is moved into the
/// result. Never fails: degenerate frames give zeros. Pure; the block grid
/// and the stamps run on the shared pool with results independent of its size.
FrameQuality measure_frame_quality(const Frame& frame,
                                   std::optional<std::span<const StarPoint>> previous,
                                   std::vector<Segment> lines);

/// An upright picture of interleaved 8-bit R, G, B samples, rows top to
/// bottom, each sample standing for v × 257 on a frame's 16-bit scale: a
/// JPEG as it decodes, before it is widened into a frame.
struct Rgb8Pixels {
  std::span<const std::uint8_t> rgb;  ///< width × height × 3 samples
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// measure_frame_quality of the frame these samples widen to, to the bit,
/// with half the bytes to read. Samples of another count than width ×
/// height × 3 are a broken invariant.
FrameQuality measure_frame_quality(const Rgb8Pixels& picture,
                                   std::optional<std::span<const StarPoint>> previous,
                                   std::vector<Segment> lines);

/// The quality measurement's 8 × 8 block sums of a picture, made while its
/// rows are decoded: each row of blocks as soon as its last pixel row stands
/// in place, fresh in the cache of the thread that decoded it.
class QaBlockRows {
 public:
  /// For a picture of this size; forgets what was added before.
  void begin(std::uint32_t width, std::uint32_t height);
  /// Row y of the picture stands at `rgb`, in one buffer with the rows
  /// above it (width × 3 samples each): when it is the last of a row of
  /// blocks, that row of blocks is summed from the eight rows. Any thread;
  /// distinct rows at once.
  void add_row(std::uint32_t y, const std::uint8_t* rgb);
  /// The same for a frame's 16-bit samples: sums made while its features
  /// pass over its rows, which spares the measurement its own pass.
  void add_row(std::uint32_t y, const std::uint16_t* rgb);

 private:
  friend FrameQuality measure_frame_quality(const Rgb8Pixels&, QaBlockRows&&,
                                            std::optional<std::span<const StarPoint>>,
                                            std::vector<Segment>);
  friend FrameQuality measure_frame_quality(const Frame&, QaBlockRows&&,
                                            std::optional<std::span<const StarPoint>>,
                                            std::vector<Segment>);
  template <class T>
  void add_row_of(std::uint32_t y, const T* rgb);
  // Whether every row of blocks is made, for a picture of this size.
  bool made_for(std::uint32_t width, std::uint32_t height) const;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<float> values_;       // the grid's block means, row-major
  std::vector<std::uint8_t> done_;  // per row of blocks
};

/// measure_frame_quality of the picture, taking the block sums `rows` made
/// of it where they are all made for its size (and making them otherwise):
/// the same result to the bit.
FrameQuality measure_frame_quality(const Rgb8Pixels& picture, QaBlockRows&& rows,
                                   std::optional<std::span<const StarPoint>> previous,
                                   std::vector<Segment> lines);

/// The same for a frame whose block sums `rows` made from its samples.
FrameQuality measure_frame_quality(const Frame& frame, QaBlockRows&& rows,
                                   std::optional<std::span<const StarPoint>> previous,
                                   std::vector<Segment> lines);

/// The part of measure_frame_quality that needs the frame before: the drift
/// of a frame measured without `previous` against that frame's stars. So a
/// frame can be measured as soon as it is decoded and its pixels let go of,
/// with the same result. Pure.
void measure_frame_drift(FrameQuality& quality, std::span<const StarPoint> previous);

/// The frame's 8 × 8 block means of the luminance, row-major, as the
/// measurement takes them; `portable` keeps to the loops every processor
/// runs. Exposed for the tests.
std::vector<float> qa_block_means(const Frame& frame, bool portable = false);
std::vector<float> qa_block_means(const Rgb8Pixels& picture, bool portable = false);

/// What grading can say about a frame; the codes are fixed.
enum class QaFlag : std::uint8_t { Focus = 0, Wind = 1, Cloud = 2, Shift = 3, Trail = 4 };

/// "focus", "wind", "cloud", "shift" or "streak"; a code outside the
/// enumeration is a broken invariant.
std::string_view qa_flag_name(QaFlag flag);

/// One frame's grade: its flags in the order the rules raise them, each at
/// most once, and a score from 0 to 100.
struct QaVerdict {
  std::vector<QaFlag> flags;
  float score = 0;

  bool operator==(const QaVerdict&) const = default;
};

/// (x − median) / (1.4826 × median absolute deviation + 0.000001) of the
/// window, medians as the mean of the two middle values; `window` is used
/// as scratch. Exposed for the tests.
float robust_z_score(float x, std::vector<float> window);

/// Grades every frame against the frames around it in time (at most 15
/// before and 14 after). `sensitivity` is clamped to 0.25..4; a larger one
/// lowers every threshold. One verdict per frame, in the same order. Pure.
std::vector<QaVerdict> evaluate_series_quality(std::span<const QaMetrics> series,
                                               float sensitivity);

}  // namespace lumivane::core
