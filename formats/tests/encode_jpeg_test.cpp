// JPEG encoding: quality clamp, quantisation tables, chroma subsampling, the
// size limit, error texts and thumbnails.
#include "formats/encode/jpeg.hpp"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/convert.hpp"
#include "formats/encode/exif.hpp"
#include "formats/read.hpp"
#include "formats/resize.hpp"
#include "formats/tests/encode_fixture.hpp"

namespace lumivane::formats {
namespace encode_jpeg_tests {

using namespace testing_support;

// ------------------------------------------------- reading a header back

struct JpegHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Sampling factors by component: index 0 is luma, 1 and 2 are the two chroma planes.
  std::array<int, 3> h{}, v{};
  std::array<std::uint16_t, 64> luma{}, chroma{};  // natural order
};

// `mgr` has to stay the first member: libjpeg hands back a pointer to it, and test_error_exit
// casts that pointer to the whole struct to reach `jump`.
struct TestErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, and its default one ends the process. Jumping to
// the setjmp in read_header turns a broken file into an ordinary test failure. The jump is valid
// only while read_header is still running.
extern "C" void test_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<TestErrors*>(cinfo->err)->jump, 1);
}

// Kept apart from header_of so that the longjmp crosses no C++ object with a destructor. `cinfo`
// and `errors` belong to the caller and outlive the jump, so the caller can still destroy the
// decoder after a false return. jpeg_mem_src keeps the pointer instead of copying, so `data` must
// stay alive while the decoder reads.
bool read_header(jpeg_decompress_struct* cinfo, TestErrors* errors, const std::uint8_t* data,
                 std::size_t size) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(cinfo, TRUE);
  return true;
}

// Reads the header without decoding pixels. A file that libjpeg rejects gives a non-fatal test
// failure and an all-zero JpegHeader, so the caller's own comparisons run and fail as well.
JpegHeader header_of(const std::vector<std::uint8_t>& jpeg) {
  jpeg_decompress_struct cinfo{};
  TestErrors errors{};
  // The error manager must be in place before jpeg_create_decompress, which may already report
  // through it. jpeg_std_error fills in the whole table, so error_exit is replaced after it, not
  // before.
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = test_error_exit;
  JpegHeader out;
  const bool ok = read_header(&cinfo, &errors, jpeg.data(), jpeg.size());
  if (ok) {
    out.width = cinfo.image_width;
    out.height = cinfo.image_height;
    // Expects three components here and quantisation tables in slots 0 and 1 below; a greyscale
    // JPEG would not fit this reader.
    for (int c = 0; c < 3; ++c) {
      out.h[c] = cinfo.comp_info[c].h_samp_factor;
      out.v[c] = cinfo.comp_info[c].v_samp_factor;
    }
    // libjpeg keeps quantval in natural order although the file stores the tables in zigzag order,
    // so the values compare directly with kLuma and kChroma.
    for (int i = 0; i < 64; ++i) {
      out.luma[i] = cinfo.quant_tbl_ptrs[0]->quantval[i];
      out.chroma[i] = cinfo.quant_tbl_ptrs[1]->quantval[i];
    }
  }
  // Runs after success and failure alike. `cinfo` starts zeroed, so destroying it is fine even if
  // the error came before the decoder was set up.
  jpeg_destroy_decompress(&cinfo);
  EXPECT_TRUE(ok) << "the encoded bytes are not a readable JPEG";
  return out;
}

// The example tables of the JPEG standard (ITU-T T.81 Annex K, K.1 and K.2),
// in natural order.
constexpr std::array<int, 64> kLuma = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChroma = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Expected table for quality `q`, using libjpeg's scaling rule in integer arithmetic. For the base
// value 16: q = 25 gives s = 200 and (3200 + 50) / 100 = 32; q = 50 gives s = 100 and leaves 16; q
// = 90 gives s = 20 and 370 / 100 = 3. `q` must be from 1 to 100, since 0 would divide by zero.
std::array<std::uint16_t, 64> scaled(const std::array<int, 64>& base, int q) {
  const int s = q < 50 ? 5000 / q : 200 - 2 * q;
  std::array<std::uint16_t, 64> out{};
  for (int i = 0; i < 64; ++i) {
    // Both ends of the clamp matter. At q = 100, s is 0 and each entry would come out as 0, an
    // invalid divisor, so it becomes 1. At q = 1, s is 5000 and 16 would become 800, more than the
    // 8-bit entries of a baseline table can hold, so it becomes 255.
    out[i] = static_cast<std::uint16_t>(std::clamp((base[i] * s + 50) / 100, 1, 255));
  }
  return out;
}

