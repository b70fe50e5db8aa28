#pragma once
// The trail-detection parameter set, the three knobs it is derived from, and
// the segment records every trail detector produces.

#include <cstdint>
#include <string_view>

namespace lumivane::core {

/// The eighteen trail-detection parameters, in their fixed order. Pixel
/// values are full-resolution frame pixels, brightness is on the 16-bit
/// scale. The member defaults are the default set (the knobs at 50, 50, 50).
struct StreakParams {
  float detect_k = 3.0f;
  float min_length_px = 30.0f;
  float max_width_px = 6.0f;
  float min_ratio = 8.0f;
  std::uint64_t chain_min_dots = 8;
  float chain_min_span_px = 250.0f;
  float lone_min_len_px = 400.0f;
  float support_shift_px = 30.0f;
  std::uint64_t support_gap_frames = 3;
  std::uint64_t track_extra_frames = 2;
  float faint_sum_k = 2.5f;
  float transient_delta = 500.0f;
  float track_min_excess = 2500.0f;
  std::uint64_t track_min_dashes = 3;
  float dot_transient_delta = 500.0f;
  float neighbour_agree_k = 3.0f;
  float star_dash_scale = 2.5f;
  float star_guard_share = 0.6f;

  bool operator==(const StreakParams&) const = default;
};

/// The user's coarse knobs, meant for 0..100 with 50 as the neutral middle.
struct StreakKnobs {
  float detect = 50.0f;
  float scope = 50.0f;
  float protect = 50.0f;

  bool operator==(const StreakKnobs&) const = default;
};

/// The full parameter set for the knobs, each clamped to 0..100 first; the
/// knobs 50, 50, 50 give exactly the default set. Pure; never fails; any thread.
StreakParams knobs_to_params(const StreakKnobs& knobs) noexcept;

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

/// Which detector produced a segment; the codes are fixed.
enum class MaskOrigin : std::uint8_t {
  Detector = 0,
  Chain = 1,
  Gap = 2,
  Tail = 3,
  Track = 4,
  Beacon = 5,
  Brush = 6,
};

/// "detector", "chain", "gap", "tail", "track", "beacon" or "brush"; a code
/// outside the enumeration is a broken invariant. Any thread.
std::string_view mask_origin_name(MaskOrigin origin);

/// A segment with the detector that produced it.
struct TaggedSegment {
  Segment segment;
  MaskOrigin origin = MaskOrigin::Detector;

  bool operator==(const TaggedSegment&) const = default;
};

}  // namespace lumivane::core
