// Files: every format reads back through its own library with the pixels
// written, orientations store the pixels as EXIF defines, and exiftool reads
// the capture data back.

#include <gtest/gtest.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <stb/stb_image.h>
#include <tiffio.h>

#include <csetjmp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/support/nlohmann_json.hpp"
#include "tools/dng/tiff_io.hpp"
#include "tools/skygen/skygen.hpp"
#include "tools/skygen/tests/sky_test_support.hpp"
#include "tools/skygen/writers.hpp"

namespace lumivane::tools::skygen {
namespace writers_tests {

namespace fs = std::filesystem;

using testing::JpegReader;
using testing::scratch_dir;

// Writes small rendered frames to disk and checks what independent readers find in them: pixels,
// orientation, metadata and refusals. Each read_ function decodes one format through its own
// library into a Decoded, so the pixel tests compare against the frame in memory with one loop,
// scaled by to8 where the file holds 8 bits. The metadata tests write sample_capture() and look
// for the same values through libtiff or exiftool. The last tests cover the arithmetic of capture
// times and the errors of write_image, which must leave no file behind.
Image16 small_frame(std::uint32_t width, std::uint32_t height, NoisePreset noise) {
  SkyParams p;
  p.width = width;
  p.height = height;
  p.frames = 1;
  p.star_density = 3000;
  p.noise = noise;
  p.hot_pixels = 3;
  return testing::make_model(p).render(0);
}

// Scales 0..65535 to 0..255, rounded to nearest: 128 gives 65407 / 65535 = 0 and 129 gives 65662 /
// 65535 = 1. The largest product, 65535 * 255, fits in 32 bits. Lossless files are compared
// exactly, so the writer has to round the same way.
std::uint8_t to8(std::uint16_t v) {
  return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
}

// A decoded file: its size and samples at the file's own depth.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Interleaved RGB without row padding; 8-bit files are widened value for value, not rescaled.
  std::vector<std::uint16_t> samples;
};

// ---- readers, each through its own library ----------------------------------

// Holds no C++ objects: a libjpeg error longjmps here.
bool jpeg_decode(JpegReader* r, std::FILE* file, std::vector<std::uint16_t>* out, std::uint32_t* w,
                 std::uint32_t* h) {
  // Armed before the first libjpeg call, because an error in any of the calls below jumps back
  // here with a nonzero value. The reader must arrive with its error handler already set.
  if (setjmp(r->jump) != 0) return false;
  jpeg_create_decompress(&r->cinfo);
  jpeg_stdio_src(&r->cinfo, file);
  jpeg_read_header(&r->cinfo, TRUE);
  // Has to stand between these two calls: reading the header sets the default colour space, and
  // starting the decompression fixes it.
  r->cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&r->cinfo);
  *w = r->cinfo.output_width;
  *h = r->cinfo.output_height;
  out->resize(std::size_t{*w} * *h * 3);  // the test's own buffers: a bad_alloc here ends the test
  // Room for 1024 pixels; the widest image here has 37. A wider one would overrun this buffer, so
  // enlarge it first.
  JSAMPLE row[3 * 1024];                  // the test's images are narrow
  while (r->cinfo.output_scanline < r->cinfo.output_height) {
    JSAMPROW rows[1] = {row};
    // Read before the call below, which moves output_scanline on to the next row.
    const std::size_t y = r->cinfo.output_scanline;
    jpeg_read_scanlines(&r->cinfo, rows, 1);
    for (std::size_t i = 0; i < std::size_t{*w} * 3; ++i) (*out)[y * *w * 3 + i] = row[i];
  }
  jpeg_finish_decompress(&r->cinfo);
  return true;
}

// Declares the file before the reader, so the reader is destroyed while the file is still open.
// Like the other readers it returns a value, which rules out ASSERT macros: it records a failure
// and returns an empty Decoded, and the caller's size check ends the test.
Decoded read_jpeg(const fs::path& path) {
  Decoded d;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  EXPECT_TRUE(file);
  if (!file) return d;
  auto reader = std::make_unique<JpegReader>();
  EXPECT_TRUE(jpeg_decode(reader.get(), file.get(), &d.samples, &d.width, &d.height));
  return d;
}

