#pragma once
// TIFF export: one little-endian RGB image at 8 or 16 bits per sample, built
// in memory through libtiff.

#include <cstdint>
#include <span>
#include <vector>

#include "core/support/result.hpp"
#include "formats/read.hpp"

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

}  // namespace lumivane::formats
