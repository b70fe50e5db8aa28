#pragma once
// Running-maximum dilation of a 16-bit or an 8-bit image with a square
// window, clipped at the borders: the track features, the series track search and the trail
// brush all compare a pixel with the brightest value near it.

#include <cstdint>
#include <span>
#include <vector>

#include "core/support/function_ref.hpp"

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

/// The dilations of `src` by `small` and by `large` ≥ `small` at once, into
/// `out_small` and `out_large`, which hold at least width × height values
/// each and lie apart from `src` and from each other. Each is what
/// dilate_max_u16_into gives; the rows take one pass for both, whose
/// doubling levels the two share.
void dilate_max_u16_two_into(std::span<const std::uint16_t> src, std::uint64_t width,
                             std::uint64_t height, std::uint64_t small, std::uint64_t large,
                             std::span<std::uint16_t> out_small,
                             std::span<std::uint16_t> out_large);

/// Makes row y of an image, `width` values, and answers where they lie
/// (outside both targets); called once for each row, on the pool.
using DilateRowSource = FunctionRef<const std::uint16_t*(std::size_t y)>;

/// The same of an image made row by row as the pass along the rows reaches
/// it: a caller that derives the image from a larger one reads that only
/// once, instead of writing the image out and reading it back.
void dilate_max_u16_two_into(std::uint64_t width, std::uint64_t height, std::uint64_t small,
                             std::uint64_t large, const DilateRowSource& row,
                             std::span<std::uint16_t> out_small,
                             std::span<std::uint16_t> out_large);

/// Makes row y of an 8-bit image, as DilateRowSource does.
using DilateRowSource8 = FunctionRef<const std::uint8_t*(std::size_t y)>;

/// The same for 8-bit values, which take half the memory and twice the
/// lanes of a vector step: the frames of a JPEG hold 8-bit values only.
void dilate_max_u8_two_into(std::uint64_t width, std::uint64_t height, std::uint64_t small,
                            std::uint64_t large, const DilateRowSource8& row,
                            std::span<std::uint8_t> out_small, std::span<std::uint8_t> out_large);

}  // namespace lumivane::core
