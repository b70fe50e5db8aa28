// Still images into frames: kinds by extension, sniffing, every decoder and
// orientation, probes without decoding, limits and the error texts.
#include "formats/read.hpp"
#include "core/support/sample_pool.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <sys/resource.h>

#include <array>
#include <cstring>
#include <thread>

#include "core/support/sample_pool.hpp"
#include "formats/capture.hpp"
#include "formats/convert.hpp"
#include "formats/decode.hpp"
#include "formats/tests/read_fixtures.hpp"

namespace lumivane::formats {
namespace read_tests {

using core::SourceFormat;
using testing::Bytes;
using testing::encode_bmp24;
using testing::encode_jpeg;
using testing::encode_png;
using testing::pattern16;
using testing::pattern8;
using testing::reference_orient;
using testing::TempDir;
using testing::widen;
using testing::write_file;

// The order is that of the EXIF orientation values 1 to 8. The last four turn by a quarter or
// transpose, so they swap width and height; the first four keep the sides.
constexpr Orientation kAllCodes[] = {
    Orientation::Identity,  Orientation::MirrorX,  Orientation::Rotate180,  Orientation::MirrorY,
    Orientation::Transpose, Orientation::Rotate90, Orientation::Transverse, Orientation::Rotate270};

// Folding success into the text "ok" lets a test compare one string: an unexpected success then
// prints as a mismatch instead of reading an error that is not there.
std::string text_of(const Result<core::Frame, FormatsError>& r) {
  return r.ok() ? std::string("ok") : r.error().text();
}

// The samples are copied out, so the image stays valid after the frame and its memory are gone.
Rgb16Image image_of(const core::Frame& f) {
  const auto s = f.rgb();
  return {std::vector<std::uint16_t>(s.begin(), s.end()), f.width(), f.height()};
}

// The sizes are asserted first so that the loop can index both buffers up to the same end. It
// stops at the first difference, since a shifted or turned picture would otherwise print thousands
// of lines. An ASSERT or FAIL here leaves only this helper; the calling test goes on.
void expect_same(const Rgb16Image& got, const Rgb16Image& want) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  ASSERT_EQ(got.rgb.size(), want.rgb.size());
  for (std::size_t i = 0; i < got.rgb.size(); ++i) {
    if (got.rgb[i] != want.rgb[i]) {
      // Samples are interleaved RGB in rows from the top. In a picture 5 wide, sample 20 belongs
      // to pixel 6, which is x=1 y=1, and is channel 2, blue.
      const std::size_t px = i / 3;
      FAIL() << "first difference at x=" << px % want.width << " y=" << px / want.width
             << " channel " << i % 3 << ": " << got.rgb[i] << " != " << want.rgb[i];
    }
  }
}

// libjpeg's own decode of the same bytes, the oracle for our JPEG path.
Rgb8Image libjpeg_decode(const Bytes& bytes) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  // The standard error manager ends the whole process on a fatal error, so this helper may only be
  // given bytes that are known to decode.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  // This must stand between reading the header and starting to decompress, because the header read
  // sets the default. Asking for RGB makes a grey file come out as three equal channels too, which
  // the row size of three bytes per pixel below relies on.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  Rgb8Image out{
      std::vector<std::uint8_t>(std::size_t{cinfo.output_width} * cinfo.output_height * 3),
      cinfo.output_width, cinfo.output_height};
  // jpeg_read_scanlines moves output_scanline forward itself, so the loop ends without a counter
  // of its own, and the row pointer is worked out afresh from it for each row.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgb.data() + std::size_t{cinfo.output_scanline} * cinfo.output_width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// ---- kinds by extension and by content ----

struct ExtensionCase {
  const char* path;
  // Empty when the path must be refused; `error` then holds the complete text expected. When a
  // kind is set, `error` is not looked at.
  std::optional<SourceFormat> kind;
  const char* error;
};

class FormatFromExtension : public ::testing::TestWithParam<ExtensionCase> {};

// Each row checks either the kind or both the error's kind and its exact wording, so a change of
// wording is noticed as much as a change of meaning.
TEST_P(FormatFromExtension, KindOrText) {
  const auto& c = GetParam();
  const auto r = format_from_extension(c.path);
  if (c.kind) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, *c.kind);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), FormatsError::Kind::UnsupportedExtension);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// The rows fix these rules: case is ignored, a trailing slash is skipped, only the last extension
// counts, and a dot in a directory name or at the start of a name does not make one. "frame." has
// an empty extension, which differs from none. Lower-casing touches ASCII alone, so the two-byte É
// stays as it is while the letters around it change. An extension that is not valid UTF-8 counts
// as none, and quotes inside one are escaped.
INSTANTIATE_TEST_SUITE_P(
    Names, FormatFromExtension,
    ::testing::Values(
        ExtensionCase{"A.JPG", SourceFormat::Jpeg, ""},
        ExtensionCase{"b.Jpeg", SourceFormat::Jpeg, ""},
        ExtensionCase{"c.TIF", SourceFormat::Tiff, ""},
        ExtensionCase{"/photos/night.01/x.tiff", SourceFormat::Tiff, ""},
        ExtensionCase{"y.png", SourceFormat::Png, ""},
        ExtensionCase{"z.bMp", SourceFormat::Bmp, ""},
        ExtensionCase{"dir/frame.jpg/", SourceFormat::Jpeg, ""},
        ExtensionCase{"d.heic", std::nullopt, "unsupported file extension: Some(\"heic\")"},
        ExtensionCase{"clip.MOV", std::nullopt, "unsupported file extension: Some(\"mov\")"},
        ExtensionCase{"notes", std::nullopt, "unsupported file extension: None"},
        ExtensionCase{".hidden", std::nullopt, "unsupported file extension: None"},
        ExtensionCase{"frame.", std::nullopt, "unsupported file extension: Some(\"\")"},
        ExtensionCase{"a.jpg.txt", std::nullopt, "unsupported file extension: Some(\"txt\")"},
        ExtensionCase{"x.we\"Ird", std::nullopt, "unsupported file extension: Some(\"we\\\"ird\")"},
        ExtensionCase{"x.J\xc3\x89PG", std::nullopt,
                      "unsupported file extension: Some(\"j\xc3\x89pg\")"},
        ExtensionCase{"x.jp\xff", std::nullopt, "unsupported file extension: None"},
        ExtensionCase{"photos.d/notes", std::nullopt, "unsupported file extension: None"},
        ExtensionCase{"..", std::nullopt, "unsupported file extension: None"},
        ExtensionCase{"", std::nullopt, "unsupported file extension: None"}));

