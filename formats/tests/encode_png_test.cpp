// PNG export: 8- and 16-bit files decode back exactly through libpng, carry
// only the chunks the export promises, and report every failure.
#include "formats/encode/png.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/support/parallel.hpp"
#include "formats/encode/deflate_blocks.hpp"
#include "formats/png_handles.hpp"
#include "formats/tests/encode_fixture.hpp"

namespace lumivane::formats {
namespace encode_png_tests {

using testing_support::full_disk;
using testing_support::MemoryOut;

std::vector<std::uint16_t> noise_samples(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint16_t> v(std::size_t{w} * h * 3);
  for (auto& s : v) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<std::uint16_t>(seed >> 16);
  }
  return v;
}

// ---------------------------------------------------- reading back

struct PngFile {
  std::uint32_t width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  std::vector<std::uint8_t> rows;  // unfiltered, as stored (16-bit big-endian)
};

struct MemoryIn {
  const std::vector<std::uint8_t>* bytes;
  std::size_t pos;
};

extern "C" void read_from_memory(png_structp png, png_bytep out, std::size_t n) {
  auto* in = static_cast<MemoryIn*>(png_get_io_ptr(png));
  if (in->pos + n > in->bytes->size()) png_error(png, "truncated");
  std::memcpy(out, in->bytes->data() + in->pos, n);
  in->pos += n;
}

bool read_png(png_structp png, png_infop info, MemoryIn* in, PngFile* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, in, read_from_memory);
  png_read_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->depth = png_get_bit_depth(png, info);
  out->colour = png_get_color_type(png, info);
  out->interlace = png_get_interlace_type(png, info);
  const std::size_t stride = png_get_rowbytes(png, info);
  out->rows.resize(stride * out->height);
  for (std::uint32_t y = 0; y < out->height; ++y)
    png_read_row(png, &out->rows[y * stride], nullptr);
  png_read_end(png, nullptr);
  return true;
}

PngFile decode(const std::vector<std::uint8_t>& bytes) {
  const PngReadHandle handle(nullptr, nullptr, nullptr);
  MemoryIn in{&bytes, 0};
  PngFile out;
  const bool ok = handle.ok() && read_png(handle.png(), handle.info(), &in, &out);
  EXPECT_TRUE(ok) << "libpng cannot read the file";
  return out;
}

struct Chunk {
  std::string type;
  std::uint32_t length;
};

std::vector<Chunk> chunks_of(const std::vector<std::uint8_t>& b) {
  std::vector<Chunk> chunks;
  for (std::size_t pos = 8; pos + 12 <= b.size();) {
    const std::uint32_t len =
        std::uint32_t{b[pos]} << 24 | b[pos + 1] << 16 | b[pos + 2] << 8 | b[pos + 3];
    chunks.push_back({std::string(b.begin() + pos + 4, b.begin() + pos + 8), len});
    pos += 12 + len;
  }
  return chunks;
}

std::vector<std::uint8_t> stored_form(const std::vector<std::uint16_t>& samples, bool sixteen) {
  std::vector<std::uint8_t> out;
  for (const std::uint16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(s >> 8));
    if (sixteen) out.push_back(static_cast<std::uint8_t>(s));
  }
  return out;
}

std::vector<std::uint8_t> written(const std::vector<std::uint16_t>& samples, std::uint32_t w,
                                  std::uint32_t h, bool sixteen) {
  MemoryOut out;
  const auto r = write_png(out.take(), samples, w, h, sixteen);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return out.bytes();
}

// ------------------------------------------------------------ tests

TEST(WritePng, DecodesBackExactlyAtBothDepths) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {37, 23}, {256, 3}};
  for (const bool sixteen : {false, true}) {
    for (const auto& [w, h] : sizes) {
      SCOPED_TRACE(::testing::Message() << (sixteen ? 16 : 8) << " bits, " << w << "x" << h);
      auto samples = noise_samples(w, h, w * 7 + h);
      samples[0] = 0x12FF;  // 0x12 at 8 bits
      const auto bytes = written(samples, w, h, sixteen);
      const PngFile png = decode(bytes);
      EXPECT_EQ(png.width, w);
      EXPECT_EQ(png.height, h);
      EXPECT_EQ(png.depth, sixteen ? 16 : 8);
      EXPECT_EQ(png.colour, PNG_COLOR_TYPE_RGB);
      EXPECT_EQ(png.interlace, PNG_INTERLACE_NONE);
      EXPECT_EQ(png.rows, stored_form(samples, sixteen));
    }
  }
}

