/*
 * Turns a raw image's rectangles, levels, white balance and colour matrix into one DemosaicInput
 * and wraps the samples that demosaic_image returns as an image. develop_raw first scales the raw
 * in place and then goes through develop_mosaic, which reads either sample format without changing
 * the raw. The colour transform is built in a fixed order: sRGB to camera, rows normalised, then
 * inverted. Structural mismatches come back as error results, while a missing matrix only leaves
 * the colour step out.
 */
#include "raw/develop.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "raw/decoder.hpp"

namespace lumivane::raw {
namespace {

constexpr std::uint16_t kD65 = 21;

// sRGB to XYZ, D65 white.
constexpr std::array<std::array<float, 3>, 3> kSrgbToXyz = {{
    {0.4124564f, 0.3575761f, 0.1804375f},
    {0.2126729f, 0.7151522f, 0.0721750f},
    {0.0193339f, 0.1191920f, 0.9503041f},
}};

// Multiplies the matrix, stored three values per camera channel, by kSrgbToXyz. With nine values,
// indices 9 to 11 are past the end, so the fourth row becomes zeros and adds nothing to the later
// inverse.
Matrix43 rgb_to_camera(const std::vector<float>& xyz_to_cam) {
  Matrix43 m{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t i = r * 3 + c;
      m[r][c] = i < xyz_to_cam.size() ? xyz_to_cam[i] : 0.0f;
    }
  }
  Matrix43 out{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < 3; ++k) sum += m[i][k] * kSrgbToXyz[k][j];
      out[i][j] = sum;
    }
  }
  return out;
}

}  // namespace

std::string_view illuminant_name(std::uint16_t illuminant) noexcept {
  switch (illuminant) {
    case 1: return "Daylight";
    case 2: return "Fluorescent";
    case 3: return "Tungsten";
    case 4: return "Flash";
    case 9: return "FineWeather";
    case 10: return "CloudyWeather";
    case 11: return "Shade";
    case 12: return "DaylightFluorescent";
    case 13: return "DaylightWhiteFluorescent";
    case 14: return "CoolWhiteFluorescent";
    case 15: return "WhiteFluorescent";
    case 17: return "A";
    case 18: return "B";
    case 19: return "C";
    case 20: return "D55";
    case 21: return "D65";
    case 22: return "D75";
    case 23: return "D50";
    case 24: return "IsoStudioTungsten";
    default: return "Unknown";
  }
}

bool illuminant_name_less(const ColourMatrix& a, const ColourMatrix& b) noexcept {
  // string_view compares bytes as unsigned chars, a prefix first.
  return illuminant_name(a.illuminant) < illuminant_name(b.illuminant);
}

// Makes sRGB white (1, 1, 1) give 1 in every channel with a non-zero sum: a row 2, 1, 1 becomes
// 0.5, 0.25, 0.25. With three channels the inverse therefore maps balanced white back to equal
// red, green and blue.
Matrix43 normalize_rows(Matrix43 m) noexcept {
  for (auto& row : m) {
    const float sum = row[0] + row[1] + row[2];
    if (sum != 0.0f) {
      for (float& v : row) v /= sum;
    } else {
      row.fill(0.0f);
    }
  }
  return m;
}

Matrix34 pseudo_inverse(const Matrix43& a) noexcept {
  std::array<std::array<float, 6>, 3> w{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < 4; ++k) sum += a[k][i] * a[k][j];
      w[i][j] = sum;
    }
    // The right half starts as the identity; once the elimination has turned the left half into
    // the identity, it holds the inverse of AᵀA.
    w[i][3 + i] = 1.0f;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // Copied first, because dividing the row overwrites w[i][i] before its later columns are
    // divided; factor below is copied for the same reason.
    const float pivot = w[i][i];
    for (float& v : w[i]) v /= pivot;
    for (std::size_t k = 0; k < 3; ++k) {
      if (k == i) continue;
      const float factor = w[k][i];
      for (std::size_t j = 0; j < 6; ++j) w[k][j] -= factor * w[i][j];
    }
  }
  Matrix34 out{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      float sum = 0.0f;
      // Indexing a as [j][k] multiplies by its transpose without building one.
      for (std::size_t k = 0; k < 3; ++k) sum += w[i][3 + k] * a[j][k];
      out[i][j] = sum;
    }
  }
  return out;
}

