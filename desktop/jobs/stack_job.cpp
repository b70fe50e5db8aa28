#include "desktop/jobs/stack_job.hpp"

#include <algorithm>
#include <atomic>
#include <span>
#include <utility>

#include "core/calibrate.hpp"
#include "core/stack.hpp"
#include "core/support/invariant.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/jobs/sources.hpp"
#include "desktop/jobs/trail_clean_source.hpp"
#include "desktop/platform/boundary.hpp"
#include "formats/encode/jpeg.hpp"
#include "raw/cancel.hpp"

namespace lumivane::jobs {
namespace {

constexpr std::uint8_t kLivePreviewQuality = 80;
// Flashes stand out by this many times the noise before they are repaired.
constexpr float kSparkFactor = 8.0f;

constexpr const char* kIndexOutOfRange = "job frame index out of range";
constexpr const char* kTrailsPhase = "streaks";

// Run position k means job frame remaining[k].
std::vector<std::string> select_remaining_paths(const std::vector<std::string>& paths,
                                                const std::vector<std::uint64_t>& remaining) {
  std::vector<std::string> selected;
  selected.reserve(remaining.size());
  for (const std::uint64_t index : remaining) {
    invariant(index < paths.size(), kIndexOutOfRange);
    selected.push_back(paths[index]);
  }
  return selected;
}

// For each run position k, the segments of job frame remaining[k]; none for
// a frame the job has no list for.
std::vector<std::vector<core::Segment>> frames_from_job_segments(
    const std::vector<std::vector<core::Segment>>& frame_segments,
    const std::vector<std::uint64_t>& remaining) {
  std::vector<std::vector<core::Segment>> segments;
  segments.reserve(remaining.size());
  for (const std::uint64_t index : remaining) {
    segments.push_back(index < frame_segments.size() ? frame_segments[index]
                                                     : std::vector<core::Segment>{});
  }
  return segments;
}

// With trail-brush strokes every frame is searched; otherwise only the frames
// with segments are cleaned.
std::uint64_t frames_to_clean(const std::vector<std::vector<core::Segment>>& segments,
                              bool brush_strokes) {
  if (brush_strokes) return segments.size();
  return static_cast<std::uint64_t>(
      std::count_if(segments.begin(), segments.end(), [](const auto& m) { return !m.empty(); }));
}

// The result's frames become job frame indices; its skips keep their run
// positions (they are reported as such).
void to_job_indices(core::StackResult& result, const std::vector<std::uint64_t>& remaining) {
  for (std::uint64_t& frame : result.frames) {
    invariant(frame < remaining.size(), kIndexOutOfRange);
    frame = remaining[frame];
  }
}

// One mark per job frame: stacked or skipped by this run.
std::vector<bool> processed_frames(const core::StackResult& result,
                                   const std::vector<std::uint64_t>& remaining,
                                   std::size_t frames) {
  std::vector<bool> processed(frames, false);
  for (const std::uint64_t frame : result.frames) {
    invariant(frame < frames, kIndexOutOfRange);
    processed[frame] = true;
  }
  for (const core::SkippedFrame& skip : result.skipped) {
    invariant(skip.index < remaining.size(), kIndexOutOfRange);
    invariant(remaining[skip.index] < frames, kIndexOutOfRange);
    processed[remaining[skip.index]] = true;
  }
  return processed;
}

// The engine's callbacks turned into reports and live previews. All calls
// come from the thread that runs the engine.
class JobObserver final : public core::StackObserver {
 public:
  JobObserver(StackReport& report, StackRecords& records, std::uint64_t base, std::uint64_t total)
      : report_(report), records_(records), base_(base), total_(total) {}

  // With the frames folded by all runs of the job so far.
  void progress(std::uint64_t, std::uint64_t, std::uint32_t ms) override {
    const std::uint64_t done = base_ + progress_count_.fetch_add(1) + 1;
    report_.progress(done, total_, ms);
  }

