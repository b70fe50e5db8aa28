#include "core/line_finder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/neighbourhood.hpp"
#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::core {
namespace {

constexpr std::size_t kMinSide = 48;
constexpr std::size_t kMeanRadius = 24;
constexpr std::size_t kNoiseTile = 256;
constexpr std::size_t kNoiseStep = 4;
constexpr float kNoiseScale = 1.4826f;
constexpr float kNoiseFloor = 1.0f;
constexpr std::size_t kComponentCap = 20000;
constexpr std::size_t kPieceMinSize = 12;
constexpr float kPieceMinLength = 10.0f;
constexpr std::size_t kSpotMinSize = 3;
constexpr std::size_t kSpotMaxSize = 200;
constexpr float kJoinMaxCross = 0.2f;
constexpr float kJoinMaxOffset = 6.0f;
constexpr float kJoinMaxGap = 80.0f;
constexpr double kWidthScale = 2.9652;
constexpr float kWidthFloor = 1.0f;
constexpr float kMinScore = 0.6f;
constexpr float kStoredWidthMargin = 6.0f;
constexpr float kStoredWidthFloor = 10.0f;
constexpr std::size_t kMaxLines = 12;
// Rows of the residual one pool task computes: its window sums start with
// 2 × radius + 1 rows read, so a band much taller than that keeps the
// start-up small against the rows it then slides over.
constexpr std::size_t kBandRows = 128;

// The mask says, per pixel, whether the residual is above its tile's
// threshold and whether the component scan has reached it yet.
constexpr std::uint8_t kBelow = 0;
constexpr std::uint8_t kAbove = 1;
constexpr std::uint8_t kVisited = 2;

struct Image {
  const std::uint16_t* rgb;
  std::size_t width;
  std::size_t height;

  std::uint32_t brightest(std::size_t x, std::size_t y) const noexcept {
    const std::uint16_t* px = rgb + (y * width + x) * 3;
    return std::max({px[0], px[1], px[2]});
  }
};

void add_row(const Image& img, std::size_t y, std::uint32_t* columns) noexcept {
  for (std::size_t x = 0; x < img.width; ++x) columns[x] += img.brightest(x, y);
}

void subtract_row(const Image& img, std::size_t y, std::uint32_t* columns) noexcept {
  for (std::size_t x = 0; x < img.width; ++x) columns[x] -= img.brightest(x, y);
}

// One row of the residual from the column sums of its window rows. The sums
// are exact integers (at most 49 × 49 × 65535), so dividing them in 64 bits
// gives the same mean as a summed-area table of 64-bit floats would.
void residual_row(const Image& img, std::size_t y, std::size_t rows, const std::uint32_t* columns,
                  float* out) noexcept {
  const std::size_t w = img.width;
  std::uint32_t sum = 0;
  for (std::size_t x = 0; x <= std::min(kMeanRadius, w - 1); ++x) sum += columns[x];
  for (std::size_t x = 0; x < w; ++x) {
    const std::size_t lo = x > kMeanRadius ? x - kMeanRadius : 0;
    const std::size_t hi = std::min(x + kMeanRadius, w - 1);
    const auto count = static_cast<double>(std::uint64_t{hi - lo + 1} * rows);
    const auto mean = static_cast<float>(static_cast<double>(sum) / count);
    out[x] = static_cast<float>(img.brightest(x, y)) - mean;
    if (x + kMeanRadius + 1 < w) sum += columns[x + kMeanRadius + 1];
    if (x >= kMeanRadius) sum -= columns[x - kMeanRadius];
  }
}

// Rows [y_begin, y_end) of the residual, sliding the window sums downward.
void residual_band(const Image& img, std::size_t y_begin, std::size_t y_end, float* residual) {
  std::vector<std::uint32_t> columns(img.width, 0);
  const std::size_t top = y_begin > kMeanRadius ? y_begin - kMeanRadius : 0;
  const std::size_t bottom = std::min(y_begin + kMeanRadius, img.height - 1);
  for (std::size_t y = top; y <= bottom; ++y) add_row(img, y, columns.data());
  for (std::size_t y = y_begin; y < y_end; ++y) {
    const std::size_t lo = y > kMeanRadius ? y - kMeanRadius : 0;
    const std::size_t hi = std::min(y + kMeanRadius, img.height - 1);
    residual_row(img, y, hi - lo + 1, columns.data(), residual + y * img.width);
    if (y + 1 == y_end) break;
    if (y + kMeanRadius + 1 < img.height) add_row(img, y + kMeanRadius + 1, columns.data());
    if (y >= kMeanRadius) subtract_row(img, y - kMeanRadius, columns.data());
  }
}

void compute_residual(const Image& img, float* residual) {
  const std::size_t bands = (img.height + kBandRows - 1) / kBandRows;
  parallel_rows(bands, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      residual_band(img, b * kBandRows, std::min((b + 1) * kBandRows, img.height), residual);
    }
  });
}

