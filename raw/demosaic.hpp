#pragma once
// The last step of the own development: the scaled mosaic interpolated into
// 16-bit sRGB samples, with white balance, the camera matrix, the highlight
// blend and the transfer curve applied per pixel.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "formats/orient.hpp"
#include "raw/mosaic.hpp"
#include "raw/transfer.hpp"

namespace lumivane::raw {

/// White balance and camera-to-sRGB transform of a development.
struct ColourParams {
  std::array<float, 4> wb{};  ///< the first three multiply red, green, blue
  /// Row i gives output channel i from camera channels 0..3; columns 0..2 used.
  std::array<std::array<float, 4>, 3> cam_to_rgb{};
};

/// Everything a development hands to the kernel. The mosaic holds
/// stride × (sensor height) values scaled to black 0, white 1 — or, when it
/// is empty, `samples` holds the 16-bit photosites, scaled by the levels as
/// scale_mosaic_row scales them while each band of rows is developed; the
/// neighbourhood lies inside the sensor and the output inside the
/// neighbourhood's sensor.
struct DemosaicInput {
  std::span<const float> mosaic;
  std::span<const std::uint16_t> samples;
  std::array<float, 4> black_levels{};
  std::array<float, 4> white_levels{};
  std::uint64_t stride = 0;
  Rect neighbourhood;
  Rect output;
  const CfaPattern* pattern = nullptr;
  DemosaicMode mode = DemosaicMode::Bilinear;
  std::optional<ColourParams> colour;
};

/// Whether the pattern is one of the four Bayer layouts with period 2 over
/// its top-left 6 × 6 photosites. Never fails.
bool is_bayer_cfa(const CfaPattern& pattern) noexcept;

/// Fills one output row (output width × 3 samples, R, G, B) of the image
/// from the float mosaic. `bayer` is is_bayer_cfa of the pattern, tested once
/// by the caller. Throws InvariantError when the row does not fit the output
/// or the input holds no float mosaic.
void demosaic_rows(std::uint64_t row, std::span<std::uint16_t> out, const DemosaicInput& input,
                   bool bayer);

/// The whole output, output width × height × 3 samples, turned by `code` as
/// orient_raw_image would turn it (each row goes straight to its place);
/// bands of rows run on the shared pool, each scaling the 16-bit rows it
/// reads when the input holds those. Any thread.
std::vector<std::uint16_t> demosaic_image(
    const DemosaicInput& input, formats::Orientation code = formats::Orientation::Identity);

}  // namespace lumivane::raw
