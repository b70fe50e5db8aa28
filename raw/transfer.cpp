#include "raw/transfer.hpp"

#include <cmath>

#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"

namespace lumivane::raw {
namespace {

// The linear value whose transfer lies half-way below sample k, by the
// curve's inverse in double: the boundary lies within a few floats of it.
float boundary_estimate(std::uint32_t k) noexcept {
  const double y = (static_cast<double>(k) - 0.5) / 65535.0;
  const double linear = y <= 12.92 * 0.00304 ? y / 12.92 : std::pow((y + 0.055) / 1.055, 2.4);
  return static_cast<float>(linear);
}

// The least non-negative float whose sample is at least k, walking float by
// float from the estimate.
float boundary(std::uint32_t k) noexcept {
  float c = boundary_estimate(k);
  while (c > 0.0f && transfer_sample(std::nextafter(c, 0.0f)) >= k) c = std::nextafter(c, 0.0f);
  while (transfer_sample(c) < k) c = std::nextafter(c, INFINITY);
  return c;
}

}  // namespace

float srgb_transfer(float c) noexcept {
  if (c <= 0.00304f) return 12.92f * c;
  return 1.055f * std::pow(c, 0.41666666f) - 0.055f;
}

std::uint16_t transfer_sample(float linear) noexcept {
  // Halves away from zero: for the values that survive the clamp to 0 this is
  // rounding half up, and truncating a non-negative double equals its floor.
  return saturating_cast<std::uint16_t>(static_cast<double>(srgb_transfer(linear) * 65535.0f) +
                                        0.5);
}

TransferTable::TransferTable() : thresholds_(kTop + 1 + kSteps, INFINITY) {
  thresholds_[0] = 0.0f;
  for (std::uint32_t k = 1; k <= kTop; ++k) thresholds_[k] = boundary(k);
  first_bucket_ = std::bit_cast<std::uint32_t>(thresholds_[1]) >> kShift;
  const std::uint32_t last_bucket = std::bit_cast<std::uint32_t>(thresholds_[kTop]) >> kShift;
  start_.resize(last_bucket - first_bucket_ + 1);
  for (std::uint32_t b = first_bucket_; b <= last_bucket; ++b) {
    start_[b - first_bucket_] = transfer_sample(std::bit_cast<float>(b << kShift));
  }
  // Every value of a bucket lies below the next bucket's start.
  for (std::size_t i = 0; i + 1 < start_.size(); ++i) {
    invariant(std::uint32_t{start_[i + 1]} - start_[i] <= kSteps, "transfer table bucket too wide");
  }
  invariant(kTop - start_.back() <= kSteps, "transfer table bucket too wide");
}

const TransferTable& TransferTable::shared() {
  static const TransferTable table;
  return table;
}

}  // namespace lumivane::raw
