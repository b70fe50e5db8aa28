#pragma once
// One run of a stacking job, from the probes of its frames to its last
// message. The run holds no shared state: it reports through a StackReport
// and keeps what outlives it through StackRecords, both supplied by the
// caller, which decides where the job's record, results and previews live.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/trails.hpp"
#include "core/look.hpp"
#include "core/stack_records.hpp"
#include "desktop/jobs/calibration.hpp"
#include "desktop/jobs/removal_log.hpp"

namespace lumivane::jobs {

/// What one run takes: copies of the job's inputs, frozen when it started.
struct StackRun {
  std::optional<Calibration> calibration;  ///< the job's cached one, if any
  std::vector<std::string> paths;          ///< job frame index i is paths[i]
  std::vector<std::uint64_t> remaining;    ///< neither stacked nor skipped yet, ascending
  std::vector<std::string> darks;
  std::vector<std::vector<core::Segment>> frame_segments;
  std::vector<core::Stroke> trail_brush_strokes;  ///< sanitised
  std::vector<core::Stroke> dark_brush_strokes;   ///< sanitised
  core::StackOptions options;
  core::TrailParams params;
  bool self_hot = false;
  bool remove_sparks = false;

  /// The result to continue from; null for a first run. The run keeps this
  /// share until it ends, so a run that fails can put it back.
  std::shared_ptr<const core::StackResult> resume;
  std::shared_ptr<core::RunFlags> flags;
  std::shared_ptr<CalibrationCell> calibration_cache;
  /// The job's log of what trail removal did; never null.
  std::shared_ptr<RemovalLog> removal_log = std::make_shared<RemovalLog>();

  std::uint64_t base = 0;            ///< frames_stacked of the resume result
  std::uint64_t total = 0;           ///< the number of paths
  std::uint64_t skipped_before = 0;  ///< the job's skip total when the run began
};

/// The end of a run that stacked.
struct StackSummary {
  std::uint64_t stacked = 0;
  std::uint64_t skipped = 0;  ///< by all runs of the job so far
  bool cancelled = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// What a run tells the page, in the order it happens; exactly one of done,
/// cancelled and failed comes last. All calls come from the run's thread.
class StackReport {
 public:
  virtual ~StackReport() = default;
  /// A preparation phase begins: one of the calibration's, or "streaks"
  /// with the number of frames trail removal will clean.
  virtual void status(std::string_view phase, std::uint64_t count) = 0;
  /// Frames folded by all runs of the job so far, of `total`.
  virtual void progress(std::uint64_t done, std::uint64_t total, std::uint32_t ms) = 0;
  /// A live preview was stored under `version`.
  virtual void preview_ready(std::uint64_t version) = 0;
  /// The frame at this run position was not folded, for `reason`.
  virtual void skipped(std::uint64_t index, std::string reason) = 0;
  virtual void done(const StackSummary& summary) = 0;
  virtual void cancelled() = 0;
  virtual void failed(const std::string& message) = 0;
};

/// Where a run keeps what outlives it. All calls come from the run's thread;
/// any of them may throw InvariantError (a poisoned cell), which ends the run
/// as failed.
class StackRecords {
 public:
  virtual ~StackRecords() = default;
  /// Keeps a calibration the run built for the job's later runs.
  virtual void keep_calibration(const Calibration& calibration) = 0;
  /// Stores `result` as the job's when the job is still the current one,
  /// and takes the frames marked in `processed` (by job frame index) out of
  /// its remaining ones and `run_skips` into its skip total. The new total,
  /// or nothing when a newer job replaced this one.
  virtual std::optional<std::uint64_t> store_result(std::shared_ptr<const core::StackResult> result,
                                                    const std::vector<bool>& processed,
                                                    std::uint64_t run_skips) = 0;
  /// Renders the job's stored result as its preview.
  virtual void render_preview() = 0;
  /// The look live previews are graded with; null: none.
  virtual std::shared_ptr<const core::LookLuts> look() = 0;
  /// Stores a live preview under a version after both `after` and the stored
  /// one, and returns that version.
  virtual std::uint64_t store_preview(std::shared_ptr<const std::vector<std::uint8_t>> jpeg,
                                      std::uint64_t after) = 0;
  /// The run is over: the job no longer counts as running.
  virtual void release_flags() = 0;
};

/// One run of a job, to its end, on the calling thread (a blocking-pool
/// thread). Ends with exactly one of done, failed or cancelled, also when an
/// invariant breaks; before that last report the earlier result is back (when
/// the run did not replace it) and the flags are released.
void stack_job_task(StackRun run, StackReport& report, StackRecords& records) noexcept;

}  // namespace lumivane::jobs
