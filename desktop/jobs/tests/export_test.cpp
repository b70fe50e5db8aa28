/*
 * Runs the image export on tiny synthetic jobs and checks what ends up on disk: samples, bit
 * depth, JPEG quality, EXIF text, and the error answers together with the files they must leave
 * alone. Most tests start from one job builder, change the fields they are about, run the task and
 * read the result back through the format readers or byte by byte. Refusals are checked from both
 * sides, by the exact error text and by the folder's state afterwards. The mapping from a probe to
 * EXIF values is tested directly, without a file.
 */
#include "desktop/jobs/export.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/support/version.hpp"
#include "core/tests/test_files.hpp"
#include "formats/encode/exif.hpp"
#include "formats/read.hpp"
#include "formats/tiff_meta.hpp"
#include "tools/skygen/writers.hpp"

namespace lumivane::jobs {
namespace export_tests {

namespace fs = std::filesystem;
namespace sky = tools::skygen;

using core::testing::listing;
using core::testing::read_file;

void write_bytes(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes can be read by the next one. An existing file is cut to the new text.
  std::ofstream(path, std::ios::binary) << text;
}

// A 5 × 4 image whose samples differ in both bytes, so a dropped low byte or a
// swapped channel shows.
ExportJob small_job(const fs::path& path, ExportKind kind, std::uint8_t level) {
  ExportJob job;
  job.path = path.string();
  job.kind = kind;
  // For Png, Tiff and Psd the level is the bit depth, for Jpeg the quality, so a test that loops
  // over kinds has to choose it by kind.
  job.level = level;
  job.width = 5;
  job.height = 4;
  for (std::uint32_t i = 0; i < 5 * 4 * 3; ++i) {
    // The last index is 59, giving 59 × 1093 + 7 = 64494, so no sample wraps round 16 bits. The
    // step of 1093 is 4 × 256 + 69, which moves both bytes: the first samples are 7, 1100 and
    // 2193.
    job.rgb.push_back(static_cast<std::uint16_t>(i * 1093 + 7));
  }
  // These two reach the JPEG description, which reads "40 frames, comet" unless a test changes
  // them.
  job.frames_stacked = 40;
  job.mode = core::StackMode::Comet;
  return job;
}

// What an 8-bit file gives when read back as 16 bits: the low byte is cut off, not rounded, and
// 257 repeats the high byte in both halves. 2193 is 0x0891, so it becomes 8 and then 0x0808 =
// 2056; rounding to the nearest level would have given 9.
std::vector<std::uint16_t> high_bytes_widened(std::span<const std::uint16_t> rgb) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t v : rgb) out.push_back(static_cast<std::uint16_t>((v >> 8) * 257));
  return out;
}

// GoogleTest builds a new fixture object for each test, so tests can reuse file names without
// meeting each other's files.
class ExportTask : public ::testing::Test {
 protected:
  const core::testing::TempDir dir_;
};

