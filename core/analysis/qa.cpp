#include "core/analysis/qa.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/support/flood_fill.hpp"
#include "core/support/invariant.hpp"
#include "core/support/medians.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "core/support/wide_loops.hpp"

namespace lumivane::core {
namespace {

constexpr std::size_t kBlock = 8;        // pixels per side of a grid block
constexpr std::size_t kTileBlocks = 64;  // blocks per side of a sky tile
constexpr float kDetection = 4.0f;       // noise multiples above the sky for a star block
constexpr std::size_t kMeasured = 100;   // brightest stars stamped and matched
constexpr std::size_t kStamp = 32;       // stamp side, pixels
constexpr float kSaturation = 65000.0f;  // luminance at which a stamp counts as clipped
constexpr float kMatchDistance2 = 2500.0f;
constexpr std::size_t kMinMatches = 5;

// Rec. 709 luma weights.
constexpr float kWeightR = 0.2126f;
constexpr float kWeightG = 0.7152f;
constexpr float kWeightB = 0.0722f;

// A sample on the frames' 16-bit scale: 8-bit samples stand for v × 257,
// so a picture measured from its 8-bit samples gives what its widened frame
// gives, to the bit.
inline std::uint32_t on_16_bits(std::uint16_t v) noexcept { return v; }
inline std::uint32_t on_16_bits(std::uint8_t v) noexcept { return v * 257u; }

template <class T>
float luminance(const T* px) noexcept {
  return kWeightR * static_cast<float>(on_16_bits(px[0])) +
         kWeightG * static_cast<float>(on_16_bits(px[1])) +
         kWeightB * static_cast<float>(on_16_bits(px[2]));
}

// The interleaved R, G, B samples measured, rows top to bottom.
template <class T>
struct Pixels {
  const T* rgb = nullptr;
  std::size_t width = 0;
  std::size_t height = 0;
};

// Block means of the luminance, with each tile's sky level and noise.
struct BlockGrid {
  std::size_t bw = 0;
  std::size_t bh = 0;
  std::vector<float> values;  // by × bw + bx
  std::size_t tiles_x = 0;
  std::size_t tiles_y = 0;
  std::vector<float> sky;  // per tile, row-major
  std::vector<float> noise;

  std::size_t tile_of(std::size_t bx, std::size_t by) const noexcept {
    return (by / kTileBlocks) * tiles_x + bx / kTileBlocks;
  }
};

// Blocks whose samples are weighed together: their products stay in the
// first-level cache.
constexpr std::size_t kChunkBlocks = 32;
constexpr std::size_t kChunkSamples = kChunkBlocks * kBlock * 3;

// Every sample times its channel's weight, in a contiguous loop the compiler
// vectorises (the interleaved samples defeat it in a loop over pixels).
// `weights` repeats the three weights.
LUMIVANE_WIDE_LOOP
void weigh_samples(const std::uint16_t* __restrict samples, const float* __restrict weights,
                   float* __restrict products, std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) {
    products[j] = weights[j] * static_cast<float>(samples[j]);
  }
}
LUMIVANE_WIDE_LOOP
void weigh_samples_8(const std::uint8_t* __restrict samples, const float* __restrict weights,
                     float* __restrict products, std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) {
    products[j] = weights[j] * static_cast<float>(samples[j] * 257u);
  }
}
void weigh(const std::uint16_t* samples, const float* weights, float* products, std::size_t count) {
  weigh_samples(samples, weights, products, count);
}
void weigh(const std::uint8_t* samples, const float* weights, float* products, std::size_t count) {
  weigh_samples_8(samples, weights, products, count);
}

// Scratch of one block of grid rows: the weights and products of a chunk.
struct WeighedChunk {
  std::array<float, kChunkSamples> weights{};
  std::array<float, kChunkSamples> products{};

  WeighedChunk() {
    for (std::size_t j = 0; j < kChunkSamples; j += 3) {
      weights[j] = kWeightR;
      weights[j + 1] = kWeightG;
      weights[j + 2] = kWeightB;
    }
  }
};

// Adds one pixel row of `blocks` blocks to their sums. Each pixel's three
// products are added as in luminance(), and each block adds its 8
// luminances in order, so the sums get the same sequence of float additions
// as with luminance() itself.
template <class T>
void add_row_to_blocks(const T* px, float* sums, std::size_t blocks, WeighedChunk& scratch) {
  const float* p = scratch.products.data();
  for (std::size_t b0 = 0; b0 < blocks; b0 += kChunkBlocks) {
    const std::size_t count = std::min(kChunkBlocks, blocks - b0);
    weigh(px + b0 * kBlock * 3, scratch.weights.data(), scratch.products.data(),
          count * kBlock * 3);
    for (std::size_t b = 0; b < count; ++b) {
      float sum = sums[b0 + b];
      for (std::size_t c = 0; c < kBlock; ++c) {
        const float* t = p + (b * kBlock + c) * 3;
        sum += t[0] + t[1] + t[2];
      }
      sums[b0 + b] = sum;
    }
  }
}

// The blocks [first, grid.bw) of block row `by`, one pixel row after the
// other, in the loops every processor runs.
template <class T>
void fill_block_row_portable(Pixels<T> pixels, std::size_t by, std::size_t first, float* row,
                             std::size_t bw, WeighedChunk& scratch) {
  const std::size_t width = pixels.width;
  for (std::size_t r = 0; r < kBlock; ++r) {
    add_row_to_blocks(pixels.rgb + ((by * kBlock + r) * width + first * kBlock) * 3, row + first,
                      bw - first, scratch);
  }
  for (std::size_t bx = first; bx < bw; ++bx) row[bx] *= 0.015625f;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LUMIVANE_WIDE_BLOCKS 1
#else
#define LUMIVANE_WIDE_BLOCKS 0
#endif

#if LUMIVANE_WIDE_BLOCKS
// Eight blocks at once, one in each lane of an AVX2 register: each lane adds
// its block's luminances in the order the portable loops add them, with the
// same products and sums, so the means are the same to the bit.
constexpr std::size_t kWideBlocks = 8;

// The 8-bit lanes that gather one channel's words out of 8 interleaved
// pixels held in three registers; 0x80 leaves a lane 0.
#define LUMIVANE_WORDS(w0, w1, w2, w3, w4, w5, w6, w7)                                    \
  _mm_setr_epi8(w0, (w0) | 1, w1, (w1) | 1, w2, (w2) | 1, w3, (w3) | 1, w4, (w4) | 1, w5, \
                (w5) | 1, w6, (w6) | 1, w7, (w7) | 1)
constexpr char kNo = static_cast<char>(0x80);

// Pixel c's luminance in lane c from its three channels on the 16-bit scale.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 luminance_of(__m256 rf, __m256 gf,
                                                                       __m256 bf) {
  const __m256 rg = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(kWeightR), rf),
                                  _mm256_mul_ps(_mm256_set1_ps(kWeightG), gf));
  return _mm256_add_ps(rg, _mm256_mul_ps(_mm256_set1_ps(kWeightB), bf));
}

