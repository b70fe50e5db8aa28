#pragma once
// The small window icon made from the large application icon when the
// program is built.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/support/result.hpp"

namespace lumivane::tools {

/// An 8-bit RGBA image, rows top to bottom, four bytes a pixel.
struct RgbaImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> pixels;
};

/// `source` shrunk to `side` × `side`: each pixel is the mean of the source
/// pixels it covers (rows and columns shared out as evenly as whole pixels
/// allow), rounded half up, and fully opaque whatever the source's alpha.
/// Fails when `side` is 0, the source is smaller than `side` either way or
/// its pixels do not fill width × height. Throws std::bad_alloc only.
Result<RgbaImage, std::string> shrink_opaque(const RgbaImage& source, std::size_t side);

}  // namespace lumivane::tools
