// Mosaic dark subtraction: black offsets held in range, the plain and the
// scaled (Bayer) subtraction, and the light's scale table.
#include "raw/subtract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "raw/tests/calibration_builders.hpp"

namespace lumivane::raw {
namespace subtract_tests {

using testing::flat_mosaic;
using testing::kNoWhite;
using testing::Mosaic;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One level for the four cells, for cases in which the cell does not matter.
CellLevels all(float v) { return {v, v, v, v}; }

// The offset is the level rounded to a whole number and then held to 0 … 65535, so the infinities
// and 4e9 end at a limit; a level that is not a number counts as 0.
TEST(BlackOffsets, RoundedAwayFromZeroAndHeldToSixteenBits) {
  struct Case {
    float black;
    std::int64_t offset;
  };
  const Case cases[] = {{511.5f, 512}, {511.4f, 511}, {512.0f, 512}, {0.5f, 1},  {kNaN, 0},
                        {kInf, 65535}, {4e9f, 65535}, {-kInf, 0},    {-3.0f, 0}, {65535.4f, 65535}};
  for (const Case c : cases) {
    EXPECT_EQ(black_offsets(all(c.black))[2], c.offset) << c.black;
  }
}

TEST(ClipThresholds, TheLeastSampleAtOrAboveTheWhiteLevel) {
  // A level between two samples goes to the upper one: 16383 is still below 16383.5, so clipping
  // starts at 16384. A level that is not a number, or lies beyond 16 bits, gives 65536, which no
  // 16-bit sample reaches, so nothing counts as clipped.
  EXPECT_EQ(clip_thresholds({16383.0f, 16383.5f, kNaN, 1e9f}),
            (std::array<std::uint32_t, 4>{16383, 16384, 65536, 65536}));
  EXPECT_EQ(clip_thresholds(all(0.0f))[0], 0u);
}

// The result is light + offset − dark held to 0 … 65535, as in 1000 + 512 − 600 = 912; a light at
// or above the clip threshold keeps its value.
TEST(SubtractMasterDark, KeepsTheBlackLevelAndLeavesClippedPhotositesAlone) {
  struct Case {
    const char* name;
    std::uint16_t light, dark;
    float black, white;
    std::uint16_t expected;
  };
  // The result is held to 16 bits, not to the white level: 16382 + 512 − 100 = 16794 lies above
  // 16383. A black of 4e9 becomes an offset of 65535, and 100 + 65535 − 50000 = 15635.
  const Case cases[] = {
      {"plain", 1000, 600, 512, 16383, 912},
      {"below zero", 500, 1200, 512, 16383, 0},
      {"clipped light", 16383, 100, 512, 16383, 16383},
      {"just below the clip", 16382, 100, 512, 16383, 16794},
      {"above 16 bits", 65000, 0, 1024, kNoWhite[0] + 1, 65535},
      // An unusable black level is held to 16 bits before it is added, so
      // the sum cannot overflow.
      {"infinite black", 60000, 0, kInf, 65536, 65535},
      {"black of 4e9", 100, 50000, 4e9f, 65536, 15635},
      {"black not a number", 1000, 600, kNaN, 65536, 400},
      {"negative black", 1000, 600, -100, 65536, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 2 × 2 mosaic has one photosite of each cell.
    std::vector<std::uint16_t> light(4, c.light);
    const std::vector<std::uint16_t> dark(4, c.dark);
    subtract_master_dark(light, 2, dark, all(c.black), all(c.white));
    EXPECT_EQ(light, std::vector<std::uint16_t>(4, c.expected));
  }
}

TEST(SubtractMasterDark, LevelsGoByTheCellOfEachPhotosite) {
  std::vector<std::uint16_t> light(4 * 3, 100);
  light[1 * 4 + 3] = 500;  // cell 3, clipped there only
  const std::vector<std::uint16_t> dark(4 * 3, 0);
  // The dark is 0, so an unclipped photosite gains the black of its cell, (y % 2) × 2 + x % 2. The
  // other photosite of cell 3 holds 100, below that cell's threshold of 500, and becomes 140.
  subtract_master_dark(light, 4, dark, {10, 20, 30, 40}, {65535, 65535, 65535, 500});
  EXPECT_EQ(light, (std::vector<std::uint16_t>{110, 120, 110, 120, 130, 140, 130, 500, 110, 120,
                                               110, 120}));
  // One sample short of the light's 12.
  std::vector<std::uint16_t> short_dark(11, 0);
  EXPECT_THROW(subtract_master_dark(light, 4, short_dark, all(0), kNoWhite), InvariantError);
}

TEST(ScaleForExcess, LogarithmicBetweenPointsFlatOutside) {
  // A point pairs an excess with its scale, in ascending excess. 80 lies half-way from 40 to 160
  // on a logarithmic axis, so its scale is half-way from 0.5 to 1.
  const DarkScaleTable table = {{40, 0.5f}, {160, 1.0f}};
  EXPECT_FLOAT_EQ(scale_for_excess(table, 80, 32), 0.5f + 0.5f * std::log(2.0f) / std::log(4.0f));
  EXPECT_FLOAT_EQ(scale_for_excess(table, 80, 32), 0.75f);
  // The last argument is the master's threshold. From half of it, here 16, up to the first point
  // the first scale holds; below 16 the scale is 1.
  EXPECT_EQ(scale_for_excess(table, 30, 32), 0.5f);  // above half the threshold
  EXPECT_EQ(scale_for_excess(table, 15, 32), 1.0f);  // below it
  EXPECT_EQ(scale_for_excess(table, 16, 32), 0.5f);
  EXPECT_EQ(scale_for_excess(table, 40, 32), 0.5f);
  EXPECT_EQ(scale_for_excess(table, 160, 32), 1.0f);
  EXPECT_EQ(scale_for_excess(table, 500, 32), 1.0f);
  const DarkScaleTable three = {{40, 0.5f}, {160, 1.0f}, {640, 2.0f}};
  // 320 falls in the second segment, half-way from 160 to 640; 80 still uses the first.
  EXPECT_FLOAT_EQ(scale_for_excess(three, 320, 32), 1.5f);
  EXPECT_FLOAT_EQ(scale_for_excess(three, 80, 32), 0.75f);
}

// A master dark with one outlier at (4, 2) of a 10 × 6 sensor: dark 2100 on
// an estimate of 600; every other photosite reads 600.
RawMasterDark one_outlier(std::uint16_t dark_value) {
  RawMasterDark m;
  m.width = 10;
  m.height = 6;
  m.dark.assign(60, 600);
  m.dark[2 * 10 + 4] = dark_value;
  m.outliers = {{2 * 10 + 4, 600}};
  // The excesses tested below, 1500 and 1001, lie far above half of this, so the table's scale
  // applies to them.
  m.threshold = 32;
  return m;
}

TEST(SubtractMasterDarkBayer, OutliersLoseTheirBackgroundAndTheScaledExcess) {
  const RawMasterDark master = one_outlier(2100);
  const DarkScaleTable table = {{1500, 0.75f}};
  struct Case {
    const char* name;
    std::uint16_t light;
    float black, white;
    std::uint16_t expected;
  };
  // The outlier loses 0.75 × 1500 + 600 = 1725 after the black offset is added: 1000 − 1725 is
  // held to 0, and 3000 + 65535 − 1725 = 66810 to 65535.
  const Case cases[] = {
      {"scaled excess", 3000, 0, 65535, 1275},  // 3000 − (0.75 × 1500 + 600)
      {"plus the black offset", 3000, 512, 65535, 1787},
      {"clipped", 3000, 512, 3000, 3000},
      {"below zero", 1000, 0, 65535, 0},
      {"infinite black", 3000, kInf, 65536, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint16_t> light(60, 1000);
    light[24] = c.light;
    subtract_master_dark_bayer(light, 10, master, table, all(c.black), all(c.white));
    EXPECT_EQ(light[24], c.expected);
    // Everything else by the plain subtraction.
    const auto plain = static_cast<std::uint16_t>(
        std::min<std::int64_t>(1000 + black_offsets(all(c.black))[0] - 600, 65535));
    // 1000 is below the clip threshold in these cases, so the neighbours lose the full dark: 400
    // without a black level, 912 with 512.
    EXPECT_EQ(light[23], 1000 >= clip_thresholds(all(c.white))[0] ? 1000 : plain);
    EXPECT_EQ(light[25], light[23]);
    EXPECT_EQ(light[0], light[23]);
  }
}

TEST(SubtractMasterDarkBayer, RoundsHalvesAwayFromZero) {
  // excess 1001 × 0.5 + 600 = 1100.5 off 2000 leaves 899.5.
  const RawMasterDark master = one_outlier(1601);
  std::vector<std::uint16_t> light(60, 1000);
  light[24] = 2000;
  subtract_master_dark_bayer(light, 10, master, {{1001, 0.5f}}, all(0), kNoWhite);
  // Truncation would give 899.
  EXPECT_EQ(light[24], 900);
}

// --- the light's scale table -----------------------------------------------------

// A master dark whose group 10 holds one outlier every 4 photosites of a
// 64 × 64 flat sensor (169 of them), each 100 above its estimate of 1000;
// the light carries `ratio` × 100 above 1000 there.
struct ScaledPair {
  RawMasterDark master;
  Mosaic light;
};

// The grid has room for 14 × 14 = 196 photosites, so `entries` is what ends the loops: 169 fills
// twelve rows of 14 and one photosite more. The step of 4 keeps x and y even, so the outliers
// share one cell and none touches another.
ScaledPair scaled_pair(float ratio, std::size_t entries = 169) {
  ScaledPair p{{}, flat_mosaic(64, 64, 1000)};
  p.master.width = 64;
  p.master.height = 64;
  p.master.dark.assign(64 * 64, 1000);
  p.master.bins.resize(48);
  // Both vectors are indexed by group; a group without entries has no median.
  p.master.bin_medians.assign(48, std::numeric_limits<float>::quiet_NaN());
  p.master.bin_medians[10] = 100;
  for (std::uint64_t y = 4; y < 58 && p.master.bins[10].size() < entries; y += 4) {
    for (std::uint64_t x = 4; x < 58 && p.master.bins[10].size() < entries; x += 4) {
      const std::uint32_t i = p.light.index(x, y);
      p.master.dark[i] = 1100;
      p.master.bins[10].push_back({i, 1000});
      p.light.samples[i] = static_cast<std::uint16_t>(1000 + std::lround(ratio * 100));
    }
  }
  return p;
}

TEST(DarkScaleTable, AGroupGivesItsMedianRatioWithinAQuarterToFour) {
  struct Case {
    float ratio;
    bool pair;
  };
  // Both limits are inclusive: 4 and 0.25 give a pair, 5 and 0.2 do not.
  for (const Case c : {Case{4.0f, true}, Case{5.0f, false}, Case{0.25f, true}, Case{0.2f, false},
                       Case{1.3f, true}}) {
    SCOPED_TRACE(c.ratio);
    const ScaledPair p = scaled_pair(c.ratio);
    const auto table = dark_scale_table(p.light.samples, 64, 64, kNoWhite, p.master);
    if (!c.pair) {
      // The only group gave no pair, so there is no table at all rather than an empty one.
      EXPECT_FALSE(table.has_value());
      continue;
    }
    ASSERT_TRUE(table.has_value());
    // The entries share one ratio, so their median is that ratio exactly: 130 / 100 for 1.3.
    EXPECT_EQ(*table, (DarkScaleTable{{100.0f, c.ratio}}));
  }
}

TEST(DarkScaleTable, TooFewUsableEntriesGiveNoPair) {
  // 127 entries: too few from the start.
  const ScaledPair few = scaled_pair(1.0f, 127);
  EXPECT_FALSE(dark_scale_table(few.light.samples, 64, 64, kNoWhite, few.master).has_value());
  // Clipped in the light, or next to a clipped neighbour: not usable.
  const ScaledPair p = scaled_pair(1.0f);
  // The outliers read 1100 and reach this level; the background of 1000 does not.
  EXPECT_FALSE(dark_scale_table(p.light.samples, 64, 64, all(1100), p.master).has_value());
  // Here the background is clipped as well.
  EXPECT_FALSE(dark_scale_table(p.light.samples, 64, 64, all(1000), p.master).has_value());
  // One above the outliers, so they are usable again.
  EXPECT_TRUE(dark_scale_table(p.light.samples, 64, 64, all(1101), p.master).has_value());
  // A sensor that is not Bayer has no groups.
  RawMasterDark plain = p.master;
  plain.bins.clear();
  plain.bin_medians.clear();
  EXPECT_FALSE(dark_scale_table(p.light.samples, 64, 64, kNoWhite, plain).has_value());
}

TEST(DarkScaleTable, PairsComeInGroupOrder) {
  ScaledPair p = scaled_pair(2.0f);
  // Group 20 holds the same photosites with a larger median excess.
  p.master.bins[20] = p.master.bins[10];
  // The entries keep their excess of 100 in the dark and 200 in the light, so their ratio stays 2.
  // The pair's first value is this stored median, not one worked out again from the entries.
  p.master.bin_medians[20] = 400;
  const auto table = dark_scale_table(p.light.samples, 64, 64, kNoWhite, p.master);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table, (DarkScaleTable{{100.0f, 2.0f}, {400.0f, 2.0f}}));
}

}  // namespace subtract_tests
}  // namespace lumivane::raw
