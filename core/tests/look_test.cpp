/*
 * Checks the look from its tone curve to the rendered image. Settings go into look_curve,
 * build_look_luts samples that curve into a 16-bit and an 8-bit table per channel, and the apply
 * and render functions send samples through those tables. The curve is held against an independent
 * double version, the tables against the curve, and the rendering against a plain loop over the
 * tables. Samples are interleaved red, green, blue, so a sample's index modulo 3 picks its table.
 */
#include "core/look.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/stack_kernels.hpp"
#include "core/support/invariant.hpp"

namespace lumivane::core {
namespace look_tests {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The curve in double, with the colour gains in their closed form
// (red 2^(c + t/4), green 2^(−t/2), blue 2^(−c + t/4)), as an oracle for the
// float implementation.
double reference_curve(const LookParams& p, double x, unsigned channel) {
  // Warmth and tint are clamped before the gains are formed. The three exponents add up to zero,
  // so the gains multiply to 1: warmth 1 with tint 0 gives 2, 1 and 0.5.
  const double c = std::clamp<double>(p.warmth, -1, 1);
  const double t = std::clamp<double>(p.tint, -1, 1);
  const std::array<double, 3> gain{std::exp2(c + t / 4), std::exp2(-t / 2), std::exp2(-c + t / 4)};
  const double factor = std::exp2(double{p.exposure_ev}) * gain[channel];
  x = std::clamp(x, 0.0, 1.0);
  // Decodes to linear light, where exposure and gains are plain factors. The knee is a float
  // literal widened to double, so an input of exactly 0.0392768f takes the linear branch.
  const double linear = x <= double{0.0392768f} ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  // Light pushed past white is clipped here, before it is encoded again.
  const double y = std::min(factor * linear, 1.0);
  const double v = y <= double{0.00304f} ? y * 12.92 : 1.055 * std::pow(y, 1 / 2.4) - 0.055;
  // The ends return early, which also keeps the base 1 − v below from going negative, where a
  // fractional power would be NaN.
  if (v <= 0) return 0;
  if (v >= 1) return 1;
  // Contrast 0 gives the power 1, with which both branches below return v unchanged; contrast 1
  // gives about 2.1.
  const double power = std::clamp<double>(p.contrast, 0, 1) * 1.0999999 + 1;
  // 0.085 is the fixed point of the contrast curve: both branches give 0.085 there, with the same
  // slope, so they join without a step. A power above 1 darkens what lies below it and brightens
  // what lies above.
  if (v < 0.085) return 0.085 * std::pow(v / 0.085, power);
  return 1 - 0.915 * std::pow((1 - v) / 0.915, power);
}

std::string describe(const LookParams& p) {
  return "ev " + std::to_string(p.exposure_ev) + " contrast " + std::to_string(p.contrast) +
         " warmth " + std::to_string(p.warmth) + " tint " + std::to_string(p.tint);
}

// Fields run exposure, contrast, warmth, tint. The neutral look comes first, then settings one at
// a time, then two mixtures in which the steps act on each other's results.
const std::vector<LookParams> kLooks{
    {0, 0, 0, 0},
    {1.5f, 0, 0, 0},
    {-2, 0, 0, 0},
    {0, 0.5f, 0, 0},
    {0, 1, 0, 0},
    {0, 0, 0.7f, 0},
    {0, 0, -1, 0},
    {0, 0, 0, 0.6f},
    {0, 0, 0, -0.4f},
    {0.8f, 0.3f, -0.5f, 0.25f},
    {-0.3f, 0.9f, 0.2f, -0.8f},
};

TEST(LookCurve, FollowsTheReferenceOnEveryChannel) {
  std::vector<float> xs;
  for (int i = 0; i <= 64; ++i) xs.push_back(static_cast<float>(i) / 64.0f);
  // Around the decoding knee, and outside 0..1 (clamped).
  for (float x : {0.0392767f, 0.0392768f, 0.0392769f, 0.002f, -0.5f, 1.5f}) xs.push_back(x);
  for (const LookParams& look : kLooks) {
    SCOPED_TRACE(describe(look));
    for (float x : xs) {
      for (unsigned c = 0; c < 3; ++c) {
        EXPECT_NEAR(look_curve(look, x, c), reference_curve(look, x, c), 1e-5)
            << "x " << x << " channel " << c;
      }
    }
  }
}

TEST(LookCurve, ChannelAboveTwoIsABrokenInvariant) {
  EXPECT_THROW(look_curve({}, 0.5f, 3), InvariantError);
}

// Black holds for every look because exposure and gains multiply, and zero stays zero. White is
// checked for the neutral look alone: two stops down, for instance, moves it.
TEST(LookLuts, BlackStaysBlackAndNeutralWhiteStaysWhite) {
  for (const LookParams& look : kLooks) {
    SCOPED_TRACE(describe(look));
    const LookLuts luts = build_look_luts(look);
    for (unsigned c = 0; c < 3; ++c) {
      // The size must hold before an entry is read, so a short table ends the test instead of
      // being indexed out of range.
      ASSERT_EQ(luts.lut16[c].size(), 65536u);
      EXPECT_EQ(luts.lut16[c][0], 0);
    }
  }
  const LookLuts neutral = build_look_luts({});
  for (unsigned c = 0; c < 3; ++c) EXPECT_EQ(neutral.lut16[c][65535], 65535);
}

TEST(LookLuts, EntriesAreTheRoundedCurve) {
  const LookParams look{0.8f, 0.3f, -0.5f, 0.25f};
  const LookLuts luts = build_look_luts(look);
  for (unsigned c = 0; c < 3; ++c) {
    // Besides the ends and some middle values, 2574 is the last entry on the linear side of the
    // decoding knee: 0.0392768 × 65535 is about 2574.005.
    for (std::uint32_t v : {1u, 128u, 2574u, 30000u, 40000u, 65407u, 65535u}) {
      // The scaling is done in float and the half is added in double, so the addition brings in no
      // float rounding of its own. Halves round up.
      const double want = std::floor(
          static_cast<double>(look_curve(look, static_cast<float>(v) / 65535.0f, c) * 65535.0f) +
          0.5);
      EXPECT_EQ(luts.lut16[c][v], want) << "channel " << c << " value " << v;
    }
  }
}

TEST(LookLuts, SettingsAreUsedClamped) {
  struct Case {
    LookParams given;
    LookParams same_as;
  };
  const Case cases[] = {
      {{0, 0, 5, 0}, {0, 0, 1, 0}},
      {{0, 0, -9, 0}, {0, 0, -1, 0}},
      {{0, 0, 0, -3}, {0, 0, 0, -1}},
      {{0, 0, 0, 2}, {0, 0, 0, 1}},
      {{0, -2, 0, 0}, {0, 0, 0, 0}},
      {{0, 2, 0, 0}, {0, 1, 0, 0}},
      // Exposure is held within ±30 stops, where every non-black input is
      // already white or black; past ~128 stops the unclamped factor would be
      // infinite and black would turn into NaN.
      {{128, 0, 0, 0}, {30, 0, 0, 0}},
      {{1e6f, 0, 0, 0}, {30, 0, 0, 0}},
      {{kInf, 0, 0, 0}, {30, 0, 0, 0}},
      {{-1e6f, 0, 0, 0}, {-30, 0, 0, 0}},
      {{-kInf, 0, 0, 0}, {-30, 0, 0, 0}},
  };
  // Whole tables are compared, so an out-of-range setting must match its limit in every entry of
  // both depths.
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.given));
    const LookLuts got = build_look_luts(c.given);
    const LookLuts want = build_look_luts(c.same_as);
    EXPECT_EQ(got.lut16, want.lut16);
    EXPECT_EQ(got.lut8, want.lut8);
  }
}

