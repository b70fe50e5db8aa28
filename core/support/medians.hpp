#pragma once
// The three medians of the analysis, one helper each. They differ only in
// which middle they take, so a mix-up would pass unnoticed: the quality
// measures take the mean of the two middle values in the total order of
// floats, the pixel repairs the upper middle element, the tail profiles a
// quartile element.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumivane::core {

/// The factor that turns a median absolute deviation into a noise level
/// (the standard deviation of normal noise with that deviation).
inline constexpr float kMadToSigma = 1.4826f;

/// The robust noise level of a median absolute deviation: kMadToSigma × mad.
inline float robust_sigma(float mad) noexcept { return kMadToSigma * mad; }

/// A key whose integer order is the IEEE total order of floats: −NaN, −inf,
/// …, −0, +0, …, +inf, +NaN. NaNs then sort deterministically instead of
/// breaking the sort's ordering contract.
inline std::int32_t total_order_key(float v) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits < 0 ? bits ^ std::int32_t{0x7fffffff} : bits;
}

inline bool total_order_less(float a, float b) noexcept {
  return total_order_key(a) < total_order_key(b);
}

/// The middle value of an odd count, the mean (a + b) × 0.5 of the two
/// middle values of an even count, in total order; 0 for no values.
/// Selected in place: `values` is left reordered.
inline float middle_mean_median(std::span<float> values) {
  if (values.empty()) return 0.0f;
  const std::size_t mid = values.size() / 2;
  const auto upper = values.begin() + static_cast<std::ptrdiff_t>(mid);
  std::nth_element(values.begin(), upper, values.end(), total_order_less);
  if (values.size() % 2 == 1) return *upper;
  const float lower = *std::max_element(values.begin(), upper, total_order_less);
  return (lower + *upper) * 0.5f;
}

/// The value at position ⌊n / 2⌋ in ascending order (the upper middle),
/// selected in place: `values` must not be empty and is left reordered.
template <class T>
T upper_median(std::vector<T>& values) {
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

/// The value at position ⌊n / 4⌋ in ascending order (the lower quartile),
/// selected in place: `values` must not be empty and is left reordered.
template <class T>
T lower_quartile(std::vector<T>& values) {
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 4);
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

}  // namespace lumivane::core
