#include "core/dilate.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::core {
namespace {

// Columns handled together by the vertical pass: one lane per column, so the
// running maxima of neighbouring columns go through the vector unit side by side.
constexpr std::size_t kColumnLanes = 16;

// Where a pass reads and writes: position p of lane l of line `base` sits at
// base + p × step + l. A horizontal pass has one lane and step 1; a vertical
// pass has up to kColumnLanes lanes and step = width.
struct Lines {
  const std::uint16_t* in;
  std::uint16_t* out;
  std::size_t step;
};

// Scratch of one pass over one line group: forward and backward running
// maxima, kept lane by lane ([p × L + l]).
struct Scratch {
  std::vector<std::uint16_t> forward;
  std::vector<std::uint16_t> backward;
  std::vector<std::uint16_t> tail;
};

// The running maximum over [p − r, p + r] clipped to [0, n) for every
// position of L lanes at once (van Herk–Gil-Werman with block length 2r + 1).
// r < n. Interior positions combine the backward maximum of the window's
// first position with the forward maximum of its last; the first r positions
// read the forward maximum of block 0 (which starts at the line start) and the
// last r read a suffix maximum, so no value outside the line takes part.
template <std::size_t L>
void dilate_lines(const Lines& lines, std::size_t n, std::size_t r, Scratch& s) {
  const std::size_t k = 2 * r + 1;
  const std::size_t step = lines.step;
  const std::uint16_t* in = lines.in;
  std::uint16_t* out = lines.out;
  std::uint16_t* fwd = s.forward.data();
  std::uint16_t* bwd = s.backward.data();
  std::uint16_t* tail = s.tail.data();

  for (std::size_t p = 0; p < n; ++p) {
    const std::uint16_t* src = in + p * step;
    std::uint16_t* f = fwd + p * L;
    if (p % k == 0) {
      for (std::size_t l = 0; l < L; ++l) f[l] = src[l];
    } else {
      const std::uint16_t* before = f - L;
      for (std::size_t l = 0; l < L; ++l) f[l] = std::max(before[l], src[l]);
    }
  }
  for (std::size_t q = n; q-- > 0;) {
    const std::uint16_t* src = in + q * step;
    std::uint16_t* b = bwd + q * L;
    if (q + 1 == n || (q + 1) % k == 0) {
      for (std::size_t l = 0; l < L; ++l) b[l] = src[l];
    } else {
      const std::uint16_t* after = b + L;
      for (std::size_t l = 0; l < L; ++l) b[l] = std::max(after[l], src[l]);
    }
  }

  // The first r positions: their clipped window [0, min(p + r, n − 1)] lies
  // in block 0.
  for (std::size_t p = 0; p < r; ++p) {
    const std::uint16_t* f = fwd + std::min(p + r, n - 1) * L;
    std::uint16_t* dst = out + p * step;
    for (std::size_t l = 0; l < L; ++l) dst[l] = f[l];
  }
  const std::size_t right = std::max(r, n - r);
  for (std::size_t p = r; p < right; ++p) {
    const std::uint16_t* b = bwd + (p - r) * L;
    const std::uint16_t* f = fwd + (p + r) * L;
    std::uint16_t* dst = out + p * step;
    for (std::size_t l = 0; l < L; ++l) dst[l] = std::max(b[l], f[l]);
  }
  if (right >= n) return;
  // The last positions from `right` on: window [p − r, n − 1], a suffix
  // maximum grown one value at a time from the line end.
  for (std::size_t l = 0; l < L; ++l) tail[l] = 0;
  for (std::size_t j = n - 1 - r; j < n; ++j) {
    const std::uint16_t* src = in + j * step;
    for (std::size_t l = 0; l < L; ++l) tail[l] = std::max(tail[l], src[l]);
  }
  for (std::size_t p = n; p-- > right;) {
    if (p + 1 < n) {
      const std::uint16_t* src = in + (p - r) * step;
      for (std::size_t l = 0; l < L; ++l) tail[l] = std::max(tail[l], src[l]);
    }
    std::uint16_t* dst = out + p * step;
    for (std::size_t l = 0; l < L; ++l) dst[l] = tail[l];
  }
}

Scratch make_scratch(std::size_t n, std::size_t lanes) {
  Scratch s;
  s.forward.resize(n * lanes);
  s.backward.resize(n * lanes);
  s.tail.resize(lanes);
  return s;
}

// Every row of `in` into `out`, rows spread over the pool.
void dilate_rows(const std::uint16_t* in, std::uint16_t* out, std::size_t width, std::size_t height,
                 std::size_t r) {
  parallel_rows(height, [&](std::size_t begin, std::size_t end) {
    Scratch s = make_scratch(width, 1);
    for (std::size_t y = begin; y < end; ++y) {
      dilate_lines<1>(Lines{in + y * width, out + y * width, 1}, width, r, s);
    }
  });
}

// Every column of `in` into `out`, kColumnLanes columns at a time; the few
// columns past the last full group one by one.
void dilate_columns(const std::uint16_t* in, std::uint16_t* out, std::size_t width,
                    std::size_t height, std::size_t r) {
  const std::size_t groups = width / kColumnLanes;
  const std::size_t rest = width % kColumnLanes;
  parallel_rows(groups + (rest > 0 ? 1 : 0), [&](std::size_t begin, std::size_t end) {
    Scratch s = make_scratch(height, kColumnLanes);
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t x0 = g * kColumnLanes;
      if (g < groups) {
        dilate_lines<kColumnLanes>(Lines{in + x0, out + x0, width}, height, r, s);
        continue;
      }
      for (std::size_t x = x0; x < width; ++x) {
        dilate_lines<1>(Lines{in + x, out + x, width}, height, r, s);
      }
    }
  });
}

}  // namespace

std::vector<std::uint16_t> dilate_max_u16(std::span<const std::uint16_t> src, std::uint64_t width,
                                          std::uint64_t height, std::uint64_t radius) {
  invariant(height == 0 || width <= std::numeric_limits<std::size_t>::max() / height,
            "dilation size overflows");
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  const std::size_t count = w * h;
  invariant(src.size() >= count, "dilation source shorter than width*height");
  const auto first = src.first(count);
  if (count == 0 || radius == 0) return {first.begin(), first.end()};
  // A radius of a side or more covers the whole line; capping it keeps the
  // block length 2r + 1 from wrapping.
  const std::size_t rx = static_cast<std::size_t>(std::min<std::uint64_t>(radius, width - 1));
  const std::size_t ry = static_cast<std::size_t>(std::min<std::uint64_t>(radius, height - 1));
  std::vector<std::uint16_t> across(count);
  if (rx > 0) {
    dilate_rows(first.data(), across.data(), w, h, rx);
  } else {
    std::copy(first.begin(), first.end(), across.begin());
  }
  if (ry == 0) return across;
  std::vector<std::uint16_t> out(count);
  dilate_columns(across.data(), out.data(), w, h, ry);
  return out;
}

}  // namespace lumivane::core
