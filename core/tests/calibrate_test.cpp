#include "core/calibrate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"
#include "core/tests/print_stack_error.hpp"
#include "core/tests/test_images.hpp"

namespace lumivane::core {

namespace calibrate_tests {

using testing::checkerboard;
using testing::even_sky;
using testing::index_of;
using testing::kCheckerboardSigma;
using testing::pixel;
using testing::Rgb;
using testing::samples;
using testing::set_pixel;

RgbCalibration hot_only(const Frame& f, std::vector<std::uint32_t> hot) {
  return RgbCalibration{{}, std::move(hot), f.width(), f.height()};
}

void calibrate(Frame& f, const RgbCalibration& cal) {
  const auto r = calibrate_frame(f, cal);
  ASSERT_TRUE(r.ok()) << r.error().text();
}

TEST(CalibrateFrame, AnotherSizeIsRefusedAndLeavesTheFrameUntouched) {
  struct Case {
    std::uint32_t w, h;
  };
  for (const Case c : {Case{4, 6}, Case{6, 5}, Case{7, 4}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Frame f = checkerboard(c.w, c.h);
    const auto before = samples(f);
    const RgbCalibration cal{std::vector<std::uint16_t>(6 * 4 * 3, 500), {0, 5, 9}, 6, 4};
    const auto r = calibrate_frame(f, cal);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), StackError::calibration_size({6, 4}, {c.w, c.h}));
    EXPECT_EQ(samples(f), before);
  }
  Frame f = even_sky(4, 6, 1);
  EXPECT_EQ(calibrate_frame(f, RgbCalibration{{}, {}, 6, 4}).error().text(),
            "calibration size (6, 4) does not match frame (4, 6)");
}

TEST(CalibrateFrame, SubtractionSaturatesAtZero) {
  struct Case {
    std::uint16_t frame, dark, want;
  };
  const Case cases[] = {{500, 900, 0},     {900, 500, 400}, {0, 0, 0},        {65535, 65535, 0},
                        {65535, 0, 65535}, {1, 2, 0},       {2, 1, 1},        {0, 65535, 0},
                        {40000, 39999, 1}, {7, 7, 0},       {65535, 1, 65534}};
  const auto n = static_cast<std::uint32_t>(std::size(cases));
  std::vector<std::uint16_t> light;
  std::vector<std::uint16_t> dark;
  for (const Case& c : cases) {
    for (int ch = 0; ch < 3; ++ch) {
      light.push_back(c.frame);
      dark.push_back(c.dark);
    }
  }
  Frame f(light, n, 1, SourceFormat::Jpeg);
  calibrate(f, RgbCalibration{dark, {}, n, 1});
  for (std::uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(std::to_string(cases[i].frame) + " - " + std::to_string(cases[i].dark));
    EXPECT_EQ(pixel(f, i, 0), (Rgb{cases[i].want, cases[i].want, cases[i].want}));
  }
}

TEST(CalibrateFrame, SubtractionEqualsAPlainLoopOnAnyThreadCount) {
  // 37 × 23 with an odd row length, so the vector blocks leave tails.
  const std::uint32_t w = 37;
  const std::uint32_t h = 23;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> u16(0, 65535);
  std::vector<std::uint16_t> light(std::size_t{w} * h * 3);
  std::vector<std::uint16_t> dark(light.size());
  for (auto& s : light) s = static_cast<std::uint16_t>(u16(rng));
  for (auto& s : dark) s = static_cast<std::uint16_t>(u16(rng));
  std::vector<std::uint16_t> want(light.size());
  for (std::size_t i = 0; i < light.size(); ++i) {
    want[i] = static_cast<std::uint16_t>(light[i] > dark[i] ? light[i] - dark[i] : 0);
  }
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(threads);
    GlobalPool pool(threads);
    Frame f(light, w, h, SourceFormat::Tiff);
    calibrate(f, RgbCalibration{dark, {}, w, h});
    EXPECT_EQ(samples(f), want);
  }
}

