#include "core/analysis/trail_removal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/analysis/segment_contrast.hpp"
#include "core/analysis/star_shift.hpp"
#include "core/neighbourhood.hpp"
#include "core/support/flood_fill.hpp"
#include "core/support/medians.hpp"
#include "core/support/numeric.hpp"

namespace lumivane::core {
namespace {

constexpr float kContextExtra = 48.0f;
// Pixels the candidate range of a band row keeps beyond the exact reach, so
// that float rounding in the per-pixel test never falls outside it: 2, and
// more for end points so far out that a float's step is no longer small.
constexpr double kCandidateSlack = 2.0;
constexpr double kSlackPerMagnitude = 1.0 / 65536.0;
constexpr std::int64_t kNoiseBlock = 8;
constexpr float kMinAgreeLimit = 1200.0f;
constexpr float kLowestExcess = -3.4028235e38f;
constexpr float kShortDiagonal = 80.0f;
constexpr std::size_t kMaxDashPixels = 3000;
constexpr std::size_t kMinShortForScale = 5;
constexpr float kDashExtra = 6.0f;
constexpr float kMinDashLimit = 12.0f;
constexpr float kMaxDashLimit = 60.0f;
constexpr float kDefaultDashLimit = 24.0f;
constexpr std::int64_t kEndReach = 3;    // the 7 × 7 end windows
constexpr std::int64_t kAgreeReach = 2;  // the 5 × 5 agreement window
constexpr std::int64_t kTile = 16;
constexpr std::int64_t kTileStep = 4;
constexpr std::int64_t kTilePoints =
    13;  // per side, from 16 before the tile to 32 after its corner
constexpr std::size_t kMinTilePoints = 20;

// The star guide: neighbour offsets per block of the frame, each matched on
// the block widened by a margin so that enough stars take part.
constexpr std::int64_t kGuideBlock = 64;
constexpr std::int64_t kGuideMargin = 64;
constexpr std::int64_t kMaxGuideReach = 2;
// Then per 16 × 16 piece, from the stars within 12 px of it, the arc beside
// the trail among them, within 2 px of the block's offset: the sky turns, so
// the offset drifts across a block.
constexpr std::int64_t kGuidePiece = 16;
constexpr std::int64_t kPieceMargin = 12;
constexpr std::int32_t kPieceReach = 2;
// How far along the trail its own light is read beside a crossing arc.
constexpr float kTrailStep = 8.0f;

constexpr std::uint8_t kDeep = 1;
constexpr std::uint8_t kVisited = 2;
constexpr std::uint8_t kSpared = 4;

// The frame, its same-size neighbours and the frame's grid, whose signed
// coordinates let window offsets step outside.
struct Scene {
  const Frame& frame;
  std::span<const Frame* const> same;
  PixelGrid grid;
};

inline std::uint16_t brightness(const Frame& frame, std::size_t pixel) noexcept {
  const std::uint16_t* px = frame.rgb().data() + pixel * 3;
  return std::max(px[0], std::max(px[1], px[2]));
}

// A segment to cut with what its band test needs.
struct Cut {
  Segment s;
  float dx = 0;
  float dy = 0;
  float len2 = 0;
  float r2 = 0;  // context radius squared
  float c2 = 0;  // core radius squared
  float reach = 0;
  std::uint8_t core = 0;  // 1 for a dotted segment, 2 for one that stands out
  bool drawn = false;     // non-finite end points reach no pixel
  std::int64_t row_lo = 0, row_hi = -1, col_lo = 0, col_hi = -1;
};

// Whole pixels of the box [lo − margin, hi + margin] ∩ [0, size − 1], the
// bounds truncated; NaN bounds fall back to the frame's edge.
std::pair<std::int64_t, std::int64_t> box_range(float a, float b, float margin,
                                                std::int64_t size) noexcept {
  const float lo = at_least(at_most(a, b) - margin, 0.0f);
  const float hi = at_most(at_least(a, b) + margin, static_cast<float>(size - 1));
  return {saturating_cast<std::int64_t>(lo), saturating_cast<std::int64_t>(hi)};
}

Cut make_cut(const Segment& s, std::uint8_t core, const Scene& scene) {
  Cut c;
  c.s = s;
  c.core = core;
  c.dx = s.x2 - s.x1;
  c.dy = s.y2 - s.y1;
  c.len2 = c.dx * c.dx + c.dy * c.dy;
  const float r = (s.width + kContextExtra) / 2.0f;
  const float core_r = s.width / 2.0f;
  c.r2 = r * r;
  c.c2 = core_r * core_r;
  c.reach = r;
  c.drawn =
      std::isfinite(s.x1) && std::isfinite(s.y1) && std::isfinite(s.x2) && std::isfinite(s.y2);
  std::tie(c.row_lo, c.row_hi) = box_range(s.y1, s.y2, r + 1.0f, scene.grid.height);
  std::tie(c.col_lo, c.col_hi) = box_range(s.x1, s.x2, r + 1.0f, scene.grid.width);
  return c;
}

// Squared distance from pixel (x, y) to the segment, in the band's floats.
float distance2(const Cut& c, std::int64_t x, std::int64_t y) noexcept {
  const auto px = static_cast<float>(x);
  const auto py = static_cast<float>(y);
  float t = 0.0f;
  if (c.len2 != 0.0f) {
    t = clamp_between(((px - c.s.x1) * c.dx + (py - c.s.y1) * c.dy) / c.len2, 0.0f, 1.0f);
  }
  const float ex = px - (c.s.x1 + t * c.dx);
  const float ey = py - (c.s.y1 + t * c.dy);
  return ex * ex + ey * ey;
}

// The columns of row y that may lie within reach of the segment: within
// reach of a segment point at most reach rows away, plus slack. A pixel
// within reach has such a point, so the exact test never passes outside.
// Whole box row when the bounds are not numbers.
std::pair<std::int64_t, std::int64_t> candidate_columns(const Cut& c, std::int64_t y) {
  const double x1 = c.s.x1, y1 = c.s.y1, x2 = c.s.x2, y2 = c.s.y2;
  const double magnitude = std::max({std::fabs(x1), std::fabs(y1), std::fabs(x2), std::fabs(y2),
                                     static_cast<double>(c.col_hi), static_cast<double>(y)});
  const double reach =
      static_cast<double>(c.reach) + kCandidateSlack + magnitude * kSlackPerMagnitude;
  const double lo = std::max(std::min(y1, y2), static_cast<double>(y) - reach);
  const double hi = std::min(std::max(y1, y2), static_cast<double>(y) + reach);
  if (!(std::isfinite(lo) && std::isfinite(hi) && std::isfinite(reach))) {
    return {c.col_lo, c.col_hi};
  }
  if (lo > hi) return {0, -1};
  double left = std::min(x1, x2);
  double right = std::max(x1, x2);
  if (y2 != y1) {
    const double a = x1 + (lo - y1) * (x2 - x1) / (y2 - y1);
    const double b = x1 + (hi - y1) * (x2 - x1) / (y2 - y1);
    left = std::min(a, b);
    right = std::max(a, b);
  }
  if (!(std::isfinite(left) && std::isfinite(right))) return {c.col_lo, c.col_hi};
  const auto from = saturating_cast<std::int64_t>(std::floor(left - reach));
  const auto to = saturating_cast<std::int64_t>(std::ceil(right + reach));
  return {std::max(from, c.col_lo), std::min(to, c.col_hi)};
}

// One trail-band pixel: its place, core value (0, 1 or 2), own and sky
// brightness (the sky only where it is read: core and deep pixels) and its
// deep, visited and spared flags.
struct BandPixel {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  float own = 0;
  float sky = 0;
  std::uint8_t core = 0;
  std::uint8_t flags = 0;
};

// A stretch [x_begin, x_end) of one row's context band.
struct Run {
  std::int64_t x_begin = 0;
  std::int64_t x_end = 0;
  std::size_t first = 0;  // its first pixel in Band::pixels
};

// The context band as runs per row, pixels in index order: a trail a few
// thousand pixels long costs its band, not the frame.
struct Band {
  std::int64_t row0 = 0;
  std::vector<std::size_t> row_runs;  // runs of row row0 + k: [row_runs[k], row_runs[k + 1])
  std::vector<Run> runs;
  std::vector<BandPixel> pixels;

