#include "core/analysis/track_search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>

#include "core/support/fresh_samples.hpp"
#include "core/support/invariant.hpp"
#include "core/support/medians.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::core {
namespace {

constexpr std::size_t kAngles = 720;
constexpr float kAngleStep = 0.0043633231f;  // π / 720 in single precision
constexpr std::size_t kMaxPeaks = 240;
constexpr std::uint64_t kMinPeakVotes = 60;
constexpr std::size_t kMinCoverage = 120;
constexpr int kDashRunAttempts = 3;
constexpr std::uint64_t kRecurringRadius = 12;
constexpr std::uint64_t kFrameCap = 65535;  // the frame maps are 16-bit
// TrackPoint coordinates are 16-bit, so no point lies beyond this side; the
// maps and the accumulator never need to be larger.
constexpr std::uint32_t kMaxSide = 65536;

// One frame's dash: at least kDashMinPoints points near the line, in a run
// whose neighbours lie at most kDashMaxPointGap apart along it, with at
// least kDashMinDensity points per pixel of span and an interquartile
// lateral spread of at most kDashMaxSpread.
constexpr std::size_t kDashMinPoints = 6;
constexpr float kDashMaxPointGap = 40.0f;
constexpr float kDashMinDensity = 0.25f;
constexpr float kDashMaxSpread = 8.0f;
// The first dash fits of a line: points within kLineDashTolerance of it,
// dashes of at least kLineDashMinSpan.
constexpr float kLineDashTolerance = 5.0f;
constexpr float kLineDashMinSpan = 12.0f;
// A peak's points: within kCoarseBand of its (θ, ρ); those within
// kRefinedBand of the refined line are the line's and leave the vote.
constexpr float kCoarseBand = 6.0f;
constexpr float kRefinedBand = 5.0f;

// A dash run: successive dashes at most kDashRunMaxFrameGap frames
// apart whose middles move more than kDashRunMinShift, at most
// kDashRunSpeedPerLength times the longer dash plus kDashRunSpeedSlack per
// frame, the speed within a factor kDashRunSpeedRatio of the dash run's.
constexpr std::uint64_t kDashRunMaxFrameGap = 3;
constexpr float kDashRunMinShift = 5.0f;
constexpr float kDashRunSpeedPerLength = 2.5f;
constexpr float kDashRunSpeedSlack = 40.0f;
constexpr float kDashRunSpeedRatio = 2.0f;

// Following a dash run beyond its ends: up to kExtendFrames frames away, a
// piece within kExtendTolerance of the dash run's offset whose middle lies
// within kExtendReachScale × the larger of the motion and the dash lengths
// plus kExtendReachSlack of the predicted place, spanning at least
// kExtendSpanScale × the motion, clamped to kExtendMinSpan..kExtendMaxSpan.
constexpr std::uint64_t kExtendFrames = 3;
constexpr float kExtendTolerance = 8.0f;
constexpr float kExtendReachScale = 0.75f;
constexpr float kExtendReachSlack = 20.0f;
constexpr float kExtendSpanScale = 0.6f;
constexpr float kExtendMinSpan = 6.0f;
constexpr float kExtendMaxSpan = 15.0f;

// Judging a dash run: kShortDashesNeeded dashes when their median length is
// under kShortDash, else kLongDashesNeeded; a pair of successive frames
// passes alone when both dashes are at least kLongPairLength and the step
// between their middles is kLongPairMinRatio..kLongPairMaxRatio of the
// longer one. A dash run of at least kOwnExcessDashes dashes before the
// extension is judged by the excess of those alone.
constexpr float kShortDash = 30.0f;
constexpr std::uint64_t kShortDashesNeeded = 5;
constexpr std::uint64_t kLongDashesNeeded = 2;
constexpr float kLongPairLength = 50.0f;
constexpr float kLongPairMinRatio = 0.6f;
constexpr float kLongPairMaxRatio = 1.6f;
constexpr std::size_t kOwnExcessDashes = 3;

// Regrowing a dash towards kRegrowSpeedScale × the track's motion per
// frame, over points within kRegrowTolerance of its axis, in steps of at
// most kRegrowStepScale × that length, and at least kRegrowMinStep.
constexpr float kRegrowSpeedScale = 1.1f;
constexpr float kRegrowTolerance = 8.0f;
constexpr float kRegrowStepScale = 0.5f;
constexpr float kRegrowMinStep = 40.0f;

// A track repeats an earlier one when two of its dashes lie in the same
// frames as the earlier's, their middles at most kRepeatRadius apart.
constexpr float kRepeatRadius = 12.0f;
constexpr int kRepeatedDashes = 2;

// The per-pixel frame maps and the rounded positions along a line.
float along(const Line2& l, float x, float y) { return l.along({x, y}); }
float lateral(const Line2& l, float x, float y) { return l.across({x, y}); }

Line2 line_at_angle(float cx, float cy, float theta) {
  return {{cx, cy}, {std::cos(theta), std::sin(theta)}};
}

float length(const DashFit& d) { return d.along_end - d.along_start; }
float middle(const DashFit& d) { return (d.along_start + d.along_end) * 0.5f; }

// |a − b| of two frame indices, at least 1, as a float divisor.
float frame_step(std::uint64_t a, std::uint64_t b) {
  return static_cast<float>(std::max<std::uint64_t>(a > b ? a - b : b - a, 1));
}

bool by_total_order(float a, float b) { return total_order_less(a, b); }

// fit_track_dash with its scratch lists kept across the many fits of a search.
class DashFitter {
 public:
  std::optional<DashFit> fit(std::span<const TrackPoint> points, std::uint64_t frame,
                             const Line2& line, float centre, float tolerance,
                             std::optional<AlongRange> range, float min_span) {
    collect(points, line, centre, tolerance, range);
    if (near_.size() < kDashMinPoints) return std::nullopt;
    std::stable_sort(near_.begin(), near_.end(),
                     [](const Near& a, const Near& b) { return total_order_less(a.t, b.t); });
    const PointRun run = widest_point_run();
    if (run.end == run.begin) return std::nullopt;
    const std::size_t k = run.end - run.begin;
    if (min_span > run.span || run.span * kDashMinDensity > static_cast<float>(k))
      return std::nullopt;
    offsets_.clear();
    excess_.clear();
    for (std::size_t i = run.begin; i < run.end; ++i) {
      offsets_.push_back(near_[i].u);
      excess_.push_back(near_[i].excess);
    }
    std::sort(offsets_.begin(), offsets_.end(), by_total_order);
    if (offsets_[3 * k / 4] - offsets_[k / 4] > kDashMaxSpread) return std::nullopt;
    return DashFit{
        frame, k, near_[run.begin].t, near_[run.end - 1].t, offsets_[k / 2], upper_median(excess_)};
  }