  // Stored as a JPEG with the current look; a failed encoding is dropped
  // without a report.
  void preview(const core::StackPreview& preview) override {
    const std::shared_ptr<const core::LookLuts> look = records_.look();
    std::vector<std::uint8_t> graded;
    std::span<const std::uint8_t> rgb = preview.rgb;
    if (look) {
      graded = preview.rgb;
      core::apply_look_lut_rgb8(*look, graded);
      rgb = graded;
    }
    auto jpeg = formats::encode_jpeg(rgb, preview.width, preview.height, kLivePreviewQuality);
    if (!jpeg) return;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(jpeg).value());
    // A resumed run goes on from the stored version, so the page never takes
    // a new preview for one it has already shown.
    const std::uint64_t version = records_.store_preview(std::move(bytes), version_.load());
    version_.store(version);
    report_.preview_ready(version);
  }

  void skip(std::uint64_t index, const core::SkipReason& reason) override {
    report_.skipped(index, core::skip_reason_text(reason));
  }

 private:
  StackReport& report_;
  StackRecords& records_;
  std::atomic<std::uint64_t> version_{0};  // the last version this run stored
  std::atomic<std::uint64_t> progress_count_{0};
  std::uint64_t base_;
  std::uint64_t total_;
};

// The calibration's phases reach the page as status reports.
class JobStatusSink {
 public:
  explicit JobStatusSink(StackReport& report) : report_(report) {}
  void operator()(std::string_view phase, std::uint64_t count) const {
    report_.status(phase, count);
  }

 private:
  StackReport& report_;
};

// One run, step by step. Every way out sends exactly one terminal report,
// and it is the last thing a path does, so a broken invariant caught at the
// boundary can still send its own.
class JobRun {
 public:
  JobRun(StackRun run, StackReport& report, StackRecords& records)
      : in_(std::move(run)), report_(report), records_(records) {}

  void run();
  // The boundary's way out: whatever the run got to, the earlier result goes
  // back and the run's flags go away, each as far as the state still allows.
  void fail_broken(std::string_view what) noexcept;

 private:
  Result<Calibration, std::string> calibration(std::span<const core::ImageProbe> probes);
  std::unique_ptr<core::FrameSource> with_trail_removal(std::unique_ptr<core::FrameSource> source);
  void end_preparation(const std::string& error);
  void end_stack_error(const core::StackError& error);
  void finish(core::StackResult result, SparkList* sparks);
  void restore_earlier();

