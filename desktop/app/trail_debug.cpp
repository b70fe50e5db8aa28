#include "desktop/app/trail_debug.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "core/stack_kernels.hpp"
#include "desktop/app/previews.hpp"
#include "desktop/app/stack_job.hpp"

namespace lumivane::app {
namespace {

// The job's part of the snapshot, under job_states with the job's removal
// log nested inside it. False when the job has no record.
bool copy_job_record(const AppState& state, JobId job, jobs::TrailDebugSnapshot& out) {
  const auto records = state.job_states->lock();
  const auto it = records->find(job);
  if (it == records->end() || !it->second) return false;
  const JobState& record = *it->second;
  if (record.removal_log) out.removal_log = *record.removal_log->lock();
  out.paths = record.paths;
  out.darks = record.darks;
  out.segment_origins = record.segment_origins;
  out.strokes = record.trail_brush_strokes;
  out.removes_trails = record.removes_trails;
  out.mode = record.options.mode;
  out.params = record.params;
  return true;
}

// The settings the analysis ran with, else the job's params (already in
// `out`) and the knobs as they are now.
void copy_analysis_settings(const AppState& state, jobs::TrailDebugSnapshot& out) {
  const auto analysis = state.trail_analysis->lock();
  if (*analysis) {
    out.params = (*analysis)->params;
    out.knobs = (*analysis)->knobs;
    out.summary = (*analysis)->summary;
    return;
  }
  out.knobs = *state.trail_knobs->lock();
}

// Whole seconds since the epoch; a clock set before it reads 0.
std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

Result<jobs::TrailDebugSnapshot, std::string> take_trail_debug_snapshot(const AppState& state,
                                                                        JobId job,
                                                                        std::string path) {
  const std::shared_ptr<const core::StackResult> result =
      find_job_result(state.filled_results, state.stack_results, job);
  if (!result) return err(std::string(kDebugNoResult));
  jobs::TrailDebugSnapshot out;
  if (!copy_job_record(state, job, out)) return err(std::string(kDebugNoJobState));
  copy_analysis_settings(state, out);
  // Results are never changed in place: the shared handle renders what the
  // tables held, without holding their locks through a full-size render.
  out.image = core::result_to_rgb16(*result);
  out.width = result->width;
  out.height = result->height;
  out.path = std::move(path);
  out.created_unix = unix_seconds_now();
  return out;
}

}  // namespace lumivane::app
