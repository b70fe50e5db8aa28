#include "core/analysis/trail_brush.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>

#include "core/analysis/dilate.hpp"
#include "core/support/geometry.hpp"
#include "core/support/invariant.hpp"
#include "core/support/medians.hpp"
#include "core/support/numeric.hpp"

namespace lumivane::core {
namespace {

constexpr float kBoxMargin = 5.0f;
constexpr std::uint64_t kNeighbourRadius = 4;
constexpr float kPieceLength = 60.0f;
constexpr float kLeastHalfWidth = 1.0f;
constexpr std::size_t kLeastCandidates = 10;
constexpr double kLeastChord = 8.0;
constexpr float kBandWidth = 8.0f;
constexpr float kRunGap = 24.0f;
constexpr float kLeastExtent = 5.0f;
constexpr double kLeastCoverage = 0.4;
constexpr float kEndExtension = 4.0f;
constexpr float kWidthMargin = 8.0f;

constexpr float kInf = std::numeric_limits<float>::infinity();

bool is_finite(const StrokePoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

bool same_size(const Frame* other, const Frame& frame) {
  return other != nullptr && other->width() == frame.width() && other->height() == frame.height();
}

bool any_same_size(std::span<const Frame* const> neighbours, const Frame& frame) {
  return std::any_of(neighbours.begin(), neighbours.end(),
                     [&](const Frame* n) { return same_size(n, frame); });
}

// Whole-pixel bounds [first, last] along one axis; empty when first > last.
struct Bounds {
  std::int64_t first = 0;
  std::int64_t last = -1;
  bool empty() const { return first > last; }
};

// ⌊lo⌋ .. ⌈hi⌉ cut to [first, last]. The ends may be far outside the frame or
// infinite (a huge radius), so they saturate before they are cut.
Bounds cut_bounds(float lo, float hi, std::int64_t first, std::int64_t last) {
  return {std::max(saturating_cast<std::int64_t>(std::floor(lo)), first),
          std::min(saturating_cast<std::int64_t>(std::ceil(hi)), last)};
}

// The float extent of points, each widened by its own amount.
struct Extent {
  float x_lo = kInf;
  float x_hi = -kInf;
  float y_lo = kInf;
  float y_hi = -kInf;

  void add(const StrokePoint& p, float widen) {
    x_lo = at_most(x_lo, p.x - widen);
    x_hi = at_least(x_hi, p.x + widen);
    y_lo = at_most(y_lo, p.y - widen);
    y_hi = at_least(y_hi, p.y + widen);
  }
  bool any() const { return x_lo <= x_hi; }
};

// A box from bounds already cut to a frame, so every value fits 32 bits.
CropBox box_of(const Bounds& xs, const Bounds& ys) {
  if (xs.empty() || ys.empty()) return {};
  return {static_cast<std::uint32_t>(xs.first), static_cast<std::uint32_t>(ys.first),
          static_cast<std::uint32_t>(xs.last - xs.first + 1),
          static_cast<std::uint32_t>(ys.last - ys.first + 1)};
}

// Every finite point of every stroke widened by its radius, then by the
// margin, cut to the frame.
CropBox work_box(const Frame& frame, std::span<const Stroke> strokes) {
  Extent e;
  for (const Stroke& stroke : strokes) {
    const float r = at_least(stroke.radius, 0.0f);
    for (const StrokePoint& p : stroke.points) {
      if (is_finite(p)) e.add(p, r);
    }
  }
  if (!e.any()) return {};
  const Bounds xs =
      cut_bounds(e.x_lo - kBoxMargin, e.x_hi + kBoxMargin, 0, std::int64_t{frame.width()} - 1);
  const Bounds ys =
      cut_bounds(e.y_lo - kBoxMargin, e.y_hi + kBoxMargin, 0, std::int64_t{frame.height()} - 1);
  return box_of(xs, ys);
}

// out[i] = the larger of out[i] and the brightness of the box's pixel i.
void raise_to_brightness(const Frame& frame, const CropBox& box, std::uint16_t* out) {
  const std::uint16_t* rgb = frame.rgb().data();
  const std::size_t stride = std::size_t{frame.width()} * 3;
  for (std::uint32_t row = 0; row < box.height; ++row) {
    const std::uint16_t* px = rgb + (std::size_t{box.y} + row) * stride + std::size_t{box.x} * 3;
    std::uint16_t* dst = out + std::size_t{row} * box.width;
    for (std::uint32_t col = 0; col < box.width; ++col, px += 3) {
      dst[col] = std::max({dst[col], px[0], px[1], px[2]});
    }
  }
}

// The brightest of the neighbours near each pixel. A running maximum of the
// pixelwise maximum is the maximum of the running maxima, so one filter
// serves every neighbour.
std::vector<std::uint16_t> neighbour_maximum(const Frame& frame,
                                             std::span<const Frame* const> neighbours,
                                             const CropBox& box) {
  std::vector<std::uint16_t> brightest(std::size_t{box.width} * box.height, 0);
  for (const Frame* n : neighbours) {
    if (same_size(n, frame)) raise_to_brightness(*n, box, brightest.data());
  }
  return dilate_max_u16(brightest, box.width, box.height, kNeighbourRadius);
}

// The frame's brightness and the neighbour maximum over the work box.
struct WorkImages {
  CropBox box;
  std::vector<std::uint16_t> frame;
  std::vector<std::uint16_t> neighbours;
};

// One straight stretch of a piece in double: far-apart float points keep
// their squared lengths finite there.
struct Stretch {
  double ax = 0;
  double ay = 0;
  double dx = 0;
  double dy = 0;
  double dd = 0;
};

struct Projection {
  float along = 0;
  float across = 0;
};

// The buffers of one call, reused from piece to piece.
struct Scratch {
  std::vector<StrokePoint> points;
  std::vector<Stretch> stretches;
  std::vector<Vec2> candidates;
  std::vector<Projection> projected;
  std::vector<Projection> band;
  std::vector<float> across;
};

// Calls each(piece) for the pieces of a stroke's finite points: a piece
// closes once its path length reaches kPieceLength and the next starts at
// its last point; a trailing piece of only that point is dropped.
template <class Each>
void for_each_piece(std::span<const StrokePoint> points, Each each) {
  if (points.size() == 1) each(points);
  if (points.size() < 2) return;
  std::size_t start = 0;
  float length = 0.0f;
  for (std::size_t i = 1; i < points.size(); ++i) {
    length += std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
    if (length >= kPieceLength) {
      each(points.subspan(start, i - start + 1));
      start = i;
      length = 0.0f;
    }
  }
  if (start + 1 < points.size()) each(points.subspan(start));
}

void build_stretches(std::span<const StrokePoint> piece, std::vector<Stretch>& out) {
  out.clear();
  if (piece.size() == 1) {
    out.push_back({piece[0].x, piece[0].y, 0.0, 0.0, 0.0});
    return;
  }
  for (std::size_t i = 1; i < piece.size(); ++i) {
    const double dx = double{piece[i].x} - double{piece[i - 1].x};
    const double dy = double{piece[i].y} - double{piece[i - 1].y};
    out.push_back({piece[i - 1].x, piece[i - 1].y, dx, dy, dx * dx + dy * dy});
  }
}

double distance_sq(const Stretch& s, double px, double py) {
  const double qx = px - s.ax;
  const double qy = py - s.ay;
  const double t =
      s.dd > 0.0 ? std::fmin(std::fmax((qx * s.dx + qy * s.dy) / s.dd, 0.0), 1.0) : 0.0;
  const double ex = qx - t * s.dx;
  const double ey = qy - t * s.dy;
  return ex * ex + ey * ey;
}

bool near_piece(std::span<const Stretch> stretches, double px, double py, double reach_sq) {
  for (const Stretch& s : stretches) {
    if (distance_sq(s, px, py) <= reach_sq) return true;
  }
  return false;
}

// The pixels of the piece's box, in row order, within `reach` of the piece
// and brighter than the neighbour maximum by more than `delta`. The
// brightness test comes first: most of the sky fails it, and it is cheaper
// than the distance.
void collect_candidates(std::span<const StrokePoint> piece, float reach, const WorkImages& img,
                        float delta, Scratch& s) {
  s.candidates.clear();
  Extent e;
  for (const StrokePoint& p : piece) e.add(p, reach);
  const CropBox& box = img.box;
  const Bounds xs = cut_bounds(e.x_lo, e.x_hi, box.x, std::int64_t{box.x} + box.width - 1);
  const Bounds ys = cut_bounds(e.y_lo, e.y_hi, box.y, std::int64_t{box.y} + box.height - 1);
  if (xs.empty() || ys.empty()) return;
  build_stretches(piece, s.stretches);
  const double reach_sq = double{reach} * double{reach};
  for (std::int64_t y = ys.first; y <= ys.last; ++y) {
    const std::size_t row = static_cast<std::size_t>(y - box.y) * box.width;
    for (std::int64_t x = xs.first; x <= xs.last; ++x) {
      const std::size_t i = row + static_cast<std::size_t>(x - box.x);
      const std::int32_t excess = std::int32_t{img.frame[i]} - std::int32_t{img.neighbours[i]};
      if (!(static_cast<float>(excess) > delta)) continue;
      const auto px = static_cast<double>(x);
      const auto py = static_cast<double>(y);
      if (near_piece(s.stretches, px, py, reach_sq)) {
        s.candidates.push_back({static_cast<float>(x), static_cast<float>(y)});
      }
    }
  }
}

// The line through the candidates' mean along the piece's direction: its
// chord when that is long enough to trust, otherwise the candidates'
// principal axis (fitted in double).
Line2 piece_axis(std::span<const StrokePoint> piece, std::span<const Vec2> candidates) {
  const auto x_of = [](const Vec2& c) { return c.x; };
  const auto y_of = [](const Vec2& c) { return c.y; };
  double mx = 0.0;
  double my = 0.0;
  mean_point(candidates, x_of, y_of, mx, my);
  const Vec2 mean{static_cast<float>(mx), static_cast<float>(my)};
  const double cx = double{piece.back().x} - double{piece.front().x};
  const double cy = double{piece.back().y} - double{piece.front().y};
  const double chord = std::hypot(cx, cy);
  if (chord >= kLeastChord) {
    return {mean, {static_cast<float>(cx / chord), static_cast<float>(cy / chord)}};
  }
  const double theta = second_moments(candidates, mx, my, x_of, y_of).direction_angle();
  return {mean, {static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta))}};
}

void project(std::span<const Vec2> candidates, const Line2& axis, std::vector<Projection>& out) {
  out.clear();
  for (const Vec2& c : candidates) out.push_back({axis.along(c), axis.across(c)});
}

// [first, first + count) of the largest run of `sorted` (ascending across)
// whose across values span at most kBandWidth; the first one on ties.
struct Range {
  std::size_t first = 0;
  std::size_t count = 0;
};

Range widest_band(std::span<const Projection> sorted) {
  Range best;
  std::size_t end = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    while (end < sorted.size() && sorted[end].across - sorted[i].across <= kBandWidth) ++end;
    if (end - i > best.count) best = {i, end - i};
  }
  return best;
}

