#include "core/analysis/dot_chains.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/support/geometry.hpp"
#include "core/support/medians.hpp"
#include "core/support/numeric.hpp"
#include "core/support/pcg_step.hpp"
#include "core/support/wide_loops.hpp"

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
constexpr float kFlashOverFaint = 4.0f;
constexpr std::size_t kCrowdedFrame = 16;
constexpr float kStepTolerance = 0.25f;
// A row is weighed against the points around it: those within the strip
// either side of its line, its own band left out, tell how many chance
// alone puts in the band. Dots closer along the line than a match radius are
// one place (flecks of one star's halo, a double flash). The search tries
// lines through two of the points, so those two are in the band by
// construction; a row is kept when chance would put the rest there in fewer
// than one search in a hundred, counting every line the search may try.
constexpr float kStripHalfWidth = 50.0f;
constexpr float kPlaceGap = kMatchRadius;
constexpr double kChanceLevel = 0.01;
// A light leaves its dots at a steady beat, so the places of one row follow
// each other at about one spacing (taken as the step between places that
// three in four steps do not exceed, so that double flashes and a
// continuous glow between the dots leave it as it is); a few lost dots make
// a longer step. A gap of many spacings is no lost dot: a faint spot of the
// sky that happens to lie on the row's line far beyond its end, which a
// dark sky holds by the thousand, and which would stretch the row over
// frames the light never reached. The row is the run of places between such
// gaps that holds the most dots.
constexpr float kRunGapSpacings = 6.0f;
constexpr std::uint64_t kStarLineMinDots = 8;
constexpr float kStarLineMinSpan = 250.0f;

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
using SpotGrid = std::unordered_map<CellKey, std::vector<Vec2>, CellHash>;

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
    grid[cell_of(x, y)].push_back({x, y});
  }
  return grid;
}