TEST_F(ExportTask, LosslessFormatsHoldTheSamples) {
  struct Case {
    const char* name;
    ExportKind kind;
    std::uint8_t depth;
    bool sixteen;
  };
  const Case cases[] = {
      {"a.tif", ExportKind::Tiff, 16, true},
      {"b.tif", ExportKind::Tiff, 8, false},
      {"c.png", ExportKind::Png, 16, true},
      {"d.png", ExportKind::Png, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExportJob job = small_job(dir_ / c.name, c.kind, c.depth);
    ASSERT_TRUE(export_image_task(job).ok());
    auto frame = formats::load_frame_auto(job.path);
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(frame->width(), 5u);
    EXPECT_EQ(frame->height(), 4u);
    const std::vector<std::uint16_t> got(frame->rgb().begin(), frame->rgb().end());
    // At 16 bits the samples must come back exactly; at 8 bits only their high bytes can.
    EXPECT_EQ(got, c.sixteen ? std::vector<std::uint16_t>(job.rgb.begin(), job.rgb.end())
                             : high_bytes_widened(job.rgb));
  }
}

// A job that gives its rows instead of its samples writes the same file in
// every format, the rows asked for by band and never outside the image.
TEST_F(ExportTask, RowsGivenInsteadOfSamplesWriteTheSameFile) {
  struct Case {
    ExportKind kind;
    std::uint8_t level;
  };
  const Case cases[] = {{ExportKind::Png, 16}, {ExportKind::Png, 8},  {ExportKind::Tiff, 16},
                        {ExportKind::Tiff, 8}, {ExportKind::Psd, 16}, {ExportKind::Jpeg, 90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "kind " << static_cast<int>(c.kind) << " level " << int{c.level});
    // The name ends in .img for every format, so the encoder is chosen by the job's kind and not
    // by the extension.
    const ExportJob from_samples = small_job(dir_ / "samples.img", c.kind, c.level);
    ASSERT_TRUE(export_image_task(from_samples).ok());
    ExportJob from_rows = small_job(dir_ / "rows.img", c.kind, c.level);
    const FreshSamples16 samples = std::move(from_rows.rgb);
    // A moved-from container holds an unspecified value, so it is emptied explicitly; the job then
    // offers its rows and no samples.
    from_rows.rgb = {};
    // Atomic, so the callback may set it from whichever thread asks for rows; it is checked once
    // the task has returned.
    std::atomic<bool> bad_request{false};
    // The callback serves the half-open band from y0 to y1. With 5 pixels a row the stride is 15
    // samples, so rows 1 to 3 need room for 30 and are copied from sample 15 on. It refers to the
    // job and the local samples, so both must outlive the export.
    from_rows.rows = [&](std::uint32_t y0, std::uint32_t y1, std::span<std::uint16_t> out) {
      const std::size_t stride = std::size_t{from_rows.width} * 3;
      if (y0 >= y1 || y1 > from_rows.height || out.size() != (y1 - y0) * stride) {
        bad_request = true;
        return;
      }
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(y0 * stride), out.size(),
                  out.begin());
    };
    ASSERT_TRUE(export_image_task(from_rows).ok());
    EXPECT_FALSE(bad_request);
    // Whole files are compared, so compression and metadata have to match as well as pixels, and
    // nothing may depend on the differing file names.
    EXPECT_EQ(read_file(from_rows.path), read_file(from_samples.path));
  }
}

TEST_F(ExportTask, PsdCarriesItsDepth) {
  for (std::uint8_t depth : {8, 16}) {
    const fs::path path = dir_ / ("x" + std::to_string(depth) + ".psd");
    ASSERT_TRUE(export_image_task(small_job(path, ExportKind::Psd, depth)).ok());
    const std::vector<std::uint8_t> bytes = read_file(path);
    // The fixed PSD header is 26 bytes long, and the fields read below lie inside it.
    ASSERT_GT(bytes.size(), 26u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "8BPS");
    // The depth is stored high byte first: 16 is the bytes 0 and 16.
    EXPECT_EQ(bytes[22] * 256 + bytes[23], depth);
  }
}

TEST_F(ExportTask, AnUnsupportedDepthLeavesAnExistingFileAsItWas) {
  // The streamed formats used to truncate the file before refusing the depth.
  for (ExportKind kind : {ExportKind::Png, ExportKind::Tiff, ExportKind::Psd}) {
    for (std::uint8_t depth : {0, 1, 12, 255}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(kind) << " depth " << int{depth});
      const fs::path existing = dir_ / "existing.img";
      // Written anew each round, so every depth and format starts from the same known content.
      write_bytes(existing, "keep me");
      const auto refused = export_image_task(small_job(existing, kind, depth));
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), "unsupported bit depth: " + std::to_string(depth));
      EXPECT_EQ(read_file(existing),
                (std::vector<std::uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));

      // The same refusal where no file exists yet: nothing may be created, not even an empty file.
      // The name can serve all twelve rounds because each one must leave it free.
      const fs::path fresh = dir_ / "fresh.img";
      EXPECT_FALSE(export_image_task(small_job(fresh, kind, depth)).ok());
      EXPECT_FALSE(fs::exists(fresh));
    }
  }
}