  StackRun in_;
  StackReport& report_;
  StackRecords& records_;
};

void JobRun::run() {
  // The probes and the calibration decode on this thread, the loads on the
  // engine's loaders: a Stop gives up a raw file's decode in both.
  const auto cancelled = [this] { return in_.flags->is_cancelled(); };
  const raw::CancelScope scope(cancelled);
  std::vector<core::ImageProbe> probes =
      probe_frames(select_remaining_paths(in_.paths, in_.remaining), cancelled);

  auto calibrated = calibration(probes);
  if (!calibrated) {
    end_preparation(calibrated.error());
    return;
  }

  std::shared_ptr<SparkList> sparks;
  if (in_.remove_sparks) sparks = std::make_shared<SparkList>();
  std::unique_ptr<core::FrameSource> source =
      open_frame_source(std::move(probes), std::move(calibrated).value(), sparks);

  if (!in_.frame_segments.empty() || !in_.trail_brush_strokes.empty()) {
    source = with_trail_removal(std::move(source));
  }
  source = std::make_unique<CancellableSource>(std::move(source), in_.flags);

  JobObserver observer(report_, records_, in_.base, in_.total);

  // The engine consumes the result it continues from, and drops it when it
  // refuses to start; the run hands it a copy and keeps its own share, so
  // every failure can put the earlier stack back.
  std::optional<core::StackResult> earlier;
  if (in_.resume) earlier = *in_.resume;
  auto stacked = core::run_stack(*source, in_.options, observer, *in_.flags, std::move(earlier),
                                 in_.dark_brush_strokes);
  if (!stacked) {
    // With no file of a known size there was nothing to stack to: the first
    // file's own refusal (too large, unreadable) says why.
    if (stacked.error().kind() == core::StackError::Kind::ZeroReference && source->len() != 0) {
      if (auto refused = probe_input(source->info(0).path); !refused) {
        end_preparation(refused.error());
        return;
      }
    }
    end_stack_error(stacked.error());
    return;
  }
  finish(std::move(stacked).value(), sparks.get());
}

Result<Calibration, std::string> JobRun::calibration(std::span<const core::ImageProbe> probes) {
  if (in_.calibration) return *in_.calibration;
  auto built =
      build_calibration(probes, in_.darks, in_.self_hot, *in_.flags, *in_.calibration_cache,
                        JobStatusSink(report_), in_.options.memory_budget);
  if (built && !built->is_none()) records_.keep_calibration(*built);
  return built;
}

// Announces the frames to clean, then wraps the source in the trail removal.
std::unique_ptr<core::FrameSource> JobRun::with_trail_removal(
    std::unique_ptr<core::FrameSource> source) {
  std::vector<std::vector<core::Segment>> segments =
      frames_from_job_segments(in_.frame_segments, in_.remaining);
  const std::uint64_t to_clean = frames_to_clean(segments, !in_.trail_brush_strokes.empty());
  if (to_clean > 0) report_.status(kTrailsPhase, to_clean);
  return std::make_unique<TrailCleanSource>(std::move(segments), in_.trail_brush_strokes,
                                            in_.removal_log, in_.remaining, std::move(source),
                                            in_.params);
}

void JobRun::end_preparation(const std::string& error) {
  restore_earlier();
  records_.release_flags();
  if (in_.flags->is_cancelled()) {
    report_.cancelled();
  } else {
    report_.failed(error);
  }
}

void JobRun::end_stack_error(const core::StackError& error) {
  // With a result to continue from, the engine refuses only a cancel that
  // came before it started: the preparation was cancelled.
  const bool preparation_cancelled =
      in_.resume != nullptr && error.kind() == core::StackError::Kind::Cancelled;
  restore_earlier();
  records_.release_flags();
  if (preparation_cancelled) {
    report_.cancelled();
  } else {
    report_.failed(error.text());
  }
}

void JobRun::finish(core::StackResult result, SparkList* sparks) {
  if (sparks != nullptr) {
    const std::vector<std::uint32_t> pixels = sparks->take();
    core::lighten_result_as_frame(result, pixels, kSparkFactor);
  }
  to_job_indices(result, in_.remaining);
  const std::vector<bool> processed = processed_frames(result, in_.remaining, in_.paths.size());

  StackSummary done{result.frames_stacked, 0, result.cancelled, result.width, result.height};
  const std::uint64_t run_skips = result.skipped.size();
  done.skipped = in_.skipped_before + run_skips;
  const std::optional<std::uint64_t> stored = records_.store_result(
      std::make_shared<const core::StackResult>(std::move(result)), processed, run_skips);
  if (stored) {
    done.skipped = *stored;
    // The new result now stands for the earlier one.
    in_.resume.reset();
    records_.render_preview();
  }
  records_.release_flags();
  report_.done(done);
}

// The frames the earlier result holds stay out of `remaining`, as they were.
void JobRun::restore_earlier() {
  if (!in_.resume) return;
  records_.store_result(std::move(in_.resume), {}, 0);
  in_.resume.reset();
}

void JobRun::fail_broken(std::string_view what) noexcept {
  // The state may be broken as well; the report still goes out.
  platform::guard_boundary("stack job restore", [this] { restore_earlier(); });
  platform::guard_boundary("stack job flags", [this] { records_.release_flags(); });
  // Out of memory for the text: nothing more can be said.
  platform::guard_boundary("stack job report", [&] { report_.failed(std::string(what)); });
}

}  // namespace

void stack_job_task(StackRun run, StackReport& report, StackRecords& records) noexcept {
  std::optional<JobRun> job;
  platform::guard_boundary(
      "stack job",
      [&] {
        job.emplace(std::move(run), report, records);
        job->run();
      },
      [&](const char* what) {
        if (job) job->fail_broken(what);
      });
}

}  // namespace lumivane::jobs
