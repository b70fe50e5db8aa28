// TIFF export: every compression and depth decodes back exactly through
// libtiff, with the layout and tags the export promises.
#include "formats/encode/tiff.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "core/support/parallel.hpp"
#include "formats/tests/encode_fixture.hpp"
#include "formats/tiff_handles.hpp"
#include "formats/tiff_meta.hpp"

namespace lumivane::formats {
namespace encode_tiff_tests {

using namespace testing_support;

std::vector<std::uint16_t> noise_samples(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint16_t> v(std::size_t{w} * h * 3);
  std::uint32_t x = 99;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<std::uint16_t>(x >> 16);
  }
  v[0] = 0x12FF;  // keeps 0x12 at 8 bits
  return v;
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, samples = 0, photometric = 0, planar = 0, compression = 0;
  std::vector<std::uint8_t> pixels;  // the scanlines as stored
  std::vector<std::uint8_t> raw;     // the strips as stored, concatenated
};

Decoded decode(const std::vector<std::uint8_t>& bytes) {
  TempDir dir;
  write_bytes(dir / "image.tif", bytes);
  const TiffPtr tif(TIFFOpen((dir / "image.tif").c_str(), "r"));
  Decoded d;
  if (!tif) {
    ADD_FAILURE() << "libtiff cannot open the file";
    return d;
  }
  TIFF* t = tif.get();
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &d.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &d.height);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &d.bits);
  TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &d.photometric);
  TIFFGetField(t, TIFFTAG_PLANARCONFIG, &d.planar);
  TIFFGetField(t, TIFFTAG_COMPRESSION, &d.compression);
  const tmsize_t line = TIFFScanlineSize(t);
  d.pixels.resize(static_cast<std::size_t>(line) * d.height);
  for (std::uint32_t y = 0; y < d.height; ++y) {
    EXPECT_EQ(TIFFReadScanline(t, d.pixels.data() + y * line, y, 0), 1);
  }
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(TIFFRawStripSize(t, s)));
    EXPECT_GE(TIFFReadRawStrip(t, s, strip.data(), static_cast<tmsize_t>(strip.size())), 0);
    d.raw.insert(d.raw.end(), strip.begin(), strip.end());
  }
  return d;
}

// The Predictor tag as the first directory stores it; 1 (none) when absent.
std::uint32_t predictor_in_file(const std::vector<std::uint8_t>& bytes) {
  MemoryTiffSource source(bytes);
  const std::uint32_t first = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24;
  const auto entries = read_tiff_ifd(source, ByteOrder::Little, first);
  if (!entries) return 0;
  for (const TiffEntry& e : *entries) {
    if (e.tag == TIFFTAG_PREDICTOR) return e.value[0] | e.value[1] << 8;
  }
  return PREDICTOR_NONE;
}