TEST_F(ExportTask, UnwritablePlacesAnswerTheSystemsText) {
  write_bytes(dir_ / "plain", "x");
  fs::create_directories(dir_ / "folder");
  struct Case {
    fs::path path;
    std::string text;
  };
  // Two ways for the parent to fail: it does not exist, or it is an ordinary file used as a
  // folder.
  const Case cases[] = {
      {dir_ / "missing" / "out.img", "No such file or directory (os error 2)"},
      {dir_ / "plain" / "out.img", "Not a directory (os error 20)"},
  };
  // Taken after the set-up and compared after all rounds, so a temporary file left behind by any
  // failed export shows up.
  const std::set<fs::path> before = listing(dir_.path());
  for (const Case& c : cases) {
    for (ExportKind kind : {ExportKind::Jpeg, ExportKind::Png, ExportKind::Tiff, ExportKind::Psd}) {
      SCOPED_TRACE(::testing::Message() << c.path << " kind " << static_cast<int>(kind));
      const auto failed =
          export_image_task(small_job(c.path, kind, kind == ExportKind::Jpeg ? 90 : 8));
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error(), c.text);
    }
  }
  EXPECT_EQ(listing(dir_.path()), before);
  EXPECT_EQ(read_file(dir_ / "plain"), std::vector<std::uint8_t>{'x'});
}

// Refused before anything is opened: a device or a folder is never written
// into or replaced, nor is any file the stack was made of.
TEST_F(ExportTask, WritesOverNoDeviceFolderOrInput) {
  write_bytes(dir_ / "light.tif", "a light");
  write_bytes(dir_ / "dark.tif", "a dark");
  fs::create_directories(dir_ / "folder");
  const std::vector<std::string> inputs = {(dir_ / "light.tif").string(),
                                           (dir_ / "dark.tif").string()};
  struct Case {
    fs::path path;
    std::string text;
  };
  // Writing to /dev/full fails with a full-disk error and /dev/null swallows everything, so this
  // text for both shows that the kind of file is checked before any data is written.
  const Case cases[] = {
      {"/dev/full", "not a regular file: /dev/full"},
      {"/dev/null", "not a regular file: /dev/null"},
      {dir_ / "folder", "not a regular file: " + (dir_ / "folder").string()},
      {dir_ / "light.tif", "output is one of the inputs: " + inputs[0]},
      {dir_ / "dark.tif", "output is one of the inputs: " + inputs[1]},
  };
  const std::set<fs::path> before = listing(dir_.path());
  for (const Case& c : cases) {
    for (ExportKind kind : {ExportKind::Jpeg, ExportKind::Png, ExportKind::Tiff, ExportKind::Psd}) {
      SCOPED_TRACE(::testing::Message() << c.path << " kind " << static_cast<int>(kind));
      ExportJob job = small_job(c.path, kind, kind == ExportKind::Jpeg ? 90 : 16);
      // The inputs are set for every case, yet the devices and the folder still answer with their
      // own text.
      job.inputs = inputs;
      EXPECT_EQ(export_image_task(job).error(), c.text);
    }
  }
  EXPECT_EQ(listing(dir_.path()), before);
  // The listing compares only the entries, so the contents of the inputs are compared separately.
  EXPECT_EQ(read_file(dir_ / "light.tif"),
            (std::vector<std::uint8_t>{'a', ' ', 'l', 'i', 'g', 'h', 't'}));
  EXPECT_EQ(read_file(dir_ / "dark.tif"),
            (std::vector<std::uint8_t>{'a', ' ', 'd', 'a', 'r', 'k'}));
  // Replacing a device by renaming a finished file over it would leave an ordinary file here.
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(ExportTask, EncoderRefusalsAnswerTheImageLibrarysText) {
  ExportJob wide = small_job(dir_ / "wide.jpg", ExportKind::Jpeg, 90);
  // 65501 still fits the 16-bit size fields of a JPEG, so this meets the encoder's own limit. The
  // samples fill the full width, which keeps the buffer length from being the reason.
  wide.width = 65501;
  wide.height = 1;
  wide.rgb.assign(std::size_t{65501} * 3, 1000);
  const auto too_wide = export_image_task(wide);
  ASSERT_FALSE(too_wide.ok());
  // rfind from position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(too_wide.error().rfind("image is too large for ", 0), 0u) << too_wide.error();
  EXPECT_FALSE(fs::exists(wide.path));

  ExportJob short_buffer = small_job(dir_ / "short.png", ExportKind::Png, 16);
  // One sample fewer than 5 × 4 × 3 = 60 leaves the 59 named in the expected text.
  short_buffer.rgb.pop_back();
  EXPECT_EQ(export_image_task(short_buffer).error(),
            formats::FormatsError::buffer_length(59, 5, 4).text());
}

// The quantisation tables of a JPEG say at which quality it was written:
// quality 100 makes every entry 1, quality 1 every entry 255 (baseline).
std::vector<std::uint8_t> quantisation_entries(const std::vector<std::uint8_t>& jpeg) {
  std::vector<std::uint8_t> entries;
  // Walking starts behind the two-byte start marker. Each segment is 0xFF, a marker byte and a
  // big-endian length that counts its own two bytes but not the marker, which is why the next one
  // begins at i + 2 + length.
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const std::uint8_t marker = jpeg[i + 1];
    const std::size_t length = jpeg[i + 2] * 256u + jpeg[i + 3];
    // After the start of scan comes compressed data without segment lengths, so the walk has to
    // stop there.
    if (marker == 0xDA) break;
    if (marker == 0xDB) {
      // One segment may hold several tables, each an id byte followed by 64 one-byte entries. A
      // length of 67 gives one table and 132 gives two, so both layouts yield the same entries.
      for (std::size_t p = i + 4; p + 65 <= i + 2 + length; p += 65) {
        entries.insert(entries.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(p + 1),
                       jpeg.begin() + static_cast<std::ptrdiff_t>(p + 65));
      }
    }
    i += 2 + length;
  }
  return entries;
}

