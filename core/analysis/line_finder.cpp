#include "core/analysis/line_finder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <utility>

#include "core/neighbourhood.hpp"
#include "core/support/disjoint_sets.hpp"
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

constexpr std::size_t kMinSide = 48;
constexpr std::size_t kMeanRadius = 24;
constexpr std::size_t kNoiseTile = 256;
constexpr std::size_t kNoiseStep = 4;
constexpr float kNoiseFloor = 1.0f;
// A frame whose samples sit on steps (8-bit ones widened, steps of 257) can
// hold a dark sky whose noise is below a step: most pixels then share one
// value, the median residual tells only where the sky's level falls between
// two steps, and its sigma can be any small fraction of a step, down to 0.
// The threshold would then light every pixel one step up, whose components
// line up into lines by the hundred on a large frame. The noise is taken as
// at least half a step, the least a residual of values on such steps shows.
// Steps are looked for up to an 8-bit frame's.
constexpr float kStepNoise = 0.5f;
constexpr std::uint32_t kWidestStep = 257;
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

// A frame-sized scratch buffer would cost more in fresh pages than the
// whole search, so the residual is never stored: each tile row of the frame
// slides its window sums down twice, once for the noise samples and once
// for the pixels above the threshold, and only those pixels are kept. The
// brightest-channel rows come from the caller's image when it has one (the
// track features hold it, in 16 bits or as narrow bytes), else they are made
// from the samples into a ring.

struct Image {
  const std::uint16_t* rgb;
  std::size_t width;
  std::size_t height;
  const std::uint16_t* brightest = nullptr;  // width × height, or none
  const std::uint8_t* narrow = nullptr;      // the same as bytes of value / 257, or none

  void brightest_row(std::size_t y, std::uint16_t* out) const noexcept {
    const std::uint16_t* px = rgb + y * width * 3;
    for (std::size_t x = 0; x < width; ++x, px += 3) out[x] = std::max({px[0], px[1], px[2]});
  }
};

// A pixel whose residual is above its tile's threshold.
struct Lit {
  std::uint32_t x;
  float r;
};

// A component pixel with its residual.
struct Px {
  std::uint32_t x;
  std::uint32_t y;
  float r;
};

// The running sum of a row and the scan for its lit pixels, the two steps
// of the residual pass a compiler cannot vectorise on its own (a running
// sum waits on each value before it, and few pixels are lit), written for
// AVX2 and picked once when the processor has it. Both give the lit pixels
// and residuals the plain loops give.
#ifndef LUMIVANE_NO_WIDE_LOOPS
bool has_avx2() noexcept {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// prefix[x + 1] = prefix[x] + columns[x] for x in [0, w), prefix[0] given:
// eight sums at a time, each vector's own running sum in three steps plus
// the total of the vectors before it. That total grows by each vector's
// own total, taken from its own sums, so the chain from one vector to the
// next is a single addition (the sums wrap alike in any order).
[[gnu::target("avx2")]] void running_sum_avx2(const std::uint32_t* columns, std::uint32_t* prefix,
                                              std::size_t w) noexcept {
  __m256i carry = _mm256_set1_epi32(static_cast<int>(prefix[0]));
  const __m256i last = _mm256_set1_epi32(7);
  std::size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + x));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    // The upper half adds the total of the lower one.
    const __m256i lower = _mm256_permute2x128_si256(v, v, 0x08);
    v = _mm256_add_epi32(v, _mm256_shuffle_epi32(lower, 0xFF));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(prefix + x + 1), _mm256_add_epi32(v, carry));
    carry = _mm256_add_epi32(carry, _mm256_permutevar8x32_epi32(v, last));
  }
  for (; x < w; ++x) prefix[x + 1] = prefix[x] + columns[x];
}

// The lowest whole value T of a tile with threshold t such that a pixel of
// value m whose window of `count` pixels sums to S, with (m − T) × count ≤ S,
// is never above t: then m − S / count ≤ T, the mean's float lies within
// 65535 × 2^-23 < 0.01 of S / count, and the difference of floats rounds to
// at most t. Clamped so that every product stays in 32 bits: below −70000
// every pixel is tested, above 65535 none could be lit.
std::int32_t candidate_bound(float t) noexcept {
  const double bound = static_cast<double>(t) - 0.01;
  if (!(bound > -70000.0)) return -70000;
  if (bound >= 65535.0) return 65535;
  return static_cast<std::int32_t>(std::floor(bound));
}

