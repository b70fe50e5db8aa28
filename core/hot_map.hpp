#pragma once
// The calibration of RGB lights from their dark frames: the median master
// dark and the pixels that are hot in it.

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
/// with Empty, ZeroReference, Cancelled or DarkFrame. Loads the darks on the
/// calling thread, once per band.
Result<RgbCalibration, StackError> build_hot_map(const FrameSource& darks, const RunFlags& cancel,
                                                 std::uint64_t budget);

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
