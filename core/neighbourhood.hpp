#pragma once
// What the pixel repairs share: a bounds-checked view of an interleaved RGB
// image, an insertion sort for the handful of values a neighbourhood (or a
// stack of darks) holds, which needs no allocation and beats a general sort
// at that size, and (from medians.hpp) the median of the residuals the noise
// levels come from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/support/medians.hpp"

namespace lumivane::core {

template <class T>
void insertion_sort(T* values, std::size_t n) noexcept {
  for (std::size_t i = 1; i < n; ++i) {
    const T v = values[i];
    std::size_t j = i;
    for (; j > 0 && values[j - 1] > v; --j) values[j] = values[j - 1];
    values[j] = v;
  }
}

/// Up to this many values insertion_sort beats std::sort.
inline constexpr std::size_t kInsertionSortLimit = 20;

/// Sorts ascending, by insertion_sort for a few values, else by std::sort.
template <class T>
void sort_small(T* values, std::size_t n) {
  if (n <= kInsertionSortLimit) {
    insertion_sort(values, n);
  } else {
    std::sort(values, values + n);
  }
}

/// Signed coordinates, so that neighbour offsets may step outside.
struct PixelGrid {
  std::uint16_t* rgb;
  std::int64_t width;
  std::int64_t height;

  bool inside(std::int64_t x, std::int64_t y) const noexcept {
    return x >= 0 && y >= 0 && x < width && y < height;
  }
  std::size_t index(std::int64_t x, std::int64_t y) const noexcept {
    return static_cast<std::size_t>(y * width + x);
  }
  std::uint16_t* pixel(std::int64_t x, std::int64_t y) const noexcept {
    return rgb + index(x, y) * 3;
  }
  /// R + G + B, in 64 bits so that sums with a margin cannot wrap.
  std::uint64_t brightness(std::int64_t x, std::int64_t y) const noexcept {
    const std::uint16_t* px = pixel(x, y);
    return std::uint64_t{px[0]} + px[1] + px[2];
  }
};

}  // namespace lumivane::core
