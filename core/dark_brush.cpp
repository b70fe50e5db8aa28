#include "core/dark_brush.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"

namespace lumivane::core {
namespace {

constexpr const char* kInconsistent = "dark brush state is inconsistent";

// Strokes whose points and radius all lie within this magnitude are
// rasterised one segment at a time. At this scale the float error of a
// distance stays far below kSegmentMargin, so a pixel outside a segment's
// widened box can never come within the radius of that segment, and the
// mask is bit for bit the one of the whole-box rasterisation.
constexpr float kSegmentPathLimit = 262144.0f;  // 2^18
constexpr std::int64_t kSegmentMargin = 2;

struct Box {
  std::int64_t x0 = 0;
  std::int64_t x1 = -1;
  std::int64_t y0 = 0;
  std::int64_t y1 = -1;
  bool empty() const { return x0 > x1 || y0 > y1; }
};

// ⌊lo⌋ (at least 0) to ⌈hi⌉ (at most limit − 1, and 0 when negative). NaN and
// huge values saturate instead of overflowing.
void clip_span(float lo, float hi, std::uint32_t limit, std::int64_t& first, std::int64_t& last) {
  first = std::max<std::int64_t>(saturating_cast<std::int64_t>(std::floor(lo)), 0);
  last = std::clamp<std::int64_t>(saturating_cast<std::int64_t>(std::ceil(hi)), 0,
                                  std::int64_t{limit} - 1);
}

Box stroke_box(const Stroke& stroke, std::uint32_t width, std::uint32_t height) {
  // fmin/fmax skip NaN coordinates, so one bad point does not hide the rest.
  float min_x = std::numeric_limits<float>::infinity();
  float min_y = min_x;
  float max_x = -min_x;
  float max_y = -min_x;
  for (const StrokePoint& p : stroke.points) {
    min_x = std::fmin(min_x, p.x);
    max_x = std::fmax(max_x, p.x);
    min_y = std::fmin(min_y, p.y);
    max_y = std::fmax(max_y, p.y);
  }
  const float r = stroke.radius;
  Box box;
  clip_span(min_x - r, max_x + r, width, box.x0, box.x1);
  clip_span(min_y - r, max_y + r, height, box.y0, box.y1);
  return box;
}

float point_distance(float x, float y, StrokePoint a) {
  const float dx = x - a.x;
  const float dy = y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

float segment_distance(float x, float y, StrokePoint a, StrokePoint b) {
  const float ex = b.x - a.x;
  const float ey = b.y - a.y;
  const float len2 = ex * ex + ey * ey;
  const float t =
      len2 == 0.0f ? 0.0f : std::clamp(((x - a.x) * ex + (y - a.y) * ey) / len2, 0.0f, 1.0f);
  const float dx = x - (a.x + t * ex);
  const float dy = y - (a.y + t * ey);
  return std::sqrt(dx * dx + dy * dy);
}

// The weight of a pixel at distance d: 255 on the line, falling linearly to 0
// over the last `soft` pixels before the radius; 0 beyond it or for NaN. It
// never grows with d, so the largest weight over segments is the weight of
// the smallest distance.
std::uint8_t weight_at(float d, float r, float soft) {
  if (!(d <= r)) return 0;
  const float f = std::clamp((r - d) / soft, 0.0f, 1.0f);
  return round_half_up<std::uint8_t>(f * 255.0f);
}

float softness(float r) { return std::clamp(r * 0.5f, 0.5f, 6.0f); }

void mark(std::vector<std::uint8_t>& mask, std::uint32_t width, std::int64_t x, std::int64_t y,
          std::uint8_t g) {
  std::uint8_t& m = mask[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
  m = std::max(m, g);
}

// The distance to the whole stroke for every pixel of its box.
void rasterize_whole_box(const Stroke& stroke, const Box& box, std::uint32_t width,
                         std::vector<std::uint8_t>& mask) {
  const float r = stroke.radius;
  const float soft = softness(r);
  const auto& pts = stroke.points;
  for (std::int64_t y = box.y0; y <= box.y1; ++y) {
    const float fy = static_cast<float>(y);
    for (std::int64_t x = box.x0; x <= box.x1; ++x) {
      const float fx = static_cast<float>(x);
      float d = std::numeric_limits<float>::infinity();
      if (pts.size() == 1) {
        d = point_distance(fx, fy, pts[0]);
      } else {
        for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
          d = std::fmin(d, segment_distance(fx, fy, pts[i], pts[i + 1]));
        }
      }
      mark(mask, width, x, y, weight_at(d, r, soft));
    }
  }
}

bool fits_segment_path(const Stroke& stroke) {
  if (stroke.points.size() < 2 || !(stroke.radius <= kSegmentPathLimit)) return false;
  return std::all_of(stroke.points.begin(), stroke.points.end(), [](StrokePoint p) {
    return std::fabs(p.x) <= kSegmentPathLimit && std::fabs(p.y) <= kSegmentPathLimit;
  });
}

// The box of one segment, widened by the margin and kept inside `within`.
Box segment_box(StrokePoint a, StrokePoint b, float r, const Box& within) {
  const auto lo = [r](float u, float v) {
    return saturating_cast<std::int64_t>(std::floor(std::min(u, v) - r)) - kSegmentMargin;
  };
  const auto hi = [r](float u, float v) {
    return saturating_cast<std::int64_t>(std::ceil(std::max(u, v) + r)) + kSegmentMargin;
  };
  return Box{std::max(lo(a.x, b.x), within.x0), std::min(hi(a.x, b.x), within.x1),
             std::max(lo(a.y, b.y), within.y0), std::min(hi(a.y, b.y), within.y1)};
}

// Each segment over its own widened box, clipped to the stroke's box: a long
// stroke costs its length times its width, not its box times its points.
void rasterize_per_segment(const Stroke& stroke, const Box& box, std::uint32_t width,
                           std::vector<std::uint8_t>& mask) {
  const float r = stroke.radius;
  const float soft = softness(r);
  const auto& pts = stroke.points;
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    const StrokePoint a = pts[i];
    const StrokePoint b = pts[i + 1];
    const Box seg = segment_box(a, b, r, box);
    for (std::int64_t y = seg.y0; y <= seg.y1; ++y) {
      const float fy = static_cast<float>(y);
      for (std::int64_t x = seg.x0; x <= seg.x1; ++x) {
        mark(mask, width, x, y,
             weight_at(segment_distance(static_cast<float>(x), fy, a, b), r, soft));
      }
    }
  }
}

bool marks_something(const Stroke& stroke) { return !stroke.points.empty() && stroke.radius > 0; }

void check_shape(const DarkBrushState& dark_brush) {
  invariant(dark_brush.weights.size() == dark_brush.pixels.size() &&
                dark_brush.sums.size() == dark_brush.pixels.size() * 3,
            kInconsistent);
}

std::uint64_t pixel_count(const DarkBrushState& dark_brush) {
  return std::uint64_t{dark_brush.width} * dark_brush.height;
}

}  // namespace

std::optional<DarkBrushState> rasterize_dark_brush_mask(std::span<const Stroke> strokes,
                                                        std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  if (std::none_of(strokes.begin(), strokes.end(), marks_something)) return std::nullopt;
  const std::uint64_t count = std::uint64_t{width} * height;
  // Pixel indices are 32-bit in the dark brush state.
  invariant(count <= std::uint64_t{1} << 32, "image too large for a dark brush mask");

  std::vector<std::uint8_t> mask(count, 0);
  for (const Stroke& stroke : strokes) {
    if (!marks_something(stroke)) continue;
    const Box box = stroke_box(stroke, width, height);
    if (box.empty()) continue;
    if (fits_segment_path(stroke)) {
      rasterize_per_segment(stroke, box, width, mask);
    } else {
      rasterize_whole_box(stroke, box, width, mask);
    }
  }

  const std::size_t masked =
      count - static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 0));
  if (masked == 0) return std::nullopt;
  DarkBrushState dark_brush;
  dark_brush.pixels.reserve(masked);
  dark_brush.weights.reserve(masked);
  for (std::size_t p = 0; p < mask.size(); ++p) {
    if (mask[p] == 0) continue;
    dark_brush.pixels.push_back(static_cast<std::uint32_t>(p));
    dark_brush.weights.push_back(mask[p]);
  }
  dark_brush.sums.assign(masked * 3, 0);
  dark_brush.width = width;
  dark_brush.height = height;
  dark_brush.frames = 0;
  return dark_brush;
}

