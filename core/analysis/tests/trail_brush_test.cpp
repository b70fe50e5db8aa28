#include "core/analysis/trail_brush.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "core/support/invariant.hpp"
#include "core/tests/test_images.hpp"

namespace lumivane::core {
namespace trail_brush_tests {

using testing::even_sky;
using testing::pixel;
using testing::set_pixel;

constexpr std::uint32_t kW = 320;
constexpr std::uint32_t kH = 240;
constexpr std::uint16_t kSky = 1000;
constexpr std::uint16_t kStar = 30000;
constexpr std::uint16_t kTrail = 12000;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Dark sky with a few 3 × 3 stars, the same in every frame of the series;
// one of them lies just beside the trails the tests draw on row 100.
Frame starry_sky() {
  Frame f = even_sky(kW, kH, kSky);
  const std::pair<std::uint32_t, std::uint32_t> stars[] = {
      {80, 108}, {150, 60}, {200, 180}, {30, 30}, {130, 95}};
  for (const auto& [sx, sy] : stars) {
    for (std::uint32_t y = sy - 1; y <= sy + 1; ++y) {
      for (std::uint32_t x = sx - 1; x <= sx + 1; ++x) set_pixel(f, x, y, kStar);
    }
  }
  return f;
}

// Columns x0..x1 of rows y0..y1 (inclusive, cut to the frame) at `value`.
void draw_band(Frame& f, int x0, int x1, int y0, int y1, std::uint16_t value = kTrail) {
  for (int y = std::max(y0, 0); y <= std::min(y1, static_cast<int>(kH) - 1); ++y) {
    for (int x = std::max(x0, 0); x <= std::min(x1, static_cast<int>(kW) - 1); ++x) {
      set_pixel(f, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), value);
    }
  }
}

// The three rows 99..101 of a horizontal trail from column x0 to x1.
void draw_trail(Frame& f, int x0, int x1) { draw_band(f, x0, x1, 99, 101); }

// The pixels within `half` of the line through (ax, ay) and (bx, by),
// between its ends.
void draw_line(Frame& f, float ax, float ay, float bx, float by, float half) {
  const float dx = bx - ax;
  const float dy = by - ay;
  const float len = std::hypot(dx, dy);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const float px = static_cast<float>(x) - ax;
      const float py = static_cast<float>(y) - ay;
      const float along = (px * dx + py * dy) / len;
      const float across = std::abs(px * dy - py * dx) / len;
      if (along >= 0 && along <= len && across <= half) set_pixel(f, x, y, kTrail);
    }
  }
}

// A frame and three neighbours; the frame differs from them only by what
// the test draws into it.
struct Series {
  Frame frame = starry_sky();
  std::vector<Frame> others = {starry_sky(), starry_sky(), starry_sky()};

  std::vector<const Frame*> neighbours() const {
    std::vector<const Frame*> out;
    for (const Frame& f : others) out.push_back(&f);
    return out;
  }

  std::vector<Segment> brush(const std::vector<Stroke>& strokes) const {
    return segments_from_strokes(frame, neighbours(), strokes, TrailParams{});
  }
};

// Points 1 px apart from (x0, y) to (x1, y).
Stroke row_stroke(float x0, float x1, float y, float radius) {
  Stroke s;
  for (float x = x0; x <= x1; x += 1.0f) s.points.push_back({x, y});
  s.radius = radius;
  return s;
}

// A horizontal segment on row 100 covering columns x0..x1 within 1.5 px.
void expect_on_trail(const Segment& s, float x0, float x1, const char* name) {
  SCOPED_TRACE(name);
  EXPECT_TRUE(s.dotted);
  EXPECT_NEAR(s.y1, 100.0f, 0.25f);
  EXPECT_NEAR(s.y2, 100.0f, 0.25f);
  EXPECT_NEAR(std::min(s.x1, s.x2), x0, 1.5f);
  EXPECT_NEAR(std::max(s.x1, s.x2), x1, 1.5f);
}