  std::optional<std::size_t> find(std::int64_t x, std::int64_t y) const noexcept {
    const std::int64_t k = y - row0;
    if (k < 0 || k + 1 >= static_cast<std::int64_t>(row_runs.size())) return std::nullopt;
    const auto row = static_cast<std::size_t>(k);
    for (std::size_t r = row_runs[row]; r < row_runs[row + 1]; ++r) {
      if (x >= runs[r].x_begin && x < runs[r].x_end) {
        return runs[r].first + static_cast<std::size_t>(x - runs[r].x_begin);
      }
    }
    return std::nullopt;
  }
  std::uint8_t core_at(std::int64_t x, std::int64_t y) const noexcept {
    const std::optional<std::size_t> at = find(x, y);
    return at ? pixels[*at].core : std::uint8_t{0};
  }
};

constexpr std::uint8_t kContextMark = 1;

// Marks the pixels of row y in `marks` (offset col0) for every cut: bit 0
// the context band, bits 1..2 the core value. Returns the columns touched.
std::pair<std::int64_t, std::int64_t> mark_row(std::span<const Cut> cuts, std::int64_t y,
                                               std::int64_t col0,
                                               std::vector<std::uint8_t>& marks) {
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = -1;
  for (const Cut& c : cuts) {
    if (!c.drawn || y < c.row_lo || y > c.row_hi) continue;
    const auto [from, to] = candidate_columns(c, y);
    if (from > to) continue;
    lo = std::min(lo, from);
    hi = std::max(hi, to);
    for (std::int64_t x = from; x <= to; ++x) {
      const float d2 = distance2(c, x, y);
      if (!(d2 <= c.r2)) continue;
      std::uint8_t& m = marks[static_cast<std::size_t>(x - col0)];
      m |= kContextMark;
      // A core pixel outside the context radius would have no sky; only a
      // negative width could make one.
      if (!(d2 <= c.c2)) continue;
      const int core = m >> 1;
      if (c.core == 2 || core == 0) m = static_cast<std::uint8_t>(kContextMark | (c.core << 1));
    }
  }
  return {lo, hi};
}

// Moves the marks of columns lo..hi of row y into the band and clears them.
void take_row(Band& band, std::int64_t y, std::int64_t col0, std::int64_t lo, std::int64_t hi,
              std::vector<std::uint8_t>& marks) {
  for (std::int64_t x = lo; x <= hi; ++x) {
    std::uint8_t& m = marks[static_cast<std::size_t>(x - col0)];
    if ((m & kContextMark) == 0) continue;
    if (band.runs.size() == band.row_runs.back() || band.runs.back().x_end != x) {
      band.runs.push_back({x, x, band.pixels.size()});
    }
    ++band.runs.back().x_end;
    BandPixel p;
    p.x = static_cast<std::uint32_t>(x);
    p.y = static_cast<std::uint32_t>(y);
    p.core = static_cast<std::uint8_t>(m >> 1);
    band.pixels.push_back(p);
    m = 0;
  }
  band.row_runs.push_back(band.runs.size());
}

Band draw_bands(std::span<const Cut> cuts) {
  std::int64_t row_lo = std::numeric_limits<std::int64_t>::max(), row_hi = -1;
  std::int64_t col_lo = std::numeric_limits<std::int64_t>::max(), col_hi = -1;
  for (const Cut& c : cuts) {
    if (!c.drawn || c.row_lo > c.row_hi || c.col_lo > c.col_hi) continue;
    row_lo = std::min(row_lo, c.row_lo);
    row_hi = std::max(row_hi, c.row_hi);
    col_lo = std::min(col_lo, c.col_lo);
    col_hi = std::max(col_hi, c.col_hi);
  }
  Band band;
  band.row_runs.push_back(0);
  if (row_lo > row_hi) return band;
  band.row0 = row_lo;
  std::vector<std::uint8_t> marks(static_cast<std::size_t>(col_hi - col_lo + 1), 0);
  for (std::int64_t y = row_lo; y <= row_hi; ++y) {
    const auto [lo, hi] = mark_row(cuts, y, col_lo, marks);
    take_row(band, y, col_lo, lo, hi, marks);
  }
  return band;
}

// The cuts: the dotted segments, then those that stand out. A width that is
// not a number ≥ 0 has no band to draw.
std::vector<Cut> choose_cuts(std::span<const Segment> segments, const Scene& scene) {
  std::vector<Cut> cuts;
  for (const Segment& s : segments) {
    if (s.dotted && std::isfinite(s.width) && s.width >= 0.0f)
      cuts.push_back(make_cut(s, 1, scene));
  }
  for (const Segment& s : segments) {
    if (s.dotted || !segment_stands_out(scene.frame, s, scene.same)) continue;
    if (std::isfinite(s.width) && s.width >= 0.0f) cuts.push_back(make_cut(s, 2, scene));
  }
  return cuts;
}

// The neighbours' noise: the upper median over the 8 × 8 blocks of the neighbours' spread
// at each block's corner.
float neighbour_noise(const Scene& scene) {
  if (scene.same.size() < 2) return 0.0f;
  std::vector<std::uint16_t> spreads;
  const std::int64_t bw = (scene.grid.width + kNoiseBlock - 1) / kNoiseBlock;
  const std::int64_t bh = (scene.grid.height + kNoiseBlock - 1) / kNoiseBlock;
  spreads.reserve(static_cast<std::size_t>(bw * bh));
  for (std::int64_t by = 0; by < bh; ++by) {
    for (std::int64_t bx = 0; bx < bw; ++bx) {
      const std::size_t i = scene.grid.index(bx * kNoiseBlock, by * kNoiseBlock);
      std::uint16_t lo = std::numeric_limits<std::uint16_t>::max();
      std::uint16_t hi = 0;
      for (const Frame* n : scene.same) {
        const std::uint16_t b = brightness(*n, i);
        lo = std::min(lo, b);
        hi = std::max(hi, b);
      }
      spreads.push_back(static_cast<std::uint16_t>(hi - lo));
    }
  }
  return static_cast<float>(upper_median(spreads));
}

// Per channel, the upper median of the neighbours' samples at `pixel`.
std::uint16_t channel_median(const Scene& scene, std::size_t pixel, std::size_t channel,
                             std::vector<std::uint16_t>& scratch) {
  scratch.clear();
  for (const Frame* n : scene.same) scratch.push_back(n->rgb()[pixel * 3 + channel]);
  return upper_median(scratch);
}

// At most the sky at `pixel`: no channel's median is below its darkest
// neighbour sample.
std::uint16_t sky_floor(const Scene& scene, std::size_t pixel) noexcept {
  std::uint16_t floor = 0;
  for (std::size_t ch = 0; ch < 3; ++ch) {
    std::uint16_t darkest = std::numeric_limits<std::uint16_t>::max();
    for (const Frame* n : scene.same) darkest = std::min(darkest, n->rgb()[pixel * 3 + ch]);
    floor = std::max(floor, darkest);
  }
  return floor;
}

// Own and sky brightness of every band pixel, and the deep set.
// Only core pixels and deep ones ever read their sky, so a pixel that the
// floor already shows not deep is spared the medians.
std::uint64_t measure_sky(const Scene& scene, Band& band, float delta) {
  std::vector<std::uint16_t> scratch;
  scratch.reserve(scene.same.size());
  std::uint64_t deep = 0;
  for (BandPixel& p : band.pixels) {
    const std::size_t i = scene.grid.index(p.x, p.y);
    p.own = static_cast<float>(brightness(scene.frame, i));
    if (p.core == 0 && p.own - static_cast<float>(sky_floor(scene, i)) <= delta) continue;
    std::uint16_t sky = 0;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      sky = std::max(sky, channel_median(scene, i, ch, scratch));
    }
    p.sky = static_cast<float>(sky);
    if (p.own - p.sky > delta) {
      p.flags |= kDeep;
      ++deep;
    }
  }
  return deep;
}

struct Component {
  std::size_t begin = 0;  // its pixels in visiting order: members[begin, end)
  std::size_t end = 0;
  float diagonal = 0;
  float top_excess = kLowestExcess;
  float sky_at_top = 0;

