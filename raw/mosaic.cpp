/*
 * Validates and interprets a decoded raw for the steps after it: which rectangle to output, how
 * samples scale to floats, and whether the file is a mosaic that darks can be subtracted from. The
 * area functions all rest on rect_inside, and load_raw_mosaic chains open, unpack and check,
 * stopping at the first error.
 */
#include "raw/mosaic.hpp"

#include "raw/decoder.hpp"

namespace lumivane::raw {

bool rect_inside(const Rect& rect, std::uint64_t width, std::uint64_t height) noexcept {
  if (rect.width == 0 || rect.height == 0) return false;
  // Compares with the space left instead of adding x and width, whose sum could wrap; the first
  // test keeps the subtraction from wrapping.
  if (rect.x > width || rect.width > width - rect.x) return false;
  return rect.y <= height && rect.height <= height - rect.y;
}

void scale_mosaic_row(const std::uint16_t* src, float* dst, std::size_t length, std::uint64_t y,
                      const std::array<float, 4>& black,
                      const std::array<float, 4>& white) noexcept {
  const std::size_t cell_row = (y % 2) * 2;
  const float b0 = black[cell_row];
  const float b1 = black[cell_row + 1];
  const float r0 = white[cell_row] - b0;
  const float r1 = white[cell_row + 1] - b1;
  // Even and odd columns each have one black and one range. With black 500 and white 4500, a
  // sample of 1000 gives 0.125; nothing is clamped, so samples below black turn negative.
  for (std::size_t x = 0; x < length; x += 2) dst[x] = (static_cast<float>(src[x]) - b0) / r0;
  for (std::size_t x = 1; x < length; x += 2) dst[x] = (static_cast<float>(src[x]) - b1) / r1;
}

Rect usable_active_area(const RawImage& raw) noexcept {
  if (raw.active_area && rect_inside(*raw.active_area, raw.width, raw.height)) {
    return *raw.active_area;
  }
  return Rect{0, 0, raw.width, raw.height};
}

Result<Rect, RawError> output_rect(const RawImage& raw) {
  // An unusable active area falls back to the whole sensor, but a recorded crop is taken as it
  // stands and fails the next check if it does not fit.
  const Rect output = raw.crop_area.value_or(usable_active_area(raw));
  if (!rect_inside(output, raw.width, raw.height)) return err(RawError::unsupported_structure());
  // Sizes are handed on as 32-bit widths and heights.
  if (output.width > UINT32_MAX || output.height > UINT32_MAX) {
    return err(RawError::unsupported_structure());
  }
  return output;
}

formats::Orientation raw_orientation(const RawMetadata& metadata) noexcept {
  return formats::orientation_from_exif(metadata.orientation.value_or(1));
}

Result<void, RawError> check_mosaic(const RawImage& raw) {
  if (raw.components != 1 || raw.photometric != Photometric::Cfa ||
      raw.format != SampleFormat::U16) {
    return err(RawError::darks(
        "this raw is not a colour mosaic; darks can only be subtracted before demosaicing"));
  }
  return Ok{};
}

Result<RawImage, RawError> load_raw_mosaic(const std::filesystem::path& path) {
  auto decoder = RawDecoder::open(path, DecoderOptions{.metadata = false});
  if (!decoder) return err(std::move(decoder).error());
  auto raw = decoder->unpack();
  if (!raw) return raw;
  if (auto checked = check_mosaic(*raw); !checked) return err(std::move(checked).error());
  return raw;
}

}  // namespace lumivane::raw
