/*
 * Gives the fill tests a picture they can draw into pixel by pixel, then wraps its samples as the
 * accumulator of a finished lighten stack with matching size and frame count.
 */
#pragma once
// Small RGB pictures for the fill tests, and the lighten results holding them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/stack_records.hpp"

namespace lumivane::core::testing {

using Rgb = std::array<std::uint16_t, 3>;

struct Image {
  std::vector<std::uint16_t> rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  Image(std::uint32_t w, std::uint32_t h, std::uint16_t value)
      : rgb(std::size_t{w} * h * 3, value), width(w), height(h) {}

  // Samples lie row by row with the three channels interleaved: in a 96-wide image, (2, 1) channel
  // 1 is (96 + 2) × 3 + 1 = 295. Coordinates are not checked, so callers stay inside the image.
  std::uint16_t& sample(std::uint32_t x, std::uint32_t y, std::size_t c) {
    return rgb[(std::size_t{y} * width + x) * 3 + c];
  }
  std::uint16_t sample(std::uint32_t x, std::uint32_t y, std::size_t c) const {
    return rgb[(std::size_t{y} * width + x) * 3 + c];
  }
  Rgb pixel(std::uint32_t x, std::uint32_t y) const {
    return {sample(x, y, 0), sample(x, y, 1), sample(x, y, 2)};
  }
  void set(std::uint32_t x, std::uint32_t y, Rgb v) {
    for (std::size_t c = 0; c < 3; ++c) sample(x, y, c) = v[c];
  }
  void set(std::uint32_t x, std::uint32_t y, std::uint16_t v) { set(x, y, Rgb{v, v, v}); }
};

/// A lighten result of `frames` frames holding the picture.
inline StackResult lighten_result(const Image& image, std::uint64_t frames) {
  StackResult r;
  // Frames are numbered from 0, so the list length agrees with frames_stacked.
  for (std::uint64_t f = 0; f < frames; ++f) r.frames.push_back(f);
  r.frames_stacked = frames;
  r.accumulator = LightenValues{image.rgb};
  r.width = image.width;
  r.height = image.height;
  return r;
}

}  // namespace lumivane::core::testing
