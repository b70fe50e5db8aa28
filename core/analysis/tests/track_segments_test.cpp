#include "core/analysis/track_segments.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace lumivane::core {
namespace track_segments_tests {

// A horizontal dash on row y from x to x + len.
TrackDash dash(std::uint64_t frame, float x, float len, float y = 100.0f) {
  return TrackDash{frame, 20, x, y, x + len, y, 5000.0f};
}

FoundTrack track(std::vector<TrackDash> dashes) { return FoundTrack{std::move(dashes), 5000.0f}; }

// A horizontal track segment from x1 to x2 on row y, as every track segment is made.
Segment span(float x1, float x2, float y = 100.0f) { return Segment{x1, y, x2, y, 14.0f, true}; }

// Which frames got segments, and how many.
std::vector<std::size_t> counts(const std::vector<std::vector<Segment>>& lists) {
  std::vector<std::size_t> out;
  for (const auto& l : lists) out.push_back(l.size());
  return out;
}

TEST(TrackSegments, NoTracksGiveEmptyListsForEveryFrame) {
  const auto lists = assign_track_segments({}, 4);
  EXPECT_EQ(counts(lists), (std::vector<std::size_t>{0, 0, 0, 0}));
  EXPECT_TRUE(assign_track_segments({}, 0).empty());
}

TEST(TrackSegments, OneDashIsLengthenedBySixPixelsAtEachEndAndGetsNoEnds) {
  const std::vector<FoundTrack> tracks{track({dash(3, 200, 40)})};
  const auto lists = assign_track_segments(tracks, 6);
  EXPECT_EQ(counts(lists), (std::vector<std::size_t>{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(lists[3][0], span(194, 246));  // 40 long → 52 long, same centre and axis
}

TEST(TrackSegments, ADiagonalDashKeepsItsAxisAndCentre) {
  // A 3-4-5 dash of length 40 from (100, 50) to (124, 82).
  const std::vector<FoundTrack> tracks{track({TrackDash{0, 9, 100, 50, 124, 82, 4000}})};
  const Segment s = assign_track_segments(tracks, 1)[0].at(0);
  EXPECT_NEAR(std::hypot(s.x2 - s.x1, s.y2 - s.y1), 52.0f, 1e-3f);
  EXPECT_NEAR((s.x1 + s.x2) / 2, 112.0f, 1e-4f);
  EXPECT_NEAR((s.y1 + s.y2) / 2, 66.0f, 1e-4f);
  EXPECT_NEAR((s.x2 - s.x1) / 52.0f, 0.6f, 1e-5f);
  EXPECT_NEAR((s.y2 - s.y1) / 52.0f, 0.8f, 1e-5f);
}

struct FramesCase {
  const char* name;
  std::vector<TrackDash> dashes;
  std::uint64_t frame_count;
  std::vector<std::size_t> per_frame;
};

TEST(TrackSegments, BridgesAndEndsLandInTheRightFrames) {
  const FramesCase cases[] = {
      {"gap of two frames is bridged",
       {dash(5, 100, 40), dash(7, 200, 40)},
       10,
       {0, 0, 0, 0, 1, 1, 1, 1, 1, 0}},
      {"gap of four frames is not",
       {dash(5, 100, 40), dash(9, 300, 40)},
       12,
       {0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0}},
      {"gap of three frames bridges two",
       {dash(2, 100, 40), dash(5, 250, 40)},
       7,
       {0, 1, 1, 1, 1, 1, 1}},
      {"first dash in frame 0 gets nothing before it",
       {dash(0, 100, 40), dash(1, 150, 40)},
       4,
       {1, 1, 1, 0}},
      {"last dash in the last frame gets nothing after it",
       {dash(2, 100, 40), dash(3, 150, 40)},
       4,
       {0, 1, 1, 1}},
      {"dashes out of frame order are sorted first",
       {dash(7, 200, 40), dash(5, 100, 40)},
       9,
       {0, 0, 0, 0, 1, 1, 1, 1, 1}},
      {"dashes beyond the series are left out",
       {dash(2, 100, 40), dash(3, 150, 40), dash(5, 250, 40)},
       4,
       {0, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const std::vector<FoundTrack> tracks{track(c.dashes)};
    EXPECT_EQ(counts(assign_track_segments(tracks, c.frame_count)), c.per_frame) << c.name;
  }
}

TEST(TrackSegments, BridgeAndEndSegmentsFollowTheTrack) {
  // Centres at x = 120 (frame 5) and 220 (frame 7): 50 px a frame.
  const std::vector<FoundTrack> tracks{track({dash(5, 100, 40), dash(7, 205, 30)})};
  const auto lists = assign_track_segments(tracks, 9);
  EXPECT_EQ(lists[5][0], span(94, 146));
  EXPECT_EQ(lists[7][0], span(199, 241));
  // The bridge: centre halfway, half length max(40, 30) / 2 + 12.
  EXPECT_EQ(lists[6][0], span(170 - 32, 170 + 32));
  // One step (50 px) beyond either end, half length its dash's / 2 + 12,
  // pointing away from the track.
  EXPECT_EQ(lists[4][0], span(70 + 32, 70 - 32));
  EXPECT_EQ(lists[8][0], span(270 - 27, 270 + 27));
}

TEST(TrackSegments, TracksThatShareAFrameKeepTheirOrderInIt) {
  const std::vector<FoundTrack> tracks{
      track({dash(3, 100, 40), dash(5, 200, 40)}),
      track({dash(4, 400, 40, 300), dash(5, 450, 40, 300)}),
  };
  const auto lists = assign_track_segments(tracks, 7);
  const std::vector<std::vector<Segment>> expected{
      {},
      {},
      {span(70 + 32, 70 - 32)},                                  // first track's start
      {span(94, 146), span(370 + 32, 370 - 32, 300)},            // its dash, the second's start
      {span(170 - 32, 170 + 32), span(394, 446, 300)},           // its bridge, the second's dash
      {span(194, 246), span(444, 496, 300)},                     // both dashes
      {span(270 - 32, 270 + 32), span(520 - 32, 520 + 32, 300)}  // both ends
  };
  EXPECT_EQ(lists, expected);
}

}  // namespace track_segments_tests
}  // namespace lumivane::core