// The run of `sorted` (ascending along) with the largest extent, runs split
// where consecutive values are more than kRunGap apart; the first on ties.
Range longest_run(std::span<const Projection> sorted) {
  Range best;
  float best_extent = -1.0f;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= sorted.size(); ++i) {
    if (i < sorted.size() && sorted[i].along - sorted[i - 1].along <= kRunGap) continue;
    const float extent = sorted[i - 1].along - sorted[start].along;
    if (extent > best_extent) {
      best_extent = extent;
      best = {start, i - start};
    }
    start = i;
  }
  return best;
}

// The distinct whole positions (halves away from zero) of along values in
// ascending order; rounding keeps the order, so equal ones are adjacent.
std::size_t distinct_positions(std::span<const Projection> sorted) {
  std::size_t distinct = 0;
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::int64_t position = round_half_away(sorted[i].along);
    if (i == 0 || position != previous) ++distinct;
    previous = position;
  }
  return distinct;
}

// The value at the nearest whole index (halves away from zero) to
// (k − 1) × share of k ascending values.
float at_share(std::span<const float> sorted, double share) {
  const double at = std::round(static_cast<double>(sorted.size() - 1) * share);
  return sorted[std::min(saturating_cast<std::size_t>(at), sorted.size() - 1)];
}

bool across_less(const Projection& a, const Projection& b) {
  return total_order_less(a.across, b.across);
}

