#include "core/analysis/track_window.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <limits>
#include <utility>

#include "core/analysis/dilate.hpp"
#include "core/analysis/qa.hpp"
#include "core/support/flood_fill.hpp"
#include "core/support/fresh_samples.hpp"
#include "core/support/invariant.hpp"
#include "core/support/narrow_samples.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "core/support/wide_loops.hpp"

#ifndef LUMIVANE_NO_WIDE_LOOPS
#include <immintrin.h>
#endif

namespace lumivane::core {
namespace {

// Points keep their coordinates in 16 bits.
constexpr std::uint32_t kMaxSide = 65535;
// Features the window let go of, waiting to be reused.
constexpr std::size_t kSpentKept = 2;

bool fits_points(std::uint64_t width, std::uint64_t height) {
  return width <= kMaxSide && height <= kMaxSide;
}

// The sky level of a frame: the median of its brightest samples on a sparse
// grid, where stars are too few to move it.
constexpr std::size_t kSkyStep = 8;
// The radius-16 dilation sampled every 33 pixels holds the maxima of blocks
// that tile the frame; a 3 × 3 of them makes a patch of 99 × 99 pixels,
// large enough to hold a few stars in most skies and small enough that a
// trail crosses few of them.
constexpr std::size_t kBlockStep = 33;
constexpr std::size_t kPatchBlocks = 3;
// Of fewer patches one bright shape could set the median: such a frame's
// stars are not judged.
constexpr std::size_t kMinPatches = 9;
// An image as its features hold it: 16-bit values, or narrow bytes of the
// values / 257.
struct Dilation {
  const std::uint16_t* words = nullptr;
  bool narrow = false;

  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(words); }
  std::int32_t at(std::size_t i) const {
    return narrow ? 257 * std::int32_t{bytes()[i]} : std::int32_t{words[i]};
  }
};

// The frame being passed and the images it is compared with. With one
// neighbour of a kind both name it, so the loops need no branch.
// A rise of the frame's sky over the brighter sky of a kind's neighbours is
// taken off that kind's difference: light spread over the whole frame is no
// moving light.
struct Comparison {
  Dilation value;
  Dilation near[2];
  Dilation far[2];
  bool has_near = false;
  bool has_far = false;
  std::int32_t near_rise = 0;
  std::int32_t far_rise = 0;
};

template <bool Near, bool Far>
std::int32_t excess_at(const Comparison& c, std::size_t i) {
  const std::int32_t v = c.value.at(i);
  std::int32_t e = std::numeric_limits<std::int32_t>::min();
  if constexpr (Near) e = v - std::max(c.near[0].at(i), c.near[1].at(i)) - c.near_rise;
  if constexpr (Far) e = std::max(e, v - std::max(c.far[0].at(i), c.far[1].at(i)) - c.far_rise);
  return e;
}

std::int32_t median_of(std::vector<std::int32_t>& values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The median of the sparse grid's samples from a count of each value: the
// value at the middle of their order, as nth_element finds it, in one pass
// over the samples and one over the 65536 counts, rather than a selection
// over the 375000 samples of a 24-megapixel frame on the thread that feeds
// the series.
std::int32_t sky_level(const TrackFeatures& f) {
  thread_local std::vector<std::uint32_t> counts;
  counts.assign(std::size_t{1} << 16, 0);
  std::size_t n = 0;
  for (std::size_t y = kSkyStep / 2; y < f.height; y += kSkyStep) {
    const std::size_t row = y * f.width;
    for (std::size_t x = kSkyStep / 2; x < f.width; x += kSkyStep) {
      ++counts[f.value_of(f.channel_max, row + x)];
      ++n;
    }
  }
  if (n == 0) return 0;
  const std::size_t middle = n / 2;
  std::size_t below = 0;
  for (std::size_t v = 0; v < counts.size(); ++v) {
    below += counts[v];
    if (below > middle) return static_cast<std::int32_t>(v);
  }
  return 0;  // not reached: the counts add up to n
}

// The blocks along a side whose centre lies inside the frame; a last strip
// too narrow to hold a centre takes no part.
std::size_t blocks_along(std::size_t side) {
  return side < kBlockStep / 2 + 1 ? 0 : (side - kBlockStep / 2 - 1) / kBlockStep + 1;
}

// How bright a frame shows its stars: the median over its patches of the
// patch's brightest pixel above the sky.
std::int32_t star_peak(const TrackFeatures& f, std::int32_t sky) {
  const std::size_t bx = blocks_along(f.width);
  const std::size_t by = blocks_along(f.height);
  std::vector<std::int32_t> peaks;
  peaks.reserve((bx / kPatchBlocks + 1) * (by / kPatchBlocks + 1));
  for (std::size_t py = 0; py < by; py += kPatchBlocks) {
    for (std::size_t px = 0; px < bx; px += kPatchBlocks) {
      std::int32_t top = 0;
      for (std::size_t j = py; j < std::min(by, py + kPatchBlocks); ++j) {
        const std::size_t y = j * kBlockStep + kBlockStep / 2;
        for (std::size_t i = px; i < std::min(bx, px + kPatchBlocks); ++i) {
          const std::size_t x = i * kBlockStep + kBlockStep / 2;
          top = std::max<std::int32_t>(top, f.value_of(f.max_r16, y * f.width + x));
        }
      }
      peaks.push_back(std::max(0, top - sky));
    }
  }
  if (peaks.size() < kMinPatches) return 0;
  return median_of(peaks);
}

std::int32_t excess_of(const Comparison& c, std::size_t i) {
  if (c.has_near && c.has_far) return excess_at<true, true>(c, i);
  if (c.has_near) return excess_at<true, false>(c, i);
  return excess_at<false, true>(c, i);
}

// out[i] = 0 where the excess of value[i] over the larger of a[i] and b[i],
// less the rise, is above t, else 1; and the same where either of two such
// comparisons is. Over plain arrays, in the 32-bit sums excess_at makes,
// so the wide build vectorises them. A kind with one neighbour passes it
// as both a and b.
LUMIVANE_WIDE_LOOP
void track_mark_one(const std::uint16_t* __restrict value, const std::uint16_t* __restrict a,
                    const std::uint16_t* __restrict b, std::int32_t rise, std::int32_t t,
                    std::uint8_t* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t e = std::int32_t{value[i]} - std::int32_t{std::max(a[i], b[i])} - rise;
    out[i] = e > t ? 0 : 1;
  }
}

LUMIVANE_WIDE_LOOP
void track_mark_two(const std::uint16_t* __restrict value, const std::uint16_t* __restrict a,
                    const std::uint16_t* __restrict b, const std::uint16_t* __restrict c,
                    const std::uint16_t* __restrict d, std::int32_t ab_rise, std::int32_t cd_rise,
                    std::int32_t t, std::uint8_t* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t v = value[i];
    const std::int32_t near = v - std::int32_t{std::max(a[i], b[i])} - ab_rise;
    const std::int32_t far = v - std::int32_t{std::max(c[i], d[i])} - cd_rise;
    out[i] = std::max(near, far) > t ? 0 : 1;
  }
}

