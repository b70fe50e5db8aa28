// Hot-photosite repairs on the mosaic: the same-colour neighbours, the
// median, clamp and Bayer repairs on every CFA colour and at the borders, and
// the hot map's application with its scales.
#include "raw/repair.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/calibrate.hpp"
#include "core/support/medians.hpp"
#include "raw/hot_map.hpp"
#include "raw/tests/calibration_builders.hpp"
#include "raw/tests/mosaic_builders.hpp"

namespace lumivane::raw {
namespace repair_tests {

using testing::bayer;
using testing::checker_mosaic;
using testing::flat_mosaic;
using testing::kNoWhite;
using testing::Mosaic;

const CfaPattern kRggb = bayer("RGGB");

// Each colour of an RGGB mosaic reads its own level.
Mosaic colour_levels(std::uint64_t width, std::uint64_t height) {
  Mosaic m = flat_mosaic(width, height, 0);
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      m.at(x, y) = static_cast<std::uint16_t>(1000 * (kRggb.at(y, x) + 1));
    }
  }
  return m;
}

TEST(SameColourNeighbours, TheFiveByFiveOfItsColourOffTheList) {
  Mosaic m = flat_mosaic(12, 12, 0);
  for (std::uint64_t i = 0; i < m.samples.size(); ++i) m.samples[i] = static_cast<std::uint16_t>(i);
  std::vector<std::uint16_t> v;
  // Red (6, 6): the 8 reds two away.
  same_colour_neighbours(m.view(), {}, m.index(6, 6), kRggb, v);
  EXPECT_EQ(v, (std::vector<std::uint16_t>{52, 54, 56, 76, 80, 100, 102, 104}));
  // Green (7, 6): 12 greens, the diagonal ones at distance 1 included.
  same_colour_neighbours(m.view(), {}, m.index(7, 6), kRggb, v);
  EXPECT_EQ(v.size(), 12u);
  EXPECT_EQ(v.front(), 53);  // (5, 4)
  EXPECT_EQ(v.back(), 105);  // (9, 8)
  // Blue (1, 1) at the corner: (3, 1), (1, 3), (3, 3); one of them listed.
  const std::vector<std::uint32_t> listed = {m.index(1, 1), m.index(3, 3)};
  same_colour_neighbours(m.view(), listed, m.index(1, 1), kRggb, v);
  EXPECT_EQ(v, (std::vector<std::uint16_t>{15, 37}));
}

TEST(RepairByMedianAndClamp, TheCasesOfTheNeighbourValues) {
  // Red (2, 0) has reds (0, 0), (4, 0), (0, 2), (2, 2), (4, 2) inside.
  Mosaic m = flat_mosaic(12, 12, 0);
  const auto place = [&](std::vector<std::uint16_t> values) {
    const std::pair<int, int> at[5] = {{0, 0}, {4, 0}, {0, 2}, {2, 2}, {4, 2}};
    for (std::size_t i = 0; i < 5; ++i) m.at(at[i].first, at[i].second) = values[i];
  };
  // Median of the four unlisted: 100, 104, 108, 112 → position 2; the
  // listed 5000 takes no part.
  place({100, 104, 108, 112, 5000});
  m.at(2, 0) = 9000;
  repair_by_median(m.view(), std::vector<std::uint32_t>{m.index(2, 0), m.index(4, 2)}, kRggb);
  EXPECT_EQ(m.at(2, 0), 108);

  struct Case {
    std::uint16_t value, expected;
  };
  for (const Case c : {Case{5000, 112}, Case{50, 104}, Case{106, 106}}) {
    place({100, 104, 108, 112, 900});
    m.at(2, 0) = c.value;
    repair_by_clamp(m.view(), std::vector<std::uint32_t>{m.index(2, 0)}, kRggb);
    EXPECT_EQ(m.at(2, 0), c.expected) << c.value;
  }
  // Three neighbours: the whole range. Red (0, 0) has (2, 0), (0, 2), (2, 2).
  m.at(2, 0) = 100;
  m.at(0, 2) = 104;
  m.at(2, 2) = 108;
  for (const Case c : {Case{5000, 108}, Case{50, 100}}) {
    m.at(0, 0) = c.value;
    repair_by_clamp(m.view(), std::vector<std::uint32_t>{0}, kRggb);
    EXPECT_EQ(m.at(0, 0), c.expected) << c.value;
  }
}

TEST(RepairHotPhotosites, EveryMethodOnEveryColourAndAtTheBorders) {
  struct Site {
    const char* name;
    std::uint64_t x, y;
    bool bayer_repairs;  // five Bayer neighbours inside
  };
  const Site sites[] = {
      {"red", 6, 6, true},
      {"green on a red row", 7, 6, true},
      {"green on a blue row", 6, 7, true},
      {"blue", 7, 7, true},
      {"left edge", 0, 6, true},
      {"bottom edge", 7, 11, true},
      {"top-left corner", 0, 0, false},
      {"bottom-right corner", 11, 11, false},
  };
  for (const HotRepair method : {HotRepair::Median, HotRepair::Clamp, HotRepair::Bayer}) {
    for (const Site& s : sites) {
      SCOPED_TRACE(std::string(s.name) + " by method " + std::to_string(int(method)));
      Mosaic m = colour_levels(12, 12);
      const std::uint16_t own = m.at(s.x, s.y);
      m.at(s.x, s.y) = 30000;
      repair_hot_photosites(m.view(), std::vector<std::uint32_t>{m.index(s.x, s.y)}, kRggb,
                            kNoWhite, false, kSpreadFactor, kStrengthFactor, method);
      const bool repaired = method != HotRepair::Bayer || s.bayer_repairs;
      EXPECT_EQ(m.at(s.x, s.y), repaired ? own : 30000);
    }
  }
}

