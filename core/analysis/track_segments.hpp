#pragma once
// The segments that cover found tracks frame by frame: each dash a little
// longer, the frames a track skipped, and one step beyond either end, where
// the trail fades in and out.

#include <cstdint>
#include <span>
#include <vector>

#include "core/analysis/trail_records.hpp"
#include "core/analysis/trails.hpp"

namespace lumivane::core {

/// One list of segments per frame (frame_count lists): every track's dash
/// segments, then its bridges over skipped frames (a gap of one or two
/// frames), then the segments one step before its first and after its last
/// dash (tracks of two dashes or more). Tracks contribute in their order.
/// Every segment is 14 wide and dotted; segments for frames at or beyond
/// frame_count are left out. Pure.
std::vector<std::vector<Segment>> assign_track_segments(std::span<const FoundTrack> tracks,
                                                        std::uint64_t frame_count);

}  // namespace lumivane::core