bool near_in_cell(const SpotGrid& grid, CellKey key, const StarPoint& spot) {
  const auto found = grid.find(key);
  if (found == grid.end()) return false;
  for (const Vec2& p : found->second) {
    const float dx = p.x - spot.x;
    const float dy = p.y - spot.y;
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

// The moved points of one reference frame bucketed by cell in one array,
// the cells of the box their keys span in row order, when that box is small
// enough to hold: a frame's thousands of spots then cost no allocation per
// cell, and a lookup reads the three cells of a row as one run. Far-off
// keys leave the reference to the hash grid.
class DenseSpots {
 public:
  // False when the keys span too large a box.
  bool build(const ReferenceSpots& reference) {
    const std::size_t n = reference.spots.size();
    if (n == 0 || n > kMaxDenseSpots) return false;
    keys_.resize(n);
    moved_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const StarPoint& p = reference.spots[i];
      moved_[i] = {p.x + reference.dx, p.y + reference.dy};
      keys_[i] = cell_of(moved_[i].x, moved_[i].y);
    }
    x0_ = x1_ = keys_[0].cx;
    y0_ = y1_ = keys_[0].cy;
    for (const CellKey& k : keys_) {
      x0_ = std::min(x0_, k.cx);
      x1_ = std::max(x1_, k.cx);
      y0_ = std::min(y0_, k.cy);
      y1_ = std::max(y1_, k.cy);
    }
    // Differences of saturated keys would overflow as signed values.
    const std::uint64_t w = static_cast<std::uint64_t>(x1_) - static_cast<std::uint64_t>(x0_);
    const std::uint64_t h = static_cast<std::uint64_t>(y1_) - static_cast<std::uint64_t>(y0_);
    const std::uint64_t limit = kDenseCellsPerSpot * n + kDenseCellsExtra;
    if (w >= limit || h + 1 > limit / (w + 1)) return false;
    width_ = static_cast<std::size_t>(w + 1);
    const std::size_t cells = width_ * static_cast<std::size_t>(h + 1);
    // Counted two cells on and summed, each cell's start sits one entry on;
    // putting each point there moves that entry to the cell's end, so that
    // afterwards cell c runs from starts_[c] to starts_[c + 1].
    starts_.assign(cells + 2, 0);
    for (const CellKey& k : keys_) ++starts_[cell_index(k.cx, k.cy) + 2];
    for (std::size_t c = 2; c < cells + 2; ++c) starts_[c] += starts_[c - 1];
    points_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      points_[starts_[cell_index(keys_[i].cx, keys_[i].cy) + 1]++] = moved_[i];
    }
    return true;
  }

  // Whether a point lies in the 3 × 3 cells around `key`, the spot's cell,
  // within the match radius of the spot.
  bool matched(CellKey key, const StarPoint& spot) const {
    const CellSpan rows = neighbours_of(key.cy);
    const CellSpan cols = neighbours_of(key.cx);
    const std::int64_t y_lo = std::max(rows.lo, y0_);
    const std::int64_t y_hi = std::min(rows.hi, y1_);
    const std::int64_t x_lo = std::max(cols.lo, x0_);
    const std::int64_t x_hi = std::min(cols.hi, x1_);
    if (y_lo > y_hi || x_lo > x_hi) return false;
    for (std::int64_t cy = y_lo; cy <= y_hi; ++cy) {
      const std::uint32_t end = starts_[cell_index(x_hi, cy) + 1];
      for (std::uint32_t i = starts_[cell_index(x_lo, cy)]; i < end; ++i) {
        const float dx = points_[i].x - spot.x;
        const float dy = points_[i].y - spot.y;
        if (dx * dx + dy * dy <= kMatchRadius * kMatchRadius) return true;
      }
    }
    return false;
  }

 private:
  // The box may hold this many cells per spot and as many again: a frame's
  // spots lie all over it, some tens of cells apart.
  static constexpr std::uint64_t kDenseCellsPerSpot = 64;
  static constexpr std::uint64_t kDenseCellsExtra = std::uint64_t{1} << 20;
  static constexpr std::size_t kMaxDenseSpots = std::size_t{1} << 28;

  std::size_t cell_index(std::int64_t cx, std::int64_t cy) const noexcept {
    return static_cast<std::size_t>(cy - y0_) * width_ + static_cast<std::size_t>(cx - x0_);
  }

  std::vector<CellKey> keys_;
  std::vector<Vec2> moved_;
  std::vector<std::uint32_t> starts_;  // see build
  std::vector<Vec2> points_;
  std::int64_t x0_ = 0, x1_ = 0, y0_ = 0, y1_ = 0;
  std::size_t width_ = 0;
};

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

// The points within the band of `probe` among n; each point's distance is
// computed alone, with the products and sums a scalar loop makes, so the
// count is the same on any register width. Counted in 32 bits, which hold
// eight points a register where 64 bits hold four.
LUMIVANE_WIDE_LOOP
std::uint32_t dot_chain_inliers(const float* __restrict xs, const float* __restrict ys,
                                std::uint32_t n, Probe probe) noexcept {
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < n; ++i) count += probe.holds(xs[i], ys[i]) ? 1u : 0u;
  return count;
}

