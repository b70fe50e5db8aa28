#pragma once
// The trail-detection parameter set, the three knobs it is derived from, and
// the segment records every trail detector produces.

#include <cstdint>
#include <string_view>

namespace lumivane::core {

/// Which knob moves a parameter.
enum class TrailKnob : std::uint8_t { Detect, Scope, Protect };

/// One parameter's curve over its knob: the value at the middle (50), which
/// is the parameter's default, and the values at knob 0 and knob 100.
struct KnobCurve {
  TrailKnob knob;
  float at_50;
  float at_0;
  float at_100;
};

/// The curves of the eighteen parameters: the one source of their defaults
/// (the member initialisers of TrailParams) and of knobs_to_params.
namespace trail_curves {
inline constexpr KnobCurve kDetectK{TrailKnob::Detect, 3.0f, 5.0f, 1.8f};
inline constexpr KnobCurve kMinLengthPx{TrailKnob::Detect, 30.0f, 60.0f, 15.0f};
inline constexpr KnobCurve kMaxWidthPx{TrailKnob::Detect, 6.0f, 4.0f, 10.0f};
inline constexpr KnobCurve kMinRatio{TrailKnob::Detect, 8.0f, 16.0f, 4.0f};
inline constexpr KnobCurve kChainMinDots{TrailKnob::Detect, 8.0f, 12.0f, 5.0f};
inline constexpr KnobCurve kChainMinSpanPx{TrailKnob::Detect, 250.0f, 500.0f, 120.0f};
inline constexpr KnobCurve kLoneMinLenPx{TrailKnob::Scope, 400.0f, 2000.0f, 40.0f};
inline constexpr KnobCurve kSupportShiftPx{TrailKnob::Scope, 30.0f, 60.0f, 10.0f};
inline constexpr KnobCurve kSupportGapFrames{TrailKnob::Scope, 3.0f, 2.0f, 5.0f};
inline constexpr KnobCurve kTrackExtraFrames{TrailKnob::Scope, 2.0f, 1.0f, 4.0f};
inline constexpr KnobCurve kFaintSumK{TrailKnob::Detect, 2.5f, 4.0f, 1.5f};
inline constexpr KnobCurve kTransientDelta{TrailKnob::Detect, 500.0f, 900.0f, 300.0f};
inline constexpr KnobCurve kTrackMinExcess{TrailKnob::Detect, 2500.0f, 4000.0f, 1500.0f};
inline constexpr KnobCurve kTrackMinDashes{TrailKnob::Scope, 3.0f, 4.0f, 2.0f};
inline constexpr KnobCurve kDotTransientDelta{TrailKnob::Scope, 500.0f, 1500.0f, 250.0f};
inline constexpr KnobCurve kNeighbourAgreeK{TrailKnob::Protect, 3.0f, 8.0f, 1.5f};
inline constexpr KnobCurve kStarDashScale{TrailKnob::Protect, 2.5f, 1.5f, 4.0f};
inline constexpr KnobCurve kStarGuardShare{TrailKnob::Protect, 0.6f, 0.85f, 0.4f};
}  // namespace trail_curves

/// A count parameter's default: its curve's whole middle value.
constexpr std::uint64_t default_count(const KnobCurve& curve) noexcept {
  return static_cast<std::uint64_t>(curve.at_50);
}

/// The eighteen trail-detection parameters, in their fixed order. Pixel
/// values are full-resolution frame pixels, brightness is on the 16-bit
/// scale. The member defaults are the default set (the knobs at 50, 50, 50).
struct TrailParams {
  float detect_k = trail_curves::kDetectK.at_50;
  float min_length_px = trail_curves::kMinLengthPx.at_50;
  float max_width_px = trail_curves::kMaxWidthPx.at_50;
  float min_ratio = trail_curves::kMinRatio.at_50;
  std::uint64_t chain_min_dots = default_count(trail_curves::kChainMinDots);
  float chain_min_span_px = trail_curves::kChainMinSpanPx.at_50;
  float lone_min_len_px = trail_curves::kLoneMinLenPx.at_50;
  float support_shift_px = trail_curves::kSupportShiftPx.at_50;
  std::uint64_t support_gap_frames = default_count(trail_curves::kSupportGapFrames);
  std::uint64_t track_extra_frames = default_count(trail_curves::kTrackExtraFrames);
  float faint_sum_k = trail_curves::kFaintSumK.at_50;
  float transient_delta = trail_curves::kTransientDelta.at_50;
  float track_min_excess = trail_curves::kTrackMinExcess.at_50;
  std::uint64_t track_min_dashes = default_count(trail_curves::kTrackMinDashes);
  float dot_transient_delta = trail_curves::kDotTransientDelta.at_50;
  float neighbour_agree_k = trail_curves::kNeighbourAgreeK.at_50;
  float star_dash_scale = trail_curves::kStarDashScale.at_50;
  float star_guard_share = trail_curves::kStarGuardShare.at_50;

  bool operator==(const TrailParams&) const = default;
};

/// The user's coarse knobs, meant for 0..100 with 50 as the neutral middle.
struct TrailKnobs {
  float detect = 50.0f;
  float scope = 50.0f;
  float protect = 50.0f;

  bool operator==(const TrailKnobs&) const = default;
};

/// The full parameter set for the knobs, each clamped to 0..100 first; the
/// knobs 50, 50, 50 give exactly the default set. Pure; never fails; any thread.
TrailParams knobs_to_params(const TrailKnobs& knobs) noexcept;

/// A straight trail piece in one frame's full-resolution pixels (x right,
/// y down). A plain value, compared field by field.
struct Segment {
  float x1 = 0;
  float y1 = 0;
  float x2 = 0;
  float y2 = 0;
  float width = 0;  ///< full width of the trail band across its axis
  bool dotted = false;

  bool operator==(const Segment&) const = default;
};

/// Which detector produced a segment; the codes are fixed, and each name is
/// its wire name.
enum class SegmentOrigin : std::uint8_t {
  Detector = 0,  ///< the line finder
  Chain = 1,     ///< a confirmed dot chain
  Gap = 2,       ///< a planned track's piece in a frame between or next to its own
  Tail = 3,      ///< a planned track's faint continuation
  Track = 4,     ///< the series track search
  Beacon = 5,    ///< a flash of a flash run
  Brush = 6,     ///< the trail brush
};

/// "detector", "chain", "gap", "tail", "track", "beacon" or "brush"; a code
/// outside the enumeration is a broken invariant. Any thread.
std::string_view segment_origin_name(SegmentOrigin origin);

/// A segment with the detector that produced it.
struct TaggedSegment {
  Segment segment;
  SegmentOrigin origin = SegmentOrigin::Detector;

  bool operator==(const TaggedSegment&) const = default;
};

}  // namespace lumivane::core