  std::size_t size() const noexcept { return end - begin; }
};

struct Components {
  std::vector<Component> list;
  std::vector<std::size_t> members;  // band pixel positions
};

// Grows the 8-connected component of `seed` over the band's sparse pixels.
// The fill's order decides the ends and the pixel of the largest excess.
Component grow(Band& band, std::size_t seed, const Scene& scene, std::vector<std::size_t>& stack,
               std::vector<std::size_t>& members) {
  Component c;
  c.begin = members.size();
  std::int64_t x_min = std::numeric_limits<std::int64_t>::max(), x_max = -1;
  std::int64_t y_min = std::numeric_limits<std::int64_t>::max(), y_max = -1;
  const auto neighbours = [&](std::size_t at, auto&& f) {
    const std::int64_t x = band.pixels[at].x, y = band.pixels[at].y;
    for (std::int64_t ny = y - 1; ny <= y + 1; ++ny) {
      for (std::int64_t nx = x - 1; nx <= x + 1; ++nx) {
        if (!scene.grid.inside(nx, ny)) continue;
        if (const std::optional<std::size_t> n = band.find(nx, ny)) f(*n);
      }
    }
  };
  const auto take = [&](std::size_t n) {
    std::uint8_t& flags = band.pixels[n].flags;
    if ((flags & kDeep) == 0 || (flags & kVisited) != 0) return false;
    flags |= kVisited;
    return true;
  };
  const auto visit = [&](std::size_t at) {
    members.push_back(at);
    const BandPixel& p = band.pixels[at];
    const std::int64_t x = p.x, y = p.y;
    x_min = std::min(x_min, x);
    x_max = std::max(x_max, x);
    y_min = std::min(y_min, y);
    y_max = std::max(y_max, y);
    if (p.own - p.sky > c.top_excess) {
      c.top_excess = p.own - p.sky;
      c.sky_at_top = p.sky;
    }
  };
  band.pixels[seed].flags |= kVisited;
  flood_fill(seed, stack, neighbours, take, visit);
  c.end = members.size();
  const auto w = static_cast<float>(x_max - x_min);
  const auto h = static_cast<float>(y_max - y_min);
  c.diagonal = std::sqrt(w * w + h * h);
  return c;
}

// The 8-connected components of the deep pixels, in band order.
Components find_components(Band& band, const Scene& scene) {
  Components out;
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < band.pixels.size(); ++i) {
    const std::uint8_t flags = band.pixels[i].flags;
    if ((flags & kDeep) == 0 || (flags & kVisited) != 0) continue;
    out.list.push_back(grow(band, i, scene, stack, out.members));
  }
  return out;
}

