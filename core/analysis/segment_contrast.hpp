#pragma once
// How visible a trail segment is in one frame: its line against the sky on
// both sides of it. Trail removal cuts an undotted segment only where it
// stands out in the frame much more than in the neighbouring frames, so a
// straight feature of the scene that every frame shows is left alone.

#include <optional>
#include <span>

#include "core/analysis/trails.hpp"
#include "core/frame.hpp"
#include "core/support/geometry.hpp"

namespace lumivane::core {

/// The brightest short stretch across a segment near offset `offset` along
/// the normal `n` from `p`: over the window positions offset − h … offset + h
/// (at least one), the largest mean brightness of the three points
/// p + (s − 1)·n, p + s·n, p + (s + 1)·n that lie inside the frame. None when
/// no point of any position lies inside. Pure; any thread. Exposed for the tests.
std::optional<float> band_peak(const Frame& frame, Vec2 p, Vec2 n, float h, float offset);

/// The upper median of line-minus-side differences at 65 points along the
/// segment; 0 for a segment of zero length or one without a usable sample.
/// Pure; any thread.
float segment_contrast(const Frame& frame, const Segment& segment);

/// Whether an undotted segment is far brighter against its sides in `frame`
/// than in the neighbours: contrast c > 2 × max(upper median of the
/// neighbours' contrasts, 40). A dotted segment never stands out.
/// `neighbours` must not be empty; its pointers are never null. Pure; any thread.
bool segment_stands_out(const Frame& frame, const Segment& segment,
                        std::span<const Frame* const> neighbours);

}  // namespace lumivane::core
