#include "core/analysis/star_shift.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/support/medians.hpp"

namespace lumivane::core {
namespace {

constexpr std::int64_t kCell = 4;  // the coarse search's cells, kCell × kCell pixels
constexpr std::int64_t kCellReach = kStarShiftReach / kCell;
constexpr std::int64_t kFineReach = 5;  // pixels around the coarse offset
constexpr std::int64_t kSkyStep = 4;
constexpr std::size_t kMinStarPixels = 8;
// One saturated star must not outweigh the rest of the patch.
constexpr float kExcessCap = 16384.0f;

struct Lit {
  std::int64_t x = 0;
  std::int64_t y = 0;
  float excess = 0;
};

inline float brightness_at(const Frame& f, std::int64_t x, std::int64_t y) noexcept {
  const std::uint16_t* px =
      f.rgb().data() + (static_cast<std::size_t>(y) * f.width() + static_cast<std::size_t>(x)) * 3;
  return static_cast<float>(std::max(px[0], std::max(px[1], px[2])));
}

// The upper median of the patch on a coarse grid, leaving out the excluded
// pixels when a mask is given: its sky, stars being few.
float patch_sky(const Frame& f, const PixelRect& r, std::span<const std::uint8_t> excluded) {
  std::vector<std::uint16_t> samples;
  const std::int64_t w = r.x1 - r.x0;
  for (std::int64_t y = r.y0; y < r.y1; y += kSkyStep) {
    for (std::int64_t x = r.x0; x < r.x1; x += kSkyStep) {
      if (!excluded.empty() && excluded[static_cast<std::size_t>((y - r.y0) * w + x - r.x0)] != 0)
        continue;
      samples.push_back(static_cast<std::uint16_t>(brightness_at(f, x, y)));
    }
  }
  return samples.empty() ? 0.0f : static_cast<float>(upper_median(samples));
}

float excess_at(const Frame& f, std::int64_t x, std::int64_t y, float sky) noexcept {
  if (x < 0 || y < 0 || x >= f.width() || y >= f.height()) return 0.0f;
  return std::clamp(brightness_at(f, x, y) - sky, 0.0f, kExcessCap);
}

// Max-pooled excess of the neighbour over the patch widened by the reach,
// cell (0, 0) at the patch's corner less the reach.
struct CoarseImage {
  std::int64_t columns = 0;
  std::int64_t rows = 0;
  std::vector<float> cells;

