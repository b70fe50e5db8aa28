/*
 * Checks the demosaic step on small synthetic mosaics whose finished samples can be worked out by
 * hand or by a naive reference. A test builds a float mosaic, turns it into a DemosaicInput, sets
 * mode, colour or rectangles, and compares the interleaved RGB that demosaic_image returns with
 * sample_of of the expected linear value. Interior pixels are held to known scenes and filter
 * sums, border pixels to same-colour means. The last test also depends on the shared sample pool,
 * which it empties before it starts counting buffers.
 */
#include "raw/demosaic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/support/sample_pool.hpp"
#include "raw/tests/mosaic_builders.hpp"

namespace lumivane::raw {
namespace demosaic_tests {

using testing::bayer;
using testing::float_mosaic;
using testing::identity_colour;
using testing::pattern_of;
using testing::sample_of;

// The order matters: the border test collects its outputs in this order and compares entry 0
// (bilinear) with entry 1 (Malvar).
constexpr DemosaicMode kModes[] = {DemosaicMode::Bilinear, DemosaicMode::Malvar,
                                   DemosaicMode::MalvarClamped};

// The X-Trans layout of Fujifilm sensors: red, green and blue, period 6.
constexpr std::string_view kXTrans =
    "GGRGGB"
    "GGBGGR"
    "BRGRBG"
    "GGBGGR"
    "GGRGGB"
    "RBGBRG";

TEST(IsBayerCfa, OnlyTheFourBayerLayouts) {
  struct Case {
    const char* name;
    CfaPattern pattern;
    bool bayer;
  };
  // The period-4 pattern begins with a valid RGGB block, so a check that looked at the first four
  // cells alone would accept it. RGBG has the right colour counts but both greens in one column.
  const Case cases[] = {
      {"RGGB", bayer("RGGB"), true},
      {"BGGR", bayer("BGGR"), true},
      {"GRBG", bayer("GRBG"), true},
      {"GBRG", bayer("GBRG"), true},
      {"green on no diagonal", bayer("RGBG"), false},
      {"two reds", bayer("RGGR"), false},
      {"all green", bayer("GGGG"), false},
      {"a fourth colour", bayer("CYGM"), false},
      {"period 4 in rows", pattern_of("RGGBGBRG", 2, 4), false},
      {"X-Trans 6 x 6", pattern_of(kXTrans, 6, 6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_bayer_cfa(c.pattern), c.bayer);
  }
}

TEST(SrgbTransfer, LinearUpTo0Point00304ThenThePowerCurve) {
  // The limit itself belongs to the linear branch. The comparisons are exact because the branches
  // nearly meet here: at 0.0031 they give about 0.040052 and 0.040057, which a loose tolerance
  // would take for equal.
  EXPECT_EQ(srgb_transfer(0.00304f), 12.92f * 0.00304f);
  EXPECT_EQ(srgb_transfer(0.0031f), 1.055f * std::pow(0.0031f, 0.41666666f) - 0.055f);
  EXPECT_NE(srgb_transfer(0.0031f), 12.92f * 0.0031f);
  EXPECT_FLOAT_EQ(srgb_transfer(1.0f), 1.0f);
}

TEST(Demosaic, UniformHalfIsHalfForInteriorAndBorderInEveryMode) {
  for (DemosaicMode mode : kModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    // At 12 × 10 the frame has both border and interior pixels, so the border means and the
    // interior filters must each have weights that sum to one.
    auto m = float_mosaic(12, 10, bayer("GRBG"), 0.5f);
    DemosaicInput in = m.input();
    in.mode = mode;
    in.colour = identity_colour();
    const auto out = demosaic_image(in);
    ASSERT_EQ(out.size(), 12u * 10u * 3u);
    for (std::uint16_t v : out) ASSERT_EQ(v, sample_of(0.5f));
  }
}

// A smooth scene sampled through the pattern: every mode gives back linear
// gradients exactly on interior pixels (the Malvar corrections cancel).
TEST(Demosaic, InteriorPixelsReproduceLinearGradientsInEveryMode) {
  // Each colour has its own slopes, so a value taken from the wrong channel shows up. On the 17 ×
  // 14 mosaic the largest value is green's 0.3 + 0.064 + 0.13 = 0.494, which keeps clipping and
  // highlight handling out of the comparison.
  const auto truth = [](std::uint64_t x, std::uint64_t y, int k) {
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    switch (k) {
      case 0: return 0.2f + 0.01f * fx + 0.005f * fy;
      case 1: return 0.3f + 0.004f * fx + 0.01f * fy;
      default: return 0.1f + 0.006f * fx + 0.003f * fy;
    }
  };
  // Every Bayer layout, its rows starting at an even or an odd column of the
  // output, with and without the (identity) colour work.
  struct Case {
    const char* layout;
    std::uint64_t first_column;
    bool colour;
  };
  // Column and colour are tied together: column 0 runs without colour parameters and column 3 with
  // them, giving 8 cases for each mode.
  std::vector<Case> cases;
  for (const char* layout : {"RGGB", "GRBG", "GBRG", "BGGR"}) {
    for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{3}}) {
      cases.push_back({layout, first, first != 0});
    }
  }
  for (const Case& c : cases) {
    for (DemosaicMode mode : kModes) {
      SCOPED_TRACE(std::string(c.layout) + " from column " + std::to_string(c.first_column) +
                   " mode " + std::to_string(static_cast<int>(mode)));
      auto m = float_mosaic(17, 14, bayer(c.layout), 0.0f);
      for (std::uint64_t y = 0; y < m.height; ++y) {
        for (std::uint64_t x = 0; x < m.width; ++x) m.at(x, y) = truth(x, y, m.pattern.at(y, x));
      }
      DemosaicInput in = m.input();
      in.mode = mode;
      // Only the output is cropped. Column 3 is the first one written, yet it is still tested as
      // an interior pixel, because its left neighbours exist in the mosaic.
      in.output = Rect{c.first_column, 0, m.width - c.first_column, m.height};
      if (c.colour) in.colour = identity_colour();
      const auto out = demosaic_image(in);
      const std::uint64_t w = in.output.width;
      // The two outermost rows and columns are skipped since their one-sided means do not
      // reproduce a gradient.
      for (std::uint64_t y = 2; y + 2 < m.height; ++y) {
        for (std::uint64_t x = std::max<std::uint64_t>(2, c.first_column); x + 2 < m.width; ++x) {
          for (int k = 0; k < 3; ++k) {
            // Output indices count from the crop, not from the mosaic: with first column 3 the
            // width is 14, so mosaic pixel (3, 2) starts at (2 · 14 + 3 − 3) · 3 = 84. The
            // tolerance of 1 below absorbs float rounding in the filters.
            const int got = out[(y * w + x - c.first_column) * 3 + k];
            ASSERT_NEAR(got, sample_of(truth(x, y, k)), 1) << "x " << x << " y " << y << " k " << k;
          }
        }
      }
    }
  }
}

// A bright photosite in a dim field: Malvar's gradient correction undershoots
// next to it, the clamped mode stays within the same-colour neighbours.
TEST(Demosaic, ClampedModeStaysWithinItsNeighboursAroundABrightPhotosite) {
  struct Case {
    DemosaicMode mode;
    float field;
    std::uint16_t green_two_right;  // green estimate at the red photosite (6, 4)
  };
  // The four green neighbours of (6, 4) all hold the field value, so clamping leaves exactly that
  // value and the bilinear mean never sees the bright red. Only plain Malvar subtracts the red two
  // columns away.
  const Case cases[] = {
      {DemosaicMode::Malvar, 0.0f, 0},  // (−1/8, written as 0)
      {DemosaicMode::MalvarClamped, 0.0f, 0},
      {DemosaicMode::Malvar, 0.2f, sample_of(0.1f)},  // (2·0.8 + 4·0.2 − 1.6) / 8
      {DemosaicMode::MalvarClamped, 0.2f, sample_of(0.2f)},
      {DemosaicMode::Bilinear, 0.2f, sample_of(0.2f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " field " + std::to_string(c.field));
    auto m = float_mosaic(11, 11, bayer("RGGB"), c.field);
    m.at(4, 4) = 1.0f;  // red
    DemosaicInput in = m.input();
    in.mode = c.mode;
    const auto out = demosaic_image(in);
    EXPECT_EQ(out[(4 * 11 + 6) * 3 + 1], c.green_two_right);
    if (c.mode == DemosaicMode::MalvarClamped) {
      for (std::uint16_t v : out) {
        ASSERT_GE(v, sample_of(c.field));
        ASSERT_LE(v, sample_of(1.0f));
      }
    }
  }
}

TEST(Demosaic, WithoutColourParametersOverrangeClipsAndNoWhiteBalanceApplies) {
  // Everything around (3, 3) stays at 1.5, so its red comes out as 0.25 only if a photosite's own
  // colour is passed through without any correction from its neighbours.
  auto m = float_mosaic(8, 8, bayer("BGGR"), 1.5f);
  m.at(3, 3) = 0.25f;
  DemosaicInput in = m.input();
  in.mode = DemosaicMode::Malvar;
  const auto out = demosaic_image(in);
  EXPECT_EQ(out[0], 65535);
  EXPECT_EQ(out[(3 * 8 + 3) * 3 + 0], sample_of(0.25f));  // (3, 3) is red in BGGR: own value
}

TEST(Demosaic, HighlightBlendPullsOverrangeColoursTowardsTheirLevel) {
  // Red photosites 2.0, green 1.0, blue 0.0: (r, g, b) = (2, 1, 0) everywhere.
  auto m = float_mosaic(9, 9, bayer("RGGB"), 0.0f);
  // Each colour is constant over the mosaic, so border means and bilinear interpolation agree and
  // all 81 pixels can share one expected value.
  for (std::uint64_t y = 0; y < m.height; ++y) {
    for (std::uint64_t x = 0; x < m.width; ++x) {
      const std::uint8_t k = m.pattern.at(y, x);
      m.at(x, y) = k == kRed ? 2.0f : k == kGreen ? 1.0f : 0.0f;
    }
  }
  DemosaicInput in = m.input();
  in.mode = DemosaicMode::Bilinear;
  in.colour = identity_colour();
  const auto out = demosaic_image(in);
  // The level is the length of (2, 1, 0) divided by √3. The expected colour is the mean of that
  // level and the colour scaled to a maximum of 1, (1, 0.5, 0): about 1.15, 0.90 and 0.65.
  const float level = std::sqrt(5.0f) / 1.7320508f;  // ≈ 1.29
  const float expected[3] = {(1.0f + level) * 0.5f, (0.5f + level) * 0.5f, level * 0.5f};
  EXPECT_NEAR(expected[0], 1.145f, 1e-3f);
  for (std::size_t px = 0; px < 81; ++px) {
    for (int k = 0; k < 3; ++k) ASSERT_EQ(out[px * 3 + k], sample_of(expected[k])) << px;
  }
}

// The same-colour mean of the window of radius 1 (else 2) inside the whole
// mosaic: the naive version of a border pixel.
float border_reference(const testing::FloatMosaic& m, std::uint64_t x, std::uint64_t y, int k) {
  // Radius 2 is used only for a colour that radius 1 lacks. At the X-Trans corner (0, 0) the 2 × 2
  // window is all green, so red is the mean of the photosites at (2, 0) and (1, 2).
  for (std::uint64_t radius : {1u, 2u}) {
    float sum = 0.0f;
    int count = 0;
    // The coordinates are unsigned, so the lower bound is tested before subtracting; y − radius
    // would wrap round in the first rows.
    for (std::uint64_t r = y >= radius ? y - radius : 0; r <= std::min(y + radius, m.height - 1);
         ++r) {
      for (std::uint64_t c = x >= radius ? x - radius : 0; c <= std::min(x + radius, m.width - 1);
           ++c) {
        if (m.pattern.at(r, c) != k) continue;
        sum += m.values[r * m.width + c];
        ++count;
      }
    }
    if (count > 0) return sum / static_cast<float>(count);
  }
  return 0.0f;
}

testing::FloatMosaic random_mosaic(CfaPattern pattern, std::uint64_t w, std::uint64_t h) {
  auto m = float_mosaic(w, h, std::move(pattern), 0.0f);
  // The fixed seed repeats the same mosaic on each run with the same library, and the range stays
  // clear of 0 and 1 so that clipping cannot hide a wrong mean.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(0.05f, 0.95f);
  for (float& v : m.values) v = dist(gen);
  return m;
}

// Requires an output that covers the whole mosaic, as the index uses the mosaic's width. A failed
// ASSERT leaves only this helper; the caller's loops go on to the next pixel.
void expect_border_means(const testing::FloatMosaic& m, const std::vector<std::uint16_t>& out,
                         std::uint64_t x, std::uint64_t y) {
  const std::uint8_t own = m.pattern.at(y, x);
  for (int k = 0; k < 3; ++k) {
    const float expected = k == own ? m.values[y * m.width + x] : border_reference(m, x, y, k);
    ASSERT_EQ(out[(y * m.width + x) * 3 + k], sample_of(expected))
        << "x " << x << " y " << y << " k " << k;
  }
}

TEST(Demosaic, TheTwoOutermostRowsAndColumnsAreBorderPixelsInEveryMode) {
  const auto m = random_mosaic(bayer("RGGB"), 10, 9);
  std::vector<std::vector<std::uint16_t>> outs;
  for (DemosaicMode mode : kModes) {
    DemosaicInput in = m.input();
    in.mode = mode;
    outs.push_back(demosaic_image(in));
  }
  for (std::uint64_t y = 0; y < m.height; ++y) {
    for (std::uint64_t x = 0; x < m.width; ++x) {
      const bool border = x < 2 || y < 2 || x + 2 >= m.width || y + 2 >= m.height;
      if (!border) continue;
      for (const auto& out : outs) expect_border_means(m, out, x, y);
    }
  }
  // Two photosites in, the interior filters take over and the modes differ.
  EXPECT_NE(outs[0][(2 * 10 + 2) * 3 + 1], outs[1][(2 * 10 + 2) * 3 + 1]);
}

TEST(Demosaic, APatternThatIsNotBayerTakesSameColourMeansEverywhere) {
  // 13 columns are two periods and one more, so the right edge cuts through the pattern. Interior
  // pixels are held to the same means as the border, whatever the mode.
  const auto m = random_mosaic(pattern_of(kXTrans, 6, 6), 13, 12);
  for (DemosaicMode mode : kModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    DemosaicInput in = m.input();
    in.mode = mode;
    const auto out = demosaic_image(in);
    for (std::uint64_t y = 0; y < m.height; ++y) {
      for (std::uint64_t x = 0; x < m.width; ++x) expect_border_means(m, out, x, y);
    }
  }
}

TEST(Demosaic, ReadsNothingOutsideTheNeighbourhood) {
  // A NaN spreads through any sum it enters, so a window that reached past the inner rectangle
  // would spoil the 0.5 expected there. The means at the rectangle's edge must therefore be cut
  // off at the neighbourhood, not at the mosaic.
  auto m = float_mosaic(14, 12, bayer("GBRG"), std::numeric_limits<float>::quiet_NaN());
  const Rect inner{3, 2, 9, 8};
  for (std::uint64_t y = inner.y; y < inner.y + inner.height; ++y) {
    for (std::uint64_t x = inner.x; x < inner.x + inner.width; ++x) m.at(x, y) = 0.5f;
  }
  for (DemosaicMode mode : kModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    DemosaicInput in = m.input();
    in.neighbourhood = inner;
    in.output = inner;
    in.mode = mode;
    in.colour = identity_colour();
    const auto out = demosaic_image(in);
    ASSERT_EQ(out.size(), inner.width * inner.height * 3);
    for (std::uint16_t v : out) ASSERT_EQ(v, sample_of(0.5f));
  }
}

// A raw series' frames are handed back to the shared pool when they are
// folded; the next development must write into one of them, and no sample of
// the frame it held before may show through.
TEST(Demosaic, DevelopsIntoABufferThePoolKeeps) {
  const SamplePoolScope pooled;
  // Buffers left by earlier tests would upset the counts of 1 and 0 expected below.
  SamplePool::shared().release();
  auto m = random_mosaic(bayer("RGGB"), 1024, 683);  // just above the pool's smallest buffer
  DemosaicInput in = m.input();
  in.colour = identity_colour();
  const std::vector<std::uint16_t> fresh = demosaic_image(in);
  // The size must match the frame about to be developed, 1024 · 683 · 3 samples. The filler is not
  // zero, so a sample that is left unwritten makes the comparison with the fresh frame fail.
  std::vector<std::uint16_t> kept(fresh.size(), 0xBEEF);
  // The address is taken before the move, which hands the allocation on unchanged; finding it
  // again in the result proves that the buffer was reused.
  const std::uint16_t* where = kept.data();
  SamplePool::shared().give(std::move(kept));
  ASSERT_EQ(SamplePool::shared().kept(), 1u);

  const std::vector<std::uint16_t> reused = demosaic_image(in);
  EXPECT_EQ(reused.data(), where);
  EXPECT_EQ(reused, fresh);
  EXPECT_EQ(SamplePool::shared().kept(), 0u);
}

}  // namespace demosaic_tests
}  // namespace lumivane::raw
