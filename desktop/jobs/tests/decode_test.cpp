#include "desktop/jobs/decode.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tests/test_files.hpp"
#include "desktop/jobs/testing/fixtures.hpp"
#include "raw/error.hpp"

namespace lumivane::jobs {
namespace decode_tests {

namespace fs = std::filesystem;
namespace sky = tools::skygen;

class DecodeTest : public ::testing::Test {
 protected:
  std::string write_jpeg(const std::string& name, std::uint32_t width, std::uint32_t height) {
    sky::Image16 image{
        width, height,
        std::vector<std::uint16_t>(std::size_t{width} * height * 3, std::uint16_t{20000})};
    return testing::write_image_file(dir_ / name, image);
  }

  const core::testing::TempDir dir_;
};

TEST_F(DecodeTest, RoutesByExtensionAlone) {
  const std::string jpeg = write_jpeg("a.jpeg", 8, 6);
  // A JPEG named as a raw file still goes to the raw pipeline.
  fs::copy_file(jpeg, dir_ / "b.CR2");
  fs::copy_file(jpeg, dir_ / "c.cr2");
  fs::copy_file(jpeg, dir_ / "d.txt");

  auto frame = decode_frame(jpeg);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->width(), 8u);
  EXPECT_EQ(frame->kind(), core::SourceFormat::Jpeg);

  // LibRaw's own text for a file it does not know.
  const std::string raw_text =
      raw::RawError::decode("Unsupported file format or not RAW file").text();
  for (const char* name : {"b.CR2", "c.cr2"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decode_frame(dir_ / name).error(), raw_text);
    EXPECT_EQ(probe_input(dir_ / name).error(), raw_text);
  }
  EXPECT_EQ(decode_frame(dir_ / "d.txt").error(), "unsupported file extension: Some(\"txt\")");
  EXPECT_EQ(probe_input(dir_ / "d.txt").error(), "unsupported file extension: Some(\"txt\")");
}

// A header claiming more than the decoders take is refused at the probe with
// the decoders' own text, so no run plans its memory by it.
TEST_F(DecodeTest, ProbesRefuseSizesTheDecodersRefuse) {
  std::vector<std::string> paths = testing::write_huge_headers(dir_.path(), "huge");
  paths.push_back(testing::write_bmp_header(dir_ / "claims.bmp", 3000000, 2000000));
  paths.push_back(testing::write_bmp_header(dir_ / "wide.bmp", 30001, 1));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(probe_input(path).error(), "image error: Image size exceeds limit");
    EXPECT_EQ(decode_frame(path).error(), "image error: Image size exceeds limit");
  }
  // At the limit the probe gives the size; the empty file then fails to decode.
  const auto at_limit = probe_input(testing::write_bmp_header(dir_ / "limit.bmp", 30000, 1));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->width, 30000u);
}

TEST(RawGuard, TurnsACrashIntoItsText) {
  auto decoded = raw_guarded(kRawDecoderPanicked, []() -> Result<core::Frame, std::string> {
    throw std::runtime_error("segment fault in the decoder");
  });
  EXPECT_EQ(decoded.error(), "raw decoder panicked");
  auto probed =
      raw_guarded(kRawProberPanicked, []() -> Result<core::ImageProbe, std::string> { throw 7; });
  EXPECT_EQ(probed.error(), "raw prober panicked");
}

TEST_F(DecodeTest, ProbeFramesKeepsOneRecordPerPath) {
  const std::vector<std::string> paths = {
      write_jpeg("1.jpg", 12, 9), (dir_ / "missing.jpg").string(), write_jpeg("3.jpg", 4, 3)};
  const auto probes = probe_frames(paths);
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes[0].width, 12u);
  EXPECT_EQ(probes[1], unreadable_probe(paths[1]));
  EXPECT_EQ(probes[1].path, fs::path(paths[1]));
  EXPECT_EQ(probes[1].width, 0u);
  EXPECT_EQ(probes[1].kind, core::SourceFormat::Jpeg);
  EXPECT_FALSE(probes[1].taken_at);
  EXPECT_EQ(probes[2].height, 3u);
  EXPECT_TRUE(probe_frames({}).empty());
}

core::ImageProbe sized(std::uint32_t w, std::uint32_t h) {
  core::ImageProbe p;
  p.width = w;
  p.height = h;
  return p;
}

// An equal share of the pool for each decode, rounded up so no pool thread
// idles, up to four bands; a plain decode once the decodes alone fill the
// pool (four loaders on a four-thread pool, say), but bands for four loaders
// on a seven-thread pool, which would otherwise leave three threads idle.
TEST(DecodeBands, ShareThePoolAmongTheDecodesRunningNow) {
  struct Case {
    std::size_t pool;
    std::uint32_t decoding;
    std::uint32_t bands;
  };
  const Case cases[] = {
      {7, 0, 1}, {7, 1, 4}, {7, 2, 4},  {7, 3, 3},  {7, 4, 2},  {7, 5, 2}, {7, 7, 1},  //
      {3, 1, 3}, {3, 2, 2}, {3, 3, 1},  {3, 4, 1},  {4, 4, 1},  {5, 4, 2},             //
      {1, 1, 1}, {2, 1, 2}, {15, 1, 4}, {15, 3, 4}, {15, 4, 4},                        //
      {0, 1, 1}, {0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pool) + " threads, " + std::to_string(c.decoding) + " decoding");
    EXPECT_EQ(decode_bands(c.pool, c.decoding), c.bands);
  }
}

TEST(SeriesSize, MajorityThenAreaThenWidth) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  struct Case {
    const char* name;
    std::vector<std::pair<Size, int>> sizes;  // size, how many probes
    std::optional<Size> expected;
  };
  const std::vector<Case> cases = {
      {"equal count and area: wider wins",
       {{{6000, 4000}, 3}, {{4000, 6000}, 3}},
       Size{6000, 4000}},
      {"count before area", {{{6000, 4000}, 2}, {{3000, 2000}, 5}}, Size{3000, 2000}},
      {"area before width", {{{100, 10}, 1}, {{50, 40}, 1}}, Size{50, 40}},
      {"unreadable only", {{{0, 0}, 4}, {{0, 4000}, 1}}, std::nullopt},
      {"a zero side is not counted", {{{0, 4000}, 5}, {{10, 10}, 1}}, Size{10, 10}},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::ImageProbe> probes;
    for (const auto& [size, n] : c.sizes) {
      for (int i = 0; i < n; ++i) probes.push_back(sized(size.first, size.second));
    }
    EXPECT_EQ(series_size(probes), c.expected);
  }
}

}  // namespace decode_tests
}  // namespace lumivane::jobs
