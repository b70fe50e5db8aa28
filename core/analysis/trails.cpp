#include "core/analysis/trails.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"

namespace lumivane::core {
namespace {

// Where a knob sits: the exponent and which end of the range it leans to.
struct KnobPosition {
  float t = 0;  // 0 at the middle, 1 at either end
  bool upper = true;
};

KnobPosition knob_position(float knob) {
  const float k = std::clamp(knob, 0.0f, 100.0f);
  if (k >= 50.0f) return {(k - 50.0f) / 50.0f, true};
  return {(50.0f - k) / 50.0f, false};
}

// default × factor^t, all in single precision (the power first, then the
// product), so that the ends land on the tabled values to the last unit.
float curve_value(const KnobCurve& c, KnobPosition p) {
  const float factor = (p.upper ? c.at_100 : c.at_0) / c.at_50;
  const float power = std::pow(factor, p.t);
  static_assert(std::is_same_v<decltype(std::pow(factor, p.t)), float>);
  return c.at_50 * power;
}

std::uint64_t curve_count(const KnobCurve& c, KnobPosition p) {
  return saturating_cast<std::uint64_t>(std::round(curve_value(c, p)));
}

struct RealParam {
  float TrailParams::*field;
  KnobCurve curve;
};

struct CountParam {
  std::uint64_t TrailParams::*field;
  KnobCurve curve;
};

namespace curves = trail_curves;

constexpr RealParam kRealParams[] = {
    {&TrailParams::detect_k, curves::kDetectK},
    {&TrailParams::min_length_px, curves::kMinLengthPx},
    {&TrailParams::max_width_px, curves::kMaxWidthPx},
    {&TrailParams::min_ratio, curves::kMinRatio},
    {&TrailParams::chain_min_span_px, curves::kChainMinSpanPx},
    {&TrailParams::lone_min_len_px, curves::kLoneMinLenPx},
    {&TrailParams::support_shift_px, curves::kSupportShiftPx},
    {&TrailParams::faint_sum_k, curves::kFaintSumK},
    {&TrailParams::transient_delta, curves::kTransientDelta},
    {&TrailParams::track_min_excess, curves::kTrackMinExcess},
    {&TrailParams::dot_transient_delta, curves::kDotTransientDelta},
    {&TrailParams::neighbour_agree_k, curves::kNeighbourAgreeK},
    {&TrailParams::star_dash_scale, curves::kStarDashScale},
    {&TrailParams::star_guard_share, curves::kStarGuardShare},
};

constexpr CountParam kCountParams[] = {
    {&TrailParams::chain_min_dots, curves::kChainMinDots},
    {&TrailParams::support_gap_frames, curves::kSupportGapFrames},
    {&TrailParams::track_extra_frames, curves::kTrackExtraFrames},
    {&TrailParams::track_min_dashes, curves::kTrackMinDashes},
};

// A count's default is its middle value cut to a whole number, and the knobs
// round it: both agree only while the middle is whole.
constexpr bool whole_middles() {
  for (const CountParam& param : kCountParams) {
    if (static_cast<float>(default_count(param.curve)) != param.curve.at_50) return false;
  }
  return true;
}
static_assert(whole_middles());

}  // namespace

TrailParams knobs_to_params(const TrailKnobs& knobs) noexcept {
  const KnobPosition positions[] = {knob_position(knobs.detect), knob_position(knobs.scope),
                                    knob_position(knobs.protect)};
  const auto position_of = [&](const KnobCurve& curve) {
    return positions[static_cast<std::size_t>(curve.knob)];
  };
  TrailParams out;
  for (const RealParam& param : kRealParams) {
    out.*param.field = curve_value(param.curve, position_of(param.curve));
  }
  for (const CountParam& param : kCountParams) {
    out.*param.field = curve_count(param.curve, position_of(param.curve));
  }
  return out;
}

std::string_view segment_origin_name(SegmentOrigin origin) {
  switch (origin) {
    case SegmentOrigin::Detector: return "detector";
    case SegmentOrigin::Chain: return "chain";
    case SegmentOrigin::Gap: return "gap";
    case SegmentOrigin::Tail: return "tail";
    case SegmentOrigin::Track: return "track";
    case SegmentOrigin::Beacon: return "beacon";
    case SegmentOrigin::Brush: return "brush";
  }
  throw InvariantError("segment origin code out of range");
}

}  // namespace lumivane::core