// An image of several deflate pieces, compressed side by side, is one valid
// stream: it decodes exactly, and the file does not depend on the pool.
TEST(WritePng, PiecesCompressedInParallelMakeTheSameFileOnAnyPool) {
  const std::uint32_t w = 1100, h = 700;  // 4.6 MB of rows at 16 bits: three pieces
  for (const bool sixteen : {false, true}) {
    SCOPED_TRACE(sixteen ? "16 bits" : "8 bits");
    auto samples = noise_samples(w, h, 11);
    // A smooth half, so that the filters and the window both matter.
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
      samples[i] = static_cast<std::uint16_t>((i / 3) % w * 50);
    }
    std::vector<std::uint8_t> files[2];
    const std::size_t pools[] = {1, 8};
    for (int k = 0; k < 2; ++k) {
      GlobalPool pool(pools[k]);
      files[k] = written(samples, w, h, sixteen);
    }
    EXPECT_EQ(files[0], files[1]);
    EXPECT_EQ(decode(files[1]).rows, stored_form(samples, sixteen));
  }
}

TEST(WritePng, StoresSixteenBitSamplesMostSignificantByteFirst) {
  const std::vector<std::uint16_t> pixel = {0x1234, 0x0000, 0xFFFF};
  EXPECT_EQ(decode(written(pixel, 1, 1, true)).rows,
            (std::vector<std::uint8_t>{0x12, 0x34, 0x00, 0x00, 0xFF, 0xFF}));
}

// Incompressible 16-bit noise of about 2.9 MB must be split into IDAT chunks
// of at most 1 MiB; nothing but IHDR, IDAT and IEND is written.
TEST(WritePng, WritesOnlyTheCoreChunksWithBoundedIdat) {
  const auto samples = noise_samples(700, 700, 5);
  const auto chunks = chunks_of(written(samples, 700, 700, true));
  ASSERT_GE(chunks.size(), 5u);
  EXPECT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.back().type, "IEND");
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].type, "IDAT");
    EXPECT_LE(chunks[i].length, 1048576u);
  }
}

// ------------------------------------------------ the joined stream

// The whole zlib stream inflated in one go, or nothing when zlib refuses it.
std::optional<std::vector<std::uint8_t>> inflate_all(const std::vector<std::uint8_t>& stream,
                                                     std::size_t expected) {
  std::vector<std::uint8_t> out(expected + 1);
  uLongf length = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &length, stream.data(), static_cast<uLong>(stream.size())) != Z_OK) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::vector<std::uint8_t> piece_data(const char* kind, std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  const std::string k = kind;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    if (k == "noise") v[i] = static_cast<std::uint8_t>(seed >> 24);
    if (k == "ramp") v[i] = static_cast<std::uint8_t>(i / 7 + (seed >> 30));
    if (k == "text") v[i] = static_cast<std::uint8_t>("night sky "[i % 10]);
  }
  return v;
}

