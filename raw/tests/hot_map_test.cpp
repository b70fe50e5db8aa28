// Hot photosites from the lights: the noise level, the sampled lights, the
// counting and site rules, and the map built from DNG lights.
#include "raw/hot_map.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "raw/pipeline.hpp"
#include "raw/tests/calibration_builders.hpp"
#include "raw/tests/dng_fixture.hpp"

namespace lumivane::raw {
namespace hot_map_tests {

using testing::checker_mosaic;
using testing::flat_mosaic;
using testing::kNoWhite;
using testing::Mosaic;

TEST(SampleFrameIndices, AtMost24SpreadEvenlyWithBothEnds) {
  EXPECT_EQ(sample_frame_indices(100),
            (std::vector<std::uint64_t>{0,  4,  8,  12, 17, 21, 25, 30, 34, 38, 43, 47,
                                        51, 55, 60, 64, 68, 73, 77, 81, 86, 90, 94, 99}));
  EXPECT_EQ(sample_frame_indices(5), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sample_frame_indices(2), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(sample_frame_indices(1), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(sample_frame_indices(0).empty());
  std::vector<std::uint64_t> all(24);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(sample_frame_indices(24), all);
}

TEST(NoiseSigma, RobustResidualOfEvery97thPhotosite) {
  // Residual 20 everywhere: sigma 1.4826 × 20.
  const Mosaic m = checker_mosaic(120, 90, 1000, 1040);
  EXPECT_FLOAT_EQ(noise_sigma(m.samples, 120, 90, kNoWhite), 29.652f);
  // A few bright photosites do not move the median.
  Mosaic bright = m;
  for (std::uint64_t i = 0; i < bright.samples.size(); i += 97 * 5) bright.samples[i] = 9000;
  EXPECT_FLOAT_EQ(noise_sigma(bright.samples, 120, 90, kNoWhite), 29.652f);
}

TEST(NoiseSigma, ClippedPhotositesAndTheirNeighboursAreLeftOut) {
  const Mosaic m = checker_mosaic(120, 90, 1000, 1040);
  // The high ones are clipped, the low ones see a clipped neighbour.
  EXPECT_EQ(noise_sigma(m.samples, 120, 90, {1040, 1040, 1040, 1040}), 0.0f);
  // Only cell 0 clips: the other cells still measure.
  EXPECT_FLOAT_EQ(noise_sigma(m.samples, 120, 90, {1040, 65535, 65535, 65535}), 29.652f);
  // 10 × 10 visits indices 0 and 97 only, both on the border.
  const Mosaic small = checker_mosaic(10, 10, 1000, 1040);
  EXPECT_EQ(noise_sigma(small.samples, 10, 10, kNoWhite), 0.0f);
}

TEST(CountHotPhotosites, MoreThanOneAndAHalfNoiseLevelsAboveTheEstimate) {
  // sigma 29.652: the bar is 44.478 above the estimate of 1020.
  Mosaic m = checker_mosaic(60, 60, 1000, 1040);
  m.at(20, 20) = 1020 + 45;
  m.at(30, 20) = 1020 + 44;
  m.at(40, 20) = 1020 + 45;
  m.at(42, 20) = 16383;  // (40, 20) sees a clipped neighbour
  std::vector<std::uint8_t> counts(60 * 60, 0);
  counts[m.index(20, 20)] = 254;
  const CellLevels white = {16383, 16383, 16383, 16383};
  count_hot_photosites(m.samples, 60, 60, white, counts);
  count_hot_photosites(m.samples, 60, 60, white, counts);
  EXPECT_EQ(counts[m.index(20, 20)], 255);  // saturates
  EXPECT_EQ(counts[m.index(30, 20)], 0);
  EXPECT_EQ(counts[m.index(40, 20)], 0);
  // The saturated photosite itself stands out over clean neighbours.
  EXPECT_EQ(counts[m.index(42, 20)], 2);
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 0), 60 * 60 - 2);
}

TEST(HotCountNeeded, HalfTheLightsRoundedUp) {
  EXPECT_EQ(hot_count_needed(24), 12);
  EXPECT_EQ(hot_count_needed(3), 2);
  EXPECT_EQ(hot_count_needed(1), 1);
  EXPECT_EQ(hot_count_needed(0), 1);
  EXPECT_EQ(hot_count_needed(1000), 255);
}

TEST(SelectHotSites, AtMostOneRaisedNeighbour) {
  std::vector<std::uint8_t> counts(10 * 8, 0);
  const auto at = [&](std::uint64_t x, std::uint64_t y) -> std::uint8_t& {
    return counts[y * 10 + x];
  };
  at(2, 2) = 13;  // with its right-hand neighbour: both are sites
  at(3, 2) = 12;
  at(6, 5) = 13;  // with two raised neighbours it is not a site; they are
  at(7, 5) = 12;
  at(5, 4) = 20;
  at(0, 7) = 12;  // a corner, alone
  at(9, 0) = 11;  // below the need
  EXPECT_EQ(select_hot_sites(counts, 10, 8, 12), (std::vector<std::uint32_t>{22, 23, 45, 57, 70}));
}

TEST(SiteExcesses, ValueOverEstimateHeldToSixteenBits) {
  Mosaic m = flat_mosaic(20, 20, 1000);
  m.at(5, 5) = 1300;
  m.at(10, 5) = 900;
  m.at(12, 7) = 16383;
  m.at(14, 7) = 16383;  // its estimate reaches the clip: still used
  const std::vector<std::uint32_t> sites = {m.index(1, 1), m.index(5, 5), m.index(10, 5),
                                            m.index(12, 7)};
  std::vector<std::uint16_t> out(4);
  site_excesses(m.samples, 20, 20, {16383, 16383, 16383, 16383}, sites, out);
  EXPECT_EQ(out, (std::vector<std::uint16_t>{0, 300, 0, 15383}));
}

// --- from files ----------------------------------------------------------------

class HotMapFiles : public testing::DngFolder {
 protected:
  // A light over a checker of residual 10 (sigma 14.826), with photosite
  // (11, 9) `excess` above its estimate of 1010.
  std::filesystem::path light(const std::string& name, std::int32_t excess,
                              std::uint32_t width = 32, std::uint32_t height = 24) {
    testing::dng::DngImage image = flat(width, height);
    const Mosaic m = checker_mosaic(width, height, 1000, 1020);
    image.samples = m.samples;
    image.samples[9 * width + 11] = static_cast<std::uint16_t>(1010 + excess);
    image.samples[15 * width + 20] = 1010 + 400;  // hot in every light
    return write(name, image);
  }
};

TEST_F(HotMapFiles, SitesInMostLightsWithTheirMedianExcess) {
  // 24 lights: the photosite is 300 above in 14 and at its estimate in 10,
  // so its level is the 13th excess in order: 300.
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 24; ++i)
    paths.push_back(light("l" + std::to_string(i) + ".dng", i < 14 ? 300 : 0));
  core::RunFlags cancel;
  auto map = hot_map_from_files(paths, cancel);
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ(map->sites, (std::vector<std::uint32_t>{9 * 32 + 11, 15 * 32 + 20}));
  EXPECT_EQ(map->levels, (std::vector<std::uint16_t>{300, 400}));
  EXPECT_EQ(map->width, 32u);
  EXPECT_EQ(map->height, 24u);
  EXPECT_EQ(map->frames, 24u);
}

TEST_F(HotMapFiles, TooFewLightsOrUnreadableLightsAreSkipped) {
  // Raised in 1 of 3 readable lights: under the need of 2.
  testing::dng::DngImage cut = flat(32, 24);
  cut.truncate_samples = 0.5;
  const std::vector<std::filesystem::path> paths = {
      light("a.dng", 300), light("b.dng", 0), write("cut.dng", cut),
      light("other.dng", 300, 40, 30), light("d.dng", 0)};
  core::RunFlags cancel;
  auto map = hot_map_from_files(paths, cancel);
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ(map->frames, 3u);
  EXPECT_EQ(map->sites, (std::vector<std::uint32_t>{15 * 32 + 20}));
  EXPECT_EQ(map->levels, (std::vector<std::uint16_t>{400}));
}

TEST_F(HotMapFiles, FailuresAnswerTheHotMapTexts) {
  core::RunFlags cancel;
  EXPECT_EQ(hot_map_from_files({}, cancel).error().text(), "raw hot map: no frames");

  testing::dng::DngImage linear = flat(32, 24);
  linear.structure = testing::dng::RawStructure::LinearRaw16;
  linear.samples.assign(32 * 24 * 3, 1000);
  const std::vector<std::filesystem::path> linear_first = {write("linear.dng", linear),
                                                           light("a.dng", 0)};
  EXPECT_EQ(hot_map_from_files(linear_first, cancel).error().text(),
            "raw hot map: this sensor is not a Bayer mosaic; hot photosites are found by "
            "same-colour neighbours");

  testing::dng::DngImage cut = flat(32, 24);
  cut.truncate_samples = 0.5;
  const std::vector<std::filesystem::path> unreadable = {write("cut1.dng", cut),
                                                         write("cut2.dng", cut)};
  EXPECT_EQ(hot_map_from_files(unreadable, cancel).error().text(),
            "raw hot map: no frames could be read");

  EXPECT_EQ(hot_map_from_files(std::vector<std::filesystem::path>{dir_ / "none.dng"}, cancel)
                .error()
                .kind,
            RawError::Kind::Io);

  cancel.cancel();
  const std::vector<std::filesystem::path> fine = {light("b.dng", 0)};
  EXPECT_EQ(hot_map_from_files(fine, cancel).error().text(), "raw hot map: cancelled");
}

}  // namespace hot_map_tests
}  // namespace lumivane::raw
