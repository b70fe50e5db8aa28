#pragma once
// A DNG writer for test fixtures, written over libtiff and never through the
// program's own readers, which these files exist to test. It writes the
// usual camera layout: directory 0 holds a small 8-bit preview (NewSubFileType
// 1) with the camera-wide tags and the Exif pointer, and the raw image sits in
// a SubIFD (NewSubFileType 0) as one uncompressed strip of 16-bit photosites.
// Little-endian, DNGVersion 1.4.0.0, DNGBackwardVersion 1.1.0.0.
//
// It can also write the broken and unreadable files the error paths need: a
// file cut short inside the raw samples, and raw structures that the camera-
// raw decoder of our builds does not read (float LinearRaw, deflate). Nor
// does it refuse what only a reader would (a picture under the 22 × 22
// photosites LibRaw needs, rectangles off the sensor), so readers' checks can
// be tested.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"

namespace lumivane::tools::dng {

/// The 2 × 2 Bayer layouts, named by their colours row by row from the
/// active area's top-left photosite.
enum class CfaPattern : std::uint8_t { Rggb, Bggr, Grbg, Gbrg };

/// "RGGB", "BGGR", "GRBG", "GBRG" and back (upper case only).
std::string_view cfa_name(CfaPattern pattern) noexcept;
std::optional<CfaPattern> parse_cfa(std::string_view name) noexcept;

/// The colour (0 red, 1 green, 2 blue) of the photosite in column x, row y,
/// counted from the active area's top-left corner.
std::uint8_t cfa_colour(CfaPattern pattern, std::uint32_t x, std::uint32_t y) noexcept;

/// A rectangle of photosites.
struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// An unsigned EXIF rational; a zero denominator is written as given, for
/// the readers' "absent when d = 0" paths.
struct Rational {
  std::uint32_t num = 1;
  std::uint32_t den = 1;
};

/// Common EXIF LightSource codes for CalibrationIlluminant1/2.
inline constexpr std::uint16_t kIlluminantA = 17;
inline constexpr std::uint16_t kIlluminantD65 = 21;
inline constexpr std::uint16_t kIlluminantD50 = 23;

/// One ColorMatrix (XYZ → camera, row by row, 3 values per camera colour: 9
/// for an RGB mosaic) with its calibration illuminant. The values go through
/// libtiff's float rationals, so about seven significant digits survive; any
/// count is written as given.
struct ColorMatrix {
  std::uint16_t illuminant = kIlluminantD65;
  std::vector<double> values;
};

/// XYZ (D65) → linear sRGB: a camera whose colours are sRGB's own, so a
/// development through it gives back the colours that were sampled.
std::vector<double> srgb_color_matrix();

/// The Exif directory; each field is written only when present.
struct ExifData {
  std::optional<std::string> date_time_original;  // 0x9003, "YYYY:MM:DD HH:MM:SS"
  std::optional<std::string> create_date;         // 0x9004 DateTimeDigitized
  std::optional<Rational> exposure_time;          // 0x829A, seconds
  std::optional<std::uint16_t> iso;               // 0x8827 ISOSpeedRatings
  std::optional<Rational> f_number;               // 0x829D
};

enum class PreviewEncoding : std::uint8_t {
  None,  // no preview: the raw image itself is directory 0
  Rgb,   // uncompressed 8-bit RGB strip
  Jpeg,  // one baseline JPEG stream (Compression 7, YCbCr), as cameras store it
};

/// The embedded preview: 8-bit interleaved R, G, B, stored like the raw
/// samples (the Orientation tag applies to both).
struct Preview {
  PreviewEncoding encoding = PreviewEncoding::Rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
  int jpeg_quality = 90;
};

/// What the raw directory holds.
enum class RawStructure : std::uint8_t {
  Cfa16,           // a colour mosaic, 16-bit unsigned, uncompressed
  LinearRaw16,     // three 16-bit samples per pixel (demosaiced raw), uncompressed
  LinearRawFloat,  // three 32-bit float samples (SampleFormat 3); values are the
                   // 16-bit samples divided by the white level
  DeflateCfa16,    // the mosaic deflate-compressed (Compression 8)
};

struct DngImage {
  /// Sensor size in photosites (pixels for LinearRaw), before any crop.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// Row by row; width × height samples for a mosaic, three times as many
  /// (interleaved) for LinearRaw.
  std::vector<std::uint16_t> samples;
  RawStructure structure = RawStructure::Cfa16;
  CfaPattern cfa = CfaPattern::Rggb;  // DNG places it at the active area's corner
  /// BlackLevel: one value (BlackLevelRepeatDim 1 × 1) or, for a mosaic, four
  /// per-cell values of the 2 × 2 cell, row by row from the active area's
  /// corner (2 × 2). LinearRaw repeats its one value for the three samples.
  std::vector<std::uint32_t> black_level = {0};
  std::uint32_t white_level = 65535;
  /// ActiveArea in sensor photosites; absent: the tag is not written. The
  /// rectangles are written as given, even when they leave the sensor, so
  /// readers' checks can be tested.
  std::optional<Rect> active_area;
  /// DefaultCropOrigin/Size, the origin relative to the active area as DNG
  /// defines it; absent: the tags are not written.
  std::optional<Rect> default_crop;
  /// ColorMatrix1 and ColorMatrix2 (at most two) with their illuminants.
  std::vector<ColorMatrix> color_matrices;
  /// AsShotNeutral, the camera's neutral per colour; absent: not written.
  std::optional<std::array<double, 3>> as_shot_neutral;
  /// Orientation of directory 0; any value is written as given (1 to 8 are
  /// EXIF's), so readers' handling of odd values can be tested.
  std::uint16_t orientation = 1;
  std::string make = "Skygen";
  std::string model = "Synthetic Sky";
  std::string unique_camera_model = "Skygen Synthetic Sky";
  ExifData exif;
  Preview preview;
  /// When set, the file is cut to this share (0 < share < 1) of the raw
  /// samples' bytes: everything before them is intact, the samples end early.
  std::optional<double> truncate_samples;
};

/// Writes `image` to `path`. What no file could hold is refused first (sizes
/// against the sample count, the black level count, more than two matrices,
/// the preview's size, the truncation share); the error says what is wrong.
/// On a failure after the file was opened, the partial file is removed.
Result<void> write_dng(const std::filesystem::path& path, const DngImage& image);

}  // namespace lumivane::tools::dng
