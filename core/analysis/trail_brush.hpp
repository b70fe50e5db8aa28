#pragma once
// The trail brush: the user paints over a trail on the stacked preview, where
// it is one long trail, but in one frame the trail covers only part of the
// stroke and need not run along its middle. So each frame's segments are
// fitted through the pixels under the strokes that are bright in this frame
// and not in the neighbouring ones.

#include <cstdint>
#include <span>
#include <vector>

#include "core/analysis/trails.hpp"
#include "core/frame.hpp"
#include "core/stack_records.hpp"

namespace lumivane::core {

/// A box of whole pixels: `width` columns from `x`, `height` rows from `y`.
struct CropBox {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CropBox&) const = default;
};

/// The brightness (the largest of the three samples) of the pixels of `box`,
/// row by row. Throws InvariantError "crop box outside the frame" unless the
/// box lies inside the frame; an empty box gives an empty list.
std::vector<std::uint16_t> crop_brightness(const Frame& frame, const CropBox& box);

/// The dotted segments of `frame` under the strokes, strokes in order and
/// within a stroke its pieces (closed once their path length reaches 60 px)
/// in order, at most one segment per piece. Reads only params.transient_delta. Points that are not
/// finite are ignored; `neighbours` are nearest first, pointers never null,
/// and only those of the frame's size are used. Never fails: every empty case
/// gives an empty list. Takes no lock; only the neighbours' running maximum
/// spreads its rows over the shared pool.
std::vector<Segment> segments_from_strokes(const Frame& frame,
                                           std::span<const Frame* const> neighbours,
                                           std::span<const Stroke> strokes,
                                           const TrailParams& params);

}  // namespace lumivane::core
