#include "formats/resize.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <type_traits>

#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "core/support/sample_pool.hpp"

namespace lumivane::formats {
namespace {

constexpr double kSupport = 3.0;

double lanczos3(double x) noexcept {
  if (x == 0.0) return 1.0;
  if (x <= -kSupport || x >= kSupport) return 0.0;
  const double px = std::numbers::pi * x;
  return kSupport * std::sin(px) * std::sin(px / kSupport) / (px * px);
}

// The filter taps of one axis: for output index i, `count[i]` weights starting
// at source index `first[i]`, stored at weights[i * stride]. Weights are worked
// out in double, normalised to sum 1 and only then narrowed to float, so a flat
// image stays flat.
struct AxisTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;
  std::size_t stride = 0;
  std::uint32_t widest = 0;  // the largest count
};

AxisTaps axis_taps(std::uint32_t src, std::uint32_t dst) {
  const double scale = static_cast<double>(src) / static_cast<double>(dst);
  // Shrinking widens the kernel by the scale so that it also low-passes.
  const double filter_scale = std::max(scale, 1.0);
  const double support = kSupport * filter_scale;
  AxisTaps taps;
  taps.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(dst);
  taps.count.resize(dst);
  taps.weights.assign(taps.stride * dst, 0.0f);
  std::vector<double> w(taps.stride);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (static_cast<double>(i) + 0.5) * scale;
    const auto lo = std::max<std::int64_t>(
        0, saturating_cast<std::int64_t>(std::floor(center - support + 0.5)));
    const auto hi = std::min<std::int64_t>(
        src, saturating_cast<std::int64_t>(std::floor(center + support + 0.5)));
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(
        std::max<std::int64_t>(hi - lo, 1), static_cast<std::int64_t>(taps.stride)));
    double total = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double x = static_cast<double>(lo) + static_cast<double>(k) + 0.5 - center;
      w[k] = lanczos3(x / filter_scale);
      total += w[k];
    }
    taps.first[i] = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, src - 1));
    taps.count[i] = static_cast<std::uint32_t>(n);
    taps.widest = std::max(taps.widest, taps.count[i]);
    float* out = &taps.weights[i * taps.stride];
    for (std::size_t k = 0; k < n; ++k)
      out[k] = static_cast<float>(total != 0.0 ? w[k] / total : 0.0);
  }
  return taps;
}

// The vertical pass is most of a large shrink's work. It runs over columns
// in blocks of kBlock samples, each block summing all its taps in registers
// before it is stored, so the sums never go through memory between taps; the
// block loops vectorise at -O2 (the samples widen through int32, which the
// compiler zero-extends directly). Each sample is still its own multiply and
// add, in the same order, so the results do not change.
template <class T>
float widen(T v) noexcept {
  return static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint16_t>(v)));
}

// A block is two parts of 16 bytes of samples, the width the vectoriser
// takes them in.
template <class T>
[[gnu::always_inline]] inline void vertical_block(const T* rows, std::size_t stride, const float* w,
                                                  std::uint32_t n, float* __restrict a) {
  constexpr std::size_t kHalf = 16 / sizeof(T);
  float lo[kHalf];
  float hi[kHalf];
  const T* __restrict top = rows;
  for (std::size_t j = 0; j < kHalf; ++j) lo[j] = w[0] * widen(top[j]);
  for (std::size_t j = 0; j < kHalf; ++j) hi[j] = w[0] * widen(top[kHalf + j]);
  for (std::uint32_t k = 1; k < n; ++k) {
    const T* __restrict row = rows + k * stride;
    const float wk = w[k];
    for (std::size_t j = 0; j < kHalf; ++j) lo[j] += wk * widen(row[j]);
    for (std::size_t j = 0; j < kHalf; ++j) hi[j] += wk * widen(row[kHalf + j]);
  }
  for (std::size_t j = 0; j < kHalf; ++j) a[j] = lo[j];
  for (std::size_t j = 0; j < kHalf; ++j) a[kHalf + j] = hi[j];
}

template <class T>
[[gnu::always_inline]] inline void vertical_sample(const T* rows, std::size_t stride,
                                                   const float* w, std::uint32_t n, float* a) {
  float t = w[0] * widen(rows[0]);
  for (std::uint32_t k = 1; k < n; ++k) t += w[k] * widen(rows[k * stride]);
  *a = t;
}

template <class T>
[[gnu::always_inline]] inline void vertical_taps(const T* rows, std::size_t stride, const float* w,
                                                 std::uint32_t n, float* a) {
  constexpr std::size_t kBlock = 32 / sizeof(T);
  std::size_t i = 0;
  for (; i + kBlock <= stride; i += kBlock) vertical_block(rows + i, stride, w, n, a + i);
  for (; i < stride; ++i) vertical_sample(rows + i, stride, w, n, a + i);
}

// The hardware prefetcher does not keep up with a block's many rows at once:
// each row of a block asks for its part of the block four ahead while it is
// summed, early enough to hide the load. A prefetch never faults, also past
// the end of the image; the address is worked out as an integer, since a
// pointer may not point there.
template <std::size_t kBlock, class T>
[[gnu::always_inline]] inline void prefetch_ahead(const T* row) noexcept {
  const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(row) + 4 * kBlock * sizeof(T);
  for (std::size_t line = 0; line < kBlock * sizeof(T); line += 64)
    _mm_prefetch(reinterpret_cast<const char*>(next + line), _MM_HINT_T0);
}

// The wide builds need GCC's per-function targets, under which a vector may
// stand in an inlined helper's signature; clang (the fuzz build) refuses
// that, so there the portable loops serve every request.
#if defined(__GNUC__) && !defined(__clang__)
#define LUMIVANE_WIDE_RESIZE 1
#else
#define LUMIVANE_WIDE_RESIZE 0
#endif