// Appends the lit pixels of the full-window columns [left, right) of a row
// in column order, residuals as full_window_residuals gives them: eight
// pixels at a time are first tested on whole numbers against their tile's
// candidate bound, and only the candidates get their float residual, which
// decides as before. `rows`: the window's rows.
[[gnu::target("avx2")]] void full_window_lit_avx2(const std::uint16_t* m,
                                                  const std::uint32_t* prefix, std::size_t left,
                                                  std::size_t right, std::size_t r,
                                                  std::size_t rows, const float* thresholds,
                                                  const std::int32_t* bounds,
                                                  std::size_t tile_width, std::vector<Lit>& lit) {
  const std::size_t pixels = (2 * r + 1) * rows;
  const double inverse = 1.0 / static_cast<double>(pixels);
  const auto exact = [&](std::size_t x) {
    const auto sum = static_cast<std::int32_t>(prefix[x + r + 1] - prefix[x - r]);
    const float v =
        static_cast<float>(m[x]) - static_cast<float>(static_cast<double>(sum) * inverse);
    if (v > thresholds[x / tile_width]) lit.push_back({static_cast<std::uint32_t>(x), v});
  };
  const __m256i count = _mm256_set1_epi32(static_cast<int>(pixels));
  std::size_t x = left;
  // Vectors from a multiple of eight never cross a tile's edge.
  for (; x < right && x % 8 != 0; ++x) exact(x);
  while (x + 8 <= right) {
    const std::size_t tile = x / tile_width;
    const std::size_t tile_end = std::min(right, (tile + 1) * tile_width);
    const __m256i bound = _mm256_set1_epi32(bounds[tile]);
    // The candidates of up to 64 pixels are gathered before any is looked
    // at: one test of their word instead of a branch per vector, which the
    // scattered stars make hard to predict.
    while (x + 8 <= tile_end) {
      const std::size_t first = x;
      const std::size_t vectors = std::min<std::size_t>(8, (tile_end - x) / 8);
      std::uint64_t word = 0;
      for (std::size_t v = 0; v < vectors; ++v, x += 8) {
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefix + x + r + 1));
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefix + x - r));
        const __m256i sums = _mm256_sub_epi32(hi, lo);
        const __m256i values =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x)));
        const __m256i excess = _mm256_mullo_epi32(_mm256_sub_epi32(values, bound), count);
        const auto mask = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(excess, sums))));
        word |= std::uint64_t{mask} << (8 * v);
      }
      for (; word != 0; word &= word - 1) {
        exact(first + static_cast<std::size_t>(std::countr_zero(word)));
      }
    }
    if (x < tile_end) break;  // the row's last few columns
  }
  for (; x < right; ++x) exact(x);
}
#endif

// columns[x] += in[x] − out[x]: a row enters the window and another leaves.
LUMIVANE_WIDE_LOOP
void slide_columns(std::uint32_t* __restrict columns, const std::uint16_t* __restrict in,
                   const std::uint16_t* __restrict out, std::size_t w) noexcept {
  for (std::size_t x = 0; x < w; ++x) columns[x] = columns[x] + in[x] - out[x];
}

// The same with narrow rows, whose bytes b stand for 257 b: the same sums.
LUMIVANE_WIDE_LOOP
void slide_narrow_columns(std::uint32_t* __restrict columns, const std::uint8_t* __restrict in,
                          const std::uint8_t* __restrict out, std::size_t w) noexcept {
  for (std::size_t x = 0; x < w; ++x) columns[x] = columns[x] + 257u * in[x] - 257u * out[x];
}

// The residuals of m[x] against the full windows of columns [left, right),
// whose sums are prefix differences over 2r + 1 columns, times `inverse`.
LUMIVANE_WIDE_LOOP
void full_window_residuals(const std::uint16_t* __restrict m,
                           const std::uint32_t* __restrict prefix, std::size_t left,
                           std::size_t right, std::size_t r, double inverse,
                           float* __restrict out) noexcept {
  for (std::size_t x = left; x < right; ++x) {
    // At most 49 × 49 × 65535, so the difference fits a signed 32-bit value.
    const auto sum = static_cast<std::int32_t>(prefix[x + r + 1] - prefix[x - r]);
    out[x] = static_cast<float>(m[x]) - static_cast<float>(static_cast<double>(sum) * inverse);
  }
}

// The window sums of one row band, slid down a row at a time. The sums are
// exact integers (at most 49 × 49 × 65535), so dividing them in 64 bits gives
// the same mean as a summed-area table of 64-bit floats would.
class WindowRows {
 public:
  WindowRows(const Image& img, std::size_t y_begin)
      : img_(img),
        ring_(img.brightest != nullptr ? nullptr
                                       : std::make_unique_for_overwrite<std::uint16_t[]>(
                                             (img.narrow != nullptr ? 1 : kRingRows) * img.width)),
        columns_(img.width),
        prefix_(img.width + 1, 0),
        coarse_(img.width / kNoiseStep + 1, 0),
        y_begin_(y_begin),
        y_(y_begin) {
    sum_first_window();
    if (at_hand()) first_columns_ = columns_;
  }

  // Back to the band's first row. With the image at hand its window sums
  // are the ones kept from the start; the ring must be loaded again.
  void restart() noexcept {
    y_ = y_begin_;
    if (at_hand()) {
      std::copy(first_columns_.begin(), first_columns_.end(), columns_.begin());
      return;
    }
    sum_first_window();
  }

  std::size_t y() const noexcept { return y_; }

  // The residual of row y() into out[0, width).
  void residual(float* out) noexcept {
    const std::size_t w = img_.width;
    running_sum(w);
    const std::size_t rows = window_rows();
    const std::uint16_t* m = current_row();
    // Columns whose window is clipped at a side, then the full ones in a
    // plain loop the compiler can vectorise.
    const std::size_t left = std::min(kMeanRadius, w);
    const std::size_t right = w > kMeanRadius ? std::max(w - kMeanRadius, left) : left;
    for (std::size_t x = 0; x < left; ++x) out[x] = clipped(m, x, rows);
    for (std::size_t x = right; x < w; ++x) out[x] = clipped(m, x, rows);
    // A product with the reciprocal instead of a division: the mean's float
    // is the same. A count of 49 × rows has at most 2^5 in it, so sum / count
    // is never a tie between two floats and lies over 2^-36 (relative) from
    // one, far beyond the two roundings of the product (checked for every
    // sum and row count, too).
    const double inverse = 1.0 / static_cast<double>((2 * kMeanRadius + 1) * rows);
    full_window_residuals(m, prefix_.data(), left, right, kMeanRadius, inverse, out);
  }

#ifndef LUMIVANE_NO_WIDE_LOOPS
  // The lit pixels of row y() in column order, those residual() and the
  // tile thresholds give: the clipped columns as there, the full ones
  // tested eight at a time. AVX2 only.
  void lit_row_wide(std::span<const float> thresholds, std::span<const std::int32_t> bounds,
                    std::vector<Lit>& lit) {
    const std::size_t w = img_.width;
    running_sum_avx2(columns_.data(), prefix_.data(), w);
    const std::size_t rows = window_rows();
    const std::uint16_t* m = current_row();
    const std::size_t left = std::min(kMeanRadius, w);
    const std::size_t right = w > kMeanRadius ? std::max(w - kMeanRadius, left) : left;
    const auto edge = [&](std::size_t x) {
      const float r = clipped(m, x, rows);
      if (r > thresholds[x / kNoiseTile]) lit.push_back({static_cast<std::uint32_t>(x), r});
    };
    for (std::size_t x = 0; x < left; ++x) edge(x);
    full_window_lit_avx2(m, prefix_.data(), left, right, kMeanRadius, rows, thresholds.data(),
                         bounds.data(), kNoiseTile, lit);
    for (std::size_t x = right; x < w; ++x) edge(x);
  }
#endif

