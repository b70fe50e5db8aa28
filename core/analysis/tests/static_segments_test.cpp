/*
 * Checks the removal of segments that stay in one place over a run of frames, as opposed to trails
 * that move. A table first fixes when two segments count as overlapping, since the removal tests
 * rest on that. The others build one list of segments per frame, let the call change the lists in
 * place, and compare them with what should be left.
 */
#include "core/analysis/static_segments.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <vector>

namespace lumivane::core {
namespace static_segments_tests {

Segment line(float x1, float y1, float x2, float y2, float width) {
  return {x1, y1, x2, y2, width, false};
}

struct OverlapCase {
  const char* name;
  Segment a;
  Segment b;
  bool overlap;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The width limit is inclusive and uses the larger width: 7 px apart passes with widths 2 and 8,
// though their mean is only 5. Touching is not enough: the piece at 90..100 lies on the long
// segment, but the long one's middle, x = 50, is 40 px away from it. A NaN width gives way to the
// other segment's 6, so a distance of 5 still overlaps.
const OverlapCase kOverlapCases[] = {
    {"the same segment", line(0, 0, 100, 0, 6), line(0, 0, 100, 0, 6), true},
    {"parallel at the width", line(0, 0, 100, 0, 6), line(0, 6, 100, 6, 6), true},
    {"parallel beyond the width", line(0, 0, 100, 0, 6), line(0, 6.5f, 100, 6.5f, 6), false},
    {"the larger width counts", line(0, 0, 100, 0, 2), line(0, 7, 100, 7, 8), true},
    {"reversed direction", line(0, 0, 100, 0, 6), line(100, 3, 0, 3, 6), true},
    {"crossing at the middles", line(0, 0, 100, 0, 6), line(50, -50, 50, 50, 6), true},
    {"short piece at the long one's middle", line(0, 0, 100, 0, 6), line(45, 0, 55, 0, 6), true},
    {"short piece at the long one's end", line(0, 0, 100, 0, 6), line(90, 0, 100, 0, 6), false},
    {"a zero-length segment", line(50, 0, 50, 0, 6), line(0, 0, 100, 0, 6), false},
    {"two zero-length segments", line(50, 0, 50, 0, 6), line(50, 0, 50, 0, 6), false},
    {"not a number in a point", line(0, 0, kNaN, 0, 6), line(0, 0, 100, 0, 6), false},
    {"not a number as a width", line(0, 0, 100, 0, kNaN), line(0, 5, 100, 5, 6), true},
};

TEST(SegmentsOverlap, TableOfCasesEitherWayRound) {
  for (const OverlapCase& c : kOverlapCases) {
    EXPECT_EQ(segments_overlap(c.a, c.b), c.overlap) << c.name;
    EXPECT_EQ(segments_overlap(c.b, c.a), c.overlap) << c.name << ", swapped";
  }
}

// A feature at the same place in frames 0..copies of a run of `frames`
// frames; the other frames hold nothing.
std::vector<std::vector<Segment>> fixed_feature(std::size_t frames, std::size_t copies) {
  std::vector<std::vector<Segment>> lists(frames);
  // The bound is inclusive, giving copies + 1 segments, each overlapped by `copies` other frames.
  // `copies` must stay below `frames`, or the index runs past the lists.
  for (std::size_t f = 0; f <= copies; ++f) lists[f].push_back(line(10, 10, 400, 300, 6));
  return lists;
}

// The pairs sit on both sides of the limit. At 49 frames the tenth rounds down to 4 and the
// minimum of 4 holds; at 50 it gives 5, so five other frames are still allowed and six are not.
struct LimitCase {
  std::size_t frames;
  std::size_t others;  // frames overlapping each copy
  bool dropped;
};

// The limit is max(4, ⌊0.1 × frames⌋) other frames; empty frames count.
const LimitCase kLimitCases[] = {
    {10, 4, false}, {10, 5, true}, {49, 4, false},   {49, 5, true},
    {50, 5, false}, {50, 6, true}, {100, 10, false}, {100, 11, true},
};

TEST(DropStaticSegments, MoreOverlappingFramesThanTheLimitDropEveryCopy) {
  for (const LimitCase& c : kLimitCases) {
    std::vector<std::vector<Segment>> lists = fixed_feature(c.frames, c.others);
    drop_static_segments(lists);
    ASSERT_EQ(lists.size(), c.frames);
    // Every copy is judged on the lists as given: one dropped early still
    // counts against the later ones.
    for (std::size_t f = 0; f <= c.others; ++f) {
      EXPECT_EQ(lists[f].empty(), c.dropped)
          << c.frames << " frames, " << c.others << ", frame " << f;
    }
  }
}

// Each copy in frames 0..3 meets three other copies plus frame 4, which makes 4 frames and is
// within the limit. Counting segments instead would give 3 + 3 = 6 and drop them.
TEST(DropStaticSegments, SeveralOverlapsInOneOtherFrameCountOnce) {
  std::vector<std::vector<Segment>> lists = fixed_feature(10, 3);
  const Segment s = lists[0][0];
  lists[4] = {s, s, s};
  const auto before = lists;
  drop_static_segments(lists);
  EXPECT_EQ(lists, before);
}

// Each of the nine segments overlaps eight others, twice the limit of 4, but all are in frame 3.
TEST(DropStaticSegments, SegmentsOfOneFrameNeverCountAgainstEachOther) {
  std::vector<std::vector<Segment>> lists(10);
  lists[3].assign(8, line(10, 10, 400, 300, 6));
  lists[3].push_back(line(12, 10, 402, 300, 6));
  const auto before = lists;
  drop_static_segments(lists);
  EXPECT_EQ(lists, before);
}

// The point is repeated in all ten frames, so nine others would exceed the limit if a zero-length
// segment could overlap its own copy.
TEST(DropStaticSegments, ZeroLengthSegmentsAlwaysStay) {
  std::vector<std::vector<Segment>> lists(10, {line(50, 50, 50, 50, 6)});
  const auto before = lists;
  drop_static_segments(lists);
  EXPECT_EQ(lists, before);
}

TEST(DropStaticSegments, OnlyTheStaticSegmentsLeaveAndTheRestKeepTheirOrder) {
  // Seven copies overlap six other frames each, above the limit of 4 for 20 frames, so the feature
  // goes. The trails step 40 px a frame, far more than their widths of 8 and 4, so they never
  // overlap their own earlier places.
  std::vector<std::vector<Segment>> lists = fixed_feature(20, 6);
  // A trail that moves from frame to frame, before and after the feature.
  for (std::size_t f = 0; f < 20; ++f) {
    const float y = 500 + 40 * static_cast<float>(f);
    lists[f].insert(lists[f].begin(), line(0, y, 600, y + 10, 8));
    lists[f].push_back(line(700, y, 900, y, 4));
  }
  drop_static_segments(lists);
  for (std::size_t f = 0; f < 20; ++f) {
    const float y = 500 + 40 * static_cast<float>(f);
    const std::vector<Segment> expected{line(0, y, 600, y + 10, 8), line(700, y, 900, y, 4)};
    EXPECT_EQ(lists[f], expected) << "frame " << f;
  }
}

TEST(DropStaticSegments, AnEmptyRunStaysEmpty) {
  std::vector<std::vector<Segment>> lists;
  drop_static_segments(lists);
  EXPECT_TRUE(lists.empty());
}

}  // namespace static_segments_tests
}  // namespace lumivane::core
