#include "core/analysis/scene_features.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/analysis/dot_chains.hpp"
#include "core/analysis/static_segments.hpp"

namespace lumivane::core {
namespace scene_features_tests {

using Lists = std::vector<std::vector<StarPoint>>;

StarPoint at(float x, float y) { return {x, y, 1000}; }

struct TransientCase {
  const char* name;
  Lists frames;
  Lists kept;
};

const TransientCase kTransientCases[] = {
    {"a place lit in three frames is the scene's",
     {{at(100, 100)}, {at(104, 103)}, {at(97, 99)}},
     {{}, {}, {}}},
    {"two frames alone are not",
     {{at(100, 100)}, {at(105, 100)}, {at(300, 200)}},
     {{at(100, 100)}, {at(105, 100)}, {at(300, 200)}}},
    {"10 px still counts",
     {{at(100, 100)}, {at(110, 100)}, {at(90, 100)}},
     {{}, {at(110, 100)}, {at(90, 100)}}},
    {"just beyond 10 px does not",
     {{at(100, 100)}, {at(110.01f, 100)}, {at(90, 100)}},
     {{at(100, 100)}, {at(110.01f, 100)}, {at(90, 100)}}},
    {"points of one other frame count once",
     {{at(100, 100)}, {at(101, 100), at(99, 100), at(100, 102)}, {}},
     {{at(100, 100)}, {at(101, 100), at(99, 100), at(100, 102)}, {}}},
    {"points of the frame itself never count",
     {{at(100, 100), at(101, 101), at(102, 102)}, {}, {}},
     {{at(100, 100), at(101, 101), at(102, 102)}, {}, {}}},
    {"a light crossing the sky is at a new place in every frame",
     {{at(100, 100), at(140, 100)}, {at(180, 100), at(220, 100)}, {at(260, 100), at(300, 100)}},
     {{at(100, 100), at(140, 100)}, {at(180, 100), at(220, 100)}, {at(260, 100), at(300, 100)}}},
    {"spots the frame's edge cuts",
     {{at(1.9f, 100), at(2, 100), at(397.1f, 50), at(397, 50), at(50, 297.1f), at(50, 1)}},
     {{at(2, 100), at(397, 50)}}},
    {"far-off and not-a-number places",
     {{at(std::numeric_limits<float>::quiet_NaN(), 5), at(3e30f, -3e30f)}, {at(3e30f, -3e30f)}},
     {{at(std::numeric_limits<float>::quiet_NaN(), 5)}, {}}},
};

bool same_points(const Lists& a, const Lists& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t f = 0; f < a.size(); ++f) {
    if (a[f].size() != b[f].size()) return false;
    for (std::size_t k = 0; k < a[f].size(); ++k) {
      const StarPoint& p = a[f][k];
      const StarPoint& q = b[f][k];
      const bool same_x = p.x == q.x || (std::isnan(p.x) && std::isnan(q.x));
      if (!same_x || p.y != q.y || p.flux != q.flux) return false;
    }
  }
  return true;
}

TEST(SceneTransients, TableOfCases) {
  for (const TransientCase& c : kTransientCases) {
    SCOPED_TRACE(c.name);
    Lists frames = c.frames;
    const std::vector<Size> sizes(frames.size(), Size{400, 300});
    drop_scene_transients(frames, sizes);
    EXPECT_TRUE(same_points(frames, c.kept));
  }
}

TEST(SceneTransients, EachFrameHasItsOwnEdge) {
  Lists frames = {{at(0, 0), at(1000, 1000)}, {at(0, 0)}, {at(400, 50)}};
  // Frame 0's size is not known, frame 1 has none listed, frame 2 is wider
  // than the others.
  const std::vector<Size> sizes = {{}};
  drop_scene_transients(frames, sizes);
  EXPECT_EQ(frames[0].size(), 2u);
  EXPECT_EQ(frames[1].size(), 1u);
  EXPECT_EQ(frames[2].size(), 1u);
  frames = {{at(400, 50)}, {at(400, 50)}};
  const std::vector<Size> narrow_and_wide = {{400, 300}, {800, 300}};
  drop_scene_transients(frames, narrow_and_wide);
  EXPECT_TRUE(frames[0].empty());  // on its right edge
  EXPECT_EQ(frames[1].size(), 1u);
}

// Stars coming out from behind a row of trees light the same stretch of
// the horizon frame after frame, in a line a dot-chain search takes for a
// satellite; a strobe that crosses the sky once is still found.
TEST(SceneTransients, ATreeLineMakesNoChainAndAStrobeStaysFound) {
  constexpr std::size_t kFrames = 12;
  Lists frames(kFrames);
  for (std::size_t f = 0; f < kFrames; ++f) {
    for (int k = 0; k < 16; ++k) {
      // The tree tops stand at fixed places; each frame some of them let a
      // star through, a little off the place of the frame before.
      if ((static_cast<std::size_t>(k) + f) % 3 == 0) continue;
      const float jitter = static_cast<float>((k * 7 + static_cast<int>(f) * 3) % 5) - 2.0f;
      frames[f].push_back(
          at(60.0f + 90.0f * static_cast<float>(k) + jitter, 700.0f + 0.5f * jitter));
    }
  }
  for (int k = 0; k < 14; ++k) {
    frames[5].push_back(
        at(150.0f + 45.0f * static_cast<float>(k), 300.0f - 3.0f * static_cast<float>(k)));
  }
  const TrailParams params;
  const auto chains_in = [&](const Lists& lists, std::size_t f) {
    return detect_dot_chains(lists[f], f, params);
  };
  ASSERT_FALSE(chains_in(frames, 2).empty());  // the horizon, before the filter

  drop_scene_transients(frames, std::vector<Size>(kFrames, Size{1600, 1067}));
  for (std::size_t f = 0; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    const std::vector<FittedChain> chains = chains_in(frames, f);
    if (f != 5) {
      EXPECT_TRUE(chains.empty());
      continue;
    }
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains[0].dots, 14u);
    EXPECT_LT(chains[0].segment.y1, 310.0f);
  }
}

