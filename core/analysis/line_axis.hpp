#pragma once
// The straight line through a set of points by their second moments, as the
// dot-chain finder and the planning rounds both fit it: in single precision,
// with the normal's angle folded into [0, π), so that both give the very same
// line for the same points.

#include <cmath>
#include <optional>
#include <span>

namespace lumivane::core {

/// The line x·cos + y·sin = offset.
struct LineAxis {
  float cos_t = 0;
  float sin_t = 0;
  float offset = 0;
  float angle = 0;  ///< the normal's angle in [0, π)
};

/// Nothing for fewer than two points or a spread sxx + syy not above
/// 1.1920929e-7; a spread that is NaN (non-finite coordinates) is no spread
/// either, since its line would be NaN and pass every later test.
/// `x_of` and `y_of` read a point's coordinates.
template <class P, class X, class Y>
std::optional<LineAxis> fit_line_axis(std::span<const P> points, X x_of, Y y_of) {
  constexpr float kMinSpread = 1.1920929e-7f;
  constexpr float kQuarterTurn = 1.5707964f;
  constexpr float kHalfTurn = 3.1415927f;
  if (points.size() < 2) return std::nullopt;
  const auto count = static_cast<float>(points.size());
  float sum_x = 0;
  float sum_y = 0;
  for (const P& p : points) {
    sum_x += x_of(p);
    sum_y += y_of(p);
  }
  const float mx = sum_x / count;
  const float my = sum_y / count;
  float sxx = 0;
  float sxy = 0;
  float syy = 0;
  for (const P& p : points) {
    const float dx = x_of(p) - mx;
    const float dy = y_of(p) - my;
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
  }
  if (!(sxx + syy > kMinSpread)) return std::nullopt;
  float theta = std::fmod(0.5f * std::atan2(2.0f * sxy, sxx - syy) + kQuarterTurn, kHalfTurn);
  if (theta < 0.0f) theta += kHalfTurn;
  LineAxis axis{std::cos(theta), std::sin(theta), 0.0f, theta};
  axis.offset = mx * axis.cos_t + my * axis.sin_t;
  return axis;
}

}  // namespace lumivane::core
