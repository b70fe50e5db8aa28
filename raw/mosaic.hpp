#pragma once
// What the pipeline reads of a decoded camera raw file: the sensor mosaic,
// its colour-filter pattern, levels and areas, the colour data, and the
// capture metadata. The decoder adapter (raw/decoder) fills these records;
// everything after it works on them alone.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/support/result.hpp"
#include "formats/orient.hpp"
#include "raw/buffers.hpp"
#include "raw/error.hpp"

namespace lumivane::raw {

/// The repair used after a master dark.
enum class HotRepair : std::uint8_t { Median = 0, Clamp = 1, Bayer = 2 };

/// The interpolation of the own development.
enum class DemosaicMode : std::uint8_t { Bilinear = 0, Malvar = 1, MalvarClamped = 2 };

/// A rectangle of photosites in sensor coordinates.
struct Rect {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool operator==(const Rect&) const = default;
};

/// True when the rectangle is not empty and lies inside a width × height
/// sensor, with no overflow on the way.
bool rect_inside(const Rect& rect, std::uint64_t width, std::uint64_t height) noexcept;

/// Side of the colour-filter table: every pattern the decoder knows repeats
/// within it (2 × 2 Bayer, 6 × 6 X-Trans, up to 8 × 2 for older layouts).
inline constexpr std::size_t kCfaTableSide = 48;

/// Colour indices of the table: 0 red, 1 green, 2 blue; anything else is a
/// colour the own development does not handle.
inline constexpr std::uint8_t kRed = 0;
inline constexpr std::uint8_t kGreen = 1;
inline constexpr std::uint8_t kBlue = 2;
inline constexpr std::uint8_t kOtherColour = 3;

/// The colour-filter pattern of a mosaic. The table is in sensor coordinates:
/// the photosite at (row, column) has colour at(row, column).
struct CfaPattern {
  std::string name;  ///< colour letters of one period, row by row, e.g. "RGGB"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<std::uint8_t, kCfaTableSide * kCfaTableSide> table{};

  std::uint8_t at(std::uint64_t row, std::uint64_t column) const noexcept {
    return table[(row % kCfaTableSide) * kCfaTableSide + column % kCfaTableSide];
  }
};

enum class Photometric : std::uint8_t { Cfa, Other };
enum class SampleFormat : std::uint8_t { U16, F32 };

/// One colour matrix of the camera: XYZ to camera, three values per camera
/// colour, row by row, for the EXIF light source `illuminant`.
struct ColourMatrix {
  std::uint16_t illuminant = 0;
  std::vector<float> values;
};

/// The decoded raw: the sensor mosaic and its description. The samples are
/// row by row, `components` per photosite, in the storage `format` names
/// (the other vector stays empty); a decode without pixels leaves both empty.
struct RawImage {
  std::uint64_t width = 0;   ///< sensor width in photosites
  std::uint64_t height = 0;  ///< sensor height in photosites
  std::uint32_t components = 1;
  SampleFormat format = SampleFormat::U16;
  MosaicSamples16 samples;
  std::vector<float, UninitAllocator<float>> float_samples;
  Photometric photometric = Photometric::Other;
  CfaPattern cfa;
  /// Per cell of the 2 × 2 cell at (row mod 2) × 2 + (column mod 2).
  std::array<float, 4> black_levels{};
  std::array<float, 4> white_levels{};
  std::optional<Rect> crop_area;
  std::optional<Rect> active_area;
  /// Multipliers for the camera colours, green 1.0; the first is NaN when the
  /// file records no white balance.
  std::array<float, 4> wb_coeffs{};
  std::vector<ColourMatrix> colour_matrices;
};

/// Capture data of the file's metadata, exactly as recorded.
struct RawMetadata {
  std::optional<std::string> date_time_original;  ///< EXIF 0x9003, untrimmed
  std::optional<std::string> create_date;         ///< EXIF 0x9004, untrimmed
  std::optional<std::uint32_t> iso;
  std::optional<float> exposure_s;           ///< absent for a zero denominator
  std::optional<float> aperture;             ///< absent for a zero denominator
  std::optional<std::uint16_t> orientation;  ///< the EXIF value, 1..8 when sane
};

/// Sensor row `y` of a one-component mosaic scaled to floats: each photosite
/// less its cell's black level, divided by the cell's white less black.
/// `src` and `dst` are one row long. The one scaling of the development.
void scale_mosaic_row(const std::uint16_t* src, float* dst, std::size_t length, std::uint64_t y,
                      const std::array<float, 4>& black,
                      const std::array<float, 4>& white) noexcept;

/// The active area when it is usable (non-empty and inside the sensor), else
/// the whole sensor. Never fails.
Rect usable_active_area(const RawImage& raw) noexcept;

/// The one output rectangle of a raw, used by the probe, the development and
/// the hot-site translation alike: the crop area when present, else the
/// active area when it is usable (non-empty and inside the sensor), else the
/// whole sensor. A rectangle that is empty or reaches beyond the sensor
/// fails with UnsupportedStructure. Any thread.
Result<Rect, RawError> output_rect(const RawImage& raw);

/// The orientation code of the metadata: EXIF 2..8 gives 1..7, anything else
/// (or nothing) Identity. Never fails.
formats::Orientation raw_orientation(const RawMetadata& metadata) noexcept;

/// Passes for one 16-bit component per photosite under a colour-filter
/// array; otherwise the Darks error "this raw is not a colour mosaic; darks
/// can only be subtracted before demosaicing". Any thread.
Result<void, RawError> check_mosaic(const RawImage& raw);

/// The decoded raw of image 0 with its pixels and without metadata, for the
/// master-dark and hot-map builders: Io when the file cannot be opened,
/// Decode with the decoder's text, or the check_mosaic error. Any thread.
Result<RawImage, RawError> load_raw_mosaic(const std::filesystem::path& path);

/// An error code of the camera-raw decoder.
struct DecoderError {
  int code = 0;
};

/// Decode with the decoder's own text for the error. Any thread.
RawError raw_error_from_decoder(DecoderError error);

}  // namespace lumivane::raw
