#include "desktop/jobs/analysis.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "core/analysis/line_finder.hpp"
#include "core/analysis/scene_features.hpp"
#include "core/stack.hpp"
#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"
#include "core/support/sample_pool.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/platform/boundary.hpp"
#include "formats/read.hpp"

namespace lumivane::jobs {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kUnknownFrameBytes = 64 * kMiB;
constexpr std::uint64_t kBytesPerProcessor = 96 * kMiB;
constexpr std::uint64_t kBudgetCeiling = 700 * kMiB;
constexpr unsigned kUnknownProcessors = 4;
constexpr std::uint64_t kBytesPerPixel = 12;
constexpr const char* kTracksStage = "tracks";
constexpr std::uint64_t kTailFrames = 3;
constexpr std::uint64_t kWindowFrames = 7;
// Frames on either side of a frame whose transient points join its search
// for the rows of a blinking light.
constexpr std::uint64_t kPassingReach = 2;
constexpr const char* kBoundary = "analysis";
// A pre-pass decodes a batch of few frames while the run's thread measures
// the one before, so most of the pool would wait on each single-threaded
// decode; cut into bands, each frame's decode keeps those threads busy.
constexpr std::uint32_t kPrepassBands = 3;

// One frame after the parallel pre-pass; no frame: it did not decode, and
// error says why.
struct FramePrepass {
  std::optional<core::Frame> frame;
  std::optional<std::string> error;
  std::vector<core::Segment> lines;
  std::vector<core::StarPoint> points;
  std::optional<core::TrackFeatures> features;
  std::vector<core::BeaconPoint> beacons;
};

using Batch = std::vector<FramePrepass>;

// Feature buffers of frames the track window is done with, handed to the
// pre-pass of later frames: at 6000 × 4000 a frame's fresh buffers cost more
// in page faults than computing its features. At most one batch's worth
// waits, what one pre-pass takes: buffers that would have been freed and
// made again a moment later. Given by the run's thread, taken by the pool's.
class SpareFeatures {
 public:
  void set_limit(std::size_t limit) {
    const std::lock_guard lock(mutex_);
    limit_ = limit;
  }

  void give(std::vector<core::TrackFeatures> spent) {
    const std::lock_guard lock(mutex_);
    for (core::TrackFeatures& f : spent) {
      if (spares_.size() < limit_) spares_.push_back(std::move(f));
    }
  }

  // Empty features when none waits.
  core::TrackFeatures take() {
    const std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    core::TrackFeatures f = std::move(spares_.back());
    spares_.pop_back();
    return f;
  }

 private:
  std::mutex mutex_;
  std::vector<core::TrackFeatures> spares_;
  std::size_t limit_ = 0;
};
using Lists = std::vector<std::vector<core::Segment>>;
using Tagged = std::vector<std::vector<core::TaggedSegment>>;

class Run {
 public:
  Run(AnalysisRun in, AnalysisReport& report, AnalysisRecords& records)
      : in_(std::move(in)), report_(report), records_(records) {
    if (!in_.detectors) in_.detectors = std::make_shared<CoreDetectors>();
    if (in_.decode) {
      prepass_decode_ = in_.decode;
    } else {
      prepass_decode_ = [](const std::filesystem::path& p) {
        return decode_frame_banded(p, kPrepassBands);
      };
    }
    detectors_ = in_.detectors.get();
    window_ = detectors_->track_window(in_.params.transient_delta);
  }

  // False when the run went stale and stopped.
  bool run() {
    const AnalysisPlan plan =
        analysis_plan(analysis_frame_bytes(in_.paths), in_.processors, in_.memory_budget);
    const std::size_t size = plan.batch;
    spares_.set_limit(size);
    const std::size_t total = in_.paths.size();
    Batch current;
    for (std::size_t first = 0; first < total; first += size) {
      if (stale()) return false;
      const std::size_t end = std::min(total, first + size);
      if (first == 0 || !plan.ahead) current = prepass(first, end);
      Batch next;
      if (end < total && plan.ahead) {
        const std::size_t next_end = std::min(total, end + size);
        std::jthread preparing([&] { next = prepare_guarded(end, next_end); });
        measure(current);
      } else {
        measure(current);
      }
      current = std::move(next);
    }
    return series_steps();
  }