bool along_less(const Projection& a, const Projection& b) {
  return total_order_less(a.along, b.along);
}

// The band's candidates of the chosen run, ascending along, or nothing when
// the band, the run or its coverage is too small. The selection a0 ≤ along ≤
// a1 is exactly the run: a value outside it is more than kRunGap away.
std::optional<std::span<const Projection>> selected_run(Scratch& s) {
  std::sort(s.projected.begin(), s.projected.end(), across_less);
  const Range band = widest_band(s.projected);
  if (band.count < kLeastCandidates) return std::nullopt;
  const auto from = s.projected.begin() + static_cast<std::ptrdiff_t>(band.first);
  s.band.assign(from, from + static_cast<std::ptrdiff_t>(band.count));
  std::sort(s.band.begin(), s.band.end(), along_less);
  const Range run = longest_run(s.band);
  const std::span<const Projection> selected = std::span(s.band).subspan(run.first, run.count);
  const float extent = selected.back().along - selected.front().along;
  if (extent < kLeastExtent) return std::nullopt;
  const auto coverage = static_cast<double>(distinct_positions(selected));
  if (coverage < kLeastCoverage * static_cast<double>(extent)) return std::nullopt;
  return selected;
}

// The selected candidates' median across offset and their 10–90 % spread.
struct AcrossStats {
  float offset = 0;
  float spread = 0;
};