// Uses libpng's simplified interface, which works in two steps and converts to the format asked
// for, here 8-bit RGB.
Decoded read_png(const fs::path& path) {
  Decoded d;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << image.message;
  // Set after the header is read and before the buffer is sized, since PNG_IMAGE_SIZE is computed
  // from this format.
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> bytes(PNG_IMAGE_SIZE(image));
  EXPECT_NE(png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr), 0) << image.message;
  d.width = image.width;
  d.height = image.height;
  d.samples.assign(bytes.begin(), bytes.end());
  return d;
}

// Reads either depth and reports which one it found. When the file does not open, bits_out is left
// untouched, so callers give it a starting value.
Decoded read_tiff(const fs::path& path, int* bits_out) {
  Decoded d;
  const dng::TiffPtr tif(TIFFOpen(path.c_str(), "r"));
  EXPECT_TRUE(tif);
  if (!tif) return d;
  std::uint16_t bits = 0, spp = 0;
  // TIFFGetField is variadic, so the compiler cannot check these pointers: width and length need
  // 32-bit targets, the two fields after them 16-bit ones.
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &d.width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &d.height);
  TIFFGetField(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  // The loop below takes three samples per pixel from each row, which only fits files that store
  // three.
  EXPECT_EQ(spp, 3);
  *bits_out = bits;
  std::vector<std::uint8_t> row(TIFFScanlineSize(tif.get()));
  for (std::uint32_t y = 0; y < d.height; ++y) {
    EXPECT_EQ(TIFFReadScanline(tif.get(), row.data(), y, 0), 1);
    for (std::size_t i = 0; i < std::size_t{d.width} * 3; ++i) {
      // libtiff hands out 16-bit samples in the byte order of the machine, so the row can be read
      // as uint16_t directly.
      d.samples.push_back(bits == 16 ? reinterpret_cast<const std::uint16_t*>(row.data())[i]
                                     : row[i]);
    }
  }
  return d;
}

Decoded read_bmp(const fs::path& path) {
  Decoded d;
  int w = 0, h = 0, n = 0;
  // The final 3 makes stb deliver RGB whatever the file stores; the file's own channel count goes
  // to n and is not used.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load(path.c_str(), &w, &h, &n, 3),
                                                   &stbi_image_free);
  EXPECT_TRUE(pixels);
  if (!pixels) return d;
  d.width = static_cast<std::uint32_t>(w);
  d.height = static_cast<std::uint32_t>(h);
  // Copies the pixels out before the unique_ptr gives stb's buffer back.
  d.samples.assign(pixels.get(), pixels.get() + std::size_t(w) * h * 3);
  return d;
}

// ---- pixels back ----------------------------------------------------------------

struct FormatCase {
  FileFormat format;
  // Names both the scratch folder and the test instance, so it must be unique and made of letters,
  // digits or underscores.
  const char* name;
  // Zero asks for more than a small mean: each sample must then match exactly.
  double mean_tolerance;  // mean absolute 8-bit error allowed (lossy JPEG only)
};

class FormatRoundTrip : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatRoundTrip, FileReadsBackWithThePixelsWritten) {
  const FormatCase& c = GetParam();
  const fs::path dir = scratch_dir(c.name);
  // Odd sizes: BMP row padding, partial JPEG blocks, more than one TIFF strip row.
  const Image16 frame =
      small_frame(37, 23, c.format == FileFormat::Tiff16 ? NoisePreset::Raw : NoisePreset::Jpeg);
  const fs::path path = dir / ("frame." + std::string(file_extension(c.format)));
  const auto written = write_image(path, frame, CaptureData{}, WriteOptions{c.format, 95});
  ASSERT_TRUE(written.ok()) << written.error();

