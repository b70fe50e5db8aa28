#include "core/analysis/dilate.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/support/fresh_samples.hpp"
#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"
#include "core/support/wide_loops.hpp"

namespace lumivane::core {
namespace {

// The window maximum is built by doubling: after level j every value holds
// the maximum of the 2^j values starting at it, and a window of k values is
// the maximum of two overlapping stretches of the largest power of two up to
// k. Every step is an element-wise maximum of two arrays, which vectorises,
// and a window of 33 takes six of them. The lines are padded with zeros,
// which never win a maximum of unsigned values, so the clipped window at an
// edge needs no case of its own.

// The same steps run on 16-bit images and on 8-bit ones (a JPEG frame's
// values / 257), whose registers hold twice the lanes; T is the sample type.

// dst[i] = max(a[i], b[i]) over n values; the arrays never overlap, which
// lets the compiler keep to vector loads. Inlined into the wide loops below,
// which are built for each target.
template <class T>
[[gnu::always_inline]] inline void max_of_inline(T* __restrict dst, const T* __restrict a,
                                                 const T* __restrict b, std::size_t n) {
#pragma GCC unroll 4
  for (std::size_t i = 0; i < n; ++i) dst[i] = std::max(a[i], b[i]);
}

LUMIVANE_WIDE_LOOP
void max_of(std::uint16_t* __restrict dst, const std::uint16_t* __restrict a,
            const std::uint16_t* __restrict b, std::size_t n) {
  max_of_inline(dst, a, b, n);
}

LUMIVANE_WIDE_LOOP
void max_of(std::uint8_t* __restrict dst, const std::uint8_t* __restrict a,
            const std::uint8_t* __restrict b, std::size_t n) {
  max_of_inline(dst, a, b, n);
}

// Bytes of a strip's row handled together by the vertical pass, and output
// rows per band: a band's input and its doubling levels stay in the core's
// own caches.
constexpr std::size_t kStripBytes = 128;
constexpr std::size_t kBandRows = 128;

template <class T>
constexpr std::size_t kStripColumns = kStripBytes / sizeof(T);

// Scratch of one thread, grown as needed and kept: the pool splits a pass
// into many blocks, and fresh buffers for each cost page faults.
template <class T>
struct Scratch {
  std::vector<T> input;
  std::vector<T> levels;
  std::vector<T> back;  // the columns' maxima to the block ends
};

template <class T>
Scratch<T>& thread_scratch(std::size_t count) {
  thread_local Scratch<T> s;
  if (s.input.size() < count) {
    s.input.resize(count);
    s.levels.resize(count);
    s.back.resize(count);
  }
  return s;
}

// A row's doubling levels: the row copied between r zeros on either side,
// then level after level ping-ponging between the two scratch arrays, the
// valid length shrinking by the stretch doubled. `a` holds the latest level,
// whose values each hold the maximum of the `span` values starting there.
template <class T>
struct RowLevels {
  RowLevels(const T* row, std::size_t n, std::size_t r, Scratch<T>& s)
      : a(s.input.data()), b(s.levels.data()), valid(n + 2 * r) {
    std::fill_n(a, r, T{0});
    std::copy_n(row, n, a + r);
    std::fill_n(a + r + n, r, T{0});
  }
  // Raises the levels until two stretches cover a window of k values.
  void cover(std::size_t k) {
    for (; span <= k / 2; span *= 2) {
      valid -= span;
      max_of(b, a, a + span, valid);
      std::swap(a, b);
    }
  }
  T* a;
  T* b;
  std::size_t valid;
  std::size_t span = 1;
};

// One row of n values into `out` (which may be `row`).
void dilate_row(const std::uint16_t* row, std::uint16_t* out, std::size_t n, std::size_t r,
                Scratch<std::uint16_t>& s) {
  const std::size_t k = 2 * r + 1;
  RowLevels levels(row, n, r, s);
  levels.cover(k);
  max_of(out, levels.a, levels.a + (k - levels.span), n);
}

// One row of n values dilated by two radii, rs ≤ rl, into out_s and out_l:
// the small window's stretch is one of the doubling levels on the way to
// the large one's, so the large dilation costs only its further levels. The
// copy is padded for rl; the small window reads it rl − rs further in.
template <class T>
void dilate_row_two(const T* row, T* out_s, T* out_l, std::size_t n, std::size_t rs, std::size_t rl,
                    Scratch<T>& s) {
  const std::size_t ks = 2 * rs + 1;
  const std::size_t kl = 2 * rl + 1;
  RowLevels levels(row, n, rl, s);
  levels.cover(ks);
  const T* small = levels.a + (rl - rs);
  max_of(out_s, small, small + (ks - levels.span), n);
  levels.cover(kl);
  max_of(out_l, levels.a, levels.a + (kl - levels.span), n);
}

// Every row that `row` makes into `dst_s` and `dst_l`, as dilate_row_two
// makes them, rows spread over the pool.
template <class T, class Source>
void dilate_rows_two(const Source& row, T* dst_s, T* dst_l, std::size_t width, std::size_t height,
                     std::size_t rs, std::size_t rl) {
  parallel_rows(height, [&](std::size_t begin, std::size_t end) {
    Scratch<T>& s = thread_scratch<T>(width + 2 * rl);
    for (std::size_t y = begin; y < end; ++y) {
      const std::size_t at = y * width;
      dilate_row_two(row(y), dst_s + at, dst_l + at, width, rs, rl, s);
    }
  });
}

// Every row of `src` into `dst`, rows spread over the pool; `dst` may be
// `src`.
void dilate_rows(const std::uint16_t* src, std::uint16_t* dst, std::size_t width,
                 std::size_t height, std::size_t r) {
  parallel_rows(height, [&](std::size_t begin, std::size_t end) {
    Scratch<std::uint16_t>& s = thread_scratch<std::uint16_t>(width + 2 * r);
    for (std::size_t y = begin; y < end; ++y) {
      const std::uint16_t* in = src + y * width;
      std::uint16_t* out = dst + y * width;
      if (r > 0) {
        dilate_row(in, out, width, r, s);
      } else if (in != out) {
        std::copy_n(in, width, out);
      }
    }
  });
}

// One strip of `cols` columns starting at `image`, in place, band by band
// from the top. A band reads the original rows [y0 − r, y0 + B + r), zero
// rows outside the image: the rows from y0 on straight from the image,
// which the band overwrites only once it has read them, the r rows above it
// from `saved`, where they were put before the band above overwrote them.
// Copying the whole band first cost more than its maxima.
// Down the columns the window maximum takes blocks of k = 2r + 1 input rows
// (van Herk, Gil and Werman): every window of k rows covers the end of one
// block and the start of the next, so it is the larger of the maximum from
// its first row to that row's block end and the maximum from its last row's
// block start to its last row. Both running maxima are one step per row,
// three with the output for any radius, where the doubling levels took four
// for a radius of 6 and six for 16.
// Inlined into one wide loop for the whole strip: its rows are a few
// vectors wide, and a call per row cost as much as the maxima.
// kCols fixes the width of the full strips, so that each row's maximum is
// a few straight vector steps; 0 takes `strip_cols`.
template <class T, std::size_t kCols>
[[gnu::always_inline]] inline void strip_bands(T* image, std::size_t width, std::size_t height,
                                               std::size_t strip_cols, std::size_t r,
                                               Scratch<T>& s) {
  const std::size_t cols = kCols != 0 ? kCols : strip_cols;
  const std::size_t k = 2 * r + 1;
  T* saved = s.input.data();  // row q: image row y0 − r + q, as it was
  T* zeros = saved + r * cols;
  std::fill_n(zeros, cols, T{0});
  // Row i: the maximum of input rows from i's block start to i, and from i
  // to its block end.
  T* const from_start = s.levels.data();
  T* const to_end = s.back.data();
  const auto ahead = [&](std::size_t i) { return from_start + i * cols; };
  const auto behind = [&](std::size_t i) { return to_end + i * cols; };
  for (std::size_t y0 = 0; y0 < height; y0 += kBandRows) {
    const std::size_t rows = std::min(kBandRows, height - y0);
    const std::size_t total = rows + 2 * r;
    // Input row i is image row y0 + i − r.
    const auto in_row = [&](std::size_t i) -> const T* {
      if (y0 + i < r || y0 + i - r >= height) return zeros;
      const std::size_t y = y0 + i - r;
      return y < y0 ? saved + i * cols : image + y * width;
    };
    for (std::size_t i = 0, at = 0; i < total; ++i, at = at + 1 == k ? 0 : at + 1) {
      if (at == 0) {
        std::copy_n(in_row(i), cols, ahead(i));
      } else {
        max_of_inline(ahead(i), ahead(i - 1), in_row(i), cols);
      }
    }
    // Output row j reads behind(j) only: the blocks through the one that
    // holds the band's last row.
    const std::size_t end = std::min(total, ((rows - 1) / k + 1) * k);
    for (std::size_t i = end; i-- > 0;) {
      if (i + 1 == end || (i + 1) % k == 0) {
        std::copy_n(in_row(i), cols, behind(i));
      } else {
        max_of_inline(behind(i), behind(i + 1), in_row(i), cols);
      }
    }
    // The next band's rows above it, before this band overwrites them:
    // saved row q comes from saved row rows + q or from the image, so
    // rising q never reads a row written before.
    const std::size_t next = y0 + rows;
    if (next < height) {
      for (std::size_t q = 0; q < r; ++q) {
        if (next + q < r) continue;  // above the image: never read
        const std::size_t y = next + q - r;
        const T* from = y < y0 ? saved + (rows + q) * cols : image + y * width;
        std::copy_n(from, cols, saved + q * cols);
      }
    }
    for (std::size_t j = 0; j < rows; ++j) {
      max_of_inline(image + (y0 + j) * width, behind(j), ahead(j + k - 1), cols);
    }
  }
}

template <class T>
[[gnu::always_inline]] inline void strip_of(T* image, std::size_t width, std::size_t height,
                                            std::size_t cols, std::size_t r, Scratch<T>& s) {
  constexpr std::size_t full = kStripColumns<T>;
  if (cols == full) return strip_bands<T, full>(image, width, height, cols, r, s);
  strip_bands<T, 0>(image, width, height, cols, r, s);
}

LUMIVANE_WIDE_LOOP
void dilate_strip(std::uint16_t* image, std::size_t width, std::size_t height, std::size_t cols,
                  std::size_t r, Scratch<std::uint16_t>& s) {
  strip_of(image, width, height, cols, r, s);
}

LUMIVANE_WIDE_LOOP
void dilate_strip(std::uint8_t* image, std::size_t width, std::size_t height, std::size_t cols,
                  std::size_t r, Scratch<std::uint8_t>& s) {
  strip_of(image, width, height, cols, r, s);
}

// Every column of the image, kStripColumns at a time, the last strip
// narrower.
template <class T>
void dilate_columns(T* image, std::size_t width, std::size_t height, std::size_t r) {
  constexpr std::size_t full = kStripColumns<T>;
  const std::size_t strips = (width + full - 1) / full;
  parallel_rows(strips, [&](std::size_t begin, std::size_t end) {
    Scratch<T>& s = thread_scratch<T>((kBandRows + 2 * r) * full);
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t x0 = g * full;
      const std::size_t cols = std::min(full, width - x0);
      dilate_strip(image + x0, width, height, cols, r, s);
    }
  });
}

// The pixel count of a width × height image; a count that overflows is a
// broken invariant.
std::size_t pixel_count(std::uint64_t width, std::uint64_t height) {
  invariant(height == 0 || width <= std::numeric_limits<std::size_t>::max() / height,
            "dilation size overflows");
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// Dilates the first width × height values of src into dst (src itself or
// apart from it); radius > 0 and both sides > 0.
void dilate_image(const std::uint16_t* src, std::uint16_t* dst, std::size_t w, std::size_t h,
                  std::uint64_t radius) {
  // A radius of a side or more covers the whole line; capping it keeps the
  // block length 2r + 1 from wrapping.
  const std::size_t rx = static_cast<std::size_t>(std::min<std::uint64_t>(radius, w - 1));
  const std::size_t ry = static_cast<std::size_t>(std::min<std::uint64_t>(radius, h - 1));
  if (rx > 0 || src != dst) dilate_rows(src, dst, w, h, rx);
  if (ry > 0) dilate_columns(dst, w, h, ry);
}

// Whether n values at b lie apart from n values at a.
template <class T>
bool apart(const T* a, const T* b, std::size_t n) {
  // Compared as addresses: the two spans may belong to unrelated buffers.
  const auto a_at = reinterpret_cast<std::uintptr_t>(a);
  const auto b_at = reinterpret_cast<std::uintptr_t>(b);
  const std::uintptr_t bytes = n * sizeof(T);
  return a_at + bytes <= b_at || b_at + bytes <= a_at;
}

// Both dilations of the rows `row` makes, into out_small and out_large.
template <class T, class Source>
void dilate_two_into(std::uint64_t width, std::uint64_t height, std::uint64_t small,
                     std::uint64_t large, const Source& row, std::span<T> out_small,
                     std::span<T> out_large) {
  const std::size_t count = pixel_count(width, height);
  invariant(small <= large, "small dilation radius above the large");
  invariant(out_small.size() >= count && out_large.size() >= count,
            "dilation target shorter than width*height");
  invariant(apart(out_small.data(), out_large.data(), count), "dilation targets overlap");
  if (count == 0) return;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // Capped as dilate_image caps them; the small radius stays the smaller.
  const auto cap = [](std::uint64_t r, std::size_t side) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(r, side - 1));
  };
  dilate_rows_two(row, out_small.data(), out_large.data(), w, h, cap(small, w), cap(large, w));
  if (const std::size_t ry = cap(small, h); ry > 0) dilate_columns(out_small.data(), w, h, ry);
  if (const std::size_t ry = cap(large, h); ry > 0) dilate_columns(out_large.data(), w, h, ry);
}

}  // namespace

