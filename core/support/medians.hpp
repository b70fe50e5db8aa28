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

/// middle_mean_median by a radix selection over the values' total-order
/// keys: the same value to the bit, in a few counting passes instead of the
/// unpredictable branches of nth_element, for the thousands of values of a
/// sky tile. `values` is left as it was; `keys` is scratch.
float middle_mean_median_by_radix(std::span<const float> values, std::vector<std::uint32_t>& keys);

namespace medians_detail {

// The total-order key as an unsigned value of the same order, and back.
inline std::uint32_t ordered_bits(float v) noexcept {
  return static_cast<std::uint32_t>(total_order_key(v)) ^ 0x80000000u;
}
inline float from_ordered_bits(std::uint32_t k) noexcept {
  const auto key = static_cast<std::int32_t>(k ^ 0x80000000u);
  // total_order_key is its own inverse.
  return std::bit_cast<float>(key < 0 ? key ^ std::int32_t{0x7fffffff} : key);
}

// The key of rank k among keys[0, n), k < n, by 11, 11 and 10 bits from the
// top: each pass counts the digits of the keys left, takes the digit the
// rank falls in and keeps only its keys. Reorders and overwrites keys.
inline std::uint32_t radix_select(std::uint32_t* keys, std::size_t n, std::size_t k) {
  constexpr int kShift[3] = {21, 10, 0};
  constexpr std::uint32_t kMask[3] = {0x7ff, 0x7ff, 0x3ff};
  std::uint32_t counts[2048];
  for (int pass = 0; pass < 3; ++pass) {
    const int shift = kShift[pass];
    const std::uint32_t mask = kMask[pass];
    std::fill_n(counts, mask + 1, 0u);
    for (std::size_t i = 0; i < n; ++i) ++counts[(keys[i] >> shift) & mask];
    std::uint32_t digit = 0;
    while (k >= counts[digit]) k -= counts[digit++];
    if (counts[digit] == n) continue;  // every key shares the digit
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (((keys[i] >> shift) & mask) == digit) keys[kept++] = keys[i];
    }
    n = kept;
  }
  return keys[0];
}

}  // namespace medians_detail

inline float middle_mean_median_by_radix(std::span<const float> values,
                                         std::vector<std::uint32_t>& keys) {
  using medians_detail::ordered_bits;
  if (values.empty()) return 0.0f;
  const std::size_t n = values.size();
  const std::size_t mid = n / 2;
  keys.resize(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = ordered_bits(values[i]);
  if (n % 2 == 1)
    return medians_detail::from_ordered_bits(medians_detail::radix_select(keys.data(), n, mid));
  // The lower middle, then the upper: the lower itself when more than mid
  // keys reach it, else the least key above it.
  const std::uint32_t lower = medians_detail::radix_select(keys.data(), n, mid - 1);
  std::size_t reaching = 0;
  std::uint32_t above = 0xffffffffu;
  for (const float v : values) {
    const std::uint32_t k = ordered_bits(v);
    reaching += k <= lower ? 1 : 0;
    if (k > lower) above = std::min(above, k);
  }
  const std::uint32_t upper = reaching > mid ? lower : above;
  return (medians_detail::from_ordered_bits(lower) + medians_detail::from_ordered_bits(upper)) *
         0.5f;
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