bool is_short(const Component& c) noexcept {
  return c.diagonal <= kShortDiagonal && c.size() <= kMaxDashPixels;
}

// The longest diagonal a star dash may have; 0 without components.
float dash_limit(const Components& comps, float scale) {
  if (comps.list.empty()) return 0.0f;
  std::vector<float> diagonals;
  for (const Component& c : comps.list) {
    if (is_short(c)) diagonals.push_back(c.diagonal);
  }
  if (diagonals.size() < kMinShortForScale) return kDefaultDashLimit;
  return clamp_between(scale * upper_median(diagonals) + kDashExtra, kMinDashLimit, kMaxDashLimit);
}

// The first pair of the component's pixels, in visiting order, at the
// strictly largest squared distance; one pixel is both ends.
std::pair<std::size_t, std::size_t> far_ends(const Band& band, const Components& comps,
                                             const Component& c) {
  std::pair<std::size_t, std::size_t> ends{comps.members[c.begin], comps.members[c.begin]};
  std::int64_t best = -1;
  for (std::size_t a = c.begin; a < c.end; ++a) {
    const BandPixel& pa = band.pixels[comps.members[a]];
    for (std::size_t b = a + 1; b < c.end; ++b) {
      const BandPixel& pb = band.pixels[comps.members[b]];
      const std::int64_t dx = std::int64_t{pa.x} - pb.x;
      const std::int64_t dy = std::int64_t{pa.y} - pb.y;
      const std::int64_t d2 = dx * dx + dy * dy;
      if (d2 > best) {
        best = d2;
        ends = {comps.members[a], comps.members[b]};
      }
    }
  }
  return ends;
}

// Whether the neighbour shows brightness ≥ threshold within the 7 × 7
// window around the band pixel.
bool hits_near(const Scene& scene, const Frame& neighbour, const BandPixel& end, float threshold) {
  for (std::int64_t y = std::int64_t{end.y} - kEndReach; y <= std::int64_t{end.y} + kEndReach;
       ++y) {
    for (std::int64_t x = std::int64_t{end.x} - kEndReach; x <= std::int64_t{end.x} + kEndReach;
         ++x) {
      if (!scene.grid.inside(x, y)) continue;
      if (static_cast<float>(brightness(neighbour, scene.grid.index(x, y))) >= threshold)
        return true;
    }
  }
  return false;
}

// Whether a component is a star's dash: both its ends continue in the
// neighbours, in more than half of them at one end or the other.
bool is_star_dash(const Scene& scene, const Band& band, const Components& comps, const Component& c,
                  float share) {
  const auto [a, b] = far_ends(band, comps, c);
  const float threshold = c.sky_at_top + share * c.top_excess;
  bool hit_a = false;
  bool hit_b = false;
  std::size_t hitting = 0;
  for (const Frame* n : scene.same) {
    const bool at_a = hits_near(scene, *n, band.pixels[a], threshold);
    const bool at_b = hits_near(scene, *n, band.pixels[b], threshold);
    hit_a = hit_a || at_a;
    hit_b = hit_b || at_b;
    if (at_a || at_b) ++hitting;
  }
  return hit_a && hit_b && 2 * hitting > scene.same.size();
}

void guard_stars(const Scene& scene, Band& band, const Components& comps, float limit, float share,
                 RemovalStats& stats) {
  for (const Component& c : comps.list) {
    if (c.diagonal > limit || c.size() > kMaxDashPixels) continue;
    if (!is_star_dash(scene, band, comps, c, share)) continue;
    ++stats.spared_components;
    stats.spared_pixels += c.size();
    for (std::size_t m = c.begin; m < c.end; ++m) band.pixels[comps.members[m]].flags |= kSpared;
  }
}

// The frame's own sky near trail pixels, one record per 16 × 16 tile of
// the band's tile range.
struct TileSky {
  bool wanted = false;
  bool valid = false;
  std::array<std::uint16_t, 3> value{};
};