#if LUMIVANE_WIDE_RESIZE
// The wide builds of the vertical taps: samples widened to floats straight
// from memory, eight (AVX2) or sixteen (AVX-512) at a time, blocks of eight
// such vectors summed in registers; every lane is still its own multiply and
// add, in the same order. The vector operations of each build:
struct Avx2Floats {
  using Vector = __m256;
  static constexpr std::size_t kLanes = 8;

  template <class T>
  [[gnu::target("avx2")]] static Vector widen(const T* p) noexcept {
    if constexpr (sizeof(T) == 1) {
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v));
    } else {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(v));
    }
  }
  [[gnu::target("avx2")]] static Vector splat(float v) noexcept { return _mm256_set1_ps(v); }
  [[gnu::target("avx2")]] static Vector mul(Vector a, Vector b) noexcept {
    return _mm256_mul_ps(a, b);
  }
  [[gnu::target("avx2")]] static Vector add(Vector a, Vector b) noexcept {
    return _mm256_add_ps(a, b);
  }
  [[gnu::target("avx2")]] static void store(float* p, Vector v) noexcept { _mm256_storeu_ps(p, v); }
};

// (It widens through the zero-masking forms with every lane taken: GCC 12's
// plain ones warn of an undefined operand they never read.)
struct Avx512Floats {
  using Vector = __m512;
  static constexpr std::size_t kLanes = 16;

  template <class T>
  [[gnu::target("avx512f")]] static Vector widen(const T* p) noexcept {
    constexpr __mmask16 kAll = 0xffff;
    if constexpr (sizeof(T) == 1) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      return _mm512_maskz_cvtepi32_ps(kAll, _mm512_maskz_cvtepu8_epi32(kAll, v));
    } else {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      return _mm512_maskz_cvtepi32_ps(kAll, _mm512_maskz_cvtepu16_epi32(kAll, v));
    }
  }
  [[gnu::target("avx512f")]] static Vector splat(float v) noexcept { return _mm512_set1_ps(v); }
  [[gnu::target("avx512f")]] static Vector mul(Vector a, Vector b) noexcept {
    return _mm512_mul_ps(a, b);
  }
  [[gnu::target("avx512f")]] static Vector add(Vector a, Vector b) noexcept {
    return _mm512_add_ps(a, b);
  }
  [[gnu::target("avx512f")]] static void store(float* p, Vector v) noexcept {
    _mm512_storeu_ps(p, v);
  }
};

// The blocks of one build. They are only ever inlined into the rows built
// for that build's instructions, whose flattening inlines its operations in
// turn, so no vector crosses a call: GCC's note that such a call would pass
// it differently without AVX does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class F, std::size_t kVectors, class T>
[[gnu::always_inline]] inline void vertical_block_wide(const T* rows, std::size_t stride,
                                                       const float* w, std::uint32_t n, float* a) {
  constexpr std::size_t kLanes = F::kLanes;
  typename F::Vector s[kVectors];
  const typename F::Vector w0 = F::splat(w[0]);
#pragma GCC unroll 8
  for (std::size_t q = 0; q < kVectors; ++q) s[q] = F::mul(w0, F::widen(rows + kLanes * q));
  for (std::uint32_t k = 1; k < n; ++k) {
    const T* row = rows + k * stride;
    const typename F::Vector wk = F::splat(w[k]);
    prefetch_ahead<kLanes * kVectors>(row);
#pragma GCC unroll 8
    for (std::size_t q = 0; q < kVectors; ++q)
      s[q] = F::add(s[q], F::mul(wk, F::widen(row + kLanes * q)));
  }
#pragma GCC unroll 8
  for (std::size_t q = 0; q < kVectors; ++q) F::store(a + kLanes * q, s[q]);
}
#pragma GCC diagnostic pop

template <class F, class T>
[[gnu::always_inline]] inline void vertical_taps_wide(const T* rows, std::size_t stride,
                                                      const float* w, std::uint32_t n, float* a) {
  constexpr std::size_t kBlock = 8 * F::kLanes;
  std::size_t i = 0;
  for (; i + kBlock <= stride; i += kBlock)
    vertical_block_wide<F, 8>(rows + i, stride, w, n, a + i);
  for (; i + F::kLanes <= stride; i += F::kLanes)
    vertical_block_wide<F, 1>(rows + i, stride, w, n, a + i);
  for (; i < stride; ++i) vertical_sample(rows + i, stride, w, n, a + i);
}

#endif  // LUMIVANE_WIDE_RESIZE

// Four floats moved and summed as one; with -ffp-contract=off every lane is
// still its own IEEE multiply and add.
using Lanes = float __attribute__((vector_size(16)));