struct Tiles {
  std::size_t across = 0;
  std::size_t down = 0;
  std::vector<float> threshold;  // row by row
};

// Per tile: the upper median of |r| over every 4th pixel in x and y, scaled
// to a sigma, floored and multiplied by the detection factor.
Tiles tile_thresholds(const float* residual, std::size_t w, std::size_t h, float detect_k) {
  Tiles t;
  t.across = (w + kNoiseTile - 1) / kNoiseTile;
  t.down = (h + kNoiseTile - 1) / kNoiseTile;
  t.threshold.resize(t.across * t.down);
  parallel_rows(t.down, [&](std::size_t ty0, std::size_t ty1) {
    std::vector<float> samples;
    samples.reserve((kNoiseTile / kNoiseStep) * (kNoiseTile / kNoiseStep));
    for (std::size_t ty = ty0; ty < ty1; ++ty) {
      for (std::size_t tx = 0; tx < t.across; ++tx) {
        samples.clear();
        const std::size_t y_end = std::min(h, (ty + 1) * kNoiseTile);
        const std::size_t x_end = std::min(w, (tx + 1) * kNoiseTile);
        for (std::size_t y = ty * kNoiseTile; y < y_end; y += kNoiseStep) {
          for (std::size_t x = tx * kNoiseTile; x < x_end; x += kNoiseStep) {
            samples.push_back(std::fabs(residual[y * w + x]));
          }
        }
        const float noise = kNoiseScale * upper_median(samples);
        t.threshold[ty * t.across + tx] = at_least(noise, kNoiseFloor) * detect_k;
      }
    }
  });
  return t;
}

void mark_above(const float* residual, std::size_t w, std::size_t h, const Tiles& tiles,
                std::uint8_t* mask) {
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float* thresholds = tiles.threshold.data() + (y / kNoiseTile) * tiles.across;
      const float* r = residual + y * w;
      std::uint8_t* m = mask + y * w;
      for (std::size_t x = 0; x < w; ++x)
        m[x] = r[x] > thresholds[x / kNoiseTile] ? kAbove : kBelow;
    }
  });
}

// The first index at or after i that is still an unvisited pixel above its
// threshold, or n. Most of a frame is below, so whole words are skipped.
std::size_t next_seed(const std::uint8_t* mask, std::size_t i, std::size_t n) noexcept {
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, mask + i, sizeof word);
      if (word == 0) {
        i += 8;
        continue;
      }
    }
    if (mask[i] == kAbove) return i;
    ++i;
  }
  return n;
}

struct Component {
  std::vector<std::size_t> pixels;  // in the order taken from the stack, at most the cap
  std::size_t size = 0;             // all of them
};

// Depth-first flood fill over the 8 neighbours; pixels are marked when pushed.
void grow_component(std::size_t seed, std::size_t w, std::size_t h, std::uint8_t* mask,
                    std::vector<std::size_t>& stack, Component& c) {
  c.pixels.clear();
  c.size = 0;
  stack.clear();
  mask[seed] = kVisited;
  stack.push_back(seed);
  while (!stack.empty()) {
    const std::size_t p = stack.back();
    stack.pop_back();
    ++c.size;
    if (c.pixels.size() < kComponentCap) c.pixels.push_back(p);
    const std::size_t x = p % w;
    const std::size_t y = p / w;
    const std::size_t y_lo = y > 0 ? y - 1 : 0;
    const std::size_t y_hi = std::min(y + 1, h - 1);
    const std::size_t x_lo = x > 0 ? x - 1 : 0;
    const std::size_t x_hi = std::min(x + 1, w - 1);
    for (std::size_t ny = y_lo; ny <= y_hi; ++ny) {
      for (std::size_t nx = x_lo; nx <= x_hi; ++nx) {
        const std::size_t q = ny * w + nx;
        if (mask[q] != kAbove) continue;
        mask[q] = kVisited;
        stack.push_back(q);
      }
    }
  }
}

float weight(float r) noexcept { return at_least(r, 0.0f); }

// The weighted centroid of a small component; flux is its positive residual.
std::optional<StarPoint> spot_of(std::span<const std::size_t> pixels, const float* residual,
                                 std::size_t w) {
  double flux = 0.0;
  double sx = 0.0;
  double sy = 0.0;
  for (const std::size_t p : pixels) {
    const double v = weight(residual[p]);
    flux += v;
    sx += v * static_cast<double>(p % w);
    sy += v * static_cast<double>(p / w);
  }
  if (!(flux > 0.0)) return std::nullopt;
  return StarPoint{static_cast<float>(sx / flux), static_cast<float>(sy / flux),
                   static_cast<float>(flux)};
}

