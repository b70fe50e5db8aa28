// The raw master dark: the same-colour estimate, the dark's analysis (cell
// levels, outlier threshold, groups, thinning) and the build from DNG darks.
#include "raw/master_dark.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "raw/tests/calibration_builders.hpp"
#include "raw/tests/dng_fixture.hpp"

namespace lumivane::raw {
namespace master_dark_tests {

using testing::checker_mosaic;
using testing::flat_mosaic;
using testing::Mosaic;

// No 16-bit sample reaches the largest float, so the clip flag stays false.
constexpr float kNoClip = std::numeric_limits<float>::max();

// --- neighbour_estimate ------------------------------------------------------

// The 8 same-colour neighbours of (2, 2) in a 5 × 5 mosaic get `values`.
Mosaic around_centre(const std::array<std::uint16_t, 8>& values) {
  Mosaic m = flat_mosaic(5, 5, 0);
  // Pairs are x then y, each an even step from (2, 2), which keeps them on the same colour in a 2
  // × 2 pattern.
  const std::pair<int, int> at[8] = {{0, 0}, {2, 0}, {4, 0}, {0, 2},
                                     {4, 2}, {0, 4}, {2, 4}, {4, 4}};
  for (int i = 0; i < 8; ++i) m.at(at[i].first, at[i].second) = values[i];
  m.at(2, 2) = 60000;  // the photosite itself takes no part
  return m;
}

// The estimate is the mean of the 4th and 5th of the eight sorted values, halves rounded up. For
// 10 to 80 that is (40 + 50) / 2 = 45; the shuffled case has 41 and 50 in the middle, 45.5, so 46.
// Two values of 65535 add up to more than 16 bits hold, so the sum needs a wider type. The flag is
// separate from the estimate: a brightest neighbour equal to the clip sets it, yet the estimate is
// still given.
TEST(NeighbourEstimate, UpperMiddleRoundedUpAndTheClipOfTheBrightest) {
  struct Case {
    const char* name;
    std::array<std::uint16_t, 8> values;
    float clip;
    NeighbourEstimate expected;
  };
  const Case cases[] = {
      {"even sum", {10, 20, 30, 40, 50, 60, 70, 80}, kNoClip, {45, false}},
      {"odd sum rounds up", {100, 100, 100, 100, 101, 101, 101, 101}, kNoClip, {101, false}},
      {"order of the cells does not matter",
       {80, 10, 70, 20, 60, 30, 50, 41},
       kNoClip,
       {46, false}},
      {"no overflow at the top",
       {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535},
       kNoClip,
       {65535, false}},
      {"brightest at the clip", {1, 2, 3, 4, 5, 6, 7, 16383}, 16383.0f, {5, true}},
      {"brightest just below the clip", {1, 2, 3, 4, 5, 6, 7, 16382}, 16383.0f, {5, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mosaic m = around_centre(c.values);
    EXPECT_EQ(neighbour_estimate(m.samples, 5, 5, 2, 2, c.clip), c.expected);
  }
}

TEST(NeighbourEstimate, NothingWithinTwoOfTheBorder) {
  const Mosaic m = flat_mosaic(7, 6, 100);
  for (std::uint64_t y = 0; y < 6; ++y) {
    for (std::uint64_t x = 0; x < 7; ++x) {
      // Neighbours lie two photosites away, so 7 × 6 leaves x from 2 to 4 and y from 2 to 3: six
      // photosites with an estimate.
      const bool inside = x >= 2 && y >= 2 && x + 2 < 7 && y + 2 < 6;
      EXPECT_EQ(neighbour_estimate(m.samples, 7, 6, x, y, kNoClip).has_value(), inside)
          << x << "," << y;
    }
  }
}

// --- groups ------------------------------------------------------------------

TEST(OutlierBin, QuarterOctavesOfHalfTheThreshold) {
  // The group is ⌊4 × log2(excess / half the threshold)⌋, held at 0 from below: 10 over 16 would
  // give a negative group. The largest 16-bit excess over the smallest threshold, 65535 over 16,
  // lands just under 48, which is why 48 groups are enough.
  EXPECT_EQ(outlier_bin(16.0f, 32.0f), 0u);  // exactly half the threshold
  EXPECT_EQ(outlier_bin(64.0f, 32.0f), 8u);  // two thresholds: four halves
  EXPECT_EQ(outlier_bin(63.9f, 32.0f), 7u);
  EXPECT_EQ(outlier_bin(10.0f, 32.0f), 0u);
  EXPECT_EQ(outlier_bin(65535.0f, 32.0f), 47u);
  EXPECT_EQ(outlier_bin(19.03f, 32.0f), 1u);  // just past 2^(1/4) halves
}

TEST(ThinBin, KeepsEverySthEntryUpTo4096) {
  // Each entry carries its own position as index, so the survivors show which entries were kept.
  const auto bin_of = [](std::size_t n) {
    std::vector<DarkOutlier> bin(n);
    for (std::size_t i = 0; i < n; ++i) bin[i].index = static_cast<std::uint32_t>(i);
    return bin;
  };
  // The step is the size over 4096, rounded up: 10000 gives 3 and keeps 0, 3, ... 9999, which is
  // 3334 entries. At 4096 the step is still 1; a single entry more makes it 2 and leaves 2049.
  const auto thinned = thin_bin(bin_of(10000));
  ASSERT_EQ(thinned.size(), 3334u);
  EXPECT_EQ(thinned[1].index, 3u);
  EXPECT_EQ(thinned.back().index, 9999u);
  EXPECT_EQ(thin_bin(bin_of(4096)).size(), 4096u);
  const auto halved = thin_bin(bin_of(4097));
  EXPECT_EQ(halved.size(), 2049u);
  EXPECT_EQ(halved[1].index, 2u);
}

// --- analysis ----------------------------------------------------------------

TEST(AnalyzeMasterDark, CellLevelFloorsAtMedianPlusSixteen) {
  // One changed photosite in a hundred moves neither a cell's median nor its deviation of 0, so
  // the level is 512 + 16 = 528. A photosite is hot only when strictly above it.
  Mosaic m = flat_mosaic(20, 20, 512);
  m.at(4, 6) = 529;   // cell 0: above 528
  m.at(7, 6) = 528;   // cell 1: at the level
  m.at(9, 9) = 9000;  // cell 3
  const RawMasterDark dark = analyze_master_dark(m.samples, 20, 20, false);
  EXPECT_EQ(dark.hot, (std::vector<std::uint32_t>{m.index(4, 6), m.index(9, 9)}));
  // The samples come back unchanged, hot photosites included; the hot list merely points at them.
  EXPECT_EQ(dark.dark, m.samples);
  EXPECT_EQ(dark.width, 20u);
  EXPECT_EQ(dark.height, 20u);
}

TEST(AnalyzeMasterDark, CellLevelsFollowEachCellsOwnSpread) {
  // Cell 0: half at 512, a quarter each at 412 and 612, so median 512 and
  // deviation 100 (sigma 148.26: level 512 + 741.3); cell 3 is even at 2000
  // (level 2016); the others even at 512.
  Mosaic m = flat_mosaic(40, 40, 512);
  for (std::uint64_t y = 0; y < 40; ++y) {
    for (std::uint64_t x = 0; x < 40; ++x) {
      // cfa_cell takes the row first, at() the column first. Halving x and y gives the position
      // within the cell's own grid: odd columns alternate 412 and 612 by row, even columns stay at
      // 512.
      if (cfa_cell(y, x) == 0 && (x / 2) % 2 == 1) m.at(x, y) = (y / 2) % 2 ? 612 : 412;
      if (cfa_cell(y, x) == 3) m.at(x, y) = 2000;
    }
  }
  m.at(10, 10) = 1253;  // cell 0: the level is trunc(512 + 5 × 148.26) = 1253
  // This photosite was at 512, so 199 of the cell's 400 deviations are now 0 and both middle ones
  // are 100. The raised photosites therefore do not shift the level they are tested against.
  m.at(12, 10) = 1254;
  m.at(11, 11) = 2017;  // cell 3
  m.at(13, 13) = 2016;
  m.at(13, 12) = 529;  // cell 1
  const RawMasterDark dark = analyze_master_dark(m.samples, 40, 40, false);
  EXPECT_EQ(dark.hot,
            (std::vector<std::uint32_t>{m.index(12, 10), m.index(11, 11), m.index(13, 12)}));
}

// The last argument says whether the sensor is Bayer. Without it the threshold stays at its floor
// and even the list of groups is empty, whereas a Bayer sensor gets 48 groups though none may hold
// an entry. The hot list needs no neighbours, so it is still filled.
TEST(AnalyzeMasterDark, NotBayerHasOnlyTheHotList) {
  Mosaic m = flat_mosaic(30, 30, 1000);
  m.at(10, 10) = 5000;
  const RawMasterDark dark = analyze_master_dark(m.samples, 30, 30, false);
  EXPECT_EQ(dark.threshold, 32.0f);
  EXPECT_TRUE(dark.outliers.empty());
  EXPECT_TRUE(dark.bins.empty());
  EXPECT_TRUE(dark.bin_medians.empty());
  EXPECT_EQ(dark.hot, (std::vector<std::uint32_t>{m.index(10, 10)}));
}

TEST(AnalyzeMasterDark, ThresholdFromTheResidualSpread) {
  struct Case {
    std::uint16_t high;
    float threshold;
  };
  // Residual 10 gives sigma 14.826: 2 × sigma is below the floor of 32;
  // residual 20 gives 59.304.
  for (const Case c : {Case{1020, 32.0f}, Case{1040, 59.304f}}) {
    SCOPED_TRACE(c.high);
    const Mosaic m = checker_mosaic(64, 64, 1000, c.high);
    const RawMasterDark dark = analyze_master_dark(m.samples, 64, 64, true);
    EXPECT_FLOAT_EQ(dark.threshold, c.threshold);
    // The residuals stay below half the threshold, where outliers begin: 10 against 16, and 20
    // against 29.652.
    EXPECT_TRUE(dark.outliers.empty());
  }
}

TEST(AnalyzeMasterDark, OutliersFromHalfTheThresholdGroupedByExcess) {
  Mosaic m = flat_mosaic(64, 64, 1000);
  m.at(10, 10) = 1016;  // exactly half of 32: group 0
  m.at(20, 10) = 1015;  // below: not an outlier
  m.at(30, 10) = 1064;  // four halves: group 8
  m.at(40, 10) = 1070;
  m.at(50, 10) = 1075;  // still below 2^(9/4) halves (76.1)
  m.at(10, 30) = 1900;
  const RawMasterDark dark = analyze_master_dark(m.samples, 64, 64, true);
  EXPECT_EQ(dark.threshold, 32.0f);
  // Each entry holds the index and the neighbours' estimate, not the photosite's value or its
  // excess. The order is by index, so row 30 comes last.
  const std::vector<DarkOutlier> expected = {{m.index(10, 10), 1000},
                                             {m.index(30, 10), 1000},
                                             {m.index(40, 10), 1000},
                                             {m.index(50, 10), 1000},
                                             {m.index(10, 30), 1000}};
  EXPECT_EQ(dark.outliers, expected);
  ASSERT_EQ(dark.bins.size(), 48u);
  ASSERT_EQ(dark.bin_medians.size(), 48u);
  EXPECT_EQ(dark.bins[0], (std::vector<DarkOutlier>{expected[0]}));
  EXPECT_EQ(dark.bins[8], (std::vector<DarkOutlier>{expected[1], expected[2], expected[3]}));
  EXPECT_EQ(dark.bin_medians[0], 16.0f);
  // The middle of the excesses 64, 70 and 75.
  EXPECT_EQ(dark.bin_medians[8], 70.0f);
  // 900 is 56.25 halves: ⌊4 × log2 56.25⌋ = 23.
  EXPECT_EQ(dark.bins[23], (std::vector<DarkOutlier>{expected[4]}));
  for (std::size_t g = 0; g < 48; ++g) {
    if (g == 0 || g == 8 || g == 23) continue;
    EXPECT_TRUE(dark.bins[g].empty()) << g;
    // A group without entries has NaN as its median, which equals nothing, itself included, so it
    // has to be tested with isnan.
    EXPECT_TRUE(std::isnan(dark.bin_medians[g])) << g;
  }
}

TEST(AnalyzeMasterDark, AnOutlierBesideABrightNeighbourKeepsItsOwnEstimate) {
  // The hot photosites two apart each see one raised neighbour of eight,
  // which does not move the estimate.
  Mosaic m = flat_mosaic(32, 32, 1000);
  // With up to three raised neighbours the 4th and 5th sorted values are still 1000. That also
  // keeps photosites such as (10, 8), which see both hot ones, out of the list.
  m.at(10, 10) = 3000;
  m.at(12, 10) = 2000;
  const RawMasterDark dark = analyze_master_dark(m.samples, 32, 32, true);
  EXPECT_EQ(dark.outliers,
            (std::vector<DarkOutlier>{{m.index(10, 10), 1000}, {m.index(12, 10), 1000}}));
}

// No photosite has two others on every side, so there are no residuals to measure and the
// threshold falls back to 32. The hot list works from cell levels instead: cell 3 holds 60000 and
// three times 100, its level is 116, and (1, 1) is above it.
TEST(AnalyzeMasterDark, ASensorUnderFiveByFiveHasNoEstimateAnywhere) {
  Mosaic m = flat_mosaic(4, 4, 100);
  m.at(1, 1) = 60000;
  const RawMasterDark dark = analyze_master_dark(m.samples, 4, 4, true);
  EXPECT_EQ(dark.threshold, 32.0f);
  EXPECT_TRUE(dark.outliers.empty());
  ASSERT_EQ(dark.bins.size(), 48u);
  for (std::size_t g = 0; g < 48; ++g) {
    EXPECT_TRUE(dark.bins[g].empty());
    EXPECT_TRUE(std::isnan(dark.bin_medians[g]));
  }
  EXPECT_EQ(dark.hot, (std::vector<std::uint32_t>{m.index(1, 1)}));
}

TEST(AnalyzeMasterDark, ASensorOnePhotositeWideHasCellsWithoutPhotosites) {
  // With x always 0, the two cells on odd columns are empty and must not upset the medians. Row 4
  // shares its cell with four photosites at 100, so the level is 116 and 200 is hot.
  Mosaic m = flat_mosaic(1, 9, 100);
  m.at(0, 4) = 200;
  const RawMasterDark dark = analyze_master_dark(m.samples, 1, 9, true);
  EXPECT_EQ(dark.hot, (std::vector<std::uint32_t>{4}));
  // Eight samples for nine photosites break the size precondition, which throws rather than
  // returning an error.
  EXPECT_THROW(analyze_master_dark(std::vector<std::uint16_t>(8), 1, 9, true), InvariantError);
}

// --- from files ----------------------------------------------------------------

class RawMasterDarkFiles : public testing::DngFolder {
 protected:
  std::filesystem::path dark(const std::string& name, std::uint16_t value, std::uint32_t width = 24,
                             std::uint32_t height = 40) {
    return write(name, flat(width, height, value));
  }
};

TEST_F(RawMasterDarkFiles, MedianPerPhotositeOverBands) {
  testing::dng::DngImage a = flat(24, 40, 600);
  testing::dng::DngImage b = flat(24, 40, 620);
  testing::dng::DngImage c = flat(24, 40, 700);
  // The median is taken at each photosite on its own: here 5000, 620 and 700 give 700, and at (9,
  // 30) the values 600, 50 and 100 give 100. The two lie in different bands, so a band written to
  // the wrong rows would show.
  a.samples[5 * 24 + 7] = 5000;  // one dark's flash moves the median one dark up
  c.samples[30 * 24 + 9] = 100;
  b.samples[30 * 24 + 9] = 50;
  const std::vector<std::filesystem::path> paths = {write("a.dng", a), write("b.dng", b),
                                                    write("c.dng", c)};
  core::RunFlags cancel;
  // A budget below one row of all darks gives bands of 16 rows: three bands.
  auto master = master_dark_from_files(paths, cancel, 1);
  ASSERT_TRUE(master) << master.error().text();
  EXPECT_EQ(master->width, 24u);
  EXPECT_EQ(master->height, 40u);
  std::vector<std::uint16_t> expected(24 * 40, 620);
  expected[5 * 24 + 7] = 700;
  expected[30 * 24 + 9] = 100;
  EXPECT_EQ(master->dark, expected);
  EXPECT_EQ(master->threshold, 32.0f);
  // 700 is above the level of 620 + 16, while the low 100 is not hot.
  EXPECT_EQ(master->hot, (std::vector<std::uint32_t>{5 * 24 + 7}));
  EXPECT_EQ(master->bins.size(), 48u);  // a Bayer sensor

  // The budget changes how many rows are held at once, never the result.
  auto whole = master_dark_from_files(paths, cancel, kRawDarkBudget);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->dark, master->dark);
}

// The six darks after the 64th have half their samples cut off, yet the build succeeds and the
// master stays at 600.
TEST_F(RawMasterDarkFiles, OnlyTheFirst64DarksAreRead) {
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 64; ++i) paths.push_back(dark("d" + std::to_string(i) + ".dng", 600));
  testing::dng::DngImage cut = flat(24, 40, 600);
  cut.truncate_samples = 0.5;
  for (int i = 64; i < 70; ++i) paths.push_back(write("late" + std::to_string(i) + ".dng", cut));
  core::RunFlags cancel;
  auto master = master_dark_from_files(paths, cancel, kRawDarkBudget);
  ASSERT_TRUE(master) << master.error().text();
  EXPECT_EQ(master->dark, std::vector<std::uint16_t>(24 * 40, 600));
}

TEST_F(RawMasterDarkFiles, FailuresNameTheDark) {
  core::RunFlags cancel;
  EXPECT_EQ(master_dark_from_files({}, cancel, kRawDarkBudget).error(),
            RawError::darks("no raw darks"));

  // Frames are numbered from 0 in the texts, so the fourth path is dark frame 3. The size it is
  // held against is that of the darks before it.
  std::vector<std::filesystem::path> sized = {dark("0.dng", 600), dark("1.dng", 600),
                                              dark("2.dng", 600), dark("3.dng", 600, 30, 44)};
  EXPECT_EQ(master_dark_from_files(sized, cancel, kRawDarkBudget).error().text(),
            "raw darks: dark frame 3: sensor 30x44 does not match 24x40");

  testing::dng::DngImage linear = flat(24, 40, 600);
  linear.structure = testing::dng::RawStructure::LinearRaw16;
  // Linear raw stores three samples per photosite, so the flat mosaic's samples are replaced by
  // three times as many.
  linear.samples.assign(24 * 40 * 3, 600);
  std::vector<std::filesystem::path> mixed = {dark("0.dng", 600), dark("1.dng", 600),
                                              write("linear.dng", linear)};
  EXPECT_EQ(master_dark_from_files(mixed, cancel, kRawDarkBudget).error().text(),
            "raw darks: dark frame 2: raw darks: this raw is not a colour mosaic; darks can only "
            "be subtracted before demosaicing");

  const auto missing = master_dark_from_files(
      std::vector<std::filesystem::path>{dir_ / "missing.dng"}, cancel, kRawDarkBudget);
  EXPECT_EQ(missing.error().kind, RawError::Kind::Io);

  // The flag stays set once cancelled, so this case comes last. The same paths failed on their
  // size above; now the cancellation is answered instead.
  cancel.cancel();
  EXPECT_EQ(master_dark_from_files(sized, cancel, kRawDarkBudget).error(),
            RawError::darks(core::StackError::cancelled().text()));
}

}  // namespace master_dark_tests
}  // namespace lumivane::raw