#ifndef LUMIVANE_NO_WIDE_LOOPS
bool track_has_avx2() noexcept {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// The excess e = value − max(a, b) − rise is above t exactly when value
// exceeds max(a, b) + rise + t; for 0 ≤ rise + t < 65535 that sum, capped at
// 65535 (which no value exceeds), is a saturating 16-bit addition. So the
// marks take sixteen pixels per register rather than the eight of the
// 32-bit sums. `k` holds rise + t in every word.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i limit_of(const std::uint16_t* a,
                                                                    const std::uint16_t* b,
                                                                    __m256i k) {
  const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  return _mm256_adds_epu16(_mm256_max_epu16(va, vb), k);
}

// 0xffff in the words where value ≤ limit, no candidate.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i not_above(const std::uint16_t* value,
                                                                     __m256i limit) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(value));
  return _mm256_cmpeq_epi16(_mm256_max_epu16(v, limit), limit);
}

// Two registers of word masks as 32 marks of 0 or 1, in pixel order.
[[gnu::target("avx2"), gnu::always_inline]] inline void store_marks(std::uint8_t* out, __m256i lo,
                                                                    __m256i hi) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(lo, hi), 0xD8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_and_si256(packed, _mm256_set1_epi8(1)));
}

// track_mark_two's marks 32 pixels at a time while whole blocks remain;
// ab_k and cd_k are each kind's rise + t, in [0, 65535). Returns where it
// stopped.
[[gnu::target("avx2")]] std::size_t track_mark_two_avx2(
    const std::uint16_t* value, const std::uint16_t* a, const std::uint16_t* b,
    const std::uint16_t* c, const std::uint16_t* d, std::int32_t ab_k, std::int32_t cd_k,
    std::uint8_t* out, std::size_t n) {
  const __m256i kab = _mm256_set1_epi16(static_cast<short>(ab_k));
  const __m256i kcd = _mm256_set1_epi16(static_cast<short>(cd_k));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i m[2];
    for (std::size_t h = 0; h < 2; ++h) {
      const std::size_t j = i + 16 * h;
      const __m256i limit =
          _mm256_min_epu16(limit_of(a + j, b + j, kab), limit_of(c + j, d + j, kcd));
      m[h] = not_above(value + j, limit);
    }
    store_marks(out + i, m[0], m[1]);
  }
  return i;
}

// The same for one kind of neighbour.
[[gnu::target("avx2")]] std::size_t track_mark_one_avx2(const std::uint16_t* value,
                                                        const std::uint16_t* a,
                                                        const std::uint16_t* b, std::int32_t k,
                                                        std::uint8_t* out, std::size_t n) {
  const __m256i kv = _mm256_set1_epi16(static_cast<short>(k));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i lo = not_above(value + i, limit_of(a + i, b + i, kv));
    const __m256i hi = not_above(value + i + 16, limit_of(a + i + 16, b + i + 16, kv));
    store_marks(out + i, lo, hi);
  }
  return i;
}

