// The DNG writer: every tag reads back through libtiff (and the Exif bytes
// as written), the optional parts can be left out, bad requests are refused
// without leaving a file behind, and LibRaw's own tools read the files as a
// camera's (or fail on the broken ones where the error paths expect it).

#include <gtest/gtest.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/dng/dng_writer.hpp"
#include "tools/dng/tiff_io.hpp"
#include "tools/tests/test_support.hpp"

namespace lumivane::tools::dng {
namespace dng_writer_tests {

namespace fs = std::filesystem;

using testing::bytes_of;
using testing::have;
using testing::JpegReader;
using testing::quoted;
using testing::run_command;
using testing::scratch_path;
using testing::scratch_root;
using testing::ToolRun;

// A 64 × 48 sensor whose samples tell their place and colour apart.
DngImage full_image(CfaPattern cfa = CfaPattern::Rggb) {
  DngImage d;
  d.width = 64;
  d.height = 48;
  d.cfa = cfa;
  d.samples.resize(std::size_t{d.width} * d.height);
  for (std::uint32_t y = 0; y < d.height; ++y) {
    for (std::uint32_t x = 0; x < d.width; ++x) {
      // Values run from 600 to 600 + 97 × 63 + 13 × 47 = 7322, above the black levels and below
      // the white level. No two photosites share one: equal values would need to lie 13 columns
      // and 97 rows apart, and there are only 48 rows.
      d.samples[std::size_t{y} * d.width + x] = static_cast<std::uint16_t>(600 + 97 * x + 13 * y);
    }
  }
  // Four different values, so a swapped cell order shows up. They are legal only for a mosaic;
  // tests that switch to a LinearRaw structure must set a single value instead.
  d.black_level = {510, 511, 512, 513};
  d.white_level = 16383;
  // Left and top differ, so a tag with its axes swapped cannot pass. As edges this is top 2, left
  // 4, bottom 2 + 44 = 46 and right 4 + 56 = 60, all inside the 64 × 48 sensor.
  d.active_area = Rect{4, 2, 56, 44};
  // Counted from the active area, the crop ends at column 52 of 56 and row 41 of 44, so it stays
  // inside.
  d.default_crop = Rect{2, 1, 50, 40};
  d.color_matrices = {{kIlluminantA, {0.5, 0.25, -0.125, 0.1, 1.0, 0.2, -0.3, 0.4, 0.75}},
                      {kIlluminantD65, srgb_color_matrix()}};
  // All three values are exact in binary, so the test can compare the floats read back without a
  // tolerance.
  d.as_shot_neutral = std::array<double, 3>{0.5, 1.0, 0.625};
  d.orientation = 8;
  d.exif.date_time_original = "2024:08:12 22:30:00";
  // One second later than date_time_original, so a reader's choice between the two dates is
  // visible.
  d.exif.create_date = "2024:08:12 22:30:01";
  d.exif.exposure_time = Rational{1, 250};
  d.exif.iso = 3200;
  d.exif.f_number = Rational{28, 10};
  d.preview.encoding = PreviewEncoding::Rgb;
  d.preview.width = 16;
  d.preview.height = 12;
  d.preview.rgb.resize(16 * 12 * 3);
  for (std::size_t i = 0; i < d.preview.rgb.size(); ++i) {
    // The cast keeps the low eight bits, so the ramp wraps: byte 36 is 252 and byte 37 is 259 -
    // 256 = 3.
    d.preview.rgb[i] = static_cast<std::uint8_t>(i * 7);
  }
  return d;
}

TiffPtr open_tiff(const fs::path& path) {
  // Null handlers silence libtiff's messages for the whole process, so a failed open shows only as
  // an empty pointer, which callers must check.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  return TiffPtr(TIFFOpen(path.c_str(), "r"));
}

// Reads a tag whose getter hands back a count and a pointer; an unknown or absent tag gives an
// empty vector. T must be the type libtiff delivers, which for rational tags such as the matrices
// is float. The values are copied because the array belongs to libtiff and does not outlive the
// current directory.
template <class T>
std::vector<T> counted(TIFF* t, ttag_t tag) {
  T* values = nullptr;
  std::uint16_t n16 = 0;
  std::uint32_t n32 = 0;
  const TIFFField* field = TIFFFieldWithTag(t, tag);
  if (field == nullptr) return {};
  // TIFFGetField is variadic and writes through whatever pointer it gets, so the count variable
  // must have the width this tag uses: 32 bits for TIFF_VARIABLE2, 16 bits for the other counted
  // tags read here.
  if (TIFFFieldWriteCount(field) == TIFF_VARIABLE2) {
    if (TIFFGetField(t, tag, &n32, &values) != 1) return {};
  } else {
    if (TIFFGetField(t, tag, &n16, &values) != 1) return {};
    n32 = n16;
  }
  return std::vector<T>(values, values + n32);
}

// Reads a tag whose length is fixed by its definition, so libtiff returns a pointer and no count.
// Nothing checks n: it must not exceed the tag's own length, such as 4 for ActiveArea or 2 for a
// repeat dimension.
template <class T>
std::vector<T> fixed(TIFF* t, ttag_t tag, std::size_t n) {
  T* values = nullptr;
  if (TIFFGetField(t, tag, &values) != 1) return {};
  return std::vector<T>(values, values + n);
}

// Goes to the raw image in directory 0's SubIFD.
bool enter_raw_directory(TIFF* t) {
  std::uint16_t n = 0;
  std::uint64_t* offsets = nullptr;
  // The order of the conditions matters: offsets points somewhere only after the first call
  // succeeded. On success the raw directory becomes the current one, so everything read from t
  // afterwards comes from there, and directory 0's tags must be read before.
  return TIFFGetField(t, TIFFTAG_SUBIFD, &n, &offsets) == 1 && n == 1 &&
         TIFFSetSubDirectory(t, offsets[0]) == 1;
}

// The current directory's image fields; 0 where one is absent.
struct ImageFields {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, spp = 0, photometric = 0, compression = 0;
};

ImageFields image_fields(TIFF* t) {
  ImageFields f;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &f.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &f.height);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &f.bits);
  TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &f.spp);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &f.photometric);
  TIFFGetField(t, TIFFTAG_COMPRESSION, &f.compression);
  return f;
}

