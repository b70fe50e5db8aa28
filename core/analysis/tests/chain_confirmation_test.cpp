#include "core/analysis/chain_confirmation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace lumivane::core {
namespace chain_confirmation_tests {

// A candidate of `frame` with its midpoint at (mx, my), running along
// (ux, uy) for 300 px.
ChainCandidate along(std::uint64_t frame, float mx, float my, float ux = 1, float uy = 0,
                     float width = 14) {
  const float h = 150.0f;
  return {{mx - ux * h, my - uy * h, mx + ux * h, my + uy * h, width, true}, frame, 10};
}

// A unit direction whose cross product with (1, 0) is `sine`.
ChainCandidate tilted(std::uint64_t frame, float mx, float my, float sine) {
  return along(frame, mx, my, std::sqrt(1.0f - sine * sine), sine);
}

TEST(ConfirmDotChains, SupportNeedsANearbyFrameTheSameWayOnTheSameLineMovedAlong) {
  struct Case {
    const char* name;
    std::vector<ChainCandidate> candidates;
    std::vector<std::size_t> confirmed;  // indices into candidates
    std::uint64_t gap_frames = 3;
  };
  // A: horizontal, midpoint (250, 100), frame 5; the shift per frame is 30 px.
  const ChainCandidate a = along(5, 250, 100);
  const Case cases[] = {
      {"a lone candidate", {a}, {}},
      {"the same frame never supports", {a, along(5, 350, 100)}, {}},
      {"moved 29 px in one frame", {a, along(6, 279, 100)}, {}},
      {"moved 30 px in one frame", {a, along(6, 280, 100)}, {0, 1}},
      {"the earlier frame supports too", {along(4, 220, 100), a}, {0, 1}},
      {"three frames apart, 89 px", {a, along(8, 339, 100)}, {}},
      {"three frames apart, 90 px", {a, along(8, 340, 100)}, {0, 1}},
      {"four frames apart, however far", {a, along(9, 450, 100)}, {}},
      {"four frames apart with a gap of four", {a, along(9, 450, 100)}, {0, 1}, 4},
      {"axes 23 px apart", {a, along(6, 300, 123)}, {0, 1}},
      {"axes 24.5 px apart", {a, along(6, 300, 124.5f)}, {}},
      {"a wider neighbour widens the band", {a, along(6, 300, 131, 1, 0, 30)}, {0, 1}},
      {"pointing the opposite way", {a, along(6, 300, 100, -1, 0)}, {0, 1}},
      {"turned by a cross of 0.19", {a, tilted(6, 300, 100, 0.19f)}, {0, 1}},
      {"turned by a cross of 0.21", {a, tilted(6, 300, 100, 0.21f)}, {}},
      {"perpendicular", {a, along(6, 300, 100, 0, 1)}, {}},
      // Measured from A's axis, C's midpoint is 20 px off; measured from C's
      // tilted axis, A's midpoint is about 42 px off. A is confirmed by C,
      // which itself is not (so the verdicts are not filtered in rounds).
      {"one-sided support", {a, tilted(6, 370, 120, -0.19f)}, {0}},
      {"zero-length segments", {along(5, 250, 100, 0, 0), along(6, 290, 100, 0, 0)}, {}},
      {"the last frame index against the first",
       {along(0, 250, 100), along(std::numeric_limits<std::uint64_t>::max(), 500, 100)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrailParams params;
    params.support_gap_frames = c.gap_frames;
    std::vector<ConfirmedChain> expected;
    for (const std::size_t i : c.confirmed) {
      expected.push_back({c.candidates[i].frame, c.candidates[i].segment});
    }
    EXPECT_EQ(confirm_dot_chains(c.candidates, params), expected);
    for (std::size_t i = 0; i < c.candidates.size(); ++i) {
      const bool listed = std::find(c.confirmed.begin(), c.confirmed.end(), i) != c.confirmed.end();
      EXPECT_EQ(chain_has_support(c.candidates[i], c.candidates, params), listed) << i;
    }
  }
}

TEST(ChainHasSupport, AnEmptyListNeverSupports) {
  EXPECT_FALSE(chain_has_support(along(3, 10, 10), {}, TrailParams{}));
  EXPECT_TRUE(confirm_dot_chains({}, TrailParams{}).empty());
}

}  // namespace chain_confirmation_tests
}  // namespace lumivane::core
