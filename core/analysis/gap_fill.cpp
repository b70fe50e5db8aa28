/*
 * Lengthens bright streaks in a stacked image by pulling bright pixels up to the brightest sample
 * found along the local streak direction. The image is reduced to a luminance plane, whose
 * gradients are summed into one tensor per tile; neighbouring tensors are pooled and turned into a
 * direction with a confidence. These planes are finished before the row pass starts, which reads
 * them through one shared GapFillInputs and writes to a separate buffer, so filled pixels never
 * feed other fills. Within a row, each tile picks between copying, a fast search with whole-pixel
 * steps and a slower one that rounds every point.
 */
#include "core/analysis/gap_fill.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/stack_kernels.hpp"
#include "core/support/fresh_samples.hpp"
#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "core/support/pixel_position.hpp"

namespace lumivane::core {
namespace {

constexpr std::uint32_t kTile = 16;
// Also the capacity of TileOffsets, so a longer search must never reach those arrays.
constexpr std::uint32_t kMaxLength = 64;
constexpr float kMinConfidence = 0.15f;
constexpr double kDegenerateTensor = 2.220446049250313e-16;

// Sums of gradient products over a tile: xx and yy cannot be negative, while the sign of xy tells
// which way a diagonal leans.
struct Tensor {
  double xx = 0;
  double xy = 0;
  double yy = 0;
};

using Plane = std::vector<float, UninitAllocator<float>>;

// Rounds up so that a partial tile at the edge counts: 32 pixels give 2 tiles, 33 give 3.
std::uint32_t tiles_along(std::uint32_t pixels) noexcept { return (pixels + kTile - 1) / kTile; }

Plane luminance_plane(std::span<const std::uint16_t> img, std::uint32_t width,
                      std::uint32_t height) {
  Plane lum(std::size_t{width} * height);
  float* const out = lum.data();
  parallel_rows(height, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first * width; i < last * width; ++i) {
      const float r = img[i * 3];
      const float g = img[i * 3 + 1];
      const float b = img[i * 3 + 2];
      out[i] = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    }
  });
  return lum;
}

// One tile row per task, its pixels visited in one fixed order, so the
// double sums are the same whatever the pool's size or split.
void add_tile_row_tensors(std::uint32_t ty, std::span<const float> lum, std::uint32_t width,
                          std::uint32_t height, std::span<Tensor> row_tensors) {
  // The differences below read the rows above and below, so the first and last image rows are left
  // out. With a height of 17, tile row 1 runs from 16 to 16 and its tensors stay zero. The caller
  // has ruled out heights under 3, so height - 1 cannot wrap.
  const std::uint32_t y_first = std::max<std::uint32_t>(ty * kTile, 1);
  const std::uint32_t y_end = std::min<std::uint32_t>(ty * kTile + kTile, height - 1);
  for (std::uint32_t y = y_first; y < y_end; ++y) {
    const float* const up = lum.data() + std::size_t{y - 1} * width;
    const float* const row = up + width;
    const float* const down = row + width;
    for (std::uint32_t x = 1; x + 1 < width; ++x) {
      // The differences are not halved: a common factor changes neither the angle nor the
      // coherence taken from the sums.
      const float gx = row[x + 1] - row[x - 1];
      const float gy = down[x] - up[x];
      const float gxx = gx * gx;
      const float gxy = gx * gy;
      const float gyy = gy * gy;
      Tensor& t = row_tensors[x / kTile];
      t.xx += static_cast<double>(gxx);
      t.xy += static_cast<double>(gxy);
      t.yy += static_cast<double>(gyy);
    }
  }
}

