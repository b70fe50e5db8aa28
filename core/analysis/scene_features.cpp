#include "core/analysis/scene_features.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "core/analysis/static_segments.hpp"
#include "core/support/fresh_samples.hpp"
#include "core/support/narrow_samples.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "core/support/wide_loops.hpp"

namespace lumivane::core {
namespace {

// Transient points this close together in several frames sit on a place of
// the scene. Cells are as wide as the radius, so every neighbour lies in the
// 3 × 3 block of cells around a point's cell.
constexpr float kRecurRadius = 10.0f;
constexpr float kCellSize = kRecurRadius;
constexpr std::uint64_t kRecurFrames = 2;
// Light along this many pixels of a predicted piece's length shows its
// frame holds the trail there: a few pixels of a trail's length.
constexpr std::size_t kShownSteps = 12;
// A predicted piece between seen pieces of its line this many frames away
// on both sides lies where the light passed. Lines as the planning links
// pieces: directions within about 11.5 degrees, middles near the axis.
constexpr std::size_t kBridgeFrames = 3;
constexpr double kMaxCross = 0.2;
constexpr double kLineMargin = 10;
constexpr double kMinLength = 0.001;
// A spot centred this close to the frame's edge is cut by it.
constexpr float kEdgeMargin = 2.0f;

// Far beyond any frame; keeps the neighbours of every cell in range.
constexpr std::int64_t kFarCell = std::int64_t{1} << 40;

// Clamped, so far-off or NaN coordinates (NaN gives 0) still give a cell.
std::int64_t cell_index(float v) noexcept {
  return std::clamp(saturating_cast<std::int64_t>(std::floor(v / kCellSize)), -kFarCell, kFarCell);
}

// A transient point under its cell; the series' points sorted by cell row,
// then column, so the points of a run of cells in a row stand together.
struct Placed {
  std::int64_t cy = 0;
  std::int64_t cx = 0;
  float x = 0;
  float y = 0;
  std::uint64_t frame = 0;
};

bool cell_before(const Placed& a, const Placed& b) noexcept {
  return a.cy != b.cy ? a.cy < b.cy : a.cx < b.cx;
}

std::vector<Placed> place_points(const std::vector<std::vector<StarPoint>>& per_frame) {
  std::vector<Placed> placed;
  for (std::size_t f = 0; f < per_frame.size(); ++f) {
    for (const StarPoint& p : per_frame[f]) {
      placed.push_back({cell_index(p.y), cell_index(p.x), p.x, p.y, f});
    }
  }
  std::stable_sort(placed.begin(), placed.end(), cell_before);
  return placed;
}

// Whether transient points of at least kRecurFrames frames other than
// `frame` lie within the radius of p.
bool recurs(const std::vector<Placed>& placed, const StarPoint& p, std::uint64_t frame) {
  const std::int64_t cx = cell_index(p.x);
  const std::int64_t cy = cell_index(p.y);
  bool seen_one = false;
  std::uint64_t seen = 0;
  std::uint64_t count = 0;
  for (std::int64_t row = cy - 1; row <= cy + 1; ++row) {
    const Placed first{row, cx - 1, 0, 0, 0};
    for (auto it = std::lower_bound(placed.begin(), placed.end(), first, cell_before);
         it != placed.end() && it->cy == row && it->cx <= cx + 1; ++it) {
      if (it->frame == frame || (seen_one && it->frame == seen)) continue;
      const float dx = it->x - p.x;
      const float dy = it->y - p.y;
      if (!(dx * dx + dy * dy <= kRecurRadius * kRecurRadius)) continue;
      if (++count >= kRecurFrames) return true;
      seen_one = true;
      seen = it->frame;
    }
  }
  return false;
}

bool at_edge(const StarPoint& p, Size size) noexcept {
  if (size.width == 0 || size.height == 0) return false;
  const float right = static_cast<float>(size.width - 1) - kEdgeMargin;
  const float bottom = static_cast<float>(size.height - 1) - kEdgeMargin;
  return p.x < kEdgeMargin || p.y < kEdgeMargin || p.x > right || p.y > bottom;
}

// Squared distance from (px, py) to the segment, in doubles; a segment of
// no length is its first point.
double distance2(const Segment& s, double px, double py) noexcept {
  const double dx = static_cast<double>(s.x2) - s.x1;
  const double dy = static_cast<double>(s.y2) - s.y1;
  const double len2 = dx * dx + dy * dy;
  double t = 0;
  if (len2 > 0) t = std::clamp(((px - s.x1) * dx + (py - s.y1) * dy) / len2, 0.0, 1.0);
  const double ex = px - (s.x1 + t * dx);
  const double ey = py - (s.y1 + t * dy);
  return ex * ex + ey * ey;
}

bool is_prediction(SegmentOrigin origin) noexcept {
  return origin == SegmentOrigin::Gap || origin == SegmentOrigin::Track;
}

// Whether b lies on a's line: nearly parallel, its middle within the two
// half widths and a margin of a's axis (as the planning links pieces).
bool on_line_of(const Segment& a, const Segment& b) noexcept {
  const double ax = static_cast<double>(a.x2) - a.x1;
  const double ay = static_cast<double>(a.y2) - a.y1;
  const double bx = static_cast<double>(b.x2) - b.x1;
  const double by = static_cast<double>(b.y2) - b.y1;
  const double la = std::max(std::sqrt(ax * ax + ay * ay), kMinLength);
  const double lb = std::max(std::sqrt(bx * bx + by * by), kMinLength);
  if (!(std::abs(ax * by - ay * bx) / (la * lb) <= kMaxCross)) return false;
  const double mx = 0.5 * (static_cast<double>(b.x1) + b.x2) - a.x1;
  const double my = 0.5 * (static_cast<double>(b.y1) + b.y2) - a.y1;
  const double across = std::abs(ax * my - ay * mx) / la;
  return across <= 0.5 * (static_cast<double>(a.width) + b.width) + kLineMargin;
}

double segment_length(const Segment& s) noexcept {
  const double ax = static_cast<double>(s.x2) - s.x1;
  const double ay = static_cast<double>(s.y2) - s.y1;
  return std::sqrt(ax * ax + ay * ay);
}

// How much of s's length b covers, both projected onto s's axis.
double covered_length(const Segment& s, const Segment& b) noexcept {
  const double ax = static_cast<double>(s.x2) - s.x1;
  const double ay = static_cast<double>(s.y2) - s.y1;
  const double length = segment_length(s);
  if (!(length > 0)) return 0;
  const auto along = [&](double x, double y) {
    return ((x - s.x1) * ax + (y - s.y1) * ay) / length;
  };
  const double t1 = along(b.x1, b.y1);
  const double t2 = along(b.x2, b.y2);
  const double lo = std::max(0.0, std::min(t1, t2));
  const double hi = std::min(length, std::max(t1, t2));
  return std::max(0.0, hi - lo);
}

// Whether frame g lies between frames holding seen pieces on s's line, one
// before it and one after, each at most a few frames away: the light
// passed there even if this frame lost it. A moving light is at a new place
// in every frame, so where a seen piece of one of those frames covers most
// of s, the light was there at another time, not in frame g.
bool bridged(const Segment& s, std::size_t g, const std::vector<std::vector<TaggedSegment>>& lists,
             const std::vector<std::vector<bool>>& seen) {
  bool elsewhen = false;
  const auto holds = [&](std::size_t f) {
    bool any = false;
    for (std::size_t k = 0; k < lists[f].size(); ++k) {
      const Segment& b = lists[f][k].segment;
      if (!seen[f][k] || !on_line_of(s, b)) continue;
      any = true;
      if (2 * covered_length(s, b) > segment_length(s)) elsewhen = true;
    }
    return any;
  };
  bool before = false;
  for (std::size_t d = 1; d <= kBridgeFrames && d <= g; ++d) before = holds(g - d) || before;
  bool after = false;
  for (std::size_t d = 1; d <= kBridgeFrames && g + d < lists.size(); ++d) {
    after = holds(g + d) || after;
  }
  return before && after && !elsewhen;
}

// The frame's track points away from its edge: a star that crosses the
// edge shows more or less of itself from frame to frame, which is the
// scene's light, not a trail's.
std::vector<TrackPoint> inner_points(std::span<const TrackPoint> points, Size size) {
  std::vector<TrackPoint> out;
  if (size.width == 0 || size.height == 0) {
    out.assign(points.begin(), points.end());
    return out;
  }
  const auto margin = static_cast<std::uint32_t>(kEdgeMargin);
  out.reserve(points.size());
  for (const TrackPoint& p : points) {
    if (p.x < margin || p.y < margin || p.x + margin >= size.width || p.y + margin >= size.height) {
      continue;
    }
    out.push_back(p);
  }
  return out;
}

// The points of a frame that light s's band and that no other seen piece of
// the frame, off s's line, accounts for: where a trail crosses s's line, the
// light at the crossing is that trail's and shows nothing of s.
std::vector<TrackPoint> own_light(const Segment& s, std::span<const TrackPoint> points,
                                  std::span<const TaggedSegment> frame) {
  std::vector<const Segment*> crossing;
  for (const TaggedSegment& t : frame) {
    if (!is_prediction(t.origin) && !on_line_of(s, t.segment)) crossing.push_back(&t.segment);
  }
  const double half = static_cast<double>(s.width) * 0.5;
  std::vector<TrackPoint> out;
  for (const TrackPoint& p : points) {
    if (!(distance2(s, p.x, p.y) <= half * half)) continue;
    const bool taken = std::any_of(crossing.begin(), crossing.end(), [&](const Segment* b) {
      const double reach = static_cast<double>(b->width) * 0.5;
      return distance2(*b, p.x, p.y) <= reach * reach;
    });
    if (!taken) out.push_back(p);
  }
  return out;
}

// Far enough beside a segment's axis that the 6 px dilation of the floor
// holds none of the segment's own light.
constexpr double kFloorBeside = 12.0;
constexpr std::uint64_t kFloorMinFrames = 5;

// low[i] = min(low[i], frame[i]) over n values: the baseline has no
// unsigned 16-bit minimum, so the wide build takes a fraction of the steps.
// Blocks of a fixed length, which -O2's cheap vectoriser takes on.
constexpr std::size_t kFloorBlock = 64;

LUMIVANE_WIDE_LOOP
void floor_min_into(std::uint16_t* __restrict low, const std::uint16_t* __restrict frame,
                    std::size_t n) {
  std::size_t i = 0;
  for (; i + kFloorBlock <= n; i += kFloorBlock) {
    for (std::size_t j = 0; j < kFloorBlock; ++j) low[i + j] = std::min(low[i + j], frame[i + j]);
  }
  for (; i < n; ++i) low[i] = std::min(low[i], frame[i]);
}

// The same against narrow values, which stand for 257 times themselves.
LUMIVANE_WIDE_LOOP
void floor_min_narrow_into(std::uint16_t* __restrict low, const std::uint8_t* __restrict frame,
                           std::size_t n) {
  const auto wide = [](std::uint8_t v) { return static_cast<std::uint16_t>(v * 257); };
  std::size_t i = 0;
  for (; i + kFloorBlock <= n; i += kFloorBlock) {
    for (std::size_t j = 0; j < kFloorBlock; ++j) {
      low[i + j] = std::min(low[i + j], wide(frame[i + j]));
    }
  }
  for (; i < n; ++i) low[i] = std::min(low[i], wide(frame[i]));
}

}  // namespace

void SeriesFloor::add(const TrackFeatures& features) {
  const std::size_t count = std::size_t{features.width} * features.height;
  if (count == 0 || features.max_r6.size() != TrackFeatures::image_words(count, features.narrow)) {
    return;
  }
  const Size size{features.width, features.height};
  count_size(census_, size);
  auto level =
      std::find_if(levels_.begin(), levels_.end(), [&](const Level& l) { return l.size == size; });
  if (level == levels_.end() && levels_.size() >= kFloorSizes) return;
  const std::uint16_t* in = features.max_r6.data();
  const std::uint8_t* in_narrow = TrackFeatures::bytes_of(features.max_r6);
  const std::size_t w = size.width;
  if (level == levels_.end()) {
    // Fresh pages, left unwritten by the resize, faulted in by the pool's
    // copy: the series is fed on one thread, and the first frame's copy on
    // it held up every frame behind it.
    level = levels_.insert(levels_.end(), Level{size, 0, FreshSamples16()});
    level->floor.resize(count);
    std::uint16_t* out = level->floor.data();
    parallel_rows(size.height, [&](std::size_t y0, std::size_t y1) {
      if (features.narrow) {
        widen_narrow(in_narrow + y0 * w, out + y0 * w, (y1 - y0) * w);
      } else {
        std::copy(in + y0 * w, in + y1 * w, out + y0 * w);
      }
    });
  } else {
    // Rows on the pool: the series is fed on one thread, which would
    // otherwise hold up the frames behind it.
    std::uint16_t* out = level->floor.data();
    parallel_rows(size.height, [&](std::size_t y0, std::size_t y1) {
      if (features.narrow) {
        floor_min_narrow_into(out + y0 * w, in_narrow + y0 * w, (y1 - y0) * w);
      } else {
        floor_min_into(out + y0 * w, in + y0 * w, (y1 - y0) * w);
      }
    });
  }
  ++level->frames;
}

const SeriesFloor::Level* SeriesFloor::series_level() const {
  if (census_.empty()) return nullptr;
  const Size series = pick_reference_size(census_);
  const auto level = std::find_if(levels_.begin(), levels_.end(),
                                  [&](const Level& l) { return l.size == series; });
  return level == levels_.end() ? nullptr : &*level;
}

bool SeriesFloor::holds(const Segment& s) const {
  const Level* level = series_level();
  if (level == nullptr || level->frames < kFloorMinFrames) return false;
  const std::uint32_t width = level->size.width;
  const std::uint32_t height = level->size.height;
  const double dx = static_cast<double>(s.x2) - s.x1;
  const double dy = static_cast<double>(s.y2) - s.y1;
  const double length = std::sqrt(dx * dx + dy * dy);
  if (!(length >= 1) || !std::isfinite(length) || !(s.width >= 0)) return false;
  const double off = 0.5 * static_cast<double>(s.width) + kFloorBeside;
  const double nx = -dy / length * off;
  const double ny = dx / length * off;
  // Off the frame reads as no light, so such a sample never stands out.
  const auto at = [&](double x, double y) -> double {
    const double rx = std::round(x);
    const double ry = std::round(y);
    if (!(rx >= 0 && ry >= 0 && rx < width && ry < height)) return 65535.0;
    return level->floor[static_cast<std::size_t>(ry) * width + static_cast<std::size_t>(rx)];
  };
  const auto n = static_cast<std::uint64_t>(std::ceil(length)) + 1;
  std::uint64_t lit = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const double t = static_cast<double>(k) / static_cast<double>(n - 1);
    const double x = s.x1 + t * dx;
    const double y = s.y1 + t * dy;
    const double beside = std::max(at(x + nx, y + ny), at(x - nx, y - ny));
    if (at(x, y) - beside > static_cast<double>(min_excess_) && at(x, y) < 65535.0) ++lit;
  }
  return 2 * lit > n;
}

