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

/// The index y × width + x of the pixel nearest to (x, y), halves rounded
/// away from zero, or nothing when it lies outside a width × height image
/// (NaN and infinities included).
inline std::optional<std::size_t> nearest_pixel(float x, float y, std::uint32_t width,
                                                std::uint32_t height) noexcept {
  const double rx = std::round(static_cast<double>(x));
  const double ry = std::round(static_cast<double>(y));
  if (!(rx >= 0.0 && rx < static_cast<double>(width))) return std::nullopt;
  if (!(ry >= 0.0 && ry < static_cast<double>(height))) return std::nullopt;
  return saturating_cast<std::size_t>(ry) * width + saturating_cast<std::size_t>(rx);
}

}  // namespace lumivane::core