TEST(TrailBrush, CropBrightnessTakesTheBrightestSampleOfEachPixelInTheBox) {
  Frame f = even_sky(4, 3, 0);
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      const auto base = static_cast<std::uint16_t>(10 * (y * 4 + x));
      // The largest sample moves from channel to channel.
      testing::Rgb v{base, base, base};
      v[(x + y) % 3] = static_cast<std::uint16_t>(base + 5);
      set_pixel(f, x, y, v);
    }
  }
  EXPECT_EQ(pixel(f, 1, 1)[2], 55);
  EXPECT_EQ(crop_brightness(f, {1, 1, 2, 2}), (std::vector<std::uint16_t>{55, 65, 95, 105}));
  EXPECT_EQ(crop_brightness(f, {0, 2, 4, 1}), (std::vector<std::uint16_t>{85, 95, 105, 115}));
  EXPECT_TRUE(crop_brightness(f, {4, 3, 0, 0}).empty());
  EXPECT_THROW(crop_brightness(f, {3, 0, 2, 1}), InvariantError);
  EXPECT_THROW(crop_brightness(f, {0, 1, 1, 3}), InvariantError);
  EXPECT_THROW(crop_brightness(f, {0xffffffffu, 0, 2, 1}), InvariantError);
}

struct RadiusCase {
  float radius;
  float width;
};

// The trail runs from column 40 to 160 and the stroke, 0.5 px below its
// middle, from 60 to 110: the segment covers the trail as far as the
// stroke reaches, 4 px more at each end, and lies on the trail's middle.
TEST(TrailBrush, AStrokeOverATrailGivesASegmentOnItAndOverEmptySkyNone) {
  const float max = std::numeric_limits<float>::max();
  const RadiusCase cases[] = {
      {2, 8},                 // the least width wins over twice the radius
      {4, 8},     {6, 10},    // three rows: 2 px spread + 8
      {120, 10},  {max, 10},  // the work box is the whole frame
      {kInf, 10},
  };
  Series trail;
  draw_trail(trail.frame, 40, 160);
  const Series empty;
  for (const RadiusCase& c : cases) {
    SCOPED_TRACE(c.radius);
    const std::vector<Stroke> strokes{row_stroke(60, 110, 100.5f, c.radius)};
    const auto segments = trail.brush(strokes);
    ASSERT_EQ(segments.size(), 1u);
    const float lo = std::max(40.0f, 60.0f - c.radius) - 4.0f;
    const float hi = std::min(160.0f, 110.0f + c.radius) + 4.0f;
    expect_on_trail(segments[0], lo, hi, "trail");
    EXPECT_FLOAT_EQ(segments[0].width, c.width);
    EXPECT_TRUE(empty.brush(strokes).empty());
  }
}

// A few pixels of a fourth row (less than a tenth of the candidates) do not
// widen the cut: the spread runs from the 10 % to the 90 % value across.
TEST(TrailBrush, TheWidthLeavesOutTheOutermostTenthAcross) {
  Series s;
  draw_trail(s.frame, 40, 160);
  draw_band(s.frame, 80, 84, 102, 102);
  const auto segments = s.brush({row_stroke(60, 110, 100.5f, 6)});
  ASSERT_EQ(segments.size(), 1u);
  expect_on_trail(segments[0], 50, 120, "trail with a few stray pixels");
  EXPECT_FLOAT_EQ(segments[0].width, 10.0f);
}

// A dab takes every pixel within its radius, the ones at exactly that
// distance too: row 100 from 196 to 204, 4 px more each way.
TEST(TrailBrush, ADabReachesExactlyItsRadius) {
  Series s;
  draw_trail(s.frame, 40, 260);
  const auto segments = s.brush({Stroke{{{200, 100}}, 4}});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_NEAR(std::min(segments[0].x1, segments[0].x2), 192.0f, 1e-3f);
  EXPECT_NEAR(std::max(segments[0].x1, segments[0].x2), 208.0f, 1e-3f);
  EXPECT_NEAR(segments[0].y1, 100.0f, 1e-3f);
  EXPECT_FLOAT_EQ(segments[0].width, 8.0f);
}

struct PiecesCase {
  const char* name;
  float stroke_end;
  int trail_x0;
  int trail_x1;
  std::vector<std::pair<float, float>> spans;
};