struct TileSkies {
  std::int64_t tx0 = 0, ty0 = 0, columns = 0;
  std::vector<TileSky> tiles;

  TileSky& at(std::int64_t x, std::int64_t y) {
    const std::int64_t k = (y / kTile - ty0) * columns + (x / kTile - tx0);
    return tiles[static_cast<std::size_t>(k)];
  }
};

// The upper median per channel of the frame at the tile's grid points that
// lie inside and off the core band; valid with at least 20 such points.
void measure_tile(const Scene& scene, const Band& band, std::int64_t tx, std::int64_t ty,
                  TileSky& tile, std::array<std::vector<std::uint16_t>, 3>& values) {
  for (auto& v : values) v.clear();
  for (std::int64_t j = 0; j < kTilePoints; ++j) {
    const std::int64_t y = kTile * ty - kTile + kTileStep * j;
    for (std::int64_t i = 0; i < kTilePoints; ++i) {
      const std::int64_t x = kTile * tx - kTile + kTileStep * i;
      if (!scene.grid.inside(x, y) || band.core_at(x, y) != 0) continue;
      const std::uint16_t* px = scene.frame.rgb().data() + scene.grid.index(x, y) * 3;
      for (std::size_t ch = 0; ch < 3; ++ch) values[ch].push_back(px[ch]);
    }
  }
  if (values[0].size() < kMinTilePoints) return;
  tile.valid = true;
  for (std::size_t ch = 0; ch < 3; ++ch) tile.value[ch] = upper_median(values[ch]);
}

// The sky of every tile that holds a core pixel.
TileSkies measure_tiles(const Scene& scene, const Band& band) {
  TileSkies skies;
  std::int64_t tx_lo = std::numeric_limits<std::int64_t>::max(), tx_hi = -1;
  std::int64_t ty_lo = std::numeric_limits<std::int64_t>::max(), ty_hi = -1;
  for (const BandPixel& p : band.pixels) {
    if (p.core == 0) continue;
    tx_lo = std::min<std::int64_t>(tx_lo, p.x / kTile);
    tx_hi = std::max<std::int64_t>(tx_hi, p.x / kTile);
    ty_lo = std::min<std::int64_t>(ty_lo, p.y / kTile);
    ty_hi = std::max<std::int64_t>(ty_hi, p.y / kTile);
  }
  if (tx_lo > tx_hi) return skies;
  skies.tx0 = tx_lo;
  skies.ty0 = ty_lo;
  skies.columns = tx_hi - tx_lo + 1;
  skies.tiles.resize(static_cast<std::size_t>(skies.columns * (ty_hi - ty_lo + 1)));
  for (const BandPixel& p : band.pixels) {
    if (p.core != 0) skies.at(p.x, p.y).wanted = true;
  }
  std::array<std::vector<std::uint16_t>, 3> values;
  for (std::size_t k = 0; k < skies.tiles.size(); ++k) {
    TileSky& tile = skies.tiles[k];
    if (!tile.wanted) continue;
    const auto row = static_cast<std::int64_t>(k) / skies.columns;
    const auto column = static_cast<std::int64_t>(k) % skies.columns;
    measure_tile(scene, band, skies.tx0 + column, skies.ty0 + row, tile, values);
  }
  return skies;
}

// What the neighbours show of a star arc under a trail pixel.
struct ArcReading {
  std::array<std::uint16_t, 3> median{};
  float brightest = 0;
};

// Where a trail crosses a star arc, the neighbours' sky at the same place
// lacks the arc: the sky turned between the exposures and the neighbours hold
// it a few pixels away. The guide finds, per block of the frame, the offset
// that carries the frame's stars into each neighbour, and reads there the
// arc light that lay under the trail. `reach` widens each neighbour's reading
// to the brightest pixel that near, so a higher protection keeps more.
class StarGuide {
 public:
  StarGuide(const Scene& scene, const Band& band, float threshold, std::int64_t reach)
      : scene_(scene),
        band_(band),
        threshold_(threshold),
        reach_(reach),
        columns_((scene.grid.width + kGuideBlock - 1) / kGuideBlock),
        blocks_(static_cast<std::size_t>(columns_ *
                                         ((scene.grid.height + kGuideBlock - 1) / kGuideBlock))),
        found_(blocks_.size(), 0) {}

  // Finer pieces, each refined once from its block.
  struct Piece {
    std::int64_t px = -1;
    std::int64_t py = -1;
    std::vector<StarShift> shifts;
  };