 private:
  bool stale() const { return in_.generation_cell->load() != in_.generation; }

  // --- the pre-pass, on the pool ------------------------------------------

  FramePrepass analyze_one_frame(const std::string& path) const {
    FramePrepass out;
    Result<core::Frame, std::string> decoded = prepass_decode_(path);
    if (decoded) {
      const core::Frame& frame = *decoded;
      if (in_.with_trails) {
        out.features = detectors_->track_frame_features(frame, spares_.take());
        // The features' brightest channel is the line finder's too; reading
        // it spares the finder two passes over the samples.
        std::span<const std::uint16_t> brightest;
        if (out.features && out.features->width == frame.width() &&
            out.features->height == frame.height() &&
            out.features->channel_max.size() == std::size_t{frame.width()} * frame.height()) {
          brightest = out.features->channel_max;
        }
        core::FrameLines found = core::find_frame_lines(frame, in_.params, brightest);
        out.lines = std::move(found.lines);
        out.points = std::move(found.spots);
        // The frame's index is stamped in series order, when it is measured.
        if (in_.beacon) out.beacons = detectors_->detect_beacon_points(frame, 0);
      }
      out.frame = std::move(*decoded);
    } else {
      out.error = std::move(decoded).error();
    }
    const std::uint64_t done = progress_.fetch_add(1) + 1;
    report_.progress(done, in_.paths.size());
    return out;
  }

