#pragma once
// The static segment filter: a straight feature found at the same place in
// many frames of a run belongs to the scene (a power line, a roof edge), not
// to a moving trail, and is not cut out.

#include <vector>

#include "core/analysis/trails.hpp"

namespace lumivane::core {

/// Whether each segment's midpoint lies within the larger of the two widths
/// of the other segment. A segment of zero length overlaps nothing. The
/// answer does not depend on the order of a and b. Pure; any thread. Exposed for the tests.
bool segments_overlap(const Segment& a, const Segment& b);

/// Removes, from the per-frame lists of a run, every segment that segments
/// of more than max(4, ⌊0.1 × frames⌋) other frames overlap. The counts are
/// taken on the lists as given, so a segment dropped from one frame still
/// counts against the others; the rest keep their order. Any thread.
void drop_static_segments(std::vector<std::vector<Segment>>& lists);

}  // namespace lumivane::core