// The current directory's one strip of 16-bit samples, which must decode whole.
std::vector<std::uint16_t> strip_samples(TIFF* t, std::size_t count) {
  std::vector<std::uint16_t> samples(count);
  const auto size = static_cast<tmsize_t>(count * 2);
  // An EXPECT, since googletest's ASSERT macros need a function returning void. A short strip is
  // therefore reported here, and the samples that were not read stay 0 in the result.
  EXPECT_EQ(TIFFReadEncodedStrip(t, 0, samples.data(), size), size);
  return samples;
}

// ---- the Exif directory, from the bytes ------------------------------------

std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  // Goes from the last byte down, so the first byte ends up lowest: the bytes 80 0C give 0x0C,
  // then 0x0C80 = 3200. At most four bytes fit the result. A bad offset makes at() throw instead
  // of reading past the buffer.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b.at(at + i);
  return v;
}

// Where directory 0's entries for `tag` lie.
std::vector<std::size_t> ifd0_entries(const std::vector<std::uint8_t>& b, std::uint16_t tag) {
  std::vector<std::size_t> out;
  // A TIFF header keeps the offset of its first directory in bytes 4 to 7.
  const std::uint32_t ifd0 = le(b, 4, 4);
  for (std::uint32_t i = 0; i < le(b, ifd0, 2); ++i) {
    // A directory is a two-byte entry count followed by 12-byte entries: tag (2), type (2), count
    // (4), then the value or its offset (4). The second entry thus starts at ifd0 + 14. Repeated
    // tags are all collected, so callers can detect duplicates.
    const std::size_t e = ifd0 + 2 + 12 * i;
    if (le(b, e, 2) == tag) out.push_back(e);
  }
  return out;
}

// One directory entry, located but not decoded. value_at is a position in the file's bytes, so the
// entry is only meaningful together with the vector it was parsed from.
struct ExifEntry {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::size_t value_at = 0;  // where the value lies (inline or out of line)
};

// The Exif IFD's entries by tag, found through directory 0's pointer.
std::map<std::uint16_t, ExifEntry> exif_entries(const std::vector<std::uint8_t>& b) {
  std::map<std::uint16_t, ExifEntry> out;
  std::uint32_t exif = 0;
  for (std::size_t e : ifd0_entries(b, 0x8769)) {
    EXPECT_EQ(le(b, e + 2, 2), 4u) << "the Exif pointer is typed LONG";
    // The pointer entry's value field holds the Exif directory's file offset itself.
    exif = le(b, e + 8, 4);
  }
  EXPECT_NE(exif, 0u);
  // Offset 0 is the file header; going on would parse it as a directory. The failure has already
  // been recorded above.
  if (exif == 0) return out;
  for (std::uint32_t i = 0; i < le(b, exif, 2); ++i) {
    const std::size_t e = exif + 2 + 12 * i;
    ExifEntry x{static_cast<std::uint16_t>(le(b, e + 2, 2)), le(b, e + 4, 4), e + 8};
    // Bytes taken by the whole value: type 5 (RATIONAL) uses 8 per item, type 3 (SHORT) uses 2,
    // and the rest is counted as 1, which fits the ASCII dates. An Exif field of another width
    // needs its own case here.
    const std::size_t size = x.type == 5 ? 8 * x.count : x.type == 3 ? 2 * x.count : x.count;
    // A value of up to four bytes sits in the entry, a longer one elsewhere with its offset in the
    // entry. The ISO SHORT takes 2 bytes and is inline; a date takes 19 characters plus the NUL,
    // 20 bytes, and is not.
    if (size > 4) x.value_at = le(b, e + 8, 4);
    // If a tag occurred twice, the later entry would replace the earlier one, so a count of 1 in
    // this map means present, not unique.
    out[static_cast<std::uint16_t>(le(b, e, 2))] = x;
  }
  return out;
}

