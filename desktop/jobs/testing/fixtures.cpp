/*
 * Builds the input files and checks that job tests share. One group renders synthetic skies
 * through the skygen tools and writes them as real image files, singly or as a numbered series,
 * and a reader decodes files back to samples. A second group assembles PNG, JPEG, BMP and TIFF
 * bytes by hand, so that a tiny file can claim huge dimensions; format-specific builders produce
 * the bytes and one writer puts them on disk. Failures are raised as non-fatal test failures, so a
 * helper still returns a value after reporting one. The last two helpers read a pixel and compare
 * it within a tolerance.
 */
#include "desktop/jobs/testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "core/tests/test_images.hpp"
#include "formats/read.hpp"

namespace lumivane::jobs::testing {

namespace sky = tools::skygen;

sky::SkyParams raw_sky(std::uint32_t width, std::uint32_t height, std::uint32_t frames) {
  sky::SkyParams params;
  params.width = width;
  params.height = height;
  params.frames = frames;
  params.noise = sky::NoisePreset::Raw;
  params.star_density = 4000;
  return params;
}

sky::SkyModel make_sky(const sky::SkyParams& params) {
  auto made = sky::SkyModel::make(params);
  EXPECT_TRUE(made) << made.error();
  return std::move(made).value();
}

std::string write_image_file(const std::filesystem::path& path, const sky::Image16& image,
                             const sky::CaptureData& capture, const sky::WriteOptions& options) {
  auto written = sky::write_image(path, image, capture, options);
  EXPECT_TRUE(written) << written.error();
  return path.string();
}

// Each image is made and written before the next one is asked for. The index is not zero-padded,
// so "f10" sorts before "f2" by name: rely on the returned order, not on a directory listing. A
// count of 0 gives an empty list.
std::vector<std::string> write_series(const std::filesystem::path& dir, const std::string& stem,
                                      std::uint32_t count,
                                      const std::function<sky::Image16(std::uint32_t)>& image_of,
                                      const sky::WriteOptions& options,
                                      const sky::CaptureData& capture) {
  const std::string extension = "." + std::string(sky::file_extension(options.format));
  std::vector<std::string> paths;
  for (std::uint32_t i = 0; i < count; ++i) {
    paths.push_back(write_image_file(dir / (stem + std::to_string(i) + extension), image_of(i),
                                     capture, options));
  }
  return paths;
}

std::vector<std::uint16_t> read_samples(const std::filesystem::path& path) {
  auto frame = formats::load_frame_auto(path);
  EXPECT_TRUE(frame) << frame.error().text();
  // The expectation above does not stop the function, so a failed load has to be caught again here
  // before the frame is dereferenced.
  return frame ? core::testing::samples(*frame) : std::vector<std::uint16_t>{};
}

namespace {

using Bytes = std::vector<unsigned char>;

void put_be32(Bytes& out, std::uint32_t v) {
  // The shift must be signed: the loop ends when it drops from 0 to -8.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(v >> shift));
}

void put_le32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// The bitwise CRC-32 that PNG uses, lowest bit first, with all bits inverted at the start and the
// end.
std::uint32_t png_crc(const unsigned char* data, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// Takes the four type letters followed by the data, so the chunk must hold at least 4 bytes. The
// length field leaves the letters out while the CRC covers them: IHDR comes in as 17 bytes and is
// written with length 13.
void put_chunk(Bytes& out, Bytes chunk) {
  put_be32(out, static_cast<std::uint32_t>(chunk.size() - 4));
  out.insert(out.end(), chunk.begin(), chunk.end());
  put_be32(out, png_crc(chunk.data(), chunk.size()));
}

// A signature and whole IHDR, IDAT and IEND chunks, their CRCs right; the
// IDAT holds a few bytes, far from the pixels claimed.
Bytes png_header(std::uint32_t width, std::uint32_t height) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes chunk{'I', 'H', 'D', 'R'};
  put_be32(chunk, width);
  put_be32(chunk, height);
  chunk.insert(chunk.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, not interlaced
  put_chunk(out, std::move(chunk));
  put_chunk(out, {'I', 'D', 'A', 'T', 0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  put_chunk(out, {'I', 'E', 'N', 'D'});
  return out;
}

// A start marker and a baseline frame header of three components.
Bytes jpeg_header(std::uint16_t width, std::uint16_t height) {
  Bytes out{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08};
  // A JPEG frame header stores the height before the width, each high byte first.
  out.insert(
      out.end(),
      {static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height & 0xFF),
       static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width & 0xFF), 0x03});
  for (unsigned char id = 1; id <= 3; ++id) out.insert(out.end(), {id, 0x11, 0x00});
  // A scan header with no scan behind it.
  out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00,
                         0x3F, 0x00, 0xFF, 0xD9});
  return out;
}

// A file header and an info header of 24 bits a pixel, no pixels.
Bytes bmp_header(std::int32_t width, std::int32_t height) {
  Bytes out{'B', 'M'};
  // 54 is the 14-byte file header plus the 40-byte info header. It appears first as the file size,
  // then as the offset where pixels would begin.
  put_le32(out, 54);
  put_le32(out, 0);
  put_le32(out, 54);
  put_le32(out, 40);
  put_le32(out, static_cast<std::uint32_t>(width));
  // The cast keeps the bit pattern, so a negative height reaches the file as a signed field:
  // -2147483647 is stored as 0x80000001.
  put_le32(out, static_cast<std::uint32_t>(height));
  out.insert(out.end(), {1, 0, 24, 0});
  for (int i = 0; i < 6; ++i) put_le32(out, 0);
  return out;
}

void put_le16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v & 0xFF));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

