/*
 * Turns a finished job's snapshot into one JSON value tree, in memory only. Control starts in
 * write_trail_debug_document, which first gathers the frame rows: debug_document_rows pairs each
 * path with its analysis segments and its removal record, and build_debug_frame_row merges the two
 * or drops the frame. The tree helpers then each convert one piece, and the results are hung under
 * the document's keys. Nothing is shared between calls; everything is read from the arguments.
 */
#include "desktop/jobs/debug_document.hpp"

#include <utility>

#include "core/support/version.hpp"
#include "formats/encode/exif.hpp"

namespace lumivane::jobs {
namespace {

JsonTree segment_tree(const core::TaggedSegment& tagged) {
  const core::Segment& s = tagged.segment;
  return {{"dotted", s.dotted},
          {"origin", std::string(core::segment_origin_name(tagged.origin))},
          {"width", tree_number(s.width)},
          {"x1", tree_number(s.x1)},
          {"x2", tree_number(s.x2)},
          {"y1", tree_number(s.y1)},
          {"y2", tree_number(s.y2)}};
}

// Keys mostly mirror the field names, but segment_pixels is written as "maskPixels", so renaming
// the field must not change the key.
JsonTree removal_stats_tree(const core::RemovalStats& s) {
  return {{"agreeLimit", tree_number(s.agree_limit)},
          {"dashLimit", tree_number(s.dash_limit)},
          {"deepComponents", s.deep_components},
          {"deepPixels", s.deep_pixels},
          {"maskPixels", s.segment_pixels},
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

JsonTree summary_tree(const AnalysisSummary& s) {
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
  // Wrapping nullptr gives both branches the type JsonTree. The key is written even without stats,
  // so every row has the same five keys.
  out["replace"] = row.replace ? removal_stats_tree(*row.replace) : JsonTree(nullptr);
  out["segments"] = std::move(segments);
  return out;
}

JsonTree series_tree(const TrailDebugSnapshot& s) {
  JsonTree out = JsonTree::object();
  out["frames"] = std::uint64_t{s.paths.size()};
  out["height"] = s.height;
  out["mode"] = std::string(formats::stack_mode_name(s.mode));
  out["removeStreaks"] = s.removes_trails;
  out["width"] = s.width;
  return out;
}

JsonTree trail_params_tree(const core::TrailParams& params) {
  JsonTree out = JsonTree::object();
  for (const TrailParamField& f : kTrailParamFields) {
    const std::string key(f.key);
    // Each table entry points to either a real or a count member of the parameters; a null `real`
    // means `count` is the one to read.
    if (f.real) {
      out[key] = tree_number(params.*f.real);
    } else {
      out[key] = params.*f.count;
    }
  }
  return out;
}

JsonTree trail_knobs_tree(const core::TrailKnobs& knobs) {
  JsonTree out = JsonTree::object();
  // Keys and member pointers are two tables paired by position. The loop is bounded by the keys
  // alone, so both must have the same length and order.
  for (std::size_t i = 0; i < kTrailKnobKeys.size(); ++i) {
    out[std::string(kTrailKnobKeys[i])] = tree_number(knobs.*kTrailKnobMembers[i]);
  }
  return out;
}

JsonTree brush_strokes_tree(std::span<const BrushStrokeDto> strokes) {
  JsonTree out = JsonTree::array();
  for (const BrushStrokeDto& s : strokes) {
    JsonTree points = JsonTree::array();
    for (const core::StrokePoint& p : s.points) {
      points.push_back(JsonTree::array({tree_number(p.x), tree_number(p.y)}));
    }
    out.push_back({{"points", std::move(points)}, {"radius", tree_number(s.radius)}});
  }
  return out;
}

}  // namespace

std::vector<core::TaggedSegment> debug_frame_segments(std::span<const core::TaggedSegment> analysis,
                                                      std::span<const core::Segment> brush) {
  std::vector<core::TaggedSegment> out;
  out.reserve(analysis.size() + brush.size());
  out.assign(analysis.begin(), analysis.end());
  for (const core::Segment& s : brush) out.push_back({s, core::SegmentOrigin::Brush});
  return out;
}

std::optional<FrameDebugRow> build_debug_frame_row(std::uint64_t index, const std::string& path,
                                                   std::span<const core::TaggedSegment> analysis,
                                                   const FrameRemovalRecord* record) {
  // A view into the record, not a copy; the segments are copied into the row just below.
  const std::span<const core::Segment> brush =
      record ? std::span<const core::Segment>(record->brush_segments)
             : std::span<const core::Segment>();
  FrameDebugRow row;
  row.segments = debug_frame_segments(analysis, brush);
  // Tested after merging, so a frame with brush segments alone keeps its row, while a recorded
  // frame without any segment is dropped along with its stats.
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
    // The lists may be fewer than the paths: with 5 paths and 3 lists, frames 3 and 4 get an empty
    // analysis and can still earn a row from their brush segments.
    const std::span<const core::TaggedSegment> analysis =
        i < segment_origins.size() ? std::span<const core::TaggedSegment>(segment_origins[i])
                                   : std::span<const core::TaggedSegment>();
    const auto found = removal_log.find(i);
    const FrameRemovalRecord* record = found == removal_log.end() ? nullptr : &found->second;
    // Dropped frames leave gaps: if only frames 0 and 2 have segments, the second row carries
    // index 2, so a row's position is not its frame index.
    if (auto row = build_debug_frame_row(i, paths[i], analysis, record)) {
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

JsonTree write_trail_debug_document(const TrailDebugSnapshot& snapshot) {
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
  doc["framesTotal"] = std::uint64_t{snapshot.paths.size()};
  // Counted from the rows because `frames` has been moved from by now. With 10 paths of which 4
  // have segments, framesTotal is 10 and this is 4.
  doc["framesWithMasks"] = std::uint64_t{rows.size()};
  doc["knobs"] = trail_knobs_tree(snapshot.knobs);
  doc["params"] = trail_params_tree(snapshot.params);
  doc["series"] = series_tree(snapshot);
  return doc;
}

}  // namespace lumivane::jobs
