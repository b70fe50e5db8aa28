#pragma once
// The trail debug export's document: how the trail search and the trail
// removal of a stacking job went, as an indented JSON document (the settings,
// the analysis counters, the brush strokes and one row per frame that had
// something to cut), made from the application's snapshot of the job.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/analysis/trail_removal.hpp"
#include "core/analysis/trails.hpp"
#include "core/stack_records.hpp"
#include "core/support/fresh_samples.hpp"
#include "desktop/jobs/analysis.hpp"
#include "desktop/jobs/indented_json.hpp"
#include "desktop/jobs/removal_log.hpp"
#include "desktop/jobs/trail_records.hpp"

namespace lumivane::jobs {

using RemovalRecords = std::map<std::uint64_t, FrameRemovalRecord>;

/// Copies of everything the export needs; it holds no lock.
struct TrailDebugSnapshot {
  std::optional<AnalysisSummary> summary;  ///< absent without a stored analysis
  std::vector<BrushStrokeDto> strokes;     ///< the job's trail brush, not sanitised
  std::vector<std::string> paths;          ///< job frame index i is paths[i]
  std::vector<std::vector<core::TaggedSegment>> segment_origins;
  std::string path;      ///< the document; the picture's name is made from it
  FreshSamples16 image;  ///< the result, width × height × 3, no look applied
  core::StackMode mode = core::StackMode::Lighten;
  RemovalRecords removal_log;
  std::uint64_t created_unix = 0;
  core::TrailParams params;
  core::TrailKnobs knobs;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool removes_trails = false;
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

/// The analysis segments with their own origins, then every brush segment
/// with the origin "brush". Throws std::bad_alloc only.
std::vector<core::TaggedSegment> debug_frame_segments(std::span<const core::TaggedSegment> analysis,
                                                      std::span<const core::Segment> brush);

/// The row of job frame `index`, absent when the frame has no segment.
/// `record` is the run's record of the frame, or null. Throws std::bad_alloc
/// only.
std::optional<FrameDebugRow> build_debug_frame_row(std::uint64_t index, const std::string& path,
                                                   std::span<const core::TaggedSegment> analysis,
                                                   const FrameRemovalRecord* record);

/// The rows of every job frame with a segment, in ascending index. Throws
/// std::bad_alloc only.
std::vector<FrameDebugRow> debug_document_rows(
    std::span<const std::string> paths,
    std::span<const std::vector<core::TaggedSegment>> segment_origins,
    const RemovalRecords& removal_log);

/// The whole document as a value tree, rows included: the trail settings and
/// strokes under their wire keys, counts as integers, floats widened to
/// double (null when not finite). Throws std::bad_alloc only; any thread.
JsonTree write_trail_debug_document(const TrailDebugSnapshot& snapshot);

}  // namespace lumivane::jobs
