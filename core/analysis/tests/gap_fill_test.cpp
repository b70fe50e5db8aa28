// The gap fill of star arcs over images drawn here: dashed arcs in a lighten
// result, flat and noisy sky, and the option ends.

#include "core/analysis/gap_fill.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/tests/fill_images.hpp"
#include "core/stack_kernels.hpp"
#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"
#include "core/support/pcg_step.hpp"
#include "core/support/pixel_position.hpp"

namespace lumivane::core {
namespace gap_fill_tests {

using Samples = std::vector<std::uint16_t>;

// Sky lies above the 0.01 threshold used with it (0.01 × 65535 = 655.35), so gap pixels are dark
// but still eligible for filling.
constexpr std::uint16_t kSky = 1000;
constexpr std::uint16_t kStar = 40000;

using testing::Image;

StackResult lighten_result(const Image& image) { return testing::lighten_result(image, 3); }

// Besides unpacking the samples, this requires the fill to answer a lighten accumulator whatever
// mode went in: std::get throws on any other alternative.
Samples filled_samples(const StackResult& result, const GapFillOptions& options) {
  const StackResult filled = fill_gaps(result, options);
  const auto& values = std::get<LightenValues>(filled.accumulator).values;
  return values;
}

Samples plain_samples(const StackResult& result) {
  const FreshSamples16 rgb = result_to_rgb16(result);
  return {rgb.begin(), rgb.end()};
}

// A star arc as a lighten stack draws it: two-pixel-thick dashes of `on`
// pixels with `off`-pixel gaps between exposures, along y = y0 + slope × x.
// Answers the gap pixels of the arc.
std::vector<std::pair<std::uint32_t, std::uint32_t>> draw_dashed_arc(Image& image, int slope,
                                                                     std::uint32_t y0,
                                                                     std::uint32_t on,
                                                                     std::uint32_t off) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> gaps;
  // Four columns stay free at either end, so a 96-wide image is drawn from x = 4 to 91. A sloped
  // arc ends early, once its second row would leave the image.
  for (std::uint32_t x = 4; x + 4 < image.width; ++x) {
    const auto y = static_cast<std::uint32_t>(static_cast<int>(y0) + slope * static_cast<int>(x));
    if (y + 1 >= image.height) break;
    // The pattern repeats every on + off columns, counted from x = 4. With 12 on and 3 off,
    // columns 4 to 15 are bright, 16 to 18 are a gap, and 19 starts the next dash.
    if ((x - 4) % (on + off) < on) {
      image.set(x, y, kStar);
      image.set(x, y + 1, kStar);
    } else {
      gaps.emplace_back(x, y);
      gaps.emplace_back(x, y + 1);
    }
  }
  return gaps;
}

// The channels are drawn separately and each sample is at least 15000. That is above the largest
// fractional threshold used on this sky, 0.2 × 65535 = 13107, so there the tile directions decide
// what is filled.
Image noisy_sky(std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
  Image image(w, h, 0);
  PcgDraws draws(seed);
  for (std::uint16_t& v : image.rgb)
    v = static_cast<std::uint16_t>(15000 + draws.next_below(10000));
  return image;
}

// Takes the image by value and returns the changed copy, so a case table can build a spotted image
// in one expression.
Image with_spot(Image image, std::uint32_t x, std::uint32_t y) {
  image.set(x, y, 65535);
  return image;
}

TEST(GapFill, ClosesTheGapsOfADashedArcAlongItsDirection) {
  struct Case {
    const char* name;
    int slope;
    std::uint32_t y0;
  };
  const Case cases[] = {{"horizontal arc", 0, 30}, {"diagonal arc", 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image(96, 96, kSky);
    const auto gaps = draw_dashed_arc(image, c.slope, c.y0, 12, 3);
    ASSERT_FALSE(gaps.empty());
    // Options are threshold, amount and length. Length 4 spans the 3-pixel gaps, also on the
    // diagonal: at 45 degrees, step 4 moves 4 × 0.707 = 2.83 on each axis, which rounds to 3
    // pixels.
    const Samples out = filled_samples(lighten_result(image), {0.01f, 1.0f, 4});
    Image got = image;
    got.rgb = out;
    // With amount 1 the blend is the maximum found along the arc, so the gaps must equal the star
    // value exactly. The last gap, at x = 91, has a dash on its left only; one side is enough for
    // a maximum.
    for (const auto& [x, y] : gaps) {
      for (std::size_t ch = 0; ch < 3; ++ch)
        EXPECT_EQ(got.sample(x, y, ch), kStar) << x << "," << y;
    }
    // Off the arc's line, the flat sky beside it included, nothing changes.
    for (std::uint32_t y = 0; y < 96; ++y) {
      for (std::uint32_t x = 0; x < 96; ++x) {
        const int along = static_cast<int>(c.y0) + c.slope * static_cast<int>(x);
        const int dy = static_cast<int>(y) - along;
        // The arc's whole line is left out, not just its gaps, because the fill also reaches a few
        // pixels past the ends of the last dashes.
        if (dy == 0 || dy == 1) continue;
        for (std::size_t ch = 0; ch < 3; ++ch) {
          ASSERT_EQ(got.sample(x, y, ch), image.sample(x, y, ch)) << x << "," << y;
        }
      }
    }
  }
}

TEST(GapFill, TheAmountBlendsTowardsTheArc) {
  Image image(96, 64, kSky);
  const auto gaps = draw_dashed_arc(image, 0, 30, 12, 3);
  const Samples out = filled_samples(lighten_result(image), {0.01f, 0.5f, 4});
  // The first gap pixel is (16, 30), just after the first dash. The sample checked is its channel
  // 0, at (30 × 96 + 16) × 3 = 8688.
  const auto [x, y] = gaps.front();
  // 0.5 × 40000 + 0.5 × 1000
  EXPECT_EQ(out[(std::size_t{y} * 96 + x) * 3], 20500);
}

TEST(GapFill, FlatAndIncoherentSkyStaysUnchanged) {
  struct Case {
    const char* name;
    Image image;
  };
  // The constant images would survive even a fill, as their maximum is their own value; they
  // exercise the small sizes. The noise and the bright spots would spread if their tiles were
  // taken for an arc.
  const Case cases[] = {
      {"constant image", Image(80, 48, 30000)},
      {"isotropic noise", noisy_sky(160, 128, 7)},
      {"one pixel wide", Image(1, 40, 50000)},
      {"one pixel high", Image(40, 1, 50000)},
      {"one pixel", Image(1, 1, 50000)},
      {"two pixels on a side, one bright", with_spot(Image(2, 2, 50000), 1, 1)},
      {"two pixels high, one bright", with_spot(Image(40, 2, 50000), 20, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Threshold 0, amount 1 and length 64 are the strongest settings, so nothing but the lack of a
    // clear direction can hold the fill back.
    EXPECT_EQ(filled_samples(lighten_result(c.image), {0.0f, 1.0f, 64}), c.image.rgb);
  }
}

TEST(GapFill, NeverDarkensAndKeepsWhatTheResultCarries) {
  Image image = noisy_sky(128, 96, 3);
  draw_dashed_arc(image, 1, 0, 12, 4);
  draw_dashed_arc(image, 0, 70, 12, 2);
  StackResult result = lighten_result(image);
  // The skipped frame and the cancelled flag are set to values a fresh result would not have, so a
  // fill that forgot to carry them over would fail below.
  result.skipped = {{7, LoadFailed{"bad file"}}};
  result.cancelled = true;
  const StackResult filled = fill_gaps(result, {0.2f, 0.8f, 16});
  const Samples& out = std::get<LightenValues>(filled.accumulator).values;
  ASSERT_EQ(out.size(), image.rgb.size());
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_GE(out[i], image.rgb[i]) << i;
  // Guards the loop above: a fill that did nothing would also darken nothing.
  EXPECT_NE(out, image.rgb);
  EXPECT_EQ(filled.frames, result.frames);
  EXPECT_EQ(filled.skipped, result.skipped);
  EXPECT_FALSE(filled.dark_brush.has_value());
  EXPECT_EQ(filled.frames_stacked, 3u);
  EXPECT_EQ(filled.width, 128u);
  EXPECT_EQ(filled.height, 96u);
  EXPECT_TRUE(filled.cancelled);
  // Rendering the filled result again gives the filled image itself.
  EXPECT_EQ(plain_samples(filled), out);
}

TEST(GapFill, StartsFromTheRenderedImageOfAnyMode) {
  Image image(48, 48, kSky);
  draw_dashed_arc(image, 0, 20, 12, 3);
  StackResult comet = lighten_result(image);
  // The same picture as floats, which hold all 16-bit values exactly. Amount 0 must then give the
  // plain render, and a real fill must match the one from the lighten result.
  comet.accumulator = CometValues{std::vector<float>(image.rgb.begin(), image.rgb.end())};
  EXPECT_EQ(filled_samples(comet, {0.0f, 0.0f, 8}), plain_samples(comet));
  EXPECT_EQ(filled_samples(comet, {0.01f, 1.0f, 4}),
            filled_samples(lighten_result(image), {0.01f, 1.0f, 4}));
}

// Ends of the options, each checked against the options they must act as.
TEST(GapFill, OptionEndsActAsTheirClampedValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Image image = noisy_sky(96, 80, 11);
  draw_dashed_arc(image, 1, 0, 12, 5);
  draw_dashed_arc(image, 0, 60, 14, 6);
  const StackResult result = lighten_result(image);
  const Samples unchanged = image.rgb;
  const GapFillOptions base{0.1f, 0.7f, 6};
  struct Case {
    const char* name;
    GapFillOptions options;
    GapFillOptions acts_as;  ///< amount 0 changes nothing
  };
  // Cases expected to change nothing are compared with amount 0. Threshold 1 belongs there because
  // a pixel must be brighter than the threshold and no sample exceeds 65535. NaN has its own cases
  // since it fails every ordering comparison, so a plain clamp would let it through.
  const Case cases[] = {
      {"length 0 as 1", {0.1f, 0.7f, 0}, {0.1f, 0.7f, 1}},
      {"length 1000 as 64", {0.1f, 0.7f, 1000}, {0.1f, 0.7f, 64}},
      {"largest length as 64", {0.1f, 0.7f, 0xffffffffu}, {0.1f, 0.7f, 64}},
      {"threshold 1 changes nothing", {1.0f, 1.0f, 6}, {0.1f, 0.0f, 6}},
      {"threshold above 1 changes nothing", {3.0f, 1.0f, 6}, {0.1f, 0.0f, 6}},
      {"infinite threshold changes nothing", {inf, 1.0f, 6}, {0.1f, 0.0f, 6}},
      {"negative threshold as 0", {-2.0f, 0.7f, 6}, {0.0f, 0.7f, 6}},
      {"threshold -inf as 0", {-inf, 0.7f, 6}, {0.0f, 0.7f, 6}},
      {"threshold NaN as 0", {nan, 0.7f, 6}, {0.0f, 0.7f, 6}},
      {"amount above 1 as 1", {0.1f, 5.0f, 6}, {0.1f, 1.0f, 6}},
      {"infinite amount as 1", {0.1f, inf, 6}, {0.1f, 1.0f, 6}},
      {"negative amount as 0", {0.1f, -1.0f, 6}, {0.1f, 0.0f, 6}},
      {"amount -inf as 0", {0.1f, -inf, 6}, {0.1f, 0.0f, 6}},
      {"amount NaN as 0", {0.1f, nan, 6}, {0.1f, 0.0f, 6}},
  };
  // These three checks give the table its meaning: amount 0 really is the unchanged image, the
  // base options do change it, and one step of length shows in the output. Without them the
  // equalities below could hold for a fill that ignores its options.
  EXPECT_EQ(filled_samples(result, {0.1f, 0.0f, 6}), unchanged);
  EXPECT_NE(filled_samples(result, base), unchanged);
  EXPECT_NE(filled_samples(result, {0.1f, 0.7f, 1}), filled_samples(result, {0.1f, 0.7f, 2}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filled_samples(result, c.options), filled_samples(result, c.acts_as));
  }
}

TEST(GapFill, ClampedOptions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  GapFillInputs in;
  // The threshold moves to the 16-bit scale, 0.5 × 65535 = 32767.5, while the amount stays a
  // fraction. The second call reuses the same inputs, so all three fields must be overwritten.
  clamp_gap_fill_options({0.5f, 0.25f, 0}, in);
  EXPECT_EQ(in.threshold, 32767.5f);
  EXPECT_EQ(in.amount, 0.25f);
  EXPECT_EQ(in.length, 1u);
  clamp_gap_fill_options({nan, nan, 65}, in);
  EXPECT_EQ(in.threshold, 0.0f);
  EXPECT_EQ(in.amount, 0.0f);
  EXPECT_EQ(in.length, 64u);
}

TEST(GapFill, OneThreadAndEightGiveTheSameBits) {
  // Sums of bright, structured tiles: a change in their order would show.
  Image image = noisy_sky(300, 190, 5);
  for (std::uint32_t y0 = 0; y0 < 150; y0 += 37) draw_dashed_arc(image, 1, y0, 12, 4);
  for (std::uint32_t y0 = 20; y0 < 190; y0 += 29) draw_dashed_arc(image, 0, y0, 15, 3);
  const StackResult result = lighten_result(image);
  std::vector<Samples> outs;
  for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    // The pool lives for one pass of the loop, so the fill below runs under this thread count
    // alone. Float addition depends on order, which is why the samples must match exactly.
    GlobalPool pool(threads);
    outs.push_back(filled_samples(result, {0.05f, 0.9f, 32}));
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_NE(outs[0], image.rgb);
}

// Step 6 written out per pixel, for the rows' way of rounding whole tiles at once.
Samples naive_rows(const GapFillInputs& in) {
  Samples out(in.image.begin(), in.image.end());
  // Tiles per row, rounded up so that a partial last tile counts: 300 pixels need 19.
  const std::uint32_t tx = (in.width + 15) / 16;
  for (std::uint32_t y = 0; y < in.height; ++y) {
    for (std::uint32_t x = 0; x < in.width; ++x) {
      const TileDirection& d = in.tiles[std::size_t{y / 16} * tx + x / 16];
      const std::size_t i = (std::size_t{y} * in.width + x) * 3;
      // Confidence exactly at 0.15 is still filled, while luminance exactly at the threshold is
      // not.
      if (d.confidence < 0.15f || in.luminance[i / 3] <= in.threshold) continue;
      float m[3] = {float(in.image[i]), float(in.image[i + 1]), float(in.image[i + 2])};
      for (std::uint32_t k = 1; k <= in.length; ++k) {
        // Each offset is multiplied out from k instead of summed step by step, which would gather
        // rounding error and could move a point across a half. With dx = 0.25 and k = 2, x = 10
        // samples 10.5 and 9.5, which round to 11 and 10.
        const float ox = static_cast<float>(k) * d.dx;
        const float oy = static_cast<float>(k) * d.dy;
        for (const float sign : {-1.0f, 1.0f}) {
          const auto at =
              nearest_pixel(float(x) + sign * ox, float(y) + sign * oy, in.width, in.height);
          // A point outside drops out alone; the opposite side and the other steps still count.
          if (!at) continue;
          // Reads the input image and not the output, so filled pixels do not feed their
          // neighbours and the order of pixels does not matter.
          for (std::size_t c = 0; c < 3; ++c) m[c] = std::max(m[c], float(in.image[*at * 3 + c]));
        }
      }
      for (std::size_t c = 0; c < 3; ++c) {
        const float own = in.image[i + c];
        // The outer maximum keeps float rounding in the blend from landing below the pixel's own
        // value.
        out[i + c] = round_to_u16(std::max(in.amount * m[c] + (1.0f - in.amount) * own, own));
      }
    }
  }
  return out;
}

TEST(GapFillRows, EveryDirectionSamplesThePixelsOfItsRoundedPoints) {
  const Image image = noisy_sky(64, 48, 9);
  std::vector<float> lum(std::size_t{64} * 48);
  // One channel stands in for luminance; both sides of the comparison get the same values, so it
  // need not be a true weighting.
  for (std::size_t i = 0; i < lum.size(); ++i) lum[i] = image.rgb[i * 3];
  // Twelve tiles: steps that meet halves exactly (0.25 × 2, 0.5 × 1, 0.3 × 5),
  // axis-aligned, and odd angles; one tile below the confidence floor.
  const std::vector<TileDirection> tiles = {
      {0.25f, 0.9682458f, 1.0f},
      {0.5f, 0.8660254f, 1.0f},
      {0.3f, 0.9539392f, 0.5f},
      {1.0f, 0.0f, 0.9f},
      {0.0f, -1.0f, 0.9f},
      {0.6f, -0.8f, 0.2f},
      {-0.70710677f, 0.70710677f, 0.3f},
      {0.123f, 0.9924f, 0.7f},
      {-0.9f, 0.43589f, 0.16f},
      {0.2f, 0.2f, 0.1f},
      {0.8f, 0.6f, 0.15f},
      {-0.38f, -0.925f, 1.0f},
  };
  for (const std::uint32_t length : {1u, 7u, 64u}) {
    SCOPED_TRACE(length);
    GapFillInputs in;
    in.image = image.rgb;
    in.luminance = lum;
    in.tiles = tiles;
    // Lies inside the range of the noise, so within one tile some pixels are filled and others are
    // passed over.
    in.threshold = 18000.0f;
    in.amount = 0.6f;
    in.length = length;
    in.width = 64;
    in.height = 48;
    // Starts at zero, which the noise cannot contain, so a row that failed to copy its unfilled
    // pixels would show. Each call gets just its own row's slice; row 2 starts at 2 × 64 × 3 =
    // 384.
    Samples got(image.rgb.size());
    for (std::uint32_t y = 0; y < 48; ++y) {
      fill_gaps_row(y, std::span<std::uint16_t>(got).subspan(std::size_t{y} * 64 * 3, 64 * 3), in);
    }
    EXPECT_EQ(got, naive_rows(in));
  }
}

// Points of the fills, far outside, NaN and on the halves.
TEST(PixelPosition, NearestPixelRoundsHalvesAwayAndRefusesWhatIsOutside) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x, y;
    std::optional<std::size_t> want;  ///< in a 10 × 4 image
  };
  // The index is y × 10 + x after rounding: (2.5, 1.5) becomes (3, 2), hence 23, and 9.5 becomes
  // 10, just outside. The value 4294967296 is 2^32, which would wrap to pixel 0 if cut to 32 bits
  // before the range check.
  const Case cases[] = {
      {0.0f, 0.0f, 0},           {-0.4999f, -0.4f, 0},   {0.5f, 0.0f, 1},   {2.4999f, 1.0f, 12},
      {2.5f, 1.5f, 23},          {9.4999f, 3.4999f, 39}, {9.5f, 0.0f, {}},  {0.0f, 3.5f, {}},
      {-0.5f, 0.0f, {}},         {0.0f, -0.5f, {}},      {nan, 0.0f, {}},   {0.0f, nan, {}},
      {inf, 0.0f, {}},           {0.0f, -inf, {}},       {1e30f, 1.0f, {}}, {-1e30f, 1.0f, {}},
      {4294967296.0f, 0.0f, {}}, {0x1p62f, 0.0f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(nearest_pixel(c.x, c.y, 10, 4), c.want);
  }
  EXPECT_EQ(round_half_away(-2.5f), -3);
  EXPECT_EQ(round_half_away(-2.4999f), -2);
  // At 2^23 + 1 floats are a whole unit apart, so adding 0.5 and truncating would give 8388610.
  EXPECT_EQ(round_half_away(8388609.0f), 8388609);
  EXPECT_EQ(round_half_away(-1e18f), static_cast<std::int64_t>(-1e18f));
}

TEST(GapFill, AWrongSizedAccumulatorIsABrokenInvariant) {
  StackResult result = lighten_result(Image(4, 4, 10));
  // The buffer holds 4 × 4 × 3 = 48 samples but the size now asks for 45. Since the buffer is too
  // large, not too small, only a check for equality catches it.
  result.width = 5;
  result.height = 3;
  EXPECT_THROW(fill_gaps(result, {0.0f, 1.0f, 4}), InvariantError);
}

}  // namespace gap_fill_tests
}  // namespace lumivane::core
