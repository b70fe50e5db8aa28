#include "desktop/jobs/analysis.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>

#include "core/stack.hpp"
#include "core/support/parallel.hpp"
#include "core/support/sample_pool.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/platform/boundary.hpp"
#include "formats/decode.hpp"
#include "formats/read.hpp"
#include "raw/cancel.hpp"

namespace lumivane::jobs {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kUnknownFrameBytes = 64 * kMiB;
constexpr std::uint64_t kBytesPerProcessor = 96 * kMiB;
constexpr std::uint64_t kBudgetCeiling = 700 * kMiB;
constexpr unsigned kUnknownProcessors = 4;
constexpr std::uint64_t kBytesPerPixel = 12;        // a 16-bit frame and its track features
constexpr std::uint64_t kFrameBytesPerPixel = 6;    // a 16-bit frame
constexpr std::uint64_t kPictureBytesPerPixel = 3;  // 8-bit samples
constexpr const char* kTracksStage = "tracks";
constexpr std::uint64_t kWindowFrames = 7;
constexpr const char* kBoundary = "analysis";
constexpr std::size_t kSizeProbes = 3;  // the first paths probed for the series' size

// One frame after the parallel pre-pass: measured but for its drift, which
// needs the frame before; its pixels already went back to the sample pool.
// Not decoded: error says why. failure: what the pre-pass threw, which ends
// the run when the frame's turn comes.
struct FramePrepass {
  std::optional<core::MeasuredFrame> measured;
  std::optional<std::string> error;
  std::exception_ptr failure;
};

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