// A signature must be there in full to count: two bytes of a JPEG or four of a PNG give no kind.
// "II+" is the little-endian BigTIFF mark and counts as TIFF. Empty input gives no kind rather
// than an error.
TEST(SniffFormat, LeadingBytes) {
  struct Case {
    std::string head;
    std::optional<SourceFormat> kind;
  };
  // The TIFF heads are built with an explicit length of 4 because they contain a zero byte, at
  // which a plain literal would be cut off.
  const std::vector<Case> cases = {
      {"\xff\xd8\xff\xe0", SourceFormat::Jpeg},
      {"\x89PNG\r\n\x1a\n", SourceFormat::Png},
      {std::string("II*\0", 4), SourceFormat::Tiff},
      {std::string("MM\0*", 4), SourceFormat::Tiff},
      {std::string("II+\0", 4), SourceFormat::Tiff},
      {"BM", SourceFormat::Bmp},
      {"\xff\xd8", std::nullopt},
      {"\x89PNG", std::nullopt},
      {"GIF89a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const Bytes head(c.head.begin(), c.head.end());
    EXPECT_EQ(sniff_format(head), c.kind) << c.head;
  }
}

// These texts are compared in full, here and in the tests further down, so their wording is part
// of the contract. An extension is quoted with escapes: a line break inside it prints as a
// backslash and an n, which keeps the message on one line.
TEST(FormatsErrorText, EveryTemplate) {
  EXPECT_EQ(FormatsError::unsupported_extension(std::nullopt).text(),
            "unsupported file extension: None");
  EXPECT_EQ(FormatsError::unsupported_extension("a\nb").text(),
            "unsupported file extension: Some(\"a\\nb\")");
  EXPECT_EQ(FormatsError::too_large("jpeg", 70000, 10).text(),
            "image is too large for jpeg: 70000x10");
  EXPECT_EQ(FormatsError::image("Image size exceeds limit").text(),
            "image error: Image size exceeds limit");
  EXPECT_EQ(FormatsError::tiff("x").text(), "tiff error: x");
  EXPECT_EQ(FormatsError::png("x").text(), "png error: x");
  EXPECT_EQ(FormatsError::jpeg("x").text(), "jpeg error: x");
  // The number is turned into the system's own message, so the text expected here is the one
  // strerror gives in the C locale.
  EXPECT_EQ(FormatsError::io_errno(ENOENT).text(), "io error: No such file or directory");
  EXPECT_EQ(FormatsError::exif("x").text(), "exif error: x");
  EXPECT_EQ(FormatsError::resize("frame size does not match").text(),
            "resize error: frame size does not match");
  EXPECT_EQ(FormatsError::buffer_length(11, 2, 2).text(),
            "pixel buffer length 11 does not match 2x2x3");
  EXPECT_EQ(FormatsError::io_errno(ENOENT).kind(), FormatsError::Kind::Io);
}

TEST(DecodeLimits, SidesAndTheFourGibFrame) {
  struct Case {
    std::uint32_t w, h;
    bool fits;
  };
  // 30000 × 23860 × 6 bytes lies just below 4 GiB, 30000 × 23861 just above.
  const std::vector<Case> cases = {{30000, 1, true},      {1, 30000, true},
                                   {30001, 1, false},     {1, 30001, false},
                                   {30000, 23860, true},  {30000, 23861, false},
                                   {30000, 30000, false}, {0xffffffff, 0xffffffff, false}};
  const DecodeLimits limits;
  for (const Case& c : cases) {
    // The third argument is the bytes per sample, so 2 means 6 bytes per RGB pixel. 30000 × 23860
    // × 6 is 4,294,800,000, under 4,294,967,296; one more row gives 4,294,980,000. With both sides
    // at 0xffffffff the byte count does not fit in 64 bits, so that row also guards against a
    // product that wraps to something small. The 8-bit check after the loop comes to 2,700,000,000
    // bytes and fits.
    const auto r = check_limits(c.w, c.h, 2, limits);
    EXPECT_EQ(r.ok(), c.fits) << c.w << "x" << c.h;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), "image error: Image size exceeds limit");
    }
  }
  // An 8-bit picture of the same sides needs half the bytes.
  EXPECT_TRUE(check_limits(30000, 30000, 1, limits).ok());
}

// ---- orientation kernels ----

TEST(Orientation, ExifValuesAndSizes) {
  // Values outside 1 to 8, here 0 and 9, fall back to Identity instead of failing, so a
  // nonsensical tag does not keep a picture from loading.
  EXPECT_EQ(orientation_from_exif(0), Orientation::Identity);
  EXPECT_EQ(orientation_from_exif(1), Orientation::Identity);
  EXPECT_EQ(orientation_from_exif(6), Orientation::Rotate90);
  EXPECT_EQ(orientation_from_exif(8), Orientation::Rotate270);
  EXPECT_EQ(orientation_from_exif(9), Orientation::Identity);
  for (const Orientation code : kAllCodes) {
    // Codes count from 0, one less than the EXIF value, so 4 to 7 are the ones that swap the
    // sides: 40 × 30 becomes 30 × 40.
    const bool quarter = static_cast<int>(code) >= 4;
    EXPECT_EQ(oriented_size(code, 40, 30), quarter ? (ImageSize{30, 40}) : (ImageSize{40, 30}));
  }
  // 8 is one past the last code. Such a value can only come from a wrong cast in the program, not
  // from a file, so it throws instead of returning an error or a guessed size.
  EXPECT_THROW((void)oriented_size(static_cast<Orientation>(8), 1, 1), InvariantError);
}

TEST(Orientation, ApplyMatchesTheTableForEveryCode) {
  // The sides differ so that a kernel mixing up width and height cannot pass, as it might on a
  // square.
  const Rgb16Image source = pattern16(5, 3);
  const Rgb16Image tall = pattern16(37, 41);  // rows split over the pool, in blocks
  for (const Orientation code : kAllCodes) {
    SCOPED_TRACE(static_cast<int>(code));
    expect_same(apply_orientation(source, code), reference_orient(source, code));
    expect_same(apply_orientation(tall, code), reference_orient(tall, code));
    // The 8-bit kernel is checked through the 16-bit reference: turning and then widening must
    // give the same as widening and then turning, since both treat each sample alone.
    const Rgb8Image source8 = pattern8(4, 7);
    const Rgb8Image turned8 = apply_orientation(source8, code);
    expect_same(widen(turned8), reference_orient(widen(source8), code));
  }
}

TEST(Orientation, IdentityHandsTheImageBackWithoutACopy) {
  Rgb16Image image = pattern16(3, 2);
  // The address is taken before the move. Moving a vector hands over its buffer, so the same
  // address afterwards proves that no copy was made on the way.
  const std::uint16_t* data = image.rgb.data();
  const Rgb16Image same = apply_orientation(std::move(image), Orientation::Identity);
  EXPECT_EQ(same.rgb.data(), data);
}

// ---- decoders ----

class ReadFiles : public ::testing::Test {
 protected:
  // The path is handed back so that writing a file and loading it fit in one expression.
  std::filesystem::path put(const std::string& name, const Bytes& bytes) {
    const auto path = dir / name;
    write_file(path, bytes);
    return path;
  }
  // With the default code this gives the pixels as stored, whatever orientation the file's
  // metadata asks for. A failed load is recorded and returns an empty image, so the test goes on
  // and its comparison fails too, instead of reading a frame that does not exist.
  Rgb16Image load(const std::filesystem::path& path, Orientation code = Orientation::Identity) {
    auto r = load_frame_oriented(path, code);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().text();
      return {};
    }
    return image_of(*r);
  }
  TempDir dir;
};

// The factor 257 maps 0 to 0 and 255 to 65535, so the full 8-bit range fills the 16-bit one; 200
// becomes 51400. A shift by 8 would leave white at 65280.
TEST_F(ReadFiles, EightBitSamplesAreWidenedBy257) {
  Rgb8Image px{{200, 0, 255}, 1, 1};
  const auto frame = load_frame_auto(put("one.bmp", encode_bmp24(px)));
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(image_of(*frame).rgb, (std::vector<std::uint16_t>{51400, 0, 65535}));
  EXPECT_EQ(frame->kind(), SourceFormat::Bmp);
  // Grey 10 becomes 2570 in all three channels.
  const auto grey = load(put("g.png", encode_png(1, 1, {10}, {8, PNG_COLOR_TYPE_GRAY, false})));
  EXPECT_EQ(grey.rgb, (std::vector<std::uint16_t>{2570, 2570, 2570}));
}

TEST_F(ReadFiles, JpegMatchesLibjpegForEachLayout) {
  struct Case {
    const char* name;
    testing::JpegOptions options;
  };
  testing::JpegOptions sub, prog, grey;
  sub.subsample = true;
  sub.quality = 90;
  prog.progressive = true;
  grey.grey = true;
  const std::vector<Case> cases = {
      {"444", {}}, {"420", sub}, {"progressive", prog}, {"grey", grey}};
  // Neither 37 nor 21 is a multiple of 8 or 16, so the last blocks across and down are partly
  // outside the picture and must be cropped, with and without chroma subsampling.
  const Rgb8Image picture = pattern8(37, 21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = encode_jpeg(picture, c.options);
    // The match must be exact, not close: both sides decode the same bytes, and widening the
    // oracle's 8-bit samples adds no rounding.
    expect_same(load(put("j.jpg", bytes)), widen(libjpeg_decode(bytes)));
  }
}