AcrossStats across_stats(std::span<const Projection> selected, std::vector<float>& across) {
  across.clear();
  for (const Projection& p : selected) across.push_back(p.across);
  std::sort(across.begin(), across.end(), total_order_less);
  return {at_share(across, 0.5), at_share(across, 0.9) - at_share(across, 0.1)};
}

std::optional<Segment> piece_segment(std::span<const StrokePoint> piece, float radius,
                                     const WorkImages& img, float delta, Scratch& s) {
  const float reach = at_least(radius, kLeastHalfWidth);
  collect_candidates(piece, reach, img, delta, s);
  if (s.candidates.size() < kLeastCandidates) return std::nullopt;
  const Line2 axis = piece_axis(piece, s.candidates);
  project(s.candidates, axis, s.projected);
  const auto selected = selected_run(s);
  if (!selected) return std::nullopt;
  const AcrossStats st = across_stats(*selected, s.across);
  const float lo = selected->front().along - kEndExtension;
  const float hi = selected->back().along + kEndExtension;
  // Below a radius of 4 the stroke is narrower than the least width; the
  // least width wins, so a cut never gets thinner than 8 px.
  const float width = at_least(at_most(st.spread + kWidthMargin, 2.0f * reach), kWidthMargin);
  // The selected run's line: the axis moved across by the median offset.
  const Vec2 n = axis.normal();
  const Line2 cut{{axis.origin.x + st.offset * n.x, axis.origin.y + st.offset * n.y}, axis.dir};
  const Vec2 a = cut.at(lo);
  const Vec2 b = cut.at(hi);
  return Segment{a.x, a.y, b.x, b.y, width, true};
}

}  // namespace

std::vector<std::uint16_t> crop_brightness(const Frame& frame, const CropBox& box) {
  invariant(std::uint64_t{box.x} + box.width <= frame.width() &&
                std::uint64_t{box.y} + box.height <= frame.height(),
            "crop box outside the frame");
  std::vector<std::uint16_t> out(std::size_t{box.width} * box.height, 0);
  raise_to_brightness(frame, box, out.data());
  return out;
}

std::vector<Segment> segments_from_strokes(const Frame& frame,
                                           std::span<const Frame* const> neighbours,
                                           std::span<const Stroke> strokes,
                                           const TrailParams& params) {
  if (strokes.empty() || !any_same_size(neighbours, frame)) return {};
  const CropBox box = work_box(frame, strokes);
  if (box.width == 0 || box.height == 0) return {};
  const WorkImages img{box, crop_brightness(frame, box), neighbour_maximum(frame, neighbours, box)};
  std::vector<Segment> out;
  Scratch s;
  for (const Stroke& stroke : strokes) {
    s.points.clear();
    std::copy_if(stroke.points.begin(), stroke.points.end(), std::back_inserter(s.points),
                 is_finite);
    for_each_piece(std::span<const StrokePoint>(s.points), [&](std::span<const StrokePoint> piece) {
      const auto seg = piece_segment(piece, stroke.radius, img, params.transient_delta, s);
      if (seg) out.push_back(*seg);
    });
  }
  return out;
}

}  // namespace lumivane::core