  // The residual of row y() at columns 0, 4, 8, … into out[0, ceil(width / 4)),
  // the values residual() gives there: the noise samples need no other
  // column, so a prefix over blocks of four columns spares three quarters of
  // the running sum and of the divisions.
  void sampled_residual(float* out) noexcept {
    static_assert(kNoiseStep == 4, "the block sums below add four columns");
    const std::size_t w = img_.width;
    const std::uint32_t* col = columns_.data();
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < w / kNoiseStep; ++k) {
      const std::uint32_t* c = col + k * kNoiseStep;
      acc += (c[0] + c[1]) + (c[2] + c[3]);
      coarse_[k + 1] = acc;
    }
    const std::size_t rows = window_rows();
    const std::uint16_t* m = current_row();
    const std::size_t samples = (w + kNoiseStep - 1) / kNoiseStep;
    // Samples whose window is clipped at a side, then the full ones: their
    // window starts on a block and ends one column past one, and their mean
    // is the product with the reciprocal that residual() takes.
    static_assert(kMeanRadius % kNoiseStep == 0, "full windows start on a block");
    constexpr std::size_t kBlocks = kMeanRadius / kNoiseStep;
    const std::size_t first = kBlocks;
    const std::size_t last =
        w >= kMeanRadius + 1 ? std::max((w - kMeanRadius - 1) / kNoiseStep + 1, first) : first;
    const std::size_t full_end = std::min(last, samples);
    const auto clipped_sample = [&](std::size_t j) {
      const std::size_t x = j * kNoiseStep;
      const std::size_t lo = x > kMeanRadius ? x - kMeanRadius : 0;
      const std::size_t end = std::min(x + kMeanRadius + 1, w);
      out[j] = residual_of(m[x], prefix_at(end) - prefix_at(lo), (end - lo) * rows);
    };
    for (std::size_t j = 0; j < std::min(first, samples); ++j) clipped_sample(j);
    for (std::size_t j = full_end; j < samples; ++j) clipped_sample(j);
    const double inverse = 1.0 / static_cast<double>((2 * kMeanRadius + 1) * rows);
    const std::uint32_t* coarse = coarse_.data();
    for (std::size_t j = first; j < full_end; ++j) {
      const std::size_t x = j * kNoiseStep;
      const auto sum = static_cast<std::int32_t>(coarse[j + kBlocks] - coarse[j - kBlocks] +
                                                 col[x + kMeanRadius]);
      out[j] = static_cast<float>(m[x]) - static_cast<float>(static_cast<double>(sum) * inverse);
    }
  }

  // Folds the brightest values of row y() at columns 0, 4, 8, … into
  // `step`, the greatest common divisor of the values seen (0 before any
  // but zeros); stops as soon as it is 1. A narrow image's values are all
  // multiples of 257.
  void sampled_step(std::uint32_t& step) noexcept {
    if (step == 1) return;
    if (img_.narrow != nullptr) {
      step = std::gcd(step, kWidestStep);
      return;
    }
    const std::uint16_t* m = row_of(y_);
    for (std::size_t x = 0; x < img_.width && step != 1; x += kNoiseStep) {
      step = std::gcd(step, std::uint32_t{m[x]});
    }
  }

  void next() noexcept {
    const std::size_t w = img_.width;
    const bool enters = y_ + kMeanRadius + 1 < img_.height;
    const bool leaves = y_ >= kMeanRadius;
    if (img_.narrow != nullptr) return next_narrow(enters, leaves);
    const std::uint16_t* in = enters ? load_row(y_ + kMeanRadius + 1) : nullptr;
    const std::uint16_t* out = leaves ? row_of(y_ - kMeanRadius) : nullptr;
    std::uint32_t* columns = columns_.data();
    // One pass when a row enters and another leaves, the common case.
    if (in != nullptr && out != nullptr) {
      slide_columns(columns, in, out, w);
    } else if (in != nullptr) {
      for (std::size_t x = 0; x < w; ++x) columns[x] += in[x];
    } else if (out != nullptr) {
      for (std::size_t x = 0; x < w; ++x) columns[x] -= out[x];
    }
    ++y_;
  }

 private:
  // The column sums of the window around the band's first row.
  void sum_first_window() noexcept {
    std::fill(columns_.begin(), columns_.end(), 0u);
    const std::size_t top = y_ > kMeanRadius ? y_ - kMeanRadius : 0;
    const std::size_t bottom = std::min(y_ + kMeanRadius, img_.height - 1);
    for (std::size_t y = top; y <= bottom; ++y) {
      if (img_.narrow != nullptr) {
        const std::uint8_t* row = img_.narrow + y * img_.width;
        for (std::size_t x = 0; x < img_.width; ++x) columns_[x] += 257u * row[x];
        continue;
      }
      const std::uint16_t* row = load_row(y);
      for (std::size_t x = 0; x < img_.width; ++x) columns_[x] += row[x];
    }
  }

  // Whether the whole image is at hand, in either width, so that the window
  // sums of the band's first row can be kept.
  bool at_hand() const noexcept { return img_.brightest != nullptr || img_.narrow != nullptr; }

  // next() over a narrow image, whose rows enter and leave the sums as bytes.
  void next_narrow(bool enters, bool leaves) noexcept {
    const std::size_t w = img_.width;
    const std::uint8_t* in = enters ? img_.narrow + (y_ + kMeanRadius + 1) * w : nullptr;
    const std::uint8_t* out = leaves ? img_.narrow + (y_ - kMeanRadius) * w : nullptr;
    std::uint32_t* columns = columns_.data();
    if (in != nullptr && out != nullptr) {
      slide_narrow_columns(columns, in, out, w);
    } else if (in != nullptr) {
      for (std::size_t x = 0; x < w; ++x) columns[x] += 257u * in[x];
    } else if (out != nullptr) {
      for (std::size_t x = 0; x < w; ++x) columns[x] -= 257u * out[x];
    }
    ++y_;
  }

  // Row y() of the brightest-channel image in 16 bits: a narrow image's
  // widened into the one row its ring holds.
  const std::uint16_t* current_row() noexcept {
    if (img_.narrow == nullptr) return row_of(y_);
    widen_narrow(img_.narrow + y_ * img_.width, ring_.get(), img_.width);
    return ring_.get();
  }

  // prefix_[x] = the sum of the column sums before x, for x in [0, w]. Four
  // columns at a time: their partial sums do not wait on one another, so
  // the chain through the row is a quarter as long. A row's running sum can
  // pass 2^32, but every window's difference of two prefixes is below it,
  // so the wrapped unsigned difference is exact.
  void running_sum(std::size_t w) noexcept {
    const std::uint32_t* c = columns_.data();
    std::uint32_t* p = prefix_.data();
    std::uint32_t acc = 0;
    std::size_t x = 0;
    for (; x + 4 <= w; x += 4) {
      const std::uint32_t s1 = c[x] + c[x + 1];
      const std::uint32_t s2 = s1 + c[x + 2];
      const std::uint32_t s3 = s2 + c[x + 3];
      p[x + 1] = acc + c[x];
      p[x + 2] = acc + s1;
      p[x + 3] = acc + s2;
      p[x + 4] = acc + s3;
      acc += s3;
    }
    for (; x < w; ++x) p[x + 1] = p[x] + c[x];
  }

  // The residual of m[x] against its window's exact sum over `pixels`.
  static float residual_of(std::uint16_t m, std::uint32_t sum, std::size_t pixels) noexcept {
    return static_cast<float>(m) -
           static_cast<float>(static_cast<double>(sum) / static_cast<double>(pixels));
  }
  float clipped(const std::uint16_t* m, std::size_t x, std::size_t rows) const noexcept {
    const std::size_t lo = x > kMeanRadius ? x - kMeanRadius : 0;
    const std::size_t hi = std::min(x + kMeanRadius, img_.width - 1);
    return residual_of(m[x], prefix_[hi + 1] - prefix_[lo], (hi - lo + 1) * rows);
  }
  // The running column sum up to column n (excluded), from the sums of the
  // whole blocks of four columns before it.
  std::uint32_t prefix_at(std::size_t n) const noexcept {
    const std::size_t block = n / kNoiseStep;
    std::uint32_t sum = coarse_[block];
    for (std::size_t x = block * kNoiseStep; x < n; ++x) sum += columns_[x];
    return sum;
  }
  std::size_t window_rows() const noexcept {
    const std::size_t lo = y_ > kMeanRadius ? y_ - kMeanRadius : 0;
    const std::size_t hi = std::min(y_ + kMeanRadius, img_.height - 1);
    return hi - lo + 1;
  }
  // Row y of the brightest-channel image as it enters the window.
  const std::uint16_t* load_row(std::size_t y) noexcept {
    if (img_.brightest != nullptr) return img_.brightest + y * img_.width;
    std::uint16_t* row = ring_.get() + (y % kRingRows) * img_.width;
    img_.brightest_row(y, row);
    return row;
  }
  // Row y of that image while it is inside the window.
  const std::uint16_t* row_of(std::size_t y) const noexcept {
    if (img_.brightest != nullptr) return img_.brightest + y * img_.width;
    return ring_.get() + (y % kRingRows) * img_.width;
  }

  const Image& img_;
  // The brightest-channel rows of the window and the next one, when the
  // image is not at hand; the current row, widened, when it is narrow.
  static constexpr std::size_t kRingRows = 2 * kMeanRadius + 2;
  std::unique_ptr<std::uint16_t[]> ring_;
  std::vector<std::uint32_t> columns_;
  std::vector<std::uint32_t> prefix_;
  std::vector<std::uint32_t> coarse_;         // prefix_ at every fourth column
  std::vector<std::uint32_t> first_columns_;  // columns_ at the band's first row, when kept
  std::size_t y_begin_;
  std::size_t y_;
};