TEST_F(ReadFiles, PngLayoutsAreExact) {
  struct Case {
    const char* name;
    // Bit depth, PNG colour type and whether the file is interlaced.
    testing::PngOptions options;
    std::vector<std::uint16_t> samples;  // 2 × 2 pixels
    std::vector<std::uint16_t> expected;
    std::vector<std::uint8_t> palette, trns;
  };
  // Alpha is dropped, not blended: the rgba16 pixel 1, 2, 3 with alpha 0 keeps its colour, and so
  // does the palette entry with transparency 0. Palette index 1 looks up 1, 2, 3 and widens to
  // 257, 514, 771. In 16-bit files small values such as 1 and the uneven 0xfedc would show swapped
  // bytes at once. For the 1-bit case a sample is one packed row: 0x80 is white then black.
  const std::vector<Case> cases = {
      {"rgb8",
       {8, PNG_COLOR_TYPE_RGB, false},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {257, 514, 771, 1028, 1285, 1542, 1799, 2056, 2313, 2570, 2827, 3084},
       {},
       {}},
      {"rgb16",
       {16, PNG_COLOR_TYPE_RGB, false},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xfedc},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xfedc},
       {},
       {}},
      {"grey8",
       {8, PNG_COLOR_TYPE_GRAY, false},
       {0, 10, 200, 255},
       {0, 0, 0, 2570, 2570, 2570, 51400, 51400, 51400, 65535, 65535, 65535},
       {},
       {}},
      {"grey16",
       {16, PNG_COLOR_TYPE_GRAY, false},
       {0, 1, 0x8000, 0xffff},
       {0, 0, 0, 1, 1, 1, 0x8000, 0x8000, 0x8000, 0xffff, 0xffff, 0xffff},
       {},
       {}},
      {"grey1 packed",
       {1, PNG_COLOR_TYPE_GRAY, false},
       {0x80, 0x40},  // rows 10, 01
       {65535, 65535, 65535, 0, 0, 0, 0, 0, 0, 65535, 65535, 65535},
       {},
       {}},
      {"grey alpha",
       {8, PNG_COLOR_TYPE_GRAY_ALPHA, false},
       {10, 0, 20, 255, 30, 128, 40, 7},
       {2570, 2570, 2570, 5140, 5140, 5140, 7710, 7710, 7710, 10280, 10280, 10280},
       {},
       {}},
      {"rgba16",
       {16, PNG_COLOR_TYPE_RGBA, false},
       {1, 2, 3, 0, 4, 5, 6, 9, 7, 8, 9, 0xffff, 10, 11, 12, 1},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {},
       {}},
      {"palette with transparency",
       {8, PNG_COLOR_TYPE_PALETTE, false},
       {1, 0, 0, 1},
       {257, 514, 771, 2570, 5140, 7710, 2570, 5140, 7710, 257, 514, 771},
       {10, 20, 30, 1, 2, 3},
       {0, 128}},
      {"interlaced",
       {8, PNG_COLOR_TYPE_RGB, true},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {257, 514, 771, 1028, 1285, 1542, 1799, 2056, 2313, 2570, 2827, 3084},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame =
        load(put("p.png", encode_png(2, 2, c.samples, c.options, c.palette, c.trns)));
    EXPECT_EQ(frame.rgb, c.expected);
  }
}

TEST_F(ReadFiles, InterlacedSixteenBitPngIsExact) {
  // At 13 × 9 all seven Adam7 passes contain pixels, and the last columns and rows do not fill an
  // 8 × 8 cell. The 2 × 2 interlaced case above reaches only passes 1, 6 and 7.
  const Rgb16Image picture = pattern16(13, 9);
  const auto frame =
      load(put("i.png", encode_png(13, 9, picture.rgb, {16, PNG_COLOR_TYPE_RGB, true})));
  expect_same(frame, picture);
}

// One combination of storage choices. The fields go straight into the writer's options, and the
// decoded frame must not depend on any of them except through bit depth and sample count.
struct TiffCase {
  std::uint16_t bits;
  std::uint16_t planar;
  bool tiled;
  std::uint16_t compression;
  std::uint16_t samples;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  bool big_endian;
};

class TiffLayouts : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffLayouts, DecodeExactly) {
  const TiffCase& c = GetParam();
  const std::uint32_t w = 37, h = 21;  // not whole tiles or strips
  std::vector<std::uint16_t> samples(std::size_t{w} * h * c.samples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Multiplying by a large odd number scatters the values, so a swapped tile, strip or plane
    // cannot look right by chance. Sample 0 is 0; sample 1 is 2654435761 >> 7 = 20737779, which
    // gives 243 in 8 bits and 28403 in 16.
    const std::uint32_t v = static_cast<std::uint32_t>(i * 2654435761u >> 7);
    samples[i] = static_cast<std::uint16_t>(c.bits == 8 ? v & 0xff : v & 0xffff);
  }
  testing::TiffOptions o;
  o.bits = c.bits;
  o.samples = c.samples;
  o.photometric = c.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  o.planar = c.planar;
  o.compression = c.compression;
  o.tiled = c.tiled;
  // In the cases stored as strips, 21 rows make five full strips and a last one of a single row.
  o.rows_per_strip = 4;
  o.big_endian = c.big_endian;
  TempDir dir;
  const auto path = dir / "t.tif";
  testing::write_tiff(path, w, h, samples, o);
  Rgb16Image expected{std::vector<std::uint16_t>(std::size_t{w} * h * 3), w, h};
  for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
    for (std::size_t ch = 0; ch < 3; ++ch) {
      // Grey reads sample 0 for all three channels; RGB reads its own channel. The stride is the
      // file's sample count, so alpha is stepped over: in a grey and alpha file pixel 5 comes from
      // sample 10, and sample 11 is ignored.
      const std::uint16_t v = samples[p * c.samples + (c.samples >= 3 ? ch : 0)];
      // 16-bit samples must arrive unchanged, including from big-endian files, while 8-bit ones
      // are widened by 257.
      expected.rgb[p * 3 + ch] = static_cast<std::uint16_t>(c.bits == 8 ? v * 257 : v);
    }
  }
  const auto frame = load_frame_auto(path);
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  EXPECT_EQ(frame->kind(), SourceFormat::Tiff);
  expect_same(image_of(*frame), expected);
}

// Two depths, two planar layouts, strips or tiles and four compressions make 32 little-endian RGB
// cases; the six added below bring the total to 38.
std::vector<TiffCase> tiff_cases() {
  std::vector<TiffCase> out;
  for (std::uint16_t bits : {8, 16})
    for (std::uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE})
      for (bool tiled : {false, true})
        for (std::uint16_t comp :
             {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS})
          out.push_back({bits, planar, tiled, comp, 3, false});
  // Grey with and without alpha, RGBA, big-endian files.
  out.push_back({8, PLANARCONFIG_CONTIG, false, COMPRESSION_NONE, 1, false});
  out.push_back({16, PLANARCONFIG_CONTIG, true, COMPRESSION_LZW, 1, true});
  out.push_back({16, PLANARCONFIG_SEPARATE, false, COMPRESSION_ADOBE_DEFLATE, 2, false});
  out.push_back({8, PLANARCONFIG_CONTIG, false, COMPRESSION_LZW, 4, false});
  out.push_back({16, PLANARCONFIG_SEPARATE, true, COMPRESSION_NONE, 4, true});
  out.push_back({16, PLANARCONFIG_CONTIG, false, COMPRESSION_PACKBITS, 3, true});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, TiffLayouts, ::testing::ValuesIn(tiff_cases()),
                         [](const auto& param_info) {
                           // GoogleTest demands unique names made of letters, digits and
                           // underscores, so each field that varies must appear. The last
                           // big-endian RGB case differs from one in the matrix by its _be ending
                           // alone. The first case is named 8_chunky_strips_c1_s3_le.
                           const TiffCase& c = param_info.param;
                           return std::to_string(c.bits) + (c.planar == 1 ? "_chunky" : "_planar") +
                                  (c.tiled ? "_tiles" : "_strips") + "_c" +
                                  std::to_string(c.compression) + "_s" + std::to_string(c.samples) +
                                  (c.big_endian ? "_be" : "_le");
                         });

