#pragma once
// Float → integer conversion. An out-of-range or NaN cast is undefined
// behaviour in C++ and user input reaches many of them, so every such
// conversion goes through these: truncation toward zero, saturation at the
// type's bounds, NaN → 0.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace lumivane {

template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F v) noexcept {
  if (v != v) return 0;
  // The bounds as F are exact powers of two (or 0), so the comparisons are exact.
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  constexpr F hi_excl = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * F(2);
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi_excl) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

/// Rounds to the nearest integer with halves going up, then saturates.
/// Computed in double so that e.g. 0.49999997f does not round up through a
/// float addition.
template <std::integral I, std::floating_point F>
inline I round_half_up(F v) noexcept {
  return saturating_cast<I>(std::floor(static_cast<double>(v) + 0.5));
}

/// v rounded to the nearest integer, halves away from zero, then saturated
/// (NaN → 0): saturating_cast<std::int64_t>(std::round(v)). In float
/// arithmetic alone, since a libm call would be most of a fill's time; from
/// 2^62 on v is whole already and only saturates.
inline std::int64_t round_half_away(float v) noexcept {
  if (!(std::fabs(v) < 0x1p62f)) return saturating_cast<std::int64_t>(v);
  const auto whole = static_cast<std::int64_t>(v);
  const float fraction = v - static_cast<float>(whole);
  if (fraction >= 0.5f) return whole + 1;
  if (fraction <= -0.5f) return whole - 1;
  return whole;
}

/// The 16-bit value of a stack sample held as float: rounded (halves up) and
/// clamped to 0..65535.
inline std::uint16_t round_to_u16(float v) noexcept { return round_half_up<std::uint16_t>(v); }

/// A float floor or ceiling that holds even when the other side is NaN
/// (e.g. k × noise with k = inf and noise = 0): fmax/fmin return the number.
/// Every floor and clamp of floats in the analysis goes through these.
inline float at_least(float v, float floor) noexcept { return std::fmax(v, floor); }
inline float at_most(float v, float ceiling) noexcept { return std::fmin(v, ceiling); }
inline float clamp_between(float v, float lo, float hi) noexcept {
  return std::fmin(std::fmax(v, lo), hi);
}

}  // namespace lumivane