// The lit pixels of one tile row, row by row.
struct LitRows {
  std::vector<Lit> lit;
  std::vector<std::size_t> per_row;
};

// Thresholds of the tiles in rows [y0, y1): the upper median of |r| over
// every 4th pixel in x and y from the tile's corner, scaled to a sigma,
// floored (at half the step the band's sampled values sit on, or 1) and
// multiplied by the detection factor.
std::vector<float> band_thresholds(const Image& img, WindowRows& window, std::size_t y0,
                                   std::size_t y1, float detect_k, std::vector<float>& row) {
  const std::size_t tiles = (img.width + kNoiseTile - 1) / kNoiseTile;
  const std::size_t per_tile_row = (kNoiseTile + kNoiseStep - 1) / kNoiseStep;
  const std::size_t row_samples = (img.width + kNoiseStep - 1) / kNoiseStep;
  // Each tile's samples in a slot of their most, filled a tile's stretch of
  // the row at a time in a loop the compiler vectorises.
  const std::size_t slot = per_tile_row * per_tile_row;
  const auto samples = std::make_unique_for_overwrite<float[]>(tiles * slot);
  std::vector<std::size_t> counts(tiles, 0);
  std::uint32_t step = 0;
  for (std::size_t y = y0; y < y1; y += kNoiseStep) {
    while (window.y() < y) window.next();
    window.sampled_residual(row.data());
    window.sampled_step(step);
    for (std::size_t t = 0; t < tiles; ++t) {
      const std::size_t j0 = t * per_tile_row;
      const std::size_t n = std::min(row_samples, j0 + per_tile_row) - j0;
      float* out = samples.get() + t * slot + counts[t];
      for (std::size_t i = 0; i < n; ++i) out[i] = std::fabs(row[j0 + i]);
      counts[t] += n;
    }
  }
  const float floor =
      at_least(kStepNoise * static_cast<float>(std::min(step, kWidestStep)), kNoiseFloor);
  std::vector<float> thresholds(tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    const std::span<float> tile(samples.get() + t * slot, counts[t]);
    const float noise = robust_sigma(upper_median_nonnegative(tile));
    thresholds[t] = at_least(noise, floor) * detect_k;
  }
  return thresholds;
}