TEST_F(ReadFiles, TiffPaletteMinIsWhiteAndTheRgbaPath) {
  // 8-bit palette with a 16-bit colour map.
  std::vector<std::uint16_t> cmap(3 * 256, 0);
  // A TIFF colour map holds all reds, then all greens, then all blues, so entry 1 of a 256-colour
  // map sits at 1, 257 and 513. Its values already have 16 bits and must come through as they are,
  // not scaled again.
  cmap[1] = 1000;
  cmap[256 + 1] = 2000;
  cmap[512 + 1] = 65535;
  testing::TiffOptions pal;
  pal.samples = 1;
  pal.photometric = PHOTOMETRIC_PALETTE;
  pal.colormap = cmap;
  testing::write_tiff(dir / "p.tif", 2, 1, {1, 0}, pal);
  EXPECT_EQ(load(dir / "p.tif").rgb, (std::vector<std::uint16_t>{1000, 2000, 65535, 0, 0, 0}));

  testing::TiffOptions white;
  white.samples = 1;
  white.bits = 16;
  white.photometric = PHOTOMETRIC_MINISWHITE;
  // Here 0 means white, so the samples must be inverted: 0 reads as 65535 and 65535 as 0.
  testing::write_tiff(dir / "w.tif", 2, 1, {0, 65535}, white);
  EXPECT_EQ(load(dir / "w.tif").rgb, (std::vector<std::uint16_t>{65535, 65535, 65535, 0, 0, 0}));

  // A 4-bit palette goes through libtiff's RGBA reader, in 8 bits.
  std::vector<std::uint16_t> cmap4(3 * 16, 0);
  // Only the high byte survives the 8-bit path and is then widened: 0x1200 becomes 0x12 and then
  // 0x12 × 257 = 0x1212. The low bytes are zero, so nothing else is lost.
  cmap4[3] = 0x1200;
  cmap4[16 + 3] = 0x3400;
  cmap4[32 + 3] = 0xff00;
  testing::TiffOptions four;
  four.bits = 4;
  four.samples = 1;
  four.photometric = PHOTOMETRIC_PALETTE;
  four.colormap = cmap4;
  four.rows_per_strip = 1;
  // The two rows are 3 0 3 and 0 3 0. Because they differ, a picture handed back bottom row first,
  // which is the RGBA reader's usual order, would be noticed.
  testing::write_tiff(dir / "4.tif", 3, 2, {3, 0, 3, 0, 3, 0}, four);
  EXPECT_EQ(load(dir / "4.tif").rgb,
            (std::vector<std::uint16_t>{0x1212, 0x3434, 0xffff, 0, 0, 0, 0x1212, 0x3434, 0xffff, 0,
                                        0, 0, 0x1212, 0x3434, 0xffff, 0, 0, 0}));
}

TEST_F(ReadFiles, JpegCompressedYcbcrTiffDecodes) {
  const Rgb8Image picture = pattern8(32, 32);
  std::vector<std::uint16_t> samples(picture.rgb.begin(), picture.rgb.end());
  for (auto& v : samples) v = 128;  // flat: JPEG keeps it within a step or two
  testing::TiffOptions o;
  o.photometric = PHOTOMETRIC_YCBCR;
  o.compression = COMPRESSION_JPEG;
  o.jpeg_rgb = true;
  // JPEG strips in a TIFF must hold a whole number of block rows; 16 suits chroma that is halved
  // vertically as well as chroma that is not.
  o.rows_per_strip = 16;
  testing::write_tiff(dir / "j.tif", 32, 32, samples, o);
  const auto frame = load(dir / "j.tif");
  // Asserted because the loop below would pass on an empty image without checking anything.
  ASSERT_EQ(frame.rgb.size(), 32u * 32 * 3);
  // The middle value is 128 × 257 = 32896, and the allowance of 771 is three 8-bit steps, room for
  // the loss in JPEG and in the colour conversion.
  for (const std::uint16_t v : frame.rgb) EXPECT_NEAR(v, 128 * 257, 3 * 257);
}

TEST_F(ReadFiles, BmpLayouts) {
  const Rgb8Image picture = pattern8(5, 3);  // rows padded to 16 bytes
  expect_same(load(put("b.bmp", encode_bmp24(picture))), widen(picture));
  expect_same(load(put("t.bmp", encode_bmp24(picture, true))), widen(picture));
}

