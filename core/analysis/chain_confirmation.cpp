/*
 * Tests each row of dots against the rows of nearby frames and keeps those that another frame
 * bears out. Each pair goes through gates on frame distance, direction, sideways offset and
 * movement along the axis, and the first row to pass them all settles the answer. Nothing is
 * shared between tests, so the cost grows with the square of the candidate count.
 */
#include "core/analysis/chain_confirmation.hpp"

#include <cmath>
#include <cstdint>

#include "core/support/geometry.hpp"
#include "core/support/numeric.hpp"

namespace lumivane::core {
namespace {

// Directions whose cross product exceeds this differ by more than about
// 11.5 degrees.
constexpr float kMaxCross = 0.2f;
// The lateral slack beyond the two half widths.
constexpr float kLateralSlack = 10.0f;
// Keeps a zero-length segment's direction finite.
constexpr float kMinLength = 0.001f;

// A segment whose ends coincide gives (0, 0), not a unit vector, so it passes the direction gate
// against any row.
Vec2 direction_of(const Segment& s) noexcept {
  const float dx = s.x2 - s.x1;
  const float dy = s.y2 - s.y1;
  const float length = at_least(std::sqrt(dx * dx + dy * dy), kMinLength);
  return {dx / length, dy / length};
}

Vec2 midpoint_of(const Segment& s) noexcept { return {(s.x1 + s.x2) * 0.5f, (s.y1 + s.y2) * 0.5f}; }

// Subtracts the smaller from the larger, since an unsigned difference would wrap below zero.
std::uint64_t frames_apart(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : b - a;
}

}  // namespace

bool chain_has_support(const ChainCandidate& candidate, std::span<const ChainCandidate> all,
                       const TrailParams& params) {
  const Vec2 ua = direction_of(candidate.segment);
  const Vec2 ma = midpoint_of(candidate.segment);
  for (const ChainCandidate& other : all) {
    const std::uint64_t m = frames_apart(other.frame, candidate.frame);
    // Distance 0 also drops the candidate itself, which is in the list too.
    if (m == 0 || m > params.support_gap_frames) continue;
    const Vec2 uc = direction_of(other.segment);
    if (std::fabs(ua.x * uc.y - ua.y * uc.x) > kMaxCross) continue;
    const Vec2 mc = midpoint_of(other.segment);
    const Vec2 d{mc.x - ma.x, mc.y - ma.y};
    const float across = std::fabs(ua.y * d.x - ua.x * d.y);
    // Two rows 14 px wide may lie up to 14 + 10 = 24 px apart.
    if (across > (candidate.segment.width + other.segment.width) * 0.5f + kLateralSlack) continue;
    const float along = std::fabs(ua.x * d.x + ua.y * d.y);
    // No upper limit applies: with a shift of 5 px, three frames apart needs 15 px or more.
    if (along >= static_cast<float>(m) * params.support_shift_px) return true;
  }
  return false;
}

std::vector<ConfirmedChain> confirm_dot_chains(std::span<const ChainCandidate> candidates,
                                               const TrailParams& params) {
  std::vector<ConfirmedChain> out;
  for (const ChainCandidate& candidate : candidates) {
    if (chain_has_support(candidate, candidates, params)) {
      out.push_back({candidate.frame, candidate.segment});
    }
  }
  return out;
}

}  // namespace lumivane::core
