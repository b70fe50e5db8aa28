#pragma once
// In-memory mosaics for the kernel tests: a decoded raw built directly, with
// its pattern, levels and colour data, and no file or decoder involved.

#include <cstdint>
#include <functional>
#include <string_view>

#include "raw/demosaic.hpp"
#include "raw/mosaic.hpp"

namespace lumivane::raw::testing {

/// A pattern of period width × height given by its letters row by row
/// (R, G, B; any other letter is a fourth colour), repeated over the table.
inline CfaPattern pattern_of(std::string_view letters, std::uint32_t width, std::uint32_t height) {
  CfaPattern p;
  p.name = std::string(letters);
  p.width = width;
  p.height = height;
  for (std::size_t r = 0; r < kCfaTableSide; ++r) {
    for (std::size_t c = 0; c < kCfaTableSide; ++c) {
      const char letter = letters[(r % height) * width + c % width];
      p.table[r * kCfaTableSide + c] = letter == 'R'   ? kRed
                                       : letter == 'G' ? kGreen
                                       : letter == 'B' ? kBlue
                                                       : kOtherColour;
    }
  }
  return p;
}

/// A 2 × 2 pattern such as "RGGB".
inline CfaPattern bayer(std::string_view letters) { return pattern_of(letters, 2, 2); }

/// A 16-bit colour mosaic whose photosite (x, y) holds value(x, y, colour).
inline RawImage mosaic_raw(
    std::uint64_t width, std::uint64_t height, const CfaPattern& pattern,
    const std::function<std::uint16_t(std::uint64_t, std::uint64_t, std::uint8_t)>& value) {
  RawImage raw;
  raw.width = width;
  raw.height = height;
  raw.components = 1;
  raw.format = SampleFormat::U16;
  raw.photometric = Photometric::Cfa;
  raw.cfa = pattern;
  raw.black_levels = {0, 0, 0, 0};
  raw.white_levels = {65535, 65535, 65535, 65535};
  raw.wb_coeffs = {1, 1, 1, 1};
  raw.samples.resize(width * height);
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      raw.samples[y * width + x] = value(x, y, pattern.at(y, x));
    }
  }
  return raw;
}

/// The identity camera: cam_to_rgb holds the identity in its first three
/// columns, white balance 1.
inline ColourParams identity_colour() {
  ColourParams p;
  p.wb = {1, 1, 1, 1};
  p.cam_to_rgb = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
  return p;
}

/// A float mosaic of width × height with the kernel input around it: the
/// whole sensor as neighbourhood and output.
struct FloatMosaic {
  std::vector<float> values;
  CfaPattern pattern;
  DemosaicInput input() const {
    DemosaicInput in;
    in.mosaic = values;
    in.stride = width;
    in.neighbourhood = Rect{0, 0, width, height};
    in.output = in.neighbourhood;
    in.pattern = &pattern;
    return in;
  }
  float& at(std::uint64_t x, std::uint64_t y) { return values[y * width + x]; }
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

inline FloatMosaic float_mosaic(std::uint64_t width, std::uint64_t height, CfaPattern pattern,
                                float fill) {
  return FloatMosaic{std::vector<float>(width * height, fill), std::move(pattern), width, height};
}

/// The 16-bit sample the kernel writes for a linear value.
inline std::uint16_t sample_of(float linear) {
  const float v = srgb_transfer(linear) * 65535.0f;
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(v + 0.5f);
}

}  // namespace lumivane::raw::testing