void accumulate_dark_brush(DarkBrushState& dark_brush, const Frame& frame) {
  if (frame.width() != dark_brush.width || frame.height() != dark_brush.height) return;
  check_shape(dark_brush);
  const std::uint64_t count = pixel_count(dark_brush);
  const std::span<const std::uint16_t> rgb = frame.rgb();
  for (std::size_t j = 0; j < dark_brush.pixels.size(); ++j) {
    const std::uint64_t p = dark_brush.pixels[j];
    invariant(p < count, kInconsistent);
    for (std::size_t c = 0; c < 3; ++c) dark_brush.sums[j * 3 + c] += rgb[p * 3 + c];
  }
  ++dark_brush.frames;
}

std::array<std::uint16_t, 3> dark_brush_mean(const DarkBrushState& dark_brush, std::size_t j) {
  invariant(dark_brush.frames > 0, "dark brush mean needs a summed frame");
  invariant(j < dark_brush.sums.size() / 3, kInconsistent);
  const std::uint32_t f = dark_brush.frames;
  std::array<std::uint16_t, 3> mean{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Within 0..65535 whenever the sums hold at most f full-scale samples.
    mean[c] = static_cast<std::uint16_t>(
        std::min<std::uint32_t>((dark_brush.sums[j * 3 + c] + f / 2) / f, 65535));
  }
  return mean;
}