  Batch prepass(std::size_t first, std::size_t end) const {
    Batch batch(end - first);
    parallel_rows(batch.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) batch[i] = analyze_one_frame(in_.paths[first + i]);
    });
    return batch;
  }

  // A failure while preparing leaves the whole next batch undecoded, with
  // the failure's text, rather than ending the run from another thread.
  Batch prepare_guarded(std::size_t first, std::size_t end) const {
    return platform::guard_boundary(
        "analysis prepass", [&] { return prepass(first, end); },
        [&](const char* text) {
          Batch undecoded(end - first);
          for (FramePrepass& pre : undecoded) pre.error = text;
          return undecoded;
        });
  }

  // --- the measurement, in series order -----------------------------------

  void measure(Batch& batch) {
    for (FramePrepass& pre : batch) measure_one(pre);
  }

  void measure_one(FramePrepass& pre) {
    const std::uint64_t i = metrics_.size();
    core::FrameQuality quality;
    core::Size size;
    decode_errors_.push_back(std::move(pre.error));
    const bool decoded = pre.frame.has_value();
    if (decoded) {
      size = {pre.frame->width(), pre.frame->height()};
      std::optional<std::span<const core::StarPoint>> previous;
      if (previous_stars_) previous = std::span<const core::StarPoint>(*previous_stars_);
      quality = core::measure_frame_quality(*pre.frame, previous, std::move(pre.lines));
      // The next decodes write into this frame's memory instead of fresh,
      // kernel-zeroed pages.
      SamplePool::shared().give(std::move(*pre.frame).take_rgb());
      pre.frame.reset();
    } else {
      pre = FramePrepass{};
    }
    sizes_.push_back(size);
    for (core::BeaconPoint& p : pre.beacons) p.frame = i;
    beacon_lists_.push_back(std::move(pre.beacons));
    if (pre.features) floor_.add(*pre.features);
    window_->push(std::move(pre.features));
    spares_.give(window_->take_spent());

    const core::QaMetrics& m = quality.metrics;
    const float dx = m.shift_valid != 0 ? m.shift_dx : 0.0f;
    const float dy = m.shift_valid != 0 ? m.shift_dy : 0.0f;
    if (in_.with_trails && !recent_points_.empty()) find_transients(i, pre.points, dx, dy);
    recent_points_.insert(recent_points_.begin(), std::move(pre.points));
    if (recent_points_.size() > 2) recent_points_.pop_back();
    previous_dx_ = dx;
    previous_dy_ = dy;

    for (core::DotChain& row : detectors_->detect_star_lines(quality.stars, i)) {
      star_rows_.push_back(std::move(row));
    }
    // The next frame's drift is measured against the last frame that decoded.
    if (decoded) previous_stars_ = std::move(quality.stars);
    metrics_.push_back(std::move(quality.metrics));
  }

  // The frame's spots that were not where the drift carries the spots of
  // the one or two frames before, kept for the search for rows of dots.
  void find_transients(std::uint64_t i, std::span<const core::StarPoint> points, float dx,
                       float dy) {
    std::vector<core::ReferenceSpots> references{{recent_points_[0], dx, dy}};
    if (recent_points_.size() > 1) {
      references.push_back({recent_points_[1], previous_dx_ + dx, previous_dy_ + dy});
    }
    transients_.resize(i + 1);
    searched_.resize(i + 1, false);
    transients_[i] = detectors_->find_transient_points(points, references);
    searched_[i] = true;
  }

  // The rows of dots among each frame's transient points, once the whole
  // series shows which of them the scene makes. The scene's points stay out
  // of the passing rows searched after this, too.
  void find_dot_chains() {
    transients_.resize(metrics_.size());
    searched_.resize(metrics_.size(), false);
    core::drop_scene_transients(transients_, sizes_);
    for (std::size_t i = 0; i < transients_.size(); ++i) {
      if (!searched_[i]) continue;
      for (const core::FittedChain& c :
           detectors_->detect_dot_chains(transients_[i], i, in_.params)) {
        candidates_.push_back({c.segment, i, c.dots});
      }
    }
  }

  // A blinking light that crosses a few frames leaves too few dots in each
  // for a chain of its own; its rows are searched among the transient points
  // of the frames around each frame. The candidates stay in frame order.
  void add_passing_chains() {
    if (transients_.empty()) return;
    transients_.resize(metrics_.size());
    std::vector<core::ChainCandidate> all;
    all.reserve(candidates_.size());
    std::size_t next = 0;
    std::vector<core::Segment> found;
    for (std::uint64_t f = 0; f < metrics_.size(); ++f) {
      found.clear();
      for (; next < candidates_.size() && candidates_[next].frame == f; ++next) {
        all.push_back(candidates_[next]);
        found.push_back(candidates_[next].segment);
      }
      if (transients_[f].empty()) continue;
      std::vector<core::FrameTransients> window;
      const std::uint64_t from = f < kPassingReach ? 0 : f - kPassingReach;
      const std::uint64_t to = std::min<std::uint64_t>(f + kPassingReach, metrics_.size() - 1);
      for (std::uint64_t g = from; g <= to; ++g) window.push_back({g, transients_[g]});
      for (const core::FittedChain& c :
           detectors_->detect_passing_chains(window, f, found, in_.params)) {
        all.push_back({c.segment, f, c.dots});
      }
    }
    candidates_ = std::move(all);
    transients_.clear();
    searched_.clear();
  }

  // --- the series steps ---------------------------------------------------

  std::size_t frame_of(std::uint64_t index) const {
    invariant(index < metrics_.size(), "frame index outside the analysed series");
    return static_cast<std::size_t>(index);
  }

  // A frame for the tail tests: the run's decoder, else decode_frame, in
  // `bands` when there are two or more.
  Result<core::Frame, std::string> decode_for_tails(std::size_t index, std::uint32_t bands) const {
    if (in_.decode) return in_.decode(in_.paths[index]);
    if (bands >= 2) return decode_frame_banded(in_.paths[index], bands);
    return decode_frame(in_.paths[index]);
  }

  void add_decoded(std::size_t index, std::uint32_t bands, std::vector<core::Frame>& frames) const {
    Result<core::Frame, std::string> decoded = decode_for_tails(index, bands);
    if (decoded) frames.push_back(std::move(*decoded));
  }

  // The tail candidates of one frame, the frame and its neighbours decoded
  // afresh once for all of them: nothing is kept between frames or rounds,
  // so the series never sits in memory. Answers into tails[k] for every k
  // of `members`.
  void test_frame_tails(std::span<const core::TailCandidate> candidates,
                        std::span<const std::size_t> members, std::uint32_t bands,
                        std::vector<std::optional<core::Segment>>& tails) const {
    if (stale()) return;
    const auto i = static_cast<std::size_t>(candidates[members.front()].frame);
    Result<core::Frame, std::string> frame = decode_for_tails(i, bands);
    if (!frame) return;
    bool any = false;
    for (const std::size_t k : members) {
      const core::TailCandidate& c = candidates[k];
      tails[k] = detectors_->analyze_segment_profile(*frame, c.segment, c.expected_len, in_.params);
      any = any || tails[k].has_value();
    }
    if (!any) return;
    std::vector<core::Frame> neighbours;
    neighbours.reserve(2);
    if (i > 0) add_decoded(i - 1, bands, neighbours);
    if (i + 1 < in_.paths.size()) add_decoded(i + 1, bands, neighbours);
    for (const std::size_t k : members) {
      if (tails[k] && !detectors_->tail_is_transient(*frame, neighbours, *tails[k],
                                                     in_.params.dot_transient_delta)) {
        tails[k].reset();
      }
    }
  }

  // The candidates' indices grouped by frame, the groups in the order of
  // their first candidate.
  static std::vector<std::vector<std::size_t>> tails_by_frame(
      std::span<const core::TailCandidate> candidates) {
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::uint64_t> frames;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      const auto it = std::find(frames.begin(), frames.end(), candidates[k].frame);
      if (it == frames.end()) {
        frames.push_back(candidates[k].frame);
        groups.push_back({k});
      } else {
        groups[static_cast<std::size_t>(it - frames.begin())].push_back(k);
      }
    }
    return groups;
  }

  // The candidates of one round, tested in parallel frame by frame, answered
  // in their order.
  std::vector<std::optional<core::Segment>> test_tails(
      std::span<const core::TailCandidate> candidates) const {
    // Checked here, on the run's thread, so a bad index ends the run cleanly.
    for (const core::TailCandidate& c : candidates) frame_of(c.frame);
    std::vector<std::optional<core::Segment>> tails(candidates.size());
    const std::vector<std::vector<std::size_t>> groups = tails_by_frame(candidates);
    // Each frame's tests hold it and two neighbours; no more run at once
    // than the budget holds.
    const std::size_t at_once = tail_tests_at_once(kTailFrames * core::frame_bytes(width_, height_),
                                                   in_.memory_budget, groups.size());
    // The run's thread waits on the tests: a few share the pool's threads
    // out in bands, many keep it busy as they are.
    const std::uint32_t bands =
        decode_bands(global_pool_size(in_.processors),
                     static_cast<std::uint32_t>(std::min<std::size_t>(at_once, groups.size())));
    for (std::size_t first = 0; first < groups.size(); first += at_once) {
      const std::size_t count = std::min(at_once, groups.size() - first);
      parallel_rows(count, [&](std::size_t b, std::size_t e) {
        for (std::size_t g = first + b; g < first + e; ++g) {
          test_frame_tails(candidates, groups[g], bands, tails);
        }
      });
    }
    return tails;
  }

  void append_per_frame(const Lists& found, core::SegmentOrigin origin, Lists& planning,
                        Tagged& tagged, std::uint64_t* count) {
    invariant(found.size() == planning.size(), "segment lists of another series");
    for (std::size_t f = 0; f < found.size(); ++f) {
      for (const core::Segment& s : found[f]) {
        tagged[f].push_back({s, origin});
        planning[f].push_back(s);
        if (count != nullptr) *count += 1;
      }
    }
  }

  static std::vector<core::TaggedSegment> final_origins(std::span<const core::Segment> lines,
                                                        std::span<const core::TaggedSegment> tags) {
    std::vector<core::TaggedSegment> out;
    out.reserve(lines.size());
    for (const core::Segment& s : lines) {
      const auto it = std::find_if(tags.begin(), tags.end(),
                                   [&](const core::TaggedSegment& t) { return t.segment == s; });
      out.push_back({s, it != tags.end() ? it->origin : core::SegmentOrigin::Detector});
    }
    return out;
  }

  // The line finder's segments as "detector", then the confirmed chains,
  // which also join their frame's lines.
  Tagged tag_lines_and_chains() {
    add_passing_chains();
    Tagged tagged(metrics_.size());
    for (std::size_t f = 0; f < metrics_.size(); ++f) {
      for (const core::Segment& s : metrics_[f].lines) {
        tagged[f].push_back({s, core::SegmentOrigin::Detector});
      }
    }
    summary_.chains_candidates = candidates_.size();
    for (const core::ConfirmedChain& c : detectors_->confirm_dot_chains(candidates_, in_.params)) {
      const std::size_t f = frame_of(c.frame);
      tagged[f].push_back({c.segment, core::SegmentOrigin::Chain});
      metrics_[f].lines.push_back(c.segment);
      summary_.chains_confirmed += 1;
    }
    return tagged;
  }

  Lists plan(Tagged& tagged) {
    Lists planning(metrics_.size());
    for (std::size_t f = 0; f < metrics_.size(); ++f) planning[f] = metrics_[f].lines;
    core::PlanningOutcome outcome = detectors_->run_planning_rounds(
        std::move(planning), tagged, width_, height_, in_.params,
        [this](std::span<const core::TailCandidate> c) { return test_tails(c); });
    invariant(outcome.lists.size() == metrics_.size(), "planning lists of another series");
    invariant(tagged.size() == metrics_.size(), "tagged lists of another series");
    summary_.plan_rounds = outcome.rounds;
    summary_.tails_found = outcome.tails_found;
    return std::move(outcome.lists);
  }

  // The series' size is the one most decoded frames share, picked as the
  // stack picks its reference, so an odd frame counts for one wherever it
  // sorts; 0 × 0 when nothing decoded.
  void take_series_size() {
    std::vector<core::SizeCount> census;
    for (const core::Size& s : sizes_) {
      if (s.width == 0 || s.height == 0) continue;
      const auto it = std::find_if(census.begin(), census.end(),
                                   [&](const core::SizeCount& c) { return c.size == s; });
      if (it == census.end()) {
        census.push_back({s, 1});
      } else {
        it->count += 1;
      }
    }
    if (census.empty()) return;
    const core::Size series = core::pick_reference_size(census);
    width_ = series.width;
    height_ = series.height;
  }

  // Frames of another size than the series keep no track points: the search
  // maps every point into the series' frame.
  std::vector<std::vector<core::TrackPoint>> series_track_points(
      std::vector<std::vector<core::TrackPoint>> points) const {
    invariant(points.size() == metrics_.size(), "track points of another series");
    const core::Size series{width_, height_};
    for (std::size_t f = 0; f < points.size(); ++f) {
      if (sizes_[f] != series) points[f].clear();
    }
    return points;
  }

  void add_tracks(const std::vector<std::vector<core::TrackPoint>>& points, Lists& planning,
                  Tagged& tagged) {
    const std::vector<core::FoundTrack> tracks =
        detectors_->search_tracks(points, width_, height_, in_.params);
    summary_.tracks_found = tracks.size();
    for (const core::FoundTrack& t : tracks) summary_.track_dashes += t.dashes.size();
    append_per_frame(detectors_->assign_track_segments(tracks, metrics_.size()),
                     core::SegmentOrigin::Track, planning, tagged, nullptr);
  }

  bool series_steps() {
    take_series_size();
    const std::vector<std::vector<core::TrackPoint>> points =
        series_track_points(window_->finish());
    if (stale()) return false;
    report_.stage(kTracksStage);

    if (in_.with_trails) find_dot_chains();
    Tagged tagged = tag_lines_and_chains();
    Lists planning = plan(tagged);
    if (stale()) return false;

    add_tracks(points, planning, tagged);
    if (in_.beacon) {
      append_per_frame(detectors_->pair_beacon_flashes(beacon_lists_), core::SegmentOrigin::Beacon,
                       planning, tagged, &summary_.beacon_flashes);
    }
    const std::size_t n = metrics_.size();
    std::vector<std::vector<core::TaggedSegment>> final(n);
    for (std::size_t f = 0; f < n; ++f) final[f] = final_origins(planning[f], tagged[f]);
    // A predicted piece needs light in its frame; what the scene puts there
    // in many frames is no trail of any of them; no trail reaches outside
    // its frame.
    core::settle_frame_segments(final, points, sizes_, &floor_);
    for (std::size_t f = 0; f < n; ++f) {
      metrics_[f].lines.clear();
      for (const core::TaggedSegment& t : final[f]) metrics_[f].lines.push_back(t.segment);
    }
    if (stale()) return false;

    auto analysis = std::make_shared<TrailAnalysis>();
    analysis->paths = in_.paths;
    analysis->frames = std::move(final);
    analysis->params = in_.params;
    analysis->summary = summary_;
    analysis->knobs = in_.knobs;
    std::vector<QaRow> rows =
        grade_qa_metrics(in_.paths, metrics_, in_.sensitivity, decode_errors_);

    records_.publish_trails(std::move(analysis));
    records_.publish_star_rows(
        std::make_shared<const StarRows>(StarRows{in_.paths, std::move(star_rows_)}));
    records_.publish_last(std::make_shared<const LastAnalysis>(
        LastAnalysis{in_.paths, std::move(metrics_), std::move(decode_errors_)}));
    report_.done(std::move(rows));
    return true;
  }

  AnalysisRun in_;
  FrameDecoder prepass_decode_;  // the run's decoder, or decode_frame in bands
  AnalysisReport& report_;
  AnalysisRecords& records_;
  const SeriesDetectors* detectors_ = nullptr;
  std::unique_ptr<SeriesTrackWindow> window_;
  mutable std::atomic<std::uint64_t> progress_{0};
  mutable SpareFeatures spares_;

  std::vector<core::QaMetrics> metrics_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<core::Size> sizes_;  // per frame: as decoded, 0 × 0 when it did not decode
  std::vector<std::optional<std::string>> decode_errors_;  // per frame
  std::optional<std::vector<core::StarPoint>> previous_stars_;
  float previous_dx_ = 0;
  float previous_dy_ = 0;
  std::vector<std::vector<core::StarPoint>> recent_points_;  // newest first, at most two
  std::vector<std::vector<core::StarPoint>> transients_;     // per frame, until the series ends
  std::vector<bool> searched_;  // per frame: its transients were searched
  std::vector<core::ChainCandidate> candidates_;
  std::vector<core::DotChain> star_rows_;
  std::vector<std::vector<core::BeaconPoint>> beacon_lists_;
  core::SeriesFloor floor_{in_.params.transient_delta};  // what every frame holds at each place
  AnalysisSummary summary_;
};

}  // namespace