// 32 narrow values as 16-bit values in two registers, pixels 0–15 and
// 16–31: a byte v in both bytes of its word is 257 v, the value it stands
// for, so the marks compare them exactly as the wide images' values.
[[gnu::target("avx2"), gnu::always_inline]] inline void widened(__m256i bytes, __m256i& lo,
                                                                __m256i& hi) {
  // Quarters 0, 2 | 1, 3: the halves' low bytes are then pixels 0–7 | 8–15,
  // their high bytes pixels 16–23 | 24–31.
  const __m256i m = _mm256_permute4x64_epi64(bytes, 0xD8);
  lo = _mm256_unpacklo_epi8(m, m);
  hi = _mm256_unpackhi_epi8(m, m);
}

// The larger of 32 narrow values of a and of b, widened.
[[gnu::target("avx2"), gnu::always_inline]] inline void widened_max(const std::uint8_t* a,
                                                                    const std::uint8_t* b,
                                                                    __m256i& lo, __m256i& hi) {
  const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  widened(_mm256_max_epu8(va, vb), lo, hi);
}

// 0xffff in the words of 32 narrow values where the value is ≤ its limit.
[[gnu::target("avx2"), gnu::always_inline]] inline void not_above_narrow(const std::uint8_t* value,
                                                                         __m256i limit_lo,
                                                                         __m256i limit_hi,
                                                                         __m256i& lo, __m256i& hi) {
  __m256i v[2];
  widened(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(value)), v[0], v[1]);
  lo = _mm256_cmpeq_epi16(_mm256_max_epu16(v[0], limit_lo), limit_lo);
  hi = _mm256_cmpeq_epi16(_mm256_max_epu16(v[1], limit_hi), limit_hi);
}

// track_mark_two_avx2's marks of a narrow frame against narrow images, whose
// values and maxima take 32 pixels per register.
[[gnu::target("avx2")]] std::size_t track_mark_two_narrow_avx2(
    const std::uint8_t* value, const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
    const std::uint8_t* d, std::int32_t ab_k, std::int32_t cd_k, std::uint8_t* out, std::size_t n) {
  const __m256i kab = _mm256_set1_epi16(static_cast<short>(ab_k));
  const __m256i kcd = _mm256_set1_epi16(static_cast<short>(cd_k));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i ab[2];
    __m256i cd[2];
    widened_max(a + i, b + i, ab[0], ab[1]);
    widened_max(c + i, d + i, cd[0], cd[1]);
    __m256i limit[2];
    for (std::size_t h = 0; h < 2; ++h) {
      limit[h] = _mm256_min_epu16(_mm256_adds_epu16(ab[h], kab), _mm256_adds_epu16(cd[h], kcd));
    }
    __m256i m[2];
    not_above_narrow(value + i, limit[0], limit[1], m[0], m[1]);
    store_marks(out + i, m[0], m[1]);
  }
  return i;
}

// The same for one kind of neighbour.
[[gnu::target("avx2")]] std::size_t track_mark_one_narrow_avx2(const std::uint8_t* value,
                                                               const std::uint8_t* a,
                                                               const std::uint8_t* b,
                                                               std::int32_t k, std::uint8_t* out,
                                                               std::size_t n) {
  const __m256i kv = _mm256_set1_epi16(static_cast<short>(k));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i m[2];
    widened_max(a + i, b + i, m[0], m[1]);
    __m256i lo;
    __m256i hi;
    not_above_narrow(value + i, _mm256_adds_epu16(m[0], kv), _mm256_adds_epu16(m[1], kv), lo, hi);
    store_marks(out + i, lo, hi);
  }
  return i;
}

// Whether rise + t can be added to a 16-bit maximum with saturation, as the
// wide marks do.
bool saturating_limit(std::int32_t rise, std::int32_t t) {
  const std::int64_t k = std::int64_t{rise} + t;
  return k >= 0 && k < 65535;
}
#endif

// The 16-bit images of a comparison at one stretch of pixels: near[0],
// near[1], far[0], far[1]; those of a kind that takes no part are unset.
using WideImages = std::array<const std::uint16_t*, 4>;

// Marks n pixels, as mark_all_candidates does, from 16-bit images that start
// at the stretch's first pixel; `avx2` when the wide marks may take them.
void mark_wide_stretch(const Comparison& c, const std::uint16_t* value, const WideImages& im,
                       std::int32_t t, [[maybe_unused]] bool avx2, std::uint8_t* out,
                       std::size_t n) {
  std::size_t i = 0;
#ifndef LUMIVANE_NO_WIDE_LOOPS
  if (avx2) {
    if (c.has_near && c.has_far) {
      i = track_mark_two_avx2(value, im[0], im[1], im[2], im[3], c.near_rise + t, c.far_rise + t,
                              out, n);
    } else if (c.has_near) {
      i = track_mark_one_avx2(value, im[0], im[1], c.near_rise + t, out, n);
    } else {
      i = track_mark_one_avx2(value, im[2], im[3], c.far_rise + t, out, n);
    }
  }
#endif
  const std::size_t rest = n - i;
  if (c.has_near && c.has_far) {
    track_mark_two(value + i, im[0] + i, im[1] + i, im[2] + i, im[3] + i, c.near_rise, c.far_rise,
                   t, out + i, rest);
  } else if (c.has_near) {
    track_mark_one(value + i, im[0] + i, im[1] + i, c.near_rise, t, out + i, rest);
  } else {
    track_mark_one(value + i, im[2] + i, im[3] + i, c.far_rise, t, out + i, rest);
  }
}