// A 150 px stroke of points 1 px apart is three pieces, 20..80, 80..140 and
// 140..170 (radius 6); each finds the trail within its own reach only. A
// stroke that ends where a piece closes has no third piece.
TEST(TrailBrush, ALongStrokeIsCutInPiecesSoOnlyWhereTheTrailCrossesIsTaken) {
  const PiecesCase cases[] = {
      {"trail along the whole stroke", 170, 0, 319, {{10, 90}, {70, 150}, {130, 180}}},
      {"trail under the last two pieces", 170, 100, 200, {{96, 150}, {130, 180}}},
      {"trail under the first piece only", 170, 30, 60, {{26, 64}}},
      {"a stroke ending as its second piece closes", 140, 0, 319, {{10, 90}, {70, 150}}},
  };
  for (const PiecesCase& c : cases) {
    SCOPED_TRACE(c.name);
    Series s;
    draw_trail(s.frame, c.trail_x0, c.trail_x1);
    const auto segments = s.brush({row_stroke(20, c.stroke_end, 100.5f, 6)});
    ASSERT_EQ(segments.size(), c.spans.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      expect_on_trail(segments[i], c.spans[i].first, c.spans[i].second, "piece");
    }
  }
}

TEST(TrailBrush, PiecesAndStrokesKeepTheirOrder) {
  Series s;
  draw_trail(s.frame, 0, 319);
  // The first stroke is painted right to left, the second lies further left.
  Stroke back = row_stroke(150, 250, 100.5f, 6);
  std::reverse(back.points.begin(), back.points.end());
  const std::vector<Stroke> strokes{back, row_stroke(20, 60, 100.5f, 6)};
  const auto segments = s.brush(strokes);
  ASSERT_EQ(segments.size(), 3u);
  expect_on_trail(segments[0], 180, 260, "first piece of the first stroke");
  expect_on_trail(segments[1], 140, 200, "its second piece");
  expect_on_trail(segments[2], 10, 70, "the second stroke");
  // The direction of the first stroke is kept: it runs from right to left.
  EXPECT_GT(segments[0].x1, segments[0].x2);
}

struct Dash {
  int x0;
  int x1;
  int y;
};

struct CountCase {
  const char* name;
  std::vector<Dash> dashes;
  std::size_t segments;
};

// Ten candidates at least, also within the band across (rows 95 and 106 are
// 11 px apart, further than the band's 8 px), over 5 px along at least.
TEST(TrailBrush, TooFewCandidatesOrTooShortARunGiveNoSegment) {
  const CountCase cases[] = {
      {"nine in a row", {{60, 68, 100}}, 0},
      {"ten in a row", {{60, 69, 100}}, 1},
      {"nine in each of two rows far apart", {{60, 68, 95}, {60, 68, 106}}, 0},
      {"twelve over 4 px along", {{60, 63, 99}, {60, 63, 100}, {60, 63, 101}}, 0},
      {"twelve over 5 px along", {{60, 65, 99}, {60, 65, 100}}, 1},
  };
  for (const CountCase& c : cases) {
    Series s;
    for (const Dash& d : c.dashes) draw_band(s.frame, d.x0, d.x1, d.y, d.y);
    EXPECT_EQ(s.brush({row_stroke(55, 100, 100.5f, 6)}).size(), c.segments) << c.name;
  }
}

struct ShiftCase {
  int dx;
  int dy;
  std::size_t neighbour;
  bool found;
};

// Only what changed between frames is taken: the same trail in any
// neighbour within 4 px in x and y hides it.
TEST(TrailBrush, ATrailAsBrightInANeighbourNearbyGivesNoSegment) {
  const ShiftCase cases[] = {
      {0, 0, 0, false}, {4, -4, 0, false}, {-3, 2, 1, false},
      {2, 4, 2, false}, {0, 6, 0, true},   {0, -7, 2, true},
  };
  const std::vector<Stroke> strokes{row_stroke(60, 110, 100.5f, 6)};
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dx << ", " << c.dy);
    Series s;
    draw_trail(s.frame, 40, 160);
    draw_band(s.others[c.neighbour], 40 + c.dx, 160 + c.dx, 99 + c.dy, 101 + c.dy);
    EXPECT_EQ(s.brush(strokes).size(), c.found ? 1u : 0u);
  }
}

// The neighbours are read 5 px beyond the stroke's reach, so their running
// maximum near the stroke's edge is the same as over the whole frame: a
// neighbour's trail 3 px beyond the reach still hides the frame's rows next
// to it, and only row 99 is left.
TEST(TrailBrush, NeighboursAreSeenBeyondTheStrokesReach) {
  Series s;
  draw_trail(s.frame, 40, 160);
  draw_band(s.others[0], 40, 160, 104, 106);
  const auto segments = s.brush({row_stroke(60, 110, 100.5f, 2)});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_NEAR(segments[0].y1, 99.0f, 1e-3f);
  EXPECT_NEAR(segments[0].y2, 99.0f, 1e-3f);
  EXPECT_FLOAT_EQ(segments[0].width, 8.0f);
}