std::size_t analysis_batch_size(std::uint64_t frame_bytes, std::optional<unsigned> processors,
                                std::uint64_t memory_budget) {
  const std::uint64_t bytes = frame_bytes == 0 ? kUnknownFrameBytes : frame_bytes;
  const std::uint64_t n = processors && *processors > 0 ? *processors : kUnknownProcessors;
  const std::uint64_t budget = std::min(n * kBytesPerProcessor, kBudgetCeiling) / 2;
  std::uint64_t count = budget / bytes;
  if (memory_budget != 0) {
    // The track window keeps the features of up to seven frames (half of
    // what a frame takes in the pre-pass) beside the two batches.
    const std::uint64_t window = std::min(memory_budget, kWindowFrames * (bytes / 2));
    count = std::min(count, (memory_budget - window) / 2 / bytes);
  }
  if (count < 2) return 2;
  return static_cast<std::size_t>(std::min(count, std::max<std::uint64_t>(n, 2)));
}

std::uint64_t analysis_memory_need(std::uint64_t frame_bytes, AnalysisPlan plan) noexcept {
  const std::uint64_t bytes = frame_bytes == 0 ? kUnknownFrameBytes : frame_bytes;
  // In halves of a pre-pass frame (its decoded frame or its features): the
  // window's seven features; a batch in flight holds both halves of each
  // frame, and prepared ahead two batches are.
  const std::uint64_t batches = plan.ahead ? 2 : 1;
  const std::uint64_t halves = kWindowFrames + 2 * batches * plan.batch;
  std::uint64_t need = 0;
  if (__builtin_mul_overflow(bytes / 2, halves, &need)) return ~std::uint64_t{0};
  return need;
}