// The same from the samples in the low words.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 luminance_of(__m128i r, __m128i g,
                                                                       __m128i b) {
  return luminance_of(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(r)),
                      _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(g)),
                      _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(b)));
}

// Eight 8-bit samples from the low bytes on the 16-bit scale: v × 257 is at
// most 65535, so the float product is exact and equals the widened sample.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 widened_8(__m128i v) {
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)), _mm256_set1_ps(257.0f));
}

// The luminances of the 8 pixels (24 samples) from px, pixel c in lane c.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 luminance8(const std::uint16_t* px) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 8));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 16));
  // Samples 0, 3, 6, ... for red; byte pairs of the words, unwanted lanes 0.
  const __m128i r = _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(a, LUMIVANE_WORDS(0, 6, 12, kNo, kNo, kNo, kNo, kNo)),
                   _mm_shuffle_epi8(b, LUMIVANE_WORDS(kNo, kNo, kNo, 2, 8, 14, kNo, kNo))),
      _mm_shuffle_epi8(c, LUMIVANE_WORDS(kNo, kNo, kNo, kNo, kNo, kNo, 4, 10)));
  const __m128i g = _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(a, LUMIVANE_WORDS(2, 8, 14, kNo, kNo, kNo, kNo, kNo)),
                   _mm_shuffle_epi8(b, LUMIVANE_WORDS(kNo, kNo, kNo, 4, 10, kNo, kNo, kNo))),
      _mm_shuffle_epi8(c, LUMIVANE_WORDS(kNo, kNo, kNo, kNo, kNo, 0, 6, 12)));
  const __m128i bl = _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(a, LUMIVANE_WORDS(4, 10, kNo, kNo, kNo, kNo, kNo, kNo)),
                   _mm_shuffle_epi8(b, LUMIVANE_WORDS(kNo, kNo, 0, 6, 12, kNo, kNo, kNo))),
      _mm_shuffle_epi8(c, LUMIVANE_WORDS(kNo, kNo, kNo, kNo, kNo, 2, 8, 14)));
  return luminance_of(r, g, bl);
}
#undef LUMIVANE_WORDS

// The same from 8-bit samples, each widened as v × 257 first.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 luminance8(const std::uint8_t* px) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(px + 16));
  const __m128i r = _mm_or_si128(
      _mm_shuffle_epi8(
          a, _mm_setr_epi8(0, 3, 6, 9, 12, 15, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo)),
      _mm_shuffle_epi8(b, _mm_setr_epi8(kNo, kNo, kNo, kNo, kNo, kNo, 2, 5, kNo, kNo, kNo, kNo, kNo,
                                        kNo, kNo, kNo)));
  const __m128i g = _mm_or_si128(
      _mm_shuffle_epi8(
          a, _mm_setr_epi8(1, 4, 7, 10, 13, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo)),
      _mm_shuffle_epi8(b, _mm_setr_epi8(kNo, kNo, kNo, kNo, kNo, 0, 3, 6, kNo, kNo, kNo, kNo, kNo,
                                        kNo, kNo, kNo)));
  const __m128i bl = _mm_or_si128(
      _mm_shuffle_epi8(
          a, _mm_setr_epi8(2, 5, 8, 11, 14, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo)),
      _mm_shuffle_epi8(b, _mm_setr_epi8(kNo, kNo, kNo, kNo, kNo, 1, 4, 7, kNo, kNo, kNo, kNo, kNo,
                                        kNo, kNo, kNo)));
  return luminance_of(widened_8(r), widened_8(g), widened_8(bl));
}

// Adds one pixel row of eight blocks to their sums, lane j block j: the
// eight blocks' luminances turned so that register c holds pixel c of each,
// then added in pixel order.
template <class T>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 add_row8(const T* px, __m256 sums) {
  const __m256 l0 = luminance8(px);
  const __m256 l1 = luminance8(px + 24);
  const __m256 l2 = luminance8(px + 48);
  const __m256 l3 = luminance8(px + 72);
  const __m256 l4 = luminance8(px + 96);
  const __m256 l5 = luminance8(px + 120);
  const __m256 l6 = luminance8(px + 144);
  const __m256 l7 = luminance8(px + 168);
  const __m256 t0 = _mm256_unpacklo_ps(l0, l1);
  const __m256 t1 = _mm256_unpackhi_ps(l0, l1);
  const __m256 t2 = _mm256_unpacklo_ps(l2, l3);
  const __m256 t3 = _mm256_unpackhi_ps(l2, l3);
  const __m256 t4 = _mm256_unpacklo_ps(l4, l5);
  const __m256 t5 = _mm256_unpackhi_ps(l4, l5);
  const __m256 t6 = _mm256_unpacklo_ps(l6, l7);
  const __m256 t7 = _mm256_unpackhi_ps(l6, l7);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  sums = _mm256_add_ps(sums, _mm256_permute2f128_ps(u0, u4, 0x20));
  sums = _mm256_add_ps(sums, _mm256_permute2f128_ps(u1, u5, 0x20));
  sums = _mm256_add_ps(sums, _mm256_permute2f128_ps(u2, u6, 0x20));
  sums = _mm256_add_ps(sums, _mm256_permute2f128_ps(u3, u7, 0x20));
  sums = _mm256_add_ps(sums, _mm256_permute2f128_ps(u0, u4, 0x31));
  sums = _mm256_add_ps(sums, _mm256_permute2f128_ps(u1, u5, 0x31));
  sums = _mm256_add_ps(sums, _mm256_permute2f128_ps(u2, u6, 0x31));
  return _mm256_add_ps(sums, _mm256_permute2f128_ps(u3, u7, 0x31));
}