std::vector<Tensor> tile_tensors(std::span<const float> lum, std::uint32_t width,
                                 std::uint32_t height) {
  const std::uint32_t tx = tiles_along(width);
  const std::uint32_t ty = tiles_along(height);
  std::vector<Tensor> tensors(std::size_t{tx} * ty);
  // An image under 3 pixels on a side has no inner pixel.
  if (width < 3 || height < 3) return tensors;
  parallel_rows(ty, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      // Each tile row gets its own slice of the tensors, so tasks never add to the same element
      // and need no lock.
      add_tile_row_tensors(static_cast<std::uint32_t>(r), lum, width, height,
                           std::span<Tensor>(tensors).subspan(r * tx, tx));
    }
  });
  return tensors;
}

// Adds up the 3 × 3 tiles around (cx, cy), clipped at the grid's edge, so a corner of a larger
// grid pools only 4. A sum serves as well as a mean, since direction_of works with an angle and a
// ratio.
Tensor smoothed(std::span<const Tensor> tensors, std::uint32_t tx, std::uint32_t ty,
                std::uint32_t cx, std::uint32_t cy) {
  Tensor sum;
  for (std::uint32_t y = cy == 0 ? 0 : cy - 1; y <= std::min(cy + 1, ty - 1); ++y) {
    for (std::uint32_t x = cx == 0 ? 0 : cx - 1; x <= std::min(cx + 1, tx - 1); ++x) {
      const Tensor& t = tensors[std::size_t{y} * tx + x];
      sum.xx += t.xx;
      sum.xy += t.xy;
      sum.yy += t.yy;
    }
  }
  return sum;
}

// Half of phi is the main gradient axis, and the returned vector is that axis turned by 90
// degrees, because brightness changes across a streak and not along it. For a horizontal streak
// with xx = 0, xy = 0, yy = 100, phi is π, the gradient axis is vertical and the result is about
// (-1, 0) with coherence 1. The sign is arbitrary, which is harmless as the search goes both ways.
TileDirection direction_of(const Tensor& t) {
  const double trace = t.xx + t.yy;
  // Written as a negation so that a NaN trace also ends here. The zero confidence returned makes
  // fill_gaps_row copy the tile, so its zero direction is never followed.
  if (!(trace > kDegenerateTensor)) return {};
  const double diff = t.xx - t.yy;
  const double phi = std::atan2(2.0 * t.xy, diff);
  // This is the difference of the tensor's eigenvalues over their sum: xx = 3, yy = 1, xy = 0
  // gives 2 / 4 = 0.5.
  const double coherence = std::sqrt(4.0 * t.xy * t.xy + diff * diff) / trace;
  return {static_cast<float>(-std::sin(phi / 2.0)), static_cast<float>(std::cos(phi / 2.0)),
          static_cast<float>(coherence)};
}

std::vector<TileDirection> tile_directions(std::span<const Tensor> tensors, std::uint32_t tx,
                                           std::uint32_t ty) {
  std::vector<TileDirection> out(tensors.size());
  for (std::uint32_t y = 0; y < ty; ++y) {
    for (std::uint32_t x = 0; x < tx; ++x) {
      out[std::size_t{y} * tx + x] = direction_of(smoothed(tensors, tx, ty, x, y));
    }
  }
  return out;
}

// Raises `m` per channel to the samples at the two points k steps away
// along (dx, dy), for k = 1 .. length, where they lie inside the image.
void brightest_along(const GapFillInputs& in, std::uint32_t x, std::uint32_t y,
                     const TileDirection& d, float m[3]) {
  const auto fx = static_cast<float>(x);
  const auto fy = static_cast<float>(y);
  const auto raise = [&](std::optional<std::size_t> at) {
    if (!at) return;
    const std::uint16_t* const s = in.image.data() + *at * 3;
    // Channels are compared independently, so the outcome may combine red from one pixel with blue
    // from another.
    for (std::size_t c = 0; c < 3; ++c) m[c] = std::max(m[c], static_cast<float>(s[c]));
  };
  for (std::uint32_t k = 1; k <= in.length; ++k) {
    const auto fk = static_cast<float>(k);
    const float ox = fk * d.dx;
    const float oy = fk * d.dy;
    raise(nearest_pixel(fx - ox, fy - oy, in.width, in.height));
    raise(nearest_pixel(fx + ox, fy + oy, in.width, in.height));
  }
}

