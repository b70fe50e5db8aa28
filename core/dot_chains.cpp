#include "core/dot_chains.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/line_axis.hpp"
#include "core/support/medians.hpp"
#include "core/support/numeric.hpp"
#include "core/support/pcg_step.hpp"

namespace lumivane::core {
namespace {

// A spot this close to a moved reference point was there before. The grid's
// cells are as wide as the radius, so every match lies in the 3 × 3 block
// around the spot's cell.
constexpr float kMatchRadius = 6.0f;
constexpr float kCellSize = 6.0f;

constexpr std::size_t kPoolCap = 800;
constexpr int kMaxPasses = 4;
constexpr int kAttemptsPerPass = 4000;
constexpr float kBandHalfWidth = 2.5f;
constexpr float kMaxRms = 1.0f;

constexpr float kChainWidth = 14.0f;
constexpr std::uint64_t kStarLineMinDots = 8;
constexpr float kStarLineMinSpan = 250.0f;

using Point = std::pair<float, float>;

struct CellKey {
  std::int64_t cx = 0;
  std::int64_t cy = 0;

  bool operator==(const CellKey&) const = default;
};

struct CellHash {
  std::size_t operator()(const CellKey& key) const noexcept {
    const auto a = static_cast<std::uint64_t>(key.cx);
    const auto b = static_cast<std::uint64_t>(key.cy);
    return static_cast<std::size_t>(a * 0x9e3779b97f4a7c15ULL ^ b * 0xc2b2ae3d27d4eb4fULL);
  }
};

// The moved points of one reference frame by cell.
using SpotGrid = std::unordered_map<CellKey, std::vector<Point>, CellHash>;

// Saturated, so far-off or NaN coordinates give a valid key (NaN gives 0).
CellKey cell_of(float x, float y) noexcept {
  return {saturating_cast<std::int64_t>(std::floor(x / kCellSize)),
          saturating_cast<std::int64_t>(std::floor(y / kCellSize))};
}

// The cells c − 1 .. c + 1 that exist: a saturated key sits at the edge of
// the int64 range and has no neighbour beyond it.
struct CellSpan {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
};

CellSpan neighbours_of(std::int64_t c) noexcept {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  return {c == kMin ? c : c - 1, c == kMax ? c : c + 1};
}

SpotGrid build_grid(const ReferenceSpots& reference) {
  SpotGrid grid;
  grid.reserve(reference.spots.size());
  for (const StarPoint& p : reference.spots) {
    const float x = p.x + reference.dx;
    const float y = p.y + reference.dy;
    grid[cell_of(x, y)].emplace_back(x, y);
  }
  return grid;
}

bool near_in_cell(const SpotGrid& grid, CellKey key, const StarPoint& spot) {
  const auto found = grid.find(key);
  if (found == grid.end()) return false;
  for (const auto& [x, y] : found->second) {
    const float dx = x - spot.x;
    const float dy = y - spot.y;
    if (dx * dx + dy * dy <= kMatchRadius * kMatchRadius) return true;
  }
  return false;
}

bool matched_in(const SpotGrid& grid, const StarPoint& spot) {
  const CellKey key = cell_of(spot.x, spot.y);
  const CellSpan rows = neighbours_of(key.cy);
  const CellSpan cols = neighbours_of(key.cx);
  // Written so the loop variables never step past the int64 range.
  for (std::int64_t cy = rows.lo;; ++cy) {
    for (std::int64_t cx = cols.lo;; ++cx) {
      if (near_in_cell(grid, {cx, cy}, spot)) return true;
      if (cx == cols.hi) break;
    }
    if (cy == rows.hi) break;
  }
  return false;
}

// The straight line through a set of points: the normal (cos θ, sin θ) and
// the offset K of the line x cos θ + y sin θ = K.
struct AxisFit {
  float cos_t = 0;
  float sin_t = 0;
  float offset = 0;

  float across(const Point& p) const noexcept {
    return p.first * cos_t + p.second * sin_t - offset;
  }
  float along(const Point& p) const noexcept { return p.second * cos_t - p.first * sin_t; }
};

// The chain's line; nothing for fewer than two points or no spread.
std::optional<AxisFit> fit_axis(std::span<const Point> points) {
  const std::optional<LineAxis> line = fit_line_axis(
      points, [](const Point& p) { return p.first; }, [](const Point& p) { return p.second; });
  if (!line) return std::nullopt;
  return AxisFit{line->cos_t, line->sin_t, line->offset};
}

// The pool's points as two arrays, so the inlier count runs over plain floats.
struct Pool {
  std::vector<float> xs;
  std::vector<float> ys;

  std::size_t size() const noexcept { return xs.size(); }
};

// A sampled line: a point on it and its unit normal.
struct Probe {
  float px = 0;
  float py = 0;
  float nx = 0;
  float ny = 0;

