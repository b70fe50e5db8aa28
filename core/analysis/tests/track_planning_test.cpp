#include "core/analysis/track_planning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/support/invariant.hpp"

namespace lumivane::core {
namespace track_planning_tests {

constexpr std::uint32_t kWidth = 1000;
constexpr std::uint32_t kHeight = 2000;
constexpr float kColumn = 300;

using Lists = std::vector<std::vector<Segment>>;
using Placed = std::pair<std::size_t, Segment>;

// A vertical piece in column x centred on row y. Vertical planned tracks keep the
// fitted axis exact (x = 300, t = y), so most expectations below are too.
Segment piece(float y, float length = 100, float width = 6, float x = kColumn) {
  return {x, y - length / 2, x, y + length / 2, width, false};
}

Segment dotted(float from, float to, float width) {
  return {kColumn, from, kColumn, to, width, true};
}

Lists series(std::size_t frames, const std::vector<Placed>& pieces) {
  Lists lists(frames);
  for (const auto& [frame, s] : pieces) lists[frame].push_back(s);
  return lists;
}

void expect_near(const Segment& got, const Segment& want, const char* what) {
  EXPECT_NEAR(got.x1, want.x1, 1e-3) << what;
  EXPECT_NEAR(got.y1, want.y1, 1e-3) << what;
  EXPECT_NEAR(got.x2, want.x2, 1e-3) << what;
  EXPECT_NEAR(got.y2, want.y2, 1e-3) << what;
  EXPECT_EQ(got.width, want.width) << what;
  EXPECT_EQ(got.dotted, want.dotted) << what;
}

struct LinkCase {
  const char* name;
  std::size_t frame;  // of the second piece; the first is in frame 0
  Segment second;
  bool linked;
};

// The first piece: 100 px long, 6 wide, centred on row 500. Unlinked pieces
// are short lone pieces and leave the lists.
const LinkCase kLinkCases[] = {
    {"40 px a frame later", 1, piece(540), true},
    {"29 px a frame later", 1, piece(529), false},
    {"30 px a frame later", 1, piece(530), true},
    {"450 px a frame later", 1, piece(950), true},
    {"451 px a frame later", 1, piece(951), false},
    {"451 px two frames later", 2, piece(951), true},
    {"300 px three frames later", 3, piece(800), true},
    {"400 px four frames later", 4, piece(900), false},
    {"16 px aside", 1, piece(540, 100, 6, kColumn + 16), true},
    {"16.5 px aside", 1, piece(540, 100, 6, kColumn + 16.5f), false},
    {"turned by 0.18", 1, {kColumn - 9, 490, kColumn + 9, 590, 6, false}, true},
    {"turned by 0.22", 1, {kColumn - 11, 490, kColumn + 11, 590, 6, false}, false},
    {"in the same frame", 0, piece(540), false},
};

TEST(PlanOneRound, LinksPiecesThatContinueEachOther) {
  const Segment first = piece(500);
  for (const LinkCase& c : kLinkCases) {
    const Lists lists = series(6, {{0, first}, {c.frame, c.second}});
    const RoundPlan plan = plan_one_round(lists, kWidth, kHeight, {});
    ASSERT_EQ(plan.lists.size(), 6u) << c.name;
    if (c.linked) {
      EXPECT_EQ(plan.lists[0], std::vector<Segment>{first}) << c.name;
      EXPECT_EQ(plan.lists[c.frame], std::vector<Segment>{c.second}) << c.name;
    } else {
      EXPECT_EQ(plan.lists, Lists(6)) << c.name;
      EXPECT_TRUE(plan.tails.empty()) << c.name;
    }
  }
}

TEST(PlanOneRound, LonePiecesStayOnlyWhenLongEnough) {
  struct Case {
    Segment s;
    bool kept;
  };
  const Case cases[] = {
      {{kColumn, 100, kColumn, 499, 6, false}, false},  // 399 px
      {{kColumn, 100, kColumn, 500, 6, false}, true},   // 400 px
      {{kColumn, 100, kColumn, 100, 6, false}, false},  // no length
  };
  for (const Case& c : cases) {
    const RoundPlan plan = plan_one_round(series(3, {{1, c.s}}), kWidth, kHeight, {});
    EXPECT_EQ(plan.lists, c.kept ? series(3, {{1, c.s}}) : Lists(3)) << c.s.y2;
  }
  TrailParams no_floor;
  no_floor.lone_min_len_px = 0;
  const Segment point{kColumn, 100, kColumn, 100, 6, false};
  EXPECT_EQ(plan_one_round(series(3, {{1, point}}), kWidth, kHeight, no_floor).lists,
            series(3, {{1, point}}));
}

TEST(PlanOneRound, PredictsTheTrackInMissingAndNextFrames) {
  // 100 px per frame down column 300, seen in frames 3, 4 and 6 of 10.
  const Segment a3 = piece(400, 100, 6);
  const Segment a4 = piece(500, 100, 8);
  const Segment a6 = piece(700, 100, 6);
  const RoundPlan plan =
      plan_one_round(series(10, {{3, a3}, {4, a4}, {6, a6}}), kWidth, kHeight, {});
  ASSERT_EQ(plan.lists.size(), 10u);
  EXPECT_EQ(plan.lists[3], std::vector<Segment>{a3});
  EXPECT_EQ(plan.lists[4], std::vector<Segment>{a4});
  EXPECT_EQ(plan.lists[6], std::vector<Segment>{a6});
  // Frame 5 lies halfway between the extents of frames 4 and 6; the piece
  // reaches half a step plus the median half-length plus 12 either way, as
  // wide as the widest member but at least 14.
  EXPECT_EQ(plan.lists[5], std::vector<Segment>{dotted(488, 712, 14)});
  ASSERT_EQ(plan.lists[2].size(), 1u);
  expect_near(plan.lists[2][0], dotted(188, 412, 14), "frame before");
  ASSERT_EQ(plan.lists[7].size(), 1u);
  expect_near(plan.lists[7][0], dotted(688, 912, 14), "frame after");
  for (const std::size_t f : std::vector<std::size_t>{0, 1, 8, 9})
    EXPECT_TRUE(plan.lists[f].empty()) << f;

  // Two frames beyond each end: the predicted place ± the margin of
  // 1.5 × 50 + 30, the widest member's width, not dotted.
  ASSERT_EQ(plan.tails.size(), 2u);
  EXPECT_EQ(plan.tails[0].frame, 1u);
  EXPECT_EQ(plan.tails[0].expected_len, 100.0f);
  expect_near(plan.tails[0].segment, {kColumn, 95, kColumn, 305, 8, false}, "tail before");
  EXPECT_EQ(plan.tails[1].frame, 8u);
  EXPECT_EQ(plan.tails[1].expected_len, 100.0f);
  expect_near(plan.tails[1].segment, {kColumn, 795, kColumn, 1005, 8, false}, "tail after");
}

TEST(PlanOneRound, PredictedPiecesMustLieWithinTheMarginOfTheFrame) {
  // Seen in frames 1 and 2, 150 px a frame: frame 0's piece is centred 150
  // before frame 1's, against the margin of 1.5 × 50 + 30 = 105 above row 0.
  struct Case {
    float first_centre;
    bool piece_before;
  };
  for (const Case c : {Case{46, true}, Case{45, false}}) {
    const Lists lists = series(5, {{1, piece(c.first_centre)}, {2, piece(c.first_centre + 150)}});
    const RoundPlan plan = plan_one_round(lists, kWidth, kHeight, {});
    EXPECT_EQ(plan.lists[0].size(), c.piece_before ? 1u : 0u) << c.first_centre;
    EXPECT_EQ(plan.lists[3].size(), 1u) << c.first_centre;
  }
}

TEST(PlanOneRound, TracksMustMoveSteadilyAndNotTooFast) {
  struct Case {
    const char* name;
    std::vector<Placed> members;
    bool kept;
  };
  const Case cases[] = {
      // 10 px a frame never links; long pieces then stay as lone pieces.
      {"slow long pieces",
       {{0, piece(1000, 500)}, {1, piece(1010, 500)}, {2, piece(1020, 500)}},
       true},
      // Along positions 0, 400, 500: median deviation from the fitted
      // speed 50 px; at 0, 450, 500 it is 66.7 px and the planned track goes.
      {"median deviation 50 px",
       {{0, piece(1000, 500)}, {1, piece(1400, 500)}, {2, piece(1500, 500)}},
       true},
      {"median deviation 66.7 px",
       {{0, piece(1000, 500)}, {1, piece(1450, 500)}, {2, piece(1500, 500)}},
       false},
      // The speed limit is max(3 × the median half-length, 450).
      {"440 px a frame", {{0, piece(700, 800)}, {1, piece(1200)}, {2, piece(1580)}}, true},
      {"475 px a frame", {{0, piece(700, 800)}, {1, piece(1200)}, {2, piece(1650)}}, false},
  };
  for (const Case& c : cases) {
    const RoundPlan plan = plan_one_round(series(3, c.members), kWidth, kHeight, {});
    for (const auto& [frame, s] : c.members) {
      const std::vector<Segment> expected =
          c.kept ? std::vector<Segment>{s} : std::vector<Segment>{};
      EXPECT_EQ(plan.lists[frame], expected) << c.name << ", frame " << frame;
    }
  }
  // The slow pieces, moving 40 px a frame instead, form a planned track: it gains
  // a piece in the frame after it.
  const RoundPlan moving = plan_one_round(
      series(4, {{0, piece(1000, 500)}, {1, piece(1040, 500)}, {2, piece(1080, 500)}}), kWidth,
      kHeight, {});
  EXPECT_EQ(moving.lists[3].size(), 1u);
}

TEST(PlanOneRound, TailCandidatesLieTheExtraFramesBeyondTheEnds) {
  constexpr std::uint64_t kFar = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::size_t first;  // the planned track covers first .. first + 4 of 12 frames
    std::uint64_t extra;
    std::vector<std::uint64_t> frames;
  };
  const Case cases[] = {
      {5, 2, {3, 11}}, {6, 2, {4}},  // ends in frame 10: frame 12 is not in the series
      {5, 5, {0}},     {5, 6, {}},  {5, kFar, {}},  // counts this large must not wrap around
  };
  for (const Case& c : cases) {
    std::vector<Placed> members;
    for (std::size_t f = c.first; f < c.first + 5; ++f) {
      members.push_back({f, piece(500 + 40 * static_cast<float>(f))});
    }
    TrailParams params;
    params.track_extra_frames = c.extra;
    const RoundPlan plan = plan_one_round(series(12, members), kWidth, kHeight, params);
    std::vector<std::uint64_t> frames;
    for (const TailCandidate& t : plan.tails) frames.push_back(t.frame);
    EXPECT_EQ(frames, c.frames) << c.first << " + " << c.extra;
  }
}

TEST(PlanOneRound, GroupsComeInTheOrderOfTheirRoots) {
  // Two planned tracks; the second frame lists them the other way round. Joining
  // points the earlier item's root at the later one's, so the planned track of B
  // (whose root comes first) leads in both frames.
  const Segment a0 = piece(500);
  const Segment b0 = piece(1500);
  const Segment b1 = piece(1540);
  const Segment a1 = piece(540);
  const Lists lists{{a0, b0}, {b1, a1}};
  const RoundPlan plan = plan_one_round(lists, kWidth, kHeight, {});
  EXPECT_EQ(plan.lists, (Lists{{b0, a0}, {b1, a1}}));
}

TEST(PlanOneRound, AnEmptySeriesGivesNothing) {
  EXPECT_TRUE(plan_one_round({}, kWidth, kHeight, {}).lists.empty());
  const RoundPlan plan = plan_one_round(Lists(4), kWidth, kHeight, {});
  EXPECT_EQ(plan.lists, Lists(4));
  EXPECT_TRUE(plan.tails.empty());
}

// The middle of the candidate's stretch, as long as the planned track's pieces.
Segment tail_in(const TailCandidate& c) {
  const Segment& s = c.segment;
  const float mx = (s.x1 + s.x2) * 0.5f;
  const float my = (s.y1 + s.y2) * 0.5f;
  const float length = std::hypot(s.x2 - s.x1, s.y2 - s.y1);
  const float ux = (s.x2 - s.x1) / length * c.expected_len * 0.5f;
  const float uy = (s.y2 - s.y1) / length * c.expected_len * 0.5f;
  return {mx - ux, my - uy, mx + ux, my + uy, s.width, true};
}

// A tail test that finds a tail for every candidate, counting its calls.
struct EveryTail {
  int* calls;
  std::vector<std::optional<Segment>> operator()(std::span<const TailCandidate> candidates) const {
    ++*calls;
    std::vector<std::optional<Segment>> out;
    for (const TailCandidate& c : candidates) out.push_back(tail_in(c));
    return out;
  }
};

std::vector<std::optional<Segment>> no_tails(std::span<const TailCandidate> candidates) {
  return std::vector<std::optional<Segment>>(candidates.size());
}

std::vector<std::vector<TaggedSegment>> detector_tags(const Lists& lists) {
  std::vector<std::vector<TaggedSegment>> tagged(lists.size());
  for (std::size_t f = 0; f < lists.size(); ++f) {
    for (const Segment& s : lists[f]) tagged[f].push_back({s, SegmentOrigin::Detector});
  }
  return tagged;
}

// The rounds with one extra frame, so that each round's tails fall right
// next to the planned track, and a tail found for every candidate.
PlanningOutcome grow_with_every_tail(const Lists& lists,
                                     std::vector<std::vector<TaggedSegment>>& tagged, int& calls) {
  TrailParams params;
  params.track_extra_frames = 1;
  return run_planning_rounds(lists, tagged, kWidth, kHeight, params, EveryTail{&calls});
}

TEST(PlanningRounds, AnEmptySeriesRunsOneRound) {
  for (const std::size_t frames : std::vector<std::size_t>{0, 4}) {
    int calls = 0;
    std::vector<std::vector<TaggedSegment>> tagged(frames);
    const PlanningOutcome out =
        run_planning_rounds(Lists(frames), tagged, kWidth, kHeight, {}, EveryTail{&calls});
    EXPECT_EQ(out.rounds, 1u);
    EXPECT_EQ(out.tails_found, 0u);
    EXPECT_EQ(out.lists, Lists(frames));
    EXPECT_EQ(tagged, std::vector<std::vector<TaggedSegment>>(frames));
    EXPECT_EQ(calls, 1);
  }
}

TEST(PlanningRounds, StopAfterTwelveRoundsWhenEveryRoundFindsTails) {
  // 40 px a frame in the middle of 40 frames: one more frame at each end per
  // round would take 19 rounds to reach the ends.
  const Lists lists = series(40, {{19, piece(1000)}, {20, piece(1040)}});
  std::vector<std::vector<TaggedSegment>> tagged = detector_tags(lists);
  int calls = 0;
  const PlanningOutcome out = grow_with_every_tail(lists, tagged, calls);
  EXPECT_EQ(out.rounds, 12u);
  EXPECT_EQ(calls, 12);
  EXPECT_EQ(out.tails_found, 24u);
  std::uint64_t tails = 0;
  for (const auto& list : tagged) {
    for (const TaggedSegment& t : list) tails += t.origin == SegmentOrigin::Tail ? 1 : 0;
  }
  EXPECT_EQ(tails, 24u);
}

TEST(PlanningRounds, TagEachRoundsGapsBeforeItsTails) {
  // Seen in frames 3, 4 and 6 of 10; with one extra frame the candidates
  // fall where the gap pieces before and after the planned track go, so the planned track
  // grows by a frame at each end per round until it fills the series.
  const Lists lists = series(10, {{3, piece(400)}, {4, piece(500)}, {6, piece(700)}});
  std::vector<std::vector<TaggedSegment>> tagged = detector_tags(lists);
  int calls = 0;
  const PlanningOutcome out = grow_with_every_tail(lists, tagged, calls);
  EXPECT_EQ(out.rounds, 4u);
  EXPECT_EQ(out.tails_found, 6u);

  using O = SegmentOrigin;
  const std::vector<std::vector<SegmentOrigin>> expected{
      {O::Gap, O::Tail}, {O::Gap, O::Tail}, {O::Gap, O::Tail}, {O::Detector},     {O::Detector},
      {O::Gap},          {O::Detector},     {O::Gap, O::Tail}, {O::Gap, O::Tail}, {O::Gap, O::Tail},
  };
  ASSERT_EQ(tagged.size(), expected.size());
  for (std::size_t f = 0; f < tagged.size(); ++f) {
    std::vector<SegmentOrigin> origins;
    for (const TaggedSegment& t : tagged[f]) origins.push_back(t.origin);
    EXPECT_EQ(origins, expected[f]) << "frame " << f;
    // Everything tagged in the rounds is a trail line of its frame.
    for (const TaggedSegment& t : tagged[f]) {
      EXPECT_NE(std::find(out.lists[f].begin(), out.lists[f].end(), t.segment), out.lists[f].end())
          << "frame " << f;
    }
  }
}

TEST(PlanningRounds, AGapAlreadyTaggedInItsFrameIsNotTaggedAgain) {
  const Lists lists = series(10, {{3, piece(400)}, {4, piece(500)}, {6, piece(700)}});
  const RoundPlan plan = plan_one_round(lists, kWidth, kHeight, {});
  ASSERT_EQ(plan.lists[5].size(), 1u);
  // The frame's detector found exactly the predicted piece but the planning
  // lists do not hold it (as when a round dropped it).
  std::vector<std::vector<TaggedSegment>> tagged = detector_tags(lists);
  tagged[5].push_back({plan.lists[5][0], SegmentOrigin::Detector});
  const PlanningOutcome out = run_planning_rounds(lists, tagged, kWidth, kHeight, {}, no_tails);
  EXPECT_EQ(out.rounds, 1u);
  EXPECT_EQ(out.lists, plan.lists);
  EXPECT_EQ(tagged[5], (std::vector<TaggedSegment>{{plan.lists[5][0], SegmentOrigin::Detector}}));
  EXPECT_EQ(tagged[2], (std::vector<TaggedSegment>{{plan.lists[2][0], SegmentOrigin::Gap}}));
}

TEST(PlanningRounds, MismatchedInputsAreBrokenInvariants) {
  const Lists lists = series(10, {{3, piece(400)}, {4, piece(500)}, {6, piece(700)}});
  std::vector<std::vector<TaggedSegment>> short_tags(9);
  EXPECT_THROW(run_planning_rounds(lists, short_tags, kWidth, kHeight, {}, no_tails),
               InvariantError);
  std::vector<std::vector<TaggedSegment>> tagged(10);
  const TailTester silent = [](std::span<const TailCandidate>) {
    return std::vector<std::optional<Segment>>{};
  };
  EXPECT_THROW(run_planning_rounds(lists, tagged, kWidth, kHeight, {}, silent), InvariantError);
}

}  // namespace track_planning_tests
}  // namespace lumivane::core