std::string exif_text(const std::vector<std::uint8_t>& b, const ExifEntry& e) {
  std::string s(b.begin() + static_cast<std::ptrdiff_t>(e.value_at),
                b.begin() + static_cast<std::ptrdiff_t>(e.value_at + e.count));
  // The EXIF count includes the terminating NUL; it is dropped so that the text compares equal to
  // a plain string.
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

Rational exif_rational(const std::vector<std::uint8_t>& b, const ExifEntry& e) {
  // Numerator first, then denominator, with no reduction: 28/10 stays 28 and 10. libtiff would
  // hand back a single number, from which the pair as written cannot be told.
  return {le(b, e.value_at, 4), le(b, e.value_at + 4, 4)};
}

// ---- tags back --------------------------------------------------------------

TEST(DngWriter, DirectoryZeroHoldsThePreviewAndTheCameraTags) {
  const fs::path path = scratch_path("full.dng");
  const DngImage image = full_image();
  const auto written = write_dng(path, image);
  ASSERT_TRUE(written.ok()) << written.error();
  const TiffPtr tif = open_tiff(path);
  ASSERT_TRUE(tif);
  TIFF* t = tif.get();
  ASSERT_FALSE(TIFFIsBigEndian(t));
  // 99 is a value no test expects, so a tag that was never read cannot pass by accident. The later
  // tests start from it for the same reason.
  std::uint32_t subfile = 99;
  std::uint16_t orientation = 0;
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_SUBFILETYPE, &subfile), 1);
  EXPECT_EQ(subfile, 1u);
  const ImageFields f = image_fields(t);
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation), 1);
  EXPECT_EQ(f.width, 16u);
  EXPECT_EQ(f.height, 12u);
  EXPECT_EQ(f.bits, 8);
  EXPECT_EQ(f.spp, 3);
  EXPECT_EQ(f.photometric, PHOTOMETRIC_RGB);
  EXPECT_EQ(f.compression, COMPRESSION_NONE);
  EXPECT_EQ(orientation, 8);
  std::vector<std::uint8_t> preview(image.preview.rgb.size());
  EXPECT_EQ(TIFFReadEncodedStrip(t, 0, preview.data(), static_cast<tmsize_t>(preview.size())),
            static_cast<tmsize_t>(preview.size()));
  EXPECT_EQ(preview, image.preview.rgb);

  EXPECT_EQ(fixed<std::uint8_t>(t, TIFFTAG_DNGVERSION, 4), (std::vector<std::uint8_t>{1, 4, 0, 0}));
  EXPECT_EQ(fixed<std::uint8_t>(t, TIFFTAG_DNGBACKWARDVERSION, 4),
            (std::vector<std::uint8_t>{1, 1, 0, 0}));
  char* text = nullptr;
  ASSERT_EQ(TIFFGetField(t, TIFFTAG_UNIQUECAMERAMODEL, &text), 1);
  EXPECT_STREQ(text, "Skygen Synthetic Sky");
  ASSERT_EQ(TIFFGetField(t, TIFFTAG_MAKE, &text), 1);
  EXPECT_STREQ(text, "Skygen");
  const ttag_t matrices[2] = {TIFFTAG_COLORMATRIX1, TIFFTAG_COLORMATRIX2};
  const ttag_t illuminants[2] = {TIFFTAG_CALIBRATIONILLUMINANT1, TIFFTAG_CALIBRATIONILLUMINANT2};
  // The tag arrays run parallel to image.color_matrices: the first matrix belongs in ColorMatrix1
  // with CalibrationIlluminant1, the second in the pair numbered 2.
  for (int m = 0; m < 2; ++m) {
    SCOPED_TRACE(m);
    const std::vector<float> values = counted<float>(t, matrices[m]);
    ASSERT_EQ(values.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
      // A tolerance is needed because values such as 0.1 pass through a rational and a float, and
      // neither the rounding nor the type matches the double given.
      EXPECT_NEAR(values[i], image.color_matrices[m].values[i], 1e-6);
    }
    std::uint16_t illuminant = 0;
    EXPECT_EQ(TIFFGetField(t, illuminants[m], &illuminant), 1);
    EXPECT_EQ(illuminant, image.color_matrices[m].illuminant);
  }
  EXPECT_EQ(counted<float>(t, TIFFTAG_ASSHOTNEUTRAL), (std::vector<float>{0.5f, 1.0f, 0.625f}));
}

