#pragma once
// Orientation codes (EXIF Orientation minus 1) and the turns and mirrors they
// stand for. Decoders place each decoded row straight into its turned
// position, so no extra whole-image pass is needed; apply_orientation does the
// same for an image that is already in memory.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumivane::formats {

/// What to do to a decoded image so that it shows upright; the value is the
/// EXIF Orientation minus 1.
enum class Orientation : std::uint8_t {
  Identity = 0,    // EXIF 1 or none
  MirrorX = 1,     // EXIF 2: mirror left-right
  Rotate180 = 2,   // EXIF 3
  MirrorY = 3,     // EXIF 4: mirror top-bottom
  Transpose = 4,   // EXIF 5: 90° clockwise, then mirror left-right
  Rotate90 = 5,    // EXIF 6: 90° clockwise
  Transverse = 6,  // EXIF 7: 270° clockwise, then mirror left-right
  Rotate270 = 7,   // EXIF 8: 270° clockwise
};

/// The orientation argument of loaders and probes: a code, or nothing for
/// "read the code from the file's own metadata".
using OrientationArg = std::optional<Orientation>;
inline constexpr OrientationArg kOrientationFromFile = std::nullopt;

/// The code for an EXIF Orientation value: v − 1 for 2..8, Identity otherwise.
/// Never fails; any thread.
Orientation orientation_from_exif(std::uint32_t exif_value) noexcept;

/// True for the codes that trade width and height (quarter turns). Throws
/// InvariantError for a value outside 0..7; any thread.
bool swaps_sides(Orientation code);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

/// The displayed size of a width × height image under `code`. Throws
/// InvariantError for a value outside 0..7; any thread.
ImageSize oriented_size(Orientation code, std::uint32_t width, std::uint32_t height);

/// Writes source row `y` of a width × height interleaved RGB image into its
/// place in `dest`, the turned image (oriented_size, same sample count).
/// Throws InvariantError when a span is too short or the code is outside
/// 0..7; any thread, also on disjoint rows of one destination at once.
template <class T>
void place_row(Orientation code, std::uint32_t width, std::uint32_t height, std::uint32_t y,
               std::span<const T> row, std::span<T> dest);

/// Writes the `count` source rows starting at row `y` (contiguous in `rows`)
/// into their places in `dest`. For quarter turns the rows go out together,
/// so each destination row receives one run of `count` pixels instead of
/// single pixels. Throws InvariantError as place_row; any thread, also on
/// disjoint rows of one destination at once.
template <class T>
void place_rows(Orientation code, std::uint32_t width, std::uint32_t height, std::uint32_t y,
                std::uint32_t count, std::span<const T> rows, std::span<T> dest);

/// Source rows handed to place_rows at a time by the loaders.
inline constexpr std::uint32_t kPlaceRowsBlock = 16;

/// An interleaved RGB image of 8- or 16-bit samples.
template <class T>
struct RgbImage {
  std::vector<T> rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using Rgb8Image = RgbImage<std::uint8_t>;
using Rgb16Image = RgbImage<std::uint16_t>;

/// The image turned or mirrored by `code`; Identity hands it back without a
/// copy. Throws InvariantError when rgb is not width × height × 3 samples or
/// the code is outside 0..7; any thread (rows run on the shared pool).
template <class T>
RgbImage<T> apply_orientation(RgbImage<T> image, Orientation code);

}  // namespace lumivane::formats
