/*
 * Builds the debug export of one stacking job in two stages. take_streak_debug_snapshot copies the
 * job's record, the analysis settings and the rendered result out of the shared state;
 * export_streak_debug_task then works from that snapshot alone and passes the JSON text, the image
 * and the segments to the writer. The rows join two sources by frame index: the segments the
 * analysis found and what the removal log recorded for the frame.
 */
#include "desktop/app/streak_debug.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "core/stack_kernels.hpp"
#include "core/support/version.hpp"
#include "desktop/app/previews.hpp"
#include "desktop/app/stack_job.hpp"
#include "desktop/jobs/debug_export.hpp"
#include "formats/encode/exif.hpp"

namespace lumivane::app {
namespace {

// --- the snapshot ----------------------------------------------------------

// The job's part of the snapshot, under job_states with the job's removal
// log nested inside it. False when the job has no record.
bool copy_job_record(const AppState& state, JobId job, StreakDebugSnapshot& out) {
  // Held until the return, so the record cannot be replaced in the table between two of the copies
  // below.
  const auto records = state.job_states->lock();
  const auto it = records->find(job);
  // An entry that holds a null pointer counts as no record. `out` is still untouched at this
  // point.
  if (it == records->end() || !it->second) return false;
  const JobState& record = *it->second;
  // The log's own lock is taken inside job_states, the order state.hpp sets, and is released at
  // the end of this statement.
  if (record.removal_log) out.removal_log = *record.removal_log->lock();
  out.paths = record.paths;
  out.darks = record.darks;
  out.segment_origins = record.segment_origins;
  out.strokes = record.manual_strokes;
  out.streak_removal = record.streak_removal;
  out.mode = record.options.mode;
  out.params = record.params;
  return true;
}

// The settings the analysis ran with, else the job's params (already in
// `out`) and the knobs as they are now.
void copy_analysis_settings(const AppState& state, StreakDebugSnapshot& out) {
  // Stays locked to the end of the function, so the fallback takes the knobs lock inside this one.
  // Code that took the two in the opposite order could deadlock with it.
  const auto analysis = state.streak_analysis->lock();
  if (*analysis) {
    out.params = (*analysis)->params;
    out.knobs = (*analysis)->knobs;
    out.summary = (*analysis)->summary;
    return;
  }
  // On this path the summary stays absent, and the document shows null under "analysis".
  out.knobs = *state.streak_knobs->lock();
}

// Whole seconds since the epoch; a clock set before it reads 0.
std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // The sign is checked before the cast because a negative count would wrap to a huge number: -1
  // would become 2^64 - 1.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// --- the document ----------------------------------------------------------

JsonTree segment_tree(const core::TaggedSegment& tagged) {
  const core::Segment& s = tagged.segment;
  // Keys are listed alphabetically here and in each object built below, so a new key goes in at
  // its sorted place.
  return {{"dotted", s.dotted},
          {"origin", std::string(core::mask_origin_name(tagged.origin))},
          {"width", tree_number(s.width)},
          {"x1", tree_number(s.x1)},
          {"x2", tree_number(s.x2)},
          {"y1", tree_number(s.y1)},
          {"y2", tree_number(s.y2)}};
}

JsonTree removal_stats_tree(const core::RemovalStats& s) {
  return {{"agreeLimit", tree_number(s.agree_limit)},
          {"dashLimit", tree_number(s.dash_limit)},
          {"deepComponents", s.deep_components},
          {"deepPixels", s.deep_pixels},
          {"maskPixels", s.mask_pixels},
          {"neighbours", s.neighbours},
          {"noise", tree_number(s.noise)},
          {"replaced", s.replaced},
          {"replacedMax", s.replaced_max},
          {"skippedAgree", s.skipped_agree},
          {"skippedStar", s.skipped_star},
          {"skippedTransient", s.skipped_transient},
          {"sparedComponents", s.spared_components},
          {"sparedPixels", s.spared_pixels}};
}

JsonTree summary_tree(const jobs::AnalysisSummary& s) {
  return {{"beaconFlashes", s.beacon_flashes},     {"chainsCandidates", s.chains_candidates},
          {"chainsConfirmed", s.chains_confirmed}, {"planRounds", s.plan_rounds},
          {"tailsFound", s.tails_found},           {"trackDashes", s.track_dashes},
          {"tracksFound", s.tracks_found}};
}

JsonTree row_tree(const FrameDebugRow& row) {
  JsonTree segments = JsonTree::array();
  for (const core::TaggedSegment& s : row.segments) segments.push_back(segment_tree(s));
  JsonTree out = JsonTree::object();
  out["index"] = row.index;
  out["neighbours"] = JsonTree(row.neighbours);
  out["path"] = row.path;
  // The explicit null keeps the key in the row, so a frame the run recorded nothing for differs
  // from one whose counters are all zero.
  out["replace"] = row.replace ? removal_stats_tree(*row.replace) : JsonTree(nullptr);
  out["segments"] = std::move(segments);
  return out;
}

JsonTree series_tree(const StreakDebugSnapshot& s) {
  JsonTree out = JsonTree::object();
  // Counts the job's paths, the same number as "framesTotal", and not the rows.
  out["frames"] = std::uint64_t{s.paths.size()};
  out["height"] = s.height;
  out["mode"] = std::string(formats::stack_mode_name(s.mode));
  out["removeStreaks"] = s.streak_removal;
  out["width"] = s.width;
  return out;
}

}  // namespace

Result<StreakDebugSnapshot, std::string> take_streak_debug_snapshot(const AppState& state,
                                                                    JobId job, std::string path) {
  // Looked up first, so a job without a result fails before anything is copied; a job with neither
  // result nor record reports kDebugNoResult.
  const std::shared_ptr<const core::StackResult> result =
      find_job_result(state.filled_results, state.stack_results, job);
  if (!result) return err(std::string(kDebugNoResult));
  StreakDebugSnapshot out;
  if (!copy_job_record(state, job, out)) return err(std::string(kDebugNoJobState));
  // Has to follow copy_job_record: a stored analysis overwrites the params that call put in `out`.
  // With the calls swapped, the job's params would win.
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

std::vector<core::TaggedSegment> debug_frame_segments(std::span<const core::TaggedSegment> analysis,
                                                      std::span<const core::Segment> brush) {
  std::vector<core::TaggedSegment> out(analysis.begin(), analysis.end());
  // Room for both lists at once, so appending the brush segments does not reallocate: 3 analysis
  // and 2 brush segments reserve 5.
  out.reserve(analysis.size() + brush.size());
  for (const core::Segment& s : brush) out.push_back({s, core::MaskOrigin::Brush});
  return out;
}

std::optional<FrameDebugRow> build_debug_frame_row(std::uint64_t index, const std::string& path,
                                                   std::span<const core::TaggedSegment> analysis,
                                                   const jobs::FrameRemovalRecord* record) {
  // Brush segments come only from the run's record, not from the job's strokes, so a frame without
  // a record can show analysis segments only.
  const std::span<const core::Segment> brush =
      record ? std::span<const core::Segment>(record->brush_segments)
             : std::span<const core::Segment>();
  FrameDebugRow row;
  row.segments = debug_frame_segments(analysis, brush);
  // A record alone makes no row: without a segment from either source the frame is dropped, and
  // its neighbours and counters with it.
  if (row.segments.empty()) return std::nullopt;
  row.index = index;
  row.path = path;
  if (record) {
    row.neighbours = record->neighbours;
    row.replace = record->stats;
  }
  return row;
}

std::vector<FrameDebugRow> debug_document_rows(
    std::span<const std::string> paths,
    std::span<const std::vector<core::TaggedSegment>> segment_origins,
    const RemovalRecords& removal_log) {
  std::vector<FrameDebugRow> rows;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // segment_origins may be empty or shorter than `paths`; the missing tail reads as frames
    // without analysis segments. With 5 paths and 3 lists, frames 3 and 4 get a row only through
    // brush segments.
    const std::span<const core::TaggedSegment> analysis =
        i < segment_origins.size() ? std::span<const core::TaggedSegment>(segment_origins[i])
                                   : std::span<const core::TaggedSegment>();
    // The log is keyed by the same index as `paths`. A record whose index lies past the last path
    // is never looked up and gets no row.
    const auto found = removal_log.find(i);
    const jobs::FrameRemovalRecord* record = found == removal_log.end() ? nullptr : &found->second;
    if (auto row = build_debug_frame_row(i, paths[i], analysis, record)) {
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

JsonTree write_streak_debug_document(const StreakDebugSnapshot& snapshot) {
  // Kept as a separate list because "framesWithMasks" still needs its size after `frames` has been
  // moved into the document.
  const std::vector<FrameDebugRow> rows =
      debug_document_rows(snapshot.paths, snapshot.segment_origins, snapshot.removal_log);
  JsonTree frames = JsonTree::array();
  for (const FrameDebugRow& row : rows) frames.push_back(row_tree(row));

  JsonTree doc = JsonTree::object();
  doc["analysis"] = snapshot.summary ? summary_tree(*snapshot.summary) : JsonTree(nullptr);
  doc["app"] = JsonTree::object({{"version", std::string(kVersion)}});
  doc["brushStrokes"] = brush_strokes_tree(snapshot.strokes);
  doc["createdUnix"] = snapshot.created_unix;
  doc["frames"] = std::move(frames);
  // With 40 paths of which 6 have a segment, "framesTotal" is 40 and "framesWithMasks" is 6.
  doc["framesTotal"] = std::uint64_t{snapshot.paths.size()};
  doc["framesWithMasks"] = std::uint64_t{rows.size()};
  doc["knobs"] = streak_knobs_tree(snapshot.knobs);
  doc["params"] = streak_params_tree(snapshot.params);
  doc["series"] = series_tree(snapshot);
  return doc;
}

Result<void, std::string> export_streak_debug_task(const StreakDebugSnapshot& snapshot) {
  // The JSON text is complete before the writer is entered, so an exception while building it
  // leaves both output files untouched.
  return jobs::write_debug_export(
      {snapshot.path, write_indented_json(write_streak_debug_document(snapshot)), snapshot.image,
       snapshot.width, snapshot.height, snapshot.segment_origins, snapshot.paths, snapshot.darks});
}

}  // namespace lumivane::app