 private:
  struct Near {
    float t;
    float u;
    float excess;
  };
  struct PointRun {
    std::size_t begin = 0;
    std::size_t end = 0;
    float span = 0;
  };

  void collect(std::span<const TrackPoint> points, const Line2& line, float centre, float tolerance,
               std::optional<AlongRange> range) {
    near_.clear();
    for (const TrackPoint& p : points) {
      const float x = p.x;
      const float y = p.y;
      const float u = lateral(line, x, y);
      if (!(std::fabs(u - centre) <= tolerance)) continue;
      const float t = along(line, x, y);
      if (range && !(range->lo <= t && t <= range->hi)) continue;
      near_.push_back({t, u, static_cast<float>(p.excess)});
    }
  }

  // The run of points (at most kDashMaxPointGap apart along the line) of the largest span; a
  // later run wins only with a strictly larger span, and none of span 0.
  PointRun widest_point_run() const {
    PointRun best;
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= near_.size(); ++i) {
      if (i < near_.size() && !(near_[i].t - near_[i - 1].t > kDashMaxPointGap)) continue;
      const float span = near_[i - 1].t - near_[begin].t;
      if (span > best.span) best = {begin, i, span};
      begin = i;
    }
    return best;
  }

  std::vector<Near> near_;
  std::vector<float> offsets_;
  std::vector<float> excess_;
};

// ---- The point lists inside the series area ----

// Views of the lists with every point inside width × height; a list with
// points outside gets a trimmed copy. Points of frames of another size would
// otherwise index outside the per-pixel maps.
class AreaLists {
 public:
  AreaLists(std::span<const std::vector<TrackPoint>> lists, std::uint32_t width,
            std::uint32_t height)
      : trimmed_(lists.size()) {
    views_.reserve(lists.size());
    for (std::size_t f = 0; f < lists.size(); ++f) {
      const auto& list = lists[f];
      const auto inside = [&](const TrackPoint& p) { return p.x < width && p.y < height; };
      if (std::all_of(list.begin(), list.end(), inside)) {
        views_.emplace_back(list);
        continue;
      }
      std::copy_if(list.begin(), list.end(), std::back_inserter(trimmed_[f]), inside);
      views_.emplace_back(trimmed_[f]);
    }
  }

  std::span<const std::span<const TrackPoint>> views() const { return views_; }
  bool empty() const {
    return std::all_of(views_.begin(), views_.end(), [](const auto& v) { return v.empty(); });
  }

 private:
  std::vector<std::vector<TrackPoint>> trimmed_;
  std::vector<std::span<const TrackPoint>> views_;
};

// ---- Pixel statistics and the recurring zone ----

