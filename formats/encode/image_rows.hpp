#pragma once
// An image an encoder takes a band of rows at a time. A 16-bit export of a
// large stack is rendered straight into each piece's own small buffer while
// the pieces are compressed, instead of into a whole-image copy first: the
// copy alone is a hundred megabytes of fresh pages to fault in and fill.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/support/function_ref.hpp"

namespace lumivane::formats {

/// Writes rows [y0, y1) of an RGB image, 16-bit samples interleaved, into
/// `out`, which holds exactly (y1 − y0) × width × 3 samples. Called from any
/// thread, concurrently for different rows.
using RenderRows = FunctionRef<void(std::uint32_t y0, std::uint32_t y1, std::span<std::uint16_t>)>;

/// The image: its size and its rows.
struct Rgb16Rows {
  std::uint32_t width;
  std::uint32_t height;
  RenderRows render;
};

/// The rows of an image held whole in memory, copied out; `samples` must
/// hold every row asked for.
struct SampleRows {
  std::span<const std::uint16_t> samples;
  std::uint32_t width;

  void operator()(std::uint32_t y0, std::uint32_t y1, std::span<std::uint16_t> out) const {
    const std::size_t stride = std::size_t{width} * 3;
    std::copy_n(samples.subspan(y0 * stride, (y1 - y0) * stride).begin(), (y1 - y0) * stride,
                out.begin());
  }
};

}  // namespace lumivane::formats