std::size_t count_inliers(const Pool& pool, const Probe& probe) noexcept {
  constexpr std::size_t kStep = std::size_t{1} << 30;
  std::size_t count = 0;
  for (std::size_t first = 0; first < pool.size(); first += kStep) {
    const auto n = static_cast<std::uint32_t>(std::min(kStep, pool.size() - first));
    count += dot_chain_inliers(pool.xs.data() + first, pool.ys.data() + first, n, probe);
  }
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

// The points' line, if they lie within 1 px of it in RMS. Written so that a
// NaN fails.
std::optional<LineAxis> straight_axis(std::span<const Vec2> points) {
  const auto axis = fit_line_axis(points);
  if (!axis) return std::nullopt;
  float square_sum = 0;
  for (const Vec2& p : points) {
    const float r = axis->across(p);
    square_sum += r * r;
  }
  if (!(std::sqrt(square_sum / static_cast<float>(points.size())) <= kMaxRms)) return std::nullopt;
  return axis;
}

// The chain the pass's best set makes, if it is straight and long enough.
// The tests are written so that a NaN fails them.
std::optional<DotChain> refit_chain(std::vector<Vec2> points, std::uint64_t frame, float min_span) {
  const auto axis = straight_axis(points);
  if (!axis) return std::nullopt;
  std::vector<std::pair<float, Vec2>> by_along;
  by_along.reserve(points.size());
  for (const Vec2& p : points) by_along.emplace_back(axis->along(p), p);
  std::stable_sort(by_along.begin(), by_along.end(),
                   [](const auto& a, const auto& b) { return total_order_less(a.first, b.first); });
  if (!(by_along.back().first - by_along.front().first >= min_span)) return std::nullopt;
  DotChain chain;
  chain.frame = frame;
  chain.points.reserve(by_along.size());
  for (const auto& entry : by_along) chain.points.push_back(entry.second);
  return chain;
}

// The run of `points` (sorted along their line, at positions `along`) with
// the most points and no gap of more than kRunGapSpacings spacings; of runs
// of equal count the first.
std::span<const Vec2> densest_run(std::span<const Vec2> points, std::span<const float> along) {
  std::vector<float> steps;
  for (std::size_t i = 1; i < along.size(); ++i) {
    const float step = along[i] - along[i - 1];
    if (step > kPlaceGap) steps.push_back(step);
  }
  if (steps.empty()) return points;
  const auto quarter = steps.begin() + static_cast<std::ptrdiff_t>(3 * steps.size() / 4);
  std::nth_element(steps.begin(), quarter, steps.end(), total_order_less);
  const float gap = kRunGapSpacings * *quarter;
  std::size_t best_first = 0;
  std::size_t best_count = 0;
  std::size_t first = 0;
  for (std::size_t i = 1; i <= along.size(); ++i) {
    if (i < along.size() && !(along[i] - along[i - 1] > gap)) continue;
    if (i - first > best_count) {
      best_first = first;
      best_count = i - first;
    }
    first = i;
  }
  return points.subspan(best_first, best_count);
}

// The chain cut to its densest run, if that still holds `min_dots` over
// `min_span`.
std::optional<DotChain> chain_run(DotChain chain, std::uint64_t min_dots, float min_span) {
  const auto axis = fit_line_axis(chain.points);
  if (!axis) return std::nullopt;
  std::vector<float> along;
  along.reserve(chain.points.size());
  for (const Vec2& p : chain.points) along.push_back(axis->along(p));
  const std::span<const Vec2> run = densest_run(chain.points, along);
  if (run.size() == chain.points.size()) return chain;
  if (run.size() < min_dots || run.size() < 2) return std::nullopt;
  const float span = axis->along(run.back()) - axis->along(run.front());
  if (!(std::fabs(span) >= min_span)) return std::nullopt;
  chain.points.assign(run.begin(), run.end());
  return chain;
}

// P(X >= k) for X Poisson with mean `lambda`, summed from the k-th term up;
// the terms fall once past the mean, so the sum ends soon. Never above 1.
double poisson_tail(std::size_t k, double lambda) {
  if (!(lambda > 0.0)) return k == 0 ? 1.0 : 0.0;
  if (static_cast<double>(k) <= lambda) return 1.0;
  double term = std::exp(-lambda);
  for (std::size_t i = 1; i <= k; ++i) term *= lambda / static_cast<double>(i);
  double sum = 0.0;
  for (std::size_t i = k; term > sum * 1e-15 && i < k + 1000; ++i) {
    sum += term;
    term *= lambda / static_cast<double>(i + 1);
  }
  return std::min(sum, 1.0);
}

// Whether the row of `members` holds more places than chance would put in
// its band among the points of `pool`, the frame's transients around it.
// Where halo flecks, stars off their drift or noise crowd a strip of the
// frame, chance lines them up more often, so a row there needs more dots.
bool beyond_chance(std::span<const Vec2> members, const Pool& pool) {
  const auto axis = fit_line_axis(members);
  if (!axis) return false;
  std::vector<float> along;
  along.reserve(members.size());
  for (const Vec2& p : members) along.push_back(axis->along(p));
  std::sort(along.begin(), along.end(), total_order_less);
  std::size_t places = 1;
  for (std::size_t i = 1; i < along.size(); ++i) {
    if (along[i] - along[i - 1] > kPlaceGap) ++places;
  }
  std::size_t neighbours = 0;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const float off = std::fabs(axis->across({pool.xs[i], pool.ys[i]}));
    if (off > kBandHalfWidth && off <= kStripHalfWidth) ++neighbours;
  }
  // The strip's density times the band's area along the same line.
  const double lambda = static_cast<double>(neighbours) * kBandHalfWidth /
                        static_cast<double>(kStripHalfWidth - kBandHalfWidth);
  // The search tries no more lines than its attempts, nor than pairs of points.
  const auto n = static_cast<double>(pool.size());
  const double lines = std::min(n * (n - 1.0) / 2.0, double{kMaxPasses} * kAttemptsPerPass);
  const std::size_t beyond_pair = places > 2 ? places - 2 : 0;
  return poisson_tail(beyond_pair, lambda) * lines <= kChanceLevel;
}