// Marks the pixels of row[x0, x1) above t in `above`, in a loop the
// compiler vectorises.
LUMIVANE_WIDE_LOOP
void mark_above(const float* row, std::size_t x0, std::size_t x1, float t,
                std::uint8_t* above) noexcept {
  for (std::size_t x = x0; x < x1; ++x) above[x] = row[x] > t ? 1 : 0;
}

// Appends the marked pixels of the row in column order. Few are lit, so
// the marks are read eight at a time and skipped while all are clear.
void append_marked(const float* row, const std::uint8_t* above, std::size_t width,
                   std::vector<Lit>& lit) {
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, above + x, sizeof word);
    for (; word != 0; word &= word - 1) {
      const std::size_t at = x + static_cast<std::size_t>(std::countr_zero(word)) / 8;
      lit.push_back({static_cast<std::uint32_t>(at), row[at]});
    }
  }
  for (; x < width; ++x) {
    if (above[x] != 0) lit.push_back({static_cast<std::uint32_t>(x), row[x]});
  }
}

// Appends the pixels of the row above their tile's threshold, in column
// order; `above` is scratch of the row's width.
void append_lit(const float* row, std::size_t width, std::span<const float> thresholds,
                std::uint8_t* above, std::vector<Lit>& lit) {
  for (std::size_t t = 0; t < thresholds.size(); ++t) {
    const std::size_t x0 = t * kNoiseTile;
    mark_above(row, x0, std::min(width, x0 + kNoiseTile), thresholds[t], above);
  }
  append_marked(row, above, width, lit);
}

LitRows band_lit(const Image& img, std::size_t y0, std::size_t y1, float detect_k) {
  std::vector<float> row(img.width);
  std::vector<std::uint8_t> above(img.width);
  WindowRows window(img, y0);
  const std::vector<float> thresholds = band_thresholds(img, window, y0, y1, detect_k, row);
  LitRows out;
  out.per_row.reserve(y1 - y0);
  window.restart();
#ifndef LUMIVANE_NO_WIDE_LOOPS
  if (has_avx2()) {
    std::vector<std::int32_t> bounds(thresholds.size());
    for (std::size_t t = 0; t < thresholds.size(); ++t) bounds[t] = candidate_bound(thresholds[t]);
    for (std::size_t y = y0; y < y1; ++y, window.next()) {
      const std::size_t before = out.lit.size();
      window.lit_row_wide(thresholds, bounds, out.lit);
      out.per_row.push_back(out.lit.size() - before);
    }
    return out;
  }
#endif
  for (std::size_t y = y0; y < y1; ++y, window.next()) {
    window.residual(row.data());
    const std::size_t before = out.lit.size();
    append_lit(row.data(), img.width, thresholds, above.data(), out.lit);
    out.per_row.push_back(out.lit.size() - before);
  }
  return out;
}

// Every lit pixel of the frame in row-major order, with where each row's
// pixels start, where the neighbours of each pixel start in the rows above
// and below, and whether the component scan has reached them. The arrays
// are filled on the pool without being cleared first.
struct LitPixels {
  std::unique_ptr<Lit[]> lit;
  std::vector<std::size_t> row_start;  // height + 1 entries
  // Per pixel: the first lit pixel at or right of its column − 1 in the row
  // above and in the row below, as an offset from that row's start.
  std::unique_ptr<std::uint32_t[]> above;
  std::unique_ptr<std::uint32_t[]> below;
  std::vector<std::uint8_t> visited;

  // The first lit pixel of row ny (y − 1, y or y + 1) at or right of the
  // column left of pixel p, which lies in row y; else the row's end.
  std::size_t first_near(std::size_t p, std::size_t y, std::size_t ny) const noexcept {
    if (ny < y) return row_start[ny] + above[p];
    if (ny > y) return row_start[ny] + below[p];
    return p > row_start[y] && lit[p - 1].x + 1 == lit[p].x ? p - 1 : p;
  }
};

