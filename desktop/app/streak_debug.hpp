#pragma once
// The trail debug export: how the trail search and the trail removal of a
// stacking job went, as an indented JSON document (the settings, the
// analysis counters, the brush strokes and one row per frame that had
// something to cut) beside a JPEG of the job's result with the segments
// drawn in. The snapshot and the document are made here; the picture and the
// files in desktop/jobs/debug_export.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/streaks.hpp"
#include "core/analysis/trail_removal.hpp"
#include "core/stack_records.hpp"
#include "core/support/fresh_samples.hpp"
#include "core/support/result.hpp"
#include "desktop/app/indented_json.hpp"
#include "desktop/app/records.hpp"
#include "desktop/app/state.hpp"
#include "desktop/jobs/analysis.hpp"
#include "desktop/jobs/removal_log.hpp"

namespace lumivane::app {

using RemovalRecords = std::map<std::uint64_t, jobs::FrameRemovalRecord>;

/// Copies of everything the background part needs; it holds no lock.
struct StreakDebugSnapshot {
  std::optional<jobs::AnalysisSummary> summary;  ///< absent without a stored analysis
  std::vector<BrushStrokeDto> strokes;           ///< the job's trail brush, not sanitised
  std::vector<std::string> paths;                ///< job frame index i is paths[i]
  std::vector<std::vector<core::TaggedSegment>> segment_origins;
  std::string path;      ///< the document; the picture's name is made from it
  FreshSamples16 image;  ///< the result, width × height × 3, no look applied
  core::StackMode mode = core::StackMode::Lighten;
  RemovalRecords removal_log;
  std::uint64_t created_unix = 0;
  core::StreakParams params;
  core::StreakKnobs knobs;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool streak_removal = false;
  /// The job's darks: with `paths`, files neither output may replace.
  std::vector<std::string> darks;
};

/// One frame that had something to cut.
struct FrameDebugRow {
  std::uint64_t index = 0;
  std::vector<std::uint64_t> neighbours;  ///< empty when the run recorded nothing
  std::string path;
  std::optional<core::RemovalStats> replace;  ///< absent when the run recorded nothing
  std::vector<core::TaggedSegment> segments;

  bool operator==(const FrameDebugRow&) const = default;
};

/// "stack result not found", "job state not found".
inline constexpr std::string_view kDebugNoResult = "stack result not found";
inline constexpr std::string_view kDebugNoJobState = "job state not found";

/// Takes the snapshot of `job` from the shared state, in the lock order of
/// state.hpp (the result tables; then job_states with the job's removal log;
/// then streak_analysis with streak_knobs when none is stored), and renders
/// the result into 16-bit samples with no table lock held. The params and
/// knobs are the stored analysis's, else the job's params and the current
/// knobs. Fails with kDebugNoResult or kDebugNoJobState. Throws
/// InvariantError on a poisoned cell; any thread.
Result<StreakDebugSnapshot, std::string> take_streak_debug_snapshot(const AppState& state,
                                                                    JobId job, std::string path);

/// The analysis segments with their own origins, then every brush segment
/// with the origin "brush". Throws std::bad_alloc only.
std::vector<core::TaggedSegment> debug_frame_segments(std::span<const core::TaggedSegment> analysis,
                                                      std::span<const core::Segment> brush);

/// The row of job frame `index`, absent when the frame has no segment.
/// `record` is the run's record of the frame, or null. Throws std::bad_alloc
/// only.
std::optional<FrameDebugRow> build_debug_frame_row(std::uint64_t index, const std::string& path,
                                                   std::span<const core::TaggedSegment> analysis,
                                                   const jobs::FrameRemovalRecord* record);

/// The rows of every job frame with a segment, in ascending index. Throws
/// std::bad_alloc only.
std::vector<FrameDebugRow> debug_document_rows(
    std::span<const std::string> paths,
    std::span<const std::vector<core::TaggedSegment>> segment_origins,
    const RemovalRecords& removal_log);

/// The whole document as a value tree, rows included. Throws std::bad_alloc
/// only; any thread.
JsonTree write_streak_debug_document(const StreakDebugSnapshot& snapshot);

/// Writes the document to snapshot.path, then the picture beside it
/// (jobs::write_debug_export), each through a temporary renamed into place. Fails with "write
/// {path}: {system text}" (nothing written by that step), or with the picture's encoding text (the
/// document stays written). Blocking; any thread.
Result<void, std::string> export_streak_debug_task(const StreakDebugSnapshot& snapshot);

}  // namespace lumivane::app