  // Adds `sets` spares with room for a frame of this size, made side by side
  // on the pool; `narrow` for a JPEG series, whose frames' features take
  // half the room.
  void stock(std::size_t sets, std::uint32_t width, std::uint32_t height, bool narrow) {
    std::vector<core::TrackFeatures> made(sets);
    parallel_rows(sets, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) made[i] = core::track_feature_room(width, height, narrow);
    });
    const std::lock_guard lock(mutex_);
    for (core::TrackFeatures& f : made) spares_.push_back(std::move(f));
  }

  // Frees every spare: no pre-pass comes after the last frame's.
  void free_all() {
    const std::lock_guard lock(mutex_);
    limit_ = 0;
    spares_.clear();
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

// What a frame in flight holds beside what it is measured into.
enum class FrameHolds {
  kFrameAndFeatures,  // the trail detectors' run: its 16-bit frame, then its features
  kSamplesOfItsKind,  // graded only: a JPEG its 8-bit samples, other files their frame
  kFrame,             // graded only, decoded by the run's decoder
};

// What a run of frames of this size holds at its peak with one frame in
// flight, the least it can plan.
std::uint64_t least_need(const core::ImageProbe& probe, FrameHolds holds, bool trails);

// Whether a probe may size the run's buffers before any frame decoded: the
// decoders take a frame of its size, and one such frame fits the budget.
bool fits(const core::ImageProbe& probe, FrameHolds holds, bool trails, std::uint64_t budget) {
  if (!formats::check_limits(probe.width, probe.height, sizeof(std::uint16_t), {})) return false;
  return budget == 0 || least_need(probe, holds, trails) <= budget;
}

// The size the run's buffers are made for before any frame has decoded: one
// that two of the first few files claim, or that of the only file, checked
// by `fits`. A header alone may lie, and an untimed file sorts first in a
// series; a size nothing agrees with waits for the first frame that
// decodes.
std::optional<core::ImageProbe> series_probe(std::span<const std::string> paths, FrameHolds holds,
                                             bool trails, std::uint64_t budget) {
  std::vector<core::ImageProbe> probes;
  for (std::size_t i = 0; i < std::min(paths.size(), kSizeProbes); ++i) {
    auto probe = formats::probe_image_auto(paths[i]);
    if (probe && fits(*probe, holds, trails, budget)) probes.push_back(std::move(*probe));
  }
  const std::size_t agreeing = paths.size() == 1 ? 1 : 2;
  for (const core::ImageProbe& p : probes) {
    const auto same = std::count_if(probes.begin(), probes.end(), [&](const core::ImageProbe& q) {
      return q.width == p.width && q.height == p.height;
    });
    if (static_cast<std::size_t>(same) >= agreeing) return p;
  }
  return std::nullopt;
}

std::uint64_t frame_bytes_of(const std::optional<core::ImageProbe>& probe, FrameHolds holds) {
  if (!probe) return kUnknownFrameBytes;
  const std::uint64_t pixels = std::uint64_t{probe->width} * std::uint64_t{probe->height};
  std::uint64_t per_pixel = kBytesPerPixel;
  if (holds == FrameHolds::kFrame) per_pixel = kFrameBytesPerPixel;
  if (holds == FrameHolds::kSamplesOfItsKind) {
    per_pixel =
        probe->kind == core::SourceFormat::Jpeg ? kPictureBytesPerPixel : kFrameBytesPerPixel;
  }
  return std::max<std::uint64_t>(pixels * per_pixel, 1);
}

std::uint64_t least_need(const core::ImageProbe& probe, FrameHolds holds, bool trails) {
  return analysis_memory_need(frame_bytes_of(probe, holds), AnalysisPlan{1}, trails);
}

FrameHolds holds_of(const AnalysisRun& run) {
  return run.with_trails ? FrameHolds::kFrameAndFeatures
         : run.decode    ? FrameHolds::kFrame
                         : FrameHolds::kSamplesOfItsKind;
}

// Seconds since the start of 1 March of year 0 of a capture time, when it
// reads as one.
std::optional<double> capture_seconds(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char s1 = 0, s2 = 0, t = 0;
  if (std::sscanf(text.c_str(), "%4d%c%2d%c%2d%c%2d:%2d:%2d", &y, &s1, &mo, &s2, &d, &t, &h, &mi,
                  &sec) != 9) {
    return std::nullopt;
  }
  const bool separated = (s1 == ':' || s1 == '-') && s2 == s1 && (t == ' ' || t == 'T');
  if (!separated || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) {
    return std::nullopt;
  }
  // Days from the civil date, the year starting in March so that a leap day
  // is the year's last.
  const int year = mo <= 2 ? y - 1 : y;
  const int month = mo <= 2 ? mo + 9 : mo - 3;
  const double days =
      365.0 * year + year / 4 - year / 100 + year / 400 + (153 * month + 2) / 5 + (d - 1);
  return ((days * 24 + h) * 60 + mi) * 60 + sec;
}

// The capture times of the series' files as their headers give them, read
// only for the beacon pairing, which alone needs them.
std::vector<std::optional<std::string>> capture_times(std::span<const std::string> paths) {
  std::vector<std::optional<std::string>> times(paths.size());
  parallel_rows(paths.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      auto probe = formats::probe_image_auto(paths[i]);
      if (probe) times[i] = std::move(probe->taken_at);
    }
  });
  return times;
}

core::SeriesOptions options_of(const AnalysisRun& run) {
  core::SeriesOptions options{run.params, run.with_trails, run.beacon};
  if (run.with_trails && run.beacon)
    options.frame_interval_s = frame_interval_s(capture_times(run.paths));
  return options;
}

// The quality grid's block sums of a JPEG, made from its rows as they are
// decoded, while they are fresh in the decoding thread's cache.
class BlockSums final : public formats::RowWatcher {
 public:
  void begin(std::uint32_t width, std::uint32_t height) override { rows.begin(width, height); }
  void row(std::uint32_t y, const std::uint8_t* rgb, std::size_t) override { rows.add_row(y, rgb); }

  core::QaBlockRows rows;
};

class Run final : core::SeriesCaller {
 public:
  Run(AnalysisRun in, AnalysisReport& report, AnalysisRecords& records)
      : in_(std::move(in)),
        options_(options_of(in_)),
        report_(report),
        records_(records),
        series_(options_) {
    // A run gone stale gives up a raw file's decode that waits for its
    // helper (raw/cancel.hpp); the frames are decoded on the pool's threads.
    prepass_decode_ = [this](const std::filesystem::path& p) {
      const auto went_stale = [this] { return stale(); };
      const raw::CancelScope scope(went_stale);
      return in_.decode ? in_.decode(p) : decode_frame_banded(p, bands_);
    };
  }