// The statistics of one pixel with a point in some frame.
struct LitPixel {
  std::size_t index = 0;    // y × width + x
  std::uint8_t hits = 0;    // frames with a point there, saturating at 255
  std::uint16_t first = 0;  // smallest such frame (capped at 65535)
  std::uint16_t last = 0;   // largest such frame (same cap)
};

// The lit pixels in row order. Candidate points are sparse, so the counts
// come from sorting one key per point (pixel index, then frame) rather than
// from three full-size maps; the values are the same.
std::vector<LitPixel> lit_pixels(std::span<const std::span<const TrackPoint>> lists,
                                 std::uint32_t width) {
  std::vector<std::uint64_t> keys;
  for (std::size_t f = 0; f < lists.size(); ++f) {
    const std::uint64_t frame = std::min<std::uint64_t>(f, kFrameCap);
    for (const TrackPoint& p : lists[f]) {
      keys.push_back((std::uint64_t{p.y} * width + p.x) << 16 | frame);
    }
  }
  std::sort(keys.begin(), keys.end());
  std::vector<LitPixel> out;
  for (const std::uint64_t key : keys) {
    const std::size_t index = key >> 16;
    const auto frame = static_cast<std::uint16_t>(key & 0xffff);
    if (out.empty() || out.back().index != index) {
      out.push_back({index, 1, frame, frame});
      continue;
    }
    LitPixel& px = out.back();
    if (px.hits < 255) ++px.hits;
    px.last = frame;  // the keys of a pixel come in frame order
  }
  return out;
}

// A pixel that lit up in at least three frames spread over a stretch longer
// by more than two frames than its hit count: flicker, not an object that
// sits on it for a few consecutive frames.
bool recurring(const LitPixel& px) {
  const std::int64_t h = px.hits;
  return h > 2 && h + 2 < std::int64_t{px.last} + 1 - std::int64_t{px.first};
}

// The recurring pixels, row by row, to ask whether a pixel lies within 12
// (square neighbourhood) of one. They are few, so a look through the 25 rows
// around a pixel costs far less than a frame-sized map dilated by 12 would.
class RecurringZone {
 public:
  RecurringZone(std::span<const LitPixel> lit, std::uint32_t width, std::uint32_t height)
      : width_(width), height_(height) {
    if (std::none_of(lit.begin(), lit.end(), recurring)) return;
    row_start_.assign(std::size_t{height} + 1, 0);
    // The lit pixels come in row order, so each row's columns come sorted.
    for (const LitPixel& px : lit) {
      if (!recurring(px)) continue;
      columns_.push_back(static_cast<std::uint32_t>(px.index % width));
      row_start_[px.index / width + 1] = columns_.size();
    }
    for (std::size_t y = 1; y < row_start_.size(); ++y) {
      row_start_[y] = std::max(row_start_[y], row_start_[y - 1]);
    }
  }

  bool holds(std::size_t index) const {
    if (columns_.empty()) return false;
    const std::size_t x = index % width_;
    const std::size_t y = index / width_;
    const std::size_t x_lo = x > kRecurringRadius ? x - kRecurringRadius : 0;
    const std::size_t y_lo = y > kRecurringRadius ? y - kRecurringRadius : 0;
    const std::size_t y_hi = std::min<std::size_t>(y + kRecurringRadius, height_ - 1);
    for (std::size_t ny = y_lo; ny <= y_hi; ++ny) {
      const auto first = columns_.begin() + static_cast<std::ptrdiff_t>(row_start_[ny]);
      const auto last = columns_.begin() + static_cast<std::ptrdiff_t>(row_start_[ny + 1]);
      const auto it = std::lower_bound(first, last, x_lo);
      if (it != last && *it <= x + kRecurringRadius) return true;
    }
    return false;
  }

 private:
  std::size_t width_;
  std::size_t height_;
  std::vector<std::uint32_t> columns_;  // the recurring pixels' columns, in row order
  std::vector<std::size_t> row_start_;  // where each row's columns start; empty: none recur
};

struct PixelMaps {
  std::vector<LitPixel> lit;
  std::vector<std::uint8_t> in_zone;  // per lit pixel

  // Whether the lit pixel at `index` lies in the zone.
  bool zoned(std::size_t index) const {
    const auto it =
        std::lower_bound(lit.begin(), lit.end(), index,
                         [](const LitPixel& px, std::size_t i) { return px.index < i; });
    invariant(it != lit.end() && it->index == index, "zone asked about a pixel that is not lit");
    return in_zone[static_cast<std::size_t>(it - lit.begin())] != 0;
  }
};

PixelMaps pixel_maps(std::span<const std::span<const TrackPoint>> lists, std::uint32_t width,
                     std::uint32_t height) {
  PixelMaps maps;
  maps.lit = lit_pixels(lists, width);
  const RecurringZone zone(maps.lit, width, height);
  maps.in_zone.resize(maps.lit.size());
  for (std::size_t i = 0; i < maps.lit.size(); ++i) {
    maps.in_zone[i] = zone.holds(maps.lit[i].index) ? 1 : 0;
  }
  return maps;
}

