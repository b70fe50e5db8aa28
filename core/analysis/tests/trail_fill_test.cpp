// The trail fill over rows of points and images drawn here. Most rows lie
// on vertical lines, where a point's position along the line is its y
// exactly, so the distances of the rules hold to the last bit.

#include "core/analysis/trail_fill.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/tests/fill_images.hpp"
#include "core/stack_kernels.hpp"
#include "core/support/invariant.hpp"

namespace lumivane::core {
namespace trail_fill_tests {

using Samples = std::vector<std::uint16_t>;
using testing::Rgb;

// Low enough for the dim sides of a bridge to stand out: the weakest channel the tests paint is
// 4000, and 0.45 of it is 1800, still above 500.
constexpr std::uint16_t kSky = 500;
constexpr std::uint32_t kW = 40;
// Rows of points run down the columns, so the images are tall: the ramp test alone reaches row 328
// with its third frame (first dot at 280, four steps of 12).
constexpr std::uint32_t kH = 400;

struct Image : testing::Image {
  Image(std::uint32_t w, std::uint32_t h) : testing::Image(w, h, kSky) {}
};

// The 4 comes back as frames_stacked in KeepsWhatTheResultCarries, so the two have to change
// together.
StackResult lighten_result(const Image& image) { return testing::lighten_result(image, 4); }

// Runs the fill on a lighten result of the image and returns the outcome as an image, so tests can
// compare pixels before and after. The input image stays as drawn.
Image filled_image(const Image& image, const std::vector<DotChain>& rows) {
  const StackResult filled = apply_trail_fills(lighten_result(image), rows);
  EXPECT_FALSE(filled.dark_brush.has_value());
  Image out = image;
  // std::get throws if the accumulator holds another alternative, so a fill that returns something
  // other than LightenValues fails the calling test here.
  out.rgb = std::get<LightenValues>(filled.accumulator).values;
  return out;
}

// A row of points at column x and the given rows.
DotChain column_row(std::uint64_t frame, float x, const std::vector<float>& ys) {
  DotChain row;
  row.frame = frame;
  for (const float y : ys) row.points.emplace_back(x, y);
  return row;
}

std::vector<float> evenly(float first, float step, std::size_t count) {
  std::vector<float> ys;
  // Multiplies instead of adding the step up, so rounding errors do not build up along the row and
  // positions such as 10, 12, 14 are exact.
  for (std::size_t i = 0; i < count; ++i) ys.push_back(first + step * static_cast<float>(i));
  return ys;
}

// A group whose frames have their mean positions at `means`: three points
// per frame, 2 pixels apart, around each mean.
std::vector<DotChain> frames_at(const std::vector<float>& means, float x = 10.0f) {
  std::vector<DotChain> group;
  for (std::size_t f = 0; f < means.size(); ++f) {
    // The index serves as frame number, so equal means still belong to different frames. With
    // three points per frame, the mean is the middle point: for 60 the points are 58, 60 and 62.
    group.push_back(column_row(f, x, {means[f] - 2.0f, means[f], means[f] + 2.0f}));
  }
  return group;
}

TEST(TrailFill, BridgesTheDotsOfAStarLineWithAColourRamp) {
  constexpr Rgb kRed{30000, 10000, 4000};
  constexpr Rgb kGreen{10000, 30000, 4000};
  Image image(kW, kH);
  // Three frames of five dots each, 12 pixels apart; 82 pixels between frames.
  std::vector<DotChain> rows;
  for (std::uint64_t f = 0; f < 3; ++f) {
    // Frame 0 has dots at 20, 32, 44, 56 and 68, frame 1 starts at 150 and frame 2 at 280. The 82
    // px between frames are thus a gap like the 12 px ones, just longer.
    const float first = 20.0f + 130.0f * static_cast<float>(f);
    rows.push_back(column_row(f, 20.0f, evenly(first, 12.0f, 5)));
    for (const auto& [x, y] : rows.back().points) {
      image.set(20, static_cast<std::uint32_t>(y), f % 2 == 0 ? kRed : kGreen);
    }
  }
  // A pixel brighter than any bridge keeps its value.
  image.set(20, 100, {65535, 65535, 65535});
  const Image out = filled_image(image, rows);

  // Between frame 0's last dot (y 68) and frame 1's first (y 150): red fades to green.
  std::uint16_t last_red = 65535;
  std::uint16_t last_green = 0;
  // Starts and ends a few rows clear of the dots at 68 and 150, so it reads bridge pixels alone.
  // The start values 65535 and 0 let the first row pass; after it red may not rise and green may
  // not fall.
  for (std::uint32_t y = 72; y < 147; ++y) {
    SCOPED_TRACE(y);
    // The white pixel set above would break the falling red and the 0.45 ratio, so it is checked
    // separately after the loop.
    if (y == 100) continue;
    const Rgb centre = out.pixel(20, y);
    EXPECT_LE(centre[0], last_red);
    EXPECT_GE(centre[1], last_green);
    EXPECT_EQ(centre[2], 4000);
    last_red = centre[0];
    last_green = centre[1];
    // The sides carry 0.45 of the colour.
    for (const std::uint32_t x : {19u, 21u}) {
      EXPECT_NEAR(out.pixel(x, y)[0], 0.45f * static_cast<float>(centre[0]), 1.0f);
    }
    // Two columns from the centre nothing changes: a bridge is three pixels wide.
    EXPECT_EQ(out.pixel(18, y), image.pixel(18, y));
  }
  // Row 109 is halfway between 68 and 150, so red and green are both near (30000 + 10000) / 2 =
  // 20000. The ramp changes by about 20000 / 82 = 244 per row, so a tolerance of 300 allows a
  // shift of roughly one row.
  EXPECT_NEAR(out.pixel(20, 109)[0], 20000, 300);
  EXPECT_NEAR(out.pixel(20, 109)[1], 20000, 300);
  EXPECT_EQ(out.pixel(20, 100), (Rgb{65535, 65535, 65535}));
  // Inside a frame the 12-pixel gaps close in one colour.
  EXPECT_EQ(out.pixel(20, 26), kRed);
  // The fill may brighten samples but must not darken one, whichever channel or place. ASSERT
  // stops at the first failure instead of reporting thousands.
  for (std::size_t i = 0; i < out.rgb.size(); ++i) ASSERT_GE(out.rgb[i], image.rgb[i]) << i;
}

// The rule of one moving object, with the distances that decide it.
TEST(TrailFill, StraightGroupRules) {
  struct Case {
    const char* name;
    std::vector<DotChain> group;
    bool straight;
  };
  // The cases pin the limits by frame count. A single frame needs 12 points, counted over all its
  // rows. Two or three frames need steps of enough length in either direction: 50 passes, 40 does
  // not, even beside a step of 60. From the longer groups, a span of 300 passes and 280 fails,
  // though those five frames hold 15 points, so the point count does not rescue them. One step
  // back or one standstill is tolerated there.
  const Case cases[] = {
      {"one frame, 11 points", {column_row(0, 10.0f, evenly(0.0f, 5.0f, 11))}, false},
      {"one frame, 12 points", {column_row(0, 10.0f, evenly(0.0f, 5.0f, 12))}, true},
      {"one frame in two rows of 6",
       {column_row(3, 10.0f, evenly(0.0f, 5.0f, 6)), column_row(3, 10.0f, evenly(30.0f, 5.0f, 6))},
       true},
      {"two frames 40 apart", frames_at({0.0f, 40.0f}), false},
      {"two frames 50 apart", frames_at({0.0f, 50.0f}), true},
      {"two frames 60 apart", frames_at({0.0f, 60.0f}), true},
      {"two frames 60 apart backwards", frames_at({60.0f, 0.0f}), true},
      {"three frames, steps 60 and 60", frames_at({0.0f, 60.0f, 120.0f}), true},
      {"three frames, steps 60 and 40", frames_at({0.0f, 60.0f, 100.0f}), false},
      {"three frames, there and back", frames_at({0.0f, 60.0f, 0.0f}), true},
      {"five frames, one step back", frames_at({0.0f, 100.0f, 200.0f, 150.0f, 400.0f}), true},
      {"five frames, two steps back", frames_at({0.0f, 100.0f, 50.0f, 150.0f, 100.0f}), false},
      {"five frames, span under 300", frames_at({0.0f, 80.0f, 160.0f, 240.0f, 280.0f}), false},
      {"four frames, span 300", frames_at({0.0f, 100.0f, 200.0f, 300.0f}), true},
      {"four frames going down", frames_at({300.0f, 200.0f, 100.0f, 0.0f}), true},
      {"four frames, one standing still", frames_at({0.0f, 100.0f, 100.0f, 400.0f}), true},
      {"no line: one point", {column_row(0, 10.0f, {5.0f})}, false},
      {"no line: one place", {column_row(0, 10.0f, std::vector<float>(20, 5.0f))}, false},
      {"no points", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trail_group_is_straight(c.group), c.straight);
  }
}

// A row along the line with normal angle theta at distance rho.
DotChain row_on(float theta, float rho, std::uint64_t frame) {
  DotChain row;
  row.frame = frame;
  for (const float s : {0.0f, 10.0f, 20.0f, 30.0f}) {
    // The foot of the normal, rho * (cos, sin), plus s along the direction (-sin, cos). Every
    // point then satisfies x cos(theta) + y sin(theta) = rho, whatever s is.
    row.points.emplace_back(rho * std::cos(theta) - s * std::sin(theta),
                            rho * std::sin(theta) + s * std::cos(theta));
  }
  return row;
}

TEST(TrailFill, RowsOnOneLineAreGrouped) {
  using Groups = std::vector<std::vector<std::size_t>>;
  struct Case {
    const char* name;
    std::vector<DotChain> rows;
    Groups groups;
  };
  // A line has two descriptions, (theta, rho) and (theta ± pi, -rho). Angle 3.13 with -100 is the
  // same as about -0.012 with 100, only 0.022 from the first row's 0.01; with +100 it lies some
  // 200 px away on the other side. Grouping is transitive: offsets 100 and 116 are too far apart,
  // but both are 8 from 108.
  const Case cases[] = {
      {"opposite normals", {row_on(0.01f, 100.0f, 0), row_on(3.13f, -100.0f, 1)}, {{0, 1}}},
      {"opposite normals, other side",
       {row_on(0.01f, 100.0f, 0), row_on(3.13f, 100.0f, 1)},
       {{0}, {1}}},
      {"close angles and offsets", {row_on(0.5f, 100.0f, 0), row_on(0.54f, 108.0f, 1)}, {{0, 1}}},
      {"offsets 12 apart", {row_on(0.5f, 100.0f, 0), row_on(0.5f, 112.0f, 1)}, {{0}, {1}}},
      {"angles 0.07 apart", {row_on(0.5f, 100.0f, 0), row_on(0.57f, 100.0f, 1)}, {{0}, {1}}},
      {"joined through a third",
       {row_on(0.5f, 100.0f, 0), row_on(1.5f, 50.0f, 1), row_on(0.5f, 116.0f, 2),
        row_on(0.5f, 108.0f, 3)},
       {{0, 2, 3}, {1}}},
      {"rows without a line are left out",
       {column_row(0, 3.0f, {1.0f}), row_on(0.5f, 100.0f, 1), DotChain{}},
       {{1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared exactly, so order matters too: groups hold indices into the input rows, ascending,
    // and come in the order of their first row. Rows left out do not shift the indices of the
    // others.
    EXPECT_EQ(trail_groups(c.rows), c.groups);
  }
}

TEST(TrailFill, OnlyGapsOfFourToOneHundredSixtyPixelsAreBridged) {
  struct Case {
    float gap;
    bool bridged;
  };
  for (const Case& c :
       {Case{3.9f, false}, Case{4.0f, true}, Case{160.0f, true}, Case{160.5f, false}}) {
    SCOPED_TRACE(c.gap);
    Image image(kW, kH);
    // Eleven points 2 pixels apart (too close to bridge), then one more.
    std::vector<float> ys = evenly(10.0f, 2.0f, 11);
    // The twelfth point of the single frame, without which the row would not pass as straight and
    // no gap would be bridged. The last of the eleven lies at 30, so the gap is exactly c.gap.
    ys.push_back(30.0f + c.gap);
    for (const float y : ys)
      image.set(20, static_cast<std::uint32_t>(std::round(y)), {9000, 9000, 9000});
    const Image out = filled_image(image, {column_row(0, 20.0f, ys)});
    // For a gap of 4 this is row 32, for 160 row 110, both away from the painted dots. Both ends
    // have the same colour, so a bridge shows 9000 there with no ramp.
    const auto middle = static_cast<std::uint32_t>(30.0f + c.gap / 2.0f);
    EXPECT_EQ(out.pixel(20, middle)[0], c.bridged ? 9000 : kSky);
    // Row 11 lies between the points at 10 and 12, a gap below 4 px, and stays sky even when the
    // long gap is bridged.
    EXPECT_EQ(out.pixel(20, 11), image.pixel(20, 11));
  }
}

TEST(TrailFill, BridgesFollowTheGroupsLineNotTheRowsPoints) {
  Image image(kW, kH);
  // Twelve dots, 3 pixels wide, zig-zagging a pixel either side of column 20.
  DotChain row;
  for (std::size_t i = 0; i < 12; ++i) {
    const std::uint32_t x = i % 2 == 0 ? 19 : 21;
    const auto y = static_cast<std::uint32_t>(20 + 10 * i);
    // The points alternate between 19 and 21, but the 3 px dots cover 18..20 or 20..22, so column
    // 20 is lit in all of them and the line finds the full 8000 there.
    row.points.emplace_back(static_cast<float>(x), static_cast<float>(y));
    for (std::uint32_t dx = x - 1; dx <= x + 1; ++dx) image.set(dx, y, {8000, 8000, 8000});
  }
  const Image out = filled_image(image, {row});
  // From (19, 20) to (21, 30) a bridge through the points would put its
  // centre on (19, 22); the group's line, column 20, puts a side there.
  EXPECT_EQ(out.pixel(20, 22)[0], 8000);
  // 0.45 of 8000 is 3600, the value of a bridge's side.
  EXPECT_EQ(out.pixel(19, 22)[0], 3600);
  EXPECT_EQ(out.pixel(21, 28)[0], 3600);
  EXPECT_EQ(out.pixel(23, 25), image.pixel(23, 25));
  EXPECT_EQ(out.pixel(17, 25), image.pixel(17, 25));
}

TEST(TrailFill, RowsThatGiveNothingToDrawChangeNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Image image(kW, kH);
  for (std::uint32_t y = 0; y < kH; y += 7) image.set(20, y, {7000, 6000, 5000});
  struct Case {
    const char* name;
    std::vector<DotChain> rows;
  };
  // Floats near 1e9 are 64 apart, so a step of 128 keeps the twelve positions distinct. The gaps
  // are also short enough to bridge, which leaves the position itself as the reason nothing is
  // drawn.
  DotChain huge = column_row(0, 20.0f, evenly(1.0e9f, 128.0f, 12));
  DotChain far_away = column_row(0, 5000.0f, evenly(10.0f, 20.0f, 12));
  // The three columns of a bridge centred on -3 are -4..-2, so not even its side touches column 0.
  // Twelve points 20 px apart would otherwise be bridged.
  DotChain left = column_row(0, -3.0f, evenly(10.0f, 20.0f, 12));
  const Case cases[] = {
      {"no rows", {}},
      {"NaN points", {column_row(0, nan, evenly(10.0f, 20.0f, 12))}},
      {"a NaN among the points", {column_row(0, 20.0f, {10.0f, nan, 50.0f, 90.0f})}},
      {"infinite points", {column_row(0, inf, evenly(10.0f, 20.0f, 12))}},
      {"positions near 1e9", {huge}},
      {"a line beyond the right edge", {far_away}},
      {"a line left of the image", {left}},
      {"two frames moving too little", frames_at({100.0f, 130.0f}, 20.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filled_image(image, c.rows).rgb, image.rgb);
  }
}

TEST(TrailFill, KeepsWhatTheResultCarries) {
  Image image(8, 6);
  StackResult result = lighten_result(image);
  // A float accumulator instead of the lighten one: even with no rows to draw, the fill hands back
  // LightenValues, holding the same 16-bit samples that result_to_rgb16 gives.
  result.accumulator = CometValues{std::vector<float>(image.rgb.size(), 1234.4f)};
  result.skipped = {{2, LoadFailed{"bad"}}};
  result.cancelled = true;
  const StackResult filled = apply_trail_fills(result, {});
  const FreshSamples16 plain = result_to_rgb16(result);
  EXPECT_EQ(std::get<LightenValues>(filled.accumulator).values,
            Samples(plain.begin(), plain.end()));
  EXPECT_FALSE(filled.dark_brush.has_value());
  EXPECT_EQ(filled.frames, result.frames);
  EXPECT_EQ(filled.skipped, result.skipped);
  EXPECT_EQ(filled.frames_stacked, 4u);
  EXPECT_EQ(filled.width, 8u);
  EXPECT_EQ(filled.height, 6u);
  EXPECT_TRUE(filled.cancelled);
  // The samples still fit a width of 8, so the size no longer matches them; the call must throw
  // although there are no rows to fill.
  result.width = 9;
  EXPECT_THROW(apply_trail_fills(result, {}), InvariantError);
}

}  // namespace trail_fill_tests
}  // namespace lumivane::core
