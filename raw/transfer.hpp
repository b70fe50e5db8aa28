#pragma once
// The last step of every developed pixel: a linear value through the sRGB
// transfer curve to its 16-bit sample. The curve costs a pow per channel;
// the table gives the very same samples from the 65535 boundaries between
// them, found once per process.

#include <bit>
#include <cstdint>
#include <vector>

namespace lumivane::raw {

/// The sRGB transfer of one linear value (threshold 0.00304).
float srgb_transfer(float c) noexcept;

/// The 16-bit sample of a linear value by the formula: the transfer, times
/// 65535, halves away from zero, clamped to 0 … 65535; not a number gives 0.
std::uint16_t transfer_sample(float linear) noexcept;

/// transfer_sample through a table: the same sample for every float.
/// Built on first use of shared() (a few milliseconds); read by any thread.
class TransferTable {
 public:
  static const TransferTable& shared();

  std::uint16_t operator()(float linear) const noexcept {
    // Written so that a value that is not a number fails the first test.
    if (!(linear >= thresholds_[1])) return 0;
    if (linear >= thresholds_[kTop]) return kTop;
    // A bucket holds at most kSteps boundaries: count those at or below the
    // value without a branch (the padding beyond 65535 is infinite).
    const std::uint32_t k = start_[bucket(linear)];
    const float* next = thresholds_.data() + k + 1;
    std::uint32_t above = 0;
    for (std::uint32_t i = 0; i < kSteps; ++i) above += linear >= next[i] ? 1u : 0u;
    return static_cast<std::uint16_t>(k + above);
  }

 private:
  static constexpr std::uint32_t kTop = 65535;

  /// Mantissa bits below a bucket's leading ones: 12 leading bits keep
  /// every bucket within kSteps boundaries and the table near 90 000 entries.
  static constexpr int kShift = 11;
  static constexpr std::uint32_t kSteps = 8;

  TransferTable();
  std::uint32_t bucket(float linear) const noexcept {
    return (std::bit_cast<std::uint32_t>(linear) >> kShift) - first_bucket_;
  }

  /// thresholds_[k]: the least float whose sample is k or more, k = 1 … 65535
  /// (the sample only grows with the value, so it is k from there to the
  /// next), then kSteps infinities.
  std::vector<float> thresholds_;
  /// The sample at the low end of each bucket, buckets being runs of floats
  /// with equal exponent and equal leading mantissa bits.
  std::vector<std::uint16_t> start_;
  std::uint32_t first_bucket_ = 0;
};

}  // namespace lumivane::raw