bool frame_shows(const Segment& s, std::span<const TrackPoint> points) {
  const double half = static_cast<double>(s.width) * 0.5;
  if (!(half >= 0)) return false;
  const double reach2 = half * half;
  const double left = std::min(s.x1, s.x2) - half;
  const double right = std::max(s.x1, s.x2) + half;
  const double top = std::min(s.y1, s.y2) - half;
  const double bottom = std::max(s.y1, s.y2) + half;
  const double dx = static_cast<double>(s.x2) - s.x1;
  const double dy = static_cast<double>(s.y2) - s.y1;
  const double length = std::sqrt(dx * dx + dy * dy);
  if (!(length > 0) || !std::isfinite(length)) return false;
  // The whole pixel steps along the axis that hold light: a trail's light
  // runs along the piece, while a star that brightened in this frame lights
  // many points at one place only.
  std::vector<std::int64_t> steps;
  for (const TrackPoint& p : points) {
    const double x = p.x;
    const double y = p.y;
    if (x < left || x > right || y < top || y > bottom) continue;
    if (!(distance2(s, x, y) <= reach2)) continue;
    steps.push_back(std::llround(((x - s.x1) * dx + (y - s.y1) * dy) / length));
  }
  std::sort(steps.begin(), steps.end());
  const auto distinct = static_cast<std::size_t>(
      std::distance(steps.begin(), std::unique(steps.begin(), steps.end())));
  return distinct >= kShownSteps;
}

