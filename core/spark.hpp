#pragma once
// Removal of single-frame flashes (cosmic-ray hits, photosites that fired
// once) that a lighten stack would otherwise keep as bright dots.

#include <array>
#include <cstdint>
#include <span>

#include "core/calibrate.hpp"
#include "core/frame.hpp"

namespace lumivane::core {

/// The 24 cells at Chebyshev distance 3. A flash lights at most one of them;
/// a star or a trail lights more.
inline constexpr std::array<PixelOffset, 24> OUTER_RING_OFFSETS = {{
    {-3, -3}, {-3, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-3, 2}, {-3, 3}, {-2, -3},
    {-2, 3},  {-1, -3}, {-1, 3},  {0, -3}, {0, 3},  {1, -3}, {1, 3},  {2, -3},
    {2, 3},   {3, -3},  {3, -2},  {3, -1}, {3, 0},  {3, 1},  {3, 2},  {3, 3},
}};

/// Replaces each listed pixel (y × width + x, any order; repeats and indices
/// outside the frame are skipped) and its bright halo by the median colour of
/// its ring, when it stands more than `factor` times the noise level above
/// that ring and lights at most one cell at distance 3. Returns how many
/// listed pixels were repaired. Calling thread only.
std::uint64_t repair_hot_pixels(Frame& frame, std::span<const std::uint32_t> pixels, float factor);

}  // namespace lumivane::core
