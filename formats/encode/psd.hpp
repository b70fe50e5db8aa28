#pragma once
// PSD export (Photoshop document, version 1): one flat RGB composite at 8 or
// 16 bits per channel, no layers, one resolution resource. Written byte by
// byte: raw planes at 16 bits, PackBits rows at 8.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/support/result.hpp"
#include "formats/read.hpp"
#include "formats/stdio_file.hpp"

namespace lumivane::formats {

/// The largest side of a version-1 document.
inline constexpr std::uint32_t kPsdMaxSide = 30000;

/// Writes the 16-bit RGB samples as a PSD (at 8 bits: the high byte of each)
/// into `out`, which is closed at the end on every path. Fails with TooLarge
/// (a side of 0 or above 30000) or BufferLength before writing a byte, or
/// with Io when the file refuses bytes, its flush or its close. Any thread.
Result<void, FormatsError> write_psd(FilePtr out, std::span<const std::uint16_t> samples,
                                     std::uint32_t width, std::uint32_t height, bool sixteen_bit);

/// The 28 bytes of the resolution resource: 72 pixels per inch both ways.
/// Never fails; any thread.
std::array<std::uint8_t, 28> psd_resolution_block() noexcept;

/// The most bytes packbits_channel_row writes for a row of `width` pixels.
/// Never fails; any thread.
std::size_t packbits_row_capacity(std::size_t width) noexcept;

/// PackBits of one channel of one row of RGB samples (their high bytes) into
/// `out`, cleared first; `scratch` holds one byte per pixel. Throws
/// InvariantError when `row` is not scratch.size() × 3 samples or the channel
/// is above 2. Any thread.
void packbits_channel_row(std::span<const std::uint16_t> row, unsigned channel,
                          std::span<std::uint8_t> scratch, std::vector<std::uint8_t>& out);

}  // namespace lumivane::formats