  // False when the run went stale and stopped.
  bool run() {
    if (stale()) return false;
    const FrameHolds holds = holds_of(in_);
    const std::optional<core::ImageProbe> probe =
        series_probe(in_.paths, holds, options_.with_trails, in_.memory_budget);
    if (probe) frame_samples_.store(std::size_t{probe->width} * probe->height * 3);
    const std::uint64_t frame_bytes = frame_bytes_of(probe, holds);
    const AnalysisPlan plan =
        analysis_plan(frame_bytes, in_.processors, in_.memory_budget, options_.with_trails);
    frames_need_ = analysis_memory_need(frame_bytes, plan, options_.with_trails);
    const std::size_t in_flight = plan.frames;
    // Fewer frames in flight than the pool has threads leave some idle at
    // a frame's single-threaded steps; cut into bands, their decodes keep
    // those threads busy.
    bands_ = decode_bands(global_pool_size(in_.processors), static_cast<std::uint32_t>(in_flight));
    spares_.set_limit(in_flight);
    if (options_.with_trails && probe) stock_first_features(*probe, in_flight);
    return frames_pass(in_flight) && series_steps();
  }

 private:
  // Every frame prepared on the pool and measured in series order, with
  // `in_flight` frames between the start of their preparing and their
  // measurement; each waits in its slot. False when the run went stale.
  bool frames_pass(std::size_t in_flight) {
    std::vector<FramePrepass> slots(in_flight);
    bool went_stale = false;
    std::exception_ptr failure;
    ordered_pipeline(
        in_.paths.size(), in_flight,
        // Isolated: a thread waiting inside a frame's decode takes no other
        // frame's work, which would hold this frame back until it ended.
        [&](std::size_t i) { isolated([&] { slots[i % in_flight] = prepare_guarded(i); }); },
        [&](std::size_t i) {
          went_stale = stale();
          FramePrepass& pre = slots[i % in_flight];
          if (pre.failure) failure = pre.failure;
          if (!went_stale && !failure) measure_one(pre);
          return !went_stale && !failure;
        });
    spares_.free_all();
    if (failure && !went_stale) std::rethrow_exception(failure);
    return !went_stale;
  }

  bool stale() const { return in_.generation_cell->load() != in_.generation; }

  // The features of the frames that start before the track window gives
  // any back, made at once: made one frame at a time, each of those frames
  // took ten times as long for its features as a frame with reused ones,
  // with the pool's threads idle between the faults. As many as the run
  // would have made, so the peak stays where it was.
  void stock_first_features(const core::ImageProbe& probe, std::size_t in_flight) {
    const std::size_t sets =
        std::min<std::size_t>(in_.paths.size(), core::kFramesBeforeSpent - 1 + in_flight);
    spares_.stock(sets, probe.width, probe.height, probe.kind == core::SourceFormat::Jpeg);
  }

  // --- the pre-pass, on the pool ------------------------------------------

  // A series graded without trails needs of a JPEG nothing but its quality,
  // which its 8-bit samples give as its frame would: half the memory and
  // no widening. Nothing for other files, and for a JPEG that does not
  // decode, whose error text the frame's decode gives.
  std::optional<core::MeasuredFrame> measure_jpeg(const std::string& path) const {
    if (options_.with_trails || in_.decode) return std::nullopt;
    // A buffer of the series' size, with its pages in, lets the decode take
    // its rows in bands from the first frame on; later frames get those the
    // frames before gave back.
    SamplePool::shared().set_aside_rgb8(frame_samples_.load());
    BlockSums sums;
    std::optional<formats::Rgb8Image> picture = decode_jpeg_rgb8_banded(path, bands_, &sums);
    SamplePool::shared().unset_aside();
    if (!picture) return std::nullopt;
    learn_frame_samples(picture->rgb.size());
    core::MeasuredFrame measured =
        core::measure_in_picture(core::Rgb8Pixels{picture->rgb, picture->width, picture->height},
                                 std::move(sums.rows), options_);
    SamplePool::shared().give(std::move(picture->rgb));
    return measured;
  }

