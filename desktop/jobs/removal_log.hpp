#pragma once
// What trail removal did to each frame of a stacking job: the trail debug
// export reads it back. One log belongs to one job and outlives its runs.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/analysis/trail_removal.hpp"
#include "core/analysis/trails.hpp"
#include "desktop/platform/cell.hpp"

namespace lumivane::jobs {

/// The removal of one frame.
struct FrameRemovalRecord {
  std::vector<std::uint64_t> neighbours;  ///< job frame indices, in the order used
  core::RemovalStats stats;
  std::vector<core::Segment> brush_segments;  ///< found under the trail-brush strokes

  bool operator==(const FrameRemovalRecord&) const = default;
};

/// Job frame index → what removal did to it; a later run of the same frame
/// replaces the record. Held only to insert one record or copy the map.
using RemovalLog = platform::Mutexed<std::map<std::uint64_t, FrameRemovalRecord>>;

}  // namespace lumivane::jobs