Rect neighbourhood_rect(const RawImage& raw, const Rect& output) noexcept {
  const Rect active = usable_active_area(raw);
  // Right and bottom edges are exclusive, so an output that reaches the active area's edge still
  // counts as inside.
  const bool inside = output.x >= active.x && output.y >= active.y &&
                      output.x + output.width <= active.x + active.width &&
                      output.y + output.height <= active.y + active.height;
  return inside ? active : Rect{0, 0, raw.width, raw.height};
}

std::optional<ColourParams> colour_params(const RawImage& raw) {
  std::vector<ColourMatrix> entries = raw.colour_matrices;
  if (entries.empty()) return std::nullopt;
  // Sorts a copy by name, so the fallback does not depend on the stored order: of codes 1
  // (Daylight) and 23 (D50), D50 comes first. Entries with equal names keep their order.
  std::stable_sort(entries.begin(), entries.end(), illuminant_name_less);
  const auto d65 = std::find_if(entries.begin(), entries.end(),
                                [](const ColourMatrix& e) { return e.illuminant == kD65; });
  const ColourMatrix& chosen = d65 != entries.end() ? *d65 : entries.front();
  // Values must form whole rows of three, and at most the four rows that rgb_to_camera reads.
  if (chosen.values.size() % 3 != 0 || chosen.values.size() > 12) return std::nullopt;
  ColourParams params;
  const Matrix34 inverse = pseudo_inverse(normalize_rows(rgb_to_camera(chosen.values)));
  params.cam_to_rgb = inverse;
  // A first coefficient that is not a number stands for no white balance, so the channels keep
  // their gains.
  if (std::isnan(raw.wb_coeffs[0])) {
    params.wb.fill(1.0f);
  } else {
    params.wb = raw.wb_coeffs;
  }
  return params;
}

Result<formats::Rgb16Image, RawError> develop_raw(RawImage& raw, DemosaicMode mode,
                                                  formats::Orientation code) {
  if (raw.photometric != Photometric::Cfa || raw.components != 1) {
    return err(RawError::unsupported_structure());
  }
  scale_to_unit(raw);
  if (raw.format != SampleFormat::F32) return err(RawError::unsupported_structure());
  return develop_mosaic(raw, mode, code);
}

Result<formats::Rgb16Image, RawError> develop_mosaic(const RawImage& raw, DemosaicMode mode,
                                                     formats::Orientation code) {
  if (raw.photometric != Photometric::Cfa || raw.components != 1) {
    return err(RawError::unsupported_structure());
  }
  const std::size_t photosites = raw.width * raw.height;
  const bool floats = raw.format == SampleFormat::F32;
  if ((floats ? raw.float_samples.size() : raw.samples.size()) != photosites) {
    return err(RawError::unsupported_structure());
  }
  auto output = output_rect(raw);
  if (!output) return err(std::move(output).error());
  const CfaPattern pattern = raw.cfa;  // the row tasks read this copy only
  DemosaicInput input;
  // BandRows uses the float mosaic whenever it is not empty, so levels are needed only for 16-bit
  // samples.
  if (floats) {
    input.mosaic = raw.float_samples;
  } else {
    input.samples = raw.samples;
    input.black_levels = raw.black_levels;
    input.white_levels = raw.white_levels;
  }
  input.stride = raw.width;
  input.output = *output;
  input.neighbourhood = neighbourhood_rect(raw, *output);
  // Points at a local, so input must not be kept beyond this call.
  input.pattern = &pattern;
  input.mode = mode;
  input.colour = colour_params(raw);
  // The samples come back already turned, so the image must carry the turned size.
  const formats::ImageSize size = formats::oriented_size(
      code, static_cast<std::uint32_t>(output->width), static_cast<std::uint32_t>(output->height));
  formats::Rgb16Image image;
  image.rgb = demosaic_image(input, code);
  image.width = size.width;
  image.height = size.height;
  return image;
}

}  // namespace lumivane::raw
