#pragma once
// Small RGB test images for the calibration and repair tests.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/frame.hpp"

namespace lumivane::core::testing {

/// Every sample `value`.
inline Frame even_sky(std::uint32_t w, std::uint32_t h, std::uint16_t value) {
  return Frame(std::vector<std::uint16_t>(std::size_t{w} * h * 3, value), w, h, SourceFormat::Png);
}

/// 1000 where x + y is even, 1010 where it is odd, in every channel. Each
/// interior pixel's 8 neighbours split 4 : 4, so its residual against their
/// middle is 15 in R + G + B and the noise level is 15 × 1.4826.
inline Frame checkerboard(std::uint32_t w, std::uint32_t h) {
  Frame f = even_sky(w, h, 1000);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if ((x + y) % 2 == 1) {
        for (std::size_t c = 0; c < 3; ++c) f.rgb()[(std::size_t{y} * w + x) * 3 + c] = 1010;
      }
    }
  }
  return f;
}

inline constexpr float kCheckerboardSigma = 15.0f * 1.4826f;

using Rgb = std::array<std::uint16_t, 3>;

inline Rgb pixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * f.width() + x) * 3;
  return {f.rgb()[i], f.rgb()[i + 1], f.rgb()[i + 2]};
}

inline void set_pixel(Frame& f, std::uint32_t x, std::uint32_t y, Rgb v) {
  const std::size_t i = (std::size_t{y} * f.width() + x) * 3;
  for (std::size_t c = 0; c < 3; ++c) f.rgb()[i + c] = v[c];
}

inline void set_pixel(Frame& f, std::uint32_t x, std::uint32_t y, std::uint16_t v) {
  set_pixel(f, x, y, Rgb{v, v, v});
}

inline std::uint32_t index_of(const Frame& f, std::uint32_t x, std::uint32_t y) {
  return y * f.width() + x;
}

/// The frame's samples, to compare a frame before and after.
inline std::vector<std::uint16_t> samples(const Frame& f) {
  return {f.rgb().begin(), f.rgb().end()};
}

/// The frame as a JPEG's decode would give it: every sample taken down to a
/// multiple of 257, an 8-bit value widened.
inline Frame jpeg_like(const Frame& f) {
  std::vector<std::uint16_t> rgb = samples(f);
  for (std::uint16_t& v : rgb) v = static_cast<std::uint16_t>(v / 257 * 257);
  return Frame(std::move(rgb), f.width(), f.height(), SourceFormat::Jpeg);
}

/// The largest of each pixel's three samples, in row order.
inline std::vector<std::uint16_t> brightest_of(const Frame& f) {
  const auto rgb = f.rgb();
  std::vector<std::uint16_t> out(rgb.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = std::max({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
  }
  return out;
}

/// The same of a jpeg_like frame as narrow bytes, each value / 257.
inline std::vector<std::uint8_t> narrow_brightest_of(const Frame& f) {
  std::vector<std::uint8_t> out;
  for (const std::uint16_t v : brightest_of(f)) out.push_back(static_cast<std::uint8_t>(v / 257));
  return out;
}

}  // namespace lumivane::core::testing