  // Stays at 8 for the readers that do not report a depth; only read_tiff changes it.
  int bits = 8;
  Decoded d;
  switch (c.format) {
    case FileFormat::Jpeg: d = read_jpeg(path); break;
    case FileFormat::Png: d = read_png(path); break;
    case FileFormat::Tiff8:
    case FileFormat::Tiff16: d = read_tiff(path, &bits); break;
    case FileFormat::Bmp: d = read_bmp(path); break;
    case FileFormat::Dng: FAIL() << "mosaics are read back in raw_series_test"; break;
  }
  // A row of 37 pixels takes 111 bytes, which BMP pads to 112, so a slip in the padding would skew
  // the rows that follow.
  ASSERT_EQ(d.width, 37u);
  ASSERT_EQ(d.height, 23u);
  // Must hold before the loop, which indexes both arrays with one counter.
  ASSERT_EQ(d.samples.size(), frame.rgb.size());
  EXPECT_EQ(bits, c.format == FileFormat::Tiff16 ? 16 : 8);
  double error = 0;
  for (std::size_t i = 0; i < frame.rgb.size(); ++i) {
    // Brings the rendered sample to the depth of the file, so the error is counted in the file's
    // own steps.
    const double want = bits == 16 ? frame.rgb[i] : to8(frame.rgb[i]);
    error += std::abs(double(d.samples[i]) - want);
    if (c.mean_tolerance == 0) {
      // Stops at the first wrong sample and names it, where the mean would only tell that
      // something differs.
      ASSERT_EQ(d.samples[i], want) << "sample " << i;
    }
  }
  // Only decides the JPEG case: over 37 * 23 * 3 = 2553 samples, a mean of 3 allows a total error
  // of 7659. The tiny addend absorbs floating-point rounding.
  EXPECT_LE(error / frame.rgb.size(), c.mean_tolerance + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatRoundTrip,
                         ::testing::Values(FormatCase{FileFormat::Jpeg, "jpeg", 3.0},
                                           FormatCase{FileFormat::Png, "png", 0},
                                           FormatCase{FileFormat::Tiff8, "tiff8", 0},
                                           FormatCase{FileFormat::Tiff16, "tiff16", 0},
                                           FormatCase{FileFormat::Bmp, "bmp", 0}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(JpegFile, StartsWithItsExifSegmentAsCamerasWriteIt) {
  const fs::path path = scratch_dir("jpeg_markers") / "frame.jpg";
  ASSERT_TRUE(
      write_image(path, small_frame(16, 8, NoisePreset::Jpeg), CaptureData{}, WriteOptions{}).ok());
  std::ifstream in(path, std::ios::binary);
  // Starts out as zeros, so a file that is too short fails the comparisons instead of leaving them
  // without data.
  std::vector<unsigned char> head(12);
  in.read(reinterpret_cast<char*>(head.data()), 12);
  // The start-of-image marker, then APP1. A JFIF segment in front of the Exif data would put 0xE0
  // in the last place.
  const std::vector<unsigned char> want = {0xFF, 0xD8, 0xFF, 0xE1};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), head.begin()));
  // Bytes 4 and 5 hold the length of the segment, so its identifier starts at byte 6.
  EXPECT_EQ(std::string(head.begin() + 6, head.begin() + 10), "Exif");
}

TEST(PngFile, CarriesOneExifChunkBeforeTheImageData) {
  const fs::path path = scratch_dir("png_chunks") / "frame.png";
  ASSERT_TRUE(write_image(path, small_frame(16, 8, NoisePreset::Jpeg), CaptureData{},
                          WriteOptions{FileFormat::Png, 92})
                  .ok());
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> chunks;
  // Begins after the 8-byte signature and goes on while a length and a type still fit.
  for (std::size_t at = 8; at + 8 <= bytes.size();) {
    // The big-endian length. Each char becomes unsigned first, since a negative one would spread
    // its sign over the higher bytes.
    const auto length = std::uint32_t(std::uint8_t(bytes[at])) << 24 |
                        std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
                        std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 |
                        std::uint8_t(bytes[at + 3]);
    chunks.push_back(bytes.substr(at + 4, 4));
    // Length, type and checksum take 4 bytes each around the data: IHDR, with 13 bytes of data,
    // moves from 8 to 33.
    at += 12 + length;
  }
  // The whole list is compared, so a second eXIf chunk, or one placed after the image data, fails
  // as well.
  EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "eXIf", "IDAT", "IEND"}));
}

