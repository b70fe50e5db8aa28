#pragma once
// Calibration of 16-bit RGB light frames: the master dark is subtracted and
// the pixels the darks showed to be hot are repaired from their neighbours.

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

/// Subtracts the master dark (saturating at 0) and repairs the hot pixels,
/// in place. A frame of another size is left untouched and answers the
/// CalibrationSize error.
Result<void, StackError> calibrate_frame(Frame& frame, const RgbCalibration& calibration);

/// Repairs the listed pixels of a lighten result that stand out from their
/// neighbours by more than `strength` times the noise level; comet and
/// average results are left as they are.
void lighten_result_as_frame(StackResult& result, std::span<const std::uint32_t> pixels,
                             float strength);

}  // namespace lumivane::core
