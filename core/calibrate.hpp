#pragma once
// Calibration of 16-bit RGB light frames: the master dark is subtracted and
// the pixels the darks showed to be hot are repaired from their neighbours.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/frame.hpp"
#include "core/stack_records.hpp"
#include "core/support/result.hpp"

namespace lumivane::core {

/// Immutable once built; shared read-only by every load of a run.
struct RgbCalibration {
  std::vector<std::uint16_t> master_dark;  ///< width × height × 3, or empty for no subtraction
  std::vector<std::uint32_t> hot_pixels;   ///< y × width + x, ascending
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// A neighbour's position relative to a pixel; x right, y down.
struct PixelOffset {
  int dx = 0;
  int dy = 0;
};

/// The 16 cells at Chebyshev distance 2, the ring a hot pixel's background is
/// read from. The order matters: both repairs walk it as listed.
inline constexpr std::array<PixelOffset, 16> RING_OFFSETS = {{
    {-2, 0},
    {2, 0},
    {0, -2},
    {0, 2},
    {-2, -1},
    {2, -1},
    {-2, 1},
    {2, 1},
    {-1, -2},
    {1, -2},
    {-1, 2},
    {1, 2},
    {-2, -2},
    {2, -2},
    {-2, 2},
    {2, 2},
}};

/// A robust pixel-to-pixel noise level in units of R + G + B: 1.4826 times
/// the median residual of every 97th interior pixel against the middle of its
/// 8 neighbours; 0 when no sampled pixel is interior. Throws InvariantError
/// when `rgb` does not hold width × height × 3 samples. Any thread.
float rgb_noise_sigma(std::span<const std::uint16_t> rgb, std::uint32_t width,
                      std::uint32_t height);

/// Subtracts the master dark (saturating at 0) and repairs the hot pixels,
/// in place. A frame of another size is left untouched and answers the
/// CalibrationSize error. Any number of threads at once with one calibration;
/// the subtraction runs on the shared pool.
Result<void, StackError> calibrate_frame(Frame& frame, const RgbCalibration& calibration);

/// Repairs the listed pixels of a lighten result that stand out from their
/// neighbours by more than `strength` times the noise level
/// (repair_hot_pixels); comet and average results are left as they are.
/// Throws the frame's InvariantError when the values do not fit the size.
void lighten_result_as_frame(StackResult& result, std::span<const std::uint32_t> pixels,
                             float strength);

}  // namespace lumivane::core
