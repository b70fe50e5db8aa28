#pragma once
// Small image files made by the tests themselves: JPEG, PNG and TIFF through
// their libraries, BMP and TIFF/EXIF structures byte by byte.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/test_files.hpp"
#include "formats/orient.hpp"
#include "formats/tiff_meta.hpp"

namespace lumivane::formats::testing {

using Bytes = std::vector<std::uint8_t>;

using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

/// An interleaved test picture with a different value in every sample.
Rgb8Image pattern8(std::uint32_t width, std::uint32_t height);
Rgb16Image pattern16(std::uint32_t width, std::uint32_t height);
/// The same samples widened as v × 257.
Rgb16Image widen(const Rgb8Image& image);

/// The picture turned by the orientation table's own words, one step at a
/// time (a quarter turn, then the mirror), as the reference for our kernels.
Rgb16Image reference_orient(const Rgb16Image& image, Orientation code);

// ---- TIFF structures (EXIF blocks and TIFF metadata) built by hand ----

/// One directory entry: elements as numbers (RATIONAL: numerator and
/// denominator in turn), or text for ASCII (written as is, NUL included only
/// when part of `text`). `count` overrides the element count written.
struct RawEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::vector<std::uint64_t> numbers;
  std::string text;
  std::optional<std::uint32_t> count;
  std::optional<std::uint32_t> offset;  // value offset written instead of the real one
};
RawEntry ascii(std::uint16_t tag, const std::string& text);  // adds the NUL
RawEntry short_value(std::uint16_t tag, std::uint32_t v);
RawEntry long_value(std::uint16_t tag, std::uint32_t v);
RawEntry byte_value(std::uint16_t tag, std::uint32_t v);
RawEntry rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den);

/// A classic TIFF structure: header, first directory, optional Exif directory
/// (pointed to by tag 34665, added last to the first directory) and optional
/// second directory (the thumbnail's), values after the directories.
Bytes build_tiff(ByteOrder order, const std::vector<RawEntry>& ifd0,
                 const std::optional<std::vector<RawEntry>>& exif = std::nullopt,
                 const std::optional<std::vector<RawEntry>>& ifd1 = std::nullopt);

/// An APP1 payload: "Exif\0\0" and the TIFF bytes.
Bytes exif_app1(const Bytes& tiff);

// ---- Encoded pictures ----

struct JpegOptions {
  int quality = 95;
  bool subsample = false;  // 4:2:0 instead of 4:4:4
  bool progressive = false;
  bool grey = false;
  std::optional<Bytes> app1 = std::nullopt;  // written as an APP1 segment after SOI/JFIF
  int luma_h = 0;  // luma sampling factors, chroma 1 × 1; 0: as `subsample` says
  int luma_v = 0;
  int restart_rows = 0;
  bool arithmetic = false;
  bool scan_per_component = false;  // sequential, but one scan a component
  bool cmyk = false;                // inks C, M, Y from R, G, B and K from R xor B
  bool optimize = false;            // Huffman tables made for the picture
};
Bytes encode_jpeg(const Rgb8Image& image, const JpegOptions& options = {});

struct PngOptions {
  int bit_depth = 8;
  int color_type = 2;  // PNG_COLOR_TYPE_RGB
  bool interlaced = false;
};
/// `samples` per row: width × channels of the colour type, in bit_depth bits
/// (16-bit as numbers, packed lower depths as bytes ready to write).
Bytes encode_png(std::uint32_t width, std::uint32_t height,
                 const std::vector<std::uint16_t>& samples, const PngOptions& options,
                 const std::vector<std::uint8_t>& palette_rgb = {},
                 const std::vector<std::uint8_t>& trns = {});

struct TiffOptions {
  std::uint16_t bits = 8;
  std::uint16_t samples = 3;
  std::uint16_t photometric = 2;  // RGB
  std::uint16_t planar = 1;       // contiguous
  std::uint16_t compression = 1;  // none
  bool tiled = false;
  std::uint32_t rows_per_strip = 2;
  std::uint32_t tile = 16;
  std::optional<std::uint16_t> orientation;
  std::vector<std::uint16_t> colormap;  // 3 × 2^bits entries for palettes
  bool big_endian = false;
  bool jpeg_rgb = false;  // JPEG compression of YCbCr fed with RGB
};
/// Writes the samples (width × height × samples, interleaved) with libtiff.
void write_tiff(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                const std::vector<std::uint16_t>& samples, const TiffOptions& options);

/// A 24-bit BMP (bottom-up, or top-down with a negative height).
Bytes encode_bmp24(const Rgb8Image& image, bool top_down = false);

}  // namespace lumivane::formats::testing