struct GroupsCase {
  const char* name;
  std::pair<int, int> first;
  std::pair<int, int> second;
  std::pair<float, float> span;
};

// One piece from column 40 to 95 (radius 6, reaching 34..101).
TEST(TrailBrush, GroupsMoreThan24PxApartKeepOnlyTheLongerOne) {
  const GroupsCase cases[] = {
      {"the later group is longer", {40, 52}, {78, 110}, {74, 105}},
      {"the earlier group is longer", {20, 64}, {90, 110}, {30, 68}},
      {"a gap of 24 px or less joins them", {40, 52}, {76, 110}, {36, 105}},
      {"equal extents keep the earlier group", {40, 52}, {78, 90}, {36, 56}},
  };
  const std::vector<Stroke> strokes{row_stroke(40, 95, 100.5f, 6)};
  for (const GroupsCase& c : cases) {
    Series s;
    draw_trail(s.frame, c.first.first, c.first.second);
    draw_trail(s.frame, c.second.first, c.second.second);
    const auto segments = s.brush(strokes);
    ASSERT_EQ(segments.size(), 1u) << c.name;
    expect_on_trail(segments[0], c.span.first, c.span.second, c.name);
  }
}

// Two parallel trails 11 px apart under one stroke (radius 12, reaching
// both, away from the stars): the band across takes the one with more candidates, the upper one
// on ties, and the segment lies on it, not between them.
TEST(TrailBrush, TheBandAcrossHoldsTheMostCandidates) {
  const struct {
    int upper_x0;
    float y;
  } cases[] = {{170, 100.0f}, {200, 111.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upper_x0);
    Series s;
    draw_band(s.frame, c.upper_x0, 290, 99, 101);
    draw_band(s.frame, 170, 290, 110, 112);
    const auto segments = s.brush({row_stroke(190, 240, 105.5f, 12)});
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_NEAR(segments[0].y1, c.y, 1e-3f);
    EXPECT_NEAR(segments[0].y2, c.y, 1e-3f);
  }
}

// Dashes every 8 px along a piece reaching columns 39..101.
TEST(TrailBrush, DashesCoveringLessThan40PercentGiveNoSegment) {
  const std::vector<Stroke> strokes{row_stroke(45, 95, 100.5f, 6)};
  for (const int dash : {2, 4}) {
    SCOPED_TRACE(dash);
    Series s;
    for (int x = 40; x <= 100; x += 8) draw_trail(s.frame, x, x + dash - 1);
    const auto segments = s.brush(strokes);
    if (dash == 2) {
      EXPECT_TRUE(segments.empty());  // 16 positions over 57 px
      continue;
    }
    ASSERT_EQ(segments.size(), 1u);  // 32 positions over 59 px
    expect_on_trail(segments[0], 36, 103, "dashes of 4");
  }
}

struct EmptyCase {
  const char* name;
  std::vector<Stroke> strokes;
};

TEST(TrailBrush, StrokesWithNothingInsideTheFrameGiveNoSegment) {
  const float big = std::numeric_limits<float>::max();
  const EmptyCase cases[] = {
      {"no strokes", {}},
      {"a stroke without points", {Stroke{{}, 6}}},
      {"only points that are not finite", {Stroke{{{kNaN, 100}, {50, kInf}, {-kInf, 1}}, 6}}},
      {"left of the frame by more than radius + 5", {row_stroke(-30, -12, 100.5f, 6)}},
      {"below the frame", {row_stroke(50, 100, 252, 6)}},
      {"right of the frame", {row_stroke(340, 400, 100.5f, 6)}},
      {"huge coordinates", {Stroke{{{1e30f, 1e30f}, {-big, 100}, {big, -big}}, 6}}},
      // The work box reaches columns 0..3, but no pixel lies within the
      // radius of the points.
      {"outside by less than the margin", {row_stroke(-20, -8, 100.5f, 6)}},
  };
  Series s;
  draw_trail(s.frame, 0, 319);
  for (const EmptyCase& c : cases) EXPECT_TRUE(s.brush(c.strokes).empty()) << c.name;
}