TEST_F(ExportTask, JpegQualityIsHeldWithinOneToHundred) {
  struct Case {
    std::uint8_t quality;
    std::uint8_t every_entry;
  };
  // Quality 0 must give the tables of 1, and 250 those of 100. All four rounds write to one path,
  // so each export also has to replace the ordinary file left by the one before.
  for (const Case& c : {Case{0, 255}, Case{1, 255}, Case{100, 1}, Case{250, 1}}) {
    SCOPED_TRACE(int{c.quality});
    const fs::path path = dir_ / "q.jpg";
    ASSERT_TRUE(export_image_task(small_job(path, ExportKind::Jpeg, c.quality)).ok());
    const std::vector<std::uint8_t> entries = quantisation_entries(read_file(path));
    ASSERT_EQ(entries.size(), 128u);  // one luminance and one chrominance table
    EXPECT_EQ(entries, std::vector<std::uint8_t>(128, c.every_entry));
  }
}

std::optional<std::string> exif_text(const formats::ExifData& exif, std::uint16_t tag,
                                     formats::ExifIfd ifd) {
  const auto field = exif.find(tag, ifd);
  // An absent tag gives nullopt, which keeps it apart from a tag holding empty text.
  if (!field) return std::nullopt;
  return formats::read_exif_text(*field);
}