// ---- The Hough accumulator ----

// One voting pixel per candidate pixel outside the recurring zone, in row
// order, with its fixed jitter.
struct VotePoints {
  std::vector<float> x;
  std::vector<float> y;
  std::vector<float> jitter;
  std::vector<std::uint8_t> alive;

  std::size_t size() const { return x.size(); }
};

// A fixed function of the pixel, so that withdrawing a point's votes hits
// exactly the counters it raised.
float vote_jitter(float x, float y) {
  const auto xi = saturating_cast<std::uint32_t>(x);
  const auto yi = saturating_cast<std::uint32_t>(y);
  const std::uint32_t h = (xi * 73856093u) ^ (yi * 19349663u);
  return static_cast<float>(h % 1000u) / 1000.0f - 0.5f;
}

VotePoints vote_points(const PixelMaps& maps, std::uint32_t width) {
  VotePoints v;
  for (std::size_t i = 0; i < maps.lit.size(); ++i) {
    if (maps.in_zone[i] != 0) continue;
    const LitPixel& px = maps.lit[i];
    const auto x = static_cast<float>(px.index % width);
    const auto y = static_cast<float>(px.index / width);
    v.x.push_back(x);
    v.y.push_back(y);
    v.jitter.push_back(vote_jitter(x, y));
  }
  v.alive.assign(v.x.size(), 1);
  return v;
}

struct Cell {
  std::uint64_t votes = 0;  // the three-bin sum
  std::size_t angle = 0;
  std::size_t bin = 0;
};

// The counters of every angle, one row per angle. The angles are independent,
// so each pass over them runs rows on the pool; the counts are integers, so
// they do not depend on how the rows were split.
class Accumulator {
 public:
  // The votes of every point, counted at once: the rows are zeroed and
  // faulted in by the threads that fill them, not by one thread beforehand.
  Accumulator(std::uint32_t width, std::uint32_t height, const VotePoints& points) {
    const std::uint64_t squares = std::uint64_t{width} * width + std::uint64_t{height} * height;
    radius_ = saturating_cast<std::int32_t>(std::floor(std::sqrt(static_cast<float>(squares)))) + 2;
    bins_ = 2 * static_cast<std::size_t>(radius_) + 1;
    for (std::size_t k = 0; k < kAngles; ++k) {
      const float theta = static_cast<float>(k) * kAngleStep;
      cos_[k] = std::cos(theta);
      sin_[k] = std::sin(theta);
    }
    counts_.resize(kAngles * bins_);
    row_best_.resize(kAngles);
    vote(points);
  }

  float cos_at(std::size_t k) const { return cos_[k]; }
  float sin_at(std::size_t k) const { return sin_[k]; }
  // The ρ of distance bin b.
  float rho_of(std::size_t bin) const {
    return static_cast<float>(static_cast<std::int64_t>(bin) - radius_);
  }

  // Takes back the votes of the given points (a counter already at 0 stays
  // there) and notes the rows whose best cell they touched. Angle by angle,
  // like the voting: one point's 720 counters lie in 720 rows far apart.
  // Decrements that stop at 0 give the same counters in any order.
  void withdraw(const VotePoints& points, std::span<const std::size_t> which) {
    gather_x_.clear();
    gather_y_.clear();
    gather_j_.clear();
    for (const std::size_t i : which) {
      gather_x_.push_back(points.x[i]);
      gather_y_.push_back(points.y[i]);
      gather_j_.push_back(points.jitter[i]);
    }
    const std::size_t n = which.size();
    parallel_rows(kAngles, [&](std::size_t k0, std::size_t k1) {
      BinScratch scratch(n);
      for (std::size_t k = k0; k < k1; ++k) {
        bins_of(gather_x_.data(), gather_y_.data(), gather_j_.data(), n, k, scratch);
        std::uint32_t* row = counts_.data() + k * bins_;
        RowBest& best = row_best_[k];
        for (const std::uint32_t b : scratch.bins) {
          if (row[b] > 0) --row[b];
          if (b + 1 >= best.bin && b <= best.bin + 1) best.stale = true;
        }
      }
    });
  }

  // The first cell, angles then bins ascending, with the largest three-bin
  // sum. Only the rows whose best cell lost votes are scanned again: in any
  // other row the best cell keeps its sum while the others can only lose.
  Cell peak() {
    parallel_rows(kAngles, [&](std::size_t k0, std::size_t k1) {
      for (std::size_t k = k0; k < k1; ++k) {
        if (row_best_[k].stale) row_best_[k] = best_in_row(k);
      }
    });
    Cell best;
    for (std::size_t k = 0; k < kAngles; ++k) {
      if (k == 0 || row_best_[k].votes > best.votes)
        best = {row_best_[k].votes, k, row_best_[k].bin};
    }
    return best;
  }