AnalysisPlan analysis_plan(std::uint64_t frame_bytes, std::optional<unsigned> processors,
                           std::uint64_t memory_budget) {
  AnalysisPlan plan{analysis_batch_size(frame_bytes, processors, memory_budget), true};
  if (memory_budget == 0) return plan;
  const auto fits = [&] { return analysis_memory_need(frame_bytes, plan) <= memory_budget; };
  if (fits()) return plan;
  plan.ahead = false;
  while (plan.batch > 1 && !fits()) --plan.batch;
  return plan;
}

std::size_t tail_tests_at_once(std::uint64_t test_bytes, std::uint64_t memory_budget,
                               std::size_t candidates) {
  std::uint64_t at_once = candidates;
  if (memory_budget != 0 && test_bytes != 0)
    at_once = std::min(at_once, memory_budget / test_bytes);
  return static_cast<std::size_t>(std::max<std::uint64_t>(at_once, 1));
}

std::uint64_t analysis_frame_bytes(std::span<const std::string> paths) {
  if (paths.empty()) return kUnknownFrameBytes;
  const auto probe = formats::probe_image_auto(paths.front());
  if (!probe) return kUnknownFrameBytes;
  return std::max<std::uint64_t>(
      std::uint64_t{probe->width} * std::uint64_t{probe->height} * kBytesPerPixel, 1);
}

