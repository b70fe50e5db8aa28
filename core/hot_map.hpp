#pragma once
// The calibration of RGB lights from their dark frames: the median master
// dark and the pixels that are hot in it.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/calibrate.hpp"
#include "core/stack_records.hpp"
#include "core/support/result.hpp"

namespace lumivane::core {

/// The band budget of an RGB master dark.
inline constexpr std::uint64_t kHotMapBudget = 512ull * 1024 * 1024;
/// Darks beyond the first 64 of a source are never loaded.
inline constexpr std::uint64_t kMaxDarks = 64;

/// build_hot_map with the 512 MiB budget.
Result<RgbCalibration, StackError> hot_map_from_darks(const FrameSource& darks,
                                                      const RunFlags& cancel);

/// The master dark of the first 64 darks, at the size probed from dark 0, and
/// the pixels with a sample above its channel's threshold, ascending. Fails
/// with Empty, ZeroReference, Cancelled or DarkFrame. Darks whose samples fit
/// the budget together (0: no bound) are loaded once each, several at once
/// on the shared pool, so the source must take loads from any thread; more
/// are loaded on the calling thread, once per band.
Result<RgbCalibration, StackError> build_hot_map(const FrameSource& darks, const RunFlags& cancel,
                                                 std::uint64_t budget);

/// The median M and the median absolute deviation D of some 16-bit samples:
/// the sample at position ⌊n / 2⌋ in ascending order (the upper middle), and
/// the same of the deviations from M; 0 and 0 for no samples.
struct MedianSpread {
  std::uint16_t median = 0;
  std::uint16_t mad = 0;
};

/// The value at `position` in ascending order of the samples counted in
/// `hist` (one count per value), or 0 when there are no more samples.
std::uint16_t histogram_position(std::span<const std::uint32_t> hist,
                                 std::uint64_t position) noexcept;

/// M and D of the `count` samples that `visit(add)` passes to add(sample),
/// by two histogram passes: `visit` runs twice on the calling thread.
template <class Visit>
MedianSpread median_spread(std::uint64_t count, Visit visit) {
  const std::uint64_t half = count / 2;
  std::vector<std::uint32_t> hist(65536, 0);
  visit([&](std::uint16_t s) { ++hist[s]; });
  const std::uint16_t median = histogram_position(hist, half);
  std::fill(hist.begin(), hist.end(), 0);
  visit([&](std::uint16_t s) { ++hist[s > median ? s - median : median - s]; });
  return {median, histogram_position(hist, half)};
}

/// M + k × 1.4826 × D, truncated into 0..65535; k = 0 gives M.
std::uint16_t robust_level(MedianSpread spread, float k) noexcept;

/// The level above which a sample is hot: the larger of robust_level(k) and
/// M + `floor` (at most 65535). The floor keeps an almost noiseless dark from
/// turning ordinary samples hot through a tiny deviation.
std::uint16_t hot_level(MedianSpread spread, float k, std::uint32_t floor) noexcept;

/// M + k × 1.4826 × D of one channel of an interleaved RGB buffer (channel 0,
/// 1 or 2 of its first `pixels` pixels), with M the median and D the median
/// absolute deviation, truncated into 0..65535; k = 0 gives the median.
/// Throws InvariantError for a channel above 2 or a buffer that is too short.
std::uint16_t hot_threshold(std::span<const std::uint16_t> rgb, std::uint32_t channel,
                            std::uint64_t pixels, float k);

/// Dark `index` of the source as the master dark needs it: a load error or a
/// size other than `reference` becomes DarkFrame with the dark's index.
Result<std::vector<std::uint16_t>, StackError> load_rgb_dark(const FrameSource& darks,
                                                             Size reference, std::uint64_t index);

}  // namespace lumivane::core
