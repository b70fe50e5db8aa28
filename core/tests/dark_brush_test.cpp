/*
 * Checks a brush mask along its whole path: strokes are rasterized into a sparse list of pixels
 * and weights, frames are summed at those pixels, and the mean of the sums is blended into a
 * finished image. The rasterizer is held both to weights worked out by hand and to a slow
 * reference that measures each pixel of a stroke's box. The later steps start from small
 * hand-built states, so each can be tested without the one before it. Sums and means mean
 * something only together with the frame count, and a frame or image of another size must change
 * nothing.
 */
#include "core/dark_brush.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"

namespace lumivane::core {
namespace dark_brush_tests {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

Stroke stroke(std::vector<StrokePoint> points, float radius) {
  return Stroke{std::move(points), radius};
}

// The mask as the rule reads, without shortcuts: every pixel of each stroke's
// box, its distance to the nearest segment, the larger weight kept.
std::optional<DarkBrushState> reference_mask(const std::vector<Stroke>& strokes, std::uint32_t w,
                                             std::uint32_t h) {
  // Besides having no pixels, a zero size would make the unsigned w - 1 or h - 1 below wrap to
  // 4294967295.
  if (w == 0 || h == 0) return std::nullopt;
  std::vector<std::uint8_t> mask(std::size_t{w} * h, 0);
  for (const Stroke& s : strokes) {
    // Written as a negated comparison so that a NaN radius is skipped too; `radius <= 0` would let
    // it through.
    if (s.points.empty() || !(s.radius > 0)) continue;
    const float r = s.radius;
    // The soft edge is half the radius, held between 0.5 and 6 pixels: radius 4 gives 2, radius 20
    // gives 6 instead of 10, and radius 0.6 gives 0.5 instead of 0.3.
    const float soft = std::min(std::max(r * 0.5f, 0.5f), 6.0f);
    float lo_x = kInf, hi_x = -kInf, lo_y = kInf, hi_y = -kInf;
    for (const StrokePoint& p : s.points) {
      // fmin and fmax drop a NaN operand, so a bad coordinate leaves the box to the good ones. The
      // points (NaN, 10) and (10, NaN) still give the box centre (10, 10); it is their NaN
      // distances that keep them from marking anything.
      lo_x = std::fmin(lo_x, p.x);
      hi_x = std::fmax(hi_x, p.x);
      lo_y = std::fmin(lo_y, p.y);
      hi_y = std::fmax(hi_y, p.y);
    }
    // Coordinates may be infinite or as large as 1e30, where a plain cast to an integer is
    // undefined. The low edge has no upper clamp: a dot at y = 400 with radius 10 starts at row
    // 390, past the last row 99 of a 100-pixel image, and the loop is empty.
    const std::int64_t x0 =
        std::max<std::int64_t>(saturating_cast<std::int64_t>(std::floor(lo_x - r)), 0);
    // Clamping the high edge up to 0 means a stroke left of the image still visits column 0. With
    // x = -50 and radius 10 the distance there is at least 50, so the radius test below rejects
    // it.
    const std::int64_t x1 =
        std::clamp<std::int64_t>(saturating_cast<std::int64_t>(std::ceil(hi_x + r)), 0, w - 1);
    const std::int64_t y0 =
        std::max<std::int64_t>(saturating_cast<std::int64_t>(std::floor(lo_y - r)), 0);
    const std::int64_t y1 =
        std::clamp<std::int64_t>(saturating_cast<std::int64_t>(std::ceil(hi_y + r)), 0, h - 1);
    for (std::int64_t y = y0; y <= y1; ++y) {
      for (std::int64_t x = x0; x <= x1; ++x) {
        const float px = static_cast<float>(x);
        const float py = static_cast<float>(y);
        float d = kInf;
        if (s.points.size() == 1) {
          const float dx = px - s.points[0].x;
          const float dy = py - s.points[0].y;
          d = std::sqrt(dx * dx + dy * dy);
        }
        // Runs zero times for a single point, whose distance was taken above.
        for (std::size_t i = 0; i + 1 < s.points.size(); ++i) {
          const StrokePoint a = s.points[i];
          const StrokePoint b = s.points[i + 1];
          const float ex = b.x - a.x;
          const float ey = b.y - a.y;
          const float len2 = ex * ex + ey * ey;
          float t = 0.0f;
          // Two equal points give a length of 0; t then stays 0 and the distance is that to the
          // point itself, where dividing would give NaN. The clamp makes the ends round: for (10,
          // 10) to (30, 10), the pixel (33, 10) gets t = 1 and distance 3.
          if (len2 != 0.0f) t = std::clamp(((px - a.x) * ex + (py - a.y) * ey) / len2, 0.0f, 1.0f);
          const float dx = px - (a.x + t * ex);
          const float dy = py - (a.y + t * ey);
          // A segment with a NaN or infinite end yields a NaN distance, which fmin ignores, so the
          // other segments of the stroke still count. If none is usable, d stays infinite.
          d = std::fmin(d, std::sqrt(dx * dx + dy * dy));
        }
        // Negated so that a NaN distance, possible for a single NaN point, is rejected as well.
        if (!(d <= r)) continue;
        // Halves go up: at distance 3 with radius 4 the share is (4 - 3) / 2 = 0.5, and 127.5
        // becomes 128. With an infinite radius the quotient is infinite and the clamp brings it to
        // full weight.
        const auto g = round_half_up<std::uint8_t>(std::clamp((r - d) / soft, 0.0f, 1.0f) * 255.0f);
        std::uint8_t& m = mask[static_cast<std::size_t>(y * w + x)];
        m = std::max(m, g);
      }
    }
  }
  DarkBrushState dark_brush;
  // Walking the mask row by row yields strictly increasing indices, the order the result is
  // compared in. Pixels exactly at the radius have weight 0 and are left out here.
  for (std::size_t p = 0; p < mask.size(); ++p) {
    if (mask[p] == 0) continue;
    dark_brush.pixels.push_back(static_cast<std::uint32_t>(p));
    dark_brush.weights.push_back(mask[p]);
  }
  if (dark_brush.pixels.empty()) return std::nullopt;
  dark_brush.sums.assign(dark_brush.pixels.size() * 3, 0);
  dark_brush.width = w;
  dark_brush.height = h;
  return dark_brush;
}

// The weight at (x, y), 0 when the pixel is not masked.
int weight_at(const std::optional<DarkBrushState>& dark_brush, std::uint32_t x, std::uint32_t y) {
  if (!dark_brush) return 0;
  const std::uint32_t p = y * dark_brush->width + x;
  // Binary search, so it relies on the pixel list being sorted. The caller keeps x below the
  // mask's width; a larger x would land in the next row.
  const auto it = std::lower_bound(dark_brush->pixels.begin(), dark_brush->pixels.end(), p);
  if (it == dark_brush->pixels.end() || *it != p) return 0;
  return dark_brush->weights[static_cast<std::size_t>(it - dark_brush->pixels.begin())];
}

TEST(DarkBrushMask, WeightsFallLinearlyOverTheSoftEdge) {
  struct Case {
    std::string name;
    Stroke stroke;
    std::uint32_t x, y;
    int weight;
  };
  const Stroke dot = stroke({{10, 10}}, 4);  // s = 2
  const Case cases[] = {
      {"on the point", dot, 10, 10, 255},
      {"D = 2, inside the core", dot, 12, 10, 255},
      {"D = 3, half way through the soft edge", dot, 13, 10, 128},
      {"D = 4, at the radius", dot, 14, 10, 0},
      // Radius 20: s is capped at 6, so D = 17 weighs 3/6 (77 with s = 10).
      {"softness cap", stroke({{30, 30}}, 20), 47, 30, 128},
      {"softness cap, core", stroke({{30, 30}}, 20), 44, 30, 255},
      // Radius 0.6: s is raised to 0.5; D ≈ 0.3 weighs 0.6 (255 with s = 0.3).
      {"softness floor", stroke({{10.3f, 10}}, 0.6f), 10, 10, 153},
      {"segment, beside its middle", stroke({{10, 10}, {30, 10}}, 4), 20, 13, 128},
      {"segment, past its end", stroke({{10, 10}, {30, 10}}, 4), 33, 10, 128},
      {"polyline, near its second segment", stroke({{10, 10}, {30, 10}, {30, 40}}, 4), 32, 25, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Stroke> strokes{c.stroke};
    // Each case is rasterized alone, so no other stroke can raise the weight being read.
    EXPECT_EQ(weight_at(rasterize_dark_brush_mask(strokes, 100, 100), c.x, c.y), c.weight);
  }
}

TEST(DarkBrushMask, IsAnIncreasingPixelListWithZeroSums) {
  const std::vector<Stroke> strokes{stroke({{0.6f, 10.2f}}, 0.6f)};
  const auto dark_brush = rasterize_dark_brush_mask(strokes, 20, 15);
  ASSERT_TRUE(dark_brush);
  // Only (1, 10) lies within 0.6: D ≈ 0.447, weight (0.6 − 0.447) ÷ 0.5 × 255 ≈ 78.
  EXPECT_EQ(dark_brush->pixels, (std::vector<std::uint32_t>{10 * 20 + 1}));
  EXPECT_EQ(dark_brush->weights, (std::vector<std::uint8_t>{78}));
  EXPECT_EQ(dark_brush->sums, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(dark_brush->width, 20u);
  EXPECT_EQ(dark_brush->height, 15u);
  EXPECT_EQ(dark_brush->frames, 0u);

  const std::vector<Stroke> wide{stroke({{5, 5}, {15, 9}}, 3)};
  const auto many = rasterize_dark_brush_mask(wide, 20, 15);
  ASSERT_TRUE(many);
  // is_sorted accepts equal neighbours, so the adjacent_find check is what rules out a pixel
  // listed twice.
  EXPECT_TRUE(std::is_sorted(many->pixels.begin(), many->pixels.end()));
  EXPECT_EQ(std::adjacent_find(many->pixels.begin(), many->pixels.end()), many->pixels.end());
  EXPECT_EQ(many->sums.size(), many->pixels.size() * 3);
}

TEST(DarkBrushMask, StrokesThatMarkNothingGiveNoDarkBrushState) {
  struct Case {
    std::string name;
    std::vector<Stroke> strokes;
    std::uint32_t w = 100, h = 100;
  };
  const Case cases[] = {
      {"no strokes", {}},
      {"radius 0", {stroke({{10, 10}}, 0), stroke({{20, 20}, {30, 30}}, 0)}},
      {"negative radius", {stroke({{10, 10}}, -3)}},
      {"NaN radius", {stroke({{10, 10}}, kNan)}},
      {"no points", {stroke({}, 5)}},
      {"left of the image beyond the radius", {stroke({{-50, 10}, {-50, 90}}, 10)}},
      {"below the image", {stroke({{10, 400}}, 10)}},
      {"only NaN points", {stroke({{kNan, 10}, {10, kNan}}, 10)}},
      {"huge coordinates", {stroke({{1e30f, 1e30f}, {-1e30f, 1e30f}}, 10)}},
      {"zero width", {stroke({{0, 0}}, 10)}, 0, 10},
      {"zero height", {stroke({{0, 0}}, 10)}, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases get there in different ways: some strokes are skipped outright, some have a box
    // that misses the image, and others have pixels in their box but none within the radius. All
    // must end as no state, not as an empty one.
    EXPECT_EQ(rasterize_dark_brush_mask(c.strokes, c.w, c.h), std::nullopt);
  }
}

TEST(DarkBrushMask, TwoIdenticalPointsAreOnePoint) {
  const std::vector<Stroke> one{stroke({{17.25f, 11.5f}}, 5.5f)};
  // The segment between the two points has length 0, the case where projecting a pixel onto it
  // would divide by zero.
  const std::vector<Stroke> two{stroke({{17.25f, 11.5f}, {17.25f, 11.5f}}, 5.5f)};
  const auto a = rasterize_dark_brush_mask(one, 40, 30);
  ASSERT_TRUE(a);
  EXPECT_EQ(rasterize_dark_brush_mask(two, 40, 30), a);
}

TEST(DarkBrushMask, OverlappingStrokesKeepTheLargerWeight) {
  // (13, 10) is 3 from both points: 128 from each, 128 kept (not 255).
  const std::vector<Stroke> strokes{stroke({{10, 10}}, 4), stroke({{16, 10}}, 4)};
  const auto dark_brush = rasterize_dark_brush_mask(strokes, 40, 30);
  EXPECT_EQ(weight_at(dark_brush, 13, 10), 128);
  EXPECT_EQ(weight_at(dark_brush, 10, 10), 255);
  EXPECT_EQ(weight_at(dark_brush, 16, 10), 255);
  // A weaker stroke painted over a stronger one does not lower it.
  const std::vector<Stroke> reversed{stroke({{16, 10}}, 4), stroke({{10, 10}}, 4)};
  // The whole state is compared, so the order of the strokes may not show in any weight or index.
  EXPECT_EQ(rasterize_dark_brush_mask(reversed, 40, 30), dark_brush);
}

TEST(DarkBrushMask, MatchesTheWholeBoxReferenceOnRandomStrokes) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The ranges reach 30 pixels past each side of the 160 × 120 image, so strokes also start
    // outside it and cross its borders.
    std::uniform_real_distribution<float> xs(-30.0f, 190.0f);
    std::uniform_real_distribution<float> ys(-30.0f, 150.0f);
    std::uniform_real_distribution<float> step(-12.0f, 12.0f);
    std::uniform_real_distribution<float> radius(0.3f, 25.0f);
    std::uniform_int_distribution<int> count(1, 40);
    // One to three strokes; each then draws its own count of 1 to 40 points.
    std::vector<Stroke> strokes(static_cast<std::size_t>(count(rng) % 3 + 1));
    for (Stroke& s : strokes) {
      s.radius = radius(rng);
      StrokePoint p{xs(rng), ys(rng)};
      for (int i = count(rng); i > 0; --i) {
        s.points.push_back(p);
        // Short steps like a brush, sometimes a repeated point, sometimes a jump.
        if (i % 7 == 0) continue;
        p = i % 11 == 0 ? StrokePoint{xs(rng), ys(rng)}
                        : StrokePoint{p.x + step(rng), p.y + step(rng)};
      }
    }
    // Equality is exact, with no tolerance on the weights. Reordering the float arithmetic in the
    // reference can move a value across a rounding edge and fail this without any change in the
    // rasterizer.
    EXPECT_EQ(rasterize_dark_brush_mask(strokes, 160, 120), reference_mask(strokes, 160, 120));
  }
}

TEST(DarkBrushMask, MatchesTheReferenceAtTheEdgeOfThePerSegmentRange) {
  // Long, nearly flat segments across a very wide image, where float
  // distances carry the largest error the per-segment boxes must absorb.
  const std::uint32_t w = 262144;
  // Six rows keep the reference affordable: its box can span 262144 × 6 = 1572864 pixels, each
  // measured against three segments.
  const std::uint32_t h = 6;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> xs(-262144.0f, 262144.0f);
    std::uniform_real_distribution<float> ys(-4.0f, 10.0f);
    std::uniform_real_distribution<float> radius(0.3f, 3.0f);
    Stroke s;
    s.radius = radius(rng);
    // The braces fix the order of the two draws, x before y; as plain function arguments they
    // could be drawn in either order and a seed would not name one stroke.
    for (int i = 0; i < 4; ++i) s.points.push_back({xs(rng), ys(rng)});
    const std::vector<Stroke> strokes{s};
    EXPECT_EQ(rasterize_dark_brush_mask(strokes, w, h), reference_mask(strokes, w, h));
  }
}

TEST(DarkBrushMask, HostileValuesStayDefinedAndMatchTheReference) {
  struct Case {
    std::string name;
    Stroke stroke;
  };
  const Case cases[] = {
      {"a NaN point among good ones", stroke({{5, 5}, {kNan, 9}, {20, 12}, {25, 3}}, 3)},
      {"infinite radius", stroke({{5, 5}, {10, 9}}, kInf)},
      {"huge radius", stroke({{5, 5}}, 1e30f)},
      {"beyond the per-segment range", stroke({{-3e5f, 7}, {3e5f, 9}, {12, 3e5f}}, 4)},
      {"huge radius on a polyline", stroke({{1, 1}, {20, 2}, {3, 14}}, 3e38f)},
      {"infinite point", stroke({{5, 5}, {kInf, 5}, {9, 9}}, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Stroke> strokes{c.stroke};
    // Both sides may be empty. With the point (inf, 5) both segments give only NaN distances, so
    // nothing is marked although the box reaches the right border.
    EXPECT_EQ(rasterize_dark_brush_mask(strokes, 32, 24), reference_mask(strokes, 32, 24));
  }
  // An unbounded radius covers the whole image at full weight.
  const std::vector<Stroke> everything{stroke({{5, 5}, {10, 9}}, kInf)};
  const auto dark_brush = rasterize_dark_brush_mask(everything, 32, 24);
  ASSERT_TRUE(dark_brush);
  EXPECT_EQ(dark_brush->pixels.size(), 32u * 24u);
  EXPECT_EQ(dark_brush->weights, std::vector<std::uint8_t>(32 * 24, 255));
}

// A dark brush state over the given pixels of a w × h image, sums zero.
DarkBrushState dark_brush_over(std::uint32_t w, std::uint32_t h, std::vector<std::uint32_t> pixels,
                               std::vector<std::uint8_t> weights) {
  DarkBrushState dark_brush;
  dark_brush.width = w;
  dark_brush.height = h;
  // Must come before the move below, after which `pixels` no longer has a size to rely on.
  dark_brush.sums.assign(pixels.size() * 3, 0);
  dark_brush.pixels = std::move(pixels);
  dark_brush.weights = std::move(weights);
  return dark_brush;
}

Frame frame_of(std::uint32_t w, std::uint32_t h, std::uint16_t base) {
  std::vector<std::uint16_t> rgb(std::size_t{w} * h * 3);
  // Samples count up from the base, so channel c of pixel p is base + 3p + c and a sum shows which
  // sample it was read from.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint16_t>(base + i);
  return Frame(std::move(rgb), w, h, SourceFormat::Tiff);
}

TEST(AccumulateDarkBrush, SumsTheMaskedSamplesOfFramesOfTheMaskSize) {
  // The weights differ on purpose of the check: 255 and 9 must give plain sums alike, since the
  // weight acts only in the blend.
  DarkBrushState dark_brush = dark_brush_over(3, 2, {1, 5}, {255, 9});
  accumulate_dark_brush(dark_brush, frame_of(3, 2, 100));
  accumulate_dark_brush(dark_brush, frame_of(3, 2, 1000));
  // Pixel 1 holds samples 3..5, pixel 5 samples 15..17.
  EXPECT_EQ(dark_brush.sums, (std::vector<std::uint32_t>{1106, 1108, 1110, 1130, 1132, 1134}));
  EXPECT_EQ(dark_brush.frames, 2u);

  const DarkBrushState before = dark_brush;
  accumulate_dark_brush(dark_brush, frame_of(2, 3, 7));  // same pixel count, another size
  // Here indices 1 and 5 exist in the frame too, so reading them would go unnoticed without a
  // comparison of sizes.
  accumulate_dark_brush(dark_brush, frame_of(3, 3, 7));
  EXPECT_EQ(dark_brush, before);
}

TEST(AccumulateDarkBrush, SumsWrapLikeUnsigned32Bit) {
  DarkBrushState dark_brush = dark_brush_over(1, 1, {0}, {255});
  // 0xffffffff + 2 wraps to 1 and 0xfffffff0 + 0x20 to 0x10. A channel at 65535 in each frame
  // fills the 32 bits exactly after 65537 frames, so the wrap starts with the one after that.
  dark_brush.sums = {0xffffffffu, 0, 0xfffffff0u};
  accumulate_dark_brush(dark_brush, Frame({2, 3, 0x20}, 1, 1, SourceFormat::Png));
  EXPECT_EQ(dark_brush.sums, (std::vector<std::uint32_t>{1, 3, 0x10}));
}

TEST(DarkBrushMean, RoundedMeanOfTheSums) {
  DarkBrushState dark_brush = dark_brush_over(2, 1, {0, 1}, {255, 255});
  dark_brush.sums = {3, 4, 5, 0, 131070, 7};
  dark_brush.frames = 2;
  // Halves round up: 3 / 2 gives 2 and 5 / 2 gives 3, where rounding halves to even would give 2.
  EXPECT_EQ(dark_brush_mean(dark_brush, 0), (std::array<std::uint16_t, 3>{2, 2, 3}));
  EXPECT_EQ(dark_brush_mean(dark_brush, 1), (std::array<std::uint16_t, 3>{0, 65535, 4}));
  dark_brush.frames = 0;
  // With no frames there is no mean to divide out, so the call must throw instead of dividing by
  // zero.
  EXPECT_THROW((void)dark_brush_mean(dark_brush, 0), InvariantError);
}

// One dark brush pixel (index 1 of 2) with the means 40000, 0, 65535 after one frame.
DarkBrushState summed_dark_brush(std::uint8_t weight) {
  // Pixel 0 is left out of the mask so that the blend tests can also see an unmasked pixel keep
  // its value.
  DarkBrushState dark_brush = dark_brush_over(2, 1, {1}, {weight});
  dark_brush.sums = {40000, 0, 65535};
  dark_brush.frames = 1;
  return dark_brush;
}

TEST(BlendDarkBrush, SixteenBitValuesMoveTowardsTheMeanByTheWeight) {
  struct Case {
    std::uint8_t weight;
    std::vector<std::uint16_t> want;
  };
  const Case cases[] = {
      {255, {60000, 60000, 60000, 40000, 0, 65535}},
      // (127 × 60000 + 128 × 40000 + 127) ÷ 255 = 49961
      {128, {60000, 60000, 60000, 49961, 29882, 62778}},
      {1, {60000, 60000, 60000, 59922, 59765, 60022}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.weight});
    std::vector<std::uint16_t> image(6, 60000);
    // The 127 added before the division rounds to nearest: for weight 128 and mean 40000 the exact
    // value is 49960.78, which would be cut to 49960 without it.
    blend_dark_brush_rgb16(summed_dark_brush(c.weight), image);
    EXPECT_EQ(image, c.want);
  }
}

TEST(BlendDarkBrush, EightBitValuesUseTheMeansHighBytes) {
  // Means' high bytes 156, 0, 255; stacked byte 234 (60000 ÷ 256).
  std::vector<std::uint8_t> image(6, 234);
  blend_dark_brush_rgb8(summed_dark_brush(255), image);
  EXPECT_EQ(image, (std::vector<std::uint8_t>{234, 234, 234, 156, 0, 255}));
  // The blend writes in place, so the image is reset; otherwise the second blend would start from
  // the first one's result.
  std::fill(image.begin(), image.end(), 234);
  // (234 × 127 + 128 × 156 + 127) ÷ 255 = 195
  blend_dark_brush_rgb8(summed_dark_brush(128), image);
  EXPECT_EQ(image, (std::vector<std::uint8_t>{234, 234, 234, 195, 117, 245}));
}

TEST(BlendDarkBrush, NothingHappensBeforeAFrameOrForAnotherSize) {
  DarkBrushState unsummed = summed_dark_brush(255);
  // The sums stay filled, so only the frame count tells the blend that there is no mean yet.
  unsummed.frames = 0;
  std::vector<std::uint16_t> image16(6, 60000);
  std::vector<std::uint8_t> image8(6, 234);
  blend_dark_brush_rgb16(unsummed, image16);
  blend_dark_brush_rgb8(unsummed, image8);
  EXPECT_EQ(image16, std::vector<std::uint16_t>(6, 60000));
  EXPECT_EQ(image8, std::vector<std::uint8_t>(6, 234));

  // A buffer carries no width or height, only its length: the 2 × 1 mask expects 6 samples. In the
  // longer one pixel 1 would still fit, while in the shorter one writing it would run past the
  // end.
  std::vector<std::uint16_t> longer16(9, 60000);
  std::vector<std::uint8_t> shorter8(3, 234);
  blend_dark_brush_rgb16(summed_dark_brush(255), longer16);
  blend_dark_brush_rgb8(summed_dark_brush(255), shorter8);
  EXPECT_EQ(longer16, std::vector<std::uint16_t>(9, 60000));
  EXPECT_EQ(shorter8, std::vector<std::uint8_t>(3, 234));
}

}  // namespace dark_brush_tests
}  // namespace lumivane::core
