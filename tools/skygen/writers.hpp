#pragma once
// Image files of a synthetic series, written straight through libjpeg-turbo,
// libpng and libtiff (and a small BMP writer of our own, and DNG through
// tools/dng), never through the program's own image code, which these files
// exist to test. The EXIF block is built here too, kept to the capture data
// the program reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/result.hpp"
#include "tools/dng/dng_writer.hpp"
#include "tools/skygen/skygen.hpp"

namespace lumivane::tools::skygen {

enum class FileFormat : std::uint8_t { Jpeg, Png, Tiff8, Tiff16, Bmp, Dng };

/// "jpeg", "png", "tiff8", "tiff16", "bmp", "dng" and back.
std::string_view format_name(FileFormat format) noexcept;
std::optional<FileFormat> parse_format(std::string_view name) noexcept;
/// "jpg", "png", "tif", "bmp" or "dng".
std::string_view file_extension(FileFormat format) noexcept;

using Rational = dng::Rational;

/// "N/D".
std::string rational_text(Rational r);

/// Capture data as a camera records it.
struct CaptureData {
  std::string taken_at = "2024:08:12 22:30:00";  // DateTimeOriginal, "YYYY:MM:DD HH:MM:SS"
  Rational exposure{20, 1};                      // ExposureTime, seconds
  std::uint16_t iso = 1600;                      // ISOSpeedRatings
  Rational f_number{28, 10};                     // FNumber
  std::uint16_t orientation = 1;                 // Orientation, 1..8
};

/// `seconds` after `start`, both in the EXIF form "YYYY:MM:DD HH:MM:SS";
/// fails for a malformed start or a result outside the years 1..9999.
Result<std::string> capture_time(std::string_view start, std::int64_t seconds);

/// The EXIF data as a little-endian TIFF structure (what follows "Exif\0\0"
/// in a JPEG APP1 segment and what a PNG eXIf chunk holds): IFD0 with
/// Orientation and the Exif IFD pointer; the Exif IFD with ExposureTime,
/// FNumber, ISOSpeedRatings, ExifVersion and DateTimeOriginal.
std::vector<std::uint8_t> exif_block(const CaptureData& capture);

/// The capture data as the Exif fields a camera writes (no CreateDate).
dng::ExifData exif_data(const CaptureData& capture);

/// The Exif IFD alone, laid out to start at byte `offset` of a little-endian
/// TIFF file (its out-of-line values follow it).
std::vector<std::uint8_t> exif_ifd(const CaptureData& capture, std::uint32_t offset);

/// The pixels as the file stores them for an EXIF orientation: a viewer that
/// applies the tag to them shows `upright` again (codes 5 to 8 swap the sides).
Image16 stored_view(const Image16& upright, std::uint16_t orientation);

/// How a DNG frame is laid out on its sensor (dng_frames.hpp).
struct RawOptions {
  dng::CfaPattern cfa = dng::CfaPattern::Rggb;  // at the active area's corner
  std::vector<std::uint32_t> black = {512};     // one level, or four per 2 × 2 cell
  std::uint32_t white = 65535;
  std::uint32_t margin = 0;  // masked photosites on every side of the active area
  dng::PreviewEncoding preview = dng::PreviewEncoding::Rgb;
};

struct WriteOptions {
  WriteOptions(FileFormat f = FileFormat::Jpeg, int quality = 92, RawOptions r = {})
      : format(f), jpeg_quality(quality), raw(std::move(r)) {}

  FileFormat format;
  int jpeg_quality;  // also of a DNG's JPEG preview
  RawOptions raw;
};

/// Writes one frame; the pixels are given upright and stored for the
/// orientation of `capture` (BMP has no metadata and refuses any orientation
/// but 1). 8-bit formats take the nearest 8-bit value of each sample; DNG
/// samples its mosaic from the 16-bit values (dng_frames.hpp). On failure the
/// partial file is removed and the error names the path.
Result<void> write_image(const std::filesystem::path& path, const Image16& upright,
                         const CaptureData& capture, const WriteOptions& options);

}  // namespace lumivane::tools::skygen
