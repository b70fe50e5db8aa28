#pragma once
// The plane geometry the trail analysis shares: a point (or direction), a
// line with positions along and across it, and the principal-axis fit of a
// set of points. The fit is a template over its number type: the detectors
// that fit in single precision and those that fit in double each keep the
// rounding they always had, so every one finds the very line it found before.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

namespace lumivane::core {

/// A point or a direction in full-resolution pixel coordinates.
struct Vec2 {
  float x = 0;
  float y = 0;

  bool operator==(const Vec2&) const = default;
};

/// The line through `origin` with unit direction `dir`, whose normal is
/// (−dir.y, dir.x). A point's along position is (p − origin) · dir, its
/// across offset (p − origin) · normal.
struct Line2 {
  Vec2 origin;
  Vec2 dir{1, 0};

  Vec2 normal() const noexcept { return {-dir.y, dir.x}; }
  float along(Vec2 p) const noexcept { return (p.x - origin.x) * dir.x + (p.y - origin.y) * dir.y; }
  float across(Vec2 p) const noexcept {
    return (p.x - origin.x) * -dir.y + (p.y - origin.y) * dir.x;
  }
  /// origin + t·dir.
  Vec2 at(float t) const noexcept { return {origin.x + t * dir.x, origin.y + t * dir.y}; }
};

/// A point set's second moments about a centre: Σ w·dx², Σ w·dx·dy, Σ w·dy².
template <class T>
struct SecondMoments {
  T sxx = 0;
  T sxy = 0;
  T syy = 0;

  /// The moments divided by s (a weighted fit's total weight).
  SecondMoments scaled(T s) const noexcept { return {sxx / s, sxy / s, syy / s}; }
  /// The angle θ ∈ [−π/2, π/2] of the direction (cos θ, sin θ) along which
  /// the points spread most.
  T direction_angle() const noexcept { return T(0.5) * std::atan2(T(2) * sxy, sxx - syy); }
};

/// The plain mean of the points' coordinates: each sum over the points in
/// order, then divided by the count. `x_of` and `y_of` read a point's
/// coordinates; `mean_x`, `mean_y` receive the mean (NaN for no points).
template <class T, class P, class X, class Y>
void mean_point(std::span<const P> points, X x_of, Y y_of, T& mean_x, T& mean_y) {
  T sum_x = 0;
  T sum_y = 0;
  for (const P& p : points) {
    sum_x += static_cast<T>(x_of(p));
    sum_y += static_cast<T>(y_of(p));
  }
  const auto count = static_cast<T>(points.size());
  mean_x = sum_x / count;
  mean_y = sum_y / count;
}

/// The second moments of the points about (cx, cy), each point's terms
/// weighted by `weight_of(p)` (w·dx·dx, in T).
template <class T, class P, class X, class Y, class W>
SecondMoments<T> weighted_second_moments(std::span<const P> points, T cx, T cy, X x_of, Y y_of,
                                         W weight_of) {
  SecondMoments<T> m;
  for (const P& p : points) {
    const T w = weight_of(p);
    const T dx = static_cast<T>(x_of(p)) - cx;
    const T dy = static_cast<T>(y_of(p)) - cy;
    m.sxx += w * dx * dx;
    m.sxy += w * dx * dy;
    m.syy += w * dy * dy;
  }
  return m;
}

/// The same with every weight 1.
template <class T, class P, class X, class Y>
SecondMoments<T> second_moments(std::span<const P> points, T cx, T cy, X x_of, Y y_of) {
  SecondMoments<T> m;
  for (const P& p : points) {
    const T dx = static_cast<T>(x_of(p)) - cx;
    const T dy = static_cast<T>(y_of(p)) - cy;
    m.sxx += dx * dx;
    m.sxy += dx * dy;
    m.syy += dy * dy;
  }
  return m;
}

/// A principal-axis fit: the points' mean and their moments about it.
template <class T>
struct PrincipalAxis {
  T mean_x = 0;
  T mean_y = 0;
  SecondMoments<T> moments;
};

/// The principal-axis fit of the points in T. With fewer than two points the
/// moments are 0 (or NaN) and the angle says nothing: callers check the
/// spread sxx + syy they need.
template <class T, class P, class X, class Y>
PrincipalAxis<T> fit_principal_axis(std::span<const P> points, X x_of, Y y_of) {
  PrincipalAxis<T> fit;
  mean_point(points, x_of, y_of, fit.mean_x, fit.mean_y);
  fit.moments = second_moments(points, fit.mean_x, fit.mean_y, x_of, y_of);
  return fit;
}

/// A line in normal form, x·cos_t + y·sin_t = offset, with the normal's
/// angle in [0, π). A point's across offset is x·cos_t + y·sin_t − offset,
/// its along position y·cos_t − x·sin_t (from the foot of the normal).
struct LineAxis {
  float cos_t = 0;
  float sin_t = 0;
  float offset = 0;
  float angle = 0;  ///< the normal's angle in [0, π)

  float across(Vec2 p) const noexcept { return p.x * cos_t + p.y * sin_t - offset; }
  float along(Vec2 p) const noexcept { return p.y * cos_t - p.x * sin_t; }
  /// The line's point at along position s.
  Vec2 at(float s) const noexcept {
    return {offset * cos_t - s * sin_t, offset * sin_t + s * cos_t};
  }
};

/// The straight line through the points by their principal axis in single
/// precision, as the dot-chain finder, the planning rounds and the trail
/// fill all fit it, so that they give the very same line for the same
/// points. Nothing for fewer than two points or a spread sxx + syy not above
/// 1.1920929e-7; a spread that is NaN (non-finite coordinates) is no spread
/// either, since its line would be NaN and pass every later test.
template <class P, class X, class Y>
std::optional<LineAxis> fit_line_axis(std::span<const P> points, X x_of, Y y_of) {
  constexpr float kMinSpread = 1.1920929e-7f;
  constexpr float kQuarterTurn = 1.5707964f;
  constexpr float kHalfTurn = 3.1415927f;
  if (points.size() < 2) return std::nullopt;
  const PrincipalAxis<float> fit = fit_principal_axis<float>(points, x_of, y_of);
  const SecondMoments<float>& m = fit.moments;
  if (!(m.sxx + m.syy > kMinSpread)) return std::nullopt;
  // The normal is a quarter turn from the direction.
  float theta = std::fmod(m.direction_angle() + kQuarterTurn, kHalfTurn);
  if (theta < 0.0f) theta += kHalfTurn;
  LineAxis axis{std::cos(theta), std::sin(theta), 0.0f, theta};
  axis.offset = fit.mean_x * axis.cos_t + fit.mean_y * axis.sin_t;
  return axis;
}

/// The same over points that are Vec2.
inline std::optional<LineAxis> fit_line_axis(std::span<const Vec2> points) {
  return fit_line_axis(
      points, [](const Vec2& p) { return p.x; }, [](const Vec2& p) { return p.y; });
}

}  // namespace lumivane::core
