#pragma once
// The trail settings and the painted strokes as the page sends them: the
// stroke record and the wire keys of the parameters and knobs, in their fixed
// order. The application reads and answers them with these keys; the debug
// document writes them with the same keys.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/analysis/trails.hpp"
#include "core/stack_records.hpp"

namespace lumivane::jobs {

/// One painted stroke as the page sends it, stored unchecked; a stacking run
/// sanitises strokes when it takes them.
struct BrushStrokeDto {
  std::vector<core::StrokePoint> points;
  float radius = 0;

  bool operator==(const BrushStrokeDto&) const = default;
};

/// One trail parameter: its wire key and either a float or a count member.
struct TrailParamField {
  std::string_view key;
  float core::TrailParams::*real = nullptr;
  std::uint64_t core::TrailParams::*count = nullptr;
};

inline constexpr std::array<TrailParamField, 18> kTrailParamFields{{
    {"detectK", &core::TrailParams::detect_k},
    {"minLengthPx", &core::TrailParams::min_length_px},
    {"maxWidthPx", &core::TrailParams::max_width_px},
    {"minRatio", &core::TrailParams::min_ratio},
    {"chainMinDots", nullptr, &core::TrailParams::chain_min_dots},
    {"chainMinSpanPx", &core::TrailParams::chain_min_span_px},
    {"loneMinLenPx", &core::TrailParams::lone_min_len_px},
    {"supportShiftPx", &core::TrailParams::support_shift_px},
    {"supportGapFrames", nullptr, &core::TrailParams::support_gap_frames},
    {"trackExtraFrames", nullptr, &core::TrailParams::track_extra_frames},
    {"faintSumK", &core::TrailParams::faint_sum_k},
    {"transientDelta", &core::TrailParams::transient_delta},
    {"trackMinExcess", &core::TrailParams::track_min_excess},
    {"trackMinDashes", nullptr, &core::TrailParams::track_min_dashes},
    {"dotTransientDelta", &core::TrailParams::dot_transient_delta},
    {"neighbourAgreeK", &core::TrailParams::neighbour_agree_k},
    {"starDashScale", &core::TrailParams::star_dash_scale},
    {"starGuardShare", &core::TrailParams::star_guard_share},
}};

/// The knobs' wire keys and members, index for index.
inline constexpr std::array<std::string_view, 3> kTrailKnobKeys{"detect", "scope", "protect"};
inline constexpr std::array<float core::TrailKnobs::*, 3> kTrailKnobMembers{
    &core::TrailKnobs::detect, &core::TrailKnobs::scope, &core::TrailKnobs::protect};

}  // namespace lumivane::jobs
