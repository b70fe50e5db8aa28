#pragma once
// The trail analysis of one series, from each frame's findings to the
// tagged segments of every frame: the run that feeds it decodes the frames,
// finds what each holds (find_in_frame or measure_in_frame, any thread) and
// adds them in series order; finish then runs the steps that need the whole
// series. Which detector feeds which is decided here and nowhere else. Opens
// no file: the tail tests reach the frames again through the caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/analysis/dot_chains.hpp"
#include "core/analysis/qa.hpp"
#include "core/analysis/scene_features.hpp"
#include "core/analysis/star_point.hpp"
#include "core/analysis/track_window.hpp"
#include "core/analysis/trail_records.hpp"
#include "core/analysis/trails.hpp"
#include "core/frame.hpp"
#include "core/stack_records.hpp"

namespace lumivane::core {

/// The counters of one analysis.
struct AnalysisSummary {
  std::uint64_t chains_candidates = 0;  ///< dot-chain candidates of all frames
  std::uint64_t chains_confirmed = 0;   ///< candidates kept across frames
  std::uint64_t plan_rounds = 0;        ///< planning rounds run, 1 to 12
  std::uint64_t tails_found = 0;        ///< tails found by the profile checks
  std::uint64_t tracks_found = 0;
  std::uint64_t track_dashes = 0;    ///< dashes of all tracks together
  std::uint64_t beacon_flashes = 0;  ///< beacon segments; 0 with beacons off

  bool operator==(const AnalysisSummary&) const = default;
};

/// What the analysis searches for.
struct SeriesOptions {
  TrailParams params;
  bool with_trails = false;  ///< the trail detectors; off, only the quality and rows of stars
  bool beacon = false;       ///< beacon flashes too (needs with_trails)
  /// Seconds from one frame to the next, which bound a beacon's step;
  /// nothing: unknown.
  std::optional<double> frame_interval_s = std::nullopt;
};

/// What the detectors of one frame find in it before it is measured.
struct FrameFindings {
  std::vector<Segment> lines;
  std::vector<StarPoint> points;  ///< the line finder's spots, for the transient search
  std::optional<TrackFeatures> features;
  std::vector<BeaconPoint> beacons;  ///< their frame is stamped when the frame is added
};

/// The detectors of one frame; nothing without with_trails. `spare` lends
/// the buffers of spent features (SeriesAnalysis::take_spent). Any thread.
FrameFindings find_in_frame(const Frame& frame, const SeriesOptions& options,
                            TrackFeatures spare = {});

/// A decoded frame as the series takes it once its pixels are gone: its
/// size, its quality measured without the frame before (the drift waits for
/// its turn in the series) with the detectors' lines in it, and the rest of
/// its findings.
struct MeasuredFrame {
  Size size;
  FrameQuality quality;
  FrameFindings findings;  ///< without lines: they are in the quality
};

/// find_in_frame and the quality measurement but for the drift: everything
/// the series needs of the pixels, so the frame can go as soon as it is
/// decoded. Any thread.
MeasuredFrame measure_in_frame(const Frame& frame, const SeriesOptions& options,
                               TrackFeatures spare = {});

/// measure_in_frame of the frame an 8-bit picture widens to, for a series
/// searched for no trails, whose frames need nothing but their quality:
/// with_trails on is a broken invariant. Any thread.
MeasuredFrame measure_in_picture(const Rgb8Pixels& picture, const SeriesOptions& options);
/// The same, with the block sums made while the picture was decoded.
MeasuredFrame measure_in_picture(const Rgb8Pixels& picture, QaBlockRows&& rows,
                                 const SeriesOptions& options);

/// A finished analysis; every per-frame list holds one entry per frame
/// added, in series order.
struct SeriesResult {
  std::vector<std::vector<TaggedSegment>> frames;  ///< each frame's final segments
  AnalysisSummary summary;
  std::vector<DotChain> star_rows;  ///< the rows of stars, in the order found
  /// Each frame's measurement, its lines the frame's final segments.
  std::vector<QaMetrics> metrics;
  /// The size most decoded frames share, picked as the stack picks its
  /// reference; 0 × 0 when nothing decoded.
  Size size;
  /// Each frame's size as decoded; 0 × 0 for a frame that did not decode.
  std::vector<Size> sizes = {};
};

/// Answers, for the frame `index` of the series, that frame decoded afresh;
/// nothing when it does not decode. Called from the pool's threads at once.
using FrameLoader = std::function<std::optional<Frame>(std::uint64_t index)>;

/// The frames' memory a run counts for each test_frame_tails at once: the
/// candidates' frame and one neighbour at a time, and one more for what the
/// sample pool keeps of the frames handed back.
inline constexpr std::uint64_t kTailTestFrames = 3;

/// The tail tests of the candidates `members` (indices into `candidates`,
/// all of one frame): the frame loaded once for all of them, each one's
/// profile piece, and only when one has a piece the neighbours (the frames
/// before and after, inside a series of `frame_count`) loaded once, one after
/// the other, and the pieces that are not new against them dropped. Each
/// frame's samples go to the sample pool once it is done with. Answers into
/// tails[k] for every k of `members`; a frame that does not load leaves them
/// empty.
void test_frame_tails(std::span<const TailCandidate> candidates,
                      std::span<const std::size_t> members, std::uint64_t frame_count,
                      const TrailParams& params, const FrameLoader& load,
                      std::span<std::optional<Segment>> tails);

/// The candidates' indices grouped by frame, the groups in the order of
/// their first candidate.
std::vector<std::vector<std::size_t>> tails_by_frame(std::span<const TailCandidate> candidates);

/// What the series steps ask of the run that feeds them, on the thread that
/// calls finish.
class SeriesCaller {
 public:
  virtual ~SeriesCaller() = default;
  /// The track window is finished and the series steps begin; false stops
  /// them and finish answers nothing.
  virtual bool begin_series_steps() = 0;
  /// The planning rounds are over; false stops the steps.
  virtual bool planning_done() = 0;
  /// One planning round's tail candidates (every frame index inside the
  /// series) tested, each by test_frame_tails: one answer per candidate, in
  /// order. `series`: the series' frame size.
  virtual std::vector<std::optional<Segment>> test_tails(std::span<const TailCandidate> candidates,
                                                         Size series) = 0;
};

/// One series, fed frame by frame on one thread.
class SeriesAnalysis {
 public:
  explicit SeriesAnalysis(const SeriesOptions& options);