// For every pixel of row y, the offset in row n of the first lit pixel at
// or right of its column − 1: the rows are sorted, so one merge does it.
void link_rows(const LitPixels& lit, std::size_t y, std::size_t n, std::uint32_t* out) {
  const std::size_t first = lit.row_start[n];
  const std::size_t last = lit.row_start[n + 1];
  const std::size_t end = lit.row_start[y + 1];
  const Lit* px = lit.lit.get();
  // Each step moves on in one of the rows, without a branch: pixel p is
  // written at every step and keeps the offset of the step that leaves it.
  std::size_t q = first;
  for (std::size_t p = lit.row_start[y]; p < end;) {
    const std::uint64_t x = px[p].x;
    const std::uint64_t x_lo = x - (x > 0 ? 1 : 0);
    // Past the row's end, pixel p stands in: it is never before its column − 1.
    const std::uint64_t xq = px[q < last ? q : p].x;
    // 1 when xq < x_lo: the borrow of the difference, so that the compiler
    // keeps it out of a branch.
    const std::size_t before = (xq - x_lo) >> 63;
    out[p] = static_cast<std::uint32_t>(q - first);
    q += before;
    p += 1 - before;
  }
}

LitPixels lit_pixels(const Image& img, float detect_k) {
  const std::size_t bands = (img.height + kNoiseTile - 1) / kNoiseTile;
  std::vector<LitRows> per_band(bands);
  parallel_rows(bands, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      per_band[b] =
          band_lit(img, b * kNoiseTile, std::min(img.height, (b + 1) * kNoiseTile), detect_k);
    }
  });
  std::vector<std::size_t> band_first(bands + 1, 0);
  for (std::size_t b = 0; b < bands; ++b)
    band_first[b + 1] = band_first[b] + per_band[b].lit.size();
  const std::size_t total = band_first[bands];
  LitPixels out;
  out.lit = std::make_unique_for_overwrite<Lit[]>(total);
  out.row_start.resize(img.height + 1);
  out.row_start[0] = 0;
  parallel_rows(bands, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      LitRows& band = per_band[b];
      std::copy(band.lit.begin(), band.lit.end(), out.lit.get() + band_first[b]);
      std::size_t start = band_first[b];
      for (std::size_t i = 0; i < band.per_row.size(); ++i) {
        start += band.per_row[i];
        out.row_start[b * kNoiseTile + i + 1] = start;
      }
      band = {};
    }
  });
  out.above = std::make_unique_for_overwrite<std::uint32_t[]>(total);
  out.below = std::make_unique_for_overwrite<std::uint32_t[]>(total);
  parallel_rows(img.height, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      if (y > 0) link_rows(out, y, y - 1, out.above.get());
      if (y + 1 < img.height) link_rows(out, y, y + 1, out.below.get());
    }
  });
  out.visited.assign(total, 0);
  return out;
}

struct Component {
  std::vector<Px> pixels;  // in the order taken from the stack, at most the cap
  std::size_t size = 0;    // all of them
};

struct Pending {
  std::size_t lit;
  std::uint32_t y;
};

// Depth-first flood fill over the 8 neighbours; pixels are marked when
// pushed, with `mark`, so that a second fill over pixels marked by a first
// one needs no clearing. The fill keeps to the rows [top, end); true when a
// pixel of the component has a lit neighbour outside them, which the fill
// then did not take.
bool grow_component(std::size_t seed, std::uint32_t seed_y, const Image& img, LitPixels& lit,
                    std::uint8_t mark, std::uint32_t top, std::uint32_t end,
                    std::vector<Pending>& stack, Component& c) {
  bool crosses = false;
  c.pixels.clear();
  c.size = 0;
  stack.clear();
  lit.visited[seed] = mark;
  stack.push_back({seed, seed_y});
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    const std::uint32_t x = lit.lit[p.lit].x;
    ++c.size;
    if (c.pixels.size() < kComponentCap) c.pixels.push_back({x, p.y, lit.lit[p.lit].r});
    const std::uint32_t y_lo = p.y > 0 ? p.y - 1 : 0;
    const std::uint32_t y_hi =
        std::min<std::uint32_t>(p.y + 1, static_cast<std::uint32_t>(img.height - 1));
    const std::uint32_t x_hi = x + 1;
    for (std::uint32_t ny = y_lo; ny <= y_hi; ++ny) {
      const std::size_t row_end = lit.row_start[ny + 1];
      const std::size_t q0 = lit.first_near(p.lit, p.y, ny);
      if (ny < top || ny >= end) {
        crosses = crosses || (q0 < row_end && lit.lit[q0].x <= x_hi);
        continue;
      }
      for (std::size_t q = q0; q < row_end && lit.lit[q].x <= x_hi; ++q) {
        if (lit.visited[q] == mark) continue;
        lit.visited[q] = mark;
        stack.push_back({q, ny});
      }
    }
  }
  return crosses;
}

float weight(float r) noexcept { return at_least(r, 0.0f); }

// The positive residuals summed, alone and weighing the coordinates, in
// 64 bits.
struct WeightedSums {
  double weight = 0.0;
  double x = 0.0;
  double y = 0.0;
};

WeightedSums weighted_sums(std::span<const Px> pixels) noexcept {
  WeightedSums sums;
  for (const Px& p : pixels) {
    const double v = weight(p.r);
    sums.weight += v;
    sums.x += v * p.x;
    sums.y += v * p.y;
  }
  return sums;
}

// A small component's weighted centroid; its flux is the positive residual.
std::optional<StarPoint> spot_of(std::span<const Px> pixels) {
  const WeightedSums sums = weighted_sums(pixels);
  if (!(sums.weight > 0.0)) return std::nullopt;
  return StarPoint{static_cast<float>(sums.x / sums.weight),
                   static_cast<float>(sums.y / sums.weight), static_cast<float>(sums.weight)};
}