  FramePrepass analyze_one_frame(const std::string& path) const {
    FramePrepass out;
    out.measured = measure_jpeg(path);
    if (out.measured) {
      report_progress();
      return out;
    }
    if (!in_.decode) SamplePool::shared().set_aside(frame_samples_.load());
    Result<core::Frame, std::string> decoded = prepass_decode_(path);
    SamplePool::shared().unset_aside();
    if (decoded) {
      learn_frame_samples(decoded->rgb().size());
      out.measured = core::measure_in_frame(*decoded, options_, spares_.take());
      // Nothing reads the pixels after this: the next decodes write into
      // this frame's memory instead of fresh, kernel-zeroed pages, and no
      // prepared batch holds its frames' pixels while it waits.
      SamplePool::shared().give(std::move(*decoded).take_rgb());
    } else {
      out.error = std::move(decoded).error();
    }
    report_progress();
    return out;
  }

  // Without a size agreed before the run, the first frame that decodes
  // gives the one later decodes set a buffer aside for.
  void learn_frame_samples(std::size_t samples) const {
    std::size_t unknown = 0;
    frame_samples_.compare_exchange_strong(unknown, samples);
  }

  void report_progress() const {
    const std::uint64_t done = progress_.fetch_add(1) + 1;
    report_.progress(done, in_.paths.size());
  }

  // Only the decoder's error makes a frame unreadable: a frame whose
  // measurement throws (a broken invariant, no memory left) decoded, and
  // its failure ends the run with its text. It is carried to the frame's
  // turn on the run's thread rather than thrown across the pool.
  FramePrepass prepare_guarded(std::size_t i) const {
    try {
      return analyze_one_frame(in_.paths[i]);
    } catch (...) {
      SamplePool::shared().unset_aside();
      FramePrepass failed;
      failed.failure = std::current_exception();
      return failed;
    }
  }

  // --- the measurement, in series order -----------------------------------

  void measure_one(FramePrepass& pre) {
    decode_errors_.push_back(std::move(pre.error));
    series_.add(std::move(pre.measured));
    spares_.give(series_.take_spent());
  }

  // --- the series steps ---------------------------------------------------

  bool begin_series_steps() override {
    if (stale()) return false;
    report_.stage(kTracksStage);
    return true;
  }

  bool planning_done() override { return !stale(); }

