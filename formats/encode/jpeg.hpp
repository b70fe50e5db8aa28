#pragma once
// Every JPEG the program writes: previews, thumbnails, video frames, stored
// melt states and the exported image. Baseline JPEG through libjpeg-turbo
// with the standard quantisation tables scaled by the quality.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/support/result.hpp"
#include "formats/encode/image_rows.hpp"
#include "formats/read.hpp"
#include "formats/stdio_file.hpp"

namespace lumivane::formats {

/// The largest side libjpeg-turbo accepts.
inline constexpr std::uint32_t kJpegMaxSide = 65500;

/// Baseline JPEG of 8-bit RGB; quality clamped to 1..100; 4:2:0 chroma below
/// quality 90, 4:4:4 from 90. Fails with TooLarge (a side above 65500) or Jpeg
/// (a buffer other than width × height × 3 bytes, a zero side, the encoder's
/// own errors). Any thread, many at once.
Result<std::vector<std::uint8_t>, FormatsError> encode_jpeg(std::span<const std::uint8_t> rgb,
                                                            std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::uint8_t quality);

/// encode_jpeg with 4:2:2 chroma at any quality. Fails as encode_jpeg; any thread.
Result<std::vector<std::uint8_t>, FormatsError> encode_jpeg_422(std::span<const std::uint8_t> rgb,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint8_t quality);

/// encode_jpeg of the high bytes of 16-bit RGB samples (taken row by row, so
/// no 8-bit copy of the image is made). Fails as encode_jpeg; any thread.
Result<std::vector<std::uint8_t>, FormatsError> encode_jpeg_rgb16(
    std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality);

/// encode_jpeg_rgb16 of an image given by its rows, which are rendered on
/// the shared pool a band at a time as the encoder takes them, so no copy of
/// the whole image is made; the same bytes as encode_jpeg_rgb16 of all its
/// samples. Fails as encode_jpeg; any thread.
Result<std::vector<std::uint8_t>, FormatsError> encode_jpeg_rgb16(const Rgb16Rows& image,
                                                                  std::uint8_t quality);

/// The most bytes an APP1 segment's body can hold.
inline constexpr std::size_t kMostApp1Bytes = 65533;

/// encode_jpeg_rgb16 of rendered rows, written into `out` as it is
/// compressed, with `app1`, when not empty, as the body of an APP1 segment
/// right behind the JFIF segment; `out` is closed at the end on every path.
/// Fails as encode_jpeg, also for a body above kMostApp1Bytes, or with Io when
/// the file refuses bytes, its final flush or its close; the system's error
/// number is then also stored in `refused_errno` when given. Any thread.
Result<void, FormatsError> write_jpeg_rgb16(FilePtr out, const Rgb16Rows& image,
                                            std::uint8_t quality,
                                            std::span<const std::uint8_t> app1,
                                            int* refused_errno = nullptr);

/// The same from samples held whole, refused as encode_jpeg_rgb16 refuses
/// them; `out` is closed on every path. Any thread.
Result<void, FormatsError> write_jpeg_rgb16(FilePtr out, std::span<const std::uint16_t> samples,
                                            std::uint32_t width, std::uint32_t height,
                                            std::uint8_t quality,
                                            std::span<const std::uint8_t> app1,
                                            int* refused_errno = nullptr);

/// An upright JPEG thumbnail of an image file, fitted into `edge`. Fails with
/// the loader's, the resizer's or the encoder's error. Any thread, many at once.
Result<std::vector<std::uint8_t>, FormatsError> thumbnail_jpeg_from_path(
    const std::filesystem::path& path, std::uint32_t edge, std::uint8_t quality);

/// A JPEG thumbnail of an 8-bit RGB picture, fitted into `edge`. Fails with
/// the resizer's or the encoder's error. Any thread, many at once.
Result<std::vector<std::uint8_t>, FormatsError> thumbnail_jpeg_from_rgb8(
    std::vector<std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, std::uint32_t edge,
    std::uint8_t quality);

}  // namespace lumivane::formats