TEST(TrailBrush, PointsOutsideTheFrameOrNotFiniteLeaveTheOtherPiecesAlone) {
  Series s;
  draw_trail(s.frame, 0, 319);
  const Stroke clean = row_stroke(60, 110, 100.5f, 6);
  const auto expected = s.brush({clean});
  ASSERT_EQ(expected.size(), 1u);

  Stroke dirty = clean;
  dirty.points.insert(dirty.points.begin() + 20, {kNaN, 100});
  dirty.points.insert(dirty.points.begin(), {kInf, kInf});
  dirty.points.push_back({110, kNaN});
  EXPECT_EQ(s.brush({dirty}), expected);

  const std::vector<Stroke> with_outside{row_stroke(-40, -10, 100.5f, 6), clean,
                                         Stroke{{{1e30f, 100}}, 6}};
  EXPECT_EQ(s.brush(with_outside), expected);
}

TEST(TrailBrush, WithoutANeighbourOfTheFramesSizeThereIsNoSegment) {
  Series s;
  draw_trail(s.frame, 40, 160);
  const std::vector<Stroke> strokes{row_stroke(60, 110, 100.5f, 6)};
  const Frame wider = even_sky(kW + 1, kH, kSky);
  const Frame shorter = even_sky(kW, kH - 1, kSky);
  const std::vector<const Frame*> other_sizes{&wider, &shorter};
  EXPECT_TRUE(segments_from_strokes(s.frame, {}, strokes, TrailParams{}).empty());
  EXPECT_TRUE(segments_from_strokes(s.frame, other_sizes, strokes, TrailParams{}).empty());
  // Beside one of the frame's size the others are left out.
  const std::vector<const Frame*> mixed{&wider, &s.others[0], &shorter};
  EXPECT_EQ(segments_from_strokes(s.frame, mixed, strokes, TrailParams{}).size(), 1u);
}

TEST(TrailBrush, OnlyBrightnessAboveTheTransientDeltaCounts) {
  Series s;
  draw_band(s.frame, 40, 160, 99, 101, kSky + 600);
  const std::vector<Stroke> strokes{row_stroke(60, 110, 100.5f, 6)};
  TrailParams params;
  for (const float delta : {500.0f, 599.0f, 600.0f, 900.0f, kNaN}) {
    params.transient_delta = delta;
    const auto segments = segments_from_strokes(s.frame, s.neighbours(), strokes, params);
    EXPECT_EQ(segments.size(), delta < 600.0f ? 1u : 0u) << delta;
  }
}

// A dab of one point (and a stroke shorter than 8 px) has no chord to
// trust: the direction comes from the candidates, here along a trail that
// climbs 1 px in 2.
TEST(TrailBrush, AShortPieceTakesItsDirectionFromTheCandidates) {
  Series s;
  draw_line(s.frame, 40, 40, 280, 160, 1.2f);
  // The candidates reach 20 px beyond the stroke each way, and the segment
  // 4 px beyond them.
  const std::pair<Stroke, float> cases[] = {
      {Stroke{{{120, 80}}, 20}, 48.0f},
      {Stroke{{{118, 78}, {122, 79}}, 20}, 52.0f},
  };
  for (const auto& [stroke, length] : cases) {
    const auto segments = s.brush({stroke});
    ASSERT_EQ(segments.size(), 1u);
    const Segment& g = segments[0];
    const float len = std::hypot(g.x2 - g.x1, g.y2 - g.y1);
    // Parallel to (2, 1) and centred on the line y = 20 + x / 2.
    EXPECT_NEAR(std::abs((g.x2 - g.x1) * 1.0f - (g.y2 - g.y1) * 2.0f) / len, 0.0f, 0.05f);
    const float cx = (g.x1 + g.x2) / 2;
    const float cy = (g.y1 + g.y2) / 2;
    EXPECT_NEAR(std::abs(cx - 2 * cy + 40) / std::sqrt(5.0f), 0.0f, 0.5f);
    EXPECT_NEAR(len, length, 2.0f);
    EXPECT_GE(g.width, 8.0f);
    EXPECT_LE(g.width, 16.0f);
  }
}

// Loader threads run the brush for several frames at once.
TEST(TrailBrush, ConcurrentCallsGiveTheSameSegments) {
  Series s;
  draw_trail(s.frame, 0, 319);
  const std::vector<Stroke> strokes{row_stroke(20, 300, 100.5f, 30)};
  const auto expected = s.brush(strokes);
  ASSERT_EQ(expected.size(), 5u);
  std::vector<std::vector<Segment>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = s.brush(strokes); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace trail_brush_tests
}  // namespace lumivane::core