  // A frame for the tail tests: the run's decoder, else decode_frame, in
  // `bands` when there are two or more; nothing when it does not decode.
  std::optional<core::Frame> decode_for_tails(std::uint64_t index, std::uint32_t bands) const {
    const std::string& path = in_.paths[static_cast<std::size_t>(index)];
    const auto went_stale = [this] { return stale(); };
    const raw::CancelScope scope(went_stale);
    Result<core::Frame, std::string> decoded = in_.decode   ? in_.decode(path)
                                               : bands >= 2 ? decode_frame_banded(path, bands)
                                                            : decode_frame(path);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

  // The candidates of one round, tested in parallel frame by frame, answered
  // in their order. Each frame and its neighbours are decoded afresh once
  // for all of its candidates: nothing is kept between frames or rounds, so
  // the series never sits in memory.
  std::vector<std::optional<core::Segment>> test_tails(
      std::span<const core::TailCandidate> candidates, core::Size series) override {
    std::vector<std::optional<core::Segment>> tails(candidates.size());
    const std::vector<std::vector<std::size_t>> groups = core::tails_by_frame(candidates);
    // Each frame's tests hold it and one neighbour at a time, beside what
    // the sample pool keeps of those handed back; no more run at once
    // than the budget holds, nor than the frames' pass held, so the tests
    // do not raise the run's peak.
    const std::uint64_t bound =
        in_.memory_budget == 0 ? frames_need_ : std::min(in_.memory_budget, frames_need_);
    const std::size_t at_once =
        tail_tests_at_once(core::kTailTestFrames * core::frame_bytes(series.width, series.height),
                           bound, groups.size());
    // The run's thread waits on the tests: a few share the pool's threads
    // out in bands, many keep it busy as they are.
    const std::uint32_t bands =
        decode_bands(global_pool_size(in_.processors),
                     static_cast<std::uint32_t>(std::min<std::size_t>(at_once, groups.size())));
    const core::FrameLoader load = [&](std::uint64_t index) {
      return decode_for_tails(index, bands);
    };
    for (std::size_t first = 0; first < groups.size(); first += at_once) {
      const std::size_t count = std::min(at_once, groups.size() - first);
      parallel_rows(count, [&](std::size_t b, std::size_t e) {
        for (std::size_t g = first + b; g < first + e; ++g) {
          if (stale()) continue;
          core::test_frame_tails(candidates, groups[g], in_.paths.size(), in_.params, load, tails);
        }
      });
    }
    return tails;
  }

  bool series_steps() {
    std::optional<core::SeriesResult> found = std::move(series_).finish(*this);
    if (!found || stale()) return false;

    auto analysis = std::make_shared<TrailAnalysis>();
    analysis->paths = in_.paths;
    analysis->frames = std::move(found->frames);
    analysis->params = in_.params;
    analysis->summary = found->summary;
    analysis->knobs = in_.knobs;
    std::vector<QaRow> rows =
        grade_qa_metrics(in_.paths, found->metrics, in_.sensitivity, decode_errors_, found->sizes);

    records_.publish_trails(std::move(analysis));
    records_.publish_star_rows(
        std::make_shared<const StarRows>(StarRows{in_.paths, std::move(found->star_rows)}));
    records_.publish_last(std::make_shared<const LastAnalysis>(LastAnalysis{
        in_.paths, std::move(found->metrics), std::move(decode_errors_), std::move(found->sizes)}));
    report_.done(std::move(rows));
    return true;
  }

  AnalysisRun in_;
  core::SeriesOptions options_;
  FrameDecoder prepass_decode_;  // the run's decoder, or decode_frame in bands
  AnalysisReport& report_;
  AnalysisRecords& records_;
  mutable std::atomic<std::uint64_t> progress_{0};
  mutable SpareFeatures spares_;
  std::uint64_t frames_need_ = 0;  // what the plan of the frames' pass holds at its peak
  // Of the series' frame, as series_probe or the first decoded frame gives
  // it; 0 while unknown.
  mutable std::atomic<std::size_t> frame_samples_{0};
  std::uint32_t bands_ = 1;  // each pre-pass decode's, for the frames in flight
  core::SeriesAnalysis series_;
  std::vector<std::optional<std::string>> decode_errors_;  // per frame
};

}  // namespace

std::size_t analysis_frames_in_flight(std::uint64_t frame_bytes,
                                      std::optional<unsigned> processors) {
  const std::uint64_t bytes = frame_bytes == 0 ? kUnknownFrameBytes : frame_bytes;
  const unsigned n = processors && *processors > 0 ? *processors : kUnknownProcessors;
  const std::uint64_t share = std::min(n * kBytesPerProcessor, kBudgetCeiling);
  // More frames than the pool has threads would only wait for one.
  const std::uint64_t most = std::max<std::uint64_t>(global_pool_size(n), 2);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share / bytes, 2, most));
}

std::uint64_t analysis_memory_need(std::uint64_t frame_bytes, AnalysisPlan plan,
                                   bool trails) noexcept {
  const std::uint64_t bytes = frame_bytes == 0 ? kUnknownFrameBytes : frame_bytes;
  // In halves of a frame in flight: each frame in flight holds at most both
  // (its decoded frame and its features, or its samples twice over in
  // halves), the track window seven features.
  const std::uint64_t halves = (trails ? kWindowFrames : 0) + 2 * std::uint64_t{plan.frames};
  std::uint64_t need = 0;
  if (__builtin_mul_overflow(bytes / 2, halves, &need)) return ~std::uint64_t{0};
  return need;
}

