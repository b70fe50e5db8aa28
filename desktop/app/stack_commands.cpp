#include "desktop/app/stack_commands.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/analysis/static_segments.hpp"
#include "desktop/app/stack_job.hpp"

namespace lumivane::app {
namespace {

constexpr const char* kNeedsAnalysis = "run quality analysis first — streak geometry comes from it";
constexpr const char* kJobStateNotFound = "job state not found";
constexpr const char* kNothingLeft = "nothing left to stack";
constexpr const char* kStillRunning = "job is still running";

constexpr float kMinStrokeRadius = 2.0f;

using FrameSegments = std::vector<std::vector<core::Segment>>;

// The trail segments of each job frame from the last quality analysis: the
// lines measured for the first analysed path equal to it. Nothing when no
// analysis is stored or it misses one of the paths; an empty series passes
// with any analysis.
std::optional<FrameSegments> match_analysis_frames(AppState& state,
                                                   std::span<const std::string> paths) {
  const std::shared_ptr<const LastAnalysis> analysis = *state.last_analysis->lock();
  if (!analysis) return std::nullopt;
  std::unordered_map<std::string_view, std::size_t> first_of;
  for (std::size_t k = 0; k < analysis->paths.size(); ++k) first_of.emplace(analysis->paths[k], k);
  FrameSegments frames;
  frames.reserve(paths.size());
  for (const std::string& path : paths) {
    const auto it = first_of.find(path);
    if (it == first_of.end()) return std::nullopt;
    const std::size_t k = it->second;
    frames.push_back(k < analysis->metrics.size() ? analysis->metrics[k].lines
                                                  : std::vector<core::Segment>{});
  }
  return frames;
}

// What produced a segment of this frame, by the record of the stored trail
// geometry with exactly the same line; the per-frame detector when none
// says otherwise.
core::SegmentOrigin origin_of(const TrailAnalysis* analysis, const std::string& path,
                              const core::Segment& segment) {
  if (analysis == nullptr) return core::SegmentOrigin::Detector;
  const auto at = std::find(analysis->paths.begin(), analysis->paths.end(), path);
  const auto k = static_cast<std::size_t>(at - analysis->paths.begin());
  if (at == analysis->paths.end() || k >= analysis->frames.size())
    return core::SegmentOrigin::Detector;
  for (const core::TaggedSegment& tagged : analysis->frames[k]) {
    if (tagged.segment == segment) return tagged.origin;
  }
  return core::SegmentOrigin::Detector;
}

// Each segment of each frame with what produced it.
std::vector<std::vector<core::TaggedSegment>> frame_segments_from_analysis(
    AppState& state, std::span<const std::string> paths, const FrameSegments& frames) {
  const std::shared_ptr<const TrailAnalysis> analysis = *state.trail_analysis->lock();
  std::vector<std::vector<core::TaggedSegment>> origins;
  origins.reserve(frames.size());
  for (std::size_t k = 0; k < frames.size() && k < paths.size(); ++k) {
    std::vector<core::TaggedSegment>& tagged = origins.emplace_back();
    tagged.reserve(frames[k].size());
    for (const core::Segment& s : frames[k]) {
      tagged.push_back({s, origin_of(analysis.get(), paths[k], s)});
    }
  }
  return origins;
}

// A new job replaces the old one entirely. Its state goes first: a run of
// the old job that finishes meanwhile finds no state and stores nothing, so
// the tables emptied below stay empty.
void replace_job(const AppContext& c, JobId job, JobState state) {
  auto states = c.state->job_states->lock();
  states->clear();
  state.dark_brush_strokes = *c.state->dark_brush_strokes->lock();
  states->emplace(job, std::make_shared<JobState>(std::move(state)));
}

void clear_results(const AppContext& c) {
  c.state->stack_results->lock()->clear();
  c.state->filled_results->lock()->clear();
  c.previews->entries.write()->clear();
  c.full->entries.write()->clear();
}

BodyResult start_stack(const AppContext& c, const StartStackArgs& args) {
  const std::vector<std::string>& paths = args.paths;
  const bool remove_trails = args.remove_trails;

  FrameSegments frame_segments;
  if (remove_trails) {
    auto matched = match_analysis_frames(*c.state, paths);
    if (!matched) return err(std::string(kNeedsAnalysis));
    frame_segments = std::move(*matched);
  }
  // A straight feature found at the same place in many frames is the scene's.
  core::drop_static_segments(frame_segments);
  std::vector<std::vector<core::TaggedSegment>> origins =
      frame_segments_from_analysis(*c.state, paths, frame_segments);

  std::vector<BrushStrokeDto> trail_brush_strokes = *c.state->trail_brush_strokes->lock();
  // Trail-brush strokes alone still need an entry per frame for the run's
  // trail removal.
  if (!paths.empty() && frame_segments.empty() && !sanitize_strokes(trail_brush_strokes).empty()) {
    frame_segments.assign(paths.size(), {});
  }

  const JobId job = c.state->take_job_id();
  auto flags = std::make_shared<core::RunFlags>();
  {
    // The new job replaces every earlier one, so their runs stop; each still
    // ends with its own last message on its own channel.
    auto cancels = c.state->stack_cancels->lock();
    for (const auto& [earlier, earlier_flags] : *cancels) earlier_flags->cancel();
    cancels->insert_or_assign(job, flags);
  }

  JobState state;
  state.paths = paths;
  state.remaining.resize(paths.size());
  std::iota(state.remaining.begin(), state.remaining.end(), std::uint64_t{0});
  state.darks = args.darks;
  state.frame_segments = std::move(frame_segments);
  state.segment_origins = std::move(origins);
  state.trail_brush_strokes = std::move(trail_brush_strokes);
  state.removes_trails = remove_trails;
  state.options = args.mode.options();
  state.params = *c.state->trail_params->lock();
  state.self_hot = args.self_hot;
  state.remove_sparks = args.remove_sparks;
  replace_job(c, job, std::move(state));
  clear_results(c);

  launch_stack_job(c, job, std::move(flags), args.on_event.channel, nullptr);
  return JsonText{std::to_string(job)};
}

BodyResult resume_stack(const AppContext& c, const ResumeStackArgs& args) {
  const JobId job = args.job;
  bool nothing_left = false;
  {
    auto states = c.state->job_states->lock();
    const auto it = states->find(job);
    if (it == states->end()) return err(std::string(kJobStateNotFound));
    nothing_left = it->second->remaining.empty();
  }
  // A run that still works would store its result after this one took the
  // earlier result, and its flags would be replaced, leaving it
  // uncancellable. Only this thread registers flags, so the check holds
  // until the new ones are in.
  if (c.state->stack_cancels->lock()->contains(job)) return err(std::string(kStillRunning));
  if (nothing_left) return err(std::string(kNothingLeft));

  // The run holds the taken result by its share; nothing is copied here.
  std::shared_ptr<const core::StackResult> resume;
  {
    auto results = c.state->stack_results->lock();
    const auto it = results->find(job);
    if (it != results->end()) {
      resume = std::move(it->second);
      results->erase(it);
    }
  }
  auto flags = std::make_shared<core::RunFlags>();
  c.state->stack_cancels->lock()->insert_or_assign(job, flags);
  c.state->filled_results->lock()->erase(job);

  launch_stack_job(c, job, std::move(flags), args.on_event.channel, std::move(resume));
  return json_null();
}

BodyResult cancel_stack(const AppContext& c, const JobArgs& args) {
  const JobId job = args.job;
  auto cancels = c.state->stack_cancels->lock();
  const auto it = cancels->find(job);
  if (it != cancels->end()) it->second->cancel();
  return json_null();
}

// Copies what a run needs out of the job's state; none when the job has no
// state any more.
std::optional<StackJobInput> job_input(const AppContext& c, JobId job) {
  auto states = c.state->job_states->lock();
  const auto it = states->find(job);
  if (it == states->end()) return std::nullopt;
  const JobState& state = *it->second;
  StackJobInput input;
  jobs::StackRun& run = input.run;
  run.calibration = state.calibration;
  run.paths = state.paths;
  run.remaining = state.remaining;
  run.darks = state.darks;
  run.frame_segments = state.frame_segments;
  run.removal_log = state.removal_log;
  run.trail_brush_strokes = sanitize_strokes(state.trail_brush_strokes);
  run.dark_brush_strokes = sanitize_strokes(state.dark_brush_strokes);
  run.options = state.options;
  run.params = state.params;
  run.self_hot = state.self_hot;
  run.remove_sparks = state.remove_sparks;
  run.total = state.paths.size();
  run.skipped_before = state.skipped_total;
  return input;
}

}  // namespace

std::vector<core::Stroke> sanitize_strokes(std::span<const BrushStrokeDto> strokes) {
  std::vector<core::Stroke> kept;
  for (const BrushStrokeDto& dto : strokes) {
    if (!(dto.radius > 0.0f) || !std::isfinite(dto.radius)) continue;
    core::Stroke stroke;
    for (const core::StrokePoint& p : dto.points) {
      if (std::isfinite(p.x) && std::isfinite(p.y)) stroke.points.push_back(p);
    }
    if (stroke.points.empty()) continue;
    stroke.radius = std::max(dto.radius, kMinStrokeRadius);
    kept.push_back(std::move(stroke));
  }
  return kept;
}

void launch_stack_job(const AppContext& c, JobId job, std::shared_ptr<core::RunFlags> flags,
                      std::shared_ptr<platform::Channel> channel,
                      std::shared_ptr<const core::StackResult> resume) {
  std::optional<StackJobInput> input = job_input(c, job);
  if (!input) {
    // Cannot happen while the commands run one at a time; the flags would
    // otherwise keep the job "running" for ever.
    release_run_flags(c.state->stack_cancels, job, flags);
    return;
  }
  input->run.options.memory_budget = c.state->memory_budget.load();
  input->run.options.memory_limit = c.state->memory_limit.load();
  input->run.base = resume ? resume->frames_stacked : 0;
  input->run.resume = resume;
  input->run.flags = flags;
  input->run.calibration_cache = c.state->calibration_cache;
  input->channel = std::move(channel);
  input->stack_cancels = c.state->stack_cancels;
  input->stack_results = c.state->stack_results;
  input->job_states = c.state->job_states;
  input->current_look = c.state->current_look;
  input->preview_cells = PreviewCells::of(*c.state);
  input->previews = c.previews;
  input->job = job;
  try {
    c.pool->spawn([input = std::move(*input)]() mutable { stack_job_task(std::move(input)); });
  } catch (...) {
    // No thread for the run: it never started, so the job stays as it was.
    release_run_flags(c.state->stack_cancels, job, flags);
    if (resume) c.state->stack_results->lock()->insert_or_assign(job, std::move(resume));
    throw;
  }
}

void add_stack_commands(BodyTable& table) {
  table.insert(table.end(), {
                                body<"start_stack", start_stack>(),
                                body<"resume_stack", resume_stack>(),
                                body<"cancel_stack", cancel_stack>(),
                            });
}

}  // namespace lumivane::app
