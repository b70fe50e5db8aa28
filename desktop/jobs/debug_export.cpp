#include "desktop/jobs/debug_export.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"
#include "core/support/pixel_position.hpp"
#include "desktop/platform/output_file.hpp"
#include "formats/convert.hpp"
#include "formats/encode/jpeg.hpp"
#include "formats/resize.hpp"

namespace lumivane::jobs {
namespace {

constexpr std::uint32_t kSegmentsLongSide = 1600;
constexpr std::uint8_t kSegmentsQuality = 88;

struct Colour {
  std::uint8_t r, g, b;
};

Colour origin_colour(core::SegmentOrigin origin) {
  switch (origin) {
    case core::SegmentOrigin::Detector: return {255, 0, 0};
    case core::SegmentOrigin::Chain: return {255, 140, 0};
    case core::SegmentOrigin::Gap: return {255, 220, 0};
    case core::SegmentOrigin::Tail: return {0, 220, 0};
    case core::SegmentOrigin::Track: return {255, 0, 255};
    case core::SegmentOrigin::Beacon: return {255, 255, 255};
    case core::SegmentOrigin::Brush: return {0, 200, 255};
  }
  throw InvariantError("segment origin code out of range");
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

// What the export writes: the document's text to `path`, the picture of
// `image` (width × height × 3 samples, no look applied) with `segments` to
// debug_segments_path(path). Neither may replace a file of `paths` or `darks`.
struct DebugExportFiles {
  std::string path;
  std::string document;
  std::span<const std::uint16_t> image;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::vector<core::TaggedSegment>> segments;
  std::span<const std::string> paths;
  std::span<const std::string> darks;
};

std::string write_error_text(const std::string& path, const std::string& reason) {
  return "write " + path + ": " + reason;
}

// Never over one of the job's own inputs.
Result<void, std::string> check_target(const std::string& path, const DebugExportFiles& files) {
  auto checked = platform::check_output_path(path, {files.paths, files.darks});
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

// Both files are checked, made and written before either takes its place, so a refused
// or failed picture leaves the JSON that was there.
Result<void, std::string> write_debug_export(const DebugExportFiles& files) {
  const std::string segments_path = debug_segments_path(files.path);
  for (const std::string& path : {files.path, segments_path}) {
    if (auto checked = check_target(path, files); !checked) return checked;
  }
  auto jpeg = encode_segments_jpeg(files.image, files.width, files.height, files.segments);
  if (!jpeg) return err(std::move(jpeg).error());
  auto json_file = write_temporary(files.path, bytes_of(files.document));
  if (!json_file) return err(std::move(json_file).error());
  auto segments_file = write_temporary(segments_path, *jpeg);
  if (!segments_file) return err(std::move(segments_file).error());
  if (auto placed = json_file->commit(); !placed) {
    return err(write_error_text(files.path, placed.error()));
  }
  if (auto placed = segments_file->commit(); !placed) {
    return err(write_error_text(segments_path, placed.error()));
  }
  return Ok{};
}

}  // namespace

std::string debug_segments_path(std::string_view path) {
  if (path.ends_with(".json") || path.ends_with(".JSON")) path.remove_suffix(5);
  std::string out(path);
  out += "-masks.jpg";
  return out;
}

Result<std::vector<std::uint8_t>, std::string> encode_segments_jpeg(
    std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
    std::span<const std::vector<core::TaggedSegment>> lists) {
  // The drawing indexes the picture by its size, so the samples must fill it.
  if (samples.size() != std::size_t{width} * height * 3) {
    return err(formats::FormatsError::buffer_length(samples.size(), width, height).text());
  }
  auto fitted =
      formats::downscale_rgb8(formats::to_rgb8(samples), width, height, kSegmentsLongSide);
  if (!fitted) return err(fitted.error().text());
  formats::Rgb8Image& image = *fitted;
  const float scale = static_cast<float>(image.width) / static_cast<float>(std::max(width, 1u));
  Canvas canvas(image);
  for (const std::vector<core::TaggedSegment>& list : lists) {
    for (const core::TaggedSegment& s : list) draw_segment(canvas, s, scale);
  }
  auto jpeg = formats::encode_jpeg(image.rgb, image.width, image.height, kSegmentsQuality);
  if (!jpeg) return err(jpeg.error().text());
  return std::move(*jpeg);
}

Result<void, std::string> export_trail_debug_task(const TrailDebugSnapshot& snapshot) {
  return write_debug_export(
      {snapshot.path, write_indented_json(write_trail_debug_document(snapshot)), snapshot.image,
       snapshot.width, snapshot.height, snapshot.segment_origins, snapshot.paths, snapshot.darks});
}

}  // namespace lumivane::jobs
