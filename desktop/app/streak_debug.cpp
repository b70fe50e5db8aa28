#include "desktop/app/streak_debug.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include "core/stack_kernels.hpp"
#include "core/support/numeric.hpp"
#include "core/support/pixel_position.hpp"
#include "core/support/version.hpp"
#include "desktop/app/previews.hpp"
#include "desktop/app/stack_job.hpp"
#include "desktop/platform/output_file.hpp"
#include "formats/convert.hpp"
#include "formats/encode/exif.hpp"
#include "formats/encode/jpeg.hpp"
#include "formats/resize.hpp"

namespace lumivane::app {
namespace {

constexpr std::uint32_t kMaskLongSide = 1600;
constexpr std::uint8_t kMaskQuality = 88;

// --- the snapshot ----------------------------------------------------------

// The job's part of the snapshot, under job_states with the job's removal
// log nested inside it. False when the job has no record.
bool copy_job_record(const AppState& state, JobId job, StreakDebugSnapshot& out) {
  const auto records = state.job_states->lock();
  const auto it = records->find(job);
  if (it == records->end() || !it->second) return false;
  const JobState& record = *it->second;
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
  const auto analysis = state.streak_analysis->lock();
  if (*analysis) {
    out.params = (*analysis)->params;
    out.knobs = (*analysis)->knobs;
    out.summary = (*analysis)->summary;
    return;
  }
  out.knobs = *state.streak_knobs->lock();
}

// Whole seconds since the epoch; a clock set before it reads 0.
std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// --- the document ----------------------------------------------------------

JsonTree segment_tree(const core::TaggedSegment& tagged) {
  const core::Segment& s = tagged.segment;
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
  out["replace"] = row.replace ? removal_stats_tree(*row.replace) : JsonTree(nullptr);
  out["segments"] = std::move(segments);
  return out;
}

JsonTree series_tree(const StreakDebugSnapshot& s) {
  JsonTree out = JsonTree::object();
  out["frames"] = std::uint64_t{s.paths.size()};
  out["height"] = s.height;
  out["mode"] = std::string(formats::stack_mode_name(s.mode));
  out["removeStreaks"] = s.streak_removal;
  out["width"] = s.width;
  return out;
}

// --- the picture -------------------------------------------------------------

struct Colour {
  std::uint8_t r, g, b;
};

Colour origin_colour(core::MaskOrigin origin) {
  switch (origin) {
    case core::MaskOrigin::Detector: return {255, 0, 0};
    case core::MaskOrigin::Chain: return {255, 140, 0};
    case core::MaskOrigin::Gap: return {255, 220, 0};
    case core::MaskOrigin::Tail: return {0, 220, 0};
    case core::MaskOrigin::Track: return {255, 0, 255};
    case core::MaskOrigin::Beacon: return {255, 255, 255};
    case core::MaskOrigin::Brush: return {0, 200, 255};
  }
  throw InvariantError("mask origin code out of range");
}

// Narrows [lo, hi] to the t where start + u·t lies within 0..size grown by a
// margin that also covers the float rounding of far-out coordinates.
void clip_axis(double start, double u, double size, double len, double& lo, double& hi) {
  const double margin = 2.0 + 1e-5 * (std::fabs(start) + len);
  if (u == 0) {
    if (start < -margin || start > size + margin) hi = -1;
    return;
  }
  double a = (-margin - start) / u;
  double b = (size + margin - start) / u;
  if (a > b) std::swap(a, b);
  lo = std::max(lo, a);
  hi = std::min(hi, b);
}

// The steps k (t = k / 2, 0 ≤ t ≤ len) at which one edge can reach the
// picture; the others paint nothing, so a segment reaching far beyond the
// picture costs no more than one crossing it.
struct Steps {
  std::uint64_t first = 1;
  std::uint64_t last = 0;  // empty when last < first
};

Steps visible_steps(double x, double y, double ux, double uy, double len, double w, double h) {
  double lo = 0;
  double hi = len;
  clip_axis(x, ux, w, len, lo, hi);
  clip_axis(y, uy, h, len, lo, hi);
  if (!(lo <= hi)) return {};
  return {saturating_cast<std::uint64_t>(std::ceil(lo * 2)),
          saturating_cast<std::uint64_t>(std::floor(hi * 2))};
}

class Canvas {
 public:
  explicit Canvas(formats::Rgb8Image& image) : image_(image) {}