  /// The next frame of the series with its findings; no frame: it did not
  /// decode (its findings are then ignored and its measurement is empty).
  void add(const Frame* frame, FrameFindings findings);
  /// The same for a frame measured when it was decoded (measure_in_frame);
  /// nothing: it did not decode. The frame gets its drift here, so either
  /// way of adding gives the same result.
  void add(std::optional<MeasuredFrame> frame);

  /// Features the track window is done with, for find_in_frame to reuse.
  std::vector<TrackFeatures> take_spent() { return window_.take_spent(); }

  /// The transient points of frame `frame` until finish: its spots that
  /// were not where the drift carries the spots of the one or two frames
  /// before; empty for a frame not searched. Exposed for the tests.
  std::span<const StarPoint> transient_points(std::uint64_t frame) const;

  /// The steps over the whole series, once, after the last frame: the dot
  /// chains and their confirmation, the planning rounds with their tail
  /// tests, the tracks, the beacon pairs, then each frame's segments with
  /// the origin of its first equal entry among what the steps found
  /// ("detector" when none), settled against what the frames show. Nothing
  /// when the caller stopped it. A detector answering a frame or a list
  /// count outside the series is a broken invariant.
  std::optional<SeriesResult> finish(SeriesCaller& caller) &&;

 private:
  using Lists = std::vector<std::vector<Segment>>;
  using Tagged = std::vector<std::vector<TaggedSegment>>;

  void find_transients(std::uint64_t i, std::span<const StarPoint> points, float dx, float dy);
  void find_dot_chains();
  void add_passing_chains();
  Tagged tag_lines_and_chains();
  Lists plan(Tagged& tagged, SeriesCaller& caller);
  void add_tracks(const std::vector<std::vector<TrackPoint>>& points, Lists& planning,
                  Tagged& tagged);
  Size series_size() const;
  std::vector<std::vector<TrackPoint>> series_track_points(
      std::vector<std::vector<TrackPoint>> points, Size series) const;
  std::vector<std::uint8_t> compared_frames(Size series) const;

  SeriesOptions options_;
  TrackWindow window_;
  SeriesFloor floor_;  // what every frame holds at each place
  std::vector<QaMetrics> metrics_;
  std::vector<Size> sizes_;             // per frame: as decoded, 0 × 0 when it did not decode
  std::vector<std::uint8_t> featured_;  // per frame: it brought track features
  Size series_{};
  // The stars of the last decoded frame of each size, the newest last: a
  // frame's drift is measured against a frame of its own size. At most
  // kDriftSizes, the longest unseen size giving way.
  struct SizedStars {
    Size size;
    std::vector<StarPoint> stars;
  };
  static constexpr std::size_t kDriftSizes = 4;
  const std::vector<StarPoint>* previous_stars(Size size) const;
  void keep_stars(Size size, std::vector<StarPoint> stars);
  std::vector<SizedStars> previous_stars_;
  float previous_dx_ = 0;
  float previous_dy_ = 0;
  std::vector<std::vector<StarPoint>> recent_points_;  // newest first, at most two
  std::vector<std::vector<StarPoint>> transients_;     // per frame, until the series ends
  std::vector<bool> searched_;                         // per frame: its transients were searched
  std::vector<ChainCandidate> candidates_;
  std::vector<DotChain> star_rows_;
  std::vector<std::vector<BeaconPoint>> beacon_lists_;
  AnalysisSummary summary_;
};

/// The segments of `found` (one list per frame) appended to each frame's
/// tagged list as `origin` and to its planning list; answers how many. Lists
/// of another frame count than `planning` are a broken invariant. Exposed
/// for the tests.
std::uint64_t append_per_frame(std::span<const std::vector<Segment>> found, SegmentOrigin origin,
                               std::vector<std::vector<Segment>>& planning,
                               std::vector<std::vector<TaggedSegment>>& tagged);

/// Each of `lines` with the origin of its first equal entry in `tags`,
/// Detector when it has none. Exposed for the tests.
std::vector<TaggedSegment> final_origins(std::span<const Segment> lines,
                                         std::span<const TaggedSegment> tags);

}  // namespace lumivane::core
