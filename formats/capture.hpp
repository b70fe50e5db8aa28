#pragma once
// Capture data of a photo (time, ISO, exposure, f-number, orientation), read
// from the EXIF block of JPEG files and the first directories of TIFF files
// without decoding pixels.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/frame.hpp"
#include "formats/orient.hpp"

namespace lumivane::formats {

class ExifData;

/// Capture data of one photo; missing values stay absent, the orientation
/// stays Identity.
struct CaptureInfo {
  std::optional<std::string> taken_at;
  std::optional<std::uint32_t> iso;
  std::optional<float> exposure_s;
  std::optional<float> aperture;
  Orientation orientation = Orientation::Identity;

  bool operator==(const CaptureInfo&) const = default;
};

/// The capture data of the file at `path`, read the way its kind says (EXIF
/// for Jpeg, tiff_meta for Tiff, nothing for Png, Bmp and Raw). Never fails:
/// whatever cannot be read is absent. Any thread.
CaptureInfo read_capture_info(const std::filesystem::path& path, core::SourceFormat kind);

/// The capture data of a parsed EXIF block (primary image only). Never fails;
/// any thread.
CaptureInfo capture_from_exif(const ExifData& exif);

/// `text` trimmed of Unicode white space, or nothing when that is empty or
/// does not begin with an ASCII digit. Never fails; any thread.
std::optional<std::string> checked_datetime(std::string_view text);

}  // namespace lumivane::formats