// Drops the entries at `taken` (ascending); the rest keep their order.
template <typename T>
void drop_taken(std::vector<T>& values, std::span<const std::size_t> taken) {
  std::size_t next = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (next < taken.size() && taken[next] == i) {
      ++next;
      continue;
    }
    values[kept++] = values[i];
  }
  values.resize(kept);
}

void remove_from_pool(Pool& pool, std::span<const std::size_t> taken) {
  drop_taken(pool.xs, taken);
  drop_taken(pool.ys, taken);
}

}  // namespace

std::vector<StarPoint> find_transient_points(std::span<const StarPoint> spots,
                                             std::span<const ReferenceSpots> references) {
  // Kept by each thread from call to call: the series calls this once a
  // frame, and fresh boxes of a frame's size cost more in page faults than
  // the lookups.
  thread_local std::vector<DenseSpots> dense;
  if (dense.size() < references.size()) dense.resize(references.size());
  std::vector<SpotGrid> sparse;
  std::vector<const DenseSpots*> dense_refs;
  std::vector<const SpotGrid*> sparse_refs;
  for (std::size_t r = 0; r < references.size(); ++r) {
    if (dense[r].build(references[r])) {
      dense_refs.push_back(&dense[r]);
    } else {
      sparse.push_back(build_grid(references[r]));
    }
  }
  for (const SpotGrid& grid : sparse) sparse_refs.push_back(&grid);
  std::vector<StarPoint> out;
  for (const StarPoint& spot : spots) {
    // Which structure holds a reference changes only the lookup, never the
    // cells a spot is compared with.
    const CellKey key = cell_of(spot.x, spot.y);
    const bool seen = std::any_of(dense_refs.begin(), dense_refs.end(),
                                  [&](const DenseSpots* d) { return d->matched(key, spot); }) ||
                      std::any_of(sparse_refs.begin(), sparse_refs.end(),
                                  [&](const SpotGrid* grid) { return matched_in(*grid, spot); });
    if (!seen) out.push_back(spot);
  }
  return out;
}

namespace {

// Whether a search keeps only the rows that stand above chance.
enum class Chance { kIgnored, kWeighed };

std::vector<DotChain> search_lines(std::span<const StarPoint> points, std::uint64_t frame,
                                   std::uint64_t min_dots, float min_span, Chance chance) {
  Pool pool;
  const std::size_t n = std::min(points.size(), kPoolCap);
  pool.xs.reserve(n);
  pool.ys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    pool.xs.push_back(points[i].x);
    pool.ys.push_back(points[i].y);
  }
  // The rows are weighed against the whole pool, not what the passes left.
  const Pool all = chance == Chance::kWeighed ? pool : Pool{};
  PcgDraws draws(pcg_seed_for_frame(frame));
  std::vector<DotChain> out;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (pool.size() == 0 || pool.size() < min_dots) break;
    const std::vector<std::size_t> best = inliers_of(pool, best_probe(pool, draws, min_span));
    if (best.size() < min_dots) break;
    std::vector<Vec2> members;
    members.reserve(best.size());
    for (const std::size_t i : best) members.push_back({pool.xs[i], pool.ys[i]});
    auto chain = refit_chain(std::move(members), frame, min_span);
    if (chain && chance == Chance::kWeighed)
      chain = chain_run(std::move(*chain), min_dots, min_span);
    if (chain) {
      if (chance == Chance::kIgnored || beyond_chance(chain->points, all)) {
        out.push_back(std::move(*chain));
      }
    }
    remove_from_pool(pool, best);
  }
  return out;
}

}  // namespace