void drop_scene_transients(std::vector<std::vector<StarPoint>>& per_frame,
                           std::span<const Size> sizes) {
  const std::vector<Placed> placed = place_points(per_frame);
  // Frames on the pool: each is tested against the placed copy alone, so
  // dropping a frame's points changes nothing another frame reads.
  parallel_rows(per_frame.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f) {
      const Size size = f < sizes.size() ? sizes[f] : Size{};
      std::erase_if(per_frame[f],
                    [&](const StarPoint& p) { return at_edge(p, size) || recurs(placed, p, f); });
    }
  });
}

std::optional<Segment> clip_to_frame(const Segment& s, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return s;
  if (!(std::isfinite(s.x1) && std::isfinite(s.y1) && std::isfinite(s.x2) && std::isfinite(s.y2))) {
    return s;
  }
  const double lo_x = 0;
  const double lo_y = 0;
  const double hi_x = static_cast<double>(width - 1);
  const double hi_y = static_cast<double>(height - 1);
  const double x1 = s.x1, y1 = s.y1;
  const double dx = static_cast<double>(s.x2) - x1;
  const double dy = static_cast<double>(s.y2) - y1;
  // Liang–Barsky: the part of the segment's parameter range 0..1 that lies
  // on the inner side of all four edges.
  double t0 = 0;
  double t1 = 1;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x1 - lo_x, hi_x - x1, y1 - lo_y, hi_y - y1};
  for (int k = 0; k < 4; ++k) {
    if (p[k] == 0) {
      if (q[k] < 0) return std::nullopt;
      continue;
    }
    const double t = q[k] / p[k];
    if (p[k] < 0) {
      t0 = std::max(t0, t);
    } else {
      t1 = std::min(t1, t);
    }
  }
  if (t0 > t1) return std::nullopt;
  if (t0 == 0 && t1 == 1) return s;
  Segment out = s;
  if (t0 > 0) {
    out.x1 = static_cast<float>(std::clamp(x1 + t0 * dx, lo_x, hi_x));
    out.y1 = static_cast<float>(std::clamp(y1 + t0 * dy, lo_y, hi_y));
  }
  if (t1 < 1) {
    out.x2 = static_cast<float>(std::clamp(x1 + t1 * dx, lo_x, hi_x));
    out.y2 = static_cast<float>(std::clamp(y1 + t1 * dy, lo_y, hi_y));
  }
  return out;
}