// The whole-pixel steps k·(dx, dy) of one tile, k = 1 .. length.
struct TileOffsets {
  // Step k is stored at index k - 1, and only the first `length` entries are filled.
  std::int64_t x[kMaxLength];
  std::int64_t y[kMaxLength];
};

// True for a step whose fraction lies within 2^-8 of a half.
bool near_half(float v) {
  // The sign is dropped first, so steps either way are treated alike: -2.498 has the fraction
  // 0.498, which is 0.002 from a half and counts as near.
  const float a = std::fabs(v);
  return std::fabs(a - std::floor(a) - 0.5f) <= 0x1p-8f;
}

// For coordinates below 2^14 the float sum x ± k·d is within 2^-10 of the
// exact one, so where no step lies near a half, rounding the sum is the
// coordinate plus the rounded step: the same pixels as brightest_along, with
// the rounding done once per tile row instead of once per pixel. False when
// that does not hold and every point must be rounded on its own.
bool whole_step_offsets(const GapFillInputs& in, std::uint32_t x_end, std::uint32_t y,
                        const TileDirection& d, TileOffsets& out) {
  constexpr std::uint32_t kExactBelow = 1u << 14;
  // x_end is exclusive and may equal the limit, whereas y is a coordinate itself and may not. The
  // length test keeps the writes below inside the arrays.
  if (x_end > kExactBelow || y >= kExactBelow || in.length > kMaxLength) return false;
  for (std::uint32_t k = 1; k <= in.length; ++k) {
    const auto fk = static_cast<float>(k);
    const float ox = fk * d.dx;
    const float oy = fk * d.dy;
    if (near_half(ox) || near_half(oy)) return false;
    // With x = 100 and a step of 2.3 the stored offset is 2, giving 98 and 102, just as rounding
    // 97.7 and 102.3 would.
    out.x[k - 1] = round_half_away(ox);
    out.y[k - 1] = round_half_away(oy);
  }
  return true;
}

void brightest_at_offsets(const GapFillInputs& in, std::uint32_t x, std::uint32_t y,
                          const TileOffsets& offsets, float m[3]) {
  const auto raise = [&](std::int64_t px, std::int64_t py) {
    // The test is made on signed values, before the casts to size_t, where a negative coordinate
    // would turn into a huge index. Each of the two points is tested alone, so near an edge the
    // inner one still counts.
    if (px < 0 || px >= std::int64_t{in.width} || py < 0 || py >= std::int64_t{in.height}) return;
    const std::uint16_t* const s =
        in.image.data() +
        (static_cast<std::size_t>(py) * in.width + static_cast<std::size_t>(px)) * 3;
    for (std::size_t c = 0; c < 3; ++c) m[c] = std::max(m[c], static_cast<float>(s[c]));
  };
  const std::int64_t sx = x;
  const std::int64_t sy = y;
  for (std::uint32_t k = 0; k < in.length; ++k) {
    raise(sx - offsets.x[k], sy - offsets.y[k]);
    raise(sx + offsets.x[k], sy + offsets.y[k]);
  }
}

}  // namespace

void clamp_gap_fill_options(const GapFillOptions& options, GapFillInputs& out) noexcept {
  // clamp_between lets the bound win over NaN, so NaN counts as 0.
  out.threshold = 65535.0f * clamp_between(options.threshold, 0.0f, 1.0f);
  out.amount = clamp_between(options.amount, 0.0f, 1.0f);
  out.length = std::clamp<std::uint32_t>(options.length_px, 1, kMaxLength);
}