// The fit, with the distances off the axis kept in `distances` so that the
// many fits of one frame reuse one buffer. Sums run in 64 bits.
std::optional<LineFit> fit_pixels(std::span<const std::size_t> pixels, const float* residual,
                                  std::size_t w, std::vector<double>& distances) {
  if (pixels.empty()) return std::nullopt;
  double s = 0.0;
  double sx = 0.0;
  double sy = 0.0;
  for (const std::size_t p : pixels) {
    const double v = weight(residual[p]);
    s += v;
    sx += v * static_cast<double>(p % w);
    sy += v * static_cast<double>(p / w);
  }
  if (!(s > 0.0)) return std::nullopt;
  LineFit fit;
  fit.center = {static_cast<float>(sx / s), static_cast<float>(sy / s)};
  const double cx = fit.center.x;
  const double cy = fit.center.y;

  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
  for (const std::size_t p : pixels) {
    const double v = weight(residual[p]);
    const double dx = static_cast<double>(p % w) - cx;
    const double dy = static_cast<double>(p / w) - cy;
    sxx += v * dx * dx;
    syy += v * dy * dy;
    sxy += v * dx * dy;
  }
  const double theta = 0.5 * std::atan2(2.0 * sxy / s, sxx / s - syy / s);
  const double c = std::cos(theta);
  const double sn = std::sin(theta);
  fit.direction = {static_cast<float>(c), static_cast<float>(sn)};

  distances.clear();
  double t0 = 0.0;
  double t1 = 0.0;
  bool first = true;
  for (const std::size_t p : pixels) {
    const double dx = static_cast<double>(p % w) - cx;
    const double dy = static_cast<double>(p / w) - cy;
    const double along = c * dx + sn * dy;
    t0 = first ? along : std::min(t0, along);
    t1 = first ? along : std::max(t1, along);
    first = false;
    distances.push_back(std::fabs(dx * sn - dy * c));
  }
  fit.t0 = static_cast<float>(t0);
  fit.t1 = static_cast<float>(t1);
  fit.length = fit.t1 - fit.t0;
  fit.width = at_least(static_cast<float>(kWidthScale * upper_median(distances)), kWidthFloor);
  const double width = fit.width;
  const auto within =
      std::count_if(distances.begin(), distances.end(), [width](double d) { return d <= width; });
  fit.score = static_cast<float>(static_cast<double>(within) / static_cast<double>(pixels.size()));
  return fit;
}

struct Piece {
  std::size_t first = 0;  // into the pieces' shared pixel list
  std::size_t count = 0;
  LineFit fit;
};

// Whether r continues q: parallel, on q's line and at most the gap away
// along it (r's ends taken in r's own direction).
bool joins(const LineFit& q, const LineFit& r) noexcept {
  const float cross = q.direction.x * r.direction.y - q.direction.y * r.direction.x;
  if (!(std::fabs(cross) <= kJoinMaxCross)) return false;
  const float hx = r.center.x - q.center.x;
  const float hy = r.center.y - q.center.y;
  const float offset = q.direction.y * hx - q.direction.x * hy;
  if (!(std::fabs(offset) <= kJoinMaxOffset)) return false;
  const float t = q.direction.x * hx + q.direction.y * hy;
  const float gap = at_least(r.t0 + t - q.t1, q.t0 - (t + r.t1));
  return at_least(gap, 0.0f) <= kJoinMaxGap;
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) noexcept {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// Piece numbers ordered by the root of their joined set, then by number:
// the groups in the order of their roots, each group's pieces in order.
std::vector<std::size_t> pieces_by_group(const std::vector<Piece>& pieces,
                                         std::vector<std::size_t>& roots) {
  const std::size_t n = pieces.size();
  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  for (std::size_t q = 0; q < n; ++q) {
    for (std::size_t r = q + 1; r < n; ++r) {
      if (!joins(pieces[q].fit, pieces[r].fit)) continue;
      const std::size_t root_q = find_root(parent, q);
      const std::size_t root_r = find_root(parent, r);
      if (root_q != root_r) parent[root_q] = root_r;
    }
  }
  roots.resize(n);
  for (std::size_t i = 0; i < n; ++i) roots[i] = find_root(parent, i);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return roots[a] < roots[b]; });
  return order;
}