std::vector<std::uint16_t> dilate_max_u16(std::span<const std::uint16_t> src, std::uint64_t width,
                                          std::uint64_t height, std::uint64_t radius) {
  const std::size_t count = pixel_count(width, height);
  invariant(src.size() >= count, "dilation source shorter than width*height");
  const auto first = src.first(count);
  if (count == 0 || radius == 0) return {first.begin(), first.end()};
  // One image, dilated in place along its rows and then its columns: the
  // frames are large and every fresh buffer costs its page faults.
  std::vector<std::uint16_t> image;
  image.reserve(count);
  advise_huge_pages(image.data(), count * sizeof(std::uint16_t));
  image.assign(first.begin(), first.end());
  dilate_image(image.data(), image.data(), static_cast<std::size_t>(width),
               static_cast<std::size_t>(height), radius);
  return image;
}

void dilate_max_u16_into(std::span<const std::uint16_t> src, std::uint64_t width,
                         std::uint64_t height, std::uint64_t radius, std::span<std::uint16_t> out) {
  const std::size_t count = pixel_count(width, height);
  invariant(src.size() >= count, "dilation source shorter than width*height");
  invariant(out.size() >= count, "dilation target shorter than width*height");
  const std::uint16_t* s = src.data();
  std::uint16_t* d = out.data();
  invariant(s == d || apart(s, d, count), "dilation target overlaps its source");
  if (count == 0) return;
  if (radius == 0) {
    if (s != d) std::copy_n(s, count, d);
    return;
  }
  dilate_image(s, d, static_cast<std::size_t>(width), static_cast<std::size_t>(height), radius);
}