  // The neighbours' arc light at p: per channel by the median rule of the
  // replacement, and the brightness of the brightest reading; false when no
  // neighbour has an offset there.
  bool predict(const BandPixel& p, ArcReading& out,
               std::array<std::vector<std::uint16_t>, 3>& scratch) {
    const std::vector<StarShift>& shifts = shifts_at(p.x, p.y);
    for (auto& v : scratch) v.clear();
    out.brightest = 0.0f;
    for (std::size_t k = 0; k < shifts.size(); ++k) {
      if (!shifts[k].valid) continue;
      std::array<float, 3> v{};
      if (!read_near(*scene_.same[k], static_cast<float>(p.x) + shifts[k].fx,
                     static_cast<float>(p.y) + shifts[k].fy, v))
        continue;
      out.brightest = std::max(out.brightest, std::max(v[0], std::max(v[1], v[2])));
      for (std::size_t ch = 0; ch < 3; ++ch) {
        scratch[ch].push_back(static_cast<std::uint16_t>(std::lround(v[ch])));
      }
    }
    if (scratch[0].empty()) return false;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      std::vector<std::uint16_t>& v = scratch[ch];
      out.median[ch] = v.size() == 2 ? std::min(v[0], v[1]) : upper_median(v);
    }
    return true;
  }

 private:
  const std::vector<StarShift>& shifts_at(std::int64_t x, std::int64_t y) {
    const std::int64_t px = x / kGuidePiece;
    const std::int64_t py = y / kGuidePiece;
    // Band pixels come row by row, so the pieces of a few recent rows suffice.
    for (const Piece& piece : pieces_) {
      if (piece.px == px && piece.py == py) return piece.shifts;
    }
    Piece piece{px, py, refine(px, py, block_shifts(x, y))};
    if (pieces_.size() == kRecentPieces) pieces_.erase(pieces_.begin());
    pieces_.push_back(std::move(piece));
    return pieces_.back().shifts;
  }

  const std::vector<StarShift>& block_shifts(std::int64_t x, std::int64_t y) {
    const std::int64_t bx = x / kGuideBlock;
    const std::int64_t by = y / kGuideBlock;
    const auto k = static_cast<std::size_t>(by * columns_ + bx);
    if (found_[k] == 0) {
      found_[k] = 1;
      blocks_[k] = match_block(bx, by);
    }
    return blocks_[k];
  }

  // The square cell (cx, cy) of `size` px widened by `margin`, inside the
  // frame.
  PixelRect around(std::int64_t cx, std::int64_t cy, std::int64_t size, std::int64_t margin) const {
    return {std::max<std::int64_t>(cx * size - margin, 0),
            std::max<std::int64_t>(cy * size - margin, 0),
            std::min(cx * size + size + margin, scene_.grid.width),
            std::min(cy * size + size + margin, scene_.grid.height)};
  }

  // Over the patch, row by row: 1 for band pixels (core pixels only when
  // `core_only`).
  std::vector<std::uint8_t> band_mask(const PixelRect& patch, bool core_only) const {
    const std::int64_t w = patch.x1 - patch.x0;
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(w * (patch.y1 - patch.y0)), 0);
    for (std::int64_t y = patch.y0; y < patch.y1; ++y) {
      for (std::int64_t x = patch.x0; x < patch.x1; ++x) {
        const std::optional<std::size_t> at = band_.find(x, y);
        if (at && (!core_only || band_.pixels[*at].core != 0))
          mask[static_cast<std::size_t>((y - patch.y0) * w + x - patch.x0)] = 1;
      }
    }
    return mask;
  }

  std::vector<StarShift> refine(std::int64_t px, std::int64_t py,
                                const std::vector<StarShift>& coarse) const {
    const PixelRect patch = around(px, py, kGuidePiece, kPieceMargin);
    // Only the trail's core is left out: the arc's light beside it is what
    // places it best.
    const std::vector<std::uint8_t> excluded = band_mask(patch, true);
    std::vector<StarShift> out = coarse;
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (!coarse[k].valid) continue;
      const StarShift local =
          find_star_shift(scene_.frame, *scene_.same[k], patch, excluded, threshold_,
                          {coarse[k].dx, coarse[k].dy, kPieceReach});
      if (local.valid) out[k] = local;
    }
    return out;
  }

  std::vector<StarShift> match_block(std::int64_t bx, std::int64_t by) const {
    const PixelRect patch = around(bx, by, kGuideBlock, kGuideMargin);
    // The trail and the sky around it say nothing of where the stars went.
    const std::vector<std::uint8_t> excluded = band_mask(patch, false);
    std::vector<StarShift> shifts;
    shifts.reserve(scene_.same.size());
    for (const Frame* n : scene_.same) {
      shifts.push_back(find_star_shift(scene_.frame, *n, patch, excluded, threshold_));
    }
    return shifts;
  }

  // The neighbour's samples at (x, y), a point between pixels read from the
  // four around it; with a reach, the brightest such reading that near in
  // whole pixels. False when (x, y) and its reach lie outside.
  bool read_near(const Frame& n, float x, float y, std::array<float, 3>& out) const {
    bool any = false;
    float top = 0.0f;
    for (std::int64_t j = -reach_; j <= reach_; ++j) {
      for (std::int64_t i = -reach_; i <= reach_; ++i) {
        std::array<float, 3> v{};
        if (!bilinear(n, x + static_cast<float>(i), y + static_cast<float>(j), v)) continue;
        const float b = std::max(v[0], std::max(v[1], v[2]));
        if (!any || b > top) {
          out = v;
          top = b;
          any = true;
        }
      }
    }
    return any;
  }

  bool bilinear(const Frame& n, float x, float y, std::array<float, 3>& out) const {
    const float fx = std::floor(x);
    const float fy = std::floor(y);
    const auto x0 = static_cast<std::int64_t>(fx);
    const auto y0 = static_cast<std::int64_t>(fy);
    if (!scene_.grid.inside(x0, y0) || !scene_.grid.inside(x0 + 1, y0 + 1)) return false;
    const float ax = x - fx;
    const float ay = y - fy;
    const std::uint16_t* p00 = n.rgb().data() + scene_.grid.index(x0, y0) * 3;
    const std::uint16_t* p10 = p00 + 3;
    const std::uint16_t* p01 = n.rgb().data() + scene_.grid.index(x0, y0 + 1) * 3;
    const std::uint16_t* p11 = p01 + 3;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      const float top =
          static_cast<float>(p00[ch]) * (1.0f - ax) + static_cast<float>(p10[ch]) * ax;
      const float bottom =
          static_cast<float>(p01[ch]) * (1.0f - ax) + static_cast<float>(p11[ch]) * ax;
      out[ch] = top * (1.0f - ay) + bottom * ay;
    }
    return true;
  }

  const Scene& scene_;
  const Band& band_;
  float threshold_;
  std::int64_t reach_;
  std::int64_t columns_;
  std::vector<std::vector<StarShift>> blocks_;
  std::vector<std::uint8_t> found_;
  static constexpr std::size_t kRecentPieces = 64;
  std::vector<Piece> pieces_;
};

