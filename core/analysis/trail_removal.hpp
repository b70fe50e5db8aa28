#pragma once
// Cutting aircraft and satellite trails out of one light frame before it is
// stacked: trail pixels are lowered to the sky the neighbouring frames show
// at the same place, never raised, and star arcs that continue in the
// neighbours are spared.

#include <cstdint>
#include <span>

#include "core/analysis/trails.hpp"
#include "core/frame.hpp"

namespace lumivane::core {

/// What one removal did. Every field starts at 0 and fields of steps that did
/// not run stay 0. For every call replaced + skipped_transient + skipped_star
/// + skipped_agree = segment_pixels, replaced_max ≤ replaced and spared_pixels ≤
/// deep_pixels.
struct RemovalStats {
  std::uint64_t replaced = 0;           ///< core-band pixels whose samples were replaced
  std::uint64_t segment_pixels = 0;     ///< core-band pixels
  std::uint64_t deep_pixels = 0;        ///< context pixels far above their sky
  std::uint64_t deep_components = 0;    ///< 8-connected components of those
  std::uint64_t spared_components = 0;  ///< components the star guard spared
  std::uint64_t spared_pixels = 0;
  std::uint64_t skipped_transient = 0;  ///< dotted-band pixels not above their sky
  std::uint64_t skipped_star = 0;       ///< core pixels of spared components
  std::uint64_t skipped_agree = 0;      ///< core pixels kept by the agreement test
  std::uint64_t replaced_max = 0;       ///< replaced pixels that took the neighbours' maximum
  float noise = 0;                      ///< typical disagreement of the neighbours
  float agree_limit = 0;                ///< spread above which neighbours disagree
  float dash_limit = 0;                 ///< longest possible star dash; 0 without deep pixels
  std::uint64_t neighbours = 0;         ///< same-size neighbours used

  bool operator==(const RemovalStats&) const = default;
};

/// Lowers the trail pixels of `frame` in place. `segments` are in full-
/// resolution pixels with finite, non-negative widths (one with another
/// width is not cut; end points may lie anywhere); `neighbours` are
/// nearest first, their pointers never null, and only those of the frame's
/// size are used. Reads dot_transient_delta, neighbour_agree_k,
/// star_dash_scale and star_guard_share. No error result: degenerate input
/// returns early with the frame unchanged. Runs on the calling thread; several
/// loaders may run it at once on different frames sharing the neighbours.
RemovalStats remove_trails(Frame& frame, std::span<const Segment> segments,
                           std::span<const Frame* const> neighbours, const TrailParams& params);

}  // namespace lumivane::core