#ifndef LUMIVANE_NO_WIDE_LOOPS
// Marks n pixels from `first` on of a narrow frame against narrow images
// only, 32 at a time, the last few pixel by pixel.
void mark_narrow_stretch(const Comparison& c, std::size_t first, std::size_t n, std::int32_t t,
                         std::uint8_t* out) {
  const std::uint8_t* value = c.value.bytes() + first;
  const auto at = [&](const Dilation& d) { return d.bytes() + first; };
  std::size_t done = 0;
  if (c.has_near && c.has_far) {
    done =
        track_mark_two_narrow_avx2(value, at(c.near[0]), at(c.near[1]), at(c.far[0]), at(c.far[1]),
                                   c.near_rise + t, c.far_rise + t, out + first, n);
  } else if (c.has_near) {
    done = track_mark_one_narrow_avx2(value, at(c.near[0]), at(c.near[1]), c.near_rise + t,
                                      out + first, n);
  } else {
    done = track_mark_one_narrow_avx2(value, at(c.far[0]), at(c.far[1]), c.far_rise + t,
                                      out + first, n);
  }
  for (std::size_t i = first + done; i < first + n; ++i) out[i] = excess_of(c, i) > t ? 0 : 1;
}
#endif

// taken[i] = 0 for a candidate (excess above t, as excess_of gives it), 1
// for every other pixel, so that the flood fill only ever enters candidates.
// Images all wide or all narrow (the frame's own among them) are read as
// they are; a mix, or narrow images without AVX2, has its narrow rows
// widened first.
void mark_all_candidates(const Comparison& c, std::size_t width, std::size_t height, std::int32_t t,
                         std::vector<std::uint8_t>& taken) {
  std::uint8_t* out = taken.data();
  const std::array<const Dilation*, 4> images = {&c.near[0], &c.near[1], &c.far[0], &c.far[1]};
  bool any_narrow = c.value.narrow;
  bool all_narrow = c.value.narrow;
  for (std::size_t k = 0; k < images.size(); ++k) {
    if (!(k < 2 ? c.has_near : c.has_far)) continue;
    any_narrow = any_narrow || images[k]->narrow;
    all_narrow = all_narrow && images[k]->narrow;
  }
  bool avx2 = false;
#ifndef LUMIVANE_NO_WIDE_LOOPS
  avx2 = track_has_avx2() && (!c.has_near || saturating_limit(c.near_rise, t)) &&
         (!c.has_far || saturating_limit(c.far_rise, t));
#endif
  const auto wide_at = [&](std::size_t first) {
    WideImages im{};
    for (std::size_t k = 0; k < images.size(); ++k) {
      // A narrow image's place is in bytes; the rows below widen it.
      if (images[k]->words != nullptr && !images[k]->narrow) im[k] = images[k]->words + first;
    }
    return im;
  };
  parallel_rows(height, [&](std::size_t begin, std::size_t end) {
    const std::size_t first = begin * width;
    const std::size_t n = (end - begin) * width;
    if (!any_narrow) {
      mark_wide_stretch(c, c.value.words + first, wide_at(first), t, avx2, out + first, n);
      return;
    }
#ifndef LUMIVANE_NO_WIDE_LOOPS
    if (all_narrow && avx2) {
      mark_narrow_stretch(c, first, n, t, out);
      return;
    }
#endif
    // Kept per thread: a fresh row buffer for every block costs its faults.
    // The last row takes the frame's own values.
    thread_local std::vector<std::uint16_t> rows;
    if (rows.size() < (images.size() + 1) * width) rows.resize((images.size() + 1) * width);
    for (std::size_t y = begin; y < end; ++y) {
      const std::size_t at = y * width;
      const std::uint16_t* value = c.value.words + at;
      if (c.value.narrow) {
        std::uint16_t* row = rows.data() + images.size() * width;
        widen_narrow(c.value.bytes() + at, row, width);
        value = row;
      }
      WideImages im = wide_at(at);
      for (std::size_t k = 0; k < images.size(); ++k) {
        if (images[k]->words == nullptr || !images[k]->narrow) continue;
        std::uint16_t* row = rows.data() + k * width;
        widen_narrow(images[k]->bytes() + at, row, width);
        im[k] = row;
      }
      mark_wide_stretch(c, value, im, t, avx2, out + at, width);
    }
  });
}

// One component's size and bounding box while it is grown.
struct Component {
  std::uint64_t pixels = 0;
  std::size_t x_min = 0, x_max = 0, y_min = 0, y_max = 0;
};