// The whole groups of eight blocks of block row `by`; answers the first
// block left for the portable loops.
template <class T>
[[gnu::target("avx2")]] std::size_t fill_block_row_wide(Pixels<T> pixels, std::size_t by,
                                                        float* row, std::size_t bw) {
  const std::size_t groups = bw / kWideBlocks;
  const std::size_t stride = pixels.width * 3;
  const T* top = pixels.rgb + by * kBlock * stride;
  for (std::size_t g = 0; g < groups; ++g) {
    const T* px = top + g * kWideBlocks * kBlock * 3;
    __m256 sums = _mm256_setzero_ps();
    for (std::size_t r = 0; r < kBlock; ++r) sums = add_row8(px + r * stride, sums);
    _mm256_storeu_ps(row + g * kWideBlocks, _mm256_mul_ps(sums, _mm256_set1_ps(0.015625f)));
  }
  return groups * kWideBlocks;
}
#endif  // LUMIVANE_WIDE_BLOCKS

// One pass over the samples; each block sums its 64 luminances row by row,
// left to right, starting from 0, so how the block rows are split over the
// pool cannot change a value.
template <class T>
void fill_block_values(Pixels<T> pixels, BlockGrid& grid, bool portable) {
  grid.values.assign(grid.bw * grid.bh, 0.0f);
#if LUMIVANE_WIDE_BLOCKS
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const bool wide = avx2 && !portable;
#else
  (void)portable;
#endif
  parallel_rows(grid.bh, [&](std::size_t begin, std::size_t end) {
    WeighedChunk scratch;
    for (std::size_t by = begin; by < end; ++by) {
      std::size_t first = 0;
#if LUMIVANE_WIDE_BLOCKS
      float* row = grid.values.data() + by * grid.bw;
      if (wide) first = fill_block_row_wide(pixels, by, row, grid.bw);
#endif
      fill_block_row_portable(pixels, by, first, grid.values.data() + by * grid.bw, grid.bw,
                              scratch);
    }
  });
}

void fill_tile_levels(BlockGrid& grid) {
  grid.tiles_x = (grid.bw + kTileBlocks - 1) / kTileBlocks;
  grid.tiles_y = (grid.bh + kTileBlocks - 1) / kTileBlocks;
  grid.sky.assign(grid.tiles_x * grid.tiles_y, 0.0f);
  grid.noise.assign(grid.sky.size(), 0.0f);
  // Tile by tile, each on its own: a frame has few rows of tiles.
  parallel_rows(grid.sky.size(), [&](std::size_t begin, std::size_t end) {
    std::vector<float> scratch;
    scratch.reserve(kTileBlocks * kTileBlocks);
    for (std::size_t t = begin; t < end; ++t) {
      const std::size_t ty = t / grid.tiles_x;
      const std::size_t tx = t % grid.tiles_x;
      scratch.clear();
      const std::size_t y_end = std::min(grid.bh, (ty + 1) * kTileBlocks);
      const std::size_t x_end = std::min(grid.bw, (tx + 1) * kTileBlocks);
      for (std::size_t by = ty * kTileBlocks; by < y_end; ++by) {
        for (std::size_t bx = tx * kTileBlocks; bx < x_end; ++bx) {
          scratch.push_back(grid.values[by * grid.bw + bx]);
        }
      }
      const float sky = middle_mean_median(scratch);
      for (float& v : scratch) v = std::fabs(v - sky);
      grid.sky[t] = sky;
      grid.noise[t] = robust_sigma(middle_mean_median(scratch));
    }
  });
}

std::vector<std::uint8_t> star_blocks(const BlockGrid& grid) {
  std::vector<std::uint8_t> star(grid.values.size(), 0);
  for (std::size_t by = 0; by < grid.bh; ++by) {
    for (std::size_t bx = 0; bx < grid.bw; ++bx) {
      const std::size_t t = grid.tile_of(bx, by);
      const std::size_t i = by * grid.bw + bx;
      star[i] = grid.values[i] > grid.sky[t] + kDetection * grid.noise[t] ? 1 : 0;
    }
  }
  return star;
}

// 8-connected blobs of star blocks, found in row-major order; each becomes
// a star at its flux-weighted block centre.
std::vector<StarPoint> find_blobs(const BlockGrid& grid) {
  const std::vector<std::uint8_t> star = star_blocks(grid);
  std::vector<std::uint8_t> taken(star.size(), 0);
  std::vector<std::size_t> stack;
  std::vector<StarPoint> stars;
  const auto is_star = [&](std::size_t i) { return star[i] != 0; };
  for (std::size_t seed = 0; seed < star.size(); ++seed) {
    if (star[seed] == 0 || taken[seed] != 0) continue;
    float flux = 0, sum_x = 0, sum_y = 0;
    flood_fill_8(seed, grid.bw, grid.bh, taken, stack, is_star, [&](std::size_t i) {
      const std::size_t bx = i % grid.bw;
      const std::size_t by = i / grid.bw;
      const float v = at_least(grid.values[i] - grid.sky[grid.tile_of(bx, by)], 0.0f);
      flux += v;
      sum_x += v * static_cast<float>(bx);
      sum_y += v * static_cast<float>(by);
    });
    if (flux > 0) {
      stars.push_back({8.0f * (sum_x / flux) + 3.5f, 8.0f * (sum_y / flux) + 3.5f, 64.0f * flux});
    }
  }
  // Stable, so equal fluxes keep the order their blobs were met in.
  std::stable_sort(stars.begin(), stars.end(), [](const StarPoint& a, const StarPoint& b) {
    return total_order_less(b.flux, a.flux);
  });
  return stars;
}

struct StampResult {
  bool measured = false;
  bool saturated = false;
  bool sized = false;  // unsaturated, clear of the noise and inside the stamp
  float x = 0, y = 0;
  float hfd = 0;
  float elongation = 0;
};

std::size_t stamp_origin(float position, std::size_t side) {
  const std::int64_t at = round_half_away(position) - 16;
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(side - kStamp)));
}

float stamp_sky(const BlockGrid& grid, StarPoint star) {
  // A negative position counts as 0 (the saturating cast), NaN too.
  const std::size_t bx = saturating_cast<std::size_t>(std::floor(star.x)) / kBlock;
  const std::size_t by = saturating_cast<std::size_t>(std::floor(star.y)) / kBlock;
  return grid.sky[grid.tile_of(std::min(grid.bw - 1, bx), std::min(grid.bh - 1, by))];
}