// A BMP with a 40-byte info header as photo tools write it: the header, then
// `extra` (masks), a colour table of `colours` (BGR0, 0: none) and `pixels`.
using Colour = std::array<std::uint8_t, 3>;
Bytes bmp_file(std::uint32_t width, std::int32_t height, std::uint16_t bits,
               std::uint32_t compression, const Bytes& extra, const std::vector<Colour>& colours,
               const Bytes& pixels) {
  // The pixels start after the 14-byte file header, the 40-byte info header, the masks and four
  // bytes per colour. Sixteen colours and no masks give 54 + 64 = 118.
  const auto offset = static_cast<std::uint32_t>(54 + extra.size() + colours.size() * 4);
  Bytes out = {'B', 'M'};
  // Writes the low byte first, as BMP fields are stored; `bytes` is 2 or 4 here.
  const auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(offset + static_cast<std::uint32_t>(pixels.size()), 4);
  le(0, 4);
  le(offset, 4);
  le(40, 4);
  le(width, 4);
  // A negative height, which marks rows stored from the top down, keeps its two's complement bits:
  // -2 is written as 0xFFFFFFFE.
  le(static_cast<std::uint32_t>(height), 4);
  le(1, 2);
  le(bits, 2);
  le(compression, 4);
  le(static_cast<std::uint32_t>(pixels.size()), 4);
  le(2835, 4);
  le(2835, 4);
  // The colour count lands at byte 46 of the file, which a test below overwrites to claim a larger
  // table.
  le(static_cast<std::uint32_t>(colours.size()), 4);
  le(0, 4);
  out.insert(out.end(), extra.begin(), extra.end());
  for (const Colour& c : colours) out.insert(out.end(), {c[2], c[1], c[0], 0});
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

// Sixteen distinct colours; entry i is {16 i, 255 - 16 i, 7 i}.
std::vector<Colour> sixteen_colours() {
  // Entry 0 is {0, 255, 0}, not black, so a pixel the codes jump over can be told from one painted
  // with index 0. The last entry is {240, 15, 105}, so no value overflows a byte.
  std::vector<Colour> out;
  for (int i = 0; i < 16; ++i) {
    out.push_back({static_cast<std::uint8_t>(16 * i), static_cast<std::uint8_t>(255 - 16 * i),
                   static_cast<std::uint8_t>(7 * i)});
  }
  return out;
}

// The picture of palette indices (top row first; -1: black) in 8-bit RGB.
Rgb8Image indexed(const std::vector<std::vector<int>>& rows, const std::vector<Colour>& colours) {
  // The width is taken from the first row, so there must be at least one row, and the rows must be
  // of equal length.
  Rgb8Image out{
      {}, static_cast<std::uint32_t>(rows[0].size()), static_cast<std::uint32_t>(rows.size())};
  for (const auto& row : rows) {
    for (const int i : row) {
      const Colour c = i < 0 ? Colour{0, 0, 0} : colours[static_cast<std::size_t>(i)];
      out.rgb.insert(out.rgb.end(), c.begin(), c.end());
    }
  }
  return out;
}

// Run-length coded palette files (RLE8, RLE4), which stb_image refuses: runs,
// pixels as they are (odd counts padded to whole words), line ends, jumps
// over pixels that stay black, the end code, and a file whose lines are all
// there without it.
TEST_F(ReadFiles, RunLengthCodedBmpsRead) {
  const auto colours = sixteen_colours();
  struct Case {
    const char* name;
    std::uint16_t bits;
    std::uint32_t compression;
    Bytes codes;  // bottom line first
    std::vector<std::vector<int>> rows;
  };
  // In the rle8 codes, 0 3 copies three indices and is padded to four bytes; 4 5 repeats index 5
  // four times. On the next line two 3s leave the pen at x=2, and the jump 0 2 2 1 takes it to x=4
  // on the line above, where three 4s fill up to x=6. In rle4 each byte holds two indices, so 0 5
  // copies 1 to 5 from three bytes plus one of padding, and 7 0x78 alternates 7 and 8.
  const std::vector<Case> cases = {
      {"rle8",
       8,
       1,
       {0, 3, 1, 2, 3, 0, 4, 5, 0, 0,  // absolute 1 2 3 (padded), then 4 × 5
        2, 3, 0, 2, 2, 1,              // 2 × 3, then a jump of 2 across and 1 up
        3, 4, 0, 0, 0, 1},
       {{-1, -1, -1, -1, 4, 4, 4}, {3, 3, -1, -1, -1, -1, -1}, {1, 2, 3, 5, 5, 5, 5}}},
      {"rle4",
       4,
       2,
       {0, 5, 0x12, 0x34, 0x50, 0, 2, 0x66, 0, 0,  // absolute 1..5 (padded), 2 × 6
        7, 0x78, 0, 0, 0, 1},                      // 7 pixels alternating 7 and 8
       {{7, 8, 7, 8, 7, 8, 7}, {1, 2, 3, 4, 5, 6, 6}}},
      {"rle8 without its end code", 8, 1, {7, 9, 0, 0}, {{9, 9, 9, 9, 9, 9, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto height = static_cast<std::int32_t>(c.rows.size());
    const auto path =
        put("rle.bmp", bmp_file(7, height, c.bits, c.compression, {}, colours, c.codes));
    // The probe must give the same size as the load, so it has to accept these compressions as
    // well.
    const auto probe = probe_image_auto(path);
    ASSERT_TRUE(probe.ok()) << probe.error().text();
    EXPECT_EQ(probe->width, 7u);
    EXPECT_EQ(probe->height, c.rows.size());
    expect_same(load(path), widen(indexed(c.rows, colours)));
  }
}

TEST_F(ReadFiles, BrokenRunLengthCodedBmpsFail) {
  const auto colours = sixteen_colours();
  // Two lines of seven pixels and the end code. The first cases cut such a stream at different
  // points; the later ones keep it whole, so their failure comes from the header alone.
  const Bytes whole = {7, 1, 0, 0, 7, 2, 0, 0, 0, 1};
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"cut in a run", bmp_file(7, 2, 8, 1, {}, colours, {7, 1, 0, 0, 7}),
       "image error: BMP pixel data ends early"},
      {"cut in pixels as they are", bmp_file(7, 2, 8, 1, {}, colours, {7, 1, 0, 0, 0, 7, 1, 2}),
       "image error: BMP pixel data ends early"},
      {"cut in a jump", bmp_file(7, 2, 8, 1, {}, colours, {7, 1, 0, 2, 1}),
       "image error: BMP pixel data ends early"},
      {"stored top-down", bmp_file(7, -2, 8, 1, {}, colours, whole), "image error: Corrupt BMP"},
      {"RLE8 of 4-bit pixels", bmp_file(7, 2, 4, 1, {}, colours, whole),
       "image error: Corrupt BMP"},
      {"a colour table past the pixels",
       [&] {
         // The pixels start at byte 118, but 200 colours would need 800 bytes and reach to 854, so
         // the table would run into the pixels.
         Bytes b = bmp_file(7, 2, 8, 1, {}, colours, whole);
         b[46] = 200;  // 200 colours claimed
         return b;
       }(),
       "image error: Corrupt BMP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(load_frame_auto(put("bad.bmp", c.bytes))), c.error);
  }
}

// 16- and 24-bit files with a colour table before their pixels (which only
// an 8-bit display would use), which stb_image took for a corrupt offset.
TEST_F(ReadFiles, DeepBmpsWithAColourTableRead) {
  const Rgb8Image picture = pattern8(5, 3);
  // One odd colour fills the table, so a decoder that starts reading 1024 bytes too early shows 1,
  // 2, 3 or 3, 2, 1 instead of the picture.
  const std::vector<Colour> table(256, Colour{1, 2, 3});
  Bytes rgb24;
  // Rows go into the file from the bottom up. The test comes before the decrement takes effect, so
  // the unsigned y runs from height - 1 down to 0 and the loop ends without wrapping into the
  // body.
  for (std::uint32_t y = picture.height; y-- > 0;) {
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      const std::size_t i = (std::size_t{y} * picture.width + x) * 3;
      rgb24.insert(rgb24.end(), {picture.rgb[i + 2], picture.rgb[i + 1], picture.rgb[i]});
    }
    rgb24.resize(rgb24.size() + 1);  // 15 bytes padded to 16
  }
  expect_same(load(put("rgb24pal.bmp", bmp_file(5, 3, 24, 0, {}, table, rgb24))), widen(picture));

  // 5-6-5 bits: the picture's samples as those bits give them back.
  Rgb8Image quantised = picture;
  Bytes rgb16;
  for (std::uint32_t y = picture.height; y-- > 0;) {
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      const std::size_t i = (std::size_t{y} * picture.width + x) * 3;
      // Red and blue keep their top 5 bits and green its top 6. A red of 200 is stored as 25 and a
      // green of 200 as 50.
      const unsigned r = picture.rgb[i] >> 3, g = picture.rgb[i + 1] >> 2,
                     b = picture.rgb[i + 2] >> 3;
      const unsigned v = r << 11 | g << 5 | b;
      rgb16.insert(rgb16.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
      // The top bits are repeated in the low ones so that full strength comes back as 255 and not
      // 248. A stored red of 25 gives 200 | 6 = 206, a stored green of 50 gives 200 | 3 = 203.
      quantised.rgb[i] = static_cast<std::uint8_t>(r << 3 | r >> 2);
      quantised.rgb[i + 1] = static_cast<std::uint8_t>(g << 2 | g >> 4);
      quantised.rgb[i + 2] = static_cast<std::uint8_t>(b << 3 | b >> 2);
    }
    rgb16.resize(rgb16.size() + 2);  // 10 bytes padded to 12
  }
  // The masks for red, green and blue, 0xF800, 0x07E0 and 0x001F, each as four bytes with the low
  // one first. Compression 3 says that they follow the info header, which puts the colour table
  // after them and the pixels at byte 1090.
  const Bytes masks = {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
  expect_same(load(put("rgb16-565pal.bmp", bmp_file(5, 3, 16, 3, masks, table, rgb16))),
              widen(quantised));
}

// ---- orientation on load ----

TEST_F(ReadFiles, JpegExifOrientationTurnsTheFrameAndTheProbe) {
  const Rgb8Image picture = pattern8(64, 50);  // whole and partial blocks of rows
  // The range goes one past the valid values 1 to 8 at both ends; 0 and 9 must behave as if no
  // turn was asked for.
  for (std::uint32_t v = 0; v <= 9; ++v) {
    SCOPED_TRACE(v);
    // 0x0112 is the orientation tag. Big-endian metadata is used here and little-endian in later
    // tests, so both byte orders are read.
    const Bytes tiff = testing::build_tiff(ByteOrder::Big, {testing::short_value(0x0112, v)});
    testing::JpegOptions options;
    options.app1 = testing::exif_app1(tiff);
    const auto path = put("o.jpg", encode_jpeg(picture, options));
    const Orientation code = orientation_from_exif(v);
    const auto upright = load_frame_auto(path);
    ASSERT_TRUE(upright.ok()) << upright.error().text();
    const Rgb16Image stored = load(path, Orientation::Identity);
    EXPECT_EQ(stored.width, 64u);  // an explicit code overrides the metadata
    // Loading by metadata, loading with the same code given outright and turning the stored pixels
    // with the reference must all agree. The probe must then give the turned size, so that a
    // layout based on it fits the frame.
    expect_same(image_of(*upright), reference_orient(stored, code));
    expect_same(load(path, code), image_of(*upright));
    const auto probe = probe_image_auto(path);
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe->width, upright->width());
    EXPECT_EQ(probe->height, upright->height());
    EXPECT_EQ(read_orientation(path), code);
  }
}

TEST_F(ReadFiles, TiffOrientationTagAndExplicitCodesOnLosslessFormats) {
  const Rgb16Image picture = pattern16(6, 4);
  testing::TiffOptions o;
  o.bits = 16;
  // EXIF value 6 is a quarter turn, so the stored 6 × 4 picture is 4 × 6 both as a frame and in
  // the probe.
  o.orientation = 6;
  testing::write_tiff(dir / "o.tif", 6, 4, picture.rgb, o);
  const auto tiff = load_frame_auto(dir / "o.tif");
  ASSERT_TRUE(tiff.ok()) << tiff.error().text();
  expect_same(image_of(*tiff), reference_orient(picture, Orientation::Rotate90));
  const auto probe = probe_image_auto(dir / "o.tif");
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->width, 4u);
  EXPECT_EQ(probe->height, 6u);

  const Rgb8Image small = pattern8(5, 3);
  const auto png = put("o.png", encode_png(5, 3, {small.rgb.begin(), small.rgb.end()}, {}));
  const auto bmp = put("o.bmp", encode_bmp24(small));
  for (const Orientation code : kAllCodes) {
    SCOPED_TRACE(static_cast<int>(code));
    // The reference turns the picture as stored: a code given outright replaces the file's own tag
    // 6 and is not added to it.
    expect_same(load(dir / "o.tif", code), reference_orient(picture, code));
    expect_same(load(png, code), reference_orient(widen(small), code));
    expect_same(load(bmp, code), reference_orient(widen(small), code));
  }
}

TEST_F(ReadFiles, QuarterTurnOfALandscapeJpeg) {
  const Bytes tiff = testing::build_tiff(ByteOrder::Little, {testing::short_value(0x0112, 6)});
  testing::JpegOptions options;
  options.app1 = testing::exif_app1(tiff);
  // With chroma halved, JPEG blocks cover 16 × 16 pixels: 400 is a whole 25 of them, while 300
  // leaves the last block row partly outside the picture. After the turn that cropped edge is a
  // side.
  options.subsample = true;
  const auto path = put("l.jpg", encode_jpeg(pattern8(400, 300), options));
  const auto frame = load_frame_auto(path);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->width(), 300u);
  EXPECT_EQ(frame->height(), 400u);
  const auto stored = load_frame_oriented(path, Orientation::Identity);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->width(), 400u);
  const auto probe = probe_image_auto(path);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->width, 300u);
  EXPECT_EQ(probe->height, 400u);
  // The probe follows the same rule as the load: with Identity given outright the stored 400 × 300
  // stays.
  const auto kept = probe_image_oriented(path, Orientation::Identity);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->width, 400u);
}