TEST(DngWriter, TheSubIfdHoldsTheMosaicWithItsLevelsAndRectangles) {
  const fs::path path = scratch_path("raw.dng");
  // A layout other than the default, so a writer that ignored the cfa field would fail the pattern
  // check below.
  const DngImage image = full_image(CfaPattern::Gbrg);
  ASSERT_TRUE(write_dng(path, image).ok());
  const TiffPtr tif = open_tiff(path);
  ASSERT_TRUE(tif);
  TIFF* t = tif.get();
  ASSERT_TRUE(enter_raw_directory(t));
  std::uint32_t subfile = 99;
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_SUBFILETYPE, &subfile), 1);
  const ImageFields f = image_fields(t);
  EXPECT_EQ(subfile, 0u);
  EXPECT_EQ(f.width, 64u);
  EXPECT_EQ(f.height, 48u);
  EXPECT_EQ(f.bits, 16);
  EXPECT_EQ(f.spp, 1);
  EXPECT_EQ(f.photometric, 32803);  // CFA
  EXPECT_EQ(f.compression, COMPRESSION_NONE);
  EXPECT_EQ(TIFFNumberOfStrips(t), 1u);
  EXPECT_EQ(fixed<std::uint16_t>(t, TIFFTAG_CFAREPEATPATTERNDIM, 2),
            (std::vector<std::uint16_t>{2, 2}));
  EXPECT_EQ(counted<std::uint8_t>(t, TIFFTAG_CFAPATTERN), (std::vector<std::uint8_t>{1, 2, 0, 1}));
  EXPECT_EQ(fixed<std::uint16_t>(t, TIFFTAG_BLACKLEVELREPEATDIM, 2),
            (std::vector<std::uint16_t>{2, 2}));
  EXPECT_EQ(counted<float>(t, TIFFTAG_BLACKLEVEL), (std::vector<float>{510, 511, 512, 513}));
  EXPECT_EQ(counted<std::uint32_t>(t, TIFFTAG_WHITELEVEL), (std::vector<std::uint32_t>{16383}));
  // Top, left, bottom, right; the crop counts from the active area.
  EXPECT_EQ(fixed<std::uint32_t>(t, TIFFTAG_ACTIVEAREA, 4),
            (std::vector<std::uint32_t>{2, 4, 46, 60}));
  // The crop tags put the horizontal value first, unlike ActiveArea, which starts with the top
  // edge.
  EXPECT_EQ(fixed<float>(t, TIFFTAG_DEFAULTCROPORIGIN, 2), (std::vector<float>{2, 1}));
  EXPECT_EQ(fixed<float>(t, TIFFTAG_DEFAULTCROPSIZE, 2), (std::vector<float>{50, 40}));
  // Compares all 3072 photosites of the sensor, including those outside the active area: the
  // rectangles only describe the samples and must not trim them.
  EXPECT_EQ(strip_samples(t, image.samples.size()), image.samples);
}

TEST(DngWriter, EveryBayerLayoutIsWrittenAsItsPattern) {
  struct Case {
    CfaPattern cfa;
    std::vector<std::uint8_t> pattern;
  };
  // Colour codes are 0 red, 1 green and 2 blue, in row order, so GRBG becomes 1, 0, 2, 1.
  const Case cases[] = {{CfaPattern::Rggb, {0, 1, 1, 2}},
                        {CfaPattern::Bggr, {2, 1, 1, 0}},
                        {CfaPattern::Grbg, {1, 0, 2, 1}},
                        {CfaPattern::Gbrg, {1, 2, 0, 1}}};
  for (const Case& c : cases) {
    const std::string name(cfa_name(c.cfa));
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_cfa(name), c.cfa);
    for (std::uint32_t i = 0; i < 4; ++i) {
      // The layout repeats every two photosites.
      EXPECT_EQ(cfa_colour(c.cfa, i % 2 + 6, i / 2 + 10), c.pattern[i]);
    }
    // cfa_name gives a string_view, which was copied into a string above so that it can be joined
    // into a separate file name for each layout.
    const fs::path path = scratch_path("cfa_" + name + ".dng");
    ASSERT_TRUE(write_dng(path, full_image(c.cfa)).ok());
    const TiffPtr tif = open_tiff(path);
    ASSERT_TRUE(tif && enter_raw_directory(tif.get()));
    EXPECT_EQ(counted<std::uint8_t>(tif.get(), TIFFTAG_CFAPATTERN), c.pattern);
  }
  // Only the four upper-case names parse; the right letters in lower case, or in an order that is
  // no layout, give an empty result.
  EXPECT_FALSE(parse_cfa("rggb"));
  EXPECT_FALSE(parse_cfa("RGBG"));
}

