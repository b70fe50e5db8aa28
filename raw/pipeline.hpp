#pragma once
// The entry points of the camera raw pipeline that the jobs call: a probe
// from metadata alone, the uncalibrated decode into a frame and the decodes
// that calibrate on the mosaic. Every call may throw from inside the
// decoder; callers run them under their guard.

#include <filesystem>

#include "core/frame.hpp"
#include "core/support/result.hpp"
#include "raw/calibration.hpp"
#include "raw/error.hpp"

namespace lumivane::raw {

/// An ImageProbe of kind Raw from the file's metadata, reading no pixels:
/// capture data and the size as displayed. Any thread.
Result<core::ImageProbe, RawError> probe_raw(const std::filesystem::path& path);

/// The file developed into a 16-bit RGB frame of kind Raw, upright, without
/// calibration. Any thread.
Result<core::Frame, RawError> decode_raw_frame(const std::filesystem::path& path);

/// The frame with the master dark subtracted on the mosaic and its hot
/// photosites repaired; a sensor of another size fails. Any thread.
Result<core::Frame, RawError> decode_raw_with_dark(const std::filesystem::path& path,
                                                   const RawMasterDark& dark, RepairMethod repair);

/// The frame with the map's photosites repaired on the mosaic; a sensor of
/// another size fails. Any thread.
Result<core::Frame, RawError> decode_raw_with_hot_map(const std::filesystem::path& path,
                                                      const RawHotMap& map);

/// The frame calibrated as above (or not at all), with the photosites that
/// stand out in this frame alone. Any thread.
Result<DarklessFrame, RawError> decode_raw_darkless(const std::filesystem::path& path,
                                                    DarklessCalibration calibration,
                                                    FlashSearch search);

}  // namespace lumivane::raw