void settle_frame_segments(std::vector<std::vector<TaggedSegment>>& lists,
                           std::span<const std::vector<TrackPoint>> points,
                           std::span<const Size> sizes, const SeriesFloor* floor,
                           std::span<const std::uint8_t> compared) {
  std::vector<std::vector<bool>> seen(lists.size());
  for (std::size_t f = 0; f < lists.size(); ++f) {
    const Size size = f < sizes.size() ? sizes[f] : Size{};
    const std::vector<TrackPoint> shown =
        f < points.size() ? inner_points(points[f], size) : std::vector<TrackPoint>();
    const bool checked = f < compared.size() && compared[f] != 0;
    seen[f].reserve(lists[f].size());
    for (const TaggedSegment& t : lists[f]) {
      const bool tested =
          is_prediction(t.origin) || (checked && t.origin == SegmentOrigin::Detector);
      seen[f].push_back(!tested || frame_shows(t.segment, own_light(t.segment, shown, lists[f])));
    }
  }
  for (std::size_t f = 0; f < lists.size(); ++f) {
    std::size_t k = 0;
    std::erase_if(lists[f], [&](const TaggedSegment& t) {
      const bool keep = seen[f][k++] || bridged(t.segment, f, lists, seen);
      return !keep;
    });
  }
  std::vector<std::vector<Segment>> kept(lists.size());
  for (std::size_t f = 0; f < lists.size(); ++f) {
    std::vector<TaggedSegment> inside;
    inside.reserve(lists[f].size());
    for (const TaggedSegment& t : lists[f]) {
      const Size size = f < sizes.size() ? sizes[f] : Size{};
      if (std::optional<Segment> c = clip_to_frame(t.segment, size.width, size.height)) {
        inside.push_back({*c, t.origin});
        kept[f].push_back(*c);
      }
    }
    lists[f] = std::move(inside);
  }
  drop_static_segments(kept);
  // The filter keeps the order and drops equal segments of a frame alike,
  // so the kept ones are found by walking both lists together.
  for (std::size_t f = 0; f < lists.size(); ++f) {
    std::size_t k = 0;
    std::erase_if(lists[f], [&](const TaggedSegment& t) {
      if (k < kept[f].size() && kept[f][k] == t.segment) {
        ++k;
        return floor != nullptr && floor->holds(t.segment);
      }
      return true;
    });
  }
}

}  // namespace lumivane::core