// Dashes and lines survive; specks of fewer than 4 pixels, components less
// than 3 pixels long and compact blobs of more than 16 pixels per pixel of
// extent do not.
bool keeps(const Component& c) {
  const std::size_t extent = std::max(c.x_max - c.x_min, c.y_max - c.y_min) + 1;
  return c.pixels >= 4 && extent >= 3 &&
         static_cast<float>(c.pixels) / static_cast<float>(extent) <= 16.0f;
}

// The pixels of every surviving 8-connected component of candidates, in
// row order. `taken` comes from mark_candidates and is used up.
std::vector<std::size_t> surviving_pixels(std::vector<std::uint8_t>& taken, std::size_t width,
                                          std::size_t height) {
  // No component with more pixels than this can survive, so a frame that is
  // bright all over does not keep a list of every pixel.
  const std::size_t keep_limit = 16 * std::max(width, height) + 1;
  std::vector<std::size_t> survivors;
  std::vector<std::size_t> members;
  std::vector<std::size_t> stack;
  for (std::size_t seed = next_untaken(taken, 0); seed < taken.size();
       seed = next_untaken(taken, seed + 1)) {
    Component c;
    c.x_min = c.x_max = seed % width;
    c.y_min = c.y_max = seed / width;
    members.clear();
    flood_fill_8(
        seed, width, height, taken, stack, [](std::size_t) { return true; },
        [&](std::size_t i) {
          const std::size_t x = i % width;
          const std::size_t y = i / width;
          c.x_min = std::min(c.x_min, x);
          c.x_max = std::max(c.x_max, x);
          c.y_min = std::min(c.y_min, y);
          c.y_max = std::max(c.y_max, y);
          ++c.pixels;
          if (members.size() < keep_limit) members.push_back(i);
        });
    if (keeps(c)) survivors.insert(survivors.end(), members.begin(), members.end());
  }
  std::sort(survivors.begin(), survivors.end());
  return survivors;
}

std::uint16_t clamp_excess(std::int32_t e) {
  return static_cast<std::uint16_t>(std::clamp<std::int32_t>(e, 0, 65535));
}

// Pixels whose brightest samples are found together, and their samples.
constexpr std::size_t kBrightestPixels = 32;
constexpr std::size_t kBrightestSamples = 3 * kBrightestPixels;

// out[j] = the largest of a[j], b[j] and c[j] for a block of samples: over
// arrays of its own the compiler vectorises the maximum, which it does not
// over the interleaved samples of each pixel.
LUMIVANE_WIDE_LOOP
void largest_of_three(const std::uint16_t* __restrict a, const std::uint16_t* __restrict b,
                      const std::uint16_t* __restrict c, std::uint16_t* __restrict out) {
  for (std::size_t j = 0; j < kBrightestSamples; ++j) {
    out[j] = std::max(std::max(a[j], b[j]), c[j]);
  }
}

#ifndef LUMIVANE_NO_WIDE_LOOPS
// The same sixteen pixels at a time with AVX2, for i in [first, last): the
// largest of every three samples from three overlapping loads per vector,
// then every third of them, the pixels' own, gathered by byte shuffles
// within each half of the registers. A block reads two samples past its
// end, so the last one and the rest go pixel by pixel. Returns where it
// stopped.
[[gnu::target("avx2")]] std::size_t brightest_channel_avx2(const std::uint16_t* rgb,
                                                           std::uint16_t* out, std::size_t first,
                                                           std::size_t last) {
  // Words 0, 3, 6 of a half; 1, 4, 7 into words 3, 4, 5; 2, 5 into 6, 7.
  constexpr char z = static_cast<char>(0x80);
  const __m256i take_a = _mm256_setr_epi8(0, 1, 6, 7, 12, 13, z, z, z, z, z, z, z, z, z, z, 0, 1, 6,
                                          7, 12, 13, z, z, z, z, z, z, z, z, z, z);
  const __m256i take_b = _mm256_setr_epi8(z, z, z, z, z, z, 2, 3, 8, 9, 14, 15, z, z, z, z, z, z, z,
                                          z, z, z, 2, 3, 8, 9, 14, 15, z, z, z, z);
  const __m256i take_c = _mm256_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, 4, 5, 10, 11, z, z, z,
                                          z, z, z, z, z, z, z, z, z, 4, 5, 10, 11);
  std::size_t i = first;
  for (; i + 16 < last; i += 16) {
    const std::uint16_t* s = rgb + 3 * i;
    // m0, m1, m2: the triples starting at samples 0–15, 16–31 and 32–47.
    __m256i m[3];
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint16_t* p = s + 16 * k;
      const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      const __m256i s2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
      m[k] = _mm256_max_epu16(_mm256_max_epu16(s0, s1), s2);
    }
    const __m256i m0 = m[0];
    const __m256i m1 = m[1];
    const __m256i m2 = m[2];
    // Pixels 0–7 take samples 0–23, pixels 8–15 samples 24–47: halves
    // paired so each output half reads three input halves at the same
    // places.
    const __m256i a = _mm256_permute2x128_si256(m0, m1, 0x30);  // 0–7 | 24–31
    const __m256i b = _mm256_permute2x128_si256(m0, m2, 0x21);  // 8–15 | 32–39
    const __m256i c = _mm256_permute2x128_si256(m1, m2, 0x30);  // 16–23 | 40–47
    const __m256i pixels = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(a, take_a), _mm256_shuffle_epi8(b, take_b)),
        _mm256_shuffle_epi8(c, take_c));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), pixels);
  }
  return i;
}
#endif