// Red grows with x, green with y and blue along the diagonal, so swapped axes or channels change
// the picture. Blue wraps after 255: a 64x40 image reaches only 63 + 39 = 102 and stays smooth,
// while a 400x300 one has sharp edges.
std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> v(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = (std::size_t{y} * w + x) * 3;
      v[i] = static_cast<std::uint8_t>(x * 255 / w);
      v[i + 1] = static_cast<std::uint8_t>(y * 255 / h);
      v[i + 2] = static_cast<std::uint8_t>((x + y) % 256);
    }
  }
  return v;
}

// ------------------------------------------------------------- settings

struct QualityCase {
  // `asked` goes to the encoder; `used` is the quality whose tables must appear in the file.
  int asked;
  int used;
  int luma_h, luma_v;  // 2×2 is 4:2:0, 1×1 is 4:4:4
};

// The pairs 0/1 and 255/100 pin the clamp at both ends. 89 and 90 pin the step where chroma goes
// from halved in both directions to full resolution.
TEST(EncodeJpeg, ClampsTheQualityAndPicksTablesAndSubsampling) {
  const QualityCase cases[] = {
      {0, 1, 2, 2},   {1, 1, 2, 2},   {25, 25, 2, 2},   {50, 50, 2, 2},
      {89, 89, 2, 2}, {90, 90, 1, 1}, {100, 100, 1, 1}, {255, 100, 1, 1},
  };
  const auto rgb = gradient(48, 32);
  for (const QualityCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "quality " << c.asked);
    auto jpeg = encode_jpeg(rgb, 48, 32, static_cast<std::uint8_t>(c.asked));
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
    const JpegHeader h = header_of(*jpeg);
    EXPECT_EQ(h.width, 48u);
    EXPECT_EQ(h.height, 32u);
    EXPECT_EQ(h.h[0], c.luma_h);
    EXPECT_EQ(h.v[0], c.luma_v);
    // Subsampling is the ratio of luma to chroma factors, so luma's 2x2 means 4:2:0 only if chroma
    // is 1x1.
    EXPECT_EQ(h.h[1], 1);
    EXPECT_EQ(h.v[1], 1);
    EXPECT_EQ(h.luma, scaled(kLuma, c.used));
    EXPECT_EQ(h.chroma, scaled(kChroma, c.used));
  }
}

// Qualities 90 and 100 are the telling ones: encode_jpeg stops subsampling there, while this
// encoder must keep luma at 2x1 over chroma at 1x1.
TEST(EncodeJpeg422, HalvesChromaHorizontallyAtAnyQuality) {
  const auto rgb = gradient(48, 32);
  for (const int q : {10, 89, 90, 100}) {
    SCOPED_TRACE(::testing::Message() << "quality " << q);
    const JpegHeader h =
        header_of(encode_jpeg_422(rgb, 48, 32, static_cast<std::uint8_t>(q)).value());
    EXPECT_EQ(h.h[0], 2);
    EXPECT_EQ(h.v[0], 1);
    EXPECT_EQ(h.h[2], 1);
    EXPECT_EQ(h.v[2], 1);
    EXPECT_EQ(h.luma, scaled(kLuma, q));
  }
}

// Baseline frame, JFIF header, and no metadata segment of the encoder's own.
TEST(EncodeJpeg, WritesABaselineFileWithoutMetadataSegments) {
  // 17x9 is no multiple of the 8-pixel block or of the 16-pixel unit of 4:2:0, so the right and
  // bottom edges need padding.
  const auto jpeg = encode_jpeg(gradient(17, 9), 17, 9, 80).value();
  const auto markers = header_markers(jpeg);
  ASSERT_FALSE(markers.empty());
  EXPECT_EQ(markers.front(), 0xE0);  // JFIF
  // 0xC0 marks a baseline frame; a progressive file would carry 0xC2 instead.
  EXPECT_NE(std::find(markers.begin(), markers.end(), 0xC0), markers.end());
  for (const std::uint8_t m : markers) {
    // Covers APP1 to APP15 and leaves out 0xE0, the JFIF segment expected above.
    EXPECT_FALSE(m > 0xE0 && m <= 0xEF) << "APP" << (m - 0xE0);
    EXPECT_NE(m, 0xFE) << "comment segment";
  }
}

