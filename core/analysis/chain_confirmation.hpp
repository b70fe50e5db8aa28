#pragma once
// A row of dots in one frame may be a chance alignment of noise or stars; a
// satellite or an aircraft is still on its way in the next frames, so the
// same kind of row shows up again nearby, with the same direction, on the
// same line, moved along it. Only candidates supported that way are kept.

#include <span>
#include <vector>

#include "core/analysis/trail_records.hpp"
#include "core/analysis/trails.hpp"

namespace lumivane::core {

/// Whether another frame's candidate in `all`, at most `support_gap_frames`
/// frames away, runs the same way (either sense), lies near the candidate's
/// axis and has moved along it by at least `support_shift_px` per frame of
/// distance. One-sided: measured in the candidate's own frame of reference. Exposed for the tests.
bool chain_has_support(const ChainCandidate& candidate, std::span<const ChainCandidate> all,
                       const TrailParams& params);

/// The supported candidates, in candidate order, each tested against the
/// full list. Pure; any thread.
std::vector<ConfirmedChain> confirm_dot_chains(std::span<const ChainCandidate> candidates,
                                               const TrailParams& params);

}  // namespace lumivane::core