  float at(std::int64_t cx, std::int64_t cy) const noexcept {
    if (cx < 0 || cy < 0 || cx >= columns || cy >= rows) return 0.0f;
    return cells[static_cast<std::size_t>(cy * columns + cx)];
  }
};

CoarseImage pool_neighbour(const Frame& n, const PixelRect& r, float sky) {
  CoarseImage img;
  img.columns = (r.x1 - r.x0 + kCell - 1) / kCell + 2 * kCellReach;
  img.rows = (r.y1 - r.y0 + kCell - 1) / kCell + 2 * kCellReach;
  img.cells.assign(static_cast<std::size_t>(img.columns * img.rows), 0.0f);
  const std::int64_t ox = r.x0 - kStarShiftReach;
  const std::int64_t oy = r.y0 - kStarShiftReach;
  const std::int64_t ylo = std::max<std::int64_t>(oy, 0);
  const std::int64_t yhi = std::min<std::int64_t>(oy + img.rows * kCell, n.height());
  const std::int64_t xlo = std::max<std::int64_t>(ox, 0);
  const std::int64_t xhi = std::min<std::int64_t>(ox + img.columns * kCell, n.width());
  for (std::int64_t y = ylo; y < yhi; ++y) {
    float* row = img.cells.data() + static_cast<std::size_t>((y - oy) / kCell * img.columns);
    for (std::int64_t x = xlo; x < xhi; ++x) {
      float& cell = row[(x - ox) / kCell];
      cell = std::max(cell, excess_at(n, x, y, sky));
    }
  }
  return img;
}

struct Offset {
  std::int64_t dx = 0;
  std::int64_t dy = 0;
  float score = -3.4028235e38f;
};

// Of equal scores the smaller offset wins, then the earlier in scan order.
void keep_better(Offset& best, std::int64_t dx, std::int64_t dy, float score) noexcept {
  const auto size = [](std::int64_t a, std::int64_t b) {
    return (a < 0 ? -a : a) + (b < 0 ? -b : b);
  };
  if (score > best.score || (score == best.score && size(dx, dy) < size(best.dx, best.dy))) {
    best = {dx, dy, score};
  }
}

// Where the parabola through the scores at −1, 0 and +1 peaks, within half
// a step of 0; 0 when they do not bend down.
float vertex(float before, float at, float after) noexcept {
  const float bend = before - 2.0f * at + after;
  if (!(bend < 0.0f)) return 0.0f;
  return std::clamp(0.5f * (before - after) / bend, -0.5f, 0.5f);
}

// The best offset in whole cells, in pixels: the frame's lit pixels and the
// neighbour pooled into cells and compared at every cell offset in reach.
Offset coarse_offset(const std::vector<Lit>& lit, const PixelRect& patch, const Frame& neighbour,
                     float nsky) {
  // The frame's lit pixels pooled into cells like the neighbour's.
  const std::int64_t w = patch.x1 - patch.x0;
  const std::int64_t h = patch.y1 - patch.y0;
  const std::int64_t columns = (w + kCell - 1) / kCell;
  std::vector<float> own(static_cast<std::size_t>(columns * ((h + kCell - 1) / kCell)), 0.0f);
  for (const Lit& p : lit) {
    float& cell = own[static_cast<std::size_t>((p.y - patch.y0) / kCell * columns +
                                               (p.x - patch.x0) / kCell)];
    cell = std::max(cell, p.excess);
  }
  std::vector<std::pair<std::size_t, float>> cells;
  for (std::size_t k = 0; k < own.size(); ++k) {
    if (own[k] > 0.0f) cells.emplace_back(k, own[k]);
  }

  const CoarseImage pooled = pool_neighbour(neighbour, patch, nsky);
  Offset coarse;
  for (std::int64_t oy = -kCellReach; oy <= kCellReach; ++oy) {
    for (std::int64_t ox = -kCellReach; ox <= kCellReach; ++ox) {
      float score = 0.0f;
      for (const auto& [k, e] : cells) {
        const auto cx = static_cast<std::int64_t>(k) % columns + ox + kCellReach;
        const auto cy = static_cast<std::int64_t>(k) / columns + oy + kCellReach;
        score -= std::fabs(e - pooled.at(cx, cy));
      }
      keep_better(coarse, ox, oy, score);
    }
  }

  return {coarse.dx * kCell, coarse.dy * kCell, coarse.score};
}

}  // namespace

StarShift find_star_shift(const Frame& frame, const Frame& neighbour, PixelRect patch,
                          std::span<const std::uint8_t> excluded, float threshold,
                          ShiftSearch search) {
  StarShift out;
  const std::int64_t w = patch.x1 - patch.x0;
  const std::int64_t h = patch.y1 - patch.y0;
  if (w <= 0 || h <= 0 || excluded.size() < static_cast<std::size_t>(w * h)) return out;
  // The frame's excluded pixels may already be lowered by a caller that
  // works through them; nothing here reads them.
  const float sky = patch_sky(frame, patch, excluded);
  std::vector<Lit> lit;
  float total = 0.0f;
  for (std::int64_t y = patch.y0; y < patch.y1; ++y) {
    for (std::int64_t x = patch.x0; x < patch.x1; ++x) {
      if (excluded[static_cast<std::size_t>((y - patch.y0) * w + (x - patch.x0))] != 0) continue;
      const float e = excess_at(frame, x, y, sky);
      if (!(e > threshold)) continue;
      lit.push_back({x, y, e});
      total += e;
    }
  }
  if (lit.size() < kMinStarPixels) return out;

  const float nsky = patch_sky(neighbour, patch, {});
  Offset centre{search.dx, search.dy, 0.0f};
  const bool wide = search.reach > kFineReach;
  if (wide) centre = coarse_offset(lit, patch, neighbour, nsky);
  const auto score_at = [&](std::int64_t dx, std::int64_t dy) {
    float score = 0.0f;
    for (const Lit& p : lit) {
      score -= std::fabs(p.excess - excess_at(neighbour, p.x + dx, p.y + dy, nsky));
    }
    return score;
  };
  Offset fine;
  const std::int64_t fine_reach = wide ? kFineReach : search.reach;
  for (std::int64_t dy = centre.dy - fine_reach; dy <= centre.dy + fine_reach; ++dy) {
    for (std::int64_t dx = centre.dx - fine_reach; dx <= centre.dx + fine_reach; ++dx) {
      if (std::abs(dx - search.dx) > search.reach || std::abs(dy - search.dy) > search.reach)
        continue;
      keep_better(fine, dx, dy, score_at(dx, dy));
    }
  }
  // The score is minus the lit pixels' absolute differences: at least half
  // their light must find its match.
  if (!(2.0f * (total + fine.score) >= total)) return out;
  out.valid = true;
  out.dx = static_cast<std::int32_t>(fine.dx);
  out.dy = static_cast<std::int32_t>(fine.dy);
  out.fx = static_cast<float>(fine.dx) +
           vertex(score_at(fine.dx - 1, fine.dy), fine.score, score_at(fine.dx + 1, fine.dy));
  out.fy = static_cast<float>(fine.dy) +
           vertex(score_at(fine.dx, fine.dy - 1), fine.score, score_at(fine.dx, fine.dy + 1));
  return out;
}

}  // namespace lumivane::core
