#pragma once
// The calibration of a run: what its dark frames and the hot-pixel switch
// make of it, and the cache that keeps the last calibration built across
// runs.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame.hpp"
#include "core/stack_records.hpp"
#include "core/support/function_ref.hpp"
#include "core/support/result.hpp"
#include "desktop/jobs/fingerprint.hpp"
#include "desktop/jobs/sources.hpp"
#include "desktop/platform/cell.hpp"

namespace lumivane::jobs {

/// What a cached calibration was built as. Part of the key: a hot map of
/// some raw lights must never answer a master dark of the same files.
enum class CalibrationPurpose : std::uint8_t { MasterDark, HotMap };

/// The last calibration built, shared by the stacking runs and the
/// cumulative time-lapse; never persisted, replaced as a whole.
struct CalibrationCache {
  CalibrationPurpose purpose = CalibrationPurpose::MasterDark;
  /// The darks (or the sampled lights of a hot map), in input order.
  std::vector<FileFingerprint> key;
  std::uint8_t orientation = 0;  ///< the code the darks were read with
  Calibration calibration;
};

/// The application's cache cell: empty, or the last calibration.
using CalibrationCell = platform::Mutexed<std::shared_ptr<CalibrationCache>>;

/// Told when a build begins: the phase ("master_dark", "hot_map") and the
/// number of files it reads. Called without any lock held.
using CalibrationStatus = FunctionRef<void(std::string_view phase, std::uint64_t count)>;

/// The calibration for the lights (the probes of the run, in its frame
/// order), the darks and the hot-pixel switch, or the error text. The darks
/// win over the switch; no darks with the switch off give no calibration and
/// empty the cache. A calibration whose files are unchanged since the cached
/// one comes from the cache without decoding anything. The builders poll
/// `cancel` and stop with their own texts; the caller tells a cancel from a
/// failure by its own flag. Blocks the calling thread until done; the cell
/// is locked only to look up, empty and store. A master dark of still
/// images holds its decoded darks within `memory_budget` (0: no bound):
/// darks that fit it together are each decoded once, several at once.
Result<Calibration, std::string> build_calibration(std::span<const core::ImageProbe> lights,
                                                   std::span<const std::string> darks,
                                                   bool self_hot, const core::RunFlags& cancel,
                                                   CalibrationCell& cache, CalibrationStatus status,
                                                   std::uint64_t memory_budget);

}  // namespace lumivane::jobs