Lanes load_lanes(const float* p) noexcept {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store_lanes(float* p, Lanes v) noexcept { std::memcpy(p, &v, sizeof v); }

// The horizontal taps of one row of vertical sums. Every pixel runs the
// widest pixel's tap count (the extra weights are 0 and add exactly nothing),
// so eight neighbouring pixels go in step, enough sums at once to hide the
// latency of the adds. Their weights are regrouped so that tap k of all eight
// lie side by side; pixels that fill up the last group have no weights and
// read where the last pixel does.
constexpr std::uint32_t kPixelsInStep = 8;

struct PixelGroups {
  std::vector<std::uint32_t> first;  // of every pixel, whole groups
  std::vector<float> weights;        // [group][tap][pixel]
  std::uint32_t span = 0;
  std::uint32_t count = 0;
};

PixelGroups pixel_groups(const AxisTaps& taps, std::uint32_t dst) {
  PixelGroups groups;
  groups.span = taps.widest;
  groups.count = (dst + kPixelsInStep - 1) / kPixelsInStep;
  const std::size_t padded = std::size_t{groups.count} * kPixelsInStep;
  groups.first.resize(padded);
  groups.weights.assign(padded * groups.span, 0.0f);
  for (std::size_t x = 0; x < padded; ++x) {
    groups.first[x] = taps.first[std::min<std::size_t>(x, dst - 1)];
    if (x >= dst) continue;
    float* out = &groups.weights[(x / kPixelsInStep) * groups.span * kPixelsInStep];
    for (std::size_t k = 0; k < groups.span; ++k) {
      out[k * kPixelsInStep + x % kPixelsInStep] = taps.weights[x * taps.stride + k];
    }
  }
  return groups;
}

// The taps of one resize. Every frame of a series resizes the same way, so
// the plans of the last few sizes are kept: working out the weights' sines
// again for each frame cost more than its rounding.
struct ResizePlan {
  AxisTaps ytaps;
  PixelGroups xgroups;
  // The samples a row's vertical sums take, with the taps past its end.
  std::size_t padded = 0;
  // Of each output row: the end of the source rows that it and every row
  // above it reach.
  std::vector<std::uint32_t> reach;
};

struct PlanKey {
  std::uint32_t src_width, src_height, dst_width, dst_height;
  bool operator==(const PlanKey&) const = default;
};

std::shared_ptr<const ResizePlan> make_plan(const PlanKey& key) {
  auto plan = std::make_shared<ResizePlan>();
  const AxisTaps xtaps = axis_taps(key.src_width, key.dst_width);
  plan->ytaps = axis_taps(key.src_height, key.dst_height);
  plan->xgroups = pixel_groups(xtaps, key.dst_width);
  plan->padded = (std::size_t{key.src_width} + xtaps.stride) * 3;
  plan->reach.resize(key.dst_height);
  std::uint32_t reach = 0;
  for (std::size_t y = 0; y < key.dst_height; ++y) {
    reach = std::max(reach, plan->ytaps.first[y] + plan->ytaps.count[y]);
    plan->reach[y] = reach;
  }
  return plan;
}

std::shared_ptr<const ResizePlan> plan_for(const PlanKey& key) {
  struct Kept {
    PlanKey key{};
    std::shared_ptr<const ResizePlan> plan;
  };
  constexpr std::size_t kKept = 4;
  static std::mutex mutex;
  static std::array<Kept, kKept> kept;
  static std::size_t next = 0;
  {
    const std::lock_guard lock(mutex);
    for (const Kept& k : kept) {
      if (k.plan && k.key == key) return k.plan;
    }
  }
  std::shared_ptr<const ResizePlan> plan = make_plan(key);
  const std::lock_guard lock(mutex);
  kept[next] = Kept{key, plan};
  next = (next + 1) % kKept;
  return plan;
}

// Each pixel sums red, green and blue together in the lanes of one vector
// into `sums` (3 floats for every pixel of the groups, and one more); its
// fourth lane is overwritten by the next pixel's red. Every sum still takes
// its products in the same order.
[[gnu::always_inline]] inline void horizontal_taps(const float* a, const PixelGroups& groups,
                                                   float* sums) {
  const std::size_t span = groups.span;
  for (std::size_t g = 0; g < groups.count; ++g) {
    const float* w = &groups.weights[g * span * kPixelsInStep];
    const std::uint32_t* first = &groups.first[g * kPixelsInStep];
    const float* p[kPixelsInStep];
    Lanes s[kPixelsInStep];
#pragma GCC unroll 8
    for (std::uint32_t i = 0; i < kPixelsInStep; ++i) {
      p[i] = a + std::size_t{first[i]} * 3;
      s[i] = Lanes{};
    }
    for (std::size_t k = 0; k < span; ++k) {
#pragma GCC unroll 8
      for (std::uint32_t i = 0; i < kPixelsInStep; ++i)
        s[i] += w[k * kPixelsInStep + i] * load_lanes(p[i] + 3 * k);
    }
    float* out = sums + g * kPixelsInStep * 3;
#pragma GCC unroll 8
    for (std::uint32_t i = 0; i < kPixelsInStep; ++i) store_lanes(out + 3 * i, s[i]);
  }
}

// round_half_up for an unsigned sample, clamped to the sample range (the
// kernel's lobes overshoot): with everything below 0 (and NaN) taken to 0
// first, the truncation saturating_cast does is the floor, and the result is
// the same for every float.
template <class T>
T rounded_sample(float v) noexcept {
  static_assert(std::is_unsigned_v<T>);
  const double half_up = static_cast<double>(v) + 0.5;
  return saturating_cast<T>(half_up > 0.0 ? half_up : 0.0);
}

using Doubles = double __attribute__((vector_size(32)));
using Ints = std::int32_t __attribute__((vector_size(16)));
template <class T>
struct FourSamples;
template <>
struct FourSamples<std::uint8_t> {
  using type = std::uint8_t __attribute__((vector_size(4)));
};
template <>
struct FourSamples<std::uint16_t> {
  using type = std::uint16_t __attribute__((vector_size(8)));
};

// rounded_sample four samples at a time. The clamp to [0, top] comes first
// (NaN fails the first comparison and becomes 0), so the truncation is in
// range and takes each value to what saturating_cast gives it.
template <class T>
[[gnu::always_inline]] inline void round_four(const float* sums, T* out) noexcept {
  constexpr double top = std::numeric_limits<T>::max();
  Lanes f;
  std::memcpy(&f, sums, sizeof f);
  Doubles v = __builtin_convertvector(f, Doubles) + 0.5;
  v = v > 0.0 ? v : 0.0;
  v = v < top ? v : top;
  using Samples = typename FourSamples<T>::type;
  const Samples n = __builtin_convertvector(__builtin_convertvector(v, Ints), Samples);
  std::memcpy(out, &n, sizeof n);
}

template <class T>
[[gnu::always_inline]] inline void round_samples(const float* sums, T* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) round_four(sums + i, out + i);
  for (; i < count; ++i) out[i] = rounded_sample<T>(sums[i]);
}