// Pieces end on every bit position of their last byte, as stored, fixed and
// dynamic blocks, empty or not; joined, they must always be one stream that
// zlib inflates back to all the data, its check value included.
TEST(ZlibPieces, JoinedPiecesInflateBackToAllTheData) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::size_t>> pieces;
  };
  std::vector<Case> cases = {
      {"one piece", {{"ramp", 5000}}},
      {"empty pieces", {{"text", 0}, {"ramp", 300}, {"text", 0}}},
      {"stored, fixed and dynamic blocks",
       {{"noise", 200000}, {"text", 3}, {"ramp", 400000}, {"noise", 17}}},
  };
  Case sweep{"short pieces of every length", {}};
  for (std::size_t n = 1; n <= 48; ++n) sweep.pieces.emplace_back(n % 3 == 0 ? "noise" : "ramp", n);
  cases.push_back(sweep);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZlibCompressor deflate;
    ZlibPieces check;
    const auto head = ZlibPieces::header();
    std::vector<std::uint8_t> stream(head.begin(), head.end());
    std::vector<std::uint8_t> all;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const auto data =
          piece_data(c.pieces[i].first, c.pieces[i].second, static_cast<std::uint32_t>(i));
      auto piece = deflate.piece(data, i + 1 == c.pieces.size());
      ASSERT_TRUE(piece.ok()) << piece.error();
      stream.insert(stream.end(), piece->begin(), piece->end());
      check.add_checked(ZlibPieces::adler_of(data), data.size());
      all.insert(all.end(), data.begin(), data.end());
    }
    const auto trailer = check.trailer();
    stream.insert(stream.end(), trailer.begin(), trailer.end());
    EXPECT_EQ(inflate_all(stream, all.size()), all);
  }
}

TEST(WritePng, RefusesAWrongSampleCountBeforeWriting) {
  MemoryOut out;
  const std::vector<std::uint16_t> samples(1000);
  const auto r = write_png(out.take(), samples, 20, 20, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FormatsError::Kind::BufferLength);
  EXPECT_EQ(r.error().text(), "pixel buffer length 1000 does not match 20x20x3");
  EXPECT_TRUE(out.bytes().empty());
}

// A small file sits in the write buffer until the end: losing it there must
// not pass for success. A large one fails while its rows are written.
TEST(WritePng, ReportsAFileThatRefusesTheBytes) {
  if (!full_disk()) GTEST_SKIP() << "/dev/full is not available";
  const std::string want = FormatsError::io_errno(ENOSPC).text();
  const auto small = noise_samples(4, 4, 1);
  auto r = write_png(full_disk(), small, 4, 4, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), want);
  const auto large = noise_samples(700, 700, 2);
  r = write_png(full_disk(), large, 700, 700, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), want);
}

TEST(WritePng, RefusesAnImageWithoutPixels) {
  MemoryOut out;
  const auto r = write_png(out.take(), {}, 0, 5, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FormatsError::Kind::Png);
  EXPECT_EQ(r.error().text(), "png error: Invalid IHDR data");
  EXPECT_TRUE(out.bytes().empty());
}

// Each piece renders its own rows: the file is the one the whole samples
// make, on any pool, and every request lies in the image and fills exactly
// the buffer it is given.
TEST(WritePng, RowsRenderedByThePiecesMakeTheFileOfTheWholeSamples) {
  const std::uint32_t w = 1100, h = 700;  // three pieces at 16 bits
  const auto samples = noise_samples(w, h, 23);
  const std::size_t stride = std::size_t{w} * 3;
  std::atomic<bool> bad_request{false};
  const auto render = [&](std::uint32_t y0, std::uint32_t y1, std::span<std::uint16_t> out) {
    if (y0 >= y1 || y1 > h || out.size() != (y1 - y0) * stride) {
      bad_request = true;
      return;
    }
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(y0 * stride), out.size(),
                out.begin());
  };
  for (const bool sixteen : {false, true}) {
    const std::vector<std::uint8_t> expected = written(samples, w, h, sixteen);
    for (const std::size_t threads : {1, 8}) {
      SCOPED_TRACE(::testing::Message()
                   << (sixteen ? 16 : 8) << " bits, " << threads << " threads");
      GlobalPool pool(threads);
      MemoryOut out;
      const auto r = write_png(out.take(), Rgb16Rows{w, h, render}, sixteen);
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(out.bytes(), expected);
      EXPECT_FALSE(bad_request);
    }
  }
  MemoryOut empty;
  const auto r = write_png(empty.take(), Rgb16Rows{0, 5, render}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "png error: Invalid IHDR data");
  EXPECT_TRUE(empty.bytes().empty());
}

}  // namespace encode_png_tests
}  // namespace lumivane::formats