// The fit, with the distances off the axis kept in `distances` so that the
// many fits of one frame reuse one buffer. Sums run in 64 bits.
std::optional<LineFit> fit_pixels(std::span<const Px> pixels, std::vector<double>& distances) {
  const WeightedSums sums = weighted_sums(pixels);
  const double s = sums.weight;
  if (pixels.empty() || !(s > 0.0)) return std::nullopt;
  LineFit fit;
  fit.center = {static_cast<float>(sums.x / s), static_cast<float>(sums.y / s)};
  const double cx = fit.center.x;
  const double cy = fit.center.y;

  const double theta =
      weighted_second_moments(
          pixels, cx, cy, [](const Px& p) { return p.x; }, [](const Px& p) { return p.y; },
          [](const Px& p) { return double{weight(p.r)}; })
          .scaled(s)
          .direction_angle();
  const double c = std::cos(theta);
  const double sn = std::sin(theta);
  fit.direction = {static_cast<float>(c), static_cast<float>(sn)};

  distances.clear();
  double t0 = 0.0;
  double t1 = 0.0;
  bool first = true;
  for (const Px& p : pixels) {
    const double dx = p.x - cx;
    const double dy = p.y - cy;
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

// Piece numbers ordered by the root of their joined set, then by number:
// the groups in the order of their roots, each group's pieces in order.
std::vector<std::size_t> pieces_by_group(const std::vector<Piece>& pieces,
                                         std::vector<std::size_t>& roots) {
  const std::size_t n = pieces.size();
  DisjointSets sets(n);
  for (std::size_t q = 0; q < n; ++q) {
    for (std::size_t r = q + 1; r < n; ++r) {
      if (joins(pieces[q].fit, pieces[r].fit)) sets.join(q, r);
    }
  }
  roots.resize(n);
  for (std::size_t i = 0; i < n; ++i) roots[i] = sets.root(i);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return roots[a] < roots[b]; });
  return order;
}

bool is_line(const LineFit& fit, const TrailParams& params) noexcept {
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
  std::vector<Px> piece_pixels;
  std::vector<StarPoint> spots;
};

// The pieces and spots of some components, each with the lit pixel its
// fill started from, in that pixel's order.
struct Sorted {
  Found found;
  std::vector<std::size_t> piece_seeds;
  std::vector<std::size_t> spot_seeds;
};

// What one grown component becomes: a piece, a spot or nothing.
void sort_component(const Component& c, std::size_t seed, const TrailParams& params,
                    std::vector<double>& distances, Sorted& out) {
  if (c.size > kComponentCap) return;
  if (c.size >= kPieceMinSize) {
    const auto fit = fit_pixels(c.pixels, distances);
    if (fit && fit->width <= params.max_width_px && fit->length >= kPieceMinLength) {
      out.found.pieces.push_back({out.found.piece_pixels.size(), c.pixels.size(), *fit});
      out.found.piece_pixels.insert(out.found.piece_pixels.end(), c.pixels.begin(), c.pixels.end());
      out.piece_seeds.push_back(seed);
      return;
    }
  }
  if (c.size >= kSpotMinSize && c.size <= kSpotMaxSize) {
    if (const auto spot = spot_of(c.pixels)) {
      out.found.spots.push_back(*spot);
      out.spot_seeds.push_back(seed);
    }
  }
}

// Appends piece `k` of `from` with its pixels to `to`.
void append_piece(const Found& from, std::size_t k, Found& to) {
  const Piece& piece = from.pieces[k];
  const auto first = from.piece_pixels.begin() + static_cast<std::ptrdiff_t>(piece.first);
  to.pieces.push_back({to.piece_pixels.size(), piece.count, piece.fit});
  to.piece_pixels.insert(to.piece_pixels.end(), first,
                         first + static_cast<std::ptrdiff_t>(piece.count));
}

// Every component in scan order becomes a piece, a spot or nothing; the
// first lit pixel of a component in scan order starts its fill, so that
// its pixels come in one order. The bands of rows are sorted on the pool:
// a component that reaches past its band is left to a second pass, in
// order of the pixels the band fills found it from, the first of which is
// the component's first pixel. The two lists are merged in that order.
Found sort_components(const Image& img, LitPixels& lit, const TrailParams& params) {
  const std::size_t bands = (img.height + kNoiseTile - 1) / kNoiseTile;
  std::vector<Sorted> per_band(bands);
  std::vector<std::vector<std::size_t>> crossing(bands);
  parallel_rows(bands, [&](std::size_t b0, std::size_t b1) {
    Component c;
    c.pixels.reserve(kComponentCap);
    std::vector<Pending> stack;
    std::vector<double> distances;
    for (std::size_t b = b0; b < b1; ++b) {
      const auto top = static_cast<std::uint32_t>(b * kNoiseTile);
      const auto end = static_cast<std::uint32_t>(std::min(img.height, (b + 1) * kNoiseTile));
      for (std::uint32_t y = top; y < end; ++y) {
        for (std::size_t i = lit.row_start[y]; i < lit.row_start[y + 1]; ++i) {
          if (lit.visited[i] != 0) continue;
          if (grow_component(i, y, img, lit, 1, top, end, stack, c)) {
            crossing[b].push_back(i);
          } else {
            sort_component(c, i, params, distances, per_band[b]);
          }
        }
      }
    }
  });
  // The components across bands, over their whole extent.
  Sorted across;
  {
    Component c;
    c.pixels.reserve(kComponentCap);
    std::vector<Pending> stack;
    std::vector<double> distances;
    const auto height = static_cast<std::uint32_t>(img.height);
    for (std::size_t b = 0; b < bands; ++b) {
      for (const std::size_t i : crossing[b]) {
        if (lit.visited[i] == 2) continue;
        const auto y = static_cast<std::uint32_t>(
            std::upper_bound(lit.row_start.begin(), lit.row_start.end(), i) -
            lit.row_start.begin() - 1);
        grow_component(i, y, img, lit, 2, 0, height, stack, c);
        sort_component(c, i, params, distances, across);
      }
    }
  }
  Found found;
  std::size_t k = 0;
  for (const Sorted& band : per_band) {
    for (std::size_t j = 0; j < band.piece_seeds.size(); ++j) {
      for (; k < across.piece_seeds.size() && across.piece_seeds[k] < band.piece_seeds[j]; ++k) {
        append_piece(across.found, k, found);
      }
      append_piece(band.found, j, found);
    }
  }
  for (; k < across.piece_seeds.size(); ++k) append_piece(across.found, k, found);
  k = 0;
  for (const Sorted& band : per_band) {
    for (std::size_t j = 0; j < band.spot_seeds.size(); ++j) {
      for (; k < across.spot_seeds.size() && across.spot_seeds[k] < band.spot_seeds[j]; ++k) {
        found.spots.push_back(across.found.spots[k]);
      }
      found.spots.push_back(band.found.spots[j]);
    }
  }
  for (; k < across.spot_seeds.size(); ++k) found.spots.push_back(across.found.spots[k]);
  return found;
}