// What the samples look like in the file: little-endian 16-bit, or high bytes.
std::vector<std::uint8_t> stored_form(const std::vector<std::uint16_t>& samples, bool sixteen) {
  std::vector<std::uint8_t> out;
  for (const std::uint16_t s : samples) {
    if (sixteen) out.push_back(static_cast<std::uint8_t>(s));
    out.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return out;
}

struct Codec {
  TiffCompression index;
  std::uint16_t tag;
};

TEST(EncodeTiff, DecodesBackExactlyForEveryCompressionAndDepth) {
  const Codec codecs[] = {{TiffCompression::None, COMPRESSION_NONE},
                          {TiffCompression::Deflate, COMPRESSION_ADOBE_DEFLATE},
                          {TiffCompression::Lzw, COMPRESSION_LZW}};
  // 300 × 200 at 16 bits spans several strips.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {37, 23}, {300, 200}};
  for (const Codec& codec : codecs) {
    for (const bool sixteen : {false, true}) {
      for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(::testing::Message() << "compression " << int(codec.index) << ", "
                                          << (sixteen ? 16 : 8) << " bits, " << w << "x" << h);
        const auto samples = noise_samples(w, h);
        auto bytes = encode_tiff(samples, w, h, sixteen, codec.index);
        ASSERT_TRUE(bytes.ok()) << bytes.error().text();
        // Classic little-endian TIFF.
        ASSERT_GE(bytes->size(), 8u);
        EXPECT_EQ((*bytes)[0], 'I');
        EXPECT_EQ((*bytes)[1], 'I');
        EXPECT_EQ((*bytes)[2], 42);
        EXPECT_EQ((*bytes)[3], 0);
        const Decoded d = decode(*bytes);
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        EXPECT_EQ(d.bits, sixteen ? 16 : 8);
        EXPECT_EQ(d.samples, 3);
        EXPECT_EQ(d.photometric, PHOTOMETRIC_RGB);
        EXPECT_EQ(d.planar, PLANARCONFIG_CONTIG);
        EXPECT_EQ(d.compression, codec.tag);
        EXPECT_EQ(predictor_in_file(*bytes), PREDICTOR_NONE);
        EXPECT_EQ(d.pixels, stored_form(samples, sixteen));
        if (codec.index == TiffCompression::None) {
          EXPECT_EQ(d.raw, d.pixels) << "uncompressed strips hold the samples exactly";
        }
      }
    }
  }
}

// Deflate strips are compressed side by side, several waves of them for a
// large image: the file decodes exactly and does not depend on the pool.
TEST(EncodeTiff, DeflateStripsCompressedInParallelMakeTheSameFileOnAnyPool) {
  const std::uint32_t w = 1200, h = 1200;  // 8.6 MB at 16 bits: over 30 strips
  const auto samples = noise_samples(w, h);
  for (const bool sixteen : {false, true}) {
    SCOPED_TRACE(sixteen ? "16 bits" : "8 bits");
    std::vector<std::uint8_t> files[2];
    const std::size_t pools[] = {1, 8};
    for (int k = 0; k < 2; ++k) {
      GlobalPool pool(pools[k]);
      auto bytes = encode_tiff(samples, w, h, sixteen, TiffCompression::Deflate);
      ASSERT_TRUE(bytes.ok()) << bytes.error().text();
      files[k] = std::move(bytes).value();
    }
    EXPECT_EQ(files[0], files[1]);
    EXPECT_EQ(decode(files[1]).pixels, stored_form(samples, sixteen));
  }
}

TEST(EncodeTiff, RefusesBadInputBeforeEncoding) {
  const std::vector<std::uint16_t> six(6);
  const std::pair<Result<std::vector<std::uint8_t>, FormatsError>, const char*> cases[] = {
      {encode_tiff(six, 2, 2, true, TiffCompression::Deflate),
       "tiff error: Input data slice is undersized for provided dimensions"},
      {encode_tiff(six, 1, 1, false, TiffCompression::None),
       "tiff error: Input data slice is oversized for provided dimensions"},
      {encode_tiff({}, 0, 4, false, TiffCompression::None),
       "tiff error: image has a zero width or height"},
      {encode_tiff(six, 2, 1, false, static_cast<TiffCompression>(3)),
       "tiff error: unknown compression index 3"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().text(), text);
  }
}

// The rows of `samples`, copied out as a piece asks for them; a request out
// of the image or into a buffer of the wrong size is noted, not served.
struct CheckedRows {
  const std::vector<std::uint16_t>* samples;
  std::uint32_t width, height;
  std::atomic<bool>* bad_request;

  void operator()(std::uint32_t y0, std::uint32_t y1, std::span<std::uint16_t> out) const {
    const std::size_t stride = std::size_t{width} * 3;
    if (y0 >= y1 || y1 > height || out.size() != (y1 - y0) * stride) {
      *bad_request = true;
      return;
    }
    std::copy_n(samples->begin() + static_cast<std::ptrdiff_t>(y0 * stride), out.size(),
                out.begin());
  }
};