#if LUMIVANE_WIDE_RESIZE
// round_four in AVX2, eight samples a step. max_pd gives its second
// operand for NaN, so NaN becomes 0 as in rounded_sample; after the clamp the
// packs never saturate.
template <class T>
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i round_four_avx2(
    const float* sums) noexcept {
  constexpr double top = std::numeric_limits<T>::max();
  __m256d v = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(sums)), _mm256_set1_pd(0.5));
  v = _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()), _mm256_set1_pd(top));
  return _mm256_cvttpd_epi32(v);
}

template <class T>
[[gnu::target("avx2"), gnu::always_inline]] inline void round_samples_avx2(const float* sums,
                                                                           T* out,
                                                                           std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i words =
        _mm_packus_epi32(round_four_avx2<T>(sums + i), round_four_avx2<T>(sums + i + 4));
    if constexpr (sizeof(T) == 1) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), words);
    }
  }
  for (; i < count; ++i) out[i] = rounded_sample<T>(sums[i]);
}

#endif  // LUMIVANE_WIDE_RESIZE

// Scratch rows of one block of output rows: the vertical sums of a whole
// source row, with zeros past it for the taps a pixel at the right edge runs
// beyond it, and the horizontal sums of one output row.
struct RowScratch {
  std::vector<float> acc;
  std::vector<float> sums;
};

// `padded`: the samples a row's vertical sums take. One more float after
// each row for the dropped lane of its last pixel.
RowScratch row_scratch(std::size_t padded, const PixelGroups& groups) {
  return {std::vector<float>(padded + 1), std::vector<float>(groups.first.size() * 3 + 1)};
}

// `src` holds the source rows from `src_first_row` on: all of them, or the
// window of them that a streamed resize keeps.
template <class T>
struct ResizeJob {
  std::span<const T> src;
  std::size_t src_stride;
  const PixelGroups& xgroups;
  const AxisTaps& ytaps;
  T* dst;
  std::uint32_t dst_width;
  std::size_t src_first_row = 0;
};

// Every output row takes the vertical taps over whole source rows, then the
// horizontal taps of every output pixel, then the rounding.
template <class T>
struct RowTaps {
  const T* rows;
  const float* weights;
  std::uint32_t count;
};

template <class T>
RowTaps<T> row_taps(const ResizeJob<T>& job, std::size_t y) noexcept {
  return {job.src.data() + (std::size_t{job.ytaps.first[y]} - job.src_first_row) * job.src_stride,
          &job.ytaps.weights[y * job.ytaps.stride], job.ytaps.count[y]};
}

template <class T>
T* output_row(const ResizeJob<T>& job, std::size_t y) noexcept {
  return job.dst + y * std::size_t{job.dst_width} * 3;
}

template <class T>
void resample_rows_portable(const ResizeJob<T>& job, RowScratch& scratch, std::size_t begin,
                            std::size_t end) {
  for (std::size_t y = begin; y < end; ++y) {
    const RowTaps<T> taps = row_taps(job, y);
    vertical_taps(taps.rows, job.src_stride, taps.weights, taps.count, scratch.acc.data());
    horizontal_taps(scratch.acc.data(), job.xgroups, scratch.sums.data());
    round_samples(scratch.sums.data(), output_row(job, y), std::size_t{job.dst_width} * 3);
  }
}

#if LUMIVANE_WIDE_RESIZE
// The same rows built for AVX2 and for AVX-512 (and never FMA: the multiply
// and the add stay two roundings, as in the portable build).
template <class T>
[[gnu::target("avx2"), gnu::flatten]] void resample_rows_avx2(const ResizeJob<T>& job,
                                                              RowScratch& scratch,
                                                              std::size_t begin, std::size_t end) {
  for (std::size_t y = begin; y < end; ++y) {
    const RowTaps<T> taps = row_taps(job, y);
    vertical_taps_wide<Avx2Floats>(taps.rows, job.src_stride, taps.weights, taps.count,
                                   scratch.acc.data());
    horizontal_taps(scratch.acc.data(), job.xgroups, scratch.sums.data());
    round_samples_avx2(scratch.sums.data(), output_row(job, y), std::size_t{job.dst_width} * 3);
  }
}