float elongation_of(float mxx, float myy, float mxy) {
  const float m = (mxx + myy) * 0.5f;
  const float d = std::sqrt(mxy * mxy + 0.25f * ((mxx - myy) * (mxx - myy)));
  const float l1 = m + d;
  const float l2 = m - d;
  return l1 > 0 ? 1.0f - std::sqrt(at_least(l2, 0.0f) / l1) : 0.0f;
}

// ---- star shape -----------------------------------------------------------
//
// The stamp's sky is measured around each star rather than over its tile,
// and only the star's own pixels enter the sums: positive sky noise over
// the whole stamp otherwise outweighs a small star and pulls every diameter
// towards the stamp's mean radius.

constexpr float kSkyClearPx = 12.0f;     // stamp pixels this far from the star measure its sky
constexpr float kMinAperturePx = 3.0f;   // smallest aperture around a star
constexpr float kMaxAperturePx = 12.0f;  // largest: the sky lies beyond it
constexpr float kAperturePerHfd = 2.0f;  // aperture radius over half-flux diameter
constexpr float kMomentsPerHfd = 1.5f;   // aperture radius of the second moments
constexpr float kMinRoomPerHfd = 1.5f;   // at a stamp's edge: the least that holds the light
constexpr int kAperturePasses = 3;       // aperture, centroid and diameter refined together
constexpr float kMinSignalToNoise = 10.0f;
constexpr float kPeakSearchPx = 6.0f;  // from the grid position to the star's peak
constexpr float kCrowdPx = 16.0f;      // a neighbour this near …
constexpr float kCrowdShare = 0.1f;    // … with this share of the flux spoils the shape
// Fewer shapes than this among the brightest: look further down the list,
// but no further than the last count.
constexpr std::size_t kMinShapes = 25;
constexpr std::size_t kMaxShapeStamps = 1000;

using Stamp = std::array<float, kStamp * kStamp>;

struct StarShapeOf {
  bool measured = false;
  float hfd = 0;
  float elongation = 0;
};

// Pixels of the stamp within `radius` of (cx, cy), as stamp-local offsets
// with their sky-subtracted values. Only the first `count` entries are ever
// read, so the arrays start unwritten: a worker's scratch would otherwise
// clear 16 KiB for each block of stamps.
struct Aperture {
  std::array<float, kStamp * kStamp> dx, dy, r, v;
  std::size_t count = 0;
  float flux = 0;
};

// Stamp rows or columns within `radius` of `centre`, kept `margin` inside
// the stamp: [first, end).
struct StampSpan {
  std::size_t first, end;
};
StampSpan stamp_span(float centre, float radius, std::size_t margin) {
  const float lo = std::ceil(centre - radius);
  const float hi = std::floor(centre + radius);
  const auto last = static_cast<float>(kStamp - 1 - margin);
  const auto first = static_cast<std::size_t>(std::clamp(lo, static_cast<float>(margin), last));
  const auto end = static_cast<std::size_t>(std::clamp(hi, static_cast<float>(margin), last)) + 1;
  return {first, hi < lo ? first : end};
}

void fill_aperture(const Stamp& lum, float sky, float cx, float cy, float radius, Aperture& a) {
  a.count = 0;
  a.flux = 0;
  const float r2 = radius * radius;
  const StampSpan rows = stamp_span(cy, radius, 0);
  const StampSpan cols = stamp_span(cx, radius, 0);
  for (std::size_t row = rows.first; row < rows.end; ++row) {
    const float dy = static_cast<float>(row) - cy;
    for (std::size_t col = cols.first; col < cols.end; ++col) {
      const float dx = static_cast<float>(col) - cx;
      const float d2 = dx * dx + dy * dy;
      if (d2 > r2) continue;
      const float v = lum[row * kStamp + col] - sky;
      a.dx[a.count] = dx;
      a.dy[a.count] = dy;
      a.r[a.count] = std::sqrt(d2);
      a.v[a.count] = v;
      a.flux += v;
      ++a.count;
    }
  }
}

// Light within radius rho, each pixel's light spread evenly over the radii
// its square covers, so the curve of growth is smooth even for stars of a
// pixel or two.
float light_within(const Aperture& a, float rho) {
  float sum = 0;
  for (std::size_t i = 0; i < a.count; ++i) {
    const float lo = at_least(a.r[i] - 0.5f, 0.0f);
    const float hi = a.r[i] + 0.5f;
    sum += a.v[i] * std::clamp((rho - lo) / (hi - lo), 0.0f, 1.0f);
  }
  return sum;
}

// Twice the light-weighted mean radius: close enough to the half-flux
// diameter to size the aperture, at a fraction of its cost.
float mean_radius_diameter(const Aperture& a) {
  float radial = 0;
  for (std::size_t i = 0; i < a.count; ++i) radial += a.v[i] * a.r[i];
  return 2.0f * radial / a.flux;
}

float half_flux_diameter(const Aperture& a, float radius) {
  float lo = 0, hi = radius + 0.5f;
  const float half = 0.5f * a.flux;
  for (int i = 0; i < 16; ++i) {  // to a ten-thousandth of the aperture
    const float mid = 0.5f * (lo + hi);
    (light_within(a, mid) < half ? lo : hi) = mid;
  }
  return lo + hi;  // twice the midpoint
}

// Sky level and noise from the stamp pixels well away from the star, and
// whether that sky is level: where the stamp reaches a horizon, lit ground
// or the edge of a cloud, its two halves (above and below the star, or left
// and right of it) sit at different levels, and no one level is the sky
// under the star, whose light would take in the step.
struct LocalSky {
  float level = 0;
  float noise = 0;
  bool level_sky = true;
};

// Half-ring medians further apart than this many noises, and than two 8-bit
// steps (a quantised sky's noise may read as 0): the sky is not level.
constexpr float kUnlevelNoises = 1.0f;
constexpr float kUnlevelFloor = 257.0f;

bool ring_is_level(const Stamp& lum, float cx, float cy, float noise, std::vector<float>& half) {
  const float limit = std::max(kUnlevelNoises * noise, kUnlevelFloor);
  for (int axis = 0; axis < 2; ++axis) {
    float medians[2];
    for (int side = 0; side < 2; ++side) {
      half.clear();
      for (std::size_t row = 0; row < kStamp; ++row) {
        for (std::size_t col = row % 2; col < kStamp; col += 2) {
          const float dx = static_cast<float>(col) - cx;
          const float dy = static_cast<float>(row) - cy;
          if (dx * dx + dy * dy <= kSkyClearPx * kSkyClearPx) continue;
          const float along = axis == 0 ? dy : dx;
          if ((side == 0 && along < 0) || (side == 1 && along > 0)) {
            half.push_back(lum[row * kStamp + col]);
          }
        }
      }
      if (half.empty()) return true;
      medians[side] = middle_mean_median(half);
    }
    if (std::fabs(medians[0] - medians[1]) > limit) return false;
  }
  return true;
}