void dilate_max_u16_two_into(std::span<const std::uint16_t> src, std::uint64_t width,
                             std::uint64_t height, std::uint64_t small, std::uint64_t large,
                             std::span<std::uint16_t> out_small,
                             std::span<std::uint16_t> out_large) {
  const std::size_t count = pixel_count(width, height);
  invariant(src.size() >= count, "dilation source shorter than width*height");
  invariant(
      apart(src.data(), out_small.data(), count) && apart(src.data(), out_large.data(), count),
      "dilation target overlaps its source");
  const std::uint16_t* image = src.data();
  const auto w = static_cast<std::size_t>(width);
  dilate_max_u16_two_into(
      width, height, small, large, [&](std::size_t y) { return image + y * w; }, out_small,
      out_large);
}

void dilate_max_u16_two_into(std::uint64_t width, std::uint64_t height, std::uint64_t small,
                             std::uint64_t large, const DilateRowSource& row,
                             std::span<std::uint16_t> out_small,
                             std::span<std::uint16_t> out_large) {
  dilate_two_into(width, height, small, large, row, out_small, out_large);
}

void dilate_max_u8_two_into(std::uint64_t width, std::uint64_t height, std::uint64_t small,
                            std::uint64_t large, const DilateRowSource8& row,
                            std::span<std::uint8_t> out_small, std::span<std::uint8_t> out_large) {
  dilate_two_into(width, height, small, large, row, out_small, out_large);
}

}  // namespace lumivane::core