// The thumbnails decode straight to 8 bits; that must be exactly the high
// bytes of the frame load_frame gives, turned the same way.
TEST_F(ReadFiles, Rgb8LoadIsTheHighByteOfTheFrame) {
  testing::JpegOptions turned;
  turned.app1 =
      testing::exif_app1(testing::build_tiff(ByteOrder::Little, {testing::short_value(0x0112, 6)}));
  put("turned.jpg", encode_jpeg(pattern8(40, 24), turned));
  testing::TiffOptions tiff16;
  tiff16.bits = 16;
  tiff16.orientation = 8;
  testing::write_tiff(dir / "deep.tif", 6, 4, pattern16(6, 4).rgb, tiff16);
  const Rgb16Image deep = pattern16(3, 2);
  put("deep.png", encode_png(3, 2, deep.rgb, {16, PNG_COLOR_TYPE_RGB, false}));
  put("plain.bmp", encode_bmp24(pattern8(5, 3)));
  // Between them the files cover a turn from EXIF, a turn from a TIFF tag, 16-bit samples that
  // lose their low byte, and 8-bit samples that were never widened.
  for (const char* name : {"turned.jpg", "deep.tif", "deep.png", "plain.bmp"}) {
    SCOPED_TRACE(name);
    const auto frame = load_frame_auto(dir / name);
    const auto rgb8 = load_rgb8(dir / name, kOrientationFromFile);
    ASSERT_TRUE(frame.ok() && rgb8.ok());
    EXPECT_EQ(rgb8->width, frame->width());
    EXPECT_EQ(rgb8->height, frame->height());
    // The high byte is taken without rounding. For samples widened by 257 it is the original 8-bit
    // value, so the short way and the way through a frame can agree exactly.
    EXPECT_EQ(rgb8->rgb, to_rgb8(frame->rgb()));
  }
  // The whole error is compared, not only its text, so both entry points must fail in the same
  // way.
  EXPECT_EQ(load_rgb8(dir / "missing.jpg", kOrientationFromFile).error(),
            load_frame_auto(dir / "missing.jpg").error());
}

// ---- probes ----

TEST_F(ReadFiles, ProbesReadHeadersAndCaptureDataWithoutDecoding) {
  // The tags are orientation, then the time of capture, ISO speed, exposure time and f-number.
  // Orientation 8 is a quarter turn, so the 40 × 30 picture is expected as 30 × 40.
  const Bytes tiff = testing::build_tiff(
      ByteOrder::Little, {testing::short_value(0x0112, 8)},
      std::vector<testing::RawEntry>{
          testing::ascii(0x9003, "2023:07:01 22:09:30"), testing::short_value(0x8827, 800),
          testing::rational(0x829a, 20, 1), testing::rational(0x829d, 2, 1)});
  testing::JpegOptions options;
  options.app1 = testing::exif_app1(tiff);
  Bytes jpeg = encode_jpeg(pattern8(40, 30), options);
  jpeg.resize(jpeg.size() - 200);  // the picture data is cut short
  const auto path = put("cut.jpg", jpeg);
  // The failed load proves that the cut reaches the picture data; without it, the probe's success
  // would say nothing about decoding.
  EXPECT_FALSE(load_frame_auto(path).ok());
  const auto probe = probe_image_auto(path);
  ASSERT_TRUE(probe.ok()) << probe.error().text();
  core::ImageProbe expected{path, "2023:07:01 22:09:30", 800u, 20.0f, 2.0f, 30,
                            40,   SourceFormat::Jpeg};
  EXPECT_EQ(*probe, expected);

  // The other formats with their pixel data cut off.
  const Rgb8Image picture = pattern8(40, 30);
  Bytes png = encode_png(40, 30, {picture.rgb.begin(), picture.rgb.end()}, {});
  // The signature and header of a PNG take 33 bytes and the two headers of a BMP 54, so both cuts
  // keep the size and lose nearly all the pixels.
  png.resize(60);
  Bytes bmp = encode_bmp24(picture);
  bmp.resize(100);
  testing::write_tiff(dir / "cut.tif", 40, 30, {picture.rgb.begin(), picture.rgb.end()}, {});
  Bytes tif = testing::read_file(dir / "cut.tif");
  // libtiff writes strips first and the directory last: damage the strips.
  std::fill(tif.begin() + 8, tif.begin() + 3000, std::uint8_t{0});
  for (const auto& [name, bytes, kind] : {std::tuple{"cut.png", png, SourceFormat::Png},
                                          std::tuple{"cut.bmp", bmp, SourceFormat::Bmp}}) {
    SCOPED_TRACE(name);
    const auto p = put(name, bytes);
    EXPECT_FALSE(load_frame_auto(p).ok());
    const auto r = probe_image_auto(p);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The four empty fields are the capture data, which these files do not carry; they must stay
    // unset rather than become zero or fail the probe.
    EXPECT_EQ(*r, (core::ImageProbe{p, {}, {}, {}, {}, 40, 30, kind}));
  }
}

TEST_F(ReadFiles, ProbeTrustsTheExtensionAndLoadTrustsTheContent) {
  const Rgb8Image picture = pattern8(3, 2);
  // PNG bytes under a JPEG name. The load sniffs the content and decodes it as PNG, yet reports
  // the kind that the name gives. The probe goes by the name alone and fails on the header it
  // expects.
  const auto path = put("x.jpg", encode_png(3, 2, {picture.rgb.begin(), picture.rgb.end()}, {}));
  const auto frame = load_frame_auto(path);
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  EXPECT_EQ(frame->kind(), SourceFormat::Jpeg);
  expect_same(image_of(*frame), widen(picture));
  const auto probe = probe_image_auto(path);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().kind(), FormatsError::Kind::Image);
}

TEST_F(ReadFiles, MissingFilesAndDirectories) {
  EXPECT_EQ(text_of(load_frame_auto(dir / "none.jpg")), "io error: No such file or directory");
  const auto probe = probe_image_auto(dir / "none.png");
  ASSERT_FALSE(probe.ok());
  // The cause is the same, but the probe gives it the prefix of an image error where the load
  // reports an io error, so callers must not rely on the kind to recognise a file that is not
  // there.
  EXPECT_EQ(probe.error().text(), "image error: No such file or directory");
  std::filesystem::create_directory(dir / "folder.tif");
  EXPECT_EQ(text_of(load_frame_auto(dir / "folder.tif")), "io error: Is a directory");
  // This file does not exist either. The error about its extension shows that the name is checked
  // before anything is opened.
  EXPECT_EQ(text_of(load_frame_auto(dir / "d.heic")), "unsupported file extension: Some(\"heic\")");
  EXPECT_EQ(probe_image_auto("notes").error().text(), "unsupported file extension: None");
}

