#pragma once
// The pixel under a point given in float coordinates. The fills compute
// their points from fitted lines and chains, which may lie far outside the
// image or be NaN for degenerate input; those must never reach a cast.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/support/numeric.hpp"

namespace lumivane::core {

/// v rounded to the nearest integer, halves away from zero, for |v| < 2^62.
/// In float arithmetic alone: a libm call here would be most of the fill's
/// time. For |v| ≥ 2^23 v is whole already and the fraction is 0.
inline std::int64_t round_half_away(float v) noexcept {
  const auto whole = saturating_cast<std::int64_t>(v);
  const float fraction = v - static_cast<float>(whole);
  if (fraction >= 0.5f) return whole + 1;
  if (fraction <= -0.5f) return whole - 1;
  return whole;
}

/// The index y × width + x of the pixel nearest to (x, y), halves rounded
/// away from zero, or nothing when it lies outside a width × height image
/// (NaN and infinities included).
inline std::optional<std::size_t> nearest_pixel(float x, float y, std::uint32_t width,
                                                std::uint32_t height) noexcept {
  constexpr float kFar = 0x1p62f;  // beyond any image; keeps the rounding exact and defined
  if (!(std::fabs(x) < kFar && std::fabs(y) < kFar)) return std::nullopt;
  const std::int64_t rx = round_half_away(x);
  const std::int64_t ry = round_half_away(y);
  if (rx < 0 || rx >= std::int64_t{width} || ry < 0 || ry >= std::int64_t{height}) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(ry) * width + static_cast<std::size_t>(rx);
}

}  // namespace lumivane::core
