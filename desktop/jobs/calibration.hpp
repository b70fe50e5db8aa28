#pragma once
// The calibration of a run: what its dark frames and the hot-pixel switch
// make of it, and the cache that keeps the last calibration built across
// runs.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/frame.hpp"
#include "core/stack_records.hpp"
#include "core/support/function_ref.hpp"
#include "core/support/result.hpp"
#include "desktop/jobs/sources.hpp"
#include "desktop/platform/cell.hpp"

namespace lumivane::jobs {

/// The last calibration built, shared by the stacking runs and the
/// cumulative time-lapse; never persisted.
struct CalibrationCache {
  Calibration calibration;
};

/// The application's cache cell: empty, or the last calibration.
using CalibrationCell = platform::Mutexed<std::shared_ptr<CalibrationCache>>;

/// Told when a build begins: the phase ("master_dark", "hot_map") and the
/// number of files it reads. Called without any lock held.
using CalibrationStatus = FunctionRef<void(std::string_view phase, std::uint64_t count)>;

inline constexpr const char* kCalibrationNotAvailable =
    "dark frames and hot-pixel removal are not available yet";

/// The calibration for the lights (the probes of the run, in its frame
/// order), the darks and the hot-pixel switch, or the error text. No darks
/// with the switch off give no calibration and empty the cache. The builders
/// poll `cancel`; the caller tells a cancel from a failure by its own flag.
/// Blocks the calling thread until done.
Result<Calibration, std::string> build_calibration(std::span<const core::ImageProbe> lights,
                                                   std::span<const std::string> darks,
                                                   bool self_hot, const core::RunFlags& cancel,
                                                   CalibrationCell& cache,
                                                   CalibrationStatus status);

}  // namespace lumivane::jobs