TEST_F(ReadFiles, AFrameDecodedIntoReusedMemoryEqualsAFreshDecode) {
  // Large enough for the shared pool to keep it; stale samples must never show.
  const auto path = put("big.jpg", testing::encode_jpeg(testing::pattern8(1024, 768)));
  SamplePool& pool = SamplePool::shared();
  for (const Orientation code : {Orientation::Identity, Orientation::MirrorX,
                                 Orientation::Rotate180, Orientation::Rotate90}) {
    SCOPED_TRACE(static_cast<int>(code));
    // Emptying the pool first means that the fresh decode cannot be served with memory left by the
    // turn before it.
    pool.release();
    auto fresh = load_frame_oriented(path, code);
    ASSERT_TRUE(fresh.ok());
    const std::vector<std::uint16_t> expected(fresh->rgb().begin(), fresh->rgb().end());
    // The expected samples were copied above because this takes the buffer itself out of the
    // frame.
    std::vector<std::uint16_t> used = std::move(*fresh).take_rgb();
    // An odd value in each sample makes one that the decoder leaves unwritten differ from the
    // fresh decode. Zeros could hide it in dark pixels.
    std::fill(used.begin(), used.end(), std::uint16_t{0xABCD});
    const std::uint16_t* memory = used.data();
    pool.give(std::move(used));

    auto reused = load_frame_oriented(path, code);
    ASSERT_TRUE(reused.ok());
    // Without this check the test could pass on newly allocated memory and prove nothing about
    // reuse.
    EXPECT_EQ(reused->rgb().data(), memory);
    EXPECT_TRUE(
        std::equal(expected.begin(), expected.end(), reused->rgb().begin(), reused->rgb().end()));
  }
  // The pool is shared by the whole process, so it is left empty for the tests that follow.
  pool.release();
}

// Opening a pipe for reading waits until something opens it for writing, and nothing here does. A
// load or probe that opened it in the plain way would hang the test run instead of failing.
TEST_F(ReadFiles, AFifoNamedLikeAnImageFailsInsteadOfBlocking) {
  const auto fifo = dir / "pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(text_of(load_frame_auto(fifo)), "io error: not a regular file");
  EXPECT_EQ(probe_image_auto(fifo).error().text(), "image error: not a regular file");
}

TEST_F(ReadFiles, ReadOrientationOfFilesWithoutIt) {
  const Bytes tiff = testing::build_tiff(ByteOrder::Little, {testing::short_value(0x0112, 6)});
  // Bytes that would carry an orientation the JPEG way, under other names.
  testing::JpegOptions options;
  options.app1 = testing::exif_app1(tiff);
  const Bytes jpeg = encode_jpeg(pattern8(8, 8), options);
  // The name decides where orientation is looked for, so the same JPEG bytes give Rotate90 only
  // under .jpg. A kind that cannot be loaded, such as .heic, gives Identity and not an error.
  EXPECT_EQ(read_orientation(put("a.png", jpeg)), Orientation::Identity);
  EXPECT_EQ(read_orientation(put("a.bmp", jpeg)), Orientation::Identity);
  EXPECT_EQ(read_orientation(put("a.heic", jpeg)), Orientation::Identity);
  EXPECT_EQ(read_orientation(put("a.jpg", jpeg)), Orientation::Rotate90);
  // A JPEG named .png decodes as JPEG but its metadata is not looked for.
  const auto frame = load_frame_auto(dir / "a.png");
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->width(), 8u);
  EXPECT_EQ(frame->kind(), SourceFormat::Png);
}

// ---- limits ----

// CRC-32 of PNG chunks, for headers patched by the tests.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
  // PNG starts the sum with all bits set and inverts it at the end; leaving out either gives a sum
  // that libpng rejects.
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= data[i];
    // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied exactly when a one is shifted out, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}
// Like the two helpers below, it overwrites bytes in place without checking bounds, so the field
// must already lie within the buffer.
void be32(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = v >> 24;
  b[at + 1] = (v >> 16) & 0xff;
  b[at + 2] = (v >> 8) & 0xff;
  b[at + 3] = v & 0xff;
}
void be16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = (v >> 8) & 0xff;
  b[at + 1] = v & 0xff;
}
void le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}

// Small valid files whose headers claim width × height.
Bytes png_claiming(std::uint32_t w, std::uint32_t h) {
  // The eight-byte signature, the chunk length and the type put the width at byte 16 and the
  // height at 20. The sum at 29 covers the type and the 13 header bytes, 17 from byte 12, and must
  // be renewed after the sizes or the header is refused before its size is looked at.
  Bytes png = encode_png(1, 1, {0}, {8, PNG_COLOR_TYPE_GRAY, false});
  be32(png, 16, w);
  be32(png, 20, h);
  be32(png, 29, crc32(png.data() + 12, 17));
  return png;
}
Bytes jpeg_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes jpeg = encode_jpeg(pattern8(8, 8));
  // Finds the baseline frame header by its marker FF C0, past the two-byte start mark. Height
  // comes before width there, five and seven bytes on, and each has only 16 bits, so claims must
  // stay below 65536. The bound i + 8 keeps the last byte of the width inside the file.
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      be16(jpeg, i + 5, h);
      be16(jpeg, i + 7, w);
      break;
    }
  }
  return jpeg;
}
Bytes bmp_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes bmp = encode_bmp24(pattern8(1, 1));
  le32(bmp, 18, w);
  le32(bmp, 22, h);
  return bmp;
}
Bytes tiff_claiming(std::uint32_t w, std::uint32_t h) {
  using testing::long_value;
  using testing::short_value;
  // A single uncompressed strip of 8-bit grey: tag 273 places its data at byte 8 and tag 278 gives
  // it all h rows. The file has nothing to match the claimed size, so a load must be stopped by
  // the header alone.
  return testing::build_tiff(ByteOrder::Little,
                             {long_value(256, w), long_value(257, h), short_value(258, 8),
                              short_value(259, 1), short_value(262, 1), long_value(273, 8),
                              short_value(277, 1), long_value(278, h), long_value(279, w)});
}

TEST_F(ReadFiles, OverTheLimitsFailsToLoadButProbesItsTrueSize) {
  struct Case {
    const char* name;
    Bytes (*make)(std::uint32_t, std::uint32_t);
  };
  const std::vector<Case> cases = {{"x.png", png_claiming},
                                   {"x.jpg", jpeg_claiming},
                                   {"x.bmp", bmp_claiming},
                                   {"x.tif", tiff_claiming}};
  // Each of the first two is one pixel too long on one side. The third has allowed sides but
  // passes 4 GiB as 16-bit RGB, and it is refused although the PNG and TIFF here store one grey
  // byte per pixel: the limit is on the frame to be made, not on the file.
  const std::vector<ImageSize> sizes = {{30001, 4}, {4, 30001}, {30000, 23861}};
  for (const Case& c : cases) {
    for (const ImageSize s : sizes) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(s.width) + "x" +
                   std::to_string(s.height));
      const auto path = put(c.name, c.make(s.width, s.height));
      // The files have far too little data as well. Getting this text and not one about a short
      // file shows that the limit is checked first.
      EXPECT_EQ(text_of(load_frame_auto(path)), "image error: Image size exceeds limit");
      const auto probe = probe_image_auto(path);
      ASSERT_TRUE(probe.ok()) << probe.error().text();
      EXPECT_EQ(probe->width, s.width);
      EXPECT_EQ(probe->height, s.height);
    }
  }
}

// A few bytes claiming a 1 GiB ancillary chunk once made libpng allocate and
// clear that much before it found the file too short.
TEST_F(ReadFiles, AHugeAncillaryPngChunkIsSkippedNotAllocated) {
  // The 48 samples are 4 × 4 pixels of three channels.
  Bytes png = encode_png(4, 4, std::vector<std::uint16_t>(48, 9), {});
  png.resize(33);  // signature and IHDR
  // The length reads 0x40000009, a little over 1 GiB, followed by the type sPLT and only three
  // bytes of content.
  const Bytes chunk = {0x40, 0x00, 0x00, 0x09, 's', 'P', 'L', 'T', 0x01, 0x02, 0x03};
  png.insert(png.end(), chunk.begin(), chunk.end());
  const auto path = put("splt.png", png);
  // ru_maxrss is the peak of the process so far, so memory that was taken and freed again between
  // the two readings still counts.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto frame = load_frame_auto(path);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().kind(), FormatsError::Kind::Image);
  EXPECT_FALSE(probe_image_auto(path).ok());
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // The allowance of 256 MiB is a quarter of what the chunk claims, wide enough for noise from the
  // allocator and the libraries.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);  // kilobytes
}