// Written into a file as it is made, from the samples or from rows rendered
// by each strip: the very file encode_tiff makes, on any pool. At 1200
// columns a strip holds 36 rows of 16 bits or 72 of 8, so 150 rows make
// several strips at either depth, the last one short.
TEST(WriteTiff, StreamsTheFileEncodeTiffMakesFromSamplesOrRows) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {37, 23}, {1200, 150}};
  TempDir dir;
  const auto path = dir / "streamed.tif";
  for (const TiffCompression compression :
       {TiffCompression::None, TiffCompression::Deflate, TiffCompression::Lzw}) {
    for (const bool sixteen : {false, true}) {
      for (const auto& [w, h] : sizes) {
        const auto samples = noise_samples(w, h);
        auto expected = encode_tiff(samples, w, h, sixteen, compression);
        ASSERT_TRUE(expected.ok()) << expected.error().text();
        for (const std::size_t threads : {1, 8}) {
          SCOPED_TRACE(::testing::Message()
                       << "compression " << int(compression) << ", " << (sixteen ? 16 : 8)
                       << " bits, " << w << "x" << h << ", " << threads << " threads");
          GlobalPool pool(threads);
          std::atomic<bool> bad_request{false};
          const CheckedRows rows{&samples, w, h, &bad_request};
          auto from_rows = write_tiff(FilePtr(std::fopen(path.c_str(), "wb")),
                                      Rgb16Rows{w, h, rows}, sixteen, compression);
          ASSERT_TRUE(from_rows.ok()) << from_rows.error().text();
          EXPECT_FALSE(bad_request);
          EXPECT_EQ(read_bytes(path), *expected);
          auto from_samples = write_tiff(FilePtr(std::fopen(path.c_str(), "wb")), samples, w, h,
                                         sixteen, compression);
          ASSERT_TRUE(from_samples.ok()) << from_samples.error().text();
          EXPECT_EQ(read_bytes(path), *expected);
        }
      }
    }
  }
}

TEST(WriteTiff, RefusesBadInputBeforeWritingAByte) {
  TempDir dir;
  const auto path = dir / "refused.tif";
  const std::vector<std::uint16_t> six(6);
  struct Case {
    std::vector<std::uint16_t> samples;
    std::uint32_t w, h;
    TiffCompression compression;
    const char* text;
  };
  const Case cases[] = {
      {six, 2, 2, TiffCompression::Deflate,
       "tiff error: Input data slice is undersized for provided dimensions"},
      {six, 1, 1, TiffCompression::None,
       "tiff error: Input data slice is oversized for provided dimensions"},
      {{}, 0, 4, TiffCompression::None, "tiff error: image has a zero width or height"},
      {six, 2, 1, static_cast<TiffCompression>(3), "tiff error: unknown compression index 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int refused = 0;
    auto r = write_tiff(FilePtr(std::fopen(path.c_str(), "wb")), c.samples, c.w, c.h, true,
                        c.compression, &refused);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(read_bytes(path).empty());
  }
}

// A file that refuses the bytes fails the export with the system's reason,
// whether it refuses while the strips go out or only at the final flush.
TEST(WriteTiff, ReportsAFileThatRefusesTheBytes) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{4, 4}, {700, 700}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    FilePtr full(std::fopen("/dev/full", "wb"));
    if (!full) GTEST_SKIP() << "/dev/full is not available";
    std::setvbuf(full.get(), nullptr, _IOFBF, 8192);
    int refused = 0;
    const auto r = write_tiff(std::move(full), noise_samples(w, h), w, h, true,
                              TiffCompression::Deflate, &refused);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), FormatsError::io_errno(ENOSPC).text());
    EXPECT_EQ(refused, ENOSPC);
  }
}

}  // namespace encode_tiff_tests
}  // namespace lumivane::formats