// out[i] = the largest of pixel i's three samples, for i in [first, last).
// A block takes the largest of every three samples in a row, of which every
// third is a pixel's; a block reads two samples past its end, so the last
// one and the rest go pixel by pixel.
void brightest_channel(const std::uint16_t* __restrict rgb, std::uint16_t* __restrict out,
                       std::size_t first, std::size_t last) {
  std::array<std::uint16_t, kBrightestSamples> runs;
  std::size_t i = first;
#ifndef LUMIVANE_NO_WIDE_LOOPS
  if (track_has_avx2()) i = brightest_channel_avx2(rgb, out, first, last);
#endif
  for (; i + kBrightestPixels < last; i += kBrightestPixels) {
    const std::uint16_t* s = rgb + 3 * i;
    largest_of_three(s, s + 1, s + 2, runs.data());
    for (std::size_t k = 0; k < kBrightestPixels; ++k) out[i + k] = runs[3 * k];
  }
  for (; i < last; ++i) {
    out[i] = std::max(std::max(rgb[3 * i], rgb[3 * i + 1]), rgb[3 * i + 2]);
  }
}

// `count` values, unset, in the buffer's own memory when it holds enough:
// those pages are in place already. Every value is written before it is
// read.
void fit_buffer(FeatureImage& buffer, std::size_t count) {
  if (buffer.capacity() < count) {
    buffer.clear();
    buffer.shrink_to_fit();
    // Faulted in by the pool: at 6000 × 4000 the kernel's clearing of the
    // pages, left to the first writer's thread, was most of a frame's
    // feature time.
    reserve_prefaulted(buffer, count);
  }
  buffer.resize(count);
}

// A spare's buffer of most room takes the channel maximum, which is made
// wide first when a JPEG frame proves not narrow: the sets the window hands
// back hold a narrow frame's half-sized images beside a wide frame's in any
// order.
void take_largest_for_channel_max(TrackFeatures& f) {
  for (FeatureImage* other : {&f.max_r6, &f.max_r16}) {
    if (other->capacity() > f.channel_max.capacity()) std::swap(*other, f.channel_max);
  }
}

// Row y of the channel maximum, into f.channel_max, and the quality
// measurement's sums of the rows it completes.
void channel_max_row(std::span<const std::uint16_t> rgb, TrackFeatures& f, QaBlockRows* qa_rows,
                     std::size_t y) {
  const std::size_t w = f.width;
  brightest_channel(rgb.data(), f.channel_max.data(), y * w, (y + 1) * w);
  // The last row of a row of blocks sums the eight rows just read.
  if (qa_rows != nullptr) qa_rows->add_row(static_cast<std::uint32_t>(y), rgb.data() + y * w * 3);
}

// Both dilations of the channel maximum in one pass along the rows, which
// shares its doubling levels between the two windows and makes each row of
// the channel maximum as it reaches it, while the row is in the cache.
void wide_pass(std::span<const std::uint16_t> rgb, TrackFeatures& f, QaBlockRows* qa_rows) {
  const std::size_t w = f.width;
  fit_buffer(f.max_r6, w * f.height);
  fit_buffer(f.max_r16, w * f.height);
  dilate_max_u16_two_into(
      f.width, f.height, 6, 16,
      [&](std::size_t y) -> const std::uint16_t* {
        channel_max_row(rgb, f, qa_rows, y);
        return f.channel_max.data() + y * w;
      },
      f.max_r6, f.max_r16);
}

// The wide dilations of a channel maximum already made.
void dilations_of_channel_max(TrackFeatures& f) {
  const std::size_t count = std::size_t{f.width} * f.height;
  fit_buffer(f.max_r6, count);
  fit_buffer(f.max_r16, count);
  dilate_max_u16_two_into(f.channel_max, f.width, f.height, 6, 16, f.max_r6, f.max_r16);
}

// out[i] = in[i] / 257 for values that are multiples of 257 (v >> 8 then);
// answers the OR of every value's low byte against its high byte, which is
// 0 exactly when all of them are.
LUMIVANE_WIDE_LOOP
std::uint16_t narrow_track_row(const std::uint16_t* __restrict in, std::uint8_t* __restrict out,
                               std::size_t n) {
  std::uint16_t off = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t v = in[i];
    out[i] = static_cast<std::uint8_t>(v >> 8);
    off = static_cast<std::uint16_t>(off | ((v ^ (v >> 8)) & 0xff));
  }
  return off;
}

