#include "core/analysis/track_window.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <utility>

#include "core/analysis/dilate.hpp"
#include "core/analysis/qa.hpp"
#include "core/support/flood_fill.hpp"
#include "core/support/fresh_samples.hpp"
#include "core/support/invariant.hpp"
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
// The frame being passed and the images it is compared with. With one
// neighbour of a kind both pointers name it, so the loops need no branch.
// A rise of the frame's sky over the brighter sky of a kind's neighbours is
// taken off that kind's difference: light spread over the whole frame is no
// moving light.
struct Comparison {
  const std::uint16_t* value = nullptr;
  const std::uint16_t* near[2] = {nullptr, nullptr};
  const std::uint16_t* far[2] = {nullptr, nullptr};
  bool has_near = false;
  bool has_far = false;
  std::int32_t near_rise = 0;
  std::int32_t far_rise = 0;
};

template <bool Near, bool Far>
std::int32_t excess_at(const Comparison& c, std::size_t i) {
  const std::int32_t v = c.value[i];
  std::int32_t e = std::numeric_limits<std::int32_t>::min();
  if constexpr (Near) e = v - std::int32_t{std::max(c.near[0][i], c.near[1][i])} - c.near_rise;
  if constexpr (Far) {
    e = std::max(e, v - std::int32_t{std::max(c.far[0][i], c.far[1][i])} - c.far_rise);
  }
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
    const std::uint16_t* row = f.channel_max.data() + y * f.width;
    for (std::size_t x = kSkyStep / 2; x < f.width; x += kSkyStep) {
      ++counts[row[x]];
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
          top = std::max<std::int32_t>(top, f.max_r16[y * f.width + x]);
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

// Whether rise + t can be added to a 16-bit maximum with saturation, as the
// wide marks do.
bool saturating_limit(std::int32_t rise, std::int32_t t) {
  const std::int64_t k = std::int64_t{rise} + t;
  return k >= 0 && k < 65535;
}
#endif

// taken[i] = 0 for a candidate (excess above t, as excess_of gives it), 1
// for every other pixel, so that the flood fill only ever enters candidates.
void mark_all_candidates(const Comparison& c, std::size_t width, std::size_t height, std::int32_t t,
                         std::vector<std::uint8_t>& taken) {
  std::uint8_t* out = taken.data();
#ifndef LUMIVANE_NO_WIDE_LOOPS
  const bool wide = track_has_avx2() && (!c.has_near || saturating_limit(c.near_rise, t)) &&
                    (!c.has_far || saturating_limit(c.far_rise, t));
#endif
  parallel_rows(height, [&](std::size_t begin, std::size_t end) {
    std::size_t i = begin * width;
    std::size_t n = (end - begin) * width;
#ifndef LUMIVANE_NO_WIDE_LOOPS
    if (wide) {
      std::size_t done = 0;
      if (c.has_near && c.has_far) {
        done = track_mark_two_avx2(c.value + i, c.near[0] + i, c.near[1] + i, c.far[0] + i,
                                   c.far[1] + i, c.near_rise + t, c.far_rise + t, out + i, n);
      } else if (c.has_near) {
        done = track_mark_one_avx2(c.value + i, c.near[0] + i, c.near[1] + i, c.near_rise + t,
                                   out + i, n);
      } else {
        done = track_mark_one_avx2(c.value + i, c.far[0] + i, c.far[1] + i, c.far_rise + t, out + i,
                                   n);
      }
      i += done;
      n -= done;
    }
#endif
    if (c.has_near && c.has_far) {
      track_mark_two(c.value + i, c.near[0] + i, c.near[1] + i, c.far[0] + i, c.far[1] + i,
                     c.near_rise, c.far_rise, t, out + i, n);
    } else if (c.has_near) {
      track_mark_one(c.value + i, c.near[0] + i, c.near[1] + i, c.near_rise, t, out + i, n);
    } else {
      track_mark_one(c.value + i, c.far[0] + i, c.far[1] + i, c.far_rise, t, out + i, n);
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

// `count` values, in the buffer's own memory when it holds enough: those
// pages are in place already. Every value is written before it is read.
void fit_buffer(std::vector<std::uint16_t>& buffer, std::size_t count) {
  if (buffer.capacity() < count) {
    buffer.clear();
    buffer.shrink_to_fit();
    // The zero fill below runs on one thread; at 6000 × 4000 the kernel's
    // clearing of the pages it touched was most of a frame's feature time.
    reserve_prefaulted(buffer, count);
  }
  buffer.resize(count);
}

}  // namespace

TrackFeatures track_feature_room(std::uint32_t width, std::uint32_t height) {
  const std::size_t count = std::size_t{width} * height;
  TrackFeatures f;
  fit_buffer(f.channel_max, count);
  fit_buffer(f.max_r6, count);
  fit_buffer(f.max_r16, count);
  return f;
}

std::optional<TrackFeatures> track_frame_features(const Frame& frame, TrackFeatures spare,
                                                  QaBlockRows* qa_rows) {
  const std::uint32_t width = frame.width();
  const std::uint32_t height = frame.height();
  if (!fits_points(width, height)) return std::nullopt;
  const std::size_t w = width;
  const std::span<const std::uint16_t> rgb = frame.rgb();
  TrackFeatures f = std::move(spare);
  fit_buffer(f.channel_max, w * height);
  fit_buffer(f.max_r6, w * height);
  fit_buffer(f.max_r16, w * height);
  std::uint16_t* out = f.channel_max.data();
  // Both dilations of the channel maximum in one pass along the rows, which
  // shares its doubling levels between the two windows and makes each row of
  // the channel maximum as it reaches it, while the row is in the cache.
  dilate_max_u16_two_into(
      width, height, 6, 16,
      [&](std::size_t y) -> const std::uint16_t* {
        brightest_channel(rgb.data(), out, y * w, (y + 1) * w);
        // The last row of a row of blocks sums the eight rows just read.
        if (qa_rows != nullptr)
          qa_rows->add_row(static_cast<std::uint32_t>(y), rgb.data() + y * w * 3);
        return out + y * w;
      },
      f.max_r6, f.max_r16);
  f.width = width;
  f.height = height;
  return f;
}

TrackWindow::TrackWindow(float min_excess) : min_excess_(min_excess) {}

void TrackWindow::push(std::optional<TrackFeatures> features) {
  if (features) {
    const std::uint64_t count = std::uint64_t{features->width} * features->height;
    invariant(features->channel_max.size() == count && features->max_r6.size() == count &&
                  features->max_r16.size() == count,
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
    c.value = self->channel_max.data();
    // The brighter sky of a kind's neighbours, when any takes part.
    std::int32_t near_sky = std::numeric_limits<std::int32_t>::min();
    std::int32_t far_sky = near_sky;
    const auto add = [](const std::uint16_t*(&pair)[2], bool& has, const std::uint16_t* img) {
      pair[has ? 1 : 0] = img;
      if (!has) pair[1] = img;
      has = true;
    };
    for (const WindowFrame* n : {a > 0 ? entry_of(a - 1) : nullptr, entry_of(a + 1)}) {
      if (!takes_part(n)) continue;
      add(c.near, c.has_near, n->features->max_r6.data());
      near_sky = std::max(near_sky, n->sky);
    }
    for (const WindowFrame* n : {a > 2 ? entry_of(a - 3) : nullptr, entry_of(a + 3)}) {
      if (!takes_part(n)) continue;
      add(c.far, c.has_far, n->features->max_r16.data());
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
void TrackWindow::let_go(std::vector<std::uint16_t>& image) {
  if (image.capacity() == 0) return;
  std::vector<std::uint16_t>* slot = nullptr;
  for (std::vector<std::uint16_t>* s : {&loose_.channel_max, &loose_.max_r6, &loose_.max_r16}) {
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