TEST(EncodeJpeg, DecodesBackCloseToTheInput) {
  const auto rgb = gradient(64, 40);
  // At quality 95 chroma keeps its full resolution, so the loss comes from colour conversion,
  // quantisation and rounding, not from averaged chroma.
  const auto back = decode_rgb8_bytes(encode_jpeg(rgb, 64, 40, 95).value()).value();
  ASSERT_EQ(back.width, 64u);
  ASSERT_EQ(back.height, 40u);
  double total = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i) total += std::abs(int(rgb[i]) - int(back.rgb[i]));
  // Mean error over the samples, in steps of 0 to 255; single samples may be further off.
  EXPECT_LT(total / rgb.size(), 3.0);
}

TEST(EncodeJpegRgb16, EncodesTheHighBytes) {
  std::vector<std::uint16_t> samples(std::size_t{33} * 21 * 3);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Multiplying the index by a large odd constant scatters the values without a random
    // generator, in the low byte too. Sample 1 is 2654435761 >> 7, cut to 16 bits: 0x6EF3.
    samples[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
  }
  // 0 goes through the quality clamp, 80 uses halved chroma and 90 full chroma; the 16-bit path
  // must match the 8-bit one in these cases.
  for (const int q : {0, 80, 90}) {
    EXPECT_EQ(encode_jpeg_rgb16(samples, 33, 21, static_cast<std::uint8_t>(q)).value(),
              encode_jpeg(to_rgb8(samples), 33, 21, static_cast<std::uint8_t>(q)).value());
  }
}

// Rendered a band at a time, the rows give the bytes of the whole image:
// heights below, at and across the encoder's bands, in both chroma layouts,
// with every row asked for exactly once.
TEST(EncodeJpegRgb16, RowsRenderedInBandsGiveTheBytesOfTheWholeImage) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t quality;
  };
  for (const Case& c :
       {Case{33, 21, 80}, Case{40, 64, 92}, Case{17, 133, 89}, Case{9, 192, 95}, Case{5, 1, 50},
        Case{37, 1100, 80}, Case{70, 1037, 95}, Case{8, 1600, 89}, Case{23, 1025, 100}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<std::uint16_t> samples(std::size_t{c.w} * c.h * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<std::uint16_t>(i * 2654435761u >> 9);
    }
    // Atomic because the rows may be rendered on several threads at once. The counters start at
    // zero.
    std::vector<std::atomic<int>> asked(c.h);
    const SampleRows whole{samples, c.w};
    const auto render = [&](std::uint32_t y0, std::uint32_t y1, std::span<std::uint16_t> out) {
      // `y1` is exclusive. Counting per row, not per call, leaves the encoder free to choose its
      // bands and still shows a row left out (0) or made twice (2).
      for (std::uint32_t y = y0; y < y1; ++y) ++asked[y];
      whole(y0, y1, out);
    };
    EXPECT_EQ(encode_jpeg_rgb16(Rgb16Rows{c.w, c.h, render}, c.quality).value(),
              encode_jpeg_rgb16(samples, c.w, c.h, c.quality).value());
    for (std::uint32_t y = 0; y < c.h; ++y) EXPECT_EQ(asked[y].load(), 1) << "row " << y;
  }
}

// The rows are made ahead of the compression on threads of their own; what
// their rendering throws still reaches the caller, at any band, in the first
// group of rows made ahead or a later one.
TEST(EncodeJpegRgb16, RowsThatFailToRenderFailTheEncode) {
  struct Case {
    std::uint32_t height, failing;
  };
  // Rows 0, 255 and 1299 are the first row and the last rows of their images; the others fall in
  // between.
  for (const Case& c : {Case{256, 0}, Case{256, 64}, Case{256, 200}, Case{256, 255},
                        Case{1300, 700}, Case{1300, 1299}}) {
    SCOPED_TRACE("row " + std::to_string(c.failing) + " of " + std::to_string(c.height));
    const auto render = [&](std::uint32_t y0, std::uint32_t y1, std::span<std::uint16_t> out) {
      // Throws just in the call whose half-open range holds the failing row; other calls fill
      // their buffer with mid-grey and succeed.
      if (y0 <= c.failing && c.failing < y1) throw std::runtime_error("render failed");
      std::fill(out.begin(), out.end(), std::uint16_t{0x8000});
    };
    EXPECT_THROW((void)encode_jpeg_rgb16(Rgb16Rows{24, c.height, render}, 90), std::runtime_error);
  }
}