TEST(DngWriter, ExifRationalsAreWrittenExactlyEvenWithAZeroDenominator) {
  const fs::path path = scratch_path("exif.dng");
  DngImage image = full_image();
  // A zero denominator has no numeric value, so this pair survives only if the two integers are
  // stored directly.
  image.exif.exposure_time = Rational{1, 0};
  ASSERT_TRUE(write_dng(path, image).ok());
  const std::vector<std::uint8_t> bytes = bytes_of(path);
  auto entries = exif_entries(bytes);
  // The presence checks must come first and must stop the test: operator[] on a missing tag would
  // insert an empty entry with value_at 0, and the checks below would then read the file header as
  // its value.
  ASSERT_EQ(entries.count(0x829A), 1u);
  ASSERT_EQ(entries.count(0x829D), 1u);
  ASSERT_EQ(entries.count(0x8827), 1u);
  ASSERT_EQ(entries.count(0x9003), 1u);
  ASSERT_EQ(entries.count(0x9004), 1u);
  const Rational exposure = exif_rational(bytes, entries[0x829A]);
  EXPECT_EQ(exposure.num, 1u);
  EXPECT_EQ(exposure.den, 0u);
  const Rational f = exif_rational(bytes, entries[0x829D]);
  EXPECT_EQ(f.num, 28u);
  EXPECT_EQ(f.den, 10u);
  EXPECT_EQ(entries[0x8827].type, 3);
  EXPECT_EQ(le(bytes, entries[0x8827].value_at, 2), 3200u);
  EXPECT_EQ(exif_text(bytes, entries[0x9003]), "2024:08:12 22:30:00");
  EXPECT_EQ(exif_text(bytes, entries[0x9004]), "2024:08:12 22:30:01");

  // libtiff reads the same directory.
  const TiffPtr tif = open_tiff(path);
  ASSERT_TRUE(tif);
  toff_t exif_at = 0;
  ASSERT_EQ(TIFFGetField(tif.get(), TIFFTAG_EXIFIFD, &exif_at), 1);
  // Makes the Exif directory the current one, so the EXIF tag below is looked up there and not in
  // directory 0.
  ASSERT_EQ(TIFFReadEXIFDirectory(tif.get(), exif_at), 1);
  char* when = nullptr;
  ASSERT_EQ(TIFFGetField(tif.get(), EXIFTAG_DATETIMEORIGINAL, &when), 1);
  EXPECT_STREQ(when, "2024:08:12 22:30:00");
}

TEST(DngWriter, OptionalPartsCanBeLeftOut) {
  const fs::path path = scratch_path("bare.dng");
  DngImage image = full_image();
  image.preview.encoding = PreviewEncoding::None;
  image.active_area.reset();
  image.default_crop.reset();
  image.as_shot_neutral.reset();
  image.color_matrices.clear();
  // A single value stands for the whole mosaic, which the repeat dimension must then give as 1 ×
  // 1.
  image.black_level = {256};
  image.exif = ExifData{};
  // One field is kept so that there is still an Exif directory to find; exif_entries reports a
  // failure when the pointer is missing.
  image.exif.iso = 100;
  ASSERT_TRUE(write_dng(path, image).ok());
  const TiffPtr tif = open_tiff(path);
  ASSERT_TRUE(tif);
  TIFF* t = tif.get();
  // Without a preview the raw image is directory 0 itself.
  std::uint32_t subfile = 99;
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_SUBFILETYPE, &subfile), 1);
  EXPECT_EQ(subfile, 0u);
  EXPECT_EQ(image_fields(t).width, 64u);
  std::uint16_t n = 0;
  std::uint64_t* offsets = nullptr;
  // A return of 0 means the tag is absent, so the raw image is not also offered as a SubIFD.
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_SUBIFD, &n, &offsets), 0);
  EXPECT_TRUE(counted<float>(t, TIFFTAG_ASSHOTNEUTRAL).empty());
  EXPECT_TRUE(counted<float>(t, TIFFTAG_COLORMATRIX1).empty());
  EXPECT_TRUE(fixed<std::uint32_t>(t, TIFFTAG_ACTIVEAREA, 4).empty());
  EXPECT_TRUE(fixed<float>(t, TIFFTAG_DEFAULTCROPSIZE, 2).empty());
  EXPECT_EQ(fixed<std::uint16_t>(t, TIFFTAG_BLACKLEVELREPEATDIM, 2),
            (std::vector<std::uint16_t>{1, 1}));
  EXPECT_EQ(counted<float>(t, TIFFTAG_BLACKLEVEL), (std::vector<float>{256}));
  auto entries = exif_entries(bytes_of(path));
  EXPECT_EQ(entries.count(0x8827), 1u);
  EXPECT_EQ(
      entries.count(0x829A) + entries.count(0x829D) + entries.count(0x9003) + entries.count(0x9004),
      0u);
}