LocalSky stamp_local_sky(const Stamp& lum, float cx, float cy, std::vector<float>& scratch) {
  scratch.clear();
  // Every other pixel, as on a chessboard: as good a median at half the cost.
  for (std::size_t row = 0; row < kStamp; ++row) {
    for (std::size_t col = row % 2; col < kStamp; col += 2) {
      const float dx = static_cast<float>(col) - cx;
      const float dy = static_cast<float>(row) - cy;
      if (dx * dx + dy * dy > kSkyClearPx * kSkyClearPx) scratch.push_back(lum[row * kStamp + col]);
    }
  }
  LocalSky sky;
  sky.level = middle_mean_median(scratch);
  for (float& v : scratch) v = std::fabs(v - sky.level);
  sky.noise = robust_sigma(middle_mean_median(scratch));
  sky.level_sky = ring_is_level(lum, cx, cy, sky.noise, scratch);
  return sky;
}

// The brightest 3 × 3 sum near the grid position: where the star is, even
// when its grid blob sits a few pixels off.
void peak_near(const Stamp& lum, float& cx, float& cy) {
  float best = -std::numeric_limits<float>::infinity();
  float bx = cx, by = cy;
  const StampSpan rows = stamp_span(cy, kPeakSearchPx, 1);
  const StampSpan cols = stamp_span(cx, kPeakSearchPx, 1);
  for (std::size_t row = rows.first; row < rows.end; ++row) {
    for (std::size_t col = cols.first; col < cols.end; ++col) {
      const float dx = static_cast<float>(col) - cx;
      const float dy = static_cast<float>(row) - cy;
      if (dx * dx + dy * dy > kPeakSearchPx * kPeakSearchPx) continue;
      float sum = 0;
      for (std::size_t r = row - 1; r <= row + 1; ++r) {
        for (std::size_t c = col - 1; c <= col + 1; ++c) sum += lum[r * kStamp + c];
      }
      if (sum > best) {
        best = sum;
        bx = static_cast<float>(col);
        by = static_cast<float>(row);
      }
    }
  }
  cx = bx;
  cy = by;
}

// Centroid of the positive light in the aperture.
void recentre(const Aperture& a, float& cx, float& cy) {
  float w = 0, sx = 0, sy = 0;
  for (std::size_t i = 0; i < a.count; ++i) {
    const float v = at_least(a.v[i], 0.0f);
    w += v;
    sx += v * a.dx[i];
    sy += v * a.dy[i];
  }
  if (!(w > 0)) return;
  cx += sx / w;
  cy += sy / w;
}

// Room for an aperture around (cx, cy) inside the stamp.
float room_in_stamp(float cx, float cy) {
  const float last = static_cast<float>(kStamp - 1);
  return std::min({cx, cy, last - cx, last - cy}) + 0.5f;
}

// Scratch of one worker's stamps.
struct ShapeScratch {
  Stamp lum;  // every pixel written by measure_stamp before any is read
  Aperture aperture;
  std::vector<float> sky;
};

// Half-flux diameter and elongation of the star near stamp position
// (cx, cy). Unmeasured when its light is lost in the noise or reaches past
// the stamp.
StarShapeOf measure_shape(const Stamp& lum, float cx, float cy, Aperture& a,
                          std::vector<float>& scratch) {
  StarShapeOf out;
  peak_near(lum, cx, cy);
  const LocalSky sky = stamp_local_sky(lum, cx, cy, scratch);
  if (!sky.level_sky) return out;
  float radius = std::min(kMaxAperturePx, room_in_stamp(cx, cy));
  float hfd = 0;
  for (int pass = 0; pass < kAperturePasses; ++pass) {
    fill_aperture(lum, sky.level, cx, cy, radius, a);
    recentre(a, cx, cy);
    fill_aperture(lum, sky.level, cx, cy, radius, a);
    const float noise = sky.noise * std::sqrt(static_cast<float>(a.count));
    if (!(a.flux > kMinSignalToNoise * noise)) return out;
    const bool last = pass + 1 == kAperturePasses;
    hfd = last ? half_flux_diameter(a, radius) : mean_radius_diameter(a);
    const float wanted = std::clamp(kAperturePerHfd * hfd, kMinAperturePx, kMaxAperturePx);
    const float room = room_in_stamp(cx, cy);
    if (room < kMinRoomPerHfd * hfd) return out;  // its light runs past the stamp
    if (!last) radius = std::min(wanted, room);
  }
  // The second moments weigh the far pixels most, and so their noise: a
  // tighter aperture still holds a smeared star's length.
  const float moments_radius = std::min(radius, at_least(kMomentsPerHfd * hfd, kMinAperturePx));
  fill_aperture(lum, sky.level, cx, cy, moments_radius, a);
  if (!(a.flux > 0)) return out;
  float mxx = 0, myy = 0, mxy = 0;
  for (std::size_t i = 0; i < a.count; ++i) {
    mxx += a.v[i] * a.dx[i] * a.dx[i];
    myy += a.v[i] * a.dy[i] * a.dy[i];
    mxy += a.v[i] * a.dx[i] * a.dy[i];
  }
  out.measured = true;
  out.hfd = hfd;
  out.elongation = elongation_of(mxx / a.flux, myy / a.flux, mxy / a.flux);
  return out;
}

#if LUMIVANE_WIDE_BLOCKS
// One stamp row's 32 luminances, eight pixels to a register.
template <class T>
[[gnu::target("avx2")]] void stamp_row_wide(const T* px, float* out) {
  for (std::size_t q = 0; q < kStamp; q += 8) _mm256_storeu_ps(out + q, luminance8(px + 3 * q));
}
#endif

// The luminances of one stamp row of 32 pixels into `out`; answers whether
// the row clips, in its luminance or in any channel, which flattens the
// profile as much. The same values as luminance() pixel by pixel.
template <class T>
bool stamp_row(const T* px, float* out) {
#if LUMIVANE_WIDE_BLOCKS
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    stamp_row_wide(px, out);
  } else {
    for (std::size_t c = 0; c < kStamp; ++c) out[c] = luminance(px + 3 * c);
  }
