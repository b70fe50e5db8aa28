/*
 * Checks the repair of listed hot pixels on a 40 × 40 checkerboard, where the ring medians, and so
 * the expected colour and limits, are known. The SparkRepair tests brighten chosen pixels, pass
 * indices to repair_hot_pixels, then check the count it returns and usually the pixels left
 * behind. They cover the brightness limit, the halo, stars and trails, repeated and outside
 * indices, corners and extreme factors. The last test reaches the repair through
 * lighten_result_as_frame, which must leave comet and average results unchanged.
 */
#include "core/spark.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/calibrate.hpp"
#include "core/tests/test_images.hpp"

namespace lumivane::core {
namespace spark_tests {

using testing::checkerboard;
using testing::index_of;
using testing::kCheckerboardSigma;
using testing::pixel;
using testing::Rgb;
using testing::samples;
using testing::set_pixel;

// On the 40 × 40 checkerboard every full ring holds eight 1000s and eight
// 1010s per channel, so its medians are 1010 and base = 3030. With the factor
// 8, margin = trunc(8 × 22.239) = 177 and half = 88.
constexpr std::uint64_t kBase = 3030;
constexpr std::uint16_t kSky = 1010;
constexpr Rgb kRingColour = {kSky, kSky, kSky};
constexpr Rgb kBright = {20000, 20000, 20000};

std::uint64_t margin() { return static_cast<std::uint64_t>(8.0f * kCheckerboardSigma); }

TEST(SparkRepair, ASingleFlashTakesTheRingColour) {
  // The literal levels in the halo test rely on this value: with half of it, 88, the halo limit is
  // 3030 + 88 = 3118.
  ASSERT_EQ(margin(), 177u);
  Frame f = checkerboard(40, 40);
  set_pixel(f, 20, 20, 60000);
  // Copied after the flash is set and then changed only at the repaired pixel, so the comparison
  // also shows that no other sample moved. Pixel 20 × 40 + 20 = 820 starts at sample 2460.
  auto want = samples(f);
  for (std::size_t c = 0; c < 3; ++c) want[(20 * 40 + 20) * 3 + c] = kSky;
  EXPECT_EQ(repair_hot_pixels(f, std::vector{index_of(f, 20, 20)}, 8.0f), 1u);
  EXPECT_EQ(samples(f), want);
}

TEST(SparkRepair, OnlyAClearExcessIsRepaired) {
  struct Case {
    const char* name;
    std::uint64_t brightness;
    std::uint64_t repaired;
  };
  const Case cases[] = {
      {"exactly base + margin: kept", kBase + margin(), 0},
      {"one above: repaired", kBase + margin() + 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = checkerboard(40, 40);
    // Brightness is the sum of the three channels. Green and blue give 2000 and red the rest: 1207
    // reaches exactly 3207 and is kept, 1208 gives 3208 and is repaired.
    set_pixel(f, 20, 20, Rgb{static_cast<std::uint16_t>(c.brightness - 2000), 1000, 1000});
    const Rgb before = pixel(f, 20, 20);
    EXPECT_EQ(repair_hot_pixels(f, std::vector{index_of(f, 20, 20)}, 8.0f), c.repaired);
    EXPECT_EQ(pixel(f, 20, 20), c.repaired == 1 ? kRingColour : before);
  }
}

TEST(SparkRepair, TheHaloBrighterThanBasePlusHalfGoesToo) {
  Frame f = checkerboard(40, 40);
  set_pixel(f, 20, 20, 60000);
  for (const auto& [x, y] : {std::pair{19u, 19u}, {20u, 19u}, {21u, 19u}, {19u, 20u}, {21u, 20u}}) {
    set_pixel(f, x, y, kBright);
  }
  set_pixel(f, 19, 21, Rgb{1040, 1039, 1039});  // L 3118 = base + half: stays
  set_pixel(f, 20, 21, Rgb{1040, 1040, 1039});  // L 3119: replaced
  auto want = samples(f);
  for (std::uint32_t y = 19; y <= 21; ++y) {
    for (std::uint32_t x = 19; x <= 21; ++x) {
      // (19, 21) sits exactly on the halo limit and (21, 21) was never brightened, so both keep
      // their values; the other seven pixels take the ring colour.
      if ((x == 19 && y == 21) || (x == 21 && y == 21)) continue;
      for (std::size_t c = 0; c < 3; ++c) want[(y * 40 + x) * 3 + c] = kSky;
    }
  }
  EXPECT_EQ(repair_hot_pixels(f, std::vector{index_of(f, 20, 20)}, 8.0f), 1u);
  EXPECT_EQ(samples(f), want);
}

TEST(SparkRepair, StarsAndTrailsReachingTheOuterRingAreLeftAlone) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> bright_columns;  ///< on row 20, around (20, 20)
    std::uint64_t repaired;
  };
  // Columns 17 and 23 lie three pixels either side of the flash. One lit cell there is tolerated;
  // with two, the flash is left as it is. A tolerated cell must itself stay bright, as want is
  // copied after it is drawn.
  const Case cases[] = {
      {"nothing at distance 3", {}, 1},
      {"one outer cell lit", {23}, 1},
      {"two outer cells lit", {17, 23}, 0},
      {"a trail through the pixel", {17, 18, 19, 21, 22, 23}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = checkerboard(40, 40);
    set_pixel(f, 20, 20, 60000);
    for (const std::uint32_t x : c.bright_columns) set_pixel(f, x, 20, kBright);
    auto want = samples(f);
    if (c.repaired == 1) {
      for (std::size_t c2 = 0; c2 < 3; ++c2) want[(20 * 40 + 20) * 3 + c2] = kSky;
    }
    EXPECT_EQ(repair_hot_pixels(f, std::vector{index_of(f, 20, 20)}, 8.0f), c.repaired);
    EXPECT_EQ(samples(f), want);
  }
}

TEST(SparkRepair, EachListedPixelIsHandledOnce) {
  {
    SCOPED_TRACE("three times the same index");
    Frame f = checkerboard(40, 40);
    set_pixel(f, 20, 20, 60000);
    const std::uint32_t p = index_of(f, 20, 20);
    // The count alone cannot prove that repeats are dropped, since a repaired pixel no longer
    // stands out; the next block can.
    EXPECT_EQ(repair_hot_pixels(f, std::vector{p, p, p}, 8.0f), 1u);
    EXPECT_EQ(pixel(f, 20, 20), kRingColour);
  }
  {
    // A is first skipped: B's halo lights three of its outer cells. B's
    // repair clears that halo, but A's repeat is not looked at again.
    SCOPED_TRACE("a repeat after the surroundings changed");
    Frame f = checkerboard(40, 40);
    set_pixel(f, 20, 20, 60000);
    for (std::uint32_t y = 19; y <= 21; ++y) {
      for (std::uint32_t x = 22; x <= 24; ++x) set_pixel(f, x, y, kBright);
    }
    // A is a single lit outer cell for B, which is not enough to stop B's repair.
    set_pixel(f, 23, 20, 60000);
    const std::uint32_t a = index_of(f, 20, 20);
    const std::uint32_t b = index_of(f, 23, 20);
    // A second look at A would find its surroundings cleared, repair it and return 2.
    EXPECT_EQ(repair_hot_pixels(f, std::vector{a, b, a}, 8.0f), 1u);
    EXPECT_EQ(pixel(f, 20, 20), (Rgb{60000, 60000, 60000}));
    EXPECT_EQ(pixel(f, 23, 21), kRingColour);
  }
}

TEST(SparkRepair, IndicesOutsideTheFrameAreSkipped) {
  Frame f = checkerboard(40, 40);
  set_pixel(f, 0, 0, 60000);
  const auto before = samples(f);
  // 1600 is 40 × 40, the first index past the last pixel, 1599.
  const std::vector<std::uint32_t> outside = {1600, 1601,
                                              std::numeric_limits<std::uint32_t>::max()};
  EXPECT_EQ(repair_hot_pixels(f, outside, 8.0f), 0u);
  EXPECT_EQ(samples(f), before);
}

TEST(SparkRepair, TooFewRingCellsNearACorner) {
  struct Case {
    std::uint32_t x, y;
    // Used only in the trace text; the repair has to find the number of cells itself.
    int cells_inside;
    std::uint64_t repaired;
  };
  // Nine cells inside the frame are enough for a repair and seven are too few; no case here has
  // eight.
  const Case cases[] = {
      {20, 20, 16, 1}, {0, 5, 9, 1}, {1, 1, 7, 0}, {0, 1, 6, 0}, {0, 0, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("(" + std::to_string(c.x) + ", " + std::to_string(c.y) +
                 "): " + std::to_string(c.cells_inside) + " ring cells inside");
    Frame f = checkerboard(40, 40);
    set_pixel(f, c.x, c.y, 60000);
    EXPECT_EQ(repair_hot_pixels(f, std::vector{index_of(f, c.x, c.y)}, 8.0f), c.repaired);
    EXPECT_EQ(pixel(f, c.x, c.y), (c.repaired == 1 ? kRingColour : Rgb{60000, 60000, 60000}));
  }
}

TEST(SparkRepair, TheMarginSaturatesInsteadOfWrapping) {
  struct Case {
    const char* name;
    float factor;
    std::uint64_t repaired;
  };
  // The flash sums to 180000. In 32 bits, 3030 + 4294967295 would wrap to 3029 and the flash would
  // be repaired. With a margin of 0 the limit is 3030, so negative and NaN factors still repair
  // it.
  const Case cases[] = {
      // base + 4294967295 must not wrap round to a small limit.
      {"huge factor: margin 2^32 - 1, nothing stands out", 1e30f, 0},
      {"infinite factor", std::numeric_limits<float>::infinity(), 0},
      {"negative factor: margin 0", -8.0f, 1},
      {"NaN factor: margin 0", std::nanf(""), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = checkerboard(40, 40);
    set_pixel(f, 20, 20, 60000);
    EXPECT_EQ(repair_hot_pixels(f, std::vector{index_of(f, 20, 20)}, c.factor), c.repaired);
  }
}

TEST(LightenResultAsFrame, RepairsLightenResultsOnly) {
  Frame f = checkerboard(40, 40);
  set_pixel(f, 20, 20, 60000);
  const auto values = samples(f);
  const std::vector<std::uint32_t> flashes = {index_of(f, 20, 20)};

  StackResult lighten;
  lighten.width = 40;
  lighten.height = 40;
  lighten.accumulator = LightenValues{values};
  lighten_result_as_frame(lighten, flashes, 8.0f);
  auto want = values;
  for (std::size_t c = 0; c < 3; ++c) want[(20 * 40 + 20) * 3 + c] = kSky;
  EXPECT_EQ(std::get<LightenValues>(lighten.accumulator).values, want);

  // Both hold the same numbers as the lighten result, flash included, so only the kind of
  // accumulator can make the difference.
  for (Accumulator acc : {Accumulator{CometValues{{values.begin(), values.end()}}},
                          Accumulator{AverageSums{{values.begin(), values.end()}, 1}}}) {
    SCOPED_TRACE(acc.index());
    StackResult other;
    other.width = 40;
    other.height = 40;
    other.accumulator = acc;
    lighten_result_as_frame(other, flashes, 8.0f);
    EXPECT_EQ(other.accumulator, acc);
  }
}

}  // namespace spark_tests
}  // namespace lumivane::core