  bool holds(float x, float y) const noexcept {
    return std::fabs(nx * (x - px) + ny * (y - py)) <= kBandHalfWidth;
  }
};

std::size_t count_inliers(const Pool& pool, const Probe& probe) noexcept {
  std::size_t count = 0;
  const std::size_t n = pool.size();
  for (std::size_t i = 0; i < n; ++i) count += probe.holds(pool.xs[i], pool.ys[i]) ? 1u : 0u;
  return count;
}

// One pass's attempts; the pass's best line, or nothing when no attempt
// found a single inlier. Of equally large sets the first stays.
std::optional<Probe> best_probe(const Pool& pool, PcgDraws& draws, float min_span) {
  const std::size_t n = pool.size();
  std::optional<Probe> best;
  std::size_t best_count = 0;
  for (int attempt = 0; attempt < kAttemptsPerPass; ++attempt) {
    const std::size_t a = draws.next_below(n);
    const std::size_t b = draws.next_below(n);
    if (a == b) continue;
    const float dx = pool.xs[b] - pool.xs[a];
    const float dy = pool.ys[b] - pool.ys[a];
    const float length = std::sqrt(dx * dx + dy * dy);
    if (length < min_span / 2.0f) continue;
    const Probe probe{pool.xs[a], pool.ys[a], -dy / length, dx / length};
    const std::size_t count = count_inliers(pool, probe);
    if (count > best_count) {
      best = probe;
      best_count = count;
    }
  }
  return best;
}

std::vector<std::size_t> inliers_of(const Pool& pool, const std::optional<Probe>& probe) {
  std::vector<std::size_t> out;
  if (!probe) return out;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (probe->holds(pool.xs[i], pool.ys[i])) out.push_back(i);
  }
  return out;
}

// The chain the pass's best set makes, if it is straight and long enough.
// The tests are written so that a NaN fails them.
std::optional<DotChain> refit_chain(std::vector<Point> points, std::uint64_t frame,
                                    float min_span) {
  const auto axis = fit_axis(points);
  if (!axis) return std::nullopt;
  float square_sum = 0;
  for (const Point& p : points) {
    const float r = axis->across(p);
    square_sum += r * r;
  }
  if (!(std::sqrt(square_sum / static_cast<float>(points.size())) <= kMaxRms)) return std::nullopt;
  std::vector<std::pair<float, Point>> by_along;
  by_along.reserve(points.size());
  for (const Point& p : points) by_along.emplace_back(axis->along(p), p);
  std::stable_sort(by_along.begin(), by_along.end(),
                   [](const auto& a, const auto& b) { return total_order_less(a.first, b.first); });
  if (!(by_along.back().first - by_along.front().first >= min_span)) return std::nullopt;
  DotChain chain;
  chain.frame = frame;
  chain.points.reserve(by_along.size());
  for (const auto& entry : by_along) chain.points.push_back(entry.second);
  return chain;
}

// Drops the pool entries at `taken` (ascending); the rest keep their order.
void remove_from_pool(Pool& pool, std::span<const std::size_t> taken) {
  std::size_t next = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (next < taken.size() && taken[next] == i) {
      ++next;
      continue;
    }
    pool.xs[kept] = pool.xs[i];
    pool.ys[kept] = pool.ys[i];
    ++kept;
  }
  pool.xs.resize(kept);
  pool.ys.resize(kept);
}

}  // namespace

std::vector<StarPoint> find_transient_points(std::span<const StarPoint> spots,
                                             std::span<const ReferenceSpots> references) {
  std::vector<SpotGrid> grids;
  grids.reserve(references.size());
  for (const ReferenceSpots& reference : references) grids.push_back(build_grid(reference));
  std::vector<StarPoint> out;
  for (const StarPoint& spot : spots) {
    const bool seen = std::any_of(grids.begin(), grids.end(),
                                  [&](const SpotGrid& grid) { return matched_in(grid, spot); });
    if (!seen) out.push_back(spot);
  }
  return out;
}

std::vector<DotChain> detect_lines(std::span<const StarPoint> points, std::uint64_t frame,
                                   std::uint64_t min_dots, float min_span) {
  Pool pool;
  const std::size_t n = std::min(points.size(), kPoolCap);
  pool.xs.reserve(n);
  pool.ys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    pool.xs.push_back(points[i].x);
    pool.ys.push_back(points[i].y);
  }
  PcgDraws draws(pcg_seed_for_frame(frame));
  std::vector<DotChain> out;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (pool.size() == 0 || pool.size() < min_dots) break;
    const std::vector<std::size_t> best = inliers_of(pool, best_probe(pool, draws, min_span));
    if (best.size() < min_dots) break;
    std::vector<Point> members;
    members.reserve(best.size());
    for (const std::size_t i : best) members.emplace_back(pool.xs[i], pool.ys[i]);
    if (auto chain = refit_chain(std::move(members), frame, min_span)) {
      out.push_back(std::move(*chain));
    }
    remove_from_pool(pool, best);
  }
  return out;
}

std::optional<FittedChain> fit_segment_axis(const DotChain& chain) {
  const auto axis = fit_axis(chain.points);
  if (!axis) return std::nullopt;
  float t1 = axis->along(chain.points.front());
  float t2 = t1;
  for (const Point& p : chain.points) {
    const float t = axis->along(p);
    if (total_order_less(t, t1)) t1 = t;
    if (total_order_less(t2, t)) t2 = t;
  }
  const float k = axis->offset;
  const float c = axis->cos_t;
  const float s = axis->sin_t;
  FittedChain fitted;
  fitted.segment = {k * c - t1 * s, k * s + t1 * c, k * c - t2 * s,
                    k * s + t2 * c, kChainWidth,    true};
  fitted.dots = chain.points.size();
  return fitted;
}

std::vector<FittedChain> detect_dot_chains(std::span<const StarPoint> transients,
                                           std::uint64_t frame, const StreakParams& params) {
  std::vector<FittedChain> out;
  for (const DotChain& chain :
       detect_lines(transients, frame, params.chain_min_dots, params.chain_min_span_px)) {
    if (auto fitted = fit_segment_axis(chain)) out.push_back(*fitted);
  }
  return out;
}

std::vector<DotChain> detect_star_lines(std::span<const StarPoint> stars, std::uint64_t frame) {
  return detect_lines(stars, frame, kStarLineMinDots, kStarLineMinSpan);
}

}  // namespace lumivane::core
