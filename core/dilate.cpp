#include "core/dilate.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/support/fresh_samples.hpp"
#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::core {
namespace {

// Columns handled together by the vertical pass: one lane per column, so the
// running maxima of neighbouring columns go through the vector unit side by side.
constexpr std::size_t kColumnLanes = 32;

// Where a pass works, in place: position p of lane l of a line group sits at
// data + p × step + l. A horizontal pass has one lane and step 1; a vertical
// pass has up to kColumnLanes lanes and step = width.
struct Lines {
  std::uint16_t* data;
  std::size_t step;
};

// Scratch of one pass over one line group: forward and backward running
// maxima, kept lane by lane ([p × L + l]).
struct Scratch {
  std::vector<std::uint16_t> forward;
  std::vector<std::uint16_t> backward;
};

// Lane-wise steps over L adjacent values. The scratch, the image and the
// running values never overlap; saying so lets the compiler keep the lanes in
// vector registers.
template <std::size_t L>
void copy_lanes(std::uint16_t* __restrict dst, const std::uint16_t* __restrict src) {
  for (std::size_t l = 0; l < L; ++l) dst[l] = src[l];
}

template <std::size_t L>
void max_into(std::uint16_t* __restrict run, const std::uint16_t* __restrict src) {
  for (std::size_t l = 0; l < L; ++l) run[l] = std::max(run[l], src[l]);
}

template <std::size_t L>
void max_of(std::uint16_t* __restrict dst, const std::uint16_t* __restrict a,
            const std::uint16_t* __restrict b) {
  for (std::size_t l = 0; l < L; ++l) dst[l] = std::max(a[l], b[l]);
}

// Running maxima over one block [start, stop) of L lanes: from its start
// forwards, and from its end backwards. The running values live in a local
// array, so the chain from one position to the next stays in registers.
template <std::size_t L>
void forward_block(const std::uint16_t* in, std::size_t step, std::uint16_t* fwd, std::size_t start,
                   std::size_t stop) {
  std::uint16_t run[L];
  const std::uint16_t* first = in + start * step;
  copy_lanes<L>(run, first);
  for (std::size_t p = start;;) {
    std::uint16_t* cur = fwd + p * L;
    copy_lanes<L>(cur, run);
    if (++p == stop) break;
    const std::uint16_t* src = in + p * step;
    max_into<L>(run, src);
  }
}

template <std::size_t L>
void backward_block(const std::uint16_t* in, std::size_t step, std::uint16_t* bwd,
                    std::size_t start, std::size_t stop) {
  std::uint16_t run[L];
  const std::uint16_t* last = in + (stop - 1) * step;
  copy_lanes<L>(run, last);
  for (std::size_t q = stop - 1;;) {
    std::uint16_t* cur = bwd + q * L;
    copy_lanes<L>(cur, run);
    if (q-- == start) break;
    const std::uint16_t* src = in + q * step;
    max_into<L>(run, src);
  }
}

// The running maximum over [p − r, p + r] clipped to [0, n) for every
// position of L lanes at once (van Herk–Gil-Werman with block length 2r + 1),
// in place; r < n. Interior positions combine the backward maximum of the
// window's first position with the forward maximum of its last; the first r
// positions read the forward maximum of block 0 (which starts at the line
// start) and the last ones a suffix maximum, so no value outside the line
// takes part. The suffix is taken before the interior is written: it reads
// the line itself.
template <std::size_t L>
void dilate_lines(const Lines& lines, std::size_t n, std::size_t r, Scratch& s) {
  const std::size_t k = 2 * r + 1;
  const std::size_t step = lines.step;
  std::uint16_t* data = lines.data;
  std::uint16_t* fwd = s.forward.data();
  std::uint16_t* bwd = s.backward.data();
  std::uint16_t tail[L];

  for (std::size_t start = 0; start < n; start += k) {
    const std::size_t stop = std::min(start + k, n);
    forward_block<L>(data, step, fwd, start, stop);
    backward_block<L>(data, step, bwd, start, stop);
  }

  // From `right` on the window is [p − r, n − 1]: a suffix maximum grown one
  // value at a time from the line end. Position p is written after every
  // value it reads (all below p) has been read.
  const std::size_t right = std::max(r, n - r);
  if (right < n) {
    for (std::size_t l = 0; l < L; ++l) tail[l] = 0;
    for (std::size_t j = n - 1 - r; j < n; ++j) {
      const std::uint16_t* src = data + j * step;
      max_into<L>(tail, src);
    }
    for (std::size_t p = n; p-- > right;) {
      if (p + 1 < n) {
        const std::uint16_t* src = data + (p - r) * step;
        max_into<L>(tail, src);
      }
      std::uint16_t* dst = data + p * step;
      copy_lanes<L>(dst, tail);
    }
  }
  // The first r positions: their clipped window [0, min(p + r, n − 1)] lies
  // in block 0.
  for (std::size_t p = 0; p < r; ++p) {
    const std::uint16_t* f = fwd + std::min(p + r, n - 1) * L;
    std::uint16_t* dst = data + p * step;
    copy_lanes<L>(dst, f);
  }
  for (std::size_t p = r; p < right; ++p) {
    const std::uint16_t* b = bwd + (p - r) * L;
    const std::uint16_t* f = fwd + (p + r) * L;
    std::uint16_t* dst = data + p * step;
    max_of<L>(dst, b, f);
  }
}

// The calling thread's scratch, grown to n × lanes values and kept: the pool
// splits a pass into many blocks, and a fresh buffer for each (a quarter of a
// megabyte for a column group of a tall frame) costs more in page faults than
// the pass itself.
Scratch& thread_scratch(std::size_t n, std::size_t lanes) {
  thread_local Scratch s;
  if (s.forward.size() < n * lanes) {
    s.forward.resize(n * lanes);
    s.backward.resize(n * lanes);
  }
  return s;
}

// Every row of `src` into `dst`, rows spread over the pool; `dst` may be
// `src`. A row is copied just before it is dilated, while it is in cache.
void dilate_rows(const std::uint16_t* src, std::uint16_t* dst, std::size_t width,
                 std::size_t height, std::size_t r) {
  parallel_rows(height, [&](std::size_t begin, std::size_t end) {
    Scratch& s = thread_scratch(width, 1);
    for (std::size_t y = begin; y < end; ++y) {
      std::uint16_t* row = dst + y * width;
      if (src != dst) std::copy_n(src + y * width, width, row);
      if (r > 0) dilate_lines<1>(Lines{row, 1}, width, r, s);
    }
  });
}

// Every column of the image, kColumnLanes columns at a time; the few columns
// past the last full group one by one.
void dilate_columns(std::uint16_t* image, std::size_t width, std::size_t height, std::size_t r) {
  const std::size_t groups = width / kColumnLanes;
  const std::size_t rest = width % kColumnLanes;
  parallel_rows(groups + (rest > 0 ? 1 : 0), [&](std::size_t begin, std::size_t end) {
    Scratch& s = thread_scratch(height, groups > 0 ? kColumnLanes : 1);
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t x0 = g * kColumnLanes;
      if (g < groups) {
        dilate_lines<kColumnLanes>(Lines{image + x0, width}, height, r, s);
        continue;
      }
      for (std::size_t x = x0; x < width; ++x)
        dilate_lines<1>(Lines{image + x, width}, height, r, s);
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
  // Compared as addresses: the two spans may belong to unrelated buffers.
  const auto s_at = reinterpret_cast<std::uintptr_t>(s);
  const auto d_at = reinterpret_cast<std::uintptr_t>(d);
  const std::uintptr_t bytes = count * sizeof(std::uint16_t);
  invariant(s == d || s_at + bytes <= d_at || d_at + bytes <= s_at,
            "dilation target overlaps its source");
  if (count == 0) return;
  if (radius == 0) {
    if (s != d) std::copy_n(s, count, d);
    return;
  }
  dilate_image(s, d, static_cast<std::size_t>(width), static_cast<std::size_t>(height), radius);
}

}  // namespace lumivane::core