// Needs `in` to be complete and its options clamped. It touches nothing but `out_row`, so rows can
// run in any order.
void fill_gaps_row(std::uint32_t y, std::span<std::uint16_t> out_row, const GapFillInputs& in) {
  const std::uint32_t tx = tiles_along(in.width);
  const std::size_t row_start = std::size_t{y} * in.width;
  const TileDirection* const tile_row = in.tiles.data() + std::size_t{y / kTile} * tx;
  TileOffsets offsets;
  for (std::uint32_t x0 = 0; x0 < in.width; x0 += kTile) {
    const TileDirection& d = tile_row[x0 / kTile];
    const std::uint32_t x_end = std::min(x0 + kTile, in.width);
    const bool coherent = d.confidence >= kMinConfidence;
    // The offsets hold for this tile only, and may be partly overwritten when the call returns
    // false, so they are read only if whole_steps is true.
    const bool whole_steps = coherent && whole_step_offsets(in, x_end, y, d, offsets);
    for (std::uint32_t x = x0; x < x_end; ++x) {
      const std::uint16_t* const own = in.image.data() + (row_start + x) * 3;
      std::uint16_t* const out = out_row.data() + std::size_t{x} * 3;
      // A luminance equal to the threshold is still copied, so even a threshold of 0 leaves black
      // pixels as they are.
      if (!coherent || in.luminance[row_start + x] <= in.threshold) {
        std::copy_n(own, 3, out);
        continue;
      }
      // Starting from the pixel's own samples means m never falls below them, even if every
      // searched point lies outside the image.
      float m[3] = {static_cast<float>(own[0]), static_cast<float>(own[1]),
                    static_cast<float>(own[2])};
      if (whole_steps) {
        brightest_at_offsets(in, x, y, offsets, m);
      } else {
        brightest_along(in, x, y, d, m);
      }
      for (std::size_t c = 0; c < 3; ++c) {
        // With amount 0.25, an own sample of 1000 and a brightest one of 3000, v is 750 + 750 =
        // 1500.
        const float v = in.amount * m[c] + (1.0f - in.amount) * static_cast<float>(own[c]);
        // Rounding in the float blend could land just under the original sample; the lower bound
        // keeps the pixel from darkening.
        out[c] = round_to_u16(at_least(v, own[c]));
      }
    }
  }
}

StackResult fill_gaps(const StackResult& result, const GapFillOptions& options) {
  const FreshSamples16 img = result_to_rgb16(result);
  const std::uint32_t width = result.width;
  const std::uint32_t height = result.height;
  const std::size_t row_len = std::size_t{width} * 3;
  // Checked before any plane is built, because all later indexing and row slicing relies on this
  // size.
  invariant(img.size() == row_len * height, "accumulator size must be width*height*3");

  const Plane lum = luminance_plane(img, width, height);
  const std::vector<Tensor> tensors = tile_tensors(lum, width, height);
  const std::vector<TileDirection> tiles =
      tile_directions(tensors, tiles_along(width), tiles_along(height));

  // The spans in `in` only view img, lum and tiles, so those three must outlive the row pass.
  GapFillInputs in;
  in.image = img;
  in.luminance = lum;
  in.tiles = tiles;
  in.width = width;
  in.height = height;
  clamp_gap_fill_options(options, in);

  // A buffer of its own, since rows running at the same time still read their neighbours' original
  // samples from img.
  std::vector<std::uint16_t> out(img.size());
  parallel_rows(height, [&](std::size_t first, std::size_t last) {
    for (std::size_t y = first; y < last; ++y) {
      fill_gaps_row(static_cast<std::uint32_t>(y),
                    std::span<std::uint16_t>(out).subspan(y * row_len, row_len), in);
    }
  });

  return filled_result_like(result, std::move(out));
}

// `image` must match the size of `plain`, whose width and height are copied without a check here.
// Fields not assigned below keep their defaults.
StackResult filled_result_like(const StackResult& plain, std::vector<std::uint16_t> image) {
  StackResult filled;
  filled.frames = plain.frames;
  filled.skipped = plain.skipped;
  filled.accumulator = LightenValues{std::move(image)};
  filled.frames_stacked = plain.frames_stacked;
  filled.width = plain.width;
  filled.height = plain.height;
  filled.cancelled = plain.cancelled;
  return filled;
}

}  // namespace lumivane::core