TEST(RepairHotPhotosites, NoUsableNeighbourLeavesThePhotositeInEveryMethod) {
  // A 3 × 3 sensor: red (0, 0)'s only reds (2, 0), (0, 2), (2, 2) are listed too.
  for (const HotRepair method : {HotRepair::Median, HotRepair::Clamp, HotRepair::Bayer}) {
    Mosaic m = colour_levels(3, 3);
    m.at(0, 0) = 30000;
    const std::vector<std::uint32_t> listed = {0, 2, 6, 8};
    repair_hot_photosites(m.view(), listed, kRggb, kNoWhite, false, kSpreadFactor, kStrengthFactor,
                          method);
    EXPECT_EQ(m.at(0, 0), 30000) << int(method);
  }
}

TEST(RepairHotPhotosites, BayerOnAFourColourPatternIsTheMedian) {
  const CfaPattern four = testing::pattern_of("RGBE", 2, 2);
  Mosaic a = flat_mosaic(12, 12, 0);
  for (std::uint64_t i = 0; i < a.samples.size(); ++i)
    a.samples[i] = static_cast<std::uint16_t>(i * 7);
  a.at(6, 6) = 30000;
  a.at(7, 7) = 30000;
  Mosaic b = a;
  const std::vector<std::uint32_t> listed = {a.index(6, 6), a.index(7, 7)};
  repair_hot_photosites(a.view(), listed, four, kNoWhite, false, kSpreadFactor, kStrengthFactor,
                        HotRepair::Bayer);
  repair_by_median(b.view(), listed, four);
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_NE(a.at(6, 6), 30000);
}

TEST(RepairHotPhotosites, RejectsAListOutOfOrder) {
  Mosaic m = flat_mosaic(8, 8, 100);
  EXPECT_THROW(repair_by_median(m.view(), std::vector<std::uint32_t>{9, 3}, kRggb), InvariantError);
  EXPECT_THROW(repair_by_clamp(m.view(), std::vector<std::uint32_t>{64}, kRggb), InvariantError);
}

// --- the Bayer repair ------------------------------------------------------------

// Residual 3 on a checker (sigma 4.4478): spread bar 8.9, strength bar 22.2.
// Red (20, 20) gets `left`, `right` and 1000 ± 3 for its other neighbours.
Mosaic bayer_patch(std::uint16_t left, std::uint16_t right) {
  Mosaic m = checker_mosaic(48, 48, 997, 1003);
  m.at(18, 20) = left;
  m.at(22, 20) = right;
  m.at(20, 20) = 20000;
  return m;
}

TEST(RepairHotBayer, AFlatNeighbourhoodCopiesTheLeftElseTheRightNeighbour) {
  struct Case {
    std::uint16_t left, right, expected;
  };
  for (const Case c : {Case{1001, 999, 1001}, Case{1020, 999, 1020}, Case{1030, 999, 999}}) {
    Mosaic m = bayer_patch(c.left, c.right);
    repair_hot_bayer(m.view(), std::vector<std::uint32_t>{m.index(20, 20)}, kNoWhite, 2.0f, 5.0f,
                     true);
    EXPECT_EQ(m.at(20, 20), c.expected) << c.left;
  }
}

TEST(RepairHotBayer, AStructuredNeighbourhoodStaysOrIsClamped) {
  for (const bool keep : {true, false}) {
    Mosaic m = bayer_patch(1003, 1003);
    // A star over three of its neighbours: hi − m = 400.
    m.at(20, 18) = 1403;
    m.at(22, 18) = 1403;
    m.at(22, 22) = 1403;
    repair_hot_bayer(m.view(), std::vector<std::uint32_t>{m.index(20, 20)}, kNoWhite, 2.0f, 5.0f,
                     keep);
    EXPECT_EQ(m.at(20, 20), keep ? 20000 : 1403) << keep;
  }
}

// --- the hot map -------------------------------------------------------------------

TEST(LevelGroup, QuarterOctavesAbove128) {
  EXPECT_EQ(level_group(100), 0u);
  EXPECT_EQ(level_group(127), 0u);
  EXPECT_EQ(level_group(128), 0u);
  EXPECT_EQ(level_group(181), 1u);
  EXPECT_EQ(level_group(256), 4u);
  EXPECT_EQ(level_group(65535), 35u);
}

