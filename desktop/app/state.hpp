#pragma once
// The back end's shared state. Every field but the job-id counter is its own
// reference-counted cell, so a job takes handles to just the cells it uses and
// a command on any other cell never waits for it.
//
// Lock order, wherever two locks are held at once (never the other way):
//   preview_render_lock → filled_results → stack_results
//   filled_results → stack_results
//   job_states → dark_brush_strokes
//   job_states → stack_results (a stacking run stores its result)
//   job_states → the job's removal log
//   star_rows → job_states
//   trail_analysis → trail_knobs
// The look is read-locked alone, never inside another lock. A preview map is
// written under its own lock alone (render_job_preview does so while it still
// holds preview_render_lock). Locks are held only to copy, replace or edit a
// cell, never while waiting, decoding, encoding or writing a file.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/analysis/trails.hpp"
#include "core/stack_records.hpp"
#include "desktop/app/records.hpp"
#include "desktop/jobs/analysis.hpp"
#include "desktop/platform/cell.hpp"
#include "desktop/platform/memory.hpp"

namespace lumivane::core {
// The look tables; their contents come with the look code.
struct LookLuts;
}  // namespace lumivane::core

namespace lumivane::jobs {
// The calibration cache of the stacking runs; its contents come with the
// calibration code.
struct CalibrationCache;
}  // namespace lumivane::jobs

namespace lumivane::app {

using platform::kPoisonedLock;
using platform::Mutexed;
using platform::RwLocked;

// The stacking job's record; its contents come with the stacking code.
struct JobState;

// What a finished analysis leaves behind: its paths with their measurements,
// the trail geometry and the rows of stars.
using jobs::LastAnalysis;
using jobs::StarRows;
using jobs::TrailAnalysis;

using JobId = std::uint32_t;

template <class T>
using Cell = std::shared_ptr<Mutexed<T>>;
template <class T>
using RwCell = std::shared_ptr<RwLocked<T>>;
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
using Switch = std::shared_ptr<std::atomic<bool>>;

/// A table of stack results; an entry is never changed in place, a new run
/// or a fill stores a new one.
using ResultTable = std::unordered_map<JobId, std::shared_ptr<const core::StackResult>>;

struct AppState {
  Cell<std::unordered_map<JobId, std::shared_ptr<core::RunFlags>>> stack_cancels =
      std::make_shared<Mutexed<std::unordered_map<JobId, std::shared_ptr<core::RunFlags>>>>();
  Cell<ResultTable> stack_results = std::make_shared<Mutexed<ResultTable>>();
  Cell<ResultTable> filled_results = std::make_shared<Mutexed<ResultTable>>();
  Counter analysis_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  Cell<std::shared_ptr<const LastAnalysis>> last_analysis =
      std::make_shared<Mutexed<std::shared_ptr<const LastAnalysis>>>();
  Cell<std::shared_ptr<const StarRows>> star_rows =
      std::make_shared<Mutexed<std::shared_ptr<const StarRows>>>();
  Cell<std::unordered_map<JobId, std::shared_ptr<JobState>>> job_states =
      std::make_shared<Mutexed<std::unordered_map<JobId, std::shared_ptr<JobState>>>>();
  Counter timelapse_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  Cell<std::shared_ptr<core::RunFlags>> timelapse_cancel =
      std::make_shared<Mutexed<std::shared_ptr<core::RunFlags>>>();
  /// The end of the latest time-lapse export (invalid before the first):
  /// the next export waits on it before it opens its video.
  Cell<std::shared_future<void>> timelapse_end =
      std::make_shared<Mutexed<std::shared_future<void>>>();
  Cell<core::TrailParams> trail_params = std::make_shared<Mutexed<core::TrailParams>>();
  Cell<core::TrailKnobs> trail_knobs = std::make_shared<Mutexed<core::TrailKnobs>>();
  Cell<std::vector<BrushStrokeDto>> trail_brush_strokes =
      std::make_shared<Mutexed<std::vector<BrushStrokeDto>>>();
  Cell<std::vector<BrushStrokeDto>> dark_brush_strokes =
      std::make_shared<Mutexed<std::vector<BrushStrokeDto>>>();
  RwCell<std::shared_ptr<const core::LookLuts>> current_look =
      std::make_shared<RwLocked<std::shared_ptr<const core::LookLuts>>>();
  std::shared_ptr<std::mutex> preview_render_lock = std::make_shared<std::mutex>();
  Cell<std::shared_ptr<jobs::CalibrationCache>> calibration_cache =
      std::make_shared<Mutexed<std::shared_ptr<jobs::CalibrationCache>>>();
  Switch beacon_detect = std::make_shared<std::atomic<bool>>(false);
  Cell<std::shared_ptr<const TrailAnalysis>> trail_analysis =
      std::make_shared<Mutexed<std::shared_ptr<const TrailAnalysis>>>();
  std::atomic<std::uint32_t> next_job_id{0};
  /// The bytes a stacking run, a time-lapse or an analysis may hold in
  /// decoded frames and running sums side by side; read when a run starts.
  std::atomic<std::uint64_t> memory_budget{platform::system_memory_budget()};
  /// The most one loader or one photo may take when the budget cannot hold
  /// it beside others; a run is refused only when not even one fits.
  std::atomic<std::uint64_t> memory_limit{platform::system_memory_limit()};

  /// The next job id: the counter's previous value plus 1 in one atomic add
  /// (the first is 1; the counter wraps). Never fails; any thread.
  JobId take_job_id() noexcept;
};

/// A run's number: the counter after its own atomic add of 1. A run whose
/// number no longer equals the counter is stale. Never fails; any thread.
std::uint64_t advance_generation(std::atomic<std::uint64_t>& counter) noexcept;

/// One stored preview: its version and the JPEG bytes.
struct PreviewEntry {
  std::uint64_t version = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg;
};

using PreviewTable = std::unordered_map<JobId, PreviewEntry>;

/// The small preview of each job.
struct PreviewMap {
  RwLocked<PreviewTable> entries;
};

/// The full-size preview of each job.
struct FullPreviews {
  RwLocked<PreviewTable> entries;
};

}  // namespace lumivane::app
