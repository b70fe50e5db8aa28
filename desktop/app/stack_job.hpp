#pragma once
// One stacking job: the record a job keeps between its runs, and a run bound
// to the shared state: it reports over the job's channel and keeps its
// results, calibration and previews in the state's cells.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/analysis/trails.hpp"
#include "core/stack_records.hpp"
#include "desktop/app/previews.hpp"
#include "desktop/app/records.hpp"
#include "desktop/app/state.hpp"
#include "desktop/jobs/stack_job.hpp"
#include "desktop/platform/channel.hpp"

namespace lumivane::app {

/// Everything a job keeps between its runs. `paths`, `darks`, the segments,
/// the strokes, `options`, `params` and the switches are frozen at
/// start_stack: a resume uses them, not the current settings.
struct JobState {
  /// Absent until a run builds one; an empty build stays absent.
  std::optional<jobs::Calibration> calibration;
  std::vector<std::string> paths;        ///< job frame index i is paths[i]
  std::vector<std::uint64_t> remaining;  ///< neither stacked nor skipped yet, ascending
  std::vector<std::string> darks;
  /// Empty, or one list per path: the trail segments to cut from each frame.
  std::vector<std::vector<core::Segment>> frame_segments;
  std::vector<BrushStrokeDto> dark_brush_strokes;  ///< dark brush, not sanitised
  /// The segments with what produced them; read by the trail debug export.
  std::vector<std::vector<core::TaggedSegment>> segment_origins;
  std::vector<BrushStrokeDto> trail_brush_strokes;  ///< trail brush, not sanitised
  /// New for every start_stack, kept across resumes; never null.
  std::shared_ptr<jobs::RemovalLog> removal_log = std::make_shared<jobs::RemovalLog>();
  bool removes_trails = false;
  core::StackOptions options;
  core::TrailParams params;
  bool self_hot = false;
  bool remove_sparks = false;
  /// Frames skipped by all runs of the job so far. A result lists only its
  /// own run's skips, so the job keeps the total itself.
  std::uint64_t skipped_total = 0;
};

using CancelTable = std::unordered_map<JobId, std::shared_ptr<core::RunFlags>>;
using JobTable = std::unordered_map<JobId, std::shared_ptr<JobState>>;

/// What one run takes into the blocking pool: the job's inputs, and handles
/// to just the cells and the channel the run reports to.
struct StackJobInput {
  jobs::StackRun run;
  std::shared_ptr<platform::Channel> channel;

  Cell<CancelTable> stack_cancels;
  Cell<ResultTable> stack_results;
  Cell<JobTable> job_states;
  RwCell<std::shared_ptr<const core::LookLuts>> current_look;
  PreviewCells preview_cells;
  std::shared_ptr<PreviewMap> previews;
  JobId job = 0;
};

/// Removes the job's flags from `cancels` when they are still `flags`: a
/// later run of the job may have registered its own, and those stay. Throws
/// InvariantError on a poisoned cell; any thread.
void release_run_flags(const Cell<CancelTable>& cancels, JobId job,
                       const std::shared_ptr<core::RunFlags>& flags);

/// One run of a job, to its end, on the calling thread (a blocking-pool
/// thread). Ends with exactly one of "done", "failed" or "cancelled" on the
/// job's channel, also when an invariant breaks. A run whose job was
/// superseded by a newer start_stack stores nothing but still reports.
void stack_job_task(StackJobInput input) noexcept;

}  // namespace lumivane::app
