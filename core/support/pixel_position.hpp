#pragma once
// The pixel under a point given in float coordinates. The fills and the
// debug picture compute their points from fitted lines and chains, which may
// lie far outside the image or be NaN for degenerate input; those must never
// reach a cast.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/support/numeric.hpp"

namespace lumivane::core {

/// The index y × width + x of the pixel nearest to (x, y), halves rounded
/// away from zero, or nothing when it lies outside a width × height image
/// (NaN and infinities included).
inline std::optional<std::size_t> nearest_pixel(float x, float y, std::uint32_t width,
                                                std::uint32_t height) noexcept {
  constexpr float kFar = 0x1p62f;  // beyond any image
  if (!(std::fabs(x) < kFar && std::fabs(y) < kFar)) return std::nullopt;
  const std::int64_t rx = round_half_away(x);
  const std::int64_t ry = round_half_away(y);
  if (rx < 0 || rx >= std::int64_t{width} || ry < 0 || ry >= std::int64_t{height}) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(ry) * width + static_cast<std::size_t>(rx);
}

}  // namespace lumivane::core
