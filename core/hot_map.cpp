/*
 * Turns a set of dark frames into a calibration for RGB lights: a median master dark plus a list
 * of the pixels that stand out in it. build_hot_map takes the reference size from dark 0, has the
 * darks loaded through load_rgb_dark and combined into the master, then derives one threshold per
 * channel from that master and scans it once against all three. Thresholds rest on the median and
 * the median absolute deviation, so a few extreme pixels barely move them. Load and size failures
 * come back as StackError values, while broken preconditions go through invariant.
 */
#include "core/hot_map.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "core/master_dark.hpp"
#include "core/support/invariant.hpp"
#include "core/support/medians.hpp"
#include "core/support/numeric.hpp"

namespace lumivane::core {
namespace {

constexpr float kHotFactor = 5.0f;
// With a factor of 5 the deviation term is about 7.4 × D, so this floor decides the level until D
// reaches 139.
constexpr std::uint32_t kHotFloor = 1028;

MedianSpread channel_spread(std::span<const std::uint16_t> rgb, std::uint32_t channel,
                            std::uint64_t pixels) {
  invariant(channel < 3, "channel index must be 0, 1 or 2");
  // Dividing the size avoids the overflow that pixels * 3 could hit for a huge count.
  invariant(rgb.size() / 3 >= pixels, "rgb buffer holds fewer pixels than asked for");
  return median_spread(pixels, [&](auto add) {
    for (std::uint64_t p = 0; p < pixels; ++p) add(rgb[p * 3 + channel]);
  });
}

std::array<std::uint16_t, 3> channel_thresholds(std::span<const std::uint16_t> master,
                                                std::uint64_t pixels) {
  std::array<std::uint16_t, 3> thresholds{};
  for (std::uint32_t c = 0; c < 3; ++c) {
    thresholds[c] = hot_level(channel_spread(master, c, pixels), kHotFactor, kHotFloor);
  }
  return thresholds;
}

// One channel above its threshold is enough, and a sample equal to it is not hot. The raw pointer
// reads are unchecked; they rely on channel_spread having verified the buffer length while the
// thresholds were computed.
std::vector<std::uint32_t> hot_pixels_over(std::span<const std::uint16_t> master,
                                           std::uint64_t pixels,
                                           const std::array<std::uint16_t, 3>& thresholds) {
  std::vector<std::uint32_t> hot;
  for (std::uint64_t p = 0; p < pixels; ++p) {
    const std::uint16_t* px = master.data() + p * 3;
    if (px[0] > thresholds[0] || px[1] > thresholds[1] || px[2] > thresholds[2]) {
      hot.push_back(static_cast<std::uint32_t>(p));
    }
  }
  return hot;
}

}  // namespace

std::uint16_t histogram_position(std::span<const std::uint32_t> hist,
                                 std::uint64_t position) noexcept {
  std::uint64_t seen = 0;
  for (std::size_t v = 0; v < hist.size(); ++v) {
    seen += hist[v];
    // Position counts from 0, hence the strict comparison: with counts {2, 0, 3}, position 1 gives
    // value 0 and position 2 gives value 2.
    if (seen > position) return static_cast<std::uint16_t>(v);
  }
  return 0;
}

std::uint16_t robust_level(MedianSpread spread, float k) noexcept {
  const float deviation = robust_sigma(static_cast<float>(spread.mad));
  // For example, M = 1000, D = 100 and k = 5 give 1741.3, stored as 1741.
  return saturating_cast<std::uint16_t>(static_cast<float>(spread.median) + k * deviation);
}

std::uint16_t hot_level(MedianSpread spread, float k, std::uint32_t floor) noexcept {
  // The sum is capped before it is narrowed: 65000 + 1028 becomes 65535 instead of wrapping to
  // 492.
  const auto floored = static_cast<std::uint16_t>(std::min<std::uint32_t>(
      std::uint32_t{spread.median} + floor, std::numeric_limits<std::uint16_t>::max()));
  return std::max(robust_level(spread, k), floored);
}

std::uint16_t hot_threshold(std::span<const std::uint16_t> rgb, std::uint32_t channel,
                            std::uint64_t pixels, float k) {
  return robust_level(channel_spread(rgb, channel, pixels), k);
}

Result<std::vector<std::uint16_t>, StackError> load_rgb_dark(const FrameSource& darks,
                                                             Size reference, std::uint64_t index) {
  auto frame = darks.load(index);
  if (!frame.ok()) return err(StackError::dark_frame(index, std::move(frame).error()));
  // Both sides are compared because a 200x100 dark has as many samples as a 100x200 one, yet its
  // rows would not line up.
  if (frame->width() != reference.width || frame->height() != reference.height) {
    return err(StackError::dark_frame(
        index, "dimensions " + std::to_string(frame->width()) + "x" +
                   std::to_string(frame->height()) + " do not match " +
                   std::to_string(reference.width) + "x" + std::to_string(reference.height)));
  }
  return std::move(frame).value().take_rgb();
}

Result<RgbCalibration, StackError> hot_map_from_darks(const FrameSource& darks,
                                                      const RunFlags& cancel) {
  return build_hot_map(darks, cancel, kHotMapBudget);
}

Result<RgbCalibration, StackError> build_hot_map(const FrameSource& darks, const RunFlags& cancel,
                                                 std::uint64_t budget) {
  const std::uint64_t n = darks.len();
  if (n == 0) return err(StackError::empty());
  // Dark 0 may only be probed once the source is known not to be empty.
  const ImageProbe& probe = darks.info(0);
  if (probe.width == 0 || probe.height == 0) return err(StackError::zero_reference());
  const Size reference{probe.width, probe.height};
  const std::uint64_t pixels = std::uint64_t{reference.width} * reference.height;
  // Hot pixels are listed as 32-bit indices.
  invariant(pixels <= std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1,
            "frame has too many pixels for a hot-pixel map");

  const auto load = [&](std::uint64_t i) { return load_rgb_dark(darks, reference, i); };
  const std::uint64_t count = std::min(n, kMaxDarks);
  const std::uint64_t row_length = std::uint64_t{reference.width} * 3;
  // Darks that fit the budget together are each decoded once, side by side;
  // only more than that are read band by band, each once per band.
  auto master = darks_fit_at_once(count, reference.height, row_length, budget)
                    ? median_master_dark_at_once(count, reference.height, row_length, cancel, load)
                    : median_master_dark(count, reference.height, row_length, budget, cancel, load);
  if (!master.ok()) return err(std::move(master).error());

  RgbCalibration calibration;
  calibration.master_dark = std::move(master).value();
  // The master has to be moved into the calibration before this call, which reads it there twice.
  calibration.hot_pixels = hot_pixels_over(calibration.master_dark, pixels,
                                           channel_thresholds(calibration.master_dark, pixels));
  calibration.width = reference.width;
  calibration.height = reference.height;
  return calibration;
}

}  // namespace lumivane::core