// At +30 stops even entry 1, about 1.2e-6 in linear light, is multiplied by 2^30 to over 1000 and
// clips to white. At −30 stops white falls to about 1e-9 and rounds to 0.
TEST(LookLuts, ExtremeExposuresSaturate) {
  const LookLuts bright = build_look_luts({1e6f, 0, 0, 0});
  const LookLuts dark = build_look_luts({-kInf, 0, 0, 0});
  for (unsigned c = 0; c < 3; ++c) {
    EXPECT_EQ(bright.lut16[c][0], 0);
    EXPECT_EQ(bright.lut16[c][1], 65535);
    EXPECT_EQ(dark.lut16[c][65535], 0);
  }
}

TEST(LookLuts, NanSettingsBuildDefinedTables) {
  // A NaN reaches every entry as NaN; the saturating rounding makes it 0
  // instead of an undefined conversion.
  for (const LookParams& look : {LookParams{kNaN, 0, 0, 0}, LookParams{0, kNaN, 0, 0},
                                 LookParams{0, 0, kNaN, 0}, LookParams{0, 0, 0, kNaN}}) {
    SCOPED_TRACE(describe(look));
    const LookLuts luts = build_look_luts(look);
    for (unsigned c = 0; c < 3; ++c) {
      EXPECT_EQ(luts.lut16[c][0], 0);
      EXPECT_EQ(luts.lut16[c].size(), 65536u);
    }
  }
}