TEST(ApplyHotMap, WithFewRatiosEachSiteLosesUpToItsLevel) {
  Mosaic m = flat_mosaic(40, 40, 1000);
  m.at(10, 10) = 1250;  // level 300, excess 250: all of it goes
  m.at(20, 10) = 980;   // level 300, excess −20: nothing goes
  m.at(30, 10) = 1500;  // level 300, excess 500: 300 goes, the rest is repaired
  m.at(10, 30) = 3000;  // clipped, excess 2000: all of it goes
  const std::vector<std::uint32_t> sites = {m.index(10, 10), m.index(20, 10), m.index(30, 10),
                                            m.index(10, 30)};
  const std::vector<std::uint16_t> levels = {300, 300, 300, 300};
  apply_hot_map(m.view(), sites, levels, {3000, 3000, 3000, 3000});
  EXPECT_EQ(m.at(10, 10), 1000);
  EXPECT_EQ(m.at(20, 10), 980);
  EXPECT_EQ(m.at(30, 10), 1000);  // 1200 still stands out: its left neighbour
  EXPECT_EQ(m.at(10, 30), 1000);
}

TEST(ApplyHotMap, GroupScalesFromTheirOwnOrTheNearestLowerGroup) {
  // 2048 sites on a grid four apart; every 8th is measured, alternately in
  // group 2 (level 200, excess 100: ratio 0.5) and group 6 (level 400,
  // excess 800: ratio 2), 128 of each.
  Mosaic m = flat_mosaic(200, 200, 1000);
  std::vector<std::uint32_t> sites;
  std::vector<std::uint16_t> levels;
  for (std::uint64_t y = 4; y < 196 && sites.size() < 2048; y += 4) {
    for (std::uint64_t x = 4; x < 196 && sites.size() < 2048; x += 4) {
      const std::size_t s = sites.size();
      const bool measured = s % 8 == 0;
      const bool low = (s / 8) % 2 == 0;
      sites.push_back(m.index(x, y));
      levels.push_back(measured ? (low ? 200 : 400) : 100);
      m.at(x, y) = static_cast<std::uint16_t>(1000 + (measured ? (low ? 100 : 800) : 50));
    }
  }
  // The probes, below the grid: group 4 lies two from both and takes group
  // 2's 0.5; group 7 takes group 6's 2.0. A star beside the first keeps the
  // Bayer repair off what is left of it.
  const std::uint32_t probe4 = m.index(4, 196);
  const std::uint32_t probe7 = m.index(12, 196);
  m.at(4, 194) = 1500;
  m.at(6, 194) = 1500;
  m.at(2, 198) = 1500;
  sites.push_back(probe4);
  levels.push_back(256);
  m.samples[probe4] = 1000 + 200;
  sites.push_back(probe7);
  levels.push_back(500);
  m.samples[probe7] = 1000 + 700;
  apply_hot_map(m.view(), sites, levels, kNoWhite);
  // 200 − min(200, 256 × 0.5) leaves 72; 700 − min(700, 500 × 2) leaves 0.
  EXPECT_EQ(m.samples[probe4], 1072);
  EXPECT_EQ(m.samples[probe7], 1000);
  EXPECT_EQ(m.at(4, 4), 1000);  // measured, group 2: 100 − min(100, 100)
  EXPECT_EQ(m.at(8, 4), 1000);  // level 100 in group 0, which takes group 2's scale: 50 − 50
}

TEST(ApplyHotMap, AStrongSiteStillStandingOutIsJudgedByTheLightsNoise) {
  // Level 8000, excess 8150 in this light: 150 stays, far beyond 4 noise
  // levels. Its sides sit 10 under the median of its neighbours: within 2
  // noise levels of the light as it came, beyond 2 of the level the sky
  // would show once the other site is taken down. A star over three
  // neighbours is structure at either level and keeps the photosite.
  using testing::SteppedSky;
  struct Case {
    const char* name;
    bool star;
    std::uint16_t expected;
  };
  for (const Case c :
       {Case{"plain sky", false, SteppedSky::kSide}, Case{"beside a star", true, 1003 + 150}}) {
    SCOPED_TRACE(c.name);
    Mosaic m = SteppedSky::make();
    SteppedSky::place_strong(m, 40, 22, 8150);
    if (c.star) {
      m.at(40, 20) = 1396;
      m.at(42, 20) = 1403;
      m.at(42, 24) = 1403;
      m.at(40, 22) = 1003 + 8150;  // the same excess over the star's estimate
    }
    const float lifted = noise_sigma(m.samples, m.width, m.height, kNoWhite);
    EXPECT_FLOAT_EQ(lifted, 4 * core::kMadToSigma);
    const std::vector<std::uint32_t> sites = {m.index(SteppedSky::kHotX, SteppedSky::kHotY),
                                              m.index(40, 22)};
    const std::vector<std::uint16_t> levels = {SteppedSky::kHotLevel, 8000};
    apply_hot_map(m.view(), sites, levels, kNoWhite);
    EXPECT_EQ(m.at(SteppedSky::kHotX, SteppedSky::kHotY), SteppedSky::kEstimate);
    EXPECT_EQ(m.at(40, 22), c.expected);
  }
}

}  // namespace repair_tests
}  // namespace lumivane::raw