 private:
  struct RowBest {
    std::uint64_t votes = 0;
    std::size_t bin = 1;
    bool stale = false;
  };

  // The ρ values and bins of one block of angles, one point after another.
  struct BinScratch {
    explicit BinScratch(std::size_t n) : rho(n), bins(n) {}
    std::vector<float> rho;
    std::vector<std::uint32_t> bins;
  };

  // Every point votes once per angle. Angle by angle, so that the counters
  // being raised are one row that stays in cache.
  void vote(const VotePoints& points) {
    const std::size_t n = points.size();
    parallel_rows(kAngles, [&](std::size_t k0, std::size_t k1) {
      BinScratch scratch(n);
      for (std::size_t k = k0; k < k1; ++k) {
        std::uint32_t* row = counts_.data() + k * bins_;
        std::fill_n(row, bins_, 0u);
        bins_of(points.x.data(), points.y.data(), points.jitter.data(), n, k, scratch);
        for (const std::uint32_t b : scratch.bins) ++row[b];
        row_best_[k] = best_in_row(k);
      }
    });
  }

  // ρ = round(x cos θ + y sin θ + jitter), halves away from zero, shifted to
  // a bin: the products and sums first in a loop that vectorises, then the
  // rounding. Truncation plus the exact fractional part equals std::round.
  // No point of the area reaches beyond ±R; the clamp only keeps the index
  // inside the row whatever the input.
  void bins_of(const float* xs, const float* ys, const float* js, std::size_t n, std::size_t k,
               BinScratch& scratch) const {
    const float c = cos_[k];
    const float s = sin_[k];
    float* rho = scratch.rho.data();
    std::uint32_t* out = scratch.bins.data();
    for (std::size_t i = 0; i < n; ++i) rho[i] = xs[i] * c + ys[i] * s + js[i];
    const std::int32_t r = radius_;
    for (std::size_t i = 0; i < n; ++i) {
      std::int32_t q = saturating_cast<std::int32_t>(rho[i]);
      const float frac = rho[i] - static_cast<float>(q);
      q += static_cast<std::int32_t>(frac >= 0.5f) - static_cast<std::int32_t>(frac <= -0.5f);
      q = std::min(std::max(q, -r), r);
      out[i] = static_cast<std::uint32_t>(q + r);
    }
  }

  // The three-bin sums of one row in blocks: a block's maximum is found with
  // a plain loop, and only a block that beats the best so far is searched
  // for its first cell with that sum.
  RowBest best_in_row(std::size_t k) const {
    constexpr std::size_t kBlock = 256;
    const std::uint32_t* row = counts_.data() + k * bins_;
    RowBest best;
    best.votes = std::uint64_t{row[0]} + row[1] + row[2];
    for (std::size_t b0 = 1; b0 + 1 < bins_; b0 += kBlock) {
      const std::size_t b1 = std::min(b0 + kBlock, bins_ - 1);
      std::uint32_t top = 0;
      for (std::size_t b = b0; b < b1; ++b) top = std::max(top, row[b - 1] + row[b] + row[b + 1]);
      if (top <= best.votes) continue;
      std::size_t b = b0;
      while (row[b - 1] + row[b] + row[b + 1] != top) ++b;
      best.votes = top;
      best.bin = b;
    }
    return best;
  }

  std::int32_t radius_ = 0;
  std::size_t bins_ = 0;
  std::array<float, kAngles> cos_{};
  std::array<float, kAngles> sin_{};
  // kAngles × bins_, written by vote(); at 24 MP some 40 MB, placed on huge
  // pages so that its first touch takes a few dozen faults, not ten thousand.
  std::vector<std::uint32_t, UninitAllocator<std::uint32_t>> counts_;
  std::vector<RowBest> row_best_;
  std::vector<float> gather_x_;
  std::vector<float> gather_y_;
  std::vector<float> gather_j_;
};

// ---- Dash runs along one line ----

// The dash run of successive frames that move steadily one way.
struct DashRunState {
  bool has_speed = false;
  float speed = 0;
  int direction = 0;
};

bool extends_dash_run(const DashFit& l, const DashFit& j, DashRunState& state) {
  if (!(j.frame > l.frame) || j.frame - l.frame > kDashRunMaxFrameGap) return false;
  const float gap = static_cast<float>(j.frame - l.frame);
  const float delta = middle(j) - middle(l);
  if (!(std::fabs(delta) > kDashRunMinShift)) return false;
  const int direction = delta > 0.0f ? 1 : -1;
  const float v = std::fabs(delta) / gap;
  if (!(v <= kDashRunSpeedPerLength * at_least(length(l), length(j)) + kDashRunSpeedSlack))
    return false;
  if (state.has_speed &&
      (v / state.speed > kDashRunSpeedRatio || state.speed / v > kDashRunSpeedRatio))
    return false;
  if (state.direction != 0 && direction != state.direction) return false;
  state = {true, v, direction};
  return true;
}