bool is_line(const LineFit& fit, const StreakParams& params) noexcept {
  return fit.length >= params.min_length_px && fit.width <= params.max_width_px &&
         fit.score >= kMinScore && fit.length / fit.width >= params.min_ratio;
}

Segment segment_of(const LineFit& fit) noexcept {
  return Segment{fit.center.x + fit.t0 * fit.direction.x,
                 fit.center.y + fit.t0 * fit.direction.y,
                 fit.center.x + fit.t1 * fit.direction.x,
                 fit.center.y + fit.t1 * fit.direction.y,
                 at_least(fit.width + kStoredWidthMargin, kStoredWidthFloor),
                 false};
}

struct Found {
  std::vector<Piece> pieces;
  std::vector<std::size_t> piece_pixels;
  std::vector<StarPoint> spots;
};

// Every component in scan order becomes a piece, a spot or nothing.
Found sort_components(const float* residual, std::uint8_t* mask, std::size_t w, std::size_t h,
                      const StreakParams& params, std::vector<double>& distances) {
  Found found;
  Component c;
  c.pixels.reserve(kComponentCap);
  std::vector<std::size_t> stack;
  const std::size_t n = w * h;
  for (std::size_t i = next_seed(mask, 0, n); i < n; i = next_seed(mask, i + 1, n)) {
    grow_component(i, w, h, mask, stack, c);
    if (c.size > kComponentCap) continue;
    if (c.size >= kPieceMinSize) {
      const auto fit = fit_pixels(c.pixels, residual, w, distances);
      if (fit && fit->width <= params.max_width_px && fit->length >= kPieceMinLength) {
        found.pieces.push_back({found.piece_pixels.size(), c.pixels.size(), *fit});
        found.piece_pixels.insert(found.piece_pixels.end(), c.pixels.begin(), c.pixels.end());
        continue;
      }
    }
    if (c.size >= kSpotMinSize && c.size <= kSpotMaxSize) {
      if (const auto spot = spot_of(c.pixels, residual, w)) found.spots.push_back(*spot);
    }
  }
  return found;
}

// Joins the pieces, fits every group again and keeps the first lines that
// pass the tests.
std::vector<Segment> lines_of(const Found& found, const float* residual, std::size_t w,
                              const StreakParams& params, std::vector<double>& distances) {
  std::vector<std::size_t> roots;
  const std::vector<std::size_t> order = pieces_by_group(found.pieces, roots);
  std::vector<Segment> lines;
  std::vector<std::size_t> group;
  for (std::size_t k = 0; k < order.size() && lines.size() < kMaxLines;) {
    const std::size_t root = roots[order[k]];
    group.clear();
    for (; k < order.size() && roots[order[k]] == root; ++k) {
      const Piece& piece = found.pieces[order[k]];
      const auto first = found.piece_pixels.begin() + static_cast<std::ptrdiff_t>(piece.first);
      group.insert(group.end(), first, first + static_cast<std::ptrdiff_t>(piece.count));
    }
    const auto fit = fit_pixels(group, residual, w, distances);
    if (fit && is_line(*fit, params)) lines.push_back(segment_of(*fit));
  }
  return lines;
}

}  // namespace

std::optional<LineFit> fit_line_candidate(std::span<const std::size_t> pixels,
                                          std::span<const float> residual, std::size_t width) {
  invariant(width > 0, "line fit needs a non-zero image width");
  for (const std::size_t p : pixels) {
    invariant(p < residual.size(), "line fit pixel lies outside the residual image");
  }
  std::vector<double> distances;
  distances.reserve(pixels.size());
  return fit_pixels(pixels, residual.data(), width, distances);
}

FrameLines find_frame_lines(const Frame& frame, const StreakParams& params) {
  const Image img{frame.rgb().data(), frame.width(), frame.height()};
  if (img.width < kMinSide || img.height < kMinSide) return {};
  const std::size_t n = img.width * img.height;
  // Every element is written before it is read, so neither is cleared first.
  const auto residual = std::make_unique_for_overwrite<float[]>(n);
  const auto mask = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  compute_residual(img, residual.get());
  const Tiles tiles = tile_thresholds(residual.get(), img.width, img.height, params.detect_k);
  mark_above(residual.get(), img.width, img.height, tiles, mask.get());

  std::vector<double> distances;
  distances.reserve(kComponentCap);
  Found found =
      sort_components(residual.get(), mask.get(), img.width, img.height, params, distances);
  FrameLines out;
  out.lines = lines_of(found, residual.get(), img.width, params, distances);
  out.spots = std::move(found.spots);
  std::stable_sort(out.spots.begin(), out.spots.end(),
                   [](const StarPoint& a, const StarPoint& b) { return a.flux > b.flux; });
  return out;
}

}  // namespace lumivane::core