std::vector<QaRow> grade_qa_metrics(std::span<const std::string> paths,
                                    std::span<const core::QaMetrics> metrics, float sensitivity,
                                    std::span<const std::optional<std::string>> decode_errors) {
  const std::size_t n = std::min(paths.size(), metrics.size());
  const auto unreadable = [&](std::size_t i) {
    return i < decode_errors.size() && decode_errors[i].has_value();
  };
  // The empty measurements of frames that did not decode would pull every
  // median of the window towards nothing; the others are graded among
  // themselves.
  std::span<const core::QaMetrics> series = metrics.first(n);
  std::vector<core::QaMetrics> decoded;
  if (std::any_of(decode_errors.begin(), decode_errors.end(),
                  [](const std::optional<std::string>& e) { return e.has_value(); })) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!unreadable(i)) decoded.push_back(metrics[i]);
    }
    series = decoded;
  }
  const std::vector<core::QaVerdict> verdicts = core::evaluate_series_quality(series, sensitivity);
  std::vector<QaRow> rows;
  rows.reserve(n);
  std::size_t graded = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (unreadable(i)) {
      rows.push_back(QaRow{paths[i], {}, 0, 0, 0, decode_errors[i]});
    } else if (graded < verdicts.size()) {
      const core::QaVerdict& v = verdicts[graded++];
      rows.push_back(QaRow{paths[i], v.flags, v.score, metrics[i].star_count, metrics[i].hfd, {}});
    }
  }
  return rows;
}

void analysis_job_task(AnalysisRun run, AnalysisReport& report, AnalysisRecords& records) noexcept {
  platform::guard_boundary(
      kBoundary,
      [&] {
        // Outlives the run, so no idle frame buffers stay behind it.
        const SamplePoolScope pooled_buffers;
        Run job(std::move(run), report, records);
        job.run();
      },
      [&](const char* text) {
        // The page waits for the end of the run, and keeps what it had.
        platform::guard_boundary(kBoundary, [&] { report.failed(text); });
      });
}

}  // namespace lumivane::jobs
