#pragma once
// Dark brush areas: regions painted with the dark brush, where the finished stack
// shows the mean of the frames instead of the stacked value, fully at a
// stroke's core and softly towards its edge.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/frame.hpp"
#include "core/stack_records.hpp"

namespace lumivane::core {

/// The weighted mask of the strokes at width × height, with zero sums; none
/// when no stroke marks a pixel.
std::optional<DarkBrushState> rasterize_dark_brush_mask(std::span<const Stroke> strokes,
                                                        std::uint32_t width, std::uint32_t height);

/// Adds the frame's samples under the mask to the sums and counts the frame;
/// a frame of another size is ignored.
void accumulate_dark_brush(DarkBrushState& dark_brush, const Frame& frame);

/// The rounded 16-bit means (R, G, B) of masked pixel j; needs frames > 0.
std::array<std::uint16_t, 3> dark_brush_mean(const DarkBrushState& dark_brush, std::size_t j);

/// Blends the dark brush means into a 16-bit image of the mask's size; nothing
/// happens before a frame was summed or for an image of another size.
void blend_dark_brush_rgb16(const DarkBrushState& dark_brush, std::span<std::uint16_t> image);

/// The same on an 8-bit image, with the means' high bytes.
void blend_dark_brush_rgb8(const DarkBrushState& dark_brush, std::span<std::uint8_t> image);

}  // namespace lumivane::core