TEST(LookLuts, OneStopUpWhitensEveryInputOfHalfLinearLightOrMore) {
  const LookLuts luts = build_look_luts({1, 0, 0, 0});
  int whitened = 0;
  for (std::uint32_t v = 0; v < 65536; ++v) {
    const float x = static_cast<float>(v) / 65535.0f;
    const float linear = x <= 0.0392768f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
    // One stop doubles linear light, so 0.5 is the smallest value that reaches 1.
    if (linear < 0.5f) continue;
    ++whitened;
    for (unsigned c = 0; c < 3; ++c) ASSERT_EQ(luts.lut16[c][v], 65535) << v;
  }
  // Guards against a loop that skips everything and passes without checking. Linear 0.5 is encoded
  // near 0.735, so roughly 17000 entries should get here.
  EXPECT_GT(whitened, 10000);
}

TEST(LookLuts, EightBitTableTakesTheMiddleOfEachHighByte) {
  const LookLuts luts = build_look_luts({0.8f, 0.3f, -0.5f, 0.25f});
  for (unsigned c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < 256; ++i) {
      // Entry i stands for the 16-bit values 256i to 256i + 255 and reads the one at their middle,
      // then keeps its high byte: i = 255 reads entry 65408.
      ASSERT_EQ(luts.lut8[c][i], luts.lut16[c][256 * i + 128] >> 8) << i;
    }
    EXPECT_EQ(luts.lut8[c][0], luts.lut16[c][128] >> 8);
    EXPECT_EQ(luts.lut8[c][255], luts.lut16[c][65408] >> 8);
  }
}

// Distinct tables per channel, so a sample read through the wrong channel shows.
LookLuts channel_marked_luts() {
  // Channel c adds 1000 × (c + 1) to a 16-bit value and c + 1 to an 8-bit one, both wrapping at
  // the top of their range.
  LookLuts luts;
  for (unsigned c = 0; c < 3; ++c) {
    luts.lut16[c].resize(65536);
    for (std::uint32_t v = 0; v < 65536; ++v) {
      luts.lut16[c][v] = static_cast<std::uint16_t>((v + 1000 * (c + 1)) & 0xffff);
    }
    for (std::uint32_t i = 0; i < 256; ++i) luts.lut8[c][i] = static_cast<std::uint8_t>(i + c + 1);
  }
  return luts;
}

TEST(ApplyLook, EightBitSamplesGoThroughTheTableOfTheirPosition) {
  const LookLuts luts = channel_marked_luts();
  std::vector<std::uint8_t> rgb{10, 10, 10, 255, 0, 7, 10};  // two pixels and one stray byte
  apply_look_lut_rgb8(luts, rgb);
  // The 10s become 11, 12 and 13 by position, and 255 + 1 wraps to 0. The stray last byte sits at
  // index 6, a red position, and becomes 11.
  EXPECT_EQ(rgb, (std::vector<std::uint8_t>{11, 12, 13, 0, 2, 10, 11}));
}

// A chunk here is 196608 = 3 × 65536 samples. Being a multiple of three, it ends on a whole pixel,
// so the next chunk starts with red again.
TEST(ApplyLook, SixteenBitChunksKeepEachSamplesChannel) {
  const LookLuts luts = channel_marked_luts();
  // The spans only view the tables, so luts has to stay alive and unresized while they are in use.
  const std::array<std::span<const std::uint16_t>, 3> tables{luts.lut16[0], luts.lut16[1],
                                                             luts.lut16[2]};
  // Empty, one pixel and a stray sample, exactly one chunk, one chunk plus one
  // pixel, and several chunks ending inside a pixel.
  for (std::size_t n : {std::size_t{0}, std::size_t{4}, std::size_t{196608}, std::size_t{196611},
                        std::size_t{3 * 196608 + 2}}) {
    SCOPED_TRACE(n);
    std::vector<std::uint16_t> rgb(n);
    // 7919 is odd, so the products modulo 65536 run through every 16-bit value once in each 65536
    // samples.
    for (std::size_t i = 0; i < n; ++i) rgb[i] = static_cast<std::uint16_t>(i * 7919);
    std::vector<std::uint16_t> want = rgb;
    for (std::size_t i = 0; i < n; ++i) want[i] = luts.lut16[i % 3][want[i]];
    apply_look_lut_rgb16(tables, rgb);
    EXPECT_EQ(rgb, want);
  }
  // The last three samples fall into the second chunk. Had the channel count not restarted on red
  // there, the offsets 1000, 2000 and 3000 would come out in another order.
  std::vector<std::uint16_t> tail(196611, 5);
  apply_look_lut_rgb16(tables, tail);
  EXPECT_EQ(std::vector<std::uint16_t>(tail.end() - 3, tail.end()),
            (std::vector<std::uint16_t>{1005, 2005, 3005}));
}