TEST(DngWriter, OrientationValuesOutsideExifsAreWrittenAsGiven) {
  // 0 and 9 lie just outside EXIF's range of 1 to 8; 1 and 6 check that ordinary values take the
  // same form.
  for (std::uint16_t v : {0, 9, 1, 6}) {
    SCOPED_TRACE(v);
    const fs::path path = scratch_path("orientation.dng");
    DngImage image = full_image();
    image.orientation = v;
    ASSERT_TRUE(write_dng(path, image).ok());
    const std::vector<std::uint8_t> b = bytes_of(path);
    // 274 is the Orientation tag. It is read from the bytes because libtiff itself rejects an
    // orientation outside 1 to 8 and would not report it.
    const std::vector<std::size_t> found = ifd0_entries(b, 274);
    for (std::size_t e : found) {
      EXPECT_EQ(le(b, e + 2, 2), 3u);  // SHORT
      EXPECT_EQ(le(b, e + 8, 2), v);
    }
    // Needed besides the loop, which passes silently when nothing was found. It also catches a
    // second Orientation entry, which would leave the choice to the reader.
    EXPECT_EQ(found.size(), 1u);
  }
}

// Holds no C++ objects: a libjpeg error longjmps here.
bool jpeg_size(JpegReader* p, const std::uint8_t* data, std::size_t size, std::uint32_t* w,
               std::uint32_t* h) {
  // Set before the first libjpeg call, since an error in any of the calls below jumps back here
  // and turns into false.
  if (setjmp(p->jump) != 0) return false;
  jpeg_create_decompress(&p->cinfo);
  jpeg_mem_src(&p->cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&p->cinfo, TRUE);
  // libjpeg fills in output_width and output_height here, so they cannot be read earlier. No
  // scanline is read, as only the size is wanted.
  jpeg_start_decompress(&p->cinfo);
  *w = p->cinfo.output_width;
  *h = p->cinfo.output_height;
  return true;
}

TEST(DngWriter, AJpegPreviewIsOneWholeJpegStream) {
  const fs::path path = scratch_path("jpeg_preview.dng");
  DngImage image = full_image();
  image.preview.encoding = PreviewEncoding::Jpeg;
  ASSERT_TRUE(write_dng(path, image).ok());
  const TiffPtr tif = open_tiff(path);
  ASSERT_TRUE(tif);
  std::uint16_t compression = 0, photometric = 0;
  TIFFGetField(tif.get(), TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  EXPECT_EQ(compression, COMPRESSION_JPEG);
  EXPECT_EQ(photometric, PHOTOMETRIC_YCBCR);
  const std::vector<std::uint8_t> bytes = bytes_of(path);
  // The offset and byte count come from the file's own tags, so they are checked against the
  // file's size before they are used as indexes.
  const std::uint64_t at = TIFFGetStrileOffset(tif.get(), 0);
  const std::uint64_t size = TIFFGetStrileByteCount(tif.get(), 0);
  ASSERT_LE(at + size, bytes.size());
  ASSERT_GT(size, 4u);
  // A reader can hand the strip to any JPEG decoder as it is.
  EXPECT_EQ(bytes[at], 0xFF);
  // FF D8 is the start-of-image marker that opens every JPEG stream.
  EXPECT_EQ(bytes[at + 1], 0xD8);
  auto reader = std::make_unique<JpegReader>();
  std::uint32_t w = 0, h = 0;
  EXPECT_TRUE(jpeg_size(reader.get(), bytes.data() + at, size, &w, &h));
  EXPECT_EQ(w, 16u);
  EXPECT_EQ(h, 12u);
}

TEST(DngWriter, ATruncatedFileKeepsItsDirectoriesAndLosesSamples) {
  const fs::path whole_path = scratch_path("whole.dng");
  const fs::path cut_path = scratch_path("cut.dng");
  DngImage image = full_image();
  ASSERT_TRUE(write_dng(whole_path, image).ok());
  image.truncate_samples = 0.25;
  ASSERT_TRUE(write_dng(cut_path, image).ok());
  const std::vector<std::uint8_t> whole = bytes_of(whole_path);
  const std::vector<std::uint8_t> cut = bytes_of(cut_path);
  // 3072 samples make 6144 bytes; a share of 0.25 keeps 1536 of them, so the cut file is 4608
  // bytes shorter than the whole one.
  const std::size_t sample_bytes = image.samples.size() * 2;
  // The samples end the file, so the cut takes only samples.
  EXPECT_EQ(cut.size(), whole.size() - sample_bytes + sample_bytes / 4);
  // The cut file must be an exact prefix, so its directories are the same bytes as in the whole
  // file. This form of std::equal reads as many bytes from whole as cut holds, so whole must not
  // be the shorter one.
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin()));
  const TiffPtr tif = open_tiff(cut_path);
  ASSERT_TRUE(tif && enter_raw_directory(tif.get()));
  // The tags still promise the full strip: its end lies at the size of the uncut file, beyond the
  // end of this one. That mismatch is what a reader has to notice.
  EXPECT_EQ(TIFFGetStrileOffset(tif.get(), 0) + TIFFGetStrileByteCount(tif.get(), 0), whole.size());
  EXPECT_EQ(exif_entries(cut).count(0x9003), 1u);
}

