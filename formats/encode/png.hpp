#pragma once
// PNG export: an RGB image at 8 or 16 bits per sample written into an open
// file, its rows filtered and deflated in pieces on the pool and streamed out
// in order.

#include <cstdint>
#include <span>

#include "core/support/result.hpp"
#include "formats/encode/image_rows.hpp"
#include "formats/read.hpp"
#include "formats/stdio_file.hpp"

namespace lumivane::formats {

/// Writes the 16-bit RGB samples as a PNG (at 8 bits: the high byte of each)
/// into `out`, which is closed at the end on every path. Fails with
/// BufferLength before writing a byte, with Png for an image the format cannot hold or a
/// compression failure, or with Io when the file refuses bytes, its final flush or its close. Any
/// thread.
Result<void, FormatsError> write_png(FilePtr out, std::span<const std::uint16_t> samples,
                                     std::uint32_t width, std::uint32_t height, bool sixteen_bit);

/// The same for an image rendered a band at a time, each piece of the file
/// rendering its own rows: the whole image is never held at once. Fails as
/// above, without the buffer check.
Result<void, FormatsError> write_png(FilePtr out, const Rgb16Rows& image, bool sixteen_bit);

}  // namespace lumivane::formats