  // The pixel nearest to (x, y), halves away from zero, when it lies in the
  // picture. A point that is not finite paints nothing: it would round to 0.
  void paint(float x, float y, Colour c) {
    const std::optional<std::size_t> pixel = core::nearest_pixel(x, y, image_.width, image_.height);
    if (!pixel) return;
    const std::size_t at = *pixel * 3;
    image_.rgb[at] = c.r;
    image_.rgb[at + 1] = c.g;
    image_.rgb[at + 2] = c.b;
  }

  std::uint32_t width() const { return image_.width; }
  std::uint32_t height() const { return image_.height; }

 private:
  formats::Rgb8Image& image_;
};

// One segment already scaled: its start, unit direction, length and the
// offset of the edges from the axis, all as 32-bit floats.
struct ScaledSegment {
  float x1, y1, ux, uy, len, ox, oy;
};

// One edge, the axis point P moved by (sign·ox, −sign·oy); P is computed as
// X1 + u·t first, so the pixels are those of the plain walk along the axis.
void draw_edge(Canvas& canvas, const ScaledSegment& s, float sign, Colour colour) {
  const float ox = sign * s.ox;
  const float oy = sign * s.oy;
  const Steps steps = visible_steps(double{s.x1} + ox, double{s.y1} - oy, s.ux, s.uy, s.len,
                                    canvas.width(), canvas.height());
  for (std::uint64_t k = steps.first; k <= steps.last; ++k) {
    const float t = static_cast<float>(k) * 0.5f;
    const float px = s.x1 + s.ux * t;
    const float py = s.y1 + s.uy * t;
    canvas.paint(px + ox, py - oy, colour);
  }
}

void draw_segment(Canvas& canvas, const core::TaggedSegment& tagged, float scale) {
  const core::Segment& seg = tagged.segment;
  ScaledSegment s{};
  s.x1 = seg.x1 * scale;
  s.y1 = seg.y1 * scale;
  const float dx = seg.x2 * scale - s.x1;
  const float dy = seg.y2 * scale - s.y1;
  s.len = at_least(std::sqrt(dx * dx + dy * dy), 1.0f);
  s.ux = dx / s.len;
  s.uy = dy / s.len;
  const float h = seg.width * scale * 0.5f;
  s.ox = h * s.uy;
  s.oy = h * s.ux;
  // One value that is not finite makes every point of the edges so: nothing
  // to draw.
  for (const float v : {s.x1, s.y1, s.ux, s.uy, s.len, s.ox, s.oy}) {
    if (!std::isfinite(v)) return;
  }
  const Colour colour = origin_colour(tagged.origin);
  draw_edge(canvas, s, 1.0f, colour);
  draw_edge(canvas, s, -1.0f, colour);
}

// --- the files -------------------------------------------------------------

std::string write_error_text(const std::string& path, const std::string& reason) {
  return "write " + path + ": " + reason;
}

// Never over one of the job's own inputs.
Result<void, std::string> check_target(const std::string& path,
                                       const StreakDebugSnapshot& snapshot) {
  auto checked = platform::check_output_path(path, {snapshot.paths, snapshot.darks});
  if (!checked) return err(write_error_text(path, checked.error()));
  return Ok{};
}

// The whole file in a temporary beside the target, placed by the caller.
Result<platform::OutputFile, std::string> write_temporary(const std::string& path,
                                                          std::span<const std::uint8_t> bytes) {
  auto out = platform::OutputFile::create(path);
  if (!out) return err(write_error_text(path, out.error()));
  if (auto written = platform::write_all(out->fd(), bytes); !written) {
    return err(write_error_text(path, written.error()));
  }
  return std::move(*out);
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<StreakDebugSnapshot, std::string> take_streak_debug_snapshot(const AppState& state,
                                                                    JobId job, std::string path) {
  const std::shared_ptr<const core::StackResult> result =
      find_job_result(state.filled_results, state.stack_results, job);
  if (!result) return err(std::string(kDebugNoResult));
  StreakDebugSnapshot out;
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

std::vector<core::TaggedSegment> debug_frame_segments(std::span<const core::TaggedSegment> analysis,
                                                      std::span<const core::Segment> brush) {
  std::vector<core::TaggedSegment> out(analysis.begin(), analysis.end());
  out.reserve(analysis.size() + brush.size());
  for (const core::Segment& s : brush) out.push_back({s, core::MaskOrigin::Brush});
  return out;
}

std::optional<FrameDebugRow> build_debug_frame_row(std::uint64_t index, const std::string& path,
                                                   std::span<const core::TaggedSegment> analysis,
                                                   const jobs::FrameRemovalRecord* record) {
  const std::span<const core::Segment> brush =
      record ? std::span<const core::Segment>(record->brush_segments)
             : std::span<const core::Segment>();
  FrameDebugRow row;
  row.segments = debug_frame_segments(analysis, brush);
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
    const std::span<const core::TaggedSegment> analysis =
        i < segment_origins.size() ? std::span<const core::TaggedSegment>(segment_origins[i])
                                   : std::span<const core::TaggedSegment>();
    const auto found = removal_log.find(i);
    const jobs::FrameRemovalRecord* record = found == removal_log.end() ? nullptr : &found->second;
    if (auto row = build_debug_frame_row(i, paths[i], analysis, record)) {
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

JsonTree write_streak_debug_document(const StreakDebugSnapshot& snapshot) {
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
  doc["framesWithMasks"] = std::uint64_t{rows.size()};
  doc["knobs"] = streak_knobs_tree(snapshot.knobs);
  doc["params"] = streak_params_tree(snapshot.params);
  doc["series"] = series_tree(snapshot);
  return doc;
}

std::string debug_mask_path(std::string_view path) {
  if (path.ends_with(".json") || path.ends_with(".JSON")) path.remove_suffix(5);
  std::string out(path);
  out += "-masks.jpg";
  return out;
}

Result<std::vector<std::uint8_t>, std::string> encode_mask_jpeg(
    std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
    std::span<const std::vector<core::TaggedSegment>> lists) {
  // The drawing indexes the picture by its size, so the samples must fill it.
  if (samples.size() != std::size_t{width} * height * 3) {
    return err(formats::FormatsError::buffer_length(samples.size(), width, height).text());
  }
  auto fitted = formats::downscale_rgb8(formats::to_rgb8(samples), width, height, kMaskLongSide);
  if (!fitted) return err(fitted.error().text());
  formats::Rgb8Image& image = *fitted;
  const float scale = static_cast<float>(image.width) / static_cast<float>(std::max(width, 1u));
  Canvas canvas(image);
  for (const std::vector<core::TaggedSegment>& list : lists) {
    for (const core::TaggedSegment& s : list) draw_segment(canvas, s, scale);
  }
  auto jpeg = formats::encode_jpeg(image.rgb, image.width, image.height, kMaskQuality);
  if (!jpeg) return err(jpeg.error().text());
  return std::move(*jpeg);
}

// Both files are checked, made and written before either takes its place, so a refused
// or failed mask leaves the JSON that was there.
Result<void, std::string> export_streak_debug_task(const StreakDebugSnapshot& snapshot) {
  const std::string mask_path = debug_mask_path(snapshot.path);
  for (const std::string& path : {snapshot.path, mask_path}) {
    if (auto checked = check_target(path, snapshot); !checked) return checked;
  }
  const std::string text = write_indented_json(write_streak_debug_document(snapshot));
  auto jpeg =
      encode_mask_jpeg(snapshot.image, snapshot.width, snapshot.height, snapshot.segment_origins);
  if (!jpeg) return err(std::move(jpeg).error());
  auto json_file = write_temporary(snapshot.path, bytes_of(text));
  if (!json_file) return err(std::move(json_file).error());
  auto mask_file = write_temporary(mask_path, *jpeg);
  if (!mask_file) return err(std::move(mask_file).error());
  if (auto placed = json_file->commit(); !placed) {
    return err(write_error_text(snapshot.path, placed.error()));
  }
  if (auto placed = mask_file->commit(); !placed) {
    return err(write_error_text(mask_path, placed.error()));
  }
  return Ok{};
}

}  // namespace lumivane::app