TEST_F(ExportTask, JpegDescribesTheStackAndCarriesTheSourcesCaptureData) {
  constexpr std::uint16_t kImageDescription = 0x010E;
  constexpr std::uint16_t kSoftware = 0x0131;
  constexpr std::uint16_t kDateTimeOriginal = 0x9003;

  // A source without EXIF: the short description and no capture data.
  const fs::path plain_source = dir_ / "plain.png";
  // A 4 × 4 source for a 5 × 4 job: the source lends its metadata only, so its size need not
  // match.
  sky::Image16 image{4, 4, std::vector<std::uint16_t>(4 * 4 * 3, 20000)};
  sky::WriteOptions png;
  png.format = sky::FileFormat::Png;
  ASSERT_TRUE(sky::write_image(plain_source, image, {}, png));
  ExportJob comet = small_job(dir_ / "comet.jpg", ExportKind::Jpeg, 90);
  comet.source_path = plain_source.string();
  ASSERT_TRUE(export_image_task(comet).ok());
  auto exif = formats::read_jpeg_exif(comet.path);
  ASSERT_TRUE(exif);
  EXPECT_EQ(exif_text(*exif, kSoftware, formats::ExifIfd::Primary), std::string(kNamedVersion));
  EXPECT_EQ(exif_text(*exif, kImageDescription, formats::ExifIfd::Primary),
            "Lumivane: 40 frames, comet");
  EXPECT_EQ(exif_text(*exif, kDateTimeOriginal, formats::ExifIfd::Exif), std::nullopt);

  // A source JPEG of 30 s exposures: the long description and its capture time.
  const fs::path camera_source = dir_ / "camera.jpg";
  sky::CaptureData capture;
  // A fraction of seconds, 30/1.
  capture.exposure = {30, 1};
  capture.taken_at = "2023:01:02 03:04:05";
  ASSERT_TRUE(sky::write_image(camera_source, image, capture, {}));
  ExportJob lighten = small_job(dir_ / "lighten.jpg", ExportKind::Jpeg, 90);
  lighten.frames_stacked = 120;
  lighten.mode = core::StackMode::Lighten;
  lighten.source_path = camera_source.string();
  ASSERT_TRUE(export_image_task(lighten).ok());
  exif = formats::read_jpeg_exif(lighten.path);
  ASSERT_TRUE(exif);
  // 120 frames of 30 s make the 3600 s total. The durations come from the library's own formatter,
  // so this fixes the sentence around them and not their style.
  EXPECT_EQ(exif_text(*exif, kImageDescription, formats::ExifIfd::Primary),
            "Lumivane: 120 frames x " + formats::format_duration(30) + " = " +
                formats::format_duration(3600) + " total, lighten");
  EXPECT_EQ(exif_text(*exif, kDateTimeOriginal, formats::ExifIfd::Exif), "2023:01:02 03:04:05");

  // No source, or one that is gone: still written, with the short description.
  ExportJob average = small_job(dir_ / "average.jpg", ExportKind::Jpeg, 90);
  average.mode = core::StackMode::Average;
  // Both runs write to the same path, so the file read after the second must be the one it wrote.
  // A source that cannot be read costs the capture data, not the export.
  for (const std::optional<std::string>& source :
       {std::optional<std::string>{}, std::optional<std::string>{(dir_ / "gone.jpg").string()}}) {
    average.source_path = source;
    ASSERT_TRUE(export_image_task(average).ok());
    exif = formats::read_jpeg_exif(average.path);
    ASSERT_TRUE(exif);
    EXPECT_EQ(exif_text(*exif, kImageDescription, formats::ExifIfd::Primary),
              "Lumivane: 40 frames, average");
  }
}