TEST(ApplyLook, ShortTablesAreABrokenInvariant) {
  const std::vector<std::uint16_t> full(65536);
  const std::vector<std::uint16_t> short_table(256);
  std::vector<std::uint16_t> rgb(3, 1000);
  // Only the green table is short. The samples must be unchanged after the throw, so the lengths
  // have to be checked before the first write; a sample of 1000 would also lie beyond a table of
  // 256.
  EXPECT_THROW(apply_look_lut_rgb16({full, short_table, full}, rgb), InvariantError);
  EXPECT_EQ(rgb, (std::vector<std::uint16_t>{1000, 1000, 1000}));
}

// A dark brush state of one pixel that has summed one frame.
DarkBrushState one_dark_brush_pixel(std::uint32_t pixel, std::uint8_t weight,
                                    std::vector<std::uint32_t> sums, std::uint32_t width,
                                    std::uint32_t height) {
  // The sums hold three values for the one listed pixel. With frames at 1 they are also the mean
  // that is blended in.
  DarkBrushState dark_brush;
  dark_brush.pixels = {pixel};
  dark_brush.weights = {weight};
  dark_brush.sums = std::move(sums);
  dark_brush.width = width;
  dark_brush.height = height;
  dark_brush.frames = 1;
  return dark_brush;
}

// Every sample through its channel's table, done by hand.
FreshSamples16 through_tables(FreshSamples16 rgb, const LookLuts& luts) {
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = luts.lut16[i % 3][rgb[i]];
  return rgb;
}

TEST(RenderLook, IsTheResultImageThroughTheTables) {
  // Two pixels of a lighten stack, the second dark brush with weight 128 and mean 0:
  // the blend comes first, then the look.
  StackResult r;
  r.accumulator = LightenValues{{60000, 50000, 40000, 60000, 60000, 60000}};
  r.width = 2;
  r.height = 1;
  r.frames_stacked = 3;
  r.dark_brush = one_dark_brush_pixel(1, 128, {0, 0, 0}, 2, 1);

  const FreshSamples16 plain = result_to_rgb16(r);
  // Weight 128 of 255 towards a mean of 0 leaves 60000 × 127 / 255 = 29882; the first pixel is not
  // listed and keeps its values. A null table pointer below must give this same image.
  ASSERT_EQ(plain, (FreshSamples16{60000, 50000, 40000, 29882, 29882, 29882}));
  EXPECT_EQ(render_look_rgb16(r, nullptr), plain);

  const LookLuts luts = build_look_luts({0.8f, 0.3f, -0.5f, 0.25f});
  EXPECT_EQ(render_look_rgb16(r, &luts), through_tables(plain, luts));
}

// The look is applied in the same pass that renders each mode's values, and
// the dark brush pixel is blended before it is mapped.
TEST(RenderLook, EveryModeIsItsResultImageThroughTheTables) {
  const LookLuts luts = build_look_luts({0.8f, 0.3f, -0.5f, 0.25f});
  const DarkBrushState dark_brush = one_dark_brush_pixel(0, 200, {30000, 1000, 65535}, 2, 2);
  // One stack per kind of accumulator, with values that need converting first: comet values with
  // fractions and one above 65535, and sums over 2 frames, where 131070 stands for 65535.
  const std::vector<Accumulator> stacks{
      LightenValues{{0, 1, 2, 65535, 40000, 30000, 9, 8, 7, 100, 200, 300}},
      CometValues{{0.5f, 1.49f, 70000.0f, 3.5f, 2.5f, 0.0f, 9, 8, 7, 100, 200, 300}},
      AverageSums{{1, 2, 3, 131070, 40001, 7, 9, 8, 7, 100, 200, 300}, 2},
  };
  for (const Accumulator& acc : stacks) {
    SCOPED_TRACE(acc.index());
    StackResult r;
    r.accumulator = acc;
    r.width = 2;
    r.height = 2;
    r.frames_stacked = 2;
    r.dark_brush = dark_brush;
    // The curve is not linear, so mapping before blending would give pixel 0 other values than
    // blending first.
    EXPECT_EQ(render_look_rgb16(r, &luts), through_tables(result_to_rgb16(r), luts));
  }
}

}  // namespace look_tests
}  // namespace lumivane::core