// The longest dash run of the list; an equally long later one does not replace it.
std::vector<DashFit> best_dash_run(std::span<const DashFit> dashes) {
  std::vector<DashFit> best;
  if (dashes.empty()) return best;
  std::vector<DashFit> current{dashes.front()};
  DashRunState state;
  for (std::size_t j = 1; j < dashes.size(); ++j) {
    if (extends_dash_run(current.back(), dashes[j], state)) {
      current.push_back(dashes[j]);
      continue;
    }
    if (current.size() > best.size()) best = current;
    current.assign(1, dashes[j]);
    state = {};
  }
  if (current.size() > best.size()) best = std::move(current);
  return best;
}

struct Search {
  std::span<const std::span<const TrackPoint>> lists;  // full lists, inside the area
  const TrailParams& params;
  DashFitter& fitter;
  Line2 line;
};

// Follows the dash run into the frames beyond one end, where its dash may be
// too faint for the first fits: a piece near the predicted place, in the
// frame's full list.
void extend_side(std::vector<DashFit>& dash_run, bool forward, const Search& s) {
  const std::uint64_t frames = s.lists.size();
  while (dash_run.size() >= 2) {
    const DashFit end = forward ? dash_run.back() : dash_run.front();
    const DashFit next = forward ? dash_run[dash_run.size() - 2] : dash_run[1];
    const float w = (middle(end) - middle(next)) / frame_step(end.frame, next.frame);
    const float half =
        kExtendReachScale * at_least(std::fabs(w), at_least(length(next), length(end))) +
        kExtendReachSlack;
    const float span =
        at_least(at_most(kExtendSpanScale * std::fabs(w), kExtendMaxSpan), kExtendMinSpan);
    bool grown = false;
    for (std::uint64_t k = 1; k <= kExtendFrames && !grown; ++k) {
      if (!forward && end.frame < k) break;
      const std::uint64_t target = forward ? end.frame + k : end.frame - k;
      if (target >= frames) break;
      const float m = middle(end) + static_cast<float>(k) * w;
      const auto piece = s.fitter.fit(s.lists[target], target, s.line, end.offset, kExtendTolerance,
                                      AlongRange{m - half, m + half}, span);
      if (!piece) continue;
      if (forward) {
        dash_run.push_back(*piece);
      } else {
        dash_run.insert(dash_run.begin(), *piece);
      }
      grown = true;
    }
    if (!grown) return;
  }
}

bool long_pair(std::span<const DashFit> dash_run) {
  if (dash_run.size() != 2 || dash_run[1].frame != dash_run[0].frame + 1) return false;
  const float a = length(dash_run[0]);
  const float b = length(dash_run[1]);
  if (!(a >= kLongPairLength && b >= kLongPairLength)) return false;
  const float ratio =
      std::fabs(middle(dash_run[1]) - middle(dash_run[0])) / at_least(at_least(a, b), 1.0f);
  return ratio >= kLongPairMinRatio && ratio <= kLongPairMaxRatio;
}

std::uint64_t needed_dashes(std::span<const DashFit> dash_run, std::uint64_t track_min_dashes) {
  std::vector<float> lengths;
  for (const DashFit& d : dash_run) lengths.push_back(length(d));
  const std::uint64_t needed =
      upper_median(lengths) < kShortDash ? kShortDashesNeeded : kLongDashesNeeded;
  return std::max(needed, track_min_dashes);
}

float median_excess(std::span<const DashFit> dashes) {
  std::vector<float> values;
  for (const DashFit& d : dashes) values.push_back(d.excess);
  return upper_median(values);
}

// The expected length of dash i: its distance per frame to its neighbours.
float local_speed(std::span<const DashFit> dashes, std::size_t i) {
  float speed = 0;
  const auto towards = [&](std::size_t j) {
    return std::fabs(middle(dashes[i]) - middle(dashes[j])) /
           frame_step(dashes[i].frame, dashes[j].frame);
  };
  if (i > 0) speed = at_least(speed, towards(i - 1));
  if (i + 1 < dashes.size()) speed = at_least(speed, towards(i + 1));
  return speed;
}

