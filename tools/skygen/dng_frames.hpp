#pragma once
// Camera raw frames of a synthetic series: the linear 16-bit render sampled
// into a Bayer mosaic as a sensor would record it, written as DNG through
// tools/dng. The sensor is the stored (not upright) frame, optionally ringed
// by masked photosites; the active area is the frame itself and also the
// default crop, so a reader's output rectangle is the frame, pixel for pixel.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/support/result.hpp"
#include "tools/dng/dng_writer.hpp"
#include "tools/skygen/skygen.hpp"
#include "tools/skygen/writers.hpp"

namespace lumivane::tools::skygen {

/// The levels are usable: one or four black levels, each below the white
/// level, a white level of 1 to 65535 and a margin of at most 1000; the
/// error says what is wrong.
Result<void> check_raw_options(const RawOptions& raw);

/// The sensor size for a stored frame: the frame plus the margin on each side.
std::uint32_t sensor_side(std::uint32_t frame_side, const RawOptions& raw) noexcept;

/// The mosaic, sensor row by row: a photosite of the active area takes the
/// sample of its CFA colour at its pixel, plus its cell's black level,
/// clipped at the white level; a masked photosite holds its cell's black
/// level. Cells and colours count from the active area's corner.
std::vector<std::uint16_t> sample_mosaic(const Image16& stored, const RawOptions& raw);

/// The embedded preview: the stored frame averaged over square blocks so that
/// its longer side is at most 256 pixels, the black-free range up to the
/// white level stretched by a square root to 8 bits.
dng::Preview make_preview(const Image16& stored, const RawOptions& raw, int jpeg_quality);

/// The whole file: mosaic, levels, active area and crop, sRGB colour matrices
/// for illuminants A and D65, AsShotNeutral 1 1 1, the capture's orientation
/// and EXIF data, and the preview.
dng::DngImage dng_frame(const Image16& stored, const CaptureData& capture, const RawOptions& raw,
                        int jpeg_quality);

/// Writes one frame whose pixels are already stored for the orientation of
/// `capture`; fails for a frame under 22 × 22 pixels (the least the
/// camera-raw decoder reads) or past 65535 photosites a side with the margin.
Result<void> write_dng_frame(const std::filesystem::path& path, const Image16& stored,
                             const CaptureData& capture, const RawOptions& raw, int jpeg_quality);

}  // namespace lumivane::tools::skygen