Segment line(float x1, float y1, float x2, float y2, float width = 14, bool dotted = true) {
  return {x1, y1, x2, y2, width, dotted};
}

struct ClipCase {
  const char* name;
  Segment in;
  std::optional<Segment> out;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A frame of 101 × 51 pixels: pixel centres 0..100 by 0..50.
const ClipCase kClipCases[] = {
    {"inside, unchanged", line(10.3f, 5.7f, 90.1f, 44.9f), line(10.3f, 5.7f, 90.1f, 44.9f)},
    {"on the edges, unchanged", line(0, 0, 100, 50), line(0, 0, 100, 50)},
    {"out on the left", line(-100, 10, 50, 40), line(0, 30, 50, 40)},
    {"out on the right, reversed", line(150, 20, 50, 20, 8, false),
     line(100, 20, 50, 20, 8, false)},
    {"out at both ends", line(-50, 25, 150, 25), line(0, 25, 100, 25)},
    {"across a corner", line(-10, 40, 20, 70), line(0, 50, 0, 50)},
    {"through top and bottom", line(50, -50, 50, 100), line(50, 0, 50, 50)},
    {"wholly outside", line(-50, -10, -1, -10), std::nullopt},
    {"beside the frame along an edge", line(10, 51, 90, 51), std::nullopt},
    {"a point outside", line(200, 20, 200, 20), std::nullopt},
    {"a point inside", line(20, 20, 20, 20), line(20, 20, 20, 20)},
    {"not a number, unchanged", line(kNaN, 10, 500, 10), line(kNaN, 10, 500, 10)},
};

TEST(ClipToFrame, TableOfCases) {
  for (const ClipCase& c : kClipCases) {
    SCOPED_TRACE(c.name);
    const std::optional<Segment> got = clip_to_frame(c.in, 101, 51);
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (!got) continue;
    if (std::isnan(c.out->x1)) {
      EXPECT_TRUE(std::isnan(got->x1));
      EXPECT_EQ(got->x2, c.out->x2);
      continue;
    }
    EXPECT_FLOAT_EQ(got->x1, c.out->x1);
    EXPECT_FLOAT_EQ(got->y1, c.out->y1);
    EXPECT_FLOAT_EQ(got->x2, c.out->x2);
    EXPECT_FLOAT_EQ(got->y2, c.out->y2);
    EXPECT_EQ(got->width, c.out->width);
    EXPECT_EQ(got->dotted, c.out->dotted);
  }
  // Without a frame size nothing is known to be outside.
  EXPECT_EQ(clip_to_frame(line(-50, -10, -1, -10), 0, 0), line(-50, -10, -1, -10));
}

// Track points along a stretch of a row, one per pixel, three rows thick.
std::vector<TrackPoint> lit_row(std::uint16_t x0, std::uint16_t x1, std::uint16_t y) {
  std::vector<TrackPoint> out;
  for (std::uint16_t x = x0; x <= x1; ++x) {
    for (std::uint16_t dy = 0; dy < 3; ++dy)
      out.push_back({x, static_cast<std::uint16_t>(y + dy), 900});
  }
  return out;
}

TEST(FrameShows, NeedsADozenPointsWithinHalfTheWidth) {
  const Segment s = line(100, 100, 300, 100, 14);
  EXPECT_TRUE(frame_shows(s, lit_row(150, 161, 99)));    // along 12 px
  EXPECT_FALSE(frame_shows(s, lit_row(150, 160, 99)));   // along 11 px
  EXPECT_FALSE(frame_shows(s, lit_row(150, 153, 99)));   // a star's 12 points
  EXPECT_FALSE(frame_shows(s, lit_row(150, 160, 108)));  // beside the band
  EXPECT_FALSE(frame_shows(s, lit_row(310, 330, 99)));   // beyond its end
  EXPECT_FALSE(frame_shows(s, {}));
  EXPECT_FALSE(frame_shows(line(100, 100, 300, 100, kNaN), lit_row(150, 160, 99)));
  EXPECT_FALSE(frame_shows(line(150, 100, 150, 100), lit_row(140, 160, 99)));  // no length
}

using Tagged = std::vector<std::vector<TaggedSegment>>;

TEST(SettleFrameSegments, PredictionsNeedLightAndTheSceneIsNoTrail) {
  constexpr std::size_t kFrames = 8;
  const Segment wire = line(0, 800, 1599, 780, 10, false);
  Tagged lists(kFrames);
  std::vector<std::vector<TrackPoint>> points(kFrames);
  for (std::size_t f = 0; f < kFrames; ++f) lists[f].push_back({wire, SegmentOrigin::Detector});
  // A plane in frames 3 and 4, predicted one frame further on each side,
  // where only frame 5 holds light.
  const Segment plane3 = line(100, 100, 700, 200, 10, false);
  const Segment plane4 = line(750, 208, 1350, 308, 10, false);
  lists[3].push_back({plane3, SegmentOrigin::Detector});
  lists[4].push_back({plane4, SegmentOrigin::Detector});
  lists[2].push_back({line(-500, 0, 100, 100), SegmentOrigin::Gap});
  lists[5].push_back({line(1350, 308, 1950, 408), SegmentOrigin::Track});
  points[5] = lit_row(1360, 1380, 310);
  // A predicted piece that sticks out of the frame keeps its inner part.
  Segment clipped = line(1350, 308, 1599, 349.5f);

  settle_frame_segments(lists, points, std::vector<Size>(kFrames, Size{1600, 1067}));
  Tagged expected(kFrames);
  expected[3] = {{plane3, SegmentOrigin::Detector}};
  expected[4] = {{plane4, SegmentOrigin::Detector}};
  expected[5] = {{clipped, SegmentOrigin::Track}};
  ASSERT_EQ(lists.size(), kFrames);
  for (std::size_t f = 0; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    ASSERT_EQ(lists[f].size(), expected[f].size());
    for (std::size_t k = 0; k < lists[f].size(); ++k) {
      EXPECT_EQ(lists[f][k].origin, expected[f][k].origin);
      EXPECT_FLOAT_EQ(lists[f][k].segment.x2, expected[f][k].segment.x2);
      EXPECT_FLOAT_EQ(lists[f][k].segment.y2, expected[f][k].segment.y2);
    }
  }

  // A stacking run's own filter finds nothing more to drop.
  std::vector<std::vector<Segment>> again(kFrames);
  for (std::size_t f = 0; f < kFrames; ++f) {
    for (const TaggedSegment& t : lists[f]) again[f].push_back(t.segment);
  }
  const std::vector<std::vector<Segment>> before = again;
  drop_static_segments(again);
  EXPECT_EQ(again, before);
}

// A frame that lost the light between frames that show it keeps its
// predicted pieces; one beyond them, or off their line, does not.
TEST(SettleFrameSegments, APredictionBetweenSeenPiecesOfItsLineStays) {
  struct Case {
    const char* name;
    std::size_t frame;
    Segment piece;
    bool kept;
  };
  const Segment predicted = line(700, 200, 900, 240);
  const Case cases[] = {
      {"between the pieces, two and one frames away", 4, predicted, true},
      {"beyond the last piece", 8, predicted, false},
      {"before the first piece", 1, predicted, false},
      {"between them but across their line", 4, line(800, 100, 810, 400), false},
      {"between them but beside their line", 4, line(700, 240, 900, 280), false},
      // Frame 5's piece runs from 1000 to 1400: the light was there later.
      {"between them where a later piece lies", 4, line(1050, 270, 1350, 330), false},
      {"between them, a later piece covering a little of it", 4, line(850, 230, 1100, 280), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tagged lists(10);
    lists[2].push_back({line(100, 80, 500, 160, 10, false), SegmentOrigin::Detector});
    lists[5].push_back({line(1000, 260, 1400, 340, 10, false), SegmentOrigin::Tail});
    lists[7].push_back({line(1450, 350, 1500, 360), SegmentOrigin::Gap});  // predicted, unseen
    lists[c.frame].push_back({c.piece, SegmentOrigin::Gap});
    settle_frame_segments(lists, {}, std::vector<Size>(10, Size{1600, 1067}));
    const bool found = std::any_of(lists[c.frame].begin(), lists[c.frame].end(),
                                   [&](const TaggedSegment& t) { return t.segment == c.piece; });
    EXPECT_EQ(found, c.kept);
    EXPECT_TRUE(lists[7].empty());  // nothing seen beyond frame 5
  }
}

// A star that crosses the frame's edge shows more or less of itself from
// frame to frame; that light shows no trail, however near its line.
TEST(SettleFrameSegments, LightAtTheFramesEdgeShowsNoPrediction) {
  struct Case {
    const char* name;
    std::uint16_t x0;  // lit points: x0 .. x0 + 11, rows 500 .. 502
    bool kept;
  };
  const Case cases[] = {
      {"inside the frame", 1586, true},
      {"touching the right edge", 1588, false},
      {"at the left edge", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Segment piece = line(c.x0 > 800 ? 1400 : 0, 501, c.x0 > 800 ? 1599 : 200, 501);
    Tagged lists(3);
    lists[1].push_back({piece, SegmentOrigin::Track});
    std::vector<std::vector<TrackPoint>> points(3);
    points[1] = lit_row(c.x0, static_cast<std::uint16_t>(c.x0 + 11), 500);
    settle_frame_segments(lists, points, std::vector<Size>(3, Size{1600, 1067}));
    EXPECT_EQ(lists[1].size(), c.kept ? 1u : 0u);
  }
}

// Where another trail of the frame crosses a predicted piece's line, the
// light at the crossing is that trail's: it neither shows the piece nor
// lets the piece bridge a later frame.
TEST(SettleFrameSegments, LightOfACrossingTrailShowsNoPrediction) {
  struct Case {
    const char* name;
    Segment other;                  // a seen piece of frame 1
    std::vector<TrackPoint> light;  // frame 1's points
    bool kept;
  };
  const Segment across = line(600, 300, 600, 700, 10, false);
  std::vector<TrackPoint> crossing_and_own = lit_row(590, 605, 500);
  for (const TrackPoint& p : lit_row(800, 811, 500)) crossing_and_own.push_back(p);
  const Case cases[] = {
      {"light only where a trail crosses", across, lit_row(590, 605, 500), false},
      {"light of its own beside the crossing", across, crossing_and_own, true},
      {"light of a seen piece on its own line", line(300, 501, 700, 501, 10, false),
       lit_row(590, 605, 500), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Segment predicted = line(400, 501, 900, 501);
    Tagged lists(5);
    lists[1] = {{c.other, SegmentOrigin::Detector}, {predicted, SegmentOrigin::Track}};
    // Frame 3 follows on the line; frame 2 between them is bridged only if
    // frame 1's piece was seen.
    lists[2] = {{line(950, 501, 1400, 501), SegmentOrigin::Gap}};
    lists[3] = {{line(1450, 501, 1599, 501, 10, false), SegmentOrigin::Detector}};
    std::vector<std::vector<TrackPoint>> points(5);
    points[1] = c.light;
    settle_frame_segments(lists, points, std::vector<Size>(5, Size{1600, 1067}));
    EXPECT_EQ(lists[1].size(), c.kept ? 2u : 1u);
    EXPECT_EQ(lists[2].size(), c.kept ? 1u : 0u);
  }
}

// An edge of the scene (a horizon, tree tops) looks alike in every frame, so
// where the frame was compared with its neighbours and nothing outshone
// them along a line finder's piece, the piece is no passing light; the
// pieces that planning predicted from it go with it.
TEST(SettleFrameSegments, AComparedFrameKeepsALineOnlyWhereItsLightPassed) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> compared;
    std::vector<TrackPoint> light;  // frame 1's points
    bool kept;
  };
  const Case cases[] = {
      {"compared, dark along the line", {1, 1, 1, 1, 1}, {}, false},
      {"compared, lit along the line", {1, 1, 1, 1, 1}, lit_row(500, 511, 400), true},
      {"compared, lit at one place only", {1, 1, 1, 1, 1}, lit_row(500, 505, 400), false},
      {"not compared", {1, 0, 1, 1, 1}, {}, true},
      {"no comparison given", {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tagged lists(5);
    lists[1] = {{line(300, 401, 800, 401, 10, false), SegmentOrigin::Detector}};
    lists[2] = {{line(850, 401, 1200, 401), SegmentOrigin::Gap}};
    lists[3] = {{line(1250, 401, 1500, 401, 10, false), SegmentOrigin::Detector}};
    std::vector<std::vector<TrackPoint>> points(5);
    points[1] = c.light;
    points[3] = lit_row(1300, 1311, 400);
    settle_frame_segments(lists, points, std::vector<Size>(5, Size{1600, 1067}), nullptr,
                          c.compared);
    EXPECT_EQ(lists[1].size(), c.kept ? 1u : 0u);
    EXPECT_EQ(lists[2].size(), c.kept ? 1u : 0u);  // bridged only from a seen piece
    EXPECT_EQ(lists[3].size(), 1u);
  }
}

// A frame's track features as the floor reads them: a sky of 1000 and,
// when given, a wire 9000 bright on rows 47..53 (its 6 px dilation) and a
// plane's light on rows 17..23 from x 20 to 180.
TrackFeatures floor_frame(bool wire, bool plane, std::uint32_t width = 200) {
  constexpr std::uint32_t kHeight = 100;
  TrackFeatures f;
  f.width = width;
  f.height = kHeight;
  f.max_r6.assign(std::size_t{width} * kHeight, 1000);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if (wire && y >= 47 && y <= 53) f.max_r6[std::size_t{y} * width + x] = 9000;
      if (plane && y >= 17 && y <= 23 && x >= 20 && x <= 180) {
        f.max_r6[std::size_t{y} * width + x] = 6000;
      }
    }
  }
  return f;
}

TEST(SeriesFloor, HoldsWhatEveryFrameShowsAtOnePlace) {
  struct Case {
    const char* name;
    std::size_t frames;    // each with the wire; frame 2 also holds the plane
    bool wire_everywhere;  // false: frame 1 lacks the wire
    Segment piece;
    bool held;
    // Widths of frames of another size, without the wire, added before and
    // after the series' frames.
    std::vector<std::uint32_t> odd_first = {};
    std::vector<std::uint32_t> odd_last = {300};
  };
  const Segment on_wire = line(0, 50, 199, 50, 10, false);
  const Case cases[] = {
      {"the wire", 6, true, on_wire, true},
      {"the wire, five frames", 5, true, on_wire, true},
      {"four frames tell nothing", 4, true, on_wire, false},
      {"a wire missing from one frame", 6, false, on_wire, false},
      {"the plane of one frame", 6, true, line(20, 20, 180, 20, 10, false), false},
      {"beside the wire", 6, true, line(0, 80, 199, 80, 10, false), false},
      {"across the wire", 6, true, line(100, 0, 100, 99, 10, false), false},
      {"a third on the wire", 6, true, line(130, 50, 330, 50, 10, false), false},
      {"no length", 6, true, line(50, 50, 50, 50, 10, false), false},
      {"an odd frame first", 6, true, on_wire, true, {300}, {}},
      {"an odd frame first, five frames", 5, true, on_wire, true, {300}, {}},
      {"an odd frame first and last", 6, true, on_wire, true, {300}, {300}},
      {"an odd frame first, the plane", 6, true, line(20, 20, 180, 20, 10, false), false, {300}},
      {"an odd frame first, a wire missing from one frame", 6, false, on_wire, false, {300}},
      {"two odd sizes first", 6, true, on_wire, true, {300, 250}, {}},
      {"more frames of another size make it the series'",
       5,
       true,
       on_wire,
       false,
       {300, 300, 300},
       {300, 300, 300}},
      {"the series' size after more odd sizes than keep a floor",
       6,
       true,
       on_wire,
       false,
       {300, 250, 220},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeriesFloor floor(500);
    for (const std::uint32_t w : c.odd_first) floor.add(floor_frame(false, false, w));
    for (std::size_t f = 0; f < c.frames; ++f) {
      floor.add(floor_frame(c.wire_everywhere || f != 1, f == 2));
    }
    for (const std::uint32_t w : c.odd_last) floor.add(floor_frame(false, false, w));
    EXPECT_EQ(floor.holds(c.piece), c.held);
  }
}

// floor_frame's values made multiples of 257, and when `narrow` stored as a
// JPEG frame's features store them: value / 257 in a byte.
TrackFeatures exact_floor_frame(bool wire, bool plane, bool narrow) {
  TrackFeatures f = floor_frame(wire, plane);
  for (std::uint16_t& v : f.max_r6) v = static_cast<std::uint16_t>(v / 257 * 257);
  if (!narrow) return f;
  const FeatureImage wide = std::move(f.max_r6);
  f.narrow = true;
  f.max_r6.assign(TrackFeatures::image_words(wide.size(), true), 0);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    TrackFeatures::bytes_of(f.max_r6)[i] = static_cast<std::uint8_t>(wide[i] / 257);
  }
  return f;
}

TEST(SeriesFloor, NarrowFramesAndMixesHoldWhatTheirWideValuesHold) {
  const Segment pieces[] = {line(0, 50, 199, 50, 10, false), line(20, 20, 180, 20, 10, false),
                            line(0, 80, 199, 80, 10, false), line(100, 0, 100, 99, 10, false)};
  const bool wanted[] = {true, false, false, false};
  // Which of six frames are narrow, the first (which the floor copies) or not.
  for (const char* narrow : {"nnnnnn", "wwwwww", "nwnwnw", "wnwnwn", "nnnwww"}) {
    SCOPED_TRACE(narrow);
    SeriesFloor floor(500);
    for (std::size_t f = 0; f < 6; ++f)
      floor.add(exact_floor_frame(true, f == 2, narrow[f] == 'n'));
    for (std::size_t k = 0; k < std::size(pieces); ++k) {
      EXPECT_EQ(floor.holds(pieces[k]), wanted[k]) << "piece " << k;
    }
  }
  // A plane in every frame but one, narrow or wide, leaves no floor: the
  // frame without it sets the minimum.
  for (const bool narrow_gap : {false, true}) {
    SeriesFloor floor(500);
    for (std::size_t f = 0; f < 6; ++f) {
      floor.add(exact_floor_frame(true, f != 3, f == 3 ? narrow_gap : !narrow_gap));
    }
    EXPECT_FALSE(floor.holds(pieces[1])) << narrow_gap;
    EXPECT_TRUE(floor.holds(pieces[0])) << narrow_gap;
  }
}

// The line finder may find a wire in one frame only, too few for the
// static filter; the floor still shows it in every frame.
TEST(SettleFrameSegments, APieceOnWhatEveryFrameShowsIsNoTrail) {
  constexpr std::size_t kFrames = 6;
  SeriesFloor floor(500);
  for (std::size_t f = 0; f < kFrames; ++f) floor.add(floor_frame(true, f == 2));
  const Segment wire = line(0, 50, 199, 50, 10, false);
  const Segment plane = line(20, 20, 180, 20, 10, false);
  Tagged lists(kFrames);
  lists[2] = {{wire, SegmentOrigin::Detector}, {plane, SegmentOrigin::Detector}};
  Tagged unfloored = lists;
  const std::vector<Size> sizes(kFrames, Size{200, 100});
  settle_frame_segments(lists, {}, sizes, &floor);
  EXPECT_EQ(lists[2], (std::vector<TaggedSegment>{{plane, SegmentOrigin::Detector}}));
  settle_frame_segments(unfloored, {}, sizes);
  EXPECT_EQ(unfloored[2].size(), 2u);
}

TEST(SettleFrameSegments, EachFrameIsClippedToItsOwnSize) {
  const Segment s = line(100, 100, 1900, 200, 10, false);
  Tagged lists = {{{s, SegmentOrigin::Detector}},
                  {{s, SegmentOrigin::Detector}},
                  {{s, SegmentOrigin::Detector}}};
  const std::vector<Size> sizes = {{1600, 1067}, {2000, 1200}, {}};
  settle_frame_segments(lists, {}, sizes);
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_FLOAT_EQ(lists[0][0].segment.x2, 1599);
  EXPECT_EQ(lists[1], (std::vector<TaggedSegment>{{s, SegmentOrigin::Detector}}));
  EXPECT_EQ(lists[2], (std::vector<TaggedSegment>{{s, SegmentOrigin::Detector}}));
}

TEST(SettleFrameSegments, EqualSegmentsOfAFrameGoTogetherAndTheRestKeepOrderAndOrigins) {
  constexpr std::size_t kFrames = 6;
  const Segment a = line(10, 10, 200, 50, 10, false);
  const Segment b = line(300, 300, 600, 320);
  Tagged lists(kFrames);
  for (std::size_t f = 0; f < kFrames; ++f) lists[f].push_back({a, SegmentOrigin::Detector});
  lists[1] = {{a, SegmentOrigin::Detector},
              {b, SegmentOrigin::Chain},
              {a, SegmentOrigin::Beacon},
              {b, SegmentOrigin::Tail}};
  settle_frame_segments(lists, {}, std::vector<Size>(kFrames, Size{1600, 1067}));
  Tagged expected(kFrames);
  expected[1] = {{b, SegmentOrigin::Chain}, {b, SegmentOrigin::Tail}};
  EXPECT_EQ(lists, expected);
}

}  // namespace scene_features_tests
}  // namespace lumivane::core