// ---- orientation ---------------------------------------------------------------

// For each EXIF orientation, where a stored pixel (col, row) shows once the
// viewer has applied the tag, from the operations EXIF names: 2 mirror, 3
// turn 180°, 4 flip, 5 transpose, 6 turn 90° clockwise, 7 transverse, 8 turn
// 90° counter-clockwise. W, H are the upright sides.
struct Shown {
  std::uint32_t x, y;
};
using Placement =
    std::function<Shown(std::uint32_t col, std::uint32_t row, std::uint32_t w, std::uint32_t h)>;

// Indexed by the EXIF code; codes start at 1, so entry 0 is empty and must not be called. For
// codes 5 to 8 the column runs along the upright height and the row along the width, which keeps
// the subtractions from going below zero. With code 6 and a 7 by 4 image, stored (0, 0) shows at
// (6, 0), the top right corner.
const Placement kShown[9] = {
    nullptr,
    [](auto c, auto r, auto, auto) {
      return Shown{c, r};
    },
    [](auto c, auto r, auto w, auto) {
      return Shown{w - 1 - c, r};
    },
    [](auto c, auto r, auto w, auto h) {
      return Shown{w - 1 - c, h - 1 - r};
    },
    [](auto c, auto r, auto, auto h) {
      return Shown{c, h - 1 - r};
    },
    [](auto c, auto r, auto, auto) {
      return Shown{r, c};
    },
    [](auto c, auto r, auto w, auto) {
      return Shown{w - 1 - r, c};
    },
    [](auto c, auto r, auto w, auto h) {
      return Shown{w - 1 - r, h - 1 - c};
    },
    [](auto c, auto r, auto, auto h) {
      return Shown{r, h - 1 - c};
    },
};

TEST(Orientation, StoredPixelsShowUprightOnceTheTagIsApplied) {
  const fs::path dir = scratch_dir("orientation");
  // Unequal sides, so that a forgotten swap of width and height cannot go unnoticed.
  const Image16 upright = small_frame(7, 4, NoisePreset::Raw);
  for (std::uint16_t code = 1; code <= 8; ++code) {
    // Both formats are lossless, so a misplaced pixel cannot hide behind a tolerance; together
    // they cover 8 and 16 bits.
    for (FileFormat format : {FileFormat::Png, FileFormat::Tiff16}) {
      SCOPED_TRACE("orientation " + std::to_string(code) + " " + std::string(format_name(format)));
      CaptureData capture;
      capture.orientation = code;
      const fs::path path =
          dir / ("o" + std::to_string(code) + "." + std::string(file_extension(format)));
      ASSERT_TRUE(write_image(path, upright, capture, WriteOptions{format, 92}).ok());
      int bits = 8;
      const Decoded d = format == FileFormat::Png ? read_png(path) : read_tiff(path, &bits);
      // Codes 5 to 8 exchange rows and columns, so the 7 by 4 image is stored as 4 by 7.
      const bool swapped = code >= 5;
      ASSERT_EQ(d.width, swapped ? 4u : 7u);
      ASSERT_EQ(d.height, swapped ? 7u : 4u);
      for (std::uint32_t row = 0; row < d.height; ++row) {
        for (std::uint32_t col = 0; col < d.width; ++col) {
          const Shown s = kShown[code](col, row, 7, 4);
          for (int k = 0; k < 3; ++k) {
            // Walks the stored pixels and looks up where each belongs in the upright frame, whose
            // rows are 7 wide whatever the stored shape.
            const std::uint16_t want = upright.rgb[(s.y * 7 + s.x) * 3 + k];
            ASSERT_EQ(d.samples[(row * d.width + col) * 3 + k], bits == 16 ? want : to8(want))
                << "stored " << col << "," << row;
          }
        }
      }
    }
  }
}

// ---- capture data ----------------------------------------------------------------