// The wide pass's work with all three images narrow, which hold half the
// bytes and take twice the lanes. False when a value of the channel maximum
// was no multiple of 257: the images are then unset, the quality sums made
// all the same.
bool narrow_pass(std::span<const std::uint16_t> rgb, TrackFeatures& f, QaBlockRows* qa_rows) {
  const std::size_t w = f.width;
  const std::size_t count = w * f.height;
  for (FeatureImage* image : {&f.channel_max, &f.max_r6, &f.max_r16}) {
    fit_buffer(*image, TrackFeatures::image_words(count, true));
  }
  std::uint8_t* narrow_max = TrackFeatures::bytes_of(f.channel_max);
  std::atomic<bool> exact{true};
  dilate_max_u8_two_into(f.width, f.height, 6, 16,
                         [&](std::size_t y) -> const std::uint8_t* {
                           // Kept per thread, grown once: each row is narrowed as soon as it
                           // is made.
                           thread_local std::vector<std::uint16_t> row;
                           if (row.size() < w) row.resize(w);
                           const std::uint16_t* samples = rgb.data() + y * w * 3;
                           brightest_channel(samples, row.data(), 0, w);
                           if (qa_rows != nullptr) {
                             qa_rows->add_row(static_cast<std::uint32_t>(y), samples);
                           }
                           if (narrow_track_row(row.data(), narrow_max + y * w, w) != 0) {
                             exact.store(false, std::memory_order_relaxed);
                           }
                           return narrow_max + y * w;
                         },
                         {TrackFeatures::bytes_of(f.max_r6), count},
                         {TrackFeatures::bytes_of(f.max_r16), count});
  return exact.load(std::memory_order_relaxed);
}

// The wide channel maximum of a frame whose quality sums are made already.
void wide_channel_max(std::span<const std::uint16_t> rgb, TrackFeatures& f) {
  const std::size_t w = f.width;
  fit_buffer(f.channel_max, w * f.height);
  parallel_rows(f.height, [&](std::size_t begin, std::size_t end) {
    brightest_channel(rgb.data(), f.channel_max.data(), begin * w, end * w);
  });
}

}  // namespace

TrackFeatures track_feature_room(std::uint32_t width, std::uint32_t height, bool narrow) {
  const std::size_t count = std::size_t{width} * height;
  TrackFeatures f;
  for (FeatureImage* image : {&f.channel_max, &f.max_r6, &f.max_r16}) {
    fit_buffer(*image, TrackFeatures::image_words(count, narrow));
  }
  return f;
}

std::optional<TrackFeatures> track_frame_features(const Frame& frame, TrackFeatures spare,
                                                  QaBlockRows* qa_rows) {
  const std::uint32_t width = frame.width();
  const std::uint32_t height = frame.height();
  if (!fits_points(width, height)) return std::nullopt;
  TrackFeatures f = std::move(spare);
  take_largest_for_channel_max(f);
  f.width = width;
  f.height = height;
  f.narrow = frame.kind() == SourceFormat::Jpeg && narrow_pass(frame.rgb(), f, qa_rows);
  if (f.narrow) return f;
  if (frame.kind() == SourceFormat::Jpeg) {
    // Its quality sums are made; its channel maximum is made again wide.
    wide_channel_max(frame.rgb(), f);
    dilations_of_channel_max(f);
  } else {
    fit_buffer(f.channel_max, std::size_t{width} * height);
    wide_pass(frame.rgb(), f, qa_rows);
  }
  return f;
}

TrackWindow::TrackWindow(float min_excess) : min_excess_(min_excess) {}

void TrackWindow::push(std::optional<TrackFeatures> features) {
  if (features) {
    const std::uint64_t count = std::uint64_t{features->width} * features->height;
    const std::uint64_t words = TrackFeatures::image_words(count, features->narrow);
    invariant(features->channel_max.size() == words && features->max_r6.size() == words &&
                  features->max_r16.size() == words,
              "track features do not match their size");
    // Points of a wider frame could not be stored; such a frame takes no part.
    if (!fits_points(features->width, features->height)) features.reset();
  }
  const std::uint64_t stored = pushed_;
  const std::int32_t sky = features ? sky_level(*features) : 0;
  const std::int32_t peak = features ? star_peak(*features, sky) : 0;
  frames_.push_back(WindowFrame{stored, std::move(features), sky, peak});
  ++pushed_;
  while (next_ + 3 <= stored) scan(next_);
}

std::vector<std::vector<TrackPoint>> TrackWindow::finish() && {
  while (next_ < pushed_) scan(next_);
  frames_.clear();
  spent_.clear();
  loose_ = {};
  return std::move(points_);
}

std::vector<TrackFeatures> TrackWindow::take_spent() { return std::exchange(spent_, {}); }

std::optional<std::size_t> TrackWindow::slot_of(std::uint64_t index) const {
  if (frames_.empty() || index < frames_.front().index) return std::nullopt;
  const std::uint64_t offset = index - frames_.front().index;
  if (offset >= frames_.size()) return std::nullopt;
  const auto slot = static_cast<std::size_t>(offset);
  if (!frames_[slot].features) return std::nullopt;
  return slot;
}