// Grows a dash that is shorter than the track's motion towards that length
// over the points of its frame near its axis; the first fits cut dashes at
// faint stretches.
DashFit regrow(const DashFit& dash, float speed, const Search& s, std::vector<float>& positions) {
  const float expected = speed > 0.0f ? kRegrowSpeedScale * speed : length(dash);
  if (length(dash) >= expected) return dash;
  positions.clear();
  for (const TrackPoint& p : s.lists[dash.frame]) {
    const float x = p.x;
    const float y = p.y;
    if (std::fabs(lateral(s.line, x, y) - dash.offset) <= kRegrowTolerance)
      positions.push_back(along(s.line, x, y));
  }
  std::sort(positions.begin(), positions.end(), by_total_order);
  const float step = at_least(kRegrowStepScale * expected, kRegrowMinStep);
  DashFit grown = dash;
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    const float x = *it;
    if (x < grown.along_start && grown.along_start - x <= step && grown.along_end - x <= expected) {
      grown.along_start = x;
    }
  }
  for (const float x : positions) {
    if (x - grown.along_end <= step && x - grown.along_start <= expected && x > grown.along_end) {
      grown.along_end = x;
    }
  }
  return grown;
}

std::vector<TrackDash> track_dashes(std::span<const DashFit> dashes, const Search& s) {
  std::vector<TrackDash> out;
  std::vector<float> positions;
  const Line2& l = s.line;
  const Vec2 n = l.normal();
  for (std::size_t i = 0; i < dashes.size(); ++i) {
    const DashFit d = regrow(dashes[i], local_speed(dashes, i), s, positions);
    const Vec2 start = l.at(d.along_start);
    const Vec2 end = l.at(d.along_end);
    out.push_back(TrackDash{d.frame, d.points, start.x + d.offset * n.x, start.y + d.offset * n.y,
                            end.x + d.offset * n.x, end.y + d.offset * n.y, d.excess});
  }
  return out;
}

// Whether kRepeatedDashes of the new dashes repeat dashes of an earlier
// track: same frame, middles at most kRepeatRadius apart.
bool repeats(std::span<const TrackDash> fresh, const FoundTrack& earlier) {
  int shared = 0;
  for (const TrackDash& a : fresh) {
    for (const TrackDash& b : earlier.dashes) {
      if (a.frame != b.frame) continue;
      const float dx = (a.x1 + a.x2) / 2.0f - (b.x1 + b.x2) / 2.0f;
      const float dy = (a.y1 + a.y2) / 2.0f - (b.y1 + b.y2) / 2.0f;
      if (dx * dx + dy * dy <= kRepeatRadius * kRepeatRadius) {
        ++shared;
        break;
      }
    }
    if (shared >= kRepeatedDashes) return true;
  }
  return false;
}

bool has_frame(std::span<const DashFit> dashes, std::uint64_t frame) {
  return std::any_of(dashes.begin(), dashes.end(),
                     [&](const DashFit& d) { return d.frame == frame; });
}

// One dash run attempt on the line's remaining dashes. Takes the frames of the
// dash run it judged (and of the lone dashes) out of `dashes` whatever the
// outcome; false when there was no dash run to judge.
bool dash_run_attempt(std::vector<DashFit>& dashes, const Search& s,
                      std::vector<FoundTrack>& found) {
  std::vector<DashFit> dash_run = best_dash_run(dashes);
  if (dash_run.empty()) return false;
  const std::vector<DashFit> unextended = dash_run;
  extend_side(dash_run, true, s);
  extend_side(dash_run, false, s);

  const float lone_len = s.params.lone_min_len_px;
  const bool accepted =
      dash_run.size() >= needed_dashes(dash_run, s.params.track_min_dashes) || long_pair(dash_run);
  std::vector<DashFit> lone;
  if (!accepted) {
    for (const DashFit& d : dashes) {
      if (length(d) >= lone_len) lone.push_back(d);
    }
  }
  std::erase_if(dashes, [&](const DashFit& d) {
    return has_frame(dash_run, d.frame) || has_frame(lone, d.frame);
  });
  if (!accepted && lone.empty()) return true;

  const std::vector<DashFit>& kept = accepted ? dash_run : lone;
  const float excess =
      median_excess(accepted && unextended.size() >= kOwnExcessDashes ? unextended : kept);
  if (excess < s.params.track_min_excess) return true;
  FoundTrack track{track_dashes(kept, s), excess};
  const bool duplicate = std::any_of(found.begin(), found.end(), [&](const FoundTrack& earlier) {
    return repeats(track.dashes, earlier);
  });
  if (!duplicate) found.push_back(std::move(track));
  return true;
}

// ---- The peak loop ----

// The alive vote points with |distance(x, y)| ≤ limit, in order. The
// distances are taken first over all points in a loop that vectorises.
template <class Distance>
void alive_near(const VotePoints& v, float limit, Distance distance, std::vector<float>& scratch,
                std::vector<std::size_t>& out) {
  scratch.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) scratch[i] = distance(v.x[i], v.y[i]);
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v.alive[i] && std::fabs(scratch[i]) <= limit) out.push_back(i);
  }
}

