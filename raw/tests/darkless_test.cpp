// Flash detection without darks: the threshold in noise levels, the clip
// rule, 8-connected groups and the span that tells a flash from a star.
#include "raw/darkless.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "raw/tests/calibration_builders.hpp"

namespace lumivane::raw {
namespace darkless_tests {

using testing::checker_mosaic;
using testing::flat_mosaic;
using testing::kNoWhite;
using testing::Mosaic;

constexpr std::uint64_t kSpan = 4;
constexpr float kFactor = 8.0f;

std::vector<std::uint32_t> find(const Mosaic& m, const CellLevels& white = kNoWhite,
                                std::uint64_t span = kSpan) {
  return find_darkless_hot_photosites(m.samples, m.width, m.height, white, span, kFactor);
}

TEST(DarklessHotPhotosites, AboveEightNoiseLevelsOverTheEstimate) {
  // sigma 29.652: 8 sigma is 237.2 above the estimate of 1020, 9 sigma 266.9.
  Mosaic m = checker_mosaic(64, 64, 1000, 1040);
  m.at(10, 10) = 1020 + 267;
  m.at(20, 10) = 1020 + 237;
  m.at(30, 10) = 1020 + 238;
  EXPECT_EQ(find(m), (std::vector<std::uint32_t>{m.index(10, 10), m.index(30, 10)}));
  // Without a usable noise estimate every excess counts, and only an excess.
  Mosaic even = flat_mosaic(64, 64, 1000);
  even.at(10, 10) = 1001;
  EXPECT_EQ(find(even), (std::vector<std::uint32_t>{even.index(10, 10)}));
  EXPECT_TRUE(find(flat_mosaic(64, 64, 1000)).empty());
}

TEST(DarklessHotPhotosites, GroupsSpanningTheLimitAreStars) {
  Mosaic m = flat_mosaic(64, 64, 1000);
  m.at(5, 5) = 3000;                                            // alone
  for (std::uint64_t x = 10; x <= 13; ++x) m.at(x, 20) = 3000;  // extent 3: kept
  for (std::uint64_t x = 10; x <= 14; ++x) m.at(x, 30) = 3000;  // extent 4: a star
  for (std::uint64_t y = 40; y <= 44; ++y) m.at(50, y) = 3000;  // extent 4 down
  std::vector<std::uint32_t> expected = {m.index(5, 5)};
  for (std::uint64_t x = 10; x <= 13; ++x) expected.push_back(m.index(x, 20));
  EXPECT_EQ(find(m), expected);
}

TEST(DarklessHotPhotosites, CornersConnect) {
  // Three photosites touching only at corners form one group of extent 2.
  Mosaic m = flat_mosaic(64, 64, 1000);
  m.at(10, 10) = 3000;
  m.at(11, 11) = 3000;
  m.at(12, 12) = 3000;
  EXPECT_TRUE(find(m, kNoWhite, 2).empty());
  EXPECT_EQ(find(m, kNoWhite, 3).size(), 3u);
}

TEST(DarklessHotPhotosites, NeverBesideAClippedNeighbourOrAtTheBorder) {
  Mosaic m = flat_mosaic(64, 64, 1000);
  m.at(10, 10) = 3000;
  m.at(12, 10) = 16383;  // saturated, a same-colour neighbour of (10, 10)
  m.at(1, 30) = 3000;
  m.at(62, 40) = 3000;
  const CellLevels white = {16383, 16383, 16383, 16383};
  // Only the saturated photosite itself stands out; it is one group.
  EXPECT_EQ(find(m, white), (std::vector<std::uint32_t>{m.index(12, 10)}));
}

TEST(DarklessHotPhotosites, AListOfManyIsSortedAcrossGroups) {
  Mosaic m = flat_mosaic(128, 96, 1000);
  std::vector<std::uint32_t> expected;
  for (std::uint64_t y = 4; y < 90; y += 8) {
    for (std::uint64_t x = 4; x < 120; x += 8) {
      m.at(x, y) = 2000;
      m.at(x + 1, y + 1) = 2000;  // pairs: the second lies after later singles' rows
      expected.push_back(m.index(x, y));
      expected.push_back(m.index(x + 1, y + 1));
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(find(m), expected);
}

TEST(DarklessHotPhotosites, ALitLineAcrossTheSensorIsOneLongGroup) {
  // Every photosite of the raised rows is a candidate (two of its eight
  // neighbours raised), and each row is one group as wide as the sensor.
  Mosaic m = flat_mosaic(600, 400, 1000);
  for (std::uint64_t y = 8; y < 400; y += 8) {
    for (std::uint64_t x = 0; x < 600; ++x) m.at(x, y) = 4000;
  }
  m.at(300, 203) = 4000;
  EXPECT_EQ(find(m), (std::vector<std::uint32_t>{m.index(300, 203)}));
}

}  // namespace darkless_tests
}  // namespace lumivane::raw