// What the 5 × 5 window around a pixel says of the neighbours.
struct Agreement {
  std::uint32_t pixels = 0;
  std::uint32_t disagreeing = 0;
  std::uint32_t top_votes = 0;
};

Agreement agreement(const Scene& scene, const BandPixel& p, float limit,
                    std::vector<std::uint32_t>& votes) {
  Agreement a;
  votes.assign(scene.same.size(), 0);
  for (std::int64_t y = std::int64_t{p.y} - kAgreeReach; y <= std::int64_t{p.y} + kAgreeReach;
       ++y) {
    for (std::int64_t x = std::int64_t{p.x} - kAgreeReach; x <= std::int64_t{p.x} + kAgreeReach;
         ++x) {
      if (!scene.grid.inside(x, y)) continue;
      const std::size_t i = scene.grid.index(x, y);
      std::uint16_t lo = std::numeric_limits<std::uint16_t>::max();
      std::uint16_t hi = 0;
      std::size_t brightest = 0;
      for (std::size_t k = 0; k < scene.same.size(); ++k) {
        const std::uint16_t b = brightness(*scene.same[k], i);
        if (b > hi) brightest = k;  // ties go to the earliest, all zero to the first
        lo = std::min(lo, b);
        hi = std::max(hi, b);
      }
      ++votes[brightest];
      ++a.pixels;
      if (static_cast<float>(hi - lo) > limit) ++a.disagreeing;
    }
  }
  for (const std::uint32_t v : votes) a.top_votes = std::max(a.top_votes, v);
  return a;
}

enum class Mode : std::uint8_t { Keep, Median, Maximum };

Mode choose_mode(const Scene& scene, const BandPixel& p, float excess, float limit, float delta,
                 std::vector<std::uint32_t>& votes) {
  const std::size_t i = scene.grid.index(p.x, p.y);
  std::uint16_t top = 0;
  for (const Frame* n : scene.same) top = std::max(top, brightness(*n, i));
  const float lead = p.own - static_cast<float>(top);
  const Agreement a = agreement(scene, p, limit, votes);
  if (2 * a.disagreeing <= a.pixels) return Mode::Median;
  if (5 * a.top_votes >= 4 * a.pixels && lead > limit) return Mode::Median;
  if (excess <= delta) return Mode::Keep;
  return Mode::Maximum;
}

// The neighbours' value for one channel: their largest sample, or in the
// median mode the one sample, the smaller of two, the upper median of more.
std::uint16_t candidate(const Scene& scene, std::size_t pixel, std::size_t channel, Mode mode,
                        std::vector<std::uint16_t>& scratch) {
  scratch.clear();
  for (const Frame* n : scene.same) scratch.push_back(n->rgb()[pixel * 3 + channel]);
  if (mode == Mode::Maximum) return *std::max_element(scratch.begin(), scratch.end());
  if (scratch.size() == 2) return std::min(scratch[0], scratch[1]);
  return upper_median(scratch);
}

// What the replacement needs besides the pixel: the cuts, the star guide,
// the margin by which its arc light must top the neighbours' value to count,
// scratch.
struct Lowering {
  std::span<const Cut> cuts;
  const Band& band;
  StarGuide& guide;
  float star_margin = 0;
  std::vector<std::uint16_t> scratch;
  std::array<std::vector<std::uint16_t>, 3> channels;
};

std::uint16_t brightest_of(const std::array<std::uint16_t, 3>& v) noexcept {
  return std::max(v[0], std::max(v[1], v[2]));
}

// The core's light above its sky at a point between pixels, read from the
// four around it; nothing unless all four are core pixels.
std::optional<float> core_light_at(const Band& band, float x, float y) {
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const auto x0 = static_cast<std::int64_t>(fx);
  const auto y0 = static_cast<std::int64_t>(fy);
  const float ax = x - fx;
  const float ay = y - fy;
  float sum = 0.0f;
  for (std::int64_t j = 0; j < 2; ++j) {
    for (std::int64_t i = 0; i < 2; ++i) {
      const std::optional<std::size_t> at = band.find(x0 + i, y0 + j);
      if (!at || band.pixels[*at].core == 0) return std::nullopt;
      const BandPixel& q = band.pixels[*at];
      const float w = (i == 0 ? 1.0f - ax : ax) * (j == 0 ? 1.0f - ay : ay);
      sum += w * std::max(q.own - q.sky, 0.0f);
    }
  }
  return sum;
}

// The trail's own light at p, from the frame: what the core shows above its
// sky kTrailStep px before and after p along the nearest cut, the dimmer of
// the two, so that another star there does not count. Nothing without such
// core pixels.
std::optional<float> trail_light(const Lowering& l, const BandPixel& p) {
  const Cut* nearest = nullptr;
  float best = 0.0f;
  for (const Cut& c : l.cuts) {
    if (!c.drawn || c.len2 == 0.0f) continue;
    const float d2 = distance2(c, p.x, p.y);
    if (nearest == nullptr || d2 < best) {
      nearest = &c;
      best = d2;
    }
  }
  if (nearest == nullptr) return std::nullopt;
  const float len = std::sqrt(nearest->len2);
  const float ux = nearest->dx / len;
  const float uy = nearest->dy / len;
  std::optional<float> light;
  for (const float side : {-kTrailStep, kTrailStep}) {
    if (const auto t = core_light_at(l.band, static_cast<float>(p.x) + side * ux,
                                     static_cast<float>(p.y) + side * uy)) {
      light = light ? std::min(*light, *t) : *t;
    }
  }
  return light;
}