// Joins the pieces, fits every group again and keeps the first lines that
// pass the tests.
std::vector<Segment> lines_of(const Found& found, const TrailParams& params,
                              std::vector<double>& distances) {
  std::vector<std::size_t> roots;
  const std::vector<std::size_t> order = pieces_by_group(found.pieces, roots);
  std::vector<Segment> lines;
  std::vector<Px> group;
  for (std::size_t k = 0; k < order.size() && lines.size() < kMaxLines;) {
    const std::size_t root = roots[order[k]];
    group.clear();
    for (; k < order.size() && roots[order[k]] == root; ++k) {
      const Piece& piece = found.pieces[order[k]];
      const auto first = found.piece_pixels.begin() + static_cast<std::ptrdiff_t>(piece.first);
      group.insert(group.end(), first, first + static_cast<std::ptrdiff_t>(piece.count));
    }
    const auto fit = fit_pixels(group, distances);
    if (fit && is_line(*fit, params)) lines.push_back(segment_of(*fit));
  }
  return lines;
}

// The spots brightest first, those of one flux in the order they came: what
// a stable sort by flux gives, in four counting passes over a byte each of
// the flux's bits. Every flux is above zero (a spot has positive weight),
// and such floats order as their bits, so the complement orders brightest
// first; the passes keep the order of equal keys.
void sort_brightest_first(std::vector<StarPoint>& spots) {
  const auto key = [](const StarPoint& p) { return ~std::bit_cast<std::uint32_t>(p.flux); };
  std::vector<StarPoint> other(spots.size());
  for (unsigned shift = 0; shift < 32; shift += 8) {
    std::size_t counts[256] = {};
    for (const StarPoint& p : spots) ++counts[(key(p) >> shift) & 0xFFu];
    // A byte all the keys share leaves the order as it is.
    if (spots.empty() || counts[(key(spots[0]) >> shift) & 0xFFu] == spots.size()) continue;
    std::size_t start = 0;
    for (std::size_t& c : counts) start += std::exchange(c, start);
    for (const StarPoint& p : spots) other[counts[(key(p) >> shift) & 0xFFu]++] = p;
    spots.swap(other);
  }
}

}  // namespace

std::optional<LineFit> fit_line_candidate(std::span<const std::size_t> pixels,
                                          std::span<const float> residual, std::size_t width) {
  invariant(width > 0 && width <= UINT32_MAX && residual.size() / width <= UINT32_MAX,
            "line fit needs an image of 32-bit rows and columns");
  std::vector<Px> px;
  px.reserve(pixels.size());
  for (const std::size_t p : pixels) {
    invariant(p < residual.size(), "line fit pixel lies outside the residual image");
    px.push_back({static_cast<std::uint32_t>(p % width), static_cast<std::uint32_t>(p / width),
                  residual[p]});
  }
  std::vector<double> distances;
  distances.reserve(pixels.size());
  return fit_pixels(px, distances);
}

namespace {

FrameLines find_in_image(const Image& img, const TrailParams& params) {
  LitPixels lit = lit_pixels(img, params.detect_k);
  Found found = sort_components(img, lit, params);
  std::vector<double> distances;
  distances.reserve(kComponentCap);
  FrameLines out;
  out.lines = lines_of(found, params, distances);
  out.spots = std::move(found.spots);
  sort_brightest_first(out.spots);
  return out;
}

}  // namespace

FrameLines find_frame_lines(const Frame& frame, const TrailParams& params) {
  return find_frame_lines(frame, params, std::span<const std::uint16_t>{});
}

FrameLines find_frame_lines(const Frame& frame, const TrailParams& params,
                            std::span<const std::uint16_t> brightest) {
  Image img{frame.rgb().data(), frame.width(), frame.height()};
  if (img.width < kMinSide || img.height < kMinSide) return {};
  if (!brightest.empty()) {
    invariant(brightest.size() == img.width * img.height,
              "brightest-channel image of another size than the frame");
    img.brightest = brightest.data();
  }
  return find_in_image(img, params);
}

FrameLines find_frame_lines(const Frame& frame, const TrailParams& params,
                            std::span<const std::uint8_t> narrow_brightest) {
  Image img{frame.rgb().data(), frame.width(), frame.height()};
  if (img.width < kMinSide || img.height < kMinSide) return {};
  invariant(narrow_brightest.size() == img.width * img.height,
            "brightest-channel image of another size than the frame");
  img.narrow = narrow_brightest.data();
  return find_in_image(img, params);
}

}  // namespace lumivane::core