// Depends on nothing but the size, so the same arguments give the same samples. The index runs on
// through the whole image, so rows differ and a misplaced one changes the encoded bytes.
std::vector<std::uint16_t> pattern_samples(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint16_t> samples(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
  }
  return samples;
}

// Streamed into a file, with or without an APP1 body, the JPEG holds the
// bytes of the one made in memory with write_export_exif's segment, also
// when it outgrows the stream's buffer many times over.
TEST(WriteJpegRgb16, WritesTheBytesOfTheJpegMadeInMemory) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t quality;
    bool exif;
  };
  SourceExif source;
  source.make = "Maker";
  // The APP1 body for the streaming writer. It is built from the same three arguments that
  // write_export_exif gets below; differing ones would make the files differ for reasons unrelated
  // to the writer.
  const auto body = export_exif_app1("Lumivane test", std::string("a stack"), source).value();
  for (const Case& c : {Case{33, 21, 80, false}, Case{33, 21, 80, true}, Case{300, 260, 95, true},
                        Case{17, 133, 92, false}, Case{45, 1200, 85, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.exif ? " exif" : ""));
    const std::vector<std::uint16_t> samples = pattern_samples(c.w, c.h);
    std::vector<std::uint8_t> want = encode_jpeg_rgb16(samples, c.w, c.h, c.quality).value();
    if (c.exif) {
      ASSERT_TRUE(write_export_exif(want, "Lumivane test", std::string("a stack"), source).ok());
    }
    // An empty span asks for a file without an APP1 segment.
    const std::span<const std::uint8_t> app1 =
        c.exif ? std::span<const std::uint8_t>(body) : std::span<const std::uint8_t>();
    MemoryOut held;
    // -1 is no errno value, so the check below shows that a successful write leaves `refused`
    // alone.
    int refused = -1;
    ASSERT_TRUE(write_jpeg_rgb16(held.take(), samples, c.w, c.h, c.quality, app1, &refused).ok());
    EXPECT_EQ(held.bytes(), want);
    EXPECT_EQ(refused, -1);
    // The same picture again through the row-rendering overload, without the optional `refused`
    // pointer.
    MemoryOut rendered;
    const SampleRows rows{samples, c.w};
    ASSERT_TRUE(write_jpeg_rgb16(rendered.take(), Rgb16Rows{c.w, c.h, rows}, c.quality, app1).ok());
    EXPECT_EQ(rendered.bytes(), want);
  }
}

// A small file sits in the stream's buffers until the end, a large one fails
// while it is compressed: either way the system's reason comes back.
// Rendered rows fail the same way, also while later groups of them are still
// being compressed ahead.
TEST(WriteJpegRgb16, ReportsAFileThatRefusesTheBytes) {
  // Opens and closes one stream just to learn whether the device exists.
  if (!full_disk()) GTEST_SKIP() << "/dev/full is not available";
  const std::string want = FormatsError::io_errno(ENOSPC).text();
  for (const std::uint32_t side : {4u, 400u, 1100u}) {
    SCOPED_TRACE(side);
    const std::vector<std::uint16_t> samples = pattern_samples(side, side);
    const SampleRows rows{samples, side};
    for (const bool rendered : {false, true}) {
      SCOPED_TRACE(rendered ? "rendered" : "held");
      // Starts at 0 so that ENOSPC can only have come from the writer.
      int refused = 0;
      const auto r =
          rendered ? write_jpeg_rgb16(full_disk(), Rgb16Rows{side, side, rows}, 95, {}, &refused)
                   : write_jpeg_rgb16(full_disk(), samples, side, side, 95, {}, &refused);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), want);
      EXPECT_EQ(refused, ENOSPC);
    }
  }
}