AnalysisPlan analysis_plan(std::uint64_t frame_bytes, std::optional<unsigned> processors,
                           std::uint64_t memory_budget, bool trails) {
  AnalysisPlan plan{analysis_frames_in_flight(frame_bytes, processors)};
  if (memory_budget == 0) return plan;
  while (plan.frames > 1 && analysis_memory_need(frame_bytes, plan, trails) > memory_budget) {
    --plan.frames;
  }
  return plan;
}

std::size_t tail_tests_at_once(std::uint64_t test_bytes, std::uint64_t memory_budget,
                               std::size_t candidates) {
  std::uint64_t at_once = candidates;
  if (memory_budget != 0 && test_bytes != 0)
    at_once = std::min(at_once, memory_budget / test_bytes);
  return static_cast<std::size_t>(std::max<std::uint64_t>(at_once, 1));
}

std::uint64_t analysis_frame_bytes(std::span<const std::string> paths, bool trails,
                                   std::uint64_t memory_budget) {
  const FrameHolds holds = trails ? FrameHolds::kFrameAndFeatures : FrameHolds::kSamplesOfItsKind;
  return frame_bytes_of(series_probe(paths, holds, trails, memory_budget), holds);
}

std::optional<double> frame_interval_s(std::span<const std::optional<std::string>> taken_at) {
  std::vector<double> gaps;
  std::optional<double> before;
  for (const std::optional<std::string>& text : taken_at) {
    const std::optional<double> at = text ? capture_seconds(*text) : std::nullopt;
    if (at && before && *at > *before) gaps.push_back(*at - *before);
    before = at;
  }
  if (gaps.empty()) return std::nullopt;
  const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
  std::nth_element(gaps.begin(), middle, gaps.end());
  return *middle;
}

std::vector<QaRow> grade_qa_metrics(std::span<const std::string> paths,
                                    std::span<const core::QaMetrics> metrics, float sensitivity,
                                    std::span<const std::optional<std::string>> decode_errors,
                                    std::span<const core::Size> sizes) {
  const std::size_t n = std::min(paths.size(), metrics.size());
  const auto unreadable = [&](std::size_t i) {
    return i < decode_errors.size() && decode_errors[i].has_value();
  };
  std::vector<core::SizeCount> census;
  for (std::size_t i = 0; i < std::min(n, sizes.size()); ++i) {
    if (!unreadable(i)) core::count_size(census, sizes[i]);
  }
  const core::Size series = census.empty() ? core::Size{} : core::pick_reference_size(census);
  const auto odd = [&](std::size_t i) {
    return !census.empty() && i < sizes.size() && sizes[i] != series;
  };
  // The empty measurements of frames that did not decode would pull every
  // median of the window towards nothing, and a frame of another size
  // measures another picture: the others are graded among themselves.
  std::span<const core::QaMetrics> together = metrics.first(n);
  std::vector<core::QaMetrics> kept;
  bool apart = false;
  for (std::size_t i = 0; i < n && !apart; ++i) apart = unreadable(i) || odd(i);
  if (apart) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!unreadable(i) && !odd(i)) kept.push_back(metrics[i]);
    }
    together = kept;
  }
  const std::vector<core::QaVerdict> verdicts =
      core::evaluate_series_quality(together, sensitivity);
  std::vector<QaRow> rows;
  rows.reserve(n);
  std::size_t graded = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto row_of = [&](const core::QaVerdict& v) {
      return QaRow{paths[i], v.flags, v.score, metrics[i].star_count, metrics[i].hfd, {}};
    };
    if (unreadable(i)) {
      rows.push_back(QaRow{paths[i], {}, 0, 0, 0, decode_errors[i]});
    } else if (odd(i)) {
      rows.push_back(row_of(core::evaluate_series_quality(metrics.subspan(i, 1), sensitivity)[0]));
    } else if (graded < verdicts.size()) {
      rows.push_back(row_of(verdicts[graded++]));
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
