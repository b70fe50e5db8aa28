#pragma once
// TIFF export: one little-endian RGB image at 8 or 16 bits per sample, made
// through libtiff in memory or straight into a file.

#include <cstdint>
#include <span>
#include <vector>

#include "core/support/result.hpp"
#include "formats/encode/image_rows.hpp"
#include "formats/read.hpp"
#include "formats/stdio_file.hpp"

namespace lumivane::formats {

/// The compression of an exported TIFF, by the export's index; none uses no
/// predictor either.
enum class TiffCompression : std::uint8_t { None = 0, Deflate = 1, Lzw = 2 };

/// A whole TIFF file of the 16-bit RGB samples, at 16 bits or at 8 (the high
/// byte of each sample). Fails with Tiff: a sample count other than
/// width × height × 3, a zero side, an unknown compression, or libtiff's own
/// error. Any thread.
Result<std::vector<std::uint8_t>, FormatsError> encode_tiff(std::span<const std::uint16_t> samples,
                                                            std::uint32_t width,
                                                            std::uint32_t height, bool sixteen_bit,
                                                            TiffCompression compression);

/// The same file written into `out` as it is made, each strip rendering its
/// own rows, so neither the image nor the file is ever held whole; `out` is
/// closed at the end on every path. Fails with Tiff as above (the sample
/// count aside), or with Io when the file refuses bytes, its final flush or
/// its close; the system's error number is then also stored in
/// `refused_errno` when given. Any thread.
Result<void, FormatsError> write_tiff(FilePtr out, const Rgb16Rows& image, bool sixteen_bit,
                                      TiffCompression compression, int* refused_errno = nullptr);

/// The same from samples held whole, refused as encode_tiff refuses them
/// before a byte is written (`out` is closed then too).
Result<void, FormatsError> write_tiff(FilePtr out, std::span<const std::uint16_t> samples,
                                      std::uint32_t width, std::uint32_t height, bool sixteen_bit,
                                      TiffCompression compression, int* refused_errno = nullptr);

}  // namespace lumivane::formats