template <class T>
[[gnu::target("avx512f"), gnu::flatten]] void resample_rows_avx512(const ResizeJob<T>& job,
                                                                   RowScratch& scratch,
                                                                   std::size_t begin,
                                                                   std::size_t end) {
  for (std::size_t y = begin; y < end; ++y) {
    const RowTaps<T> taps = row_taps(job, y);
    vertical_taps_wide<Avx512Floats>(taps.rows, job.src_stride, taps.weights, taps.count,
                                     scratch.acc.data());
    horizontal_taps(scratch.acc.data(), job.xgroups, scratch.sums.data());
    round_samples_avx2(scratch.sums.data(), output_row(job, y), std::size_t{job.dst_width} * 3);
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// The horizontal taps of sixteen output rows at once. Their vertical sums are
// stored transposed, each source sample as one vector of its sixteen rows,
// so a tap of one pixel's channel is a single vector multiply and add for all
// sixteen rows, where the row at a time takes one per row. Each lane still
// runs the row at a time's operations in its order (every pixel its group's
// tap count, from a zero sum), so the bits do not change. The vertical sums
// are worked out a block of columns at a time, and each chunk of pixels is
// summed as soon as the columns it reads are there, while they are in cache.
constexpr std::size_t kBandRows = 16;
constexpr std::size_t kBandColumns = 128;  // the vertical block of the wide rows
constexpr std::size_t kBandPixels = 16;    // three tiles of sixteen samples

// Sixteen rows of sixteen floats, from rows `in_stride` apart to columns
// `out_stride` apart: out[c * out_stride + r] = in[r * in_stride + c].
[[gnu::target("avx512f"), gnu::always_inline]] inline void transpose16(const float* in,
                                                                       std::size_t in_stride,
                                                                       float* out,
                                                                       std::size_t out_stride) {
  // (The zero-masking forms with every lane taken, as in the widening.)
  constexpr __mmask16 kAll = 0xffff;
  __m512 r[16];
  __m512 t[16];
  for (std::size_t i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(in + i * in_stride);
  for (std::size_t i = 0; i < 16; i += 2) {
    t[i] = _mm512_maskz_unpacklo_ps(kAll, r[i], r[i + 1]);
    t[i + 1] = _mm512_maskz_unpackhi_ps(kAll, r[i], r[i + 1]);
  }
  for (std::size_t i = 0; i < 16; i += 4) {
    r[i] = _mm512_maskz_shuffle_ps(kAll, t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 1] = _mm512_maskz_shuffle_ps(kAll, t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    r[i + 2] = _mm512_maskz_shuffle_ps(kAll, t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 3] = _mm512_maskz_shuffle_ps(kAll, t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (std::size_t h = 0; h < 16; h += 8) {
    for (std::size_t i = 0; i < 4; ++i) {
      t[h + i] = _mm512_maskz_shuffle_f32x4(kAll, r[h + i], r[h + i + 4], 0x88);
      t[h + i + 4] = _mm512_maskz_shuffle_f32x4(kAll, r[h + i], r[h + i + 4], 0xdd);
    }
  }
  for (std::size_t i = 0; i < 8; ++i) {
    r[i] = _mm512_maskz_shuffle_f32x4(kAll, t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_maskz_shuffle_f32x4(kAll, t[i], t[i + 8], 0xdd);
  }
  for (std::size_t i = 0; i < 16; ++i) _mm512_storeu_ps(out + i * out_stride, r[i]);
}

// The memory of one band: the transposed vertical sums of whole rows (with
// zeros past them, as the row at a time has), one block of columns of
// sixteen rows, and one chunk of pixels before and after its transposition.
struct BandScratch {
  // `row`: the samples of a source row; `padded`: those a pixel's taps may
  // reach. Only what the vertical sums never write is cleared.
  BandScratch(std::size_t row, std::size_t padded)
      : columns(whole_tiles(padded)),
        transposed(std::make_unique_for_overwrite<float[]>(columns * kBandRows)),
        block(std::make_unique_for_overwrite<float[]>(kBandRows * kBandColumns)),
        sums(std::make_unique_for_overwrite<float[]>(kBandPixels * 3 * kBandRows)),
        rows(std::make_unique_for_overwrite<float[]>(kBandRows * kBandPixels * 3)) {
    std::fill(transposed.get() + whole_tiles(row) * kBandRows,
              transposed.get() + columns * kBandRows, 0.0f);
  }
  static std::size_t whole_tiles(std::size_t n) { return (n + 15) / 16 * 16; }
  std::size_t columns;  // samples of a transposed row, whole tiles
  std::unique_ptr<float[]> transposed;
  std::unique_ptr<float[]> block;
  std::unique_ptr<float[]> sums;
  std::unique_ptr<float[]> rows;
};

// The vertical sums of the band's rows over columns [j0, j0 + width) into the
// block, transposed into their place; columns of the last tile past the row
// are zero.
template <class T>
[[gnu::target("avx512f"), gnu::always_inline]] inline void band_vertical(
    const ResizeJob<T>& job, std::size_t y0, std::size_t j0, std::size_t width, BandScratch& s) {
  using F = Avx512Floats;
  for (std::size_t r = 0; r < kBandRows; ++r) {
    const RowTaps<T> taps = row_taps(job, y0 + r);
    const T* rows = taps.rows + j0;
    float* a = s.block.get() + r * kBandColumns;
    std::size_t i = 0;
    if (width == kBandColumns) {
      vertical_block_wide<F, 8>(rows, job.src_stride, taps.weights, taps.count, a);
      i = kBandColumns;
    }
    for (; i + F::kLanes <= width; i += F::kLanes)
      vertical_block_wide<F, 1>(rows + i, job.src_stride, taps.weights, taps.count, a + i);
    for (; i < width; ++i)
      vertical_sample(rows + i, job.src_stride, taps.weights, taps.count, a + i);
    for (; i % 16 != 0; ++i) a[i] = 0.0f;
  }
  for (std::size_t c = 0; c < width; c += 16)
    transpose16(s.block.get() + c, kBandColumns, s.transposed.get() + (j0 + c) * kBandRows,
                kBandRows);
}

// The horizontal taps of the chunk of pixels from x0 into the band's rows,
// rounded. Pixels past the row repeat its last one and are not written.
template <class T>
[[gnu::target("avx512f"), gnu::always_inline]] inline void band_pixels(const ResizeJob<T>& job,
                                                                       std::size_t y0,
                                                                       std::size_t x0,
                                                                       BandScratch& s) {
  using F = Avx512Floats;
  const PixelGroups& g = job.xgroups;
  const std::size_t span = g.span;
  const std::size_t last = std::size_t{job.dst_width} - 1;
  constexpr std::size_t kStep = 4;  // pixels in step: twelve sums hide the adds' latency
  for (std::size_t i = 0; i < kBandPixels; i += kStep) {
    const float* v[kStep];
    // (Unrolled throughout, so the sums stay in registers.)
    const float* w[kStep];
    for (std::size_t p = 0; p < kStep; ++p) {
      const std::size_t x = std::min(x0 + i + p, last);
      v[p] = s.transposed.get() + std::size_t{g.first[x]} * 3 * kBandRows;
      w[p] = &g.weights[(x / kPixelsInStep) * span * kPixelsInStep + x % kPixelsInStep];
    }
    F::Vector red[kStep];
    F::Vector green[kStep];
    F::Vector blue[kStep];
#pragma GCC unroll 4
    for (std::size_t p = 0; p < kStep; ++p) {
      red[p] = _mm512_setzero_ps();
      green[p] = red[p];
      blue[p] = red[p];
    }
    for (std::size_t k = 0; k < span; ++k) {
#pragma GCC unroll 4
      for (std::size_t p = 0; p < kStep; ++p) {
        const F::Vector wk = F::splat(w[p][k * kPixelsInStep]);
        const float* at = v[p] + k * 3 * kBandRows;
        red[p] = F::add(red[p], F::mul(wk, _mm512_loadu_ps(at)));
        green[p] = F::add(green[p], F::mul(wk, _mm512_loadu_ps(at + kBandRows)));
        blue[p] = F::add(blue[p], F::mul(wk, _mm512_loadu_ps(at + 2 * kBandRows)));
      }
    }
#pragma GCC unroll 4
    for (std::size_t p = 0; p < kStep; ++p) {
      float* out = s.sums.get() + (i + p) * 3 * kBandRows;
      F::store(out, red[p]);
      F::store(out + kBandRows, green[p]);
      F::store(out + 2 * kBandRows, blue[p]);
    }
  }
  constexpr std::size_t kSamples = kBandPixels * 3;
  for (std::size_t q = 0; q < kSamples; q += 16)
    transpose16(s.sums.get() + q * kBandRows, kBandRows, s.rows.get() + q, kSamples);
  const std::size_t count = std::min(kSamples, (std::size_t{job.dst_width} - x0) * 3);
  for (std::size_t r = 0; r < kBandRows; ++r)
    round_samples_avx2(s.rows.get() + r * kSamples, output_row(job, y0 + r) + x0 * 3, count);
}

// Sixteen output rows from y0, with the row at a time's bits.
template <class T>
[[gnu::target("avx512f"), gnu::flatten]] void resample_band_avx512(const ResizeJob<T>& job,
                                                                   std::size_t y0, BandScratch& s) {
  const std::size_t total = job.src_stride;
  const PixelGroups& g = job.xgroups;
  const std::size_t last = std::size_t{job.dst_width} - 1;
  std::size_t x0 = 0;
  for (std::size_t j0 = 0; j0 < total; j0 += kBandColumns) {
    const std::size_t width = std::min(kBandColumns, total - j0);
    band_vertical(job, y0, j0, width, s);
    const std::size_t done = j0 + width;
    for (; x0 <= last; x0 += kBandPixels) {
      const std::size_t x = std::min(x0 + kBandPixels - 1, last);
      if (done < total && (std::size_t{g.first[x]} + g.span) * 3 > done) break;
      band_pixels(job, y0, x0, s);
    }
  }
}
#pragma GCC diagnostic pop

// The rows in bands of sixteen on the shared pool; the rows left below the
// last band go one at a time.
template <class T>
void resample_in_bands(const ResizeJob<T>& job, std::size_t height, std::size_t padded) {
  const std::size_t bands = height / kBandRows;
  const std::size_t rest_from = bands * kBandRows;
  parallel_rows(bands + (rest_from < height ? 1 : 0), [&](std::size_t begin, std::size_t end) {
    std::optional<BandScratch> band;
    if (begin < bands) band.emplace(job.src_stride, padded);
    for (std::size_t b = begin; b < end; ++b) {
      if (b < bands) {
        resample_band_avx512(job, b * kBandRows, *band);
        continue;
      }
      RowScratch scratch = row_scratch(padded, job.xgroups);
      resample_rows_avx512(job, scratch, rest_from, height);
    }
  });
}
#endif  // LUMIVANE_WIDE_RESIZE

// The loops `wanted` comes to on this processor.
ResizeLoops runnable(ResizeLoops wanted) noexcept {
#if LUMIVANE_WIDE_RESIZE
  static const bool avx2 = __builtin_cpu_supports("avx2");
  static const bool avx512 = __builtin_cpu_supports("avx512f");
#else
  constexpr bool avx2 = false, avx512 = false;
#endif
  if (wanted == ResizeLoops::Fastest && avx512) return ResizeLoops::Fastest;
  if (wanted != ResizeLoops::Portable && avx2) return ResizeLoops::Avx2;
  return ResizeLoops::Portable;
}

template <class T>
void resample_rows(ResizeLoops loops, const ResizeJob<T>& job, RowScratch& scratch,
                   std::size_t begin, std::size_t end) {
#if LUMIVANE_WIDE_RESIZE
  switch (loops) {
    case ResizeLoops::Fastest: resample_rows_avx512(job, scratch, begin, end); return;
    case ResizeLoops::Avx2: resample_rows_avx2(job, scratch, begin, end); return;
    case ResizeLoops::Portable: break;
  }
#else
  (void)loops;
#endif
  resample_rows_portable(job, scratch, begin, end);
}

std::string size_text(std::uint32_t w, std::uint32_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

Result<void, std::string> sides_ok(std::uint32_t src_width, std::uint32_t src_height,
                                   std::uint32_t dst_width, std::uint32_t dst_height) {
  if (src_width == 0 || src_height == 0 || dst_width == 0 || dst_height == 0) {
    return err("image sides must be non-zero: " + size_text(src_width, src_height) + " to " +
               size_text(dst_width, dst_height));
  }
  return Ok{};
}

// An 8-bit buffer of `samples` for a resize, reused where the pool has one:
// the resize writes every sample, so a kept buffer needs no clearing.
std::vector<std::uint8_t> resize_buffer(std::size_t samples) {
  std::vector<std::uint8_t> buffer = SamplePool::shared().take_rgb8(samples);
  buffer.resize(samples);
  return buffer;
}

// A decoder writes at most four rows before it hands them over.
constexpr std::size_t kRowsAhead = 4;

}  // namespace

ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t edge) noexcept {
  const std::uint32_t m = std::max(width, height);
  if (edge >= m) return {width, height};
  const float s = static_cast<float>(edge) / static_cast<float>(m);
  const auto side = [s](std::uint32_t v) {
    const auto r = saturating_cast<std::uint32_t>(std::round(static_cast<float>(v) * s));
    return r == 0 ? 1u : r;
  };
  return {side(width), side(height)};
}

template <class T>
Result<std::vector<T>, std::string> lanczos3_resize(std::span<const T> src, std::uint32_t src_width,
                                                    std::uint32_t src_height,
                                                    std::uint32_t dst_width,
                                                    std::uint32_t dst_height, ResizeLoops loops) {
  if (auto ok = sides_ok(src_width, src_height, dst_width, dst_height); !ok) return err(ok.error());
  const std::uint64_t expected = std::uint64_t{src_width} * src_height * 3;
  if (src.size() != expected) {
    return err("source buffer of " + std::to_string(src.size()) + " samples does not match " +
               size_text(src_width, src_height) + "x3");
  }
  const std::shared_ptr<const ResizePlan> plan =
      plan_for({src_width, src_height, dst_width, dst_height});
  const std::size_t src_stride = std::size_t{src_width} * 3;
  // Every sample is written below: a kept 8-bit buffer needs no clearing,
  // and its pages are already mapped.
  std::vector<T> dst;
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    dst = resize_buffer(std::size_t{dst_width} * 3 * dst_height);
  } else {
    dst.resize(std::size_t{dst_width} * 3 * dst_height);
  }
  const PixelGroups& xgroups = plan->xgroups;
  const ResizeJob<T> job{src, src_stride, xgroups, plan->ytaps, dst.data(), dst_width};
  const ResizeLoops run = runnable(loops);
  const std::size_t padded = plan->padded;
#if LUMIVANE_WIDE_RESIZE
  if (run == ResizeLoops::Fastest) {
    resample_in_bands(job, dst_height, padded);
    return dst;
  }
#endif
  parallel_rows(dst_height, [&](std::size_t begin, std::size_t end) {
    RowScratch scratch = row_scratch(padded, xgroups);
    resample_rows(run, job, scratch, begin, end);
  });
  return dst;
}

template Result<std::vector<std::uint8_t>, std::string> lanczos3_resize(
    std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
    ResizeLoops);
template Result<std::vector<std::uint16_t>, std::string> lanczos3_resize(
    std::span<const std::uint16_t>, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
    ResizeLoops);

// The source rows held are [base, written): those the next output rows
// reach, and room for the rows still to come. Output rows are worked out
// in the units the whole-picture resize takes: bands of sixteen rows for
// the AVX-512 loops, then single rows.
struct StreamedResize::State {
  State(std::shared_ptr<const ResizePlan> p, ResizeLoops loops, std::uint32_t src_width,
        std::uint32_t height, std::uint32_t width_out, std::uint32_t height_out)
      : plan(std::move(p)),
        run(runnable(loops)),
        stride(std::size_t{src_width} * 3),
        src_height(height),
        dst_width(width_out),
        dst_height(height_out),
        scratch(row_scratch(plan->padded, plan->xgroups)) {
#if LUMIVANE_WIDE_RESIZE
    if (run == ResizeLoops::Fastest) {
      bands = dst_height / kBandRows;
      band.emplace(stride, plan->padded);
    }
#endif
    // Each unit's rows lie within one window: what the next unit does not
    // yet have is fewer rows than its span, plus the rows a decoder writes
    // ahead. Four spans leave room for several units between two moves.
    std::size_t span = 0;
    for (std::size_t y = 0; y < dst_height; y += unit_rows(y)) {
      span = std::max<std::size_t>(span, plan->reach[y + unit_rows(y) - 1] - plan->ytaps.first[y]);
    }
    capacity = std::min<std::size_t>(src_height, 4 * span + kRowsAhead);
    window = resize_buffer(capacity * stride);
    dst = resize_buffer(std::size_t{dst_width} * 3 * dst_height);
  }
  ~State() {
    SamplePool::shared().give(std::move(window));
    SamplePool::shared().give(std::move(dst));
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::size_t unit_rows(std::size_t y) const noexcept {
#if LUMIVANE_WIDE_RESIZE
    if (y < bands * kBandRows) return kBandRows;
#else
    (void)y;
#endif
    return 1;
  }

  // Moves the rows still needed to the front of the window.
  void slide() {
    const std::size_t from = next_out < dst_height
                                 ? std::min<std::size_t>(plan->ytaps.first[next_out], written)
                                 : written;
    invariant(from >= base, "resize dropped a source row it still needs");
    std::memmove(window.data(), window.data() + (from - base) * stride, (written - from) * stride);
    base = from;
  }

  void resample_ready() {
    while (next_out < dst_height) {
      const std::size_t n = unit_rows(next_out);
      if (plan->reach[next_out + n - 1] > written) return;
      const ResizeJob<std::uint8_t> job{std::span<const std::uint8_t>(window),
                                        stride,
                                        plan->xgroups,
                                        plan->ytaps,
                                        dst.data(),
                                        dst_width,
                                        base};
#if LUMIVANE_WIDE_RESIZE
      if (n == kBandRows) {
        resample_band_avx512(job, next_out, *band);
        next_out += n;
        continue;
      }
#endif
      resample_rows(run, job, scratch, next_out, next_out + 1);
      next_out += 1;
    }
  }

  std::shared_ptr<const ResizePlan> plan;
  ResizeLoops run;
  std::size_t stride;
  std::size_t src_height;
  std::uint32_t dst_width;
  std::size_t dst_height;
  std::size_t bands = 0;
  std::size_t capacity = 0;  // rows of the window
  std::size_t base = 0;
  std::size_t written = 0;
  std::size_t next_out = 0;
  std::vector<std::uint8_t> window;
  std::vector<std::uint8_t> dst;
  RowScratch scratch;
#if LUMIVANE_WIDE_RESIZE
  std::optional<BandScratch> band;
#endif
};

Result<StreamedResize, std::string> StreamedResize::start(std::uint32_t src_width,
                                                          std::uint32_t src_height,
                                                          std::uint32_t dst_width,
                                                          std::uint32_t dst_height,
                                                          ResizeLoops loops) {
  if (auto ok = sides_ok(src_width, src_height, dst_width, dst_height); !ok) return err(ok.error());
  auto plan = plan_for({src_width, src_height, dst_width, dst_height});
  return StreamedResize(std::make_unique<State>(std::move(plan), loops, src_width, src_height,
                                                dst_width, dst_height));
}

StreamedResize::StreamedResize(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
StreamedResize::StreamedResize(StreamedResize&&) noexcept = default;
StreamedResize& StreamedResize::operator=(StreamedResize&&) noexcept = default;
StreamedResize::~StreamedResize() = default;

std::uint8_t* StreamedResize::row(std::uint32_t y) {
  State& s = *state_;
  invariant(y >= s.written && y - s.written < kRowsAhead && y < s.src_height,
            "decoder asked for a source row out of order");
  // Only before the rows ahead are handed out: their places must not move.
  if (y == s.written && s.base + s.capacity < y + std::min(kRowsAhead, s.src_height - y)) s.slide();
  invariant(y < s.base + s.capacity, "decoder asked for a source row out of order");
  return s.window.data() + (y - s.base) * s.stride;
}

void StreamedResize::row_written(std::uint32_t y) {
  State& s = *state_;
  invariant(y == s.written && y < s.src_height, "decoder delivered rows out of order");
  s.written += 1;
  s.resample_ready();
}

std::vector<std::uint8_t> StreamedResize::finish() && {
  State& s = *state_;
  invariant(s.written == s.src_height && s.next_out == s.dst_height,
            "decoder left rows of the picture out");
  return std::move(s.dst);
}

bool wide_resize_loops() noexcept { return runnable(ResizeLoops::Avx2) != ResizeLoops::Portable; }

Result<Rgb8Image, FormatsError> downscale_rgb8(std::vector<std::uint8_t> rgb, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t edge) {
  if (edge >= std::max(width, height)) return Rgb8Image{std::move(rgb), width, height};
  const ImageSize target = fit_within(width, height, edge);
  auto resized = lanczos3_resize<std::uint8_t>(rgb, width, height, target.width, target.height);
  if (!resized) return err(FormatsError::resize(resized.error()));
  return Rgb8Image{std::move(resized).value(), target.width, target.height};
}

Result<Rgb8Image, FormatsError> fit_reduced_rgb8(ReducedRgb8 picture, std::uint32_t edge) {
  return fit_reduced_rgb8_keeping(picture, edge);
}

Result<Rgb8Image, FormatsError> fit_reduced_rgb8_keeping(ReducedRgb8& picture, std::uint32_t edge) {
  const ImageSize target = fit_within(picture.full.width, picture.full.height, edge);
  Rgb8Image& image = picture.image;
  if (image.width == target.width && image.height == target.height) return std::move(image);
  auto resized = lanczos3_resize<std::uint8_t>(image.rgb, image.width, image.height, target.width,
                                               target.height);
  if (!resized) return err(FormatsError::resize(resized.error()));
  return Rgb8Image{std::move(resized).value(), target.width, target.height};
}

Result<std::vector<std::uint16_t>, FormatsError> resize_rgb16(
    std::span<const std::uint16_t> samples, std::uint32_t src_width, std::uint32_t src_height,
    std::uint32_t dst_width, std::uint32_t dst_height) {
  if (dst_width == src_width && dst_height == src_height) {
    return std::vector<std::uint16_t>(samples.begin(), samples.end());
  }
  if (dst_width == 0 || dst_height == 0 ||
      samples.size() != std::uint64_t{src_width} * src_height * 3) {
    return err(FormatsError::resize("frame size does not match"));
  }
  auto resized = lanczos3_resize(samples, src_width, src_height, dst_width, dst_height);
  if (!resized) return err(FormatsError::resize(resized.error()));
  return std::move(resized).value();
}

}  // namespace lumivane::formats