#else
  for (std::size_t c = 0; c < kStamp; ++c) out[c] = luminance(px + 3 * c);
#endif
  float top_luminance = 0;
  for (std::size_t c = 0; c < kStamp; ++c) top_luminance = std::max(top_luminance, out[c]);
  std::uint32_t top_sample = 0;
  for (std::size_t j = 0; j < 3 * kStamp; ++j) top_sample = std::max(top_sample, on_16_bits(px[j]));
  return top_luminance >= kSaturation || static_cast<float>(top_sample) >= kSaturation;
}

// Centroid on the full-resolution 32 × 32 stamp around a star, sky
// subtracted and clipped at 0, and the star's shape measured against the
// sky around it.
template <class T>
StampResult measure_stamp(Pixels<T> pixels, const BlockGrid& grid, StarPoint star,
                          ShapeScratch& scratch) {
  const float sky = stamp_sky(grid, star);
  const std::size_t width = pixels.width;
  const std::size_t x0 = stamp_origin(star.x, width);
  const std::size_t y0 = stamp_origin(star.y, pixels.height);
  const T* rgb = pixels.rgb;
  Stamp& lum = scratch.lum;
  StampResult out;
  float total = 0, sum_x = 0, sum_y = 0;
  for (std::size_t r = 0; r < kStamp; ++r) {
    float* lrow = lum.data() + r * kStamp;
    if (stamp_row(rgb + ((y0 + r) * width + x0) * 3, lrow)) out.saturated = true;
    // Pixel by pixel: the float sums keep their order of additions.
    for (std::size_t c = 0; c < kStamp; ++c) {
      const float v = at_least(lrow[c] - sky, 0.0f);
      total += v;
      sum_x += v * static_cast<float>(x0 + c);
      sum_y += v * static_cast<float>(y0 + r);
    }
  }
  if (!(total > 0)) return out;
  out.measured = true;
  out.x = sum_x / total;
  out.y = sum_y / total;
  if (out.saturated) return out;
  const StarShapeOf shape =
      measure_shape(lum, star.x - static_cast<float>(x0), star.y - static_cast<float>(y0),
                    scratch.aperture, scratch.sky);
  out.sized = shape.measured;
  out.hfd = shape.hfd;
  out.elongation = shape.elongation;
  return out;
}

struct StarShape {
  std::vector<float> hfd;
  std::vector<float> elongation;
};

// Whether another star near enough and bright enough shares the light
// around star i. Every found star counts, not only the measured ones.
bool crowded(std::span<const StarPoint> stars, std::size_t i) {
  const StarPoint& s = stars[i];
  for (std::size_t j = 0; j < stars.size(); ++j) {
    const StarPoint& o = stars[j];
    if (j == i || o.flux < kCrowdShare * s.flux) continue;
    const float dx = o.x - s.x;
    const float dy = o.y - s.y;
    if (dx * dx + dy * dy < kCrowdPx * kCrowdPx) return true;
  }
  return false;
}

// Stamps stars [begin, end) on the pool, each independent of the others.
struct StampBatch {
  std::vector<StampResult> results;
  std::vector<std::uint8_t> alone;
};
template <class T>
void stamp_stars(Pixels<T> pixels, const BlockGrid& grid, std::span<const StarPoint> stars,
                 std::size_t begin, std::size_t end, StampBatch& batch) {
  batch.results.assign(end - begin, StampResult{});
  batch.alone.assign(end - begin, 0);
  parallel_rows(end - begin, [&](std::size_t b, std::size_t e) {
    ShapeScratch scratch;
    for (std::size_t k = b; k < e; ++k) {
      batch.results[k] = measure_stamp(pixels, grid, stars[begin + k], scratch);
      // Only a sized star's shape is taken, and only when it stands alone;
      // the search for neighbours runs over every star of the frame.
      const StampResult& r = batch.results[k];
      if (r.measured && r.sized) batch.alone[k] = crowded(stars, begin + k) ? 0 : 1;
    }
  });
}

void collect_shapes(const StampBatch& batch, StarShape& shape) {
  for (std::size_t k = 0; k < batch.results.size(); ++k) {
    const StampResult& r = batch.results[k];
    if (!r.measured || !r.sized || batch.alone[k] == 0) continue;
    shape.hfd.push_back(r.hfd);
    shape.elongation.push_back(r.elongation);
  }
}

// Refines the brightest stars in place and collects the shapes of those
// that are unsaturated and stand alone, in star order. In a large frame
// the brightest are often all clipped; then the shapes come from the stars
// further down, whose positions stay as the grid found them.
template <class T>
StarShape measure_brightest(Pixels<T> pixels, const BlockGrid& grid,
                            std::vector<StarPoint>& stars) {
  const std::size_t count = std::min(kMeasured, stars.size());
  StampBatch batch;
  stamp_stars(pixels, grid, stars, 0, count, batch);
  StarShape shape;
  collect_shapes(batch, shape);
  for (std::size_t i = 0; i < count; ++i) {
    const StampResult& r = batch.results[i];
    if (!r.measured) continue;
    stars[i].x = r.x;
    stars[i].y = r.y;
  }
  const std::size_t reach = std::min(kMaxShapeStamps, stars.size());
  for (std::size_t next = count; shape.hfd.size() < kMinShapes && next < reach;) {
    const std::size_t end = std::min(next + kMeasured, reach);
    stamp_stars(pixels, grid, stars, next, end, batch);
    collect_shapes(batch, shape);
    next = end;
  }
  return shape;
}

// Matches the brightest stars to the previous frame's brightest: the nearest
// within 50 pixels, the later one among equals.
void measure_drift(std::span<const StarPoint> stars, std::span<const StarPoint> previous,
                   QaMetrics& metrics) {
  const std::span<const StarPoint> mine = stars.first(std::min(kMeasured, stars.size()));
  const std::span<const StarPoint> theirs = previous.first(std::min(kMeasured, previous.size()));
  std::vector<float> dxs, dys;
  for (const StarPoint& s : mine) {
    float best = kMatchDistance2;
    const StarPoint* match = nullptr;
    for (const StarPoint& p : theirs) {
      const float dx = s.x - p.x;
      const float dy = s.y - p.y;
      const float d2 = dx * dx + dy * dy;
      if (d2 <= best) {
        best = d2;
        match = &p;
      }
    }
    if (match == nullptr) continue;
    dxs.push_back(s.x - match->x);
    dys.push_back(s.y - match->y);
  }
  if (dxs.size() < kMinMatches) return;
  metrics.shift_valid = 1;
  metrics.shift_dx = middle_mean_median(dxs);
  metrics.shift_dy = middle_mean_median(dys);
}