// Refused before anything is written: a buffer of the wrong size and an APP1
// body that no segment holds.
TEST(WriteJpegRgb16, RefusesWhatItCannotWrite) {
  const std::vector<std::uint16_t> samples = pattern_samples(8, 8);
  MemoryOut short_buffer;
  // 8x8 pixels need 8 * 8 * 3 = 192 samples; 100 are given. The text must equal the in-memory
  // encoder's, so the two report this mistake alike.
  const auto wrong =
      write_jpeg_rgb16(short_buffer.take(), std::span(samples).first(100), 8, 8, 90, {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(),
            encode_jpeg_rgb16(std::span(samples).first(100), 8, 8, 90).error().text());
  EXPECT_TRUE(short_buffer.bytes().empty());
  // A JPEG segment states its length in 16 bits, so its body has an upper limit. One byte too many
  // must be refused and, in `most` below, exactly the limit accepted, which pins the boundary from
  // both sides.
  const std::vector<std::uint8_t> huge(kMostApp1Bytes + 1, 0);
  MemoryOut too_much;
  EXPECT_FALSE(write_jpeg_rgb16(too_much.take(), samples, 8, 8, 90, huge).ok());
  EXPECT_TRUE(too_much.bytes().empty());
  MemoryOut most;
  // Filled with 7s, which is no EXIF block: the body is accepted without being parsed.
  const std::vector<std::uint8_t> largest(kMostApp1Bytes, 7);
  EXPECT_TRUE(write_jpeg_rgb16(most.take(), samples, 8, 8, 90, largest).ok());
}

TEST(EncodeJpegRgb16, RowsOfARefusedSizeAreNeverRendered) {
  // A plain int is enough, because a correct encoder never calls `render` here.
  int calls = 0;
  const auto render = [&](std::uint32_t, std::uint32_t, std::span<std::uint16_t>) { ++calls; };
  const struct {
    std::uint32_t w, h;
    const char* text;
  } cases[] = {
      {70000, 10, "image is too large for jpeg: 70000x10"},
      {1, 65535, "image is too large for jpeg: 1x65535"},
      {0, 10, "jpeg error: Empty JPEG image (DNL not supported)"},
  };
  for (const auto& c : cases) {
    auto jpeg = encode_jpeg_rgb16(Rgb16Rows{c.w, c.h, render}, 80);
    ASSERT_FALSE(jpeg.ok());
    EXPECT_EQ(jpeg.error().text(), c.text);
  }
  EXPECT_EQ(calls, 0);
}

// ----------------------------------------------------------------- errors

struct ErrorCase {
  const char* name;
  std::uint32_t w, h;
  // Number of samples in the buffer, used for the 8-bit and the 16-bit input alike.
  std::size_t bytes;
  const char* text;
};

// libjpeg-turbo refuses sides above 65500, so that is where TooLarge starts.
TEST(EncodeJpeg, ReportsSizeAndBufferErrors) {
  // The cases also fix the order of the checks. The oversized ones pass an empty buffer, which
  // does not match either, yet the size error must win. 2x2x3 is 12, so 11 and 13 lie on either
  // side. 0x10 needs 0 samples, so its empty buffer matches and the complaint is libjpeg's own.
  const ErrorCase cases[] = {
      {"far too wide", 70000, 10, 0, "image is too large for jpeg: 70000x10"},
      {"one past the limit", 65501, 1, 0, "image is too large for jpeg: 65501x1"},
      {"too tall", 1, 65535, 0, "image is too large for jpeg: 1x65535"},
      {"short buffer", 2, 2, 11, "jpeg error: buffer of 11 samples does not match 2x2x3"},
      {"long buffer", 2, 2, 13, "jpeg error: buffer of 13 samples does not match 2x2x3"},
      {"zero side", 0, 10, 0, "jpeg error: Empty JPEG image (DNL not supported)"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> rgb(c.bytes);
    auto jpeg = encode_jpeg(rgb, c.w, c.h, 80);
    ASSERT_FALSE(jpeg.ok());
    EXPECT_EQ(jpeg.error().text(), c.text);
    auto j422 = encode_jpeg_422(rgb, c.w, c.h, 80);
    ASSERT_FALSE(j422.ok());
    EXPECT_EQ(j422.error().text(), c.text);
    const std::vector<std::uint16_t> samples(c.bytes);
    auto j16 = encode_jpeg_rgb16(samples, c.w, c.h, 80);
    ASSERT_FALSE(j16.ok());
    EXPECT_EQ(j16.error().text(), c.text);
  }
}

TEST(EncodeJpeg, AcceptsTheLargestSide) {
  // One row of 65500 pixels, the counterpart of the refused 65501 above.
  const std::vector<std::uint8_t> row(std::size_t{65500} * 3, 128);
  const JpegHeader h = header_of(encode_jpeg(row, 65500, 1, 50).value());
  EXPECT_EQ(h.width, 65500u);
  EXPECT_EQ(h.height, 1u);
}

// ------------------------------------------------------------- thumbnails

TEST(ThumbnailJpegFromRgb8, FitsIntoTheEdge) {
  // The longer side shrinks to the edge and the other follows: 64x32 at edge 16 becomes 16x8.
  const JpegHeader h =
      header_of(thumbnail_jpeg_from_rgb8(gradient(64, 32), 64, 32, 16, 80).value());
  EXPECT_EQ(h.width, 16u);
  EXPECT_EQ(h.height, 8u);
  // 10x6 already fits into 320 and keeps its size; thumbnails are not enlarged.
  const JpegHeader small =
      header_of(thumbnail_jpeg_from_rgb8(gradient(10, 6), 10, 6, 320, 80).value());
  EXPECT_EQ(small.width, 10u);
  EXPECT_EQ(small.height, 6u);
}

TEST(ThumbnailJpegFromRgb8, PassesTheResizersErrorOn) {
  // 4x4x3 needs 48 samples and 5 are given.
  auto jpeg = thumbnail_jpeg_from_rgb8(std::vector<std::uint8_t>(5), 4, 4, 2, 80);
  ASSERT_FALSE(jpeg.ok());
  EXPECT_EQ(jpeg.error().text(), "resize error: source buffer of 5 samples does not match 4x4x3");
}

// A landscape picture stored with EXIF Orientation 6 (90° clockwise) shows
// upright as portrait.
TEST(ThumbnailJpegFromPath, ComesOutUpright) {
  TempDir dir;
  const auto stored = encode_jpeg(gradient(64, 32), 64, 32, 90).value();
  const auto path = dir / "portrait.jpg";
  // 0x0112 is the Orientation tag. With the second list empty, exif_block writes a single
  // directory.
  write_bytes(path, with_exif(stored, exif_block({u16_field(0x0112, 6)}, {})));
  const JpegHeader h = header_of(thumbnail_jpeg_from_path(path, 16, 80).value());
  // Stored as 64x32, upright 32x64, and at edge 16 that becomes 8x16. Ignoring the orientation
  // would give 16x8.
  EXPECT_EQ(h.width, 8u);
  EXPECT_EQ(h.height, 16u);
}

// A large JPEG is decoded reduced by libjpeg, then fitted as a full decode
// would be: same size, upright, but not the bytes of the full decode.
TEST(ThumbnailJpegFromPath, DecodesLargeJpegsReduced) {
  struct Case {
    const char* name;
    std::uint16_t orientation;  // 0: no EXIF block
    std::uint32_t width, height;
  };
  // 400x300 at edge 64 gives 64x48; turned upright it is 300x400 and gives 48x64.
  const Case cases[] = {{"landscape", 0, 64, 48}, {"turned by EXIF 6", 6, 48, 64}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = encode_jpeg(gradient(400, 300), 400, 300, 90).value();
    if (c.orientation != 0) stored = with_exif(stored, exif_block({u16_field(0x0112, 6)}, {}));
    const auto path = dir / "large.jpg";
    write_bytes(path, stored);
    const auto thumb = thumbnail_jpeg_from_path(path, 64, 80).value();
    const JpegHeader h = header_of(thumb);
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.height, c.height);

    auto reduced = load_rgb8_reduced(path, 64).value();
    // Shows that the loader really decoded fewer pixels than the 120000 stored.
    EXPECT_LT(reduced.image.width * reduced.image.height, 400u * 300u);
    // Repeats the thumbnail's steps by hand: reduced load, fit to the edge, encode at the same
    // quality. The result must match byte for byte.
    auto fitted = fit_reduced_rgb8(std::move(reduced), 64).value();
    EXPECT_EQ(thumb, encode_jpeg(fitted.rgb, fitted.width, fitted.height, 80).value());
    // The full decode shrunk to the same edge must give other bytes; if it gave the same ones, the
    // comparison above could not tell which path the thumbnail took.
    auto whole = load_rgb8(path, kOrientationFromFile).value();
    EXPECT_NE(
        thumb,
        thumbnail_jpeg_from_rgb8(std::move(whole.rgb), whole.width, whole.height, 64, 80).value());
  }
}

TEST(ThumbnailJpegFromPath, PassesTheLoadersErrorOn) {
  TempDir dir;
  // Neither file is created in the directory, so loading fails for both names.
  for (const char* name : {"missing.jpg", "clip.mov"}) {
    SCOPED_TRACE(name);
    const auto path = dir / name;
    auto jpeg = thumbnail_jpeg_from_path(path, 320, 80);
    ASSERT_FALSE(jpeg.ok());
    // Compares the whole error with the loader's own, not just its text, so the thumbnail function
    // may not wrap or replace it.
    EXPECT_EQ(jpeg.error(), load_frame(path, kOrientationFromFile).error());
  }
}

}  // namespace encode_jpeg_tests
}  // namespace lumivane::formats
