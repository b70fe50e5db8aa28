#pragma once
// One stacking job: the record a job keeps between its runs, and the body of
// one run on the blocking pool, which reports only over the job's channel
// and through the shared state.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/stack_records.hpp"
#include "core/streaks.hpp"
#include "desktop/app/previews.hpp"
#include "desktop/app/records.hpp"
#include "desktop/app/state.hpp"
#include "desktop/jobs/sources.hpp"
#include "desktop/platform/channel.hpp"

namespace lumivane::jobs {
// What the trail removal did to one frame; its contents come with the
// trail-removal source.
struct FrameRemovalRecord;
}  // namespace lumivane::jobs

namespace lumivane::app {

/// What the trail removal did to each frame of a job, by job frame index;
/// kept across resumes.
using RemovalLog =
    Mutexed<std::map<std::uint64_t, std::shared_ptr<const jobs::FrameRemovalRecord>>>;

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
  std::vector<BrushStrokeDto> calm_strokes;  ///< dark brush, not sanitised
  /// The segments with what produced them; read by the trail debug export.
  std::vector<std::vector<core::TaggedSegment>> segment_origins;
  std::vector<BrushStrokeDto> manual_strokes;  ///< trail brush, not sanitised
  std::shared_ptr<RemovalLog> removal_log;
  bool streak_removal = false;
  core::StackOptions options;
  core::StreakParams params;
  bool self_hot = false;
  bool remove_sparks = false;
  /// Frames skipped by all runs of the job so far. A result lists only its
  /// own run's skips, so the job keeps the total itself.
  std::uint64_t skipped_total = 0;
};

using CancelTable = std::unordered_map<JobId, std::shared_ptr<core::RunFlags>>;
using JobTable = std::unordered_map<JobId, std::shared_ptr<JobState>>;

/// What one run takes into the blocking pool: copies of the job's inputs and
/// handles to just the cells it uses.
struct StackJobInput {
  std::optional<jobs::Calibration> calibration;  ///< the job's cached one, if any
  std::vector<std::string> paths;
  std::vector<std::uint64_t> remaining;
  std::vector<std::string> darks;
  std::vector<std::vector<core::Segment>> frame_segments;
  std::vector<core::Stroke> trail_strokes;  ///< sanitised
  std::vector<core::Stroke> calm_strokes;   ///< sanitised
  core::StackOptions options;
  core::StreakParams params;
  bool self_hot = false;
  bool remove_sparks = false;
  std::shared_ptr<RemovalLog> removal_log;

  /// The result to continue from; null for a first run. The run keeps this
  /// share until it ends, so a run that fails can put it back.
  std::shared_ptr<const core::StackResult> resume;
  std::shared_ptr<core::RunFlags> flags;  ///< also registered in stack_cancels
  std::shared_ptr<platform::Channel> channel;

  Cell<CancelTable> stack_cancels;
  Cell<ResultTable> stack_results;
  Cell<JobTable> job_states;
  Cell<std::shared_ptr<jobs::CalibrationCache>> calibration_cache;
  RwCell<std::shared_ptr<const core::LookLuts>> current_look;
  PreviewCells preview_cells;
  std::shared_ptr<PreviewMap> previews;

  std::uint64_t base = 0;            ///< frames_stacked of the resume result
  std::uint64_t total = 0;           ///< the number of paths
  std::uint64_t skipped_before = 0;  ///< the job's skip total when the run began
  JobId job = 0;
};

/// The engine's callbacks turned into channel messages and live previews.
/// All calls come from the thread that runs the engine.
class JobObserver final : public core::StackObserver {
 public:
  JobObserver(std::shared_ptr<platform::Channel> channel, std::shared_ptr<PreviewMap> previews,
              RwCell<std::shared_ptr<const core::LookLuts>> current_look, std::uint64_t base,
              std::uint64_t total, JobId job_id);

  /// "progress" with the frames folded by all runs of the job so far.
  void progress(std::uint64_t index, std::uint64_t total, std::uint32_t ms) override;
  /// Stores the preview as a JPEG with the current look, under the version
  /// after the stored one, and sends "previewReady"; a failed encoding is
  /// dropped without a message.
  void preview(const core::StackPreview& preview) override;
  /// "skipped" with the run position and the reason's text.
  void skip(std::uint64_t index, const core::SkipReason& reason) override;

 private:
  std::shared_ptr<platform::Channel> channel_;
  std::shared_ptr<PreviewMap> previews_;
  RwCell<std::shared_ptr<const core::LookLuts>> current_look_;
  std::atomic<std::uint64_t> version_{0};  // the last version this run stored
  std::atomic<std::uint64_t> progress_count_{0};
  std::uint64_t base_;
  std::uint64_t total_;
  JobId job_id_;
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