// The block row `by` of the grid, in the loops this processor runs best.
template <class T>
void fill_block_row(Pixels<T> pixels, std::size_t by, float* row, std::size_t bw) {
#if LUMIVANE_WIDE_BLOCKS
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const std::size_t first = avx2 ? fill_block_row_wide(pixels, by, row, bw) : 0;
#else
  const std::size_t first = 0;
#endif
  WeighedChunk scratch;
  fill_block_row_portable(pixels, by, first, row, bw, scratch);
}

// `values`: the grid's block means when they are made already.
template <class T>
FrameQuality measure_pixels(Pixels<T> pixels, std::optional<std::span<const StarPoint>> previous,
                            std::vector<Segment> lines, std::vector<float>* values = nullptr) {
  FrameQuality out;
  BlockGrid grid;
  grid.bw = pixels.width / kBlock;
  grid.bh = pixels.height / kBlock;
  if (grid.bw == 0 || grid.bh == 0) return out;
  if (values != nullptr && values->size() == grid.bw * grid.bh) {
    grid.values = std::move(*values);
  } else {
    fill_block_values(pixels, grid, false);
  }
  fill_tile_levels(grid);
  out.stars = find_blobs(grid);
  out.metrics.star_count = out.stars.size();
  StarShape shape;
  if (pixels.width >= kStamp && pixels.height >= kStamp) {
    shape = measure_brightest(pixels, grid, out.stars);
  }
  if (previous) measure_frame_drift(out, *previous);
  out.metrics.lines = std::move(lines);
  out.metrics.hfd = middle_mean_median(shape.hfd);
  out.metrics.elongation = middle_mean_median(shape.elongation);
  std::vector<float> skies = grid.sky;
  out.metrics.background = middle_mean_median(skies);
  return out;
}

template <class T>
std::vector<float> block_means(Pixels<T> pixels, bool portable) {
  BlockGrid grid;
  grid.bw = pixels.width / kBlock;
  grid.bh = pixels.height / kBlock;
  fill_block_values(pixels, grid, portable);
  return std::move(grid.values);
}

Pixels<std::uint16_t> pixels_of(const Frame& frame) {
  return {frame.rgb().data(), frame.width(), frame.height()};
}

Pixels<std::uint8_t> pixels_of(const Rgb8Pixels& picture) {
  invariant(picture.rgb.size() == std::size_t{picture.width} * picture.height * 3,
            "rgb buffer length must be width*height*3");
  return {picture.rgb.data(), picture.width, picture.height};
}

}  // namespace

FrameQuality measure_frame_quality(const Frame& frame,
                                   std::optional<std::span<const StarPoint>> previous,
                                   std::vector<Segment> lines) {
  return measure_pixels(pixels_of(frame), previous, std::move(lines));
}

FrameQuality measure_frame_quality(const Rgb8Pixels& picture,
                                   std::optional<std::span<const StarPoint>> previous,
                                   std::vector<Segment> lines) {
  return measure_pixels(pixels_of(picture), previous, std::move(lines));
}

void QaBlockRows::begin(std::uint32_t width, std::uint32_t height) {
  width_ = width;
  height_ = height;
  values_.assign(std::size_t{width / kBlock} * (height / kBlock), 0.0f);
  done_.assign(height / kBlock, 0);
}

template <class T>
void QaBlockRows::add_row_of(std::uint32_t y, const T* rgb) {
  const std::size_t by = y / kBlock;
  if (y % kBlock != kBlock - 1 || by >= done_.size() || width_ < kBlock) return;
  const std::size_t stride = std::size_t{width_} * 3;
  // The picture seen from its row 0, which shares the buffer of row y.
  const Pixels<T> pixels{rgb - std::size_t{y} * stride, width_, height_};
  // Each row of blocks is written by the one thread that delivers its last
  // pixel row.
  const std::size_t bw = width_ / kBlock;
  float* row = values_.data() + by * bw;
  // A decode tried again delivers the rows again: the sums start afresh.
  std::fill(row, row + bw, 0.0f);
  fill_block_row(pixels, by, row, bw);
  done_[by] = 1;
}

void QaBlockRows::add_row(std::uint32_t y, const std::uint8_t* rgb) { add_row_of(y, rgb); }

void QaBlockRows::add_row(std::uint32_t y, const std::uint16_t* rgb) { add_row_of(y, rgb); }

bool QaBlockRows::made_for(std::uint32_t width, std::uint32_t height) const {
  return width_ == width && height_ == height &&
         std::all_of(done_.begin(), done_.end(), [](std::uint8_t d) { return d != 0; });
}

FrameQuality measure_frame_quality(const Rgb8Pixels& picture, QaBlockRows&& rows,
                                   std::optional<std::span<const StarPoint>> previous,
                                   std::vector<Segment> lines) {
  const bool made = rows.made_for(picture.width, picture.height);
  return measure_pixels(pixels_of(picture), previous, std::move(lines),
                        made ? &rows.values_ : nullptr);
}

FrameQuality measure_frame_quality(const Frame& frame, QaBlockRows&& rows,
                                   std::optional<std::span<const StarPoint>> previous,
                                   std::vector<Segment> lines) {
  const bool made = rows.made_for(frame.width(), frame.height());
  return measure_pixels(pixels_of(frame), previous, std::move(lines),
                        made ? &rows.values_ : nullptr);
}

std::vector<float> qa_block_means(const Frame& frame, bool portable) {
  return block_means(pixels_of(frame), portable);
}

std::vector<float> qa_block_means(const Rgb8Pixels& picture, bool portable) {
  return block_means(pixels_of(picture), portable);
}

void measure_frame_drift(FrameQuality& quality, std::span<const StarPoint> previous) {
  measure_drift(quality.stars, previous, quality.metrics);
}

std::string_view qa_flag_name(QaFlag flag) {
  switch (flag) {
    case QaFlag::Focus: return "focus";
    case QaFlag::Wind: return "wind";
    case QaFlag::Cloud: return "cloud";
    case QaFlag::Shift: return "shift";
    case QaFlag::Trail: return "streak";
  }
  throw InvariantError("quality flag code out of range");
}

