#include "desktop/jobs/calibration.hpp"

namespace lumivane::jobs {

Result<Calibration, std::string> build_calibration(std::span<const core::ImageProbe>,
                                                   std::span<const std::string> darks,
                                                   bool self_hot, const core::RunFlags&,
                                                   CalibrationCell& cache, CalibrationStatus) {
  if (darks.empty() && !self_hot) {
    // A run without calibration forgets the last one, so a later run with
    // the same darks builds afresh.
    cache.lock()->reset();
    return Calibration{};
  }
  // The master dark and the hot map builders come with the raw pipeline;
  // until then a run that asks for them fails instead of stacking uncalibrated.
  return err(std::string(kCalibrationNotAvailable));
}

}  // namespace lumivane::jobs