// A little-endian TIFF of one strip of 8-bit RGB, the strip one byte long.
Bytes tiff_header(std::uint32_t width, std::uint32_t height) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  constexpr std::uint16_t kShort = 3;
  constexpr std::uint16_t kLong = 4;
  constexpr std::uint32_t kEntries = 10;
  // 8 bytes of file header, 2 of entry count, 10 entries of 12 bytes and 4 for the next-directory
  // link put this at 134, and the strip at 140. Adding an entry means changing kEntries, or both
  // offsets go wrong.
  constexpr std::uint32_t kBits = 8 + 2 + kEntries * 12 + 4;  // after the directory
  constexpr std::uint32_t kStrip = kBits + 6;
  // TIFF wants the tags in ascending order. Three 16-bit depths do not fit the 4-byte value field,
  // so tag 258 holds their offset instead.
  const Entry entries[kEntries] = {
      {256, kLong, 1, width}, {257, kLong, 1, height}, {258, kShort, 3, kBits},
      {259, kShort, 1, 1},    {262, kShort, 1, 2},     {273, kLong, 1, kStrip},
      {277, kShort, 1, 3},    {278, kLong, 1, height}, {279, kLong, 1, 1},
      {284, kShort, 1, 1},
  };
  Bytes out{'I', 'I', 42, 0};
  put_le32(out, 8);
  put_le16(out, kEntries);
  for (const Entry& e : entries) {
    put_le16(out, e.tag);
    put_le16(out, e.type);
    put_le32(out, e.count);
    put_le32(out, e.value);  // a short sits in the low half
  }
  // A zero link marks this as the last directory. The three depths and the single strip byte must
  // follow in this order to land on kBits and kStrip.
  put_le32(out, 0);
  for (int i = 0; i < 3; ++i) put_le16(out, 8);
  out.push_back(0x80);
  return out;
}

std::string write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  // Binary mode keeps newline bytes, such as those in the PNG signature, from being translated on
  // Windows.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << path;
  return path.string();
}

}  // namespace

std::string write_bmp_header(const std::filesystem::path& path, std::int32_t width,
                             std::int32_t height) {
  return write_bytes(path, bmp_header(width, height));
}

std::vector<std::string> write_huge_headers(const std::filesystem::path& dir,
                                            const std::string& stem) {
  // The BMP height is one short of the lowest 32-bit value, so a reader can still negate it
  // without overflow.
  return {write_bytes(dir / (stem + ".png"), png_header(100000, 100000)),
          write_bytes(dir / (stem + ".jpg"), jpeg_header(65500, 65500)),
          write_bytes(dir / (stem + ".bmp"), bmp_header(2147483647, -2147483647))};
}

std::string write_lying_header(const std::filesystem::path& dir, const std::string& stem,
                               core::SourceFormat kind, std::uint32_t width, std::uint32_t height) {
  // Clamping before narrowing keeps the claim large: 70000 becomes 65535, where a plain cast would
  // wrap to 4464.
  const auto side = [](std::uint32_t v) { return static_cast<std::uint16_t>(std::min(v, 65535u)); };
  switch (kind) {
    case core::SourceFormat::Png:
      return write_bytes(dir / (stem + ".png"), png_header(width, height));
    case core::SourceFormat::Jpeg:
      return write_bytes(dir / (stem + ".jpg"), jpeg_header(side(width), side(height)));
    case core::SourceFormat::Bmp:
      return write_bytes(dir / (stem + ".bmp"), bmp_header(static_cast<std::int32_t>(width),
                                                           static_cast<std::int32_t>(height)));
    case core::SourceFormat::Tiff:
      return write_bytes(dir / (stem + ".tif"), tiff_header(width, height));
    default: ADD_FAILURE() << "no lying header of that kind"; return {};
  }
}

Rgb pixel(const formats::Rgb8Image& image, std::uint32_t x, std::uint32_t y) {
  if (x >= image.width || y >= image.height) {
    ADD_FAILURE() << x << "," << y << " lies outside " << image.width << "x" << image.height;
    // Far enough from the 0 to 255 range that near() also rejects it against any real colour.
    return {-1000, -1000, -1000};
  }
  // Widening y first makes the arithmetic run in std::size_t. In an image 100 wide, x 2 and y 1
  // give (100 + 2) * 3 = 306.
  const std::size_t at = (std::size_t{y} * image.width + x) * 3;
  return {image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
}

::testing::AssertionResult near(const Rgb& got, const Rgb& want) {
  for (std::size_t c = 0; c < 3; ++c) {
    // The channels are ints, so the difference can go negative before abs. A difference of 40
    // passes and 41 fails.
    if (std::abs(got[c] - want[c]) > 40) {
      return ::testing::AssertionFailure()
             << "got " << got[0] << "," << got[1] << "," << got[2] << " want " << want[0] << ","
             << want[1] << "," << want[2];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace lumivane::jobs::testing
