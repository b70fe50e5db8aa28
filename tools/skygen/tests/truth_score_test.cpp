// Scoring an analysis against the truth: which pieces a segment covers, which
// segments lie on nothing that moved, the series' counts, and the truth read
// back from its JSON document.

#include "tools/skygen/truth_score.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tools/skygen/skygen.hpp"
#include "tools/skygen/tests/sky_test_support.hpp"

namespace lumivane::tools::skygen {
namespace truth_score_tests {

using core::Segment;
using core::SegmentOrigin;

// Checks the scorer on hand-made pieces, lights and segments whose answers can be worked out on
// paper, then sends a truth through its JSON form and back. Two questions are kept apart:
// covered_share asks how much of a piece's bright part a segment finds, which feeds recall, while
// segment_is_true asks whether a segment lies on something that moved, which feeds the false
// counts. score_segments brings both together over a series. This threshold is the brightness from
// which a piece has to be found.
constexpr double kMinPeak = 3000;

// A steady piece, a piece fading from 6000 to 0 (bright along its first half
// only), a moving beacon's flash and a tower light that stays in place.
const TruthSegment kSteady{ObjectKind::Trail, 0, 100, 100, 200, 100, 4, false, 10000, 10000};
// Brightness falls by 30 per pixel over 200 px, so it passes 3000 at x = 200, the middle.
const TruthSegment kFading{ObjectKind::Trail, 1, 100, 300, 300, 300, 4, false, 6000, 0};
const TruthPoint kFlash{ObjectKind::Beacon, 0, 500, 500, 4};
const TruthPoint kTower{ObjectKind::Beacon, 1, 600, 500, 3};

// Two pieces and two lights share this frame. Trails and beacons are numbered separately, so
// object 0 is both the steady trail and the flash.
FrameTruth busy_frame() { return {{kSteady, kFading}, {kFlash, kTower}}; }

TEST(TruthScore, CoversMostOfTheBrightPartWithinTheBand) {
  struct Case {
    const char* name;
    Segment segment;
    // A reference is enough because the pieces are constants of the namespace and outlive the
    // table.
    const TruthSegment& piece;
    bool covers;
  };
  // The steady piece spans 101 pixels from x = 100 to 200, so 41 of them are a share of 0.41 and
  // 61 are 0.60, on either side of the limit of 0.5. A segment 10 px wide reaches 5 px from its
  // centre line, which is why 5 px beside the piece still covers it and 10 px does not.
  const Case cases[] = {
      {"full cover", {98, 100, 202, 100, 10, false}, kSteady, true},
      {"slanted but inside the band", {100, 98, 200, 102, 10, false}, kSteady, true},
      {"partial: 41 of 101 px", {100, 100, 140, 100, 10, false}, kSteady, false},
      {"more than half: 61 of 101 px", {100, 100, 160, 100, 10, false}, kSteady, true},
      {"off-axis: 10 px beside it", {100, 110, 200, 110, 10, false}, kSteady, false},
      {"band edge: 5 px beside it", {100, 105, 200, 105, 10, false}, kSteady, true},
      {"crossing it", {150, 50, 150, 150, 10, false}, kSteady, false},
      {"the bright half of a fading piece", {100, 300, 200, 300, 10, false}, kFading, true},
      {"the faint half of a fading piece", {200, 300, 300, 300, 10, false}, kFading, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(covered_share(c.segment, c.piece, kMinPeak) > 0.5, c.covers)
        << covered_share(c.segment, c.piece, kMinPeak);
  }
  // One below the threshold at both ends leaves no bright part, and the share has to be exactly 0
  // instead of a division by nothing.
  const TruthSegment faint{ObjectKind::Trail, 0, 100, 100, 200, 100, 4, false, 2999, 2999};
  EXPECT_EQ(covered_share({98, 100, 202, 100, 10, false}, faint, kMinPeak), 0)
      << "nothing bright enough to cover";
  // The stored peaks of a meteor belong to its ends. Both are under the threshold here, yet the
  // middle counts as bright, so a segment from x = 140 to 160 covers more than half of what
  // matters.
  const TruthSegment meteor{ObjectKind::Meteor, 0, 100, 100, 200, 100, 6, false, 1000, 1000};
  EXPECT_GT(covered_share({140, 100, 160, 100, 10, false}, meteor, kMinPeak), 0.5)
      << "a meteor is brightest in its middle";
}

TEST(TruthScore, ASegmentIsTrueOnlyOnSomethingThatMoved) {
  struct Case {
    const char* name;
    Segment segment;
    bool is_true;
  };
  // No brightness limit applies here: the faint half of the fading piece makes a segment true
  // although it covers nothing. Discs are segments whose two ends coincide.
  const Case cases[] = {
      {"covering a piece", {98, 100, 202, 100, 10, false}, true},
      {"a short piece lying on a long one", {150, 101, 170, 101, 10, true}, true},
      {"on the faint half of a fading piece", {200, 300, 300, 300, 10, true}, true},
      {"a disc on a moving beacon's flash", {500, 500, 500, 500, 20, true}, true},
      {"a disc on the tower light", {600, 500, 600, 500, 20, true}, false},
      {"beside a piece", {100, 110, 200, 110, 10, false}, false},
      {"across a piece", {150, 40, 150, 160, 10, false}, false},
      {"in empty sky", {400, 50, 450, 60, 10, false}, false},
  };
  // Indexed by beacon number: the flash, object 0, moves and the tower light, object 1, does not.
  const std::vector<bool> moving{true, false};
  const FrameTruth frame = busy_frame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segment_is_true(c.segment, frame, moving), c.is_true);
  }
}

TEST(TruthScore, BeaconsThatStayInPlaceAreSceneLights) {
  SeriesTruth truth;
  truth.frames.resize(4);
  truth.frames[0].points = {kFlash, kTower};
  // Beacon 0 goes from x = 500 to 520 between frames 0 and 2. The distance is divided by the
  // frames between the flashes, not by the number of flashes.
  truth.frames[2].points = {{ObjectKind::Beacon, 0, 520, 500, 4}, kTower};  // 10 px per frame
  // A light seen once gives no speed to judge and is taken as moving. This assignment replaces the
  // frame's points, so beacon 3 can only be appended after it.
  truth.frames[3].points = {{ObjectKind::Beacon, 2, 10, 10, 3}};            // one flash only
  truth.frames[1].points = {{ObjectKind::Beacon, 3, 10, 10, 3}};
  truth.frames[3].points.push_back({ObjectKind::Beacon, 3, 20, 10, 3});  // 5 px per frame
  EXPECT_EQ(moving_beacons(truth), (std::vector<bool>{true, false, true, false}));
}

TEST(TruthScore, CountsRecallAndFalseSegmentsOverTheSeries) {
  SeriesTruth truth;
  // Frame 0 holds everything, frame 1 nothing and frame 2 only the tower light, which appears
  // twice in one place and so counts as part of the scene.
  truth.frames = {busy_frame(), {}, {{}, {kTower}}};
  using Tagged = core::TaggedSegment;
  const std::vector<std::vector<Tagged>> found = {
      {{{98, 100, 202, 100, 10, false}, SegmentOrigin::Detector},
       {{200, 300, 300, 300, 14, true}, SegmentOrigin::Tail},
       {{600, 500, 600, 500, 20, true}, SegmentOrigin::Beacon}},
      {{{400, 50, 450, 60, 10, false}, SegmentOrigin::Detector}},
      {{{600, 500, 600, 500, 20, true}, SegmentOrigin::Beacon}},
  };
  const TruthScore s = score_segments(truth, found);
  EXPECT_EQ(s.frames, 3u);
  EXPECT_EQ(s.trail_free_frames, 2u) << "the tower light alone leaves a frame trail-free";
  EXPECT_EQ(s.pieces, 2u);
  EXPECT_EQ(s.pieces_covered, 1u) << "the fading piece's bright half is not covered";
  EXPECT_DOUBLE_EQ(s.recall(), 0.5);
  EXPECT_EQ(s.segments, 5u);
  // The false ones are the disc on the tower in frame 0, the line in the empty frame 1 and the
  // disc on the tower in frame 2. The tail on the fading piece's faint half is true, though it
  // does not help recall.
  EXPECT_EQ(s.false_segments, 3u);
  EXPECT_EQ(s.false_in_trail_free, 2u);
  EXPECT_EQ(s.false_by_origin[static_cast<std::size_t>(SegmentOrigin::Beacon)], 2u);
  EXPECT_EQ(s.false_by_origin[static_cast<std::size_t>(SegmentOrigin::Detector)], 1u);
  // Three false segments in three frames make 100 per hundred, and so do two in the two trail-free
  // frames.
  EXPECT_DOUBLE_EQ(s.false_per_100_frames(), 100);
  EXPECT_DOUBLE_EQ(s.false_per_100_trail_free(), 100);

  const TruthScore empty = score_segments(truth, {});
  EXPECT_EQ(empty.frames, 0u) << "frames beyond the analysis are left out";
  // With no pieces to find, recall is 1 and the rate below is 0, so an empty analysis never
  // divides by zero.
  EXPECT_DOUBLE_EQ(empty.recall(), 1);
  EXPECT_DOUBLE_EQ(empty.false_per_100_trail_free(), 0);
}

TEST(TruthRead, ReadsBackWhatTheDocumentHolds) {
  SkyParams p;
  p.width = 200;
  p.height = 120;
  p.frames = 3;
  // The objects overlap in time on purpose: the trail fills frames 0 and 1, the strobe 1 and 2,
  // and the meteor falls in frame 2, so frames hold mixed kinds whose order must survive.
  p.trails.push_back({{10, 20}, {190, 30}, {0, 1}, 4, 20000, 0.25, 0, 15});
  p.strobes.push_back({{10, 60}, {190, 50}, {1, 2}, 12, 2.5, 30000});
  p.beacons.push_back({{20, 90}, {180, 80}, {0, 2}, 4, 45000, 0});
  p.static_lines.push_back({{0, 100}, {200, 104}, 3, 15000});
  p.meteors.push_back(2);
  const SkyModel model = testing::make_model(p);
  SeriesFiles files;
  for (int i = 0; i < 3; ++i) files.frames.push_back({"f" + std::to_string(i) + ".tif", "t"});
  auto read = read_truth_json(truth_json(model.truth(), files));
  ASSERT_TRUE(read.ok()) << read.error();
  const SeriesTruth& t = read->truth;
  EXPECT_EQ(read->files, (std::vector<std::string>{"f0.tif", "f1.tif", "f2.tif"}));
  EXPECT_EQ(t.width, 200u);
  ASSERT_EQ(t.frames.size(), 3u);
  for (std::size_t f = 0; f < 3; ++f) {
    const FrameTruth& want = model.truth().frames[f];
    ASSERT_EQ(t.frames[f].segments.size(), want.segments.size());
    ASSERT_EQ(t.frames[f].points.size(), want.points.size());
    for (std::size_t i = 0; i < want.segments.size(); ++i) {
      const TruthSegment& a = t.frames[f].segments[i];
      const TruthSegment& b = want.segments[i];
      EXPECT_EQ(a.kind, b.kind);
      EXPECT_EQ(a.object, b.object);
      // Coordinates and peaks are compared exactly, so the document has to write numbers with
      // enough digits to give back the same value.
      EXPECT_EQ(a.x1, b.x1);
      EXPECT_EQ(a.y2, b.y2);
      EXPECT_EQ(a.width, b.width);
      EXPECT_EQ(a.dotted, b.dotted);
      EXPECT_EQ(a.peak1, b.peak1);
      EXPECT_EQ(a.peak2, b.peak2);
    }
    for (std::size_t i = 0; i < want.points.size(); ++i) {
      EXPECT_EQ(t.frames[f].points[i].kind, want.points[i].kind);
      EXPECT_EQ(t.frames[f].points[i].x, want.points[i].x);
    }
  }
  EXPECT_EQ(t.statics.segments.size(), 1u);
  EXPECT_EQ(model.truth().frames[1].segments[0].peak2, 20000 * 0.25) << "faded at its end";
  // The meteor's piece comes last in its frame, after the strobe's, which is why back() finds it.
  EXPECT_EQ(model.truth().frames[2].segments.back().peak1, 12500) << "a meteor's end";

  struct Bad {
    const char* name;
    std::string text;
  };
  // Each text is broken in one way, from the syntax down to a single field: the last announces two
  // frames and lists one.
  const Bad bad[] = {
      {"not JSON", "{"},
      {"no frames",
       R"({"width":1,"height":1,"frame_count":0,"static":{"segments":[],"points":[]}})"},
      {"a segment without its brightness",
       R"({"width":1,"height":1,"frame_count":1,"static":{"segments":[],"points":[]},
           "frames":[{"segments":[{"kind":"trail","object":0,"x1":0,"y1":0,"x2":1,"y2":1,
                                   "width":4,"dotted":false}],"points":[]}]})"},
      {"an unknown kind",
       R"({"width":1,"height":1,"frame_count":1,"static":{"segments":[],"points":[]},
           "frames":[{"segments":[],"points":[{"kind":"ufo","object":0,"x":0,"y":0,"radius":1}]}]})"},
      {"frame count off",
       R"({"width":1,"height":1,"frame_count":2,"static":{"segments":[],"points":[]},
           "frames":[{"segments":[],"points":[]}]})"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    const auto r = read_truth_json(b.text);
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the prefix.
    EXPECT_EQ(r.error().rfind("truth: ", 0), 0u) << r.error();
  }
}

}  // namespace truth_score_tests
}  // namespace lumivane::tools::skygen