// The least-squares line through `coarse`, the points near the peak's (θ, ρ),
// about their centre summed share by share.
Line2 refined_line(const VotePoints& v, std::span<const std::size_t> coarse) {
  const auto count = static_cast<float>(coarse.size());
  float cx = 0;
  float cy = 0;
  for (const std::size_t i : coarse) {
    cx += v.x[i] / count;
    cy += v.y[i] / count;
  }
  const SecondMoments<float> m = second_moments(
      coarse, cx, cy, [&](std::size_t i) { return v.x[i]; }, [&](std::size_t i) { return v.y[i]; });
  return line_at_angle(cx, cy, m.direction_angle());
}

std::size_t coverage(const VotePoints& v, const Line2& line, std::span<const std::size_t> points) {
  std::vector<std::int64_t> rounded;
  rounded.reserve(points.size());
  for (const std::size_t i : points)
    rounded.push_back(round_half_away(along(line, v.x[i], v.y[i])));
  std::sort(rounded.begin(), rounded.end());
  return static_cast<std::size_t>(std::unique(rounded.begin(), rounded.end()) - rounded.begin());
}

std::vector<DashFit> line_dashes(std::span<const std::vector<TrackPoint>> filtered,
                                 const Line2& line, DashFitter& fitter) {
  std::vector<DashFit> dashes;
  for (std::size_t f = 0; f < filtered.size(); ++f) {
    if (auto d = fitter.fit(filtered[f], f, line, 0.0f, kLineDashTolerance, std::nullopt,
                            kLineDashMinSpan)) {
      dashes.push_back(*d);
    }
  }
  return dashes;
}

std::vector<std::vector<TrackPoint>> filtered_lists(
    std::span<const std::span<const TrackPoint>> lists, const PixelMaps& maps,
    std::uint32_t width) {
  std::vector<std::vector<TrackPoint>> out(lists.size());
  for (std::size_t f = 0; f < lists.size(); ++f) {
    for (const TrackPoint& p : lists[f]) {
      if (!maps.zoned(std::size_t{p.y} * width + p.x)) out[f].push_back(p);
    }
  }
  return out;
}

}  // namespace

std::optional<DashFit> fit_track_dash(std::span<const TrackPoint> points, std::uint64_t frame,
                                      const Line2& line, float centre, float tolerance,
                                      std::optional<AlongRange> range, float min_span) {
  DashFitter fitter;
  return fitter.fit(points, frame, line, centre, tolerance, range, min_span);
}

std::vector<FoundTrack> search_tracks(std::span<const std::vector<TrackPoint>> lists,
                                      std::uint32_t width, std::uint32_t height,
                                      const TrailParams& params) {
  if (width == 0 || height == 0 || lists.size() < 2) return {};
  width = std::min(width, kMaxSide);
  height = std::min(height, kMaxSide);
  const AreaLists area(lists, width, height);
  if (area.empty()) return {};

  VotePoints votes;
  std::vector<std::vector<TrackPoint>> filtered;
  {
    const PixelMaps maps = pixel_maps(area.views(), width, height);
    filtered = filtered_lists(area.views(), maps, width);
    votes = vote_points(maps, width);
  }
  if (votes.size() == 0) return {};

  Accumulator acc(width, height, votes);
  DashFitter fitter;
  std::vector<FoundTrack> found;
  std::vector<std::size_t> coarse;
  std::vector<std::size_t> line_points;
  std::vector<float> distances;
  for (std::size_t peak_no = 0; peak_no < kMaxPeaks; ++peak_no) {
    const Cell peak = acc.peak();
    if (peak.votes < kMinPeakVotes) break;
    const float c = acc.cos_at(peak.angle);
    const float s = acc.sin_at(peak.angle);
    const float rho = acc.rho_of(peak.bin);
    alive_near(
        votes, kCoarseBand, [&](float x, float y) { return x * c + y * s - rho; }, distances,
        coarse);
    if (coarse.empty()) break;
    const Line2 line = refined_line(votes, coarse);
    alive_near(
        votes, kRefinedBand, [&](float x, float y) { return lateral(line, x, y); }, distances,
        line_points);
    const std::size_t covered = coverage(votes, line, line_points);
    for (const std::size_t i : line_points) votes.alive[i] = 0;
    acc.withdraw(votes, line_points);
    if (covered < kMinCoverage) continue;
    std::vector<DashFit> dashes = line_dashes(filtered, line, fitter);
    const Search search{area.views(), params, fitter, line};
    for (int attempt = 0; attempt < kDashRunAttempts; ++attempt) {
      if (!dash_run_attempt(dashes, search, found)) break;
    }
  }
  return found;
}

}  // namespace lumivane::core