CaptureData sample_capture() {
  CaptureData c;
  c.taken_at = "2024:08:12 23:59:59";
  c.exposure = {1, 250};
  c.iso = 3200;
  c.f_number = {28, 10};
  c.orientation = 6;
  return c;
}

TEST(TiffFile, LibtiffFindsTheExifDirectory) {
  const fs::path path = scratch_dir("tiff_exif") / "frame.tif";
  ASSERT_TRUE(write_image(path, small_frame(9, 5, NoisePreset::Raw), sample_capture(),
                          WriteOptions{FileFormat::Tiff16, 92})
                  .ok());
  const dng::TiffPtr tif(TIFFOpen(path.c_str(), "r"));
  ASSERT_TRUE(tif);
  // Fetched before the EXIF directory is opened, because that directory then becomes the current
  // one and the main image's tags are no longer what TIFFGetField looks up.
  std::uint16_t orientation = 0;
  ASSERT_EQ(TIFFGetField(tif.get(), TIFFTAG_ORIENTATION, &orientation), 1);
  EXPECT_EQ(orientation, 6);
  toff_t exif = 0;
  ASSERT_EQ(TIFFGetField(tif.get(), TIFFTAG_EXIFIFD, &exif), 1);
  ASSERT_EQ(TIFFReadEXIFDirectory(tif.get(), exif), 1);
  char* when = nullptr;
  ASSERT_EQ(TIFFGetField(tif.get(), EXIFTAG_DATETIMEORIGINAL, &when), 1);
  EXPECT_STREQ(when, "2024:08:12 23:59:59");
  std::uint16_t count = 0;
  // libtiff returns this tag as a count and a pointer to memory it owns, valid only while the file
  // is open.
  std::uint16_t* iso = nullptr;
  ASSERT_EQ(TIFFGetField(tif.get(), EXIFTAG_ISOSPEEDRATINGS, &count, &iso), 1);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(iso[0], 3200);
}

// Runs the tool once with its output discarded; a missing program gives a nonzero status.
bool have_exiftool() { return std::system("exiftool -ver > /dev/null 2>&1") == 0; }

// Asks for JSON, which comes as an array with one object per file. Orientation# requests the
// number instead of a description. The parse is told not to throw, so output that is not JSON ends
// as a null value, on which the caller's value() calls throw and fail the test.
nlohmann::json exiftool(const fs::path& path) {
  const std::string command =
      "exiftool -j -DateTimeOriginal -ExposureTime -ISO -FNumber "
      "-Orientation# '" +
      path.string() + "' 2>&1";
  const auto doc = nlohmann::json::parse(testing::run_command(command).output, nullptr, false);
  return doc.is_array() && !doc.empty() ? doc[0] : nlohmann::json{};
}

class ExifReadBack : public ::testing::TestWithParam<FileFormat> {};

TEST_P(ExifReadBack, ExiftoolReadsTheCaptureData) {
  if (!have_exiftool()) GTEST_SKIP() << "exiftool is not installed";
  const FileFormat format = GetParam();
  const fs::path path = scratch_dir("exif_" + std::string(format_name(format))) /
                        ("frame." + std::string(file_extension(format)));
  ASSERT_TRUE(write_image(path, small_frame(12, 8, NoisePreset::Jpeg), sample_capture(),
                          WriteOptions{format, 90})
                  .ok());
  const nlohmann::json tags = exiftool(path);
  // The second argument is the fallback for a tag that is absent, so a missing tag shows up as an
  // ordinary mismatch.
  EXPECT_EQ(tags.value("DateTimeOriginal", ""), "2024:08:12 23:59:59");
  EXPECT_EQ(tags.value("ExposureTime", ""), "1/250");  // the exact rational, not a float's
  EXPECT_EQ(tags.value("ISO", 0), 3200);
  EXPECT_EQ(tags.value("FNumber", 0.0), 2.8);
  EXPECT_EQ(tags.value("Orientation", 0), 6);
}

// BMP is left out because the sample's orientation 6 makes write_image refuse it.
INSTANTIATE_TEST_SUITE_P(Formats, ExifReadBack,
                         ::testing::Values(FileFormat::Jpeg, FileFormat::Png, FileFormat::Tiff8,
                                           FileFormat::Tiff16),
                         [](const auto& test) { return std::string(format_name(test.param)); });