// A stack of raw frames, or of TIFF frames, carries their camera data as a
// JPEG series does: read from the file's TIFF structure, the description
// with the total exposure.
TEST_F(ExportTask, JpegCarriesTheCameraDataOfRawAndTiffSources) {
  constexpr std::uint16_t kImageDescription = 0x010E;
  constexpr std::uint16_t kMake = 0x010F;
  constexpr std::uint16_t kModel = 0x0110;
  sky::Image16 image{24, 24, std::vector<std::uint16_t>(24 * 24 * 3, 20000)};
  sky::CaptureData capture;
  capture.exposure = {30, 1};
  capture.iso = 3200;
  capture.f_number = {28, 10};
  capture.taken_at = "2023:01:02 03:04:05";
  struct Case {
    const char* name;
    sky::FileFormat format;
    std::optional<std::string> make;
  };
  // The synthetic DNG names a camera maker and the TIFF does not, so the TIFF case also shows that
  // no maker is invented.
  const Case cases[] = {
      {"frame.dng", sky::FileFormat::Dng, "Skygen"},
      {"frame.tif", sky::FileFormat::Tiff16, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sky::WriteOptions options;
    options.format = c.format;
    const auto written = sky::write_image(dir_ / c.name, image, capture, options);
    ASSERT_TRUE(written) << written.error();
    ExportJob job = small_job(dir_ / "out.jpg", ExportKind::Jpeg, 90);
    job.frames_stacked = 6;
    job.mode = core::StackMode::Lighten;
    job.source_path = (dir_ / c.name).string();
    ASSERT_TRUE(export_image_task(job).ok());
    const auto exif = formats::read_jpeg_exif(job.path);
    ASSERT_TRUE(exif);
    // The durations are spelled out here: 6 × 30 s = 180 s, shown as 3 min.
    EXPECT_EQ(exif_text(*exif, kImageDescription, formats::ExifIfd::Primary),
              "Lumivane: 6 frames x 30 s = 3 min total, lighten");
    // Read from the exported JPEG, not from the source, so the values have made the whole way
    // through.
    const formats::SourceExif carried = formats::read_source_exif(job.path);
    EXPECT_EQ(carried.taken_at, "2023:01:02 03:04:05");
    EXPECT_EQ(carried.iso, 3200);
    EXPECT_EQ(carried.f_number, (formats::Rational{28, 10}));
    EXPECT_EQ(exif_text(*exif, kMake, formats::ExifIfd::Primary), c.make);
    if (c.make) {
      EXPECT_EQ(exif_text(*exif, kModel, formats::ExifIfd::Primary), "Synthetic Sky");
    }
  }
}

// A raw file not laid out as a TIFF gives what its probe read: time, ISO,
// exposure and the f-number to hundredths.
TEST(SourceExifFromProbe, TakesTheProbesCaptureData) {
  core::ImageProbe probe;
  probe.taken_at = "2023:01:02 03:04:05";
  // Too large for 16 bits, so it is held at 65535; merely cutting off the upper bits would give
  // 36864.
  probe.iso = 102400;
  probe.exposure_s = 25.0f;
  // 2.8f lies slightly below 2.8, so the hundredths have to be rounded: 279.999995 cut down would
  // give 279 instead of 280.
  probe.aperture = 2.8f;
  formats::SourceExif want;
  want.taken_at = "2023:01:02 03:04:05";
  want.iso = 65535;
  want.exposure_s = 25.0;
  want.f_number = formats::Rational{280, 100};
  EXPECT_EQ(source_exif_from_probe(probe), want);
  // An empty probe must give an empty record, with no zero exposure or f-number passed on as if it
  // had been measured.
  EXPECT_EQ(source_exif_from_probe(core::ImageProbe{}), formats::SourceExif{});
}

TEST_F(ExportTask, JpegIsTheHighBytesOfTheSamples) {
  const ExportJob job = small_job(dir_ / "pixels.jpg", ExportKind::Jpeg, 100);
  ASSERT_TRUE(export_image_task(job).ok());
  auto frame = formats::load_frame_auto(job.path);
  ASSERT_TRUE(frame) << frame.error().text();
  // Fatal on a mismatch, because the loop indexes both buffers by the job's length.
  ASSERT_EQ(frame->rgb().size(), job.rgb.size());
  // Lossy, but at quality 100 with 4:4:4 chroma within a few levels.
  for (std::size_t i = 0; i < job.rgb.size(); ++i) {
    // The reader widens each byte to 16 bits, so shifting by 8 gives back the stored level, and
    // the tolerance of 4 is counted in 8-bit levels.
    EXPECT_NEAR(frame->rgb()[i] >> 8, job.rgb[i] >> 8, 4) << i;
  }
}

}  // namespace export_tests
}  // namespace lumivane::jobs
