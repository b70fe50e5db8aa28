#pragma once
// Running-maximum dilation of a 16-bit image with a square window, clipped
// at the borders: the track features, the series track search and the trail
// brush all compare a pixel with the brightest value near it.

#include <cstdint>
#include <span>
#include <vector>

namespace lumivane::core {

/// The largest value of `src` within `radius` pixels (Chebyshev distance)
/// of every pixel, inside the image only; radius 0 copies. `src` holds at
/// least width × height values in row order; only those are read. The
/// cost per pixel grows with the logarithm of the radius only.
std::vector<std::uint16_t> dilate_max_u16(std::span<const std::uint16_t> src, std::uint64_t width,
                                          std::uint64_t height, std::uint64_t radius);

/// The same into `out`, which holds at least width × height values and is
/// `src` itself or lies apart from it: a caller that dilates frame after frame
/// reuses one buffer instead of faulting in a fresh one each time.
void dilate_max_u16_into(std::span<const std::uint16_t> src, std::uint64_t width,
                         std::uint64_t height, std::uint64_t radius, std::span<std::uint16_t> out);

}  // namespace lumivane::core
