#include "desktop/app/stack_job.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <string_view>
#include <utility>

#include "core/calibrate.hpp"
#include "core/look.hpp"
#include "core/stack.hpp"
#include "core/support/function_ref.hpp"
#include "core/support/invariant.hpp"
#include "desktop/app/messages.hpp"
#include "desktop/jobs/calibration.hpp"
#include "desktop/jobs/decode.hpp"
#include "formats/encode/jpeg.hpp"

namespace lumivane::app {
namespace {

constexpr std::uint8_t kLivePreviewQuality = 80;
// Flashes stand out by this many times the noise before they are repaired.
constexpr float kSparkFactor = 8.0f;

constexpr const char* kIndexOutOfRange = "job frame index out of range";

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

void retain_unprocessed(std::vector<std::uint64_t>& remaining, const std::vector<bool>& processed) {
  std::erase_if(remaining, [&](std::uint64_t i) { return i < processed.size() && processed[i]; });
}

// The calibration's "status" messages reach the front end on the job's channel.
class JobStatusSink {
 public:
  explicit JobStatusSink(platform::Channel& channel) : channel_(channel) {}
  void operator()(std::string_view phase, std::uint64_t count) const {
    send(channel_, StackEvent{StackStatus{std::string(phase), count}});
  }

 private:
  platform::Channel& channel_;
};

// One run, step by step. Every way out sends exactly one terminal message,
// and it is the last thing a path does, so a broken invariant caught at the
// boundary can still send its own.
class JobRun {
 public:
  explicit JobRun(StackJobInput input) : in_(std::move(input)) {}

  void run();
  // The boundary's way out: whatever the run got to, the earlier result goes
  // back and the run's flags go away, each as far as the state still allows.
  void fail_broken(std::string_view what) noexcept;

 private:
  Result<jobs::Calibration, std::string> calibration(std::span<const core::ImageProbe> probes);
  void end_preparation(const std::string& error);
  void end_stack_error(const core::StackError& error);
  void finish(core::StackResult result, jobs::SparkList* sparks);

  bool store_if_current(std::shared_ptr<const core::StackResult> result,
                        FunctionRef<void(JobState&)> update);
  void restore_earlier();
  void release_flags();