TEST(DngWriter, OtherStructuresAreWrittenAsAsked) {
  struct Case {
    RawStructure structure;
    std::uint16_t spp, bits, photometric, compression, sample_format;
  };
  const Case cases[] = {
      {RawStructure::LinearRaw16, 3, 16, 34892, COMPRESSION_NONE, SAMPLEFORMAT_UINT},
      {RawStructure::LinearRawFloat, 3, 32, 34892, COMPRESSION_NONE, SAMPLEFORMAT_IEEEFP},
      {RawStructure::DeflateCfa16, 1, 16, 32803, COMPRESSION_ADOBE_DEFLATE, SAMPLEFORMAT_UINT},
  };
  for (const Case& c : cases) {
    // The number tells the cases apart in a failure message: 348936 for 16-bit LinearRaw, 348952
    // for float and 328046 for deflate.
    SCOPED_TRACE(c.photometric * 10 + c.bits);
    DngImage image = full_image();
    image.structure = c.structure;
    // Four per-cell levels are refused for LinearRaw, so every case uses one.
    image.black_level = {512};
    // LinearRaw needs three samples per pixel: the 3072 ramp values stay in front and 4000 fills
    // the rest up to 9216. For the mosaic spp is 1 and nothing changes.
    image.samples.resize(image.samples.size() * c.spp, 4000);
    const fs::path path = scratch_path("structure.dng");
    const auto written = write_dng(path, image);
    ASSERT_TRUE(written.ok()) << written.error();
    const TiffPtr tif = open_tiff(path);
    ASSERT_TRUE(tif && enter_raw_directory(tif.get()));
    TIFF* t = tif.get();
    const ImageFields f = image_fields(t);
    std::uint16_t format = 0;
    // The defaulted getter supplies unsigned integer when the tag is absent, so leaving
    // SampleFormat out of an integer image is accepted too.
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    EXPECT_EQ(f.spp, c.spp);
    EXPECT_EQ(f.bits, c.bits);
    EXPECT_EQ(f.photometric, c.photometric);
    EXPECT_EQ(f.compression, c.compression);
    EXPECT_EQ(format, c.sample_format);
    EXPECT_EQ(counted<float>(t, TIFFTAG_BLACKLEVEL).size(), c.spp);
    // Deflate must still decode to the samples given.
    if (c.structure == RawStructure::DeflateCfa16) {
      // strip_samples reads two bytes per sample, so it would not suit the 32-bit float case.
      EXPECT_EQ(strip_samples(t, image.samples.size()), image.samples);
    }
  }
}

TEST(DngWriter, RefusesWhatNoFileCouldHoldAndLeavesNoFile) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*spoil)(DngImage&);
    const char* message;
  };
  const Case cases[] = {
      {"empty", [](DngImage& d) { d.width = 0; }, "the raw image is empty"},
      {"short", [](DngImage& d) { d.samples.pop_back(); },
       "the raw image holds 3071 samples, expected 3072"},
      {"two blacks",
       [](DngImage& d) {
         d.black_level = {1, 2};
       },
       "black levels: give one value, or four for a mosaic"},
      {"four blacks, linear",
       [](DngImage& d) {
         d.structure = RawStructure::LinearRaw16;
         // The sample count is tripled to match LinearRaw; otherwise the count would be wrong as
         // well, and the case would no longer isolate the black level rule.
         d.samples.resize(d.samples.size() * 3);
       },
       "black levels: give one value, or four for a mosaic"},
      {"three matrices", [](DngImage& d) { d.color_matrices.push_back(d.color_matrices.front()); },
       "at most two colour matrices"},
      {"preview bytes", [](DngImage& d) { d.preview.rgb.pop_back(); },
       "the preview holds 575 bytes, expected 576"},
      {"preview size", [](DngImage& d) { d.preview.width = 0; },
       "the preview needs a size between 1 and 65535 per side"},
      {"truncate all", [](DngImage& d) { d.truncate_samples = 1.0; },
       "the truncation share must lie strictly between 0 and 1"},
      {"truncate none", [](DngImage& d) { d.truncate_samples = 0.0; },
       "the truncation share must lie strictly between 0 and 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh valid image for each case, so that exactly one thing is wrong and the expected
    // message is the only one that applies.
    DngImage image = full_image();
    c.spoil(image);
    const fs::path path = scratch_path("refused.dng");
    const auto written = write_dng(path, image);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), path.string() + ": " + c.message);
    // All cases share one path, so a file left behind by any of them would be noticed here.
    EXPECT_FALSE(fs::exists(path));
  }
  // The image is valid here and the folder is missing, so the failure comes from opening the file,
  // not from the checks on the request.
  const fs::path nowhere = scratch_root() / "no such folder" / "x.dng";
  const auto written = write_dng(nowhere, full_image());
  ASSERT_FALSE(written.ok());
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test; the text after the prefix is left open.
  EXPECT_EQ(written.error().rfind(nowhere.string() + ": cannot open for writing", 0), 0u)
      << written.error();
}