const TrackWindow::WindowFrame* TrackWindow::entry_of(std::uint64_t index) const {
  const std::optional<std::size_t> slot = slot_of(index);
  return slot ? &frames_[*slot] : nullptr;
}

TrackWindow::WindowFrame* TrackWindow::entry_of(std::uint64_t index) {
  const std::optional<std::size_t> slot = slot_of(index);
  return slot ? &frames_[*slot] : nullptr;
}

void TrackWindow::scan(std::uint64_t a) {
  std::vector<TrackPoint>& points = points_.emplace_back();
  const WindowFrame* entry = entry_of(a);
  if (entry != nullptr) {
    const TrackFeatures* self = &*entry->features;
    // A neighbour that shows the stars less than half as bright as this
    // frame (defocused, clouded, shaken) would leave every star of this
    // frame outshining it; it takes no part, as if it were missing.
    const auto takes_part = [&](const WindowFrame* n) {
      return n != nullptr && n->features->width == self->width &&
             n->features->height == self->height && 2 * std::int64_t{n->peak} >= entry->peak;
    };
    Comparison c;
    c.value = Dilation{self->channel_max.data(), self->narrow};
    // The brighter sky of a kind's neighbours, when any takes part.
    std::int32_t near_sky = std::numeric_limits<std::int32_t>::min();
    std::int32_t far_sky = near_sky;
    const auto add = [](Dilation(&pair)[2], bool& has, const TrackFeatures& f,
                        const FeatureImage& image) {
      const Dilation d{image.data(), f.narrow};
      pair[has ? 1 : 0] = d;
      if (!has) pair[1] = d;
      has = true;
    };
    for (const WindowFrame* n : {a > 0 ? entry_of(a - 1) : nullptr, entry_of(a + 1)}) {
      if (!takes_part(n)) continue;
      add(c.near, c.has_near, *n->features, n->features->max_r6);
      near_sky = std::max(near_sky, n->sky);
    }
    for (const WindowFrame* n : {a > 2 ? entry_of(a - 3) : nullptr, entry_of(a + 3)}) {
      if (!takes_part(n)) continue;
      add(c.far, c.has_far, *n->features, n->features->max_r16);
      far_sky = std::max(far_sky, n->sky);
    }
    if (c.has_near) c.near_rise = std::max(0, entry->sky - near_sky);
    if (c.has_far) c.far_rise = std::max(0, entry->sky - far_sky);
    if (c.has_near || c.has_far) {
      const std::size_t w = self->width;
      const std::size_t h = self->height;
      const auto t = saturating_cast<std::int32_t>(min_excess_);
      if (taken_.size() != w * h) {
        taken_.clear();
        taken_.shrink_to_fit();
        // Faulted in by the pool: here, on the thread that feeds the series,
        // the first pass would take the kernel's clearing of every page alone.
        reserve_prefaulted(taken_, w * h);
        taken_.resize(w * h);
      }
      mark_all_candidates(c, w, h, t, taken_);
      const std::vector<std::size_t> kept = surviving_pixels(taken_, w, h);
      points.reserve(kept.size());
      for (const std::size_t i : kept) {
        points.push_back(TrackPoint{static_cast<std::uint16_t>(i % w),
                                    static_cast<std::uint16_t>(i / w),
                                    clamp_excess(excess_of(c, i))});
      }
    }
  }
  next_ = a + 1;
  // Each image goes as soon as no later pass reads it: a frame's brightest
  // channel once it is passed, its radius-6 dilation once the frame after it
  // is, its radius-16 dilation once the frame three after it is. At
  // 6000 × 4000 that keeps five fewer of the window's images at a time.
  if (WindowFrame* passed = entry_of(a)) let_go(passed->features->channel_max);
  if (WindowFrame* before = a > 0 ? entry_of(a - 1) : nullptr) {
    let_go(before->features->max_r6);
  }
  while (a >= 2 && !frames_.empty() && frames_.front().index < a - 2) {
    if (std::optional<TrackFeatures>& gone = frames_.front().features) {
      let_go(gone->channel_max);
      let_go(gone->max_r6);
      let_go(gone->max_r16);
    }
    frames_.pop_front();
  }
}

// The images let go of are handed back three at a time, as the buffers of
// one frame's features; which image held which does not matter, as every
// value is written before it is read.
void TrackWindow::let_go(FeatureImage& image) {
  if (image.capacity() == 0) return;
  FeatureImage* slot = nullptr;
  for (FeatureImage* s : {&loose_.channel_max, &loose_.max_r6, &loose_.max_r16}) {
    if (s->capacity() == 0) {
      slot = s;
      break;
    }
  }
  *slot = std::move(image);
  image = {};
  if (loose_.max_r16.capacity() == 0) return;
  if (spent_.size() < kSpentKept) spent_.push_back(std::move(loose_));
  loose_ = {};
}

}  // namespace lumivane::core
