#include "core/calibrate.hpp"

namespace lumivane::core {

Result<void, StackError> calibrate_frame(Frame& frame, const RgbCalibration& calibration) {
  if (frame.width() != calibration.width || frame.height() != calibration.height) {
    return err(StackError::calibration_size({calibration.width, calibration.height},
                                            {frame.width(), frame.height()}));
  }
  return Ok{};
}

void lighten_result_as_frame(StackResult&, std::span<const std::uint32_t>, float) {}

}  // namespace lumivane::core