std::vector<DotChain> detect_lines(std::span<const StarPoint> points, std::uint64_t frame,
                                   std::uint64_t min_dots, float min_span) {
  return search_lines(points, frame, min_dots, min_span, Chance::kIgnored);
}

std::optional<FittedChain> fit_segment_axis(const DotChain& chain) {
  const auto axis = fit_line_axis(chain.points);
  if (!axis) return std::nullopt;
  float t1 = axis->along(chain.points.front());
  float t2 = t1;
  for (const Vec2& p : chain.points) {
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
                                           std::uint64_t frame, const TrailParams& params) {
  std::vector<FittedChain> out;
  for (const DotChain& chain : search_lines(transients, frame, params.chain_min_dots,
                                            params.chain_min_span_px, Chance::kWeighed)) {
    if (auto fitted = fit_segment_axis(chain)) out.push_back(*fitted);
  }
  return out;
}

namespace {

// A pooled point and the frame it came from.
struct Tagged {
  float x = 0;
  float y = 0;
  float flux = 0;
  std::uint64_t frame = 0;
};

// Where a frame has many transient points, most are faint: noise peaks,
// flecks of a bright star's halo, stars at the ground's edge, enough of them
// to line up by chance. A flash stands far above them; this keeps the points
// at least kFlashOverFaint times as bright as the lower quartile of the
// frame's. A frame with few has no such crowd, and its flashes may be most
// of them: all are kept.
float flux_floor(std::span<const StarPoint> points, std::vector<float>& fluxes) {
  if (points.size() < kCrowdedFrame) return 0.0f;
  fluxes.clear();
  for (const StarPoint& p : points) fluxes.push_back(p.flux);
  const auto quartile = fluxes.begin() + static_cast<std::ptrdiff_t>(fluxes.size() / 4);
  std::nth_element(fluxes.begin(), quartile, fluxes.end(),
                   [](float a, float b) { return total_order_less(a, b); });
  return kFlashOverFaint * *quartile;
}

// The brightest points of the window's frames, brightest first; of equal
// flux the earlier frame first.
std::vector<Tagged> pool_window(std::span<const FrameTransients> window) {
  std::vector<Tagged> all;
  std::vector<float> fluxes;
  for (const FrameTransients& f : window) {
    const float floor = flux_floor(f.points, fluxes);
    for (const StarPoint& p : f.points) {
      if (p.flux >= floor) all.push_back({p.x, p.y, p.flux, f.frame});
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const Tagged& a, const Tagged& b) {
    return total_order_less(b.flux, a.flux);
  });
  if (all.size() > kPoolCap) all.resize(kPoolCap);
  return all;
}

// The members, sorted along the line, that come frame after frame: the
// longest run in which the frame never falls (or, if longer, never rises);
// a stray point of another frame that lies on the line drops out. Marks
// the kept ones.
std::vector<bool> moving_on(std::span<const std::pair<float, std::uint64_t>> by_along) {
  const std::size_t n = by_along.size();
  std::vector<bool> kept(n, false);
  if (n == 0) return kept;
  std::vector<std::size_t> length(n);
  std::vector<std::size_t> before(n);
  std::size_t best_end = 0;
  std::size_t best_length = 0;
  bool best_rising = true;
  for (const bool rising : {true, false}) {
    for (std::size_t k = 0; k < n; ++k) {
      length[k] = 1;
      before[k] = k;
      for (std::size_t j = 0; j < k; ++j) {
        const bool follows = rising ? by_along[j].second <= by_along[k].second
                                    : by_along[j].second >= by_along[k].second;
        if (follows && length[j] + 1 > length[k]) {
          length[k] = length[j] + 1;
          before[k] = j;
        }
      }
      if (length[k] > best_length) {
        best_length = length[k];
        best_end = k;
        best_rising = rising;
      }
    }
    if (rising) {
      // Keep the rising run's chain before the falling pass reuses the arrays.
      std::size_t k = best_end;
      std::fill(kept.begin(), kept.end(), false);
      while (true) {
        kept[k] = true;
        if (before[k] == k) break;
        k = before[k];
      }
    }
  }
  if (!best_rising) {
    std::fill(kept.begin(), kept.end(), false);
    std::size_t k = best_end;
    while (true) {
      kept[k] = true;
      if (before[k] == k) break;
      k = before[k];
    }
  }
  return kept;
}

// A blinking light flashes at a steady beat, so the steps between the
// flashes of one frame are whole multiples of one step (a flash lost on a
// star or to the threshold makes a double step); points that happen to line
// up, along the ground's edge for one, are not. Three in four steps must fit
// within a quarter step.
bool evenly_spaced(std::span<const std::pair<float, std::uint64_t>> run) {
  std::vector<float> steps;
  for (std::size_t k = 1; k < run.size(); ++k) {
    if (run[k].second == run[k - 1].second) steps.push_back(run[k].first - run[k - 1].first);
  }
  if (steps.empty()) return false;
  std::vector<float> sorted = steps;
  const float step = upper_median(sorted);
  if (!(step > 0.0f)) return false;
  std::size_t fitting = 0;
  for (const float g : steps) {
    const float multiple = g / step;
    const float whole = std::round(multiple);
    if (whole >= 1.0f && std::fabs(multiple - whole) <= kStepTolerance) ++fitting;
  }
  return 4 * fitting >= 3 * steps.size();
}

// Where a row's piece in `frame` runs along the line. A flash or two of the
// frame may be lost (on a star, or too faint), yet the light moved on
// between the frame's last flash before and first flash after it: the piece
// reaches to one flash spacing (the median step between flashes of one
// frame) short of the next frames' flashes on either side.
struct PieceSpan {
  float t1 = 0;
  float t2 = 0;
  std::uint64_t dots = 0;
  bool other_frame = false;
};

PieceSpan piece_span(std::span<const std::pair<float, std::uint64_t>> run, std::uint64_t frame) {
  PieceSpan span;
  std::vector<float> steps;
  for (std::size_t k = 0; k < run.size(); ++k) {
    if (k > 0 && run[k].second == run[k - 1].second)
      steps.push_back(run[k].first - run[k - 1].first);
    if (run[k].second != frame) {
      span.other_frame = true;
      continue;
    }
    if (span.dots == 0) span.t1 = run[k].first;
    span.t2 = run[k].first;
    ++span.dots;
  }
  if (span.dots == 0 || steps.empty()) return span;
  const float step = upper_median(steps);
  std::optional<float> below, above;  // the nearest flashes of the next frames
  for (const auto& [t, f] : run) {
    if (f + 1 != frame && f != frame + 1) continue;
    if (t < span.t1) below = below ? std::max(*below, t) : t;
    if (t > span.t2) above = above ? std::min(*above, t) : t;
  }
  if (below) span.t1 = std::min(span.t1, *below + step);
  if (above) span.t2 = std::max(span.t2, *above - step);
  return span;
}

bool in_band(const Segment& s, float x, float y) noexcept {
  const float dx = s.x2 - s.x1;
  const float dy = s.y2 - s.y1;
  const float len2 = dx * dx + dy * dy;
  float t = 0.0f;
  if (len2 > 0.0f) t = std::clamp(((x - s.x1) * dx + (y - s.y1) * dy) / len2, 0.0f, 1.0f);
  const float ex = x - (s.x1 + t * dx);
  const float ey = y - (s.y1 + t * dy);
  const float half = s.width * 0.5f;
  return ex * ex + ey * ey <= half * half;
}

// The piece of `frame` of one pooled row, if the row passes.
std::optional<FittedChain> passing_piece(std::span<const Tagged> members, std::uint64_t frame,
                                         std::uint64_t min_dots, float min_span) {
  std::vector<Vec2> points;
  points.reserve(members.size());
  for (const Tagged& m : members) points.push_back({m.x, m.y});
  const auto axis = straight_axis(points);
  if (!axis) return std::nullopt;
  std::vector<std::pair<float, std::uint64_t>> by_along;
  by_along.reserve(members.size());
  for (std::size_t k = 0; k < members.size(); ++k) {
    by_along.emplace_back(axis->along(points[k]), members[k].frame);
  }
  std::stable_sort(by_along.begin(), by_along.end(),
                   [](const auto& a, const auto& b) { return total_order_less(a.first, b.first); });
  const std::vector<bool> kept = moving_on(by_along);
  std::vector<std::pair<float, std::uint64_t>> run;
  for (std::size_t k = 0; k < by_along.size(); ++k) {
    if (kept[k]) run.push_back(by_along[k]);
  }
  if (run.size() < min_dots || !(run.back().first - run.front().first >= min_span)) {
    return std::nullopt;
  }
  if (!evenly_spaced(run)) return std::nullopt;
  const PieceSpan span = piece_span(run, frame);
  if (span.dots < 2 || !span.other_frame) return std::nullopt;
  const float t1 = span.t1;
  const float t2 = span.t2;
  const float k = axis->offset;
  const float c = axis->cos_t;
  const float sn = axis->sin_t;
  FittedChain piece;
  piece.segment = {k * c - t1 * sn, k * sn + t1 * c, k * c - t2 * sn,
                   k * sn + t2 * c, kChainWidth,     true};
  piece.dots = span.dots;
  return piece;
}

}  // namespace

std::vector<FittedChain> detect_passing_chains(std::span<const FrameTransients> window,
                                               std::uint64_t frame, std::span<const Segment> found,
                                               const TrailParams& params) {
  const std::vector<Tagged> tagged = pool_window(window);
  Pool pool;
  pool.xs.reserve(tagged.size());
  pool.ys.reserve(tagged.size());
  std::vector<std::size_t> origin;  // pool entry → tagged index
  origin.reserve(tagged.size());
  for (std::size_t i = 0; i < tagged.size(); ++i) {
    pool.xs.push_back(tagged[i].x);
    pool.ys.push_back(tagged[i].y);
    origin.push_back(i);
  }
  const std::uint64_t min_dots = params.chain_min_dots;
  const float min_span = params.chain_min_span_px;
  PcgDraws draws(pcg_seed_for_frame(frame));
  std::vector<FittedChain> out;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (pool.size() == 0 || pool.size() < min_dots) break;
    const std::vector<std::size_t> best = inliers_of(pool, best_probe(pool, draws, min_span));
    if (best.size() < min_dots) break;
    std::vector<Tagged> members;
    members.reserve(best.size());
    for (const std::size_t i : best) members.push_back(tagged[origin[i]]);
    if (auto piece = passing_piece(members, frame, min_dots, min_span)) {
      const Segment& s = piece->segment;
      const float mx = (s.x1 + s.x2) * 0.5f;
      const float my = (s.y1 + s.y2) * 0.5f;
      const bool known = std::any_of(found.begin(), found.end(),
                                     [&](const Segment& f) { return in_band(f, mx, my); });
      if (!known) out.push_back(*piece);
    }
    // The pool's entries keep their order, and so does the map to them.
    drop_taken(origin, best);
    remove_from_pool(pool, best);
  }
  return out;
}

std::vector<DotChain> detect_star_lines(std::span<const StarPoint> stars, std::uint64_t frame) {
  return detect_lines(stars, frame, kStarLineMinDots, kStarLineMinSpan);
}

}  // namespace lumivane::core
