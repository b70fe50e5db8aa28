#pragma once
// RGB → yuv420p for the H.264 writer: BT.601 in limited range (Y 16…235,
// Cb and Cr 16…240), each chroma sample from the mean of its 2 × 2 block.
// Integer arithmetic only, so the planes are the same on every machine.

#include <cstddef>
#include <cstdint>

namespace lumivane::video {

/// The three planes of one yuv420p picture; strides in bytes.
struct I420Planes {
  std::uint8_t* y = nullptr;
  std::uint8_t* u = nullptr;
  std::uint8_t* v = nullptr;
  std::ptrdiff_t y_stride = 0;
  std::ptrdiff_t u_stride = 0;
  std::ptrdiff_t v_stride = 0;
};

/// Converts `width` × `height` pixels of 8-bit RGB (rows `rgb_stride` bytes
/// apart) into `out`, which holds `width` × `height` luma samples and
/// ⌈width / 2⌉ × ⌈height / 2⌉ samples of each chroma plane. An odd last
/// column or row counts twice in its blocks. Never fails.
void rgb_to_i420(const std::uint8_t* rgb, std::ptrdiff_t rgb_stride, std::uint32_t width,
                 std::uint32_t height, const I420Planes& out) noexcept;

}  // namespace lumivane::video
