#pragma once
// The entry points of the camera raw pipeline that the jobs call: a probe
// from metadata alone and the uncalibrated decode into a frame. Every call
// may throw from inside the decoder; callers run them under their guard.

#include <filesystem>

#include "core/frame.hpp"
#include "core/support/result.hpp"
#include "raw/error.hpp"

namespace lumivane::raw {

/// An ImageProbe of kind Raw from the file's metadata, reading no pixels:
/// capture data and the size as displayed. Any thread.
Result<core::ImageProbe, RawError> probe_raw(const std::filesystem::path& path);

/// The file developed into a 16-bit RGB frame of kind Raw, upright, without
/// calibration. Any thread.
Result<core::Frame, RawError> decode_raw_frame(const std::filesystem::path& path);

}  // namespace lumivane::raw
