#pragma once
// The entry points of the camera raw pipeline that the jobs call: a probe
// from metadata alone, the uncalibrated decode into a frame and the decodes
// that calibrate on the mosaic. Every call may throw from inside the
// decoder; callers run them under their guard.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/frame.hpp"
#include "core/stack_records.hpp"
#include "core/support/function_ref.hpp"
#include "core/support/result.hpp"
#include "raw/calibration.hpp"
#include "raw/decode.hpp"
#include "raw/error.hpp"
#include "raw/mosaic.hpp"

namespace lumivane::raw {

/// An ImageProbe of kind Raw from the file's metadata, reading no pixels:
/// capture data and the size as displayed. Any thread.
Result<core::ImageProbe, RawError> probe_raw(const std::filesystem::path& path);

/// One raw file into a frame: the mosaic calibrated by `calibration` (a
/// master dark subtracted and its hot photosites repaired by `repair`, or a
/// hot map applied), searched for flashes when `darkless` holds a search, then
/// developed and turned upright; the flashes as pixel indices of the frame.
/// Darks or HotMap for a raw that is not a 16-bit colour mosaic or another
/// sensor size, the decoder's and development's errors otherwise. Any
/// thread; the pixel work runs on the shared pool.
/// `while_unpacking` runs as decode_raw_staged runs it.
Result<RawDecodeResult, RawError> decode_raw(
    const std::filesystem::path& path, RawCalibration calibration, HotRepair repair,
    Development development, const DarklessOptions& darkless,
    FunctionRef<void()> while_unpacking = [] {});

/// The file developed into a 16-bit RGB frame of kind Raw, upright, without
/// calibration; `while_unpacking` as above. Any thread.
Result<core::Frame, RawError> decode_raw_frame(
    const std::filesystem::path& path, FunctionRef<void()> while_unpacking = [] {});

/// The frame with the master dark subtracted on the mosaic and its hot
/// photosites repaired; a sensor of another size fails. Any thread.
Result<core::Frame, RawError> decode_raw_with_dark(const std::filesystem::path& path,
                                                   const RawMasterDark& dark, HotRepair repair);

/// The frame with the map's photosites repaired on the mosaic; a sensor of
/// another size fails. Any thread.
Result<core::Frame, RawError> decode_raw_with_hot_map(const std::filesystem::path& path,
                                                      const RawHotMap& map);

/// The frame calibrated as above (or not at all), with the photosites that
/// stand out in this frame alone. Any thread.
Result<DarklessFrame, RawError> decode_raw_darkless(const std::filesystem::path& path,
                                                    RawCalibration calibration, FlashSearch search);

/// The median master dark of the first 64 raw darks, with the sensor size
/// it was made for; stops with its cancelled text when the flag is set.
/// Runs on the calling thread.
Result<RawMasterDark, RawError> build_raw_master_dark(std::span<const std::filesystem::path> darks,
                                                      const core::RunFlags& cancel);

/// The photosites that stand out in most of the lights sampled by
/// sample_frame_indices; stops with its cancelled text when the flag is set.
/// Runs on the calling thread.
Result<RawHotMap, RawError> hot_map_from_lights(std::span<const std::filesystem::path> lights,
                                                const core::RunFlags& cancel);

/// At most 24 indices spread evenly over 0 … n − 1, the first and the last
/// included. Never fails beyond std::bad_alloc.
std::vector<std::uint64_t> sample_frame_indices(std::uint64_t n);

}  // namespace lumivane::raw
