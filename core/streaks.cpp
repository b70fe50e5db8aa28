#include "core/streaks.hpp"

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

// One parameter's curve: its default and its values at knob 0 and knob 100.
struct Curve {
  float at_default;
  float at_0;
  float at_100;
};

// default × factor^t, all in single precision (the power first, then the
// product), so that the ends land on the tabled values to the last unit.
float curve_value(const Curve& c, KnobPosition p) {
  const float factor = (p.upper ? c.at_100 : c.at_0) / c.at_default;
  const float power = std::pow(factor, p.t);
  static_assert(std::is_same_v<decltype(std::pow(factor, p.t)), float>);
  return c.at_default * power;
}

std::uint64_t curve_count(const Curve& c, KnobPosition p) {
  return saturating_cast<std::uint64_t>(std::round(curve_value(c, p)));
}

}  // namespace

StreakParams knobs_to_params(const StreakKnobs& knobs) noexcept {
  const KnobPosition d = knob_position(knobs.detect);
  const KnobPosition s = knob_position(knobs.scope);
  const KnobPosition p = knob_position(knobs.protect);
  StreakParams out;
  out.detect_k = curve_value({3.0f, 5.0f, 1.8f}, d);
  out.min_length_px = curve_value({30.0f, 60.0f, 15.0f}, d);
  out.max_width_px = curve_value({6.0f, 4.0f, 10.0f}, d);
  out.min_ratio = curve_value({8.0f, 16.0f, 4.0f}, d);
  out.chain_min_dots = curve_count({8.0f, 12.0f, 5.0f}, d);
  out.chain_min_span_px = curve_value({250.0f, 500.0f, 120.0f}, d);
  out.lone_min_len_px = curve_value({400.0f, 2000.0f, 40.0f}, s);
  out.support_shift_px = curve_value({30.0f, 60.0f, 10.0f}, s);
  out.support_gap_frames = curve_count({3.0f, 2.0f, 5.0f}, s);
  out.track_extra_frames = curve_count({2.0f, 1.0f, 4.0f}, s);
  out.faint_sum_k = curve_value({2.5f, 4.0f, 1.5f}, d);
  out.transient_delta = curve_value({500.0f, 900.0f, 300.0f}, d);
  out.track_min_excess = curve_value({2500.0f, 4000.0f, 1500.0f}, d);
  out.track_min_dashes = curve_count({3.0f, 4.0f, 2.0f}, s);
  out.dot_transient_delta = curve_value({500.0f, 1500.0f, 250.0f}, s);
  out.neighbour_agree_k = curve_value({3.0f, 8.0f, 1.5f}, p);
  out.star_dash_scale = curve_value({2.5f, 1.5f, 4.0f}, p);
  out.star_guard_share = curve_value({0.6f, 0.85f, 0.4f}, p);
  return out;
}

std::string_view mask_origin_name(MaskOrigin origin) {
  switch (origin) {
    case MaskOrigin::Detector: return "detector";
    case MaskOrigin::Chain: return "chain";
    case MaskOrigin::Gap: return "gap";
    case MaskOrigin::Tail: return "tail";
    case MaskOrigin::Track: return "track";
    case MaskOrigin::Beacon: return "beacon";
    case MaskOrigin::Brush: return "brush";
  }
  throw InvariantError("mask origin code out of range");
}

}  // namespace lumivane::core
