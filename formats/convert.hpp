#pragma once
// 16-bit samples to 8-bit ones: plainly by the high byte, or with a fixed-seed
// triangular dither for the time-lapse frames of 16-bit sources.

#include <cstdint>
#include <span>
#include <vector>

namespace lumivane::formats {

/// The high byte of every sample (v >> 8), so 8-bit values widened as v × 257
/// come back unchanged. Never fails; any thread.
std::vector<std::uint8_t> to_rgb8(std::span<const std::uint16_t> samples);

/// to_rgb8 into `out`, which holds samples.size() bytes and does not overlap
/// them. Never fails; any thread.
void to_rgb8(std::span<const std::uint16_t> samples, std::uint8_t* out) noexcept;

/// Each sample plus a triangular noise from a generator restarted at the same
/// seed on every call, then its high byte; the same input always gives the
/// same bytes. Never fails; any thread.
std::vector<std::uint8_t> to_rgb8_dithered(std::span<const std::uint16_t> samples);

}  // namespace lumivane::formats