TEST(CaptureTime, AddsSecondsAcrossDaysMonthsAndYears) {
  struct Case {
    const char* start;
    std::int64_t seconds;
    const char* want;
  };
  // Each step forces a different carry: 63 seconds into the minute, 21 seconds over midnight into
  // 29 February, one second over a month and a year, and one second backwards.
  const Case cases[] = {
      {"2024:08:12 22:30:00", 0, "2024:08:12 22:30:00"},
      {"2024:08:12 22:30:00", 63, "2024:08:12 22:31:03"},
      {"2024:02:28 23:59:50", 21, "2024:02:29 00:00:11"},  // leap year
      {"2023:02:28 23:59:59", 1, "2023:03:01 00:00:00"},
      {"2023:12:31 23:59:59", 1, "2024:01:01 00:00:00"},
      {"2024:01:01 00:00:00", -1, "2023:12:31 23:59:59"},
  };
  for (const Case& c : cases) {
    const auto got = capture_time(c.start, c.seconds);
    ASSERT_TRUE(got.ok()) << c.start << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.start << " + " << c.seconds;
  }
}

TEST(CaptureTime, RefusesMalformedStarts) {
  // Covers wrong separators, a month, day or hour out of range, missing seconds, an empty text and
  // a stray letter. 2024 is a leap year, yet 30 February still fails, so the day is checked
  // against its month.
  for (const char* start : {"2024-08-12 22:30:00", "2024:13:01 00:00:00", "2024:02:30 00:00:00",
                            "2024:08:12 24:00:00", "2024:08:12 22:30", "", "2024:08:12 22:30:0x"}) {
    const auto got = capture_time(start, 0);
    ASSERT_FALSE(got.ok()) << start;
    EXPECT_EQ(got.error(), "the start time must read YYYY:MM:DD HH:MM:SS");
  }
  // A valid start whose result would fall in the year 10000, which four digits cannot hold.
  EXPECT_FALSE(capture_time("9999:12:31 23:59:59", 1).ok());
}

TEST(WriteImage, RefusesWhatItCannotWriteAndLeavesNoFile) {
  const fs::path dir = scratch_dir("refusals");
  const Image16 frame = small_frame(8, 8, NoisePreset::Jpeg);
  struct Case {
    const char* name;
    fs::path path;
    FileFormat format;
    std::uint16_t orientation;
    int quality;
    std::string error;
  };
  // Each row has one thing wrong and is otherwise acceptable, so the error can be traced to that
  // value. The texts are prefixes; the TIFF row pins only the beginning of its message.
  const Case cases[] = {
      {"missing folder", dir / "missing" / "a.png", FileFormat::Png, 1, 92,
       "cannot open " + (dir / "missing" / "a.png").string() +
           " for writing: No such file or directory"},
      {"missing folder tiff", dir / "missing" / "a.tif", FileFormat::Tiff8, 1, 92, "cannot open "},
      {"bmp orientation", dir / "a.bmp", FileFormat::Bmp, 6, 92,
       "bmp files carry no orientation: use orientation 1"},
      {"orientation 0", dir / "b.jpg", FileFormat::Jpeg, 0, 92,
       "orientation must be between 1 and 8"},
      {"quality 101", dir / "c.jpg", FileFormat::Jpeg, 1, 101,
       "jpeg quality must be between 1 and 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureData capture;
    capture.orientation = c.orientation;
    const auto written = write_image(c.path, frame, capture, WriteOptions{c.format, c.quality});
    ASSERT_FALSE(written.ok());
    // rfind with position 0 can only match at the very start, which makes it a prefix test.
    EXPECT_EQ(written.error().rfind(c.error, 0), 0u) << written.error();
    // Holds whether the refusal comes before the file is opened or the file is removed afterwards.
    EXPECT_FALSE(fs::exists(c.path));
  }
}

}  // namespace writers_tests
}  // namespace lumivane::tools::skygen