// The arc light to keep at p, or nothing when the neighbours show no arc
// there. Where the trail's own light beside the arc is known, the frame's
// light less the trail's, at most the neighbours' brightest reading; else
// the neighbours' median. In the colour of the median.
std::optional<std::array<std::uint16_t, 3>> arc_light(Lowering& l, const BandPixel& p,
                                                      std::uint16_t lowered) {
  ArcReading reading;
  if (!l.guide.predict(p, reading, l.channels)) return std::nullopt;
  const auto median = static_cast<float>(brightest_of(reading.median));
  if (!(std::max(median, reading.brightest) > static_cast<float>(lowered) + l.star_margin)) {
    return std::nullopt;
  }
  const float top = std::max(median, reading.brightest);
  float target = median;
  if (const std::optional<float> trail = trail_light(l, p)) {
    // Below the neighbours' median both guesses are unsure (a trail's edge
    // falls steeply, a reading between pixels blurs): they meet halfway.
    const float own = p.own - *trail;
    const float floor = std::max(static_cast<float>(lowered), 0.5f * (own + median));
    target = std::clamp(own, std::min(floor, top), top);
  }
  std::array<std::uint16_t, 3> out{};
  const float scale = median > 0.0f ? target / median : 1.0f;
  for (std::size_t ch = 0; ch < 3; ++ch) {
    const float v = static_cast<float>(reading.median[ch]) * scale;
    out[ch] = static_cast<std::uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
  }
  return out;
}

// Lowers the pixel's samples to the neighbours' values, raised to the arc
// light under the trail and floored to the tile sky; never raises one.
void lower_pixel(Frame& frame, const Scene& scene, const BandPixel& p, Mode mode,
                 const TileSky& tile, Lowering& l) {
  const std::size_t i = scene.grid.index(p.x, p.y);
  std::uint16_t* px = frame.rgb().data() + i * 3;
  std::array<std::uint16_t, 3> value{};
  for (std::size_t ch = 0; ch < 3; ++ch) value[ch] = candidate(scene, i, ch, mode, l.scratch);
  if (const auto arc = arc_light(l, p, brightest_of(value))) {
    for (std::size_t ch = 0; ch < 3; ++ch) value[ch] = std::max(value[ch], (*arc)[ch]);
  }
  for (std::size_t ch = 0; ch < 3; ++ch) {
    if (tile.valid) value[ch] = std::max(value[ch], tile.value[ch]);
    px[ch] = std::min(px[ch], value[ch]);
  }
}

// How far each neighbour's reading of the arc light reaches: 0 px at the
// lowest protection, 1 at the default, 2 at the highest.
std::int64_t guide_reach(float star_dash_scale) noexcept {
  const float steps = std::floor(star_dash_scale - 2.5f + 0.001f);
  if (!(steps > 0.0f)) return 0;
  return steps >= static_cast<float>(kMaxGuideReach) ? kMaxGuideReach
                                                     : static_cast<std::int64_t>(steps);
}

// The replacement of the core pixels. Every decision reads the sky map, the neighbours and the tile
// skies, never a lowered sample, so the order of the pixels does not matter.
void replace_core(Frame& frame, const Scene& scene, std::span<const Cut> cuts, const Band& band,
                  TileSkies& tiles, const TrailParams& params, RemovalStats& stats) {
  std::vector<std::uint32_t> votes;
  StarGuide guide(scene, band, stats.agree_limit, guide_reach(params.star_dash_scale));
  Lowering lowering{cuts, band, guide, stats.agree_limit * 0.5f, {}, {}};
  const float delta = params.dot_transient_delta;
  for (const BandPixel& p : band.pixels) {
    if (p.core == 0) continue;
    ++stats.segment_pixels;
    const float excess = p.own - p.sky;
    if (p.core == 1 && excess <= delta) {
      ++stats.skipped_transient;
      continue;
    }
    if ((p.flags & kSpared) != 0) {
      ++stats.skipped_star;
      continue;
    }
    const Mode mode = choose_mode(scene, p, excess, stats.agree_limit, delta, votes);
    if (mode == Mode::Keep) {
      ++stats.skipped_agree;
      continue;
    }
    lower_pixel(frame, scene, p, mode, tiles.at(p.x, p.y), lowering);
    ++stats.replaced;
    if (mode == Mode::Maximum) ++stats.replaced_max;
  }
}

std::vector<const Frame*> same_size(const Frame& frame, std::span<const Frame* const> neighbours) {
  std::vector<const Frame*> same;
  for (const Frame* n : neighbours) {
    if (n != nullptr && n->width() == frame.width() && n->height() == frame.height()) {
      same.push_back(n);
    }
  }
  return same;
}

}  // namespace

RemovalStats remove_trails(Frame& frame, std::span<const Segment> segments,
                           std::span<const Frame* const> neighbours, const TrailParams& params) {
  RemovalStats stats;
  const std::vector<const Frame*> same = same_size(frame, neighbours);
  stats.neighbours = same.size();
  if (segments.empty() || same.empty()) return stats;
  const Scene scene{
      frame, same, {frame.rgb().data(), std::int64_t{frame.width()}, std::int64_t{frame.height()}}};
  const std::vector<Cut> cuts = choose_cuts(segments, scene);
  if (cuts.empty()) return stats;
  Band band = draw_bands(cuts);
  stats.noise = neighbour_noise(scene);
  stats.agree_limit = at_least(params.neighbour_agree_k * stats.noise, kMinAgreeLimit);
  stats.deep_pixels = measure_sky(scene, band, params.dot_transient_delta);
  const Components comps = find_components(band, scene);
  stats.deep_components = comps.list.size();
  stats.dash_limit = dash_limit(comps, params.star_dash_scale);
  guard_stars(scene, band, comps, stats.dash_limit, params.star_guard_share, stats);
  TileSkies tiles = measure_tiles(scene, band);
  replace_core(frame, scene, cuts, band, tiles, params, stats);
  return stats;
}

}  // namespace lumivane::core