// A header claiming a large uncompressed picture with no rows behind it once
// made stb fill that much memory before the read found the file cut short.
TEST_F(ReadFiles, ABmpTooShortForItsRowsIsRefusedBeforeItsPictureIsMade) {
  // One pixel's worth of data stands behind a claim of 6000 × 4000. That is within the limits, so
  // the refusal has to come from comparing the rows with the length of the file.
  const auto path = put("short.bmp", bmp_claiming(6000, 4000));
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(text_of(load_frame_auto(path)), "image error: BMP pixel data ends early");
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);  // kilobytes; the picture is 70 MiB
  const auto probe = probe_image_auto(path);
  ASSERT_TRUE(probe.ok()) << probe.error().text();
  EXPECT_EQ(probe->width, 6000u);
  // One byte short of its rows, a small picture is refused alike.
  Bytes whole = encode_bmp24(pattern8(5, 3));
  // Rows of 15 bytes are padded to 16, so the byte removed is padding and no colour is lost. The
  // check counts padded rows.
  whole.pop_back();
  EXPECT_EQ(text_of(load_frame_auto(put("cut1.bmp", whole))),
            "image error: BMP pixel data ends early");
}

TEST_F(ReadFiles, AThirtyThousandPixelWideJpegStillLoads) {
  // 30000 is the longest side allowed, so this fails if the limit is made exclusive or if a row
  // buffer along the way is too short for it.
  const auto frame = load_frame_auto(put("wide.jpg", encode_jpeg(pattern8(30000, 2))));
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  EXPECT_EQ(frame->width(), 30000u);
}

// ---- bad input ----

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    // The sequence depends on the seed alone, so a failure can be repeated. The unsigned product
    // wraps by design, and the top byte is used because the low bits of such a generator repeat
    // after a short cycle.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

TEST_F(ReadFiles, BadInputGivesAnImageErrorAndNeverCrashes) {
  const Rgb8Image picture = pattern8(40, 30);
  testing::TiffOptions lzw;
  lzw.compression = COMPRESSION_LZW;
  lzw.rows_per_strip = 30;
  testing::write_tiff(dir / "src.tif", 40, 30, {picture.rgb.begin(), picture.rgb.end()}, lzw);
  struct Source {
    const char* ext;
    Bytes good;
  };
  const std::vector<Source> sources = {
      {"jpg", encode_jpeg(picture)},
      {"png", encode_png(40, 30, {picture.rgb.begin(), picture.rgb.end()}, {})},
      {"tif", testing::read_file(dir / "src.tif")},
      {"bmp", encode_bmp24(picture)},
  };
  for (const Source& s : sources) {
    // The undamaged file must load first; otherwise the failures below could come from the encoder
    // or from an unsupported layout.
    ASSERT_TRUE(load_frame_auto(put(std::string("good.") + s.ext, s.good)).ok()) << s.ext;
    std::vector<std::pair<std::string, Bytes>> bad;
    bad.emplace_back("empty", Bytes{});
    bad.emplace_back("eight bytes", Bytes(s.good.begin(), s.good.begin() + 8));
    bad.emplace_back("half", Bytes(s.good.begin(), s.good.begin() + s.good.size() / 2));
    bad.emplace_back("random", random_bytes(2000, 7));
    Bytes magic = s.good;
    // Changing the first byte spoils the signature, so the content can no longer be recognised
    // although the rest is intact.
    magic[0] ^= 0x55;
    bad.emplace_back("magic", magic);
    if (std::string(s.ext) != "tif") {  // libtiff's directory sits at the end
      bad.emplace_back("cut 10", Bytes(s.good.begin(), s.good.end() - 10));
    }
    Bytes header = s.good;
    // In a PNG this covers the header chunk from its type through its size and sum; in a BMP it
    // covers the size, depth and compression.
    for (std::size_t i = 12; i < 40 && i < header.size(); ++i) header[i] = 0xff;
    bad.emplace_back("header", header);
    for (const auto& [what, bytes] : bad) {
      SCOPED_TRACE(std::string(s.ext) + " " + what);
      const auto path = put(std::string("bad.") + s.ext, bytes);
      const auto r = load_frame_auto(path);
      if (r.ok()) continue;  // a damaged header can still describe a picture
      // Damage inside a file is reported as an image error whichever decoder met it, so callers
      // need not tell the libraries apart.
      EXPECT_EQ(r.error().kind(), FormatsError::Kind::Image) << r.error().text();
      // Searching backwards from position 0 can only match at the start, so this checks the
      // prefix.
      EXPECT_EQ(r.error().text().rfind("image error: ", 0), 0u);
      (void)probe_image_auto(path);
    }
    // The cuts that leave out picture data must fail.
    for (const std::size_t keep : {s.good.size() / 2, std::size_t{8}, std::size_t{0}}) {
      if (std::string(s.ext) == "tif" && keep > 8) continue;
      const auto path =
          put(std::string("cut.") + s.ext, Bytes(s.good.begin(), s.good.begin() + keep));
      EXPECT_FALSE(load_frame_auto(path).ok()) << s.ext << " kept " << keep;
    }
  }
}

TEST_F(ReadFiles, DecodesOnManyThreadsAtOnce) {
  const Rgb8Image picture = pattern8(24, 16);
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 8; ++i) {
    // Odd files are valid JPEGs and even ones are noise, so successes and failures run side by
    // side. Files 3 and 7 are JPEGs named .tif and must still load by content.
    Bytes bytes = i % 2 ? encode_jpeg(picture) : random_bytes(500, static_cast<std::uint32_t>(i));
    paths.push_back(put("m" + std::to_string(i) + (i % 4 < 2 ? ".jpg" : ".tif"), bytes));
  }
  std::vector<std::string> serial;
  // The results of one load after another are the expectation. State shared between decoders, such
  // as an error text kept in a global, would make the parallel run differ.
  for (const auto& p : paths) serial.push_back(text_of(load_frame_auto(p)));
  // The slots are made before the threads start and each thread writes only its own, so no lock is
  // needed. Growing the vector while they run would move the strings under them.
  std::vector<std::string> parallel(paths.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < paths.size(); ++t) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference, which holds as the threads are joined before those objects go
    // away.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) parallel[t] = text_of(load_frame_auto(paths[t]));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(parallel, serial);
}

// ---- bytes in memory ----

TEST(DecodeRgb8Bytes, DecodesByContentWithoutTurning) {
  const Rgb8Image picture = pattern8(6, 4);
  const Bytes jpeg = encode_jpeg(picture);
  const auto j = decode_rgb8_bytes(jpeg);
  ASSERT_TRUE(j.ok()) << j.error().text();
  EXPECT_EQ(j->rgb, libjpeg_decode(jpeg).rgb);
  // Going to 8 bits keeps the high byte and does not round: 0x12ff gives 0x12, and 0x00ff gives 0
  // although it lies nearer to 1.
  const Bytes png16 = encode_png(1, 1, {0x12ff, 0xff00, 0x00ff}, {16, PNG_COLOR_TYPE_RGB, false});
  const auto p = decode_rgb8_bytes(png16);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->rgb, (std::vector<std::uint8_t>{0x12, 0xff, 0x00}));
  // With no file name to go by, bytes that match no signature are an error of their own, and empty
  // input gives the same text as noise.
  EXPECT_EQ(decode_rgb8_bytes(Bytes{}).error().text(),
            "image error: The image format could not be determined");
  EXPECT_EQ(decode_rgb8_bytes(random_bytes(100, 3)).error().text(),
            "image error: The image format could not be determined");
  // Half a JPEG keeps its signature, so it gets past the sniffing and has to fail in the decoder,
  // again as an image error.
  Bytes cut = jpeg;
  cut.resize(cut.size() / 2);
  EXPECT_EQ(decode_rgb8_bytes(cut).error().kind(), FormatsError::Kind::Image);
}

}  // namespace read_tests
}  // namespace lumivane::formats
