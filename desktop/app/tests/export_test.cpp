/*
 * Runs export_image on results placed straight into the app's state and checks the files it
 * writes: their samples, the EXIF description, the JPEG tables. No stacking run is needed, as
 * put_result stores a made-up result under a job id and a JobState is added by hand where a test
 * needs the job's inputs. Expected samples are computed with the core functions and not written
 * out as numbers. The failing exports share one rule: the error is answered as text, and the
 * directory and the files already in it stay as they were.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/look.hpp"
#include "core/stack_kernels.hpp"
#include "core/support/os_error.hpp"
#include "core/tests/child_process.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/app/stack_job.hpp"
#include "desktop/app/testing/fixtures.hpp"
#include "desktop/app/testing/harness.hpp"
#include "desktop/jobs/testing/fixtures.hpp"
#include "formats/encode/exif.hpp"
#include "formats/read.hpp"
#include "formats/tiff_meta.hpp"
#include "tools/skygen/writers.hpp"

namespace lumivane::app {
namespace export_tests {

namespace fs = std::filesystem;
using core::testing::in_child;
using core::testing::listing;
using core::testing::read_file;
using core::testing::write_file;
using jobs::testing::read_samples;
using platform::Reply;
using testing::AppHarness;
using testing::put_result;

// A successful export has no value to return, so its body is the JSON null.
const Reply kWritten{true, "null"};

// A 6 × 5 lighten result with samples that differ in both bytes, and two
// dark brush pixels, so the export must blend them in.
std::shared_ptr<const core::StackResult> gradient_result(std::uint64_t frames_stacked,
                                                         std::uint16_t offset = 0) {
  auto r = std::make_shared<core::StackResult>();
  std::vector<std::uint16_t> values;
  // The 90 samples run from 301 to 89 * 719 + 301 = 64292, so none wraps without an offset. With
  // an offset of 5000 the last one passes 65535 and wraps to 3756, which does no harm: the samples
  // only have to differ from the plain ones.
  for (std::uint32_t i = 0; i < 6 * 5 * 3; ++i) {
    values.push_back(static_cast<std::uint16_t>(i * 719 + 301 + offset));
  }
  r->accumulator = core::LightenValues{std::move(values)};
  r->width = 6;
  r->height = 5;
  r->frames_stacked = frames_stacked;
  core::DarkBrushState dark_brush;
  // The three lists go together: each pixel index has one weight and three sums, one per channel.
  // Pixel 3 has weight 255 and the sums 2000, 4000 and 6000; pixel 17 has weight 100 and three
  // times 30000. Both indices must stay below 6 * 5 = 30.
  dark_brush.pixels = {3, 17};
  dark_brush.weights = {255, 100};
  dark_brush.sums = {2000, 4000, 6000, 30000, 30000, 30000};
  dark_brush.width = 6;
  dark_brush.height = 5;
  dark_brush.frames = 2;
  r->dark_brush = dark_brush;
  return r;
}

// A lighten result of noise, which no format packs into a few bytes.
std::shared_ptr<const core::StackResult> noise_result(std::uint32_t width, std::uint32_t height) {
  auto r = std::make_shared<core::StackResult>();
  // The width is widened first, so that the product is not computed in 32 bits.
  std::vector<std::uint16_t> values(std::size_t{width} * height * 3);
  std::uint32_t seed = 12345;
  for (std::uint16_t& v : values) {
    // A linear congruential generator that wraps at 2^32, with a fixed seed so that each run gets
    // the same picture. The upper 16 bits are used because the lowest bits of such a generator
    // repeat after a few steps.
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<std::uint16_t>(seed >> 16);
  }
  r->accumulator = core::LightenValues{std::move(values)};
  r->width = width;
  r->height = height;
  r->frames_stacked = 3;
  return r;
}

class ExportImage : public ::testing::Test {
 protected:
  // Goes through invoke with JSON text, so reading the arguments is part of each test and a
  // failure comes back as a Reply.
  Reply export_to(JobId job, const fs::path& path, const Json& format) {
    return app_.invoke("export_image",
                       Json{{"job", job}, {"path", path.string()}, {"format", format}}.dump());
  }

  AppHarness app_;
  const core::testing::TempDir dir_;
};

TEST_F(ExportImage, SixteenBitTiffHoldsTheResultThroughTheLook) {
  const auto result = gradient_result(3);
  put_result(app_, 1, result);
  const FreshSamples16 rendered = core::result_to_rgb16(*result);
  const std::vector<std::uint16_t> plain(rendered.begin(), rendered.end());
  ASSERT_EQ(export_to(1, dir_ / "plain.tif", {{"format", "tiff"}, {"depth", 16}}), kWritten);
  EXPECT_EQ(read_samples(dir_ / "plain.tif"), plain);

  // The look is set without a job and still applies to the next export of job 1.
  ASSERT_TRUE(app_.invoke("set_look", R"({"exposureEv": 0.5, "contrast": 0.3, "warmth": -0.4,)"
                                      R"( "tint": 0.2})")
                  .ok);
  const core::LookLuts luts = core::build_look_luts({0.5f, 0.3f, -0.4f, 0.2f});
  std::vector<std::uint16_t> looked = plain;
  // Samples are interleaved by channel, so i % 3 picks the table of the channel and the 16-bit
  // sample is the index into it.
  for (std::size_t i = 0; i < looked.size(); ++i) looked[i] = luts.lut16[i % 3][looked[i]];
  ASSERT_EQ(export_to(1, dir_ / "look.tif", {{"format", "tiff"}, {"depth", 16}}), kWritten);
  EXPECT_EQ(read_samples(dir_ / "look.tif"), looked);
}

TEST_F(ExportImage, TheGapFilledResultComesFirst) {
  put_result(app_, 2, gradient_result(3));
  // The offset makes the filled picture differ from the plain one, so the exported samples tell
  // which of the two was used.
  const auto filled = gradient_result(3, 5000);
  (*app_.state().filled_results->lock())[2] = filled;
  ASSERT_EQ(export_to(2, dir_ / "f.png", {{"format", "png"}, {"depth", 16}}), kWritten);
  const FreshSamples16 rendered = core::result_to_rgb16(*filled);
  EXPECT_EQ(read_samples(dir_ / "f.png"),
            std::vector<std::uint16_t>(rendered.begin(), rendered.end()));
}

TEST_F(ExportImage, AnUnknownJobTouchesNoFile) {
  put_result(app_, 1, gradient_result(3));
  // The job is looked up before the target is created, so an unknown id does not leave an empty
  // file behind.
  EXPECT_EQ(export_to(9, dir_ / "x.jpg", {{"format", "jpeg"}, {"quality", 90}}),
            (Reply{false, "stack result not found"}));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(ExportImage, AnUnsupportedDepthLeavesAnExistingFile) {
  put_result(app_, 1, gradient_result(3));
  // JPEG is not in the list because it takes a quality and no depth.
  for (const char* format : {"png", "tiff", "psd"}) {
    SCOPED_TRACE(format);
    const fs::path target = dir_ / "keep.img";
    std::ofstream(target) << "earlier export";
    EXPECT_EQ(export_to(1, target, {{"format", format}, {"depth", 12}}),
              (Reply{false, "unsupported bit depth: 12"}));
    // The text "earlier export" has 14 bytes, so the file was neither emptied nor replaced.
    EXPECT_EQ(read_file(target).size(), 14u);
  }
}

TEST_F(ExportImage, AnUnwritablePlaceAnswersTheSystemsText) {
  put_result(app_, 1, gradient_result(3));
  // A plain file that the second export below uses as if it were a directory.
  std::ofstream(dir_ / "file") << "x";
  // Compared again at the end, so that a temporary file left behind by any of the formats would be
  // noticed.
  const std::set<fs::path> before = listing(dir_.path());
  for (const Json& format :
       {Json{{"format", "jpeg"}, {"quality", 90}}, Json{{"format", "png"}, {"depth", 8}},
        Json{{"format", "tiff"}, {"depth", 8}}, Json{{"format", "psd"}, {"depth", 16}}}) {
    SCOPED_TRACE(format.dump());
    EXPECT_EQ(export_to(1, dir_ / "no" / "such" / "a.img", format),
              (Reply{false, "No such file or directory (os error 2)"}));
    EXPECT_EQ(export_to(1, dir_ / "file" / "a.img", format),
              (Reply{false, "Not a directory (os error 20)"}));
  }
  EXPECT_EQ(listing(dir_.path()), before);
}

TEST_F(ExportImage, JpegQualityByteReachesTheEncoderClamped) {
  put_result(app_, 1, gradient_result(3));
  // The first quantisation table: all 255 at quality 1, all 1 at quality 100.
  const auto first_table_entry = [](const std::vector<std::uint8_t>& jpeg) -> int {
    // Walks the segments from just after the two-byte start marker. Each has two marker bytes and
    // a big-endian length that counts its own two bytes: a length of 67 moves i on by 69. In a
    // 0xDB segment byte i + 4 holds the precision and table number, so the first entry is at i +
    // 5.
    for (std::size_t i = 2; i + 5 < jpeg.size();) {
      if (jpeg[i + 1] == 0xDB) return jpeg[i + 5];
      i += 2 + jpeg[i + 2] * 256u + jpeg[i + 3];
    }
    return -1;
  };
  // A quality of 0 acts as 1 and, further down, 250 acts as 100. Neither is refused.
  ASSERT_EQ(export_to(1, dir_ / "q0.jpg", {{"format", "jpeg"}, {"quality", 0}}), kWritten);
  EXPECT_EQ(first_table_entry(read_file(dir_ / "q0.jpg")), 255);
  ASSERT_EQ(export_to(1, dir_ / "q250.jpg", {{"format", "jpeg"}, {"quality", 250}}), kWritten);
  EXPECT_EQ(first_table_entry(read_file(dir_ / "q250.jpg")), 1);
}

// 0x010E is the ImageDescription tag. Both a file without EXIF and EXIF without that field give
// nullopt.
std::optional<std::string> description_of(const fs::path& jpeg) {
  const auto exif = formats::read_jpeg_exif(jpeg);
  if (!exif) return std::nullopt;
  const auto field = exif->find(0x010E, formats::ExifIfd::Primary);
  if (!field) return std::nullopt;
  return formats::read_exif_text(*field);
}

TEST_F(ExportImage, JpegDescribesTheJobsStack) {
  // The job's first input has no EXIF: the short description with its mode.
  const fs::path first = dir_ / "first.png";
  // Two by two pixels with three channels make the 12 samples.
  tools::skygen::Image16 image{2, 2, std::vector<std::uint16_t>(12, 1000)};
  tools::skygen::WriteOptions png;
  png.format = tools::skygen::FileFormat::Png;
  ASSERT_TRUE(tools::skygen::write_image(first, image, {}, png));
  auto job = std::make_shared<JobState>();
  // second.png is named but never written, and the export succeeds without it.
  job->paths = {first.string(), (dir_ / "second.png").string()};
  job->options.mode = core::StackMode::Comet;
  (*app_.state().job_states->lock())[1] = job;
  // The 40 in the description comes from frames_stacked of the result, not from the two paths of
  // the job.
  put_result(app_, 1, gradient_result(40));
  ASSERT_EQ(export_to(1, dir_ / "comet.jpg", {{"format", "jpeg"}, {"quality", 90}}), kWritten);
  EXPECT_EQ(description_of(dir_ / "comet.jpg"), "Lumivane: 40 frames, comet");

  // Without a record: no source and "lighten".
  put_result(app_, 2, gradient_result(7));
  ASSERT_EQ(export_to(2, dir_ / "bare.jpg", {{"format", "jpeg"}, {"quality", 90}}), kWritten);
  EXPECT_EQ(description_of(dir_ / "bare.jpg"), "Lumivane: 7 frames, lighten");
}

TEST_F(ExportImage, ExtremeLooksExportDefinedImages) {
  put_result(app_, 1, gradient_result(3));
  // 1e39 and -1e39 do not fit into a float and arrive as infinities, while 1e6 fits.
  ASSERT_TRUE(
      app_.invoke("set_look",
                  R"({"exposureEv": 1e39, "contrast": -1e39, "warmth": 1e6, "tint": -1e39})")
          .ok);
  ASSERT_EQ(export_to(1, dir_ / "bright.tif", {{"format", "tiff"}, {"depth", 16}}), kWritten);
  // The picture must come out white throughout. Infinities can easily combine to NaN, and C++ does
  // not define the conversion of a NaN to an integer.
  for (std::uint16_t v : read_samples(dir_ / "bright.tif")) ASSERT_EQ(v, 65535);
}

// The job's lights and darks are never written over, nor is a device.
TEST_F(ExportImage, WritesOverNoneOfTheJobsInputsNorADevice) {
  const std::vector<std::uint8_t> light = {'l', 'i', 'g', 'h', 't'};
  const std::vector<std::uint8_t> dark = {'d', 'a', 'r', 'k'};
  write_file(dir_ / "light.tif", light);
  write_file(dir_ / "dark.tif", dark);
  auto job = std::make_shared<JobState>();
  // light.tif stands second, so a check of the first input alone would not protect it.
  job->paths = {(dir_ / "other.tif").string(), (dir_ / "light.tif").string()};
  job->darks = {(dir_ / "dark.tif").string()};
  (*app_.state().job_states->lock())[1] = job;
  put_result(app_, 1, gradient_result(3));
  const std::set<fs::path> before = listing(dir_.path());
  for (const Json& format :
       {Json{{"format", "jpeg"}, {"quality", 90}}, Json{{"format", "png"}, {"depth", 8}},
        Json{{"format", "tiff"}, {"depth", 16}}, Json{{"format", "psd"}, {"depth", 16}}}) {
    SCOPED_TRACE(format.dump());
    for (const char* input : {"light.tif", "dark.tif"}) {
      EXPECT_EQ(export_to(1, dir_ / input, format),
                (Reply{false, "output is one of the inputs: " + (dir_ / input).string()}));
    }
    // A device is refused for what it is, since /dev/null is not among the inputs of the job.
    EXPECT_EQ(export_to(1, "/dev/null", format), (Reply{false, "not a regular file: /dev/null"}));
  }
  EXPECT_EQ(listing(dir_.path()), before);
  EXPECT_EQ(read_file(dir_ / "light.tif"), light);
  EXPECT_EQ(read_file(dir_ / "dark.tif"), dark);
  // Had a finished file been moved into its place, /dev/null would now be a regular file.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A disk that fills up during an export (a file-size limit, in a child
// process): the system's text, and the file that was there keeps every byte.
TEST_F(ExportImage, AFullDiskAnswersTheSystemsTextAndKeepsTheFileThere) {
  if (!core::testing::kChildMayStartThreads)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  // 300 * 200 * 3 samples of noise stay far above the limit of 4096 bytes in each format, so every
  // export in the loop runs into it.
  put_result(app_, 1, noise_result(300, 200));
  // One text for every format.
  const std::string too_large = os_error_text(EFBIG);
  struct Case {
    Json format;
    std::string text;
  };
  const Case cases[] = {
      {Json{{"format", "jpeg"}, {"quality", 95}}, too_large},
      {Json{{"format", "png"}, {"depth", 16}}, too_large},
      {Json{{"format", "tiff"}, {"depth", 16}}, too_large},
      {Json{{"format", "psd"}, {"depth", 8}}, too_large},
  };
  const fs::path target = dir_ / "earlier.png";
  std::vector<std::uint8_t> earlier(20000);
  for (std::size_t i = 0; i < earlier.size(); ++i) earlier[i] = static_cast<std::uint8_t>(i * 7);
  write_file(target, earlier);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.dump());
    // The limit is set in a child so that it does not hold for the rest of the test run. The child
    // starts with a copy of the app and its stored result. Its answer comes back as text, and
    // "written: " in front would reveal an export that succeeded.
    const std::string answer = in_child(
        [&] {
          const Reply reply = export_to(1, target, c.format);
          return (reply.ok ? "written: " : "") + reply.body;
        },
        4096);
    EXPECT_EQ(answer, c.text);
    EXPECT_EQ(read_file(target), earlier);
    // The target must be the only file left, so the part written before the limit has to be
    // removed as well.
    EXPECT_EQ(listing(dir_.path()), std::set<fs::path>{target});
  }
  // Without the limit the same export takes the file's place.
  ASSERT_EQ(export_to(1, target, cases[1].format), kWritten);
  // All 180,000 samples can be read back, so the file is complete.
  EXPECT_EQ(read_samples(target).size(), std::size_t{300} * 200 * 3);
}

}  // namespace export_tests
}  // namespace lumivane::app