namespace {

// Runs blend(value, weight, 16-bit mean) over every sample of every masked
// pixel; does nothing before a frame was summed or for another image size.
template <class T, class Blend>
void blend_dark_brush(const DarkBrushState& dark_brush, std::span<T> image, Blend blend) {
  const std::uint64_t count = pixel_count(dark_brush);
  if (dark_brush.frames == 0 || image.size() != count * 3) return;
  check_shape(dark_brush);
  for (std::size_t j = 0; j < dark_brush.pixels.size(); ++j) {
    const std::uint64_t p = dark_brush.pixels[j];
    invariant(p < count, kInconsistent);
    const std::uint32_t g = dark_brush.weights[j];
    const std::array<std::uint16_t, 3> mean = dark_brush_mean(dark_brush, j);
    for (std::size_t c = 0; c < 3; ++c) {
      T& v = image[p * 3 + c];
      v = static_cast<T>(blend(v, g, mean[c]));
    }
  }
}

}  // namespace

void blend_dark_brush_rgb16(const DarkBrushState& dark_brush, std::span<std::uint16_t> image) {
  blend_dark_brush(dark_brush, image, [](std::uint32_t v, std::uint32_t g, std::uint32_t mean) {
    return ((255 - g) * v + g * mean + 127) / 255;
  });
}

void blend_dark_brush_rgb8(const DarkBrushState& dark_brush, std::span<std::uint8_t> image) {
  blend_dark_brush(dark_brush, image, [](std::uint32_t v, std::uint32_t g, std::uint32_t mean) {
    const std::uint32_t mean8 = mean >> 8;
    return (v * (255 - g) + g * mean8 + 127) / 255;
  });
}

}  // namespace lumivane::core