TEST(CalibrateFrame, EachStepRunsOnlyWithItsInput) {
  // No dark: the hot pixel is repaired, nothing else moves.
  {
    Frame f = checkerboard(40, 40);
    set_pixel(f, 20, 20, 60000);
    auto want = samples(f);
    calibrate(f, hot_only(f, {index_of(f, 20, 20)}));
    // Upper median of four diagonal 1000s and four side 1010s.
    for (std::size_t c = 0; c < 3; ++c) want[(20 * 40 + 20) * 3 + c] = 1010;
    EXPECT_EQ(samples(f), want);
  }
  // No hot list: only the dark is subtracted, the hot pixel stays bright.
  {
    Frame f = checkerboard(40, 40);
    set_pixel(f, 20, 20, 60000);
    auto want = samples(f);
    for (auto& s : want) s = static_cast<std::uint16_t>(s - 7);
    calibrate(f, RgbCalibration{std::vector<std::uint16_t>(40 * 40 * 3, 7), {}, 40, 40});
    EXPECT_EQ(samples(f), want);
  }
}

TEST(HotPixelRepair, FlatSkyTakesTheUpperMedianOfTheDirectNeighbours) {
  struct Case {
    const char* name;
    Frame sky;
    Rgb want;
  };
  Case cases[] = {
      // Noise-free: the ring is perfectly even, the median is the sky.
      {"even sky", even_sky(40, 40, 1000), {1000, 1000, 1000}},
      // Ring spread 30 < 2 sigma = 44.5: flat; neighbours 1000 × 4, 1010 × 4.
      {"checkerboard", checkerboard(40, 40), {1010, 1010, 1010}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_pixel(c.sky, 20, 20, 60000);
    calibrate(c.sky, hot_only(c.sky, {index_of(c.sky, 20, 20)}));
    EXPECT_EQ(pixel(c.sky, 20, 20), c.want);
  }
}

TEST(HotPixelRepair, StructuredNeighbourhoodOnlyRaisesToTheRingFloor) {
  // A star of L 90000 covers the ring cells right of the pixel; the ring
  // median stays near 3000, so the spread is far above 2 sigma.
  const auto starry = [] {
    Frame f = checkerboard(40, 40);
    for (std::uint32_t y = 18; y <= 22; ++y) {
      for (std::uint32_t x = 22; x <= 23; ++x) set_pixel(f, x, y, 30000);
    }
    return f;
  };
  {
    SCOPED_TRACE("hot pixel beside a star keeps its value, the star keeps its light");
    Frame f = starry();
    set_pixel(f, 20, 20, 60000);
    auto want = samples(f);
    calibrate(f, hot_only(f, {index_of(f, 20, 20)}));
    EXPECT_EQ(samples(f), want);
  }
  {
    SCOPED_TRACE("a dark channel is raised to the second-smallest ring value");
    Frame f = starry();
    set_pixel(f, 20, 20, Rgb{200, 60000, 60000});
    set_pixel(f, 18, 20, Rgb{500, 1000, 1000});  // ring cell (-2, 0)
    set_pixel(f, 20, 18, Rgb{800, 1000, 1000});  // ring cell (0, -2)
    calibrate(f, hot_only(f, {index_of(f, 20, 20)}));
    EXPECT_EQ(pixel(f, 20, 20), (Rgb{800, 60000, 60000}));
  }
}

TEST(HotPixelRepair, RingRulesAtTheBorder) {
  // 6 × 6 samples only pixel 0 for the noise, so sigma is 0 and the even ring
  // (all 1000) is flat. The corner's direct neighbours hold 1100, 1200, 1300:
  // a repair gives their middle value.
  const auto corner = [] {
    Frame f = even_sky(6, 6, 1000);
    set_pixel(f, 0, 0, 60000);
    set_pixel(f, 1, 0, 1100);
    set_pixel(f, 0, 1, 1200);
    set_pixel(f, 1, 1, 1300);
    return f;
  };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> hot;
    std::uint16_t want;
  };
  const Case cases[] = {
      {"five ring cells inside: repaired", {0}, 1200},
      {"(2, 2) listed too: four cells left, unchanged", {0, 2 * 6 + 2}, 60000},
      {"(1, 2) listed too: unchanged", {0, 2 * 6 + 1}, 60000},
      {"(2, 0) listed too: unchanged", {0, 2}, 60000},
      {"(1, 0) is no ring cell: still repaired", {0, 1}, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = corner();
    calibrate(f, hot_only(f, c.hot));
    EXPECT_EQ(pixel(f, 0, 0)[0], c.want);
  }
  {
    SCOPED_TRACE("2 x 2: no ring cell inside, listed pixels stay");
    Frame f = even_sky(2, 2, 1000);
    set_pixel(f, 1, 1, 60000);
    const auto before = samples(f);
    calibrate(f, hot_only(f, {0, 1, 2, 3}));
    EXPECT_EQ(samples(f), before);
  }
}

TEST(HotPixelRepair, NoiseFreeRingSpreadIsJudgedWithoutItsExtremes) {
  // 5 × 5 of sky, sigma 0 and so t = 0: the centre's ring is the border. The
  // spread test reads l[1] and l[j - 2], so a single odd cell at either end
  // still leaves the ring flat; a second one makes it structured.
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> brighter;
    std::uint16_t want;
  };
  const Case cases[] = {
      {"even ring: 3 x 3 median", {}, 1000},
      {"one ring cell higher: still flat", {{4, 4}}, 1000},
      {"two ring cells higher: structured, kept", {{4, 4}, {0, 4}}, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = even_sky(5, 5, 1000);
    set_pixel(f, 2, 2, 60000);
    for (const auto& [x, y] : c.brighter) set_pixel(f, x, y, 1001);
    calibrate(f, hot_only(f, {index_of(f, 2, 2)}));
    EXPECT_EQ(pixel(f, 2, 2)[0], c.want);
  }
  {
    SCOPED_TRACE("one ring cell lower: still flat");
    Frame f = even_sky(5, 5, 1000);
    set_pixel(f, 2, 2, 60000);
    set_pixel(f, 0, 0, 999);
    calibrate(f, hot_only(f, {index_of(f, 2, 2)}));
    EXPECT_EQ(pixel(f, 2, 2)[0], 1000);
  }
}

TEST(HotPixelRepair, ListedPixelsAreNoBackgroundAndRepairsBuildOnEachOther) {
  {
    // Two columns apart the others are ring cells of (8, 8); read as
    // background, two bright cells would make its ring structured.
    SCOPED_TRACE("listed pixels two columns apart are flagged out of each other's ring");
    Frame f = even_sky(20, 20, 1000);
    for (std::uint32_t x : {6u, 8u, 10u}) set_pixel(f, x, 8, 60000);
    calibrate(f, hot_only(f, {index_of(f, 8, 8), index_of(f, 6, 8), index_of(f, 10, 8)}));
    for (std::uint32_t x : {6u, 8u, 10u}) EXPECT_EQ(pixel(f, x, 8)[0], 1000) << x;
  }
  // Side by side, A = (20, 20) and B = (21, 20), in a patch of 1000 inside a
  // checkerboard (sigma 22.2, t 44.5). B's three right-hand neighbours hold
  // 1010; they are A's ring cells (spread 30, flat). B's other neighbours:
  // four 1000s, three 1010s and A. With A still 60000 their upper median is
  // 1010; with A already repaired to 1000 it is 1000.
  const auto pair = [] {
    Frame f = checkerboard(40, 40);
    for (std::uint32_t y = 17; y <= 23; ++y) {
      for (std::uint32_t x = 17; x <= 24; ++x) set_pixel(f, x, y, 1000);
    }
    for (std::uint32_t y = 19; y <= 21; ++y) set_pixel(f, 22, y, 1010);
    set_pixel(f, 20, 20, 60000);
    set_pixel(f, 21, 20, 60000);
    return f;
  };
  {
    Frame f = pair();
    ASSERT_FLOAT_EQ(rgb_noise_sigma(f.rgb(), 40, 40), kCheckerboardSigma);
  }
  struct Case {
    const char* name;
    bool a_first;
    std::uint16_t a, b;
  };
  for (const Case c : {Case{"A first", true, 1000, 1000}, Case{"B first", false, 1000, 1010}}) {
    SCOPED_TRACE(c.name);
    Frame f = pair();
    const std::uint32_t a = index_of(f, 20, 20);
    const std::uint32_t b = index_of(f, 21, 20);
    calibrate(f, hot_only(f, c.a_first ? std::vector{a, b} : std::vector{b, a}));
    EXPECT_EQ(pixel(f, 20, 20), (Rgb{c.a, c.a, c.a}));
    EXPECT_EQ(pixel(f, 21, 20), (Rgb{c.b, c.b, c.b}));
  }
}

TEST(HotPixelRepair, IndicesOutsideTheFrameAreSkipped) {
  Frame f = even_sky(10, 10, 1000);
  set_pixel(f, 5, 5, 60000);
  auto want = samples(f);
  calibrate(f, hot_only(f, {100, index_of(f, 5, 5), 4000000000u}));
  for (std::size_t c = 0; c < 3; ++c) want[(5 * 10 + 5) * 3 + c] = 1000;
  EXPECT_EQ(samples(f), want);
}

TEST(RgbNoiseSigma, TinyImagesAndSampledResiduals) {
  struct Case {
    const char* name;
    Frame image;
    float want;
  };
  Frame noisy10 = checkerboard(10, 10);
  set_pixel(noisy10, 5, 5, 9000);
  // 20 × 10 visits 0, 97 and 194; only 97 = (17, 4) is interior.
  Frame one_residual = even_sky(20, 10, 1000);
  set_pixel(one_residual, 17, 4, Rgb{1100, 1000, 1000});
  // Its neighbours' middle is (3000 + 3001) / 2: the half is kept.
  Frame half_step = even_sky(20, 10, 1000);
  set_pixel(half_step, 16, 3, Rgb{1001, 1000, 1000});
  set_pixel(half_step, 18, 3, Rgb{1001, 1000, 1000});
  set_pixel(half_step, 16, 5, Rgb{1001, 1000, 1000});
  set_pixel(half_step, 18, 5, Rgb{1001, 1000, 1000});
  Case cases[] = {
      {"1 x 1", even_sky(1, 1, 5), 0.0f},
      {"2 x 2: no interior pixel", checkerboard(2, 2), 0.0f},
      {"3 x 3: only pixel 0 is visited", checkerboard(3, 3), 0.0f},
      {"10 x 10: pixels 0 and 97 lie on the border", std::move(noisy10), 0.0f},
      {"one interior residual of 100", std::move(one_residual), 100.0f * 1.4826f},
      {"residual against a half-integer middle", std::move(half_step), 0.5f * 1.4826f},
      {"checkerboard", checkerboard(40, 40), kCheckerboardSigma},
      {"one row", checkerboard(300, 1), 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(rgb_noise_sigma(c.image.rgb(), c.image.width(), c.image.height()), c.want);
  }
  const std::vector<std::uint16_t> short_buffer(11);
  EXPECT_THROW((void)rgb_noise_sigma(short_buffer, 2, 2), InvariantError);
}

TEST(RgbNoiseSigma, TheMedianResidualIgnoresAFewOutliers) {
  // Five interior samples of 40 × 40 carry a big residual; the other dozen 15.
  Frame f = checkerboard(40, 40);
  for (std::uint32_t p : {97u, 194u, 291u, 388u, 485u}) set_pixel(f, p % 40, p / 40, 50000);
  EXPECT_FLOAT_EQ(rgb_noise_sigma(f.rgb(), 40, 40), kCheckerboardSigma);
}

}  // namespace calibrate_tests
}  // namespace lumivane::core