// ---- LibRaw's view ------------------------------------------------------------

TEST(DngWithLibRaw, ReadsTheLayoutTheLevelsAndTheCaptureData) {
  if (!have("raw-identify")) GTEST_SKIP() << "raw-identify (libraw-bin) is not installed";
  for (CfaPattern cfa : {CfaPattern::Rggb, CfaPattern::Bggr, CfaPattern::Grbg, CfaPattern::Gbrg}) {
    const std::string name(cfa_name(cfa));
    SCOPED_TRACE(name);
    const fs::path path = scratch_path("libraw_" + name + ".dng");
    ASSERT_TRUE(write_dng(path, full_image(cfa)).ok());
    const ToolRun r = run_command("raw-identify -v " + quoted(path) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    // raw-identify prints sixteen letters, so the four-letter name is repeated: RGGB becomes
    // RGGBRGGBRGGBRGGB.
    const std::string pattern = name + name + name + name;
    // The expected values follow from full_image: 28/10 is f/2.8, 1/250 s is the shutter, and D65
    // belongs to the second matrix. A change to that picture must be carried over here.
    for (const std::string& line : {
             // LibRaw's own timestamp lets CreateDate override DateTimeOriginal.
             std::string("Timestamp: Mon Aug 12 22:30:01 2024"),
             std::string("ISO speed: 3200"),
             std::string("Shutter: 1/250.0"),
             std::string("Aperture: f/2.8"),
             std::string("Thumb size:    16 x 12"),
             std::string("Full size:     64 x 48"),
             std::string("Image size:    56 x 44"),  // the active area
             std::string("Image flip: 5"),           // EXIF 8 as LibRaw counts it
             std::string("Filter pattern: " + pattern),
             std::string("cblack[6 .. 9]: 510 511 512 513"),
             std::string("DNG Illuminant 2: D65"),
         }) {
      // The newline pins the end of the line, so 3200 does not match a longer number such as
      // 32000.
      EXPECT_NE(r.output.find(line + "\n"), std::string::npos) << line << "\n" << r.output;
    }
  }
}

TEST(DngWithLibRaw, BrokenAndForeignFilesFailWhereTheErrorPathsExpect) {
  if (!have("raw-identify") || !have("dcraw_emu")) {
    GTEST_SKIP() << "raw-identify and dcraw_emu (libraw-bin) are not installed";
  }
  struct Case {
    const char* what;
    void (*make)(DngImage&);
    bool opens;               // metadata readable: probes succeed
    const char* decode_text;  // LibRaw's error when the pixels are read; empty: decodes
  };
  // Truncated and deflated files still open, since their metadata is intact, and fail only when
  // the pixels are read. The float file is already turned down on opening.
  const Case cases[] = {
      {"whole", [](DngImage&) {}, true, ""},
      {"linear raw",
       [](DngImage& d) {
         d.structure = RawStructure::LinearRaw16;
         d.black_level = {512};
         d.samples.resize(d.samples.size() * 3, 3000);
       },
       true, ""},
      {"truncated", [](DngImage& d) { d.truncate_samples = 0.5; }, true, "Input/output error"},
      {"deflate", [](DngImage& d) { d.structure = RawStructure::DeflateCfa16; }, true,
       "Corrupted data or unexpected EOF"},
      {"float linear raw",
       [](DngImage& d) {
         d.structure = RawStructure::LinearRawFloat;
         d.black_level = {512};
         d.samples.resize(d.samples.size() * 3, 3000);
       },
       false, "Unsupported file format or not RAW file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DngImage image = full_image();
    c.make(image);
    const fs::path path = scratch_path(std::string("libraw_case.dng"));
    ASSERT_TRUE(write_dng(path, image).ok());
    const ToolRun identify = run_command("raw-identify " + quoted(path) + " 2>&1");
    // Both sides are booleans: the message must be absent when the file is meant to open and
    // present when it is not.
    EXPECT_EQ(identify.output.find("Cannot decode") == std::string::npos, c.opens)
        << identify.output;
    // dcraw_emu writes its picture next to the input; -Z - sends it to stdout
    // instead, and only its messages reach us.
    const ToolRun develop = run_command("dcraw_emu -Z - " + quoted(path) + " 2>&1 > /dev/null");
    // The output holds only the error stream: 2>&1 is applied first and points it at our pipe,
    // then the picture's stream goes to /dev/null. The other order would discard both.
    if (c.decode_text[0] == '\0') {
      EXPECT_EQ(develop.output.find("Cannot"), std::string::npos) << develop.output;
    } else {
      EXPECT_NE(develop.output.find(c.decode_text), std::string::npos) << develop.output;
    }
  }
}

}  // namespace dng_writer_tests
}  // namespace lumivane::tools::dng
