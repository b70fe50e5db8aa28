#pragma once
// What is known of a camera raw file before it is developed: its size and
// capture data, its sensor, its orientation and the picture it embeds. None
// of these decodes the raw samples.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/frame.hpp"
#include "core/support/result.hpp"
#include "formats/orient.hpp"
#include "raw/error.hpp"
#include "raw/mosaic.hpp"

namespace lumivane::raw {

/// The sensor facts of a raw file.
struct RawMosaicInfo {
  std::uint64_t width = 0;  ///< sensor width in photosites, before any crop
  std::uint64_t height = 0;
  bool is_bayer = false;  ///< a colour-filter array of one of the Bayer layouts
  bool operator==(const RawMosaicInfo&) const = default;
};

/// The probe record of a raw file from its metadata and output rectangle:
/// the first date that starts with a digit, ISO, exposure, f-number, and the
/// rectangle's size as displayed. Never fails.
core::ImageProbe raw_image_probe(const std::filesystem::path& path, const RawMetadata& metadata,
                                 const Rect& output);

/// Sensor size and Bayer test from a decode without pixels. Io or Decode.
/// Any thread.
Result<RawMosaicInfo, RawError> probe_raw_mosaic(const std::filesystem::path& path);

/// The sensor (width, height) of probe_raw_mosaic; its errors unchanged.
Result<std::pair<std::uint64_t, std::uint64_t>, RawError> raw_sensor_info(
    const std::filesystem::path& path);

/// The orientation code of the file's metadata. Io or Decode. Any thread.
Result<formats::Orientation, RawError> read_raw_orientation(const std::filesystem::path& path);

/// The embedded picture, upright, as 8-bit RGB; nothing when the file embeds
/// none that can be read. Io or Decode for the file itself. Any thread.
Result<std::optional<formats::Rgb8Image>, RawError> raw_thumbnail(
    const std::filesystem::path& path);

/// The picture turned or mirrored by the orientation code, as the still
/// images are. Throws InvariantError when the samples do not match the size.
template <class T>
formats::RgbImage<T> orient_raw_image(formats::RgbImage<T> image, formats::Orientation code) {
  if (static_cast<std::uint8_t>(code) > 7) return image;
  return formats::apply_orientation(std::move(image), code);
}

}  // namespace lumivane::raw