namespace {

constexpr std::size_t kWindowBefore = 15;
constexpr std::size_t kWindowAfter = 15;  // exclusive: at most 14 frames after
constexpr std::size_t kShiftReferences = 8;
constexpr std::size_t kMinShiftReferences = 3;
constexpr float kShiftFloorPx = 2.5f;

// The least spread a measure is judged against, from its median: frames that
// agree closer than the measure's own precision would otherwise turn a
// trifle into a flag. Half-flux diameters vary by several per cent with the
// seeing, star counts by a few as faint stars cross the detection (in a
// sparse field, where a few per cent is less than a star, by a fraction of
// the count's square root, as counted things do), the sky level by about one.
using SpreadFloor = float (*)(float median);
float no_floor(float) { return 0.0f; }
float hfd_floor(float median) { return 0.07f * std::fabs(median); }
float elongation_floor(float) { return 0.03f; }
float count_floor(float median) {
  const float m = std::fabs(median);
  return std::max(0.03f * m, 0.35f * std::sqrt(m));
}
float background_floor(float median) { return 0.01f * std::fabs(median); }

float robust_z_in_place(float x, std::span<float> window, SpreadFloor floor = no_floor) {
  const float m = middle_mean_median(window);
  for (float& v : window) v = std::fabs(v - m);
  const float d = middle_mean_median(window);
  return (x - m) / (std::max(robust_sigma(d), floor(m)) + 0.000001f);
}

// Scratch of the grading, allocated once per series.
struct GradeScratch {
  std::vector<float> hfd, elongation, stars, background;
  std::vector<float> ref_x, ref_y, xs, ys, distances;
};

// Whether frame i's drift jumps against the drift of up to 8 earlier frames
// with a valid one (over the whole series, not the window).
bool shift_jumps(std::span<const QaMetrics> series, std::size_t i, float s, GradeScratch& g) {
  g.ref_x.clear();
  g.ref_y.clear();
  for (std::size_t j = i; j > 0 && g.ref_x.size() < kShiftReferences; --j) {
    const QaMetrics& ref = series[j - 1];
    if (ref.shift_valid == 0) continue;
    g.ref_x.push_back(ref.shift_dx);
    g.ref_y.push_back(ref.shift_dy);
  }
  if (g.ref_x.size() < kMinShiftReferences) return false;
  g.xs = g.ref_x;  // the medians reorder their input; the pairs stay in ref_x, ref_y
  g.ys = g.ref_y;
  const float mx = middle_mean_median(g.xs);
  const float my = middle_mean_median(g.ys);
  g.distances.clear();
  for (std::size_t k = 0; k < g.ref_x.size(); ++k) {
    g.distances.push_back(std::hypot(g.ref_x[k] - mx, g.ref_y[k] - my));
  }
  const float spread = middle_mean_median(g.distances);
  const float limit = at_least(robust_sigma(spread) * 3.0f, kShiftFloorPx) / s;
  return std::hypot(series[i].shift_dx - mx, series[i].shift_dy - my) > limit;
}

struct ZScores {
  float hfd, elongation, stars, background;
};

ZScores window_scores(std::span<const QaMetrics> series, std::size_t i, GradeScratch& g) {
  const std::size_t begin = i >= kWindowBefore ? i - kWindowBefore : 0;
  const std::size_t end = std::min(i + kWindowAfter, series.size());
  g.hfd.clear();
  g.elongation.clear();
  g.stars.clear();
  g.background.clear();
  for (std::size_t j = begin; j < end; ++j) {
    g.hfd.push_back(series[j].hfd);
    g.elongation.push_back(series[j].elongation);
    g.stars.push_back(static_cast<float>(series[j].star_count));
    g.background.push_back(series[j].background);
  }
  const QaMetrics& m = series[i];
  return {robust_z_in_place(m.hfd, g.hfd, hfd_floor),
          robust_z_in_place(m.elongation, g.elongation, elongation_floor),
          robust_z_in_place(static_cast<float>(m.star_count), g.stars, count_floor),
          robust_z_in_place(m.background, g.background, background_floor)};
}

float positive(float z) { return at_least(z, 0.0f); }

// Independent of the sensitivity, the drift and the lines.
float score_of(const ZScores& z) {
  const float f_hfd = at_least(1.0f - positive(z.hfd) / 5.0f, 0.0f);
  const float f_el = at_least(1.0f - 0.8f * positive(z.elongation) / 5.0f, 0.0f);
  const float f_st = at_least(1.0f - positive(-z.stars) / 5.0f, 0.0f);
  const float f_bg = at_least(1.0f - 0.5f * positive(z.background) / 5.0f, 0.0f);
  return f_hfd * f_el * f_st * f_bg * 100.0f;
}

}  // namespace

float robust_z_score(float x, std::vector<float> window) { return robust_z_in_place(x, window); }

std::vector<QaVerdict> evaluate_series_quality(std::span<const QaMetrics> series,
                                               float sensitivity) {
  const float s = clamp_between(sensitivity, 0.25f, 4.0f);
  std::vector<QaVerdict> verdicts(series.size());
  GradeScratch g;
  for (std::size_t i = 0; i < series.size(); ++i) {
    const ZScores z = window_scores(series, i, g);
    std::vector<QaFlag>& flags = verdicts[i].flags;
    // Smeared stars are larger as well as longer, and stars spread by either
    // fall below the detection in numbers: the swelling is the wind's, and
    // the lost stars count as cloud only when the sky brightened with them.
    const bool wind = z.elongation > 3.0f / s;
    const bool focus = z.hfd > 3.0f / s && !wind;
    const bool spread = focus || wind;
    if (focus) flags.push_back(QaFlag::Focus);
    if (wind) flags.push_back(QaFlag::Wind);
    if ((-z.stars > 3.0f / s && !spread) || (-z.stars > 1.5f / s && z.background > 3.0f / s)) {
      flags.push_back(QaFlag::Cloud);
    }
    if (series[i].shift_valid != 0 && shift_jumps(series, i, s, g)) {
      flags.push_back(QaFlag::Shift);
    }
    if (!series[i].lines.empty()) flags.push_back(QaFlag::Trail);
    verdicts[i].score = score_of(z);
  }
  return verdicts;
}

}  // namespace lumivane::core
