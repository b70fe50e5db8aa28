#pragma once
// Joining the dashes of a straight trail (a satellite, an aircraft) in a
// finished stack. The analysis found the trail's pieces as rows of star-like
// points on a line, one frame each; rows of all frames that lie on one common
// line and behave like one object moving along it have the gaps between
// their points bridged with a colour ramp. It never darkens.

#include <cstddef>
#include <span>
#include <vector>

#include "core/analysis/trail_records.hpp"
#include "core/stack_records.hpp"

namespace lumivane::core {

/// The rows that lie on one common line, as groups of row indices: each
/// group in row order, the groups in the order of their first rows. Rows
/// whose points have no line belong to no group. Exposed for the tests.
std::vector<std::vector<std::size_t>> trail_groups(std::span<const DotChain> rows);

/// True when the rows of one group behave like one object moving along
/// their common line: from one frame, 12 points or more; from two or three,
/// frame means at least 50 pixels apart step by step; from four or more, at
/// most one step against the majority direction and at least 300 pixels
/// between the first and last frames' means. False when the points have no
/// line. Exposed for the tests.
bool trail_group_is_straight(std::span<const DotChain> group);

/// A new lighten result (no dark brush state; frames, skips, counts, size and the
/// cancelled flag copied) in which every gap of 4 to 160 pixels between
/// neighbouring points of a straight group is bridged along the group's line
/// with a colour ramp from the colour at one end to that at the other.
/// Samples only grow. Calling thread; throws InvariantError when the
/// accumulator does not hold width × height × 3 samples.
StackResult apply_trail_fills(const StackResult& result, std::span<const DotChain> rows);

}  // namespace lumivane::core
