#pragma once
// The tone look of a finished stack: exposure, contrast, warmth and tint,
// baked into per-channel tables so that applying it is one lookup per sample.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/stack_kernels.hpp"
#include "core/stack_records.hpp"
#include "core/support/fresh_samples.hpp"

namespace lumivane::core {

struct LookParams {
  float exposure_ev = 0;  ///< stops
  float contrast = 0;     ///< S-curve strength, used clamped to 0..1
  float warmth = 0;       ///< used clamped to −1..1; positive is warmer
  float tint = 0;         ///< used clamped to −1..1; positive is less green
};

/// The baked look; immutable once built, shared read-only.
struct LookLuts {
  std::array<std::vector<std::uint16_t>, 3> lut16;  ///< 65536 entries per channel
  std::array<std::array<std::uint8_t, 256>, 3> lut8;
};

/// The tone curve of one channel (0, 1 or 2; another index is a broken
/// invariant) at x in 0..1.
float look_curve(const LookParams& params, float x, unsigned channel);

LookLuts build_look_luts(const LookParams& params);

/// Every byte through the 8-bit table of its channel, in place; calling thread.
void apply_look_lut_rgb8(const LookLuts& luts, std::span<std::uint8_t> rgb) noexcept;

/// Every sample through the 16-bit table of its channel, in place, in chunks
/// on the shared pool.
void apply_look_lut_rgb16(const std::array<std::span<const std::uint16_t>, 3>& lut16,
                          std::span<std::uint16_t> rgb);

/// The result's 16-bit image (dark brush blend included) with the look applied
/// when one is given.
FreshSamples16 render_look_rgb16(const StackResult& result, const LookLuts* luts);

/// The same image's rows, rendered a band at a time; the result and the
/// look must outlive it.
ResultRows look_rows(const StackResult& result, const LookLuts* luts);

}  // namespace lumivane::core
