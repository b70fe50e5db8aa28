#pragma once
// The few numeric building blocks whose results must be the same bits on
// every machine: a counter-based random generator, an approximately normal
// draw, and sine/cosine. Only IEEE-754 basic operations (+ − × ÷, sqrt,
// floor) are used, which are correctly rounded everywhere, so nothing here
// depends on the C library's libm or on the standard library's
// distributions (whose output differs between implementations).

#include <cstdint>

#include "core/support/numeric.hpp"

namespace lumivane::tools::skygen {

/// The splitmix64 finaliser: a bijective mix of 64 bits, used to derive
/// independent keys from (seed, frame, pixel) without a shared sequence.
constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

/// The key of `value` within the stream named by `key`.
constexpr std::uint64_t derive_key(std::uint64_t key, std::uint64_t value) noexcept {
  return mix64(key ^ mix64(value + 0x9E3779B97F4A7C15ull));
}

/// splitmix64: a small sequential generator for one stream of draws.
class SplitMix {
 public:
  constexpr explicit SplitMix(std::uint64_t state) noexcept : state_(state) {}

  constexpr std::uint64_t next() noexcept {
    state_ += 0x9E3779B97F4A7C15ull;
    return mix64(state_);
  }

  /// Uniform in [0, 1), 53 random bits.
  constexpr double uniform() noexcept {
    return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
  }

  /// Approximately standard normal; see normal_from_bits.
  constexpr double normal() noexcept;

 private:
  std::uint64_t state_;
};

/// Irwin–Hall: the sum of four uniforms (16 bits each) shifted to mean 0
/// and scaled to variance 1. Its tails end at ±2√3, which noise fixtures do
/// not miss, and it needs no logarithm.
constexpr double normal_from_bits(std::uint64_t bits) noexcept {
  const std::int64_t sum = static_cast<std::int64_t>((bits & 0xFFFF) + ((bits >> 16) & 0xFFFF) +
                                                     ((bits >> 32) & 0xFFFF) + (bits >> 48));
  // Each uniform is (b + 0.5) / 65536, so the four sum to (Σb + 2) / 65536
  // with mean 2 and variance 1/3.
  return static_cast<double>(sum - 131070) * (1.0 / 65536.0) * 1.7320508075688772;
}

constexpr double SplitMix::normal() noexcept { return normal_from_bits(next()); }

struct SinCos {
  double sin;
  double cos;
};

/// sin and cos of x (radians) from fixed polynomials after a Cody–Waite
/// reduction to [−π/4, π/4]; within a few units in the last place for
/// |x| up to about 1e5, and bit-identical on every IEEE-754 machine.
inline SinCos fixed_sincos(double x) noexcept {
  constexpr double two_over_pi = 0.63661977236758134308;
  constexpr double pio2_hi = 1.57079632673412561417e+00;  // the first 33 bits of π/2
  constexpr double pio2_lo = 6.07710050650619224932e-11;  // π/2 − pio2_hi
  const double q = std::floor(x * two_over_pi + 0.5);
  const double r = (x - q * pio2_hi) - q * pio2_lo;
  const double r2 = r * r;
  // Taylor series to r^17 and r^18; the next terms are below 1e-17 on the range.
  double s = 1.0 / 355687428096000.0;  // 1/17!
  s = s * r2 - 1.0 / 1307674368000.0;
  s = s * r2 + 1.0 / 6227020800.0;
  s = s * r2 - 1.0 / 39916800.0;
  s = s * r2 + 1.0 / 362880.0;
  s = s * r2 - 1.0 / 5040.0;
  s = s * r2 + 1.0 / 120.0;
  s = s * r2 - 1.0 / 6.0;
  const double sin_r = r + r * r2 * s;
  double c = 1.0 / 6402373705728000.0;  // 1/18!
  c = c * r2 - 1.0 / 20922789888000.0;
  c = c * r2 + 1.0 / 87178291200.0;
  c = c * r2 - 1.0 / 479001600.0;
  c = c * r2 + 1.0 / 3628800.0;
  c = c * r2 - 1.0 / 40320.0;
  c = c * r2 + 1.0 / 720.0;
  c = c * r2 - 1.0 / 24.0;
  c = c * r2 + 0.5;
  const double cos_r = 1.0 - r2 * c;
  const std::int64_t quadrant = saturating_cast<std::int64_t>(q) & 3;  // two's complement: −1 → 3
  switch (quadrant) {
    case 0: return {sin_r, cos_r};
    case 1: return {cos_r, -sin_r};
    case 2: return {-sin_r, -cos_r};
    default: return {-cos_r, sin_r};
  }
}

}  // namespace lumivane::tools::skygen
