#pragma once
// The trail brush: the user paints over a trail on the stacked preview, where
// it is one long streak, but in one frame the trail covers only part of the
// stroke and need not run along its middle. So each frame's segments are
// fitted through the pixels under the strokes that are bright in this frame
// and not in the neighbouring ones.

#include <span>
#include <vector>

#include "core/frame.hpp"
#include "core/stack_records.hpp"
#include "core/streaks.hpp"

namespace lumivane::core {

/// The dotted segments of `frame` under the strokes, strokes in order and
/// pieces of at most 60 px path length in order within a stroke, at most one
/// segment per piece. Reads only params.transient_delta. Points that are not
/// finite are ignored; `neighbours` are nearest first, pointers never null,
/// and only those of the frame's size are used. Never fails: every empty case
/// gives an empty list. Runs on the calling thread.
std::vector<Segment> segments_from_strokes(const Frame& frame,
                                           std::span<const Frame* const> neighbours,
                                           std::span<const Stroke> strokes,
                                           const StreakParams& params);

}  // namespace lumivane::core