  StackJobInput in_;
};

void JobRun::run() {
  std::vector<core::ImageProbe> probes =
      jobs::probe_frames(select_remaining_paths(in_.paths, in_.remaining));

  auto calibrated = calibration(probes);
  if (!calibrated) {
    end_preparation(calibrated.error());
    return;
  }

  std::shared_ptr<jobs::SparkList> sparks;
  if (in_.remove_sparks) sparks = std::make_shared<jobs::SparkList>();
  std::unique_ptr<core::FrameSource> source =
      jobs::open_frame_source(std::move(probes), std::move(calibrated).value(), sparks);

  // Trail removal wraps the source here when the job has frame segments or
  // trail-brush strokes (announcing "streaks" with the frames to clean); the
  // trail-removal source comes with its own change, so until then the frames
  // reach the engine unchanged.

  JobObserver observer(in_.channel, in_.previews, in_.current_look, in_.base, in_.total, in_.job);

  // The engine consumes the result it continues from, and drops it when it
  // refuses to start; the run hands it a copy and keeps its own share, so
  // every failure can put the earlier stack back.
  std::optional<core::StackResult> earlier;
  if (in_.resume) earlier = *in_.resume;
  auto stacked = core::run_stack(*source, in_.options, observer, *in_.flags, std::move(earlier),
                                 in_.calm_strokes);
  if (!stacked) {
    end_stack_error(stacked.error());
    return;
  }
  finish(std::move(stacked).value(), sparks.get());
}

Result<jobs::Calibration, std::string> JobRun::calibration(
    std::span<const core::ImageProbe> probes) {
  if (in_.calibration) return *in_.calibration;
  auto built = jobs::build_calibration(probes, in_.darks, in_.self_hot, *in_.flags,
                                       *in_.calibration_cache, JobStatusSink(*in_.channel));
  if (built && !built->is_none()) {
    auto states = in_.job_states->lock();
    const auto it = states->find(in_.job);
    if (it != states->end()) it->second->calibration = *built;
  }
  return built;
}

void JobRun::end_preparation(const std::string& error) {
  restore_earlier();
  release_flags();
  if (in_.flags->is_cancelled()) {
    send(*in_.channel, StackEvent{StackCancelled{}});
  } else {
    send(*in_.channel, StackEvent{StackFailed{error}});
  }
}

void JobRun::end_stack_error(const core::StackError& error) {
  // With a result to continue from, the engine refuses only a cancel that
  // came before it started: the preparation was cancelled.
  const bool preparation_cancelled =
      in_.resume != nullptr && error.kind() == core::StackError::Kind::Cancelled;
  restore_earlier();
  release_flags();
  if (preparation_cancelled) {
    send(*in_.channel, StackEvent{StackCancelled{}});
  } else {
    send(*in_.channel, StackEvent{StackFailed{error.text()}});
  }
}

void JobRun::finish(core::StackResult result, jobs::SparkList* sparks) {
  if (sparks != nullptr) {
    const std::vector<std::uint32_t> pixels = sparks->take();
    core::lighten_result_as_frame(result, pixels, kSparkFactor);
  }
  to_job_indices(result, in_.remaining);
  const std::vector<bool> processed = processed_frames(result, in_.remaining, in_.paths.size());

  StackDone done{result.frames_stacked, 0, result.cancelled, result.width, result.height};
  const std::uint64_t run_skips = result.skipped.size();
  done.skipped = in_.skipped_before + run_skips;
  const bool stored = store_if_current(std::make_shared<const core::StackResult>(std::move(result)),
                                       [&](JobState& state) {
                                         retain_unprocessed(state.remaining, processed);
                                         state.skipped_total += run_skips;
                                         done.skipped = state.skipped_total;
                                       });
  if (stored) {
    // The new result now stands for the earlier one.
    in_.resume.reset();
    render_job_preview(in_.preview_cells, *in_.previews, in_.job);
  }
  release_flags();
  send(*in_.channel, StackEvent{done});
}

// start_stack drops the job states before it empties the result tables, and
// the result is stored while the job's state is held, so a superseded run
// can never leave a result behind in the new job's tables.
bool JobRun::store_if_current(std::shared_ptr<const core::StackResult> result,
                              FunctionRef<void(JobState&)> update) {
  auto states = in_.job_states->lock();
  const auto it = states->find(in_.job);
  if (it == states->end()) return false;
  update(*it->second);
  in_.stack_results->lock()->insert_or_assign(in_.job, std::move(result));
  return true;
}

void JobRun::restore_earlier() {
  if (!in_.resume) return;
  // The frames it holds stay out of `remaining`, as they were.
  store_if_current(std::move(in_.resume), [](JobState&) {});
  in_.resume.reset();
}

void JobRun::release_flags() { release_run_flags(in_.stack_cancels, in_.job, in_.flags); }

void JobRun::fail_broken(std::string_view what) noexcept {
  try {
    restore_earlier();
  } catch (...) {
    // The state is broken as well; the message still goes out.
  }
  try {
    release_flags();
  } catch (...) {
  }
  try {
    send(*in_.channel, StackEvent{StackFailed{std::string(what)}});
  } catch (...) {
    // Out of memory for the text: nothing more can be said.
  }
}

}  // namespace

void release_run_flags(const Cell<CancelTable>& cancels, JobId job,
                       const std::shared_ptr<core::RunFlags>& flags) {
  auto table = cancels->lock();
  const auto it = table->find(job);
  if (it != table->end() && it->second == flags) table->erase(it);
}

JobObserver::JobObserver(std::shared_ptr<platform::Channel> channel,
                         std::shared_ptr<PreviewMap> previews,
                         RwCell<std::shared_ptr<const core::LookLuts>> current_look,
                         std::uint64_t base, std::uint64_t total, JobId job_id)
    : channel_(std::move(channel)),
      previews_(std::move(previews)),
      current_look_(std::move(current_look)),
      base_(base),
      total_(total),
      job_id_(job_id) {}

void JobObserver::progress(std::uint64_t, std::uint64_t, std::uint32_t ms) {
  const std::uint64_t done = base_ + progress_count_.fetch_add(1) + 1;
  send(*channel_, StackEvent{StackProgress{done, total_, ms}});
}

void JobObserver::preview(const core::StackPreview& preview) {
  const std::shared_ptr<const core::LookLuts> look = current_look_of(current_look_);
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
  std::uint64_t version = 0;
  {
    auto table = previews_->entries.write();
    PreviewEntry& entry = (*table)[job_id_];
    version = std::max(entry.version, version_.load()) + 1;
    entry = PreviewEntry{version, std::move(bytes)};
  }
  version_.store(version);
  send(*channel_, StackEvent{PreviewReady{version}});
}

void JobObserver::skip(std::uint64_t index, const core::SkipReason& reason) {
  send(*channel_, StackEvent{FrameSkipped{index, core::skip_reason_text(reason)}});
}

void stack_job_task(StackJobInput input) noexcept {
  std::optional<JobRun> run;
  try {
    run.emplace(std::move(input));
    run->run();
  } catch (const std::exception& e) {
    if (run) run->fail_broken(e.what());
  } catch (...) {
    if (run) run->fail_broken("unknown exception");
  }
}

}  // namespace lumivane::app
