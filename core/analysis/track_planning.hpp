#pragma once
// The planning rounds: trail pieces of all frames linked into planned tracks, the
// pieces each planned track must also have in the frames between and next to its
// own as gap segments, and the stretches beyond its ends where a faint
// continuation may lie, for the tail test.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/analysis/trail_records.hpp"
#include "core/analysis/trails.hpp"

namespace lumivane::core {

/// What one round leaves: one segment list per frame and the stretches to
/// test for tails.
struct RoundPlan {
  std::vector<std::vector<Segment>> lists;
  std::vector<TailCandidate> tails;
};

/// One round over the per-frame segment lists of a series whose frames are
/// `width` × `height`. Short lone pieces and members of planned tracks that do not
/// move steadily are dropped; planned tracks keep their members and gain gap
/// pieces. The result has one list per input frame. Pure; any thread. Exposed for the tests.
RoundPlan plan_one_round(std::span<const std::vector<Segment>> lists, std::uint32_t width,
                         std::uint32_t height, const TrailParams& params);

/// What the rounds leave: the final planning lists and the counters of the
/// series summary.
struct PlanningOutcome {
  std::vector<std::vector<Segment>> lists;
  std::uint64_t rounds = 0;
  std::uint64_t tails_found = 0;
};

/// Answers, for a round's candidates, one optional tail piece per candidate
/// in candidate order (it may test them in parallel).
using TailTester =
    std::function<std::vector<std::optional<Segment>>(std::span<const TailCandidate>)>;

/// Runs rounds until one finds no tail, at most 12. Each round's new
/// segments are appended to `tagged` (one list per frame) as Gap, unless the
/// frame already had them, then its tails as Tail; the tails also join the
/// planning lists for the next round. A `tagged` of another frame count, or
/// a tester answering another count than asked, is a broken invariant.
PlanningOutcome run_planning_rounds(std::vector<std::vector<Segment>> lists,
                                    std::vector<std::vector<TaggedSegment>>& tagged,
                                    std::uint32_t width, std::uint32_t height,
                                    const TrailParams& params, const TailTester& test_tails);

}  // namespace lumivane::core
