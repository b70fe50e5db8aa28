/*
 * Checks how knobs_to_params turns three knob values from 0 to 100 into a TrailParams, and how
 * segment_origin_name names the origin codes. Two tables hold the expected values, one for float
 * fields and one for whole-number fields. Each row names the knob that drives its field and points
 * to the field through a member pointer, so one loop can test many parameters. knobs_with builds
 * the input by moving a single knob, and SCOPED_TRACE puts the row's name into a failure message.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/analysis/trails.hpp"
#include "core/support/invariant.hpp"

namespace lumivane::core {
namespace trails_tests {

// Distance in units of the last place between two finite floats of one sign.
std::int64_t ulps_apart(float a, float b) {
  // For finite floats of one sign, neighbouring values have neighbouring bit patterns, so the
  // difference of the patterns counts the representable steps between them. Widening to 64 bits
  // first keeps the subtraction from overflowing.
  return std::llabs(std::int64_t{std::bit_cast<std::int32_t>(a)} -
                    std::int64_t{std::bit_cast<std::int32_t>(b)});
}

struct FloatRow {
  const char* name;
  float TrailParams::*field;
  // Must match a letter that knobs_with knows; with another letter no knob would move and the row
  // would be compared with middle values.
  char knob;  // 'd'etect, 's'cope, 'p'rotect
  float at_0;
  float at_100;
  KnobCurve curve;  // the table entry the field is made from
};

namespace curves = trail_curves;

// The end values of each float parameter.
const FloatRow kFloatRows[] = {
    {"detectK", &TrailParams::detect_k, 'd', 5.0f, 1.8f, curves::kDetectK},
    {"minLengthPx", &TrailParams::min_length_px, 'd', 60, 15, curves::kMinLengthPx},
    {"maxWidthPx", &TrailParams::max_width_px, 'd', 4, 10, curves::kMaxWidthPx},
    {"minRatio", &TrailParams::min_ratio, 'd', 16, 4, curves::kMinRatio},
    {"chainMinSpanPx", &TrailParams::chain_min_span_px, 'd', 500, 120, curves::kChainMinSpanPx},
    {"loneMinLenPx", &TrailParams::lone_min_len_px, 's', 2000, 40, curves::kLoneMinLenPx},
    {"supportShiftPx", &TrailParams::support_shift_px, 's', 60, 10, curves::kSupportShiftPx},
    {"faintSumK", &TrailParams::faint_sum_k, 'd', 4.0f, 1.5f, curves::kFaintSumK},
    {"transientDelta", &TrailParams::transient_delta, 'd', 900, 300, curves::kTransientDelta},
    {"trackMinExcess", &TrailParams::track_min_excess, 'd', 4000, 1500, curves::kTrackMinExcess},
    {"dotTransientDelta", &TrailParams::dot_transient_delta, 's', 1500, 250,
     curves::kDotTransientDelta},
    {"neighbourAgreeK", &TrailParams::neighbour_agree_k, 'p', 8.0f, 1.5f, curves::kNeighbourAgreeK},
    {"starDashScale", &TrailParams::star_dash_scale, 'p', 1.5f, 4.0f, curves::kStarDashScale},
    {"starGuardShare", &TrailParams::star_guard_share, 'p', 0.85f, 0.4f, curves::kStarGuardShare},
};

// Counts are tabled at the quarter points too, because rounding to whole numbers shows there.
struct CountRow {
  const char* name;
  std::uint64_t TrailParams::*field;
  char knob;
  std::uint64_t at_0, at_25, at_75, at_100;
  KnobCurve curve;
};

// The quarter values agree with the geometric mean of the end and the middle, rounded to nearest.
// For chainMinDots with middle 8, knob 25 gives sqrt(12 × 8) = 9.80, so 10, and knob 75 gives
// sqrt(8 × 5) = 6.32, so 6.
const CountRow kCountRows[] = {
    {"chainMinDots", &TrailParams::chain_min_dots, 'd', 12, 10, 6, 5, curves::kChainMinDots},
    {"supportGapFrames", &TrailParams::support_gap_frames, 's', 2, 2, 4, 5,
     curves::kSupportGapFrames},
    {"trackExtraFrames", &TrailParams::track_extra_frames, 's', 1, 1, 3, 4,
     curves::kTrackExtraFrames},
    {"trackMinDashes", &TrailParams::track_min_dashes, 's', 4, 3, 2, 2, curves::kTrackMinDashes},
};

// Only the named knob moves; the other two stay in the middle.
TrailKnobs knobs_with(char knob, float value) {
  TrailKnobs k;
  if (knob == 'd') k.detect = value;
  if (knob == 's') k.scope = value;
  if (knob == 'p') k.protect = value;
  return k;
}

// Whole-struct equality also covers fields that have no row in the tables. The literals below pin
// a few middles, so a changed default is noticed even when the curve and the member change
// together.
TEST(KnobsToParams, MiddleKnobsGiveExactlyTheDefaults) {
  const TrailParams p = knobs_to_params({50, 50, 50});
  EXPECT_EQ(p, TrailParams{});
  EXPECT_EQ(p.detect_k, 3.0f);
  EXPECT_EQ(p.star_guard_share, 0.6f);
  EXPECT_EQ(p.chain_min_dots, 8u);
  EXPECT_EQ(p.support_gap_frames, 3u);
  EXPECT_EQ(p.track_extra_frames, 2u);
  EXPECT_EQ(p.track_min_dashes, 3u);
}

// The curve table is the one source of the defaults: each member starts at
// its own curve's middle, and the middle knobs give that same value.
TEST(KnobsToParams, DefaultsAreTheMiddlesOfTheirCurves) {
  const TrailParams middle = knobs_to_params({50, 50, 50});
  const TrailParams defaults;
  for (const FloatRow& row : kFloatRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(defaults.*row.field, row.curve.at_50);
    EXPECT_EQ(middle.*row.field, row.curve.at_50);
  }
  for (const CountRow& row : kCountRows) {
    SCOPED_TRACE(row.name);
    // The curve stores its middle as a float, so the count is converted before comparing.
    EXPECT_EQ(static_cast<float>(defaults.*row.field), row.curve.at_50);
    EXPECT_EQ(static_cast<float>(middle.*row.field), row.curve.at_50);
  }
}

// The ends land on the tabled values to the last unit of single precision
// (starGuardShare comes out as 0.4f and 0.85f by the rule itself).
TEST(KnobsToParams, EndsGiveTheTabledValues) {
  for (const FloatRow& row : kFloatRows) {
    SCOPED_TRACE(row.name);
    const float lo = knobs_to_params(knobs_with(row.knob, 0)).*row.field;
    const float hi = knobs_to_params(knobs_with(row.knob, 100)).*row.field;
    // One unit of slack, since the end value is computed and may round to the float next to the
    // tabled one.
    EXPECT_LE(ulps_apart(lo, row.at_0), 1) << lo;
    EXPECT_LE(ulps_apart(hi, row.at_100), 1) << hi;
  }
  for (const CountRow& row : kCountRows) {
    SCOPED_TRACE(row.name);
    // Counts are whole numbers, so they must match exactly.
    EXPECT_EQ(knobs_to_params(knobs_with(row.knob, 0)).*row.field, row.at_0);
    EXPECT_EQ(knobs_to_params(knobs_with(row.knob, 100)).*row.field, row.at_100);
  }
}

TEST(KnobsToParams, QuarterKnobsFollowTheCurve) {
  for (const CountRow& row : kCountRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(knobs_to_params(knobs_with(row.knob, 25)).*row.field, row.at_25);
    EXPECT_EQ(knobs_to_params(knobs_with(row.knob, 75)).*row.field, row.at_75);
  }
  // 3 × (5/3)^0.5 and 3 × 0.59999996^0.5.
  EXPECT_EQ(knobs_to_params({25, 50, 50}).detect_k, 3.8729832f);
  EXPECT_EQ(knobs_to_params({75, 50, 50}).detect_k, 2.3237898f);
  // Halfway between the end 2000 and the middle 400 on a geometric scale: sqrt(2000 × 400) =
  // 894.427.
  EXPECT_EQ(knobs_to_params({50, 25, 50}).lone_min_len_px, 894.4272f);
  // 400 × 0.1^0.5 rounds to 126.491104 in single precision; the reference
  // figure 126.4911 is the neighbouring float.
  EXPECT_LE(ulps_apart(knobs_to_params({50, 75, 50}).lone_min_len_px, 126.4911f), 1);
}

TEST(KnobsToParams, EachKnobDrivesOnlyItsOwnGroup) {
  const TrailParams defaults;
  for (const FloatRow& row : kFloatRows) {
    SCOPED_TRACE(row.name);
    for (char other : {'d', 's', 'p'}) {
      if (other == row.knob) continue;
      // Both extremes of a foreign knob must leave the field bit for bit at its default, so a
      // field wired to the wrong knob fails here.
      EXPECT_EQ(knobs_to_params(knobs_with(other, 0)).*row.field, defaults.*row.field);
      EXPECT_EQ(knobs_to_params(knobs_with(other, 100)).*row.field, defaults.*row.field);
    }
  }
}

TEST(KnobsToParams, KnobsOutsideTheRangeAreClamped) {
  // Values below 0 act as 0 and values above 100 act as 100, however large. The two lines together
  // push each knob past both ends.
  EXPECT_EQ(knobs_to_params({150, -5, 1e30f}), knobs_to_params({100, 0, 100}));
  EXPECT_EQ(knobs_to_params({-1e30f, 101, -0.5f}), knobs_to_params({0, 100, 0}));
}

TEST(SegmentOriginName, NamesFollowTheCodes) {
  // The order is the contract: a name's index is the numeric code of its SegmentOrigin.
  const char* names[] = {"detector", "chain", "gap", "tail", "track", "beacon", "brush"};
  for (std::uint8_t code = 0; code < 7; ++code) {
    EXPECT_EQ(segment_origin_name(static_cast<SegmentOrigin>(code)), names[code]);
  }
  // 7 is the first code past the list. The cast to void discards the result on purpose, as only
  // the exception matters.
  EXPECT_THROW(static_cast<void>(segment_origin_name(static_cast<SegmentOrigin>(7))),
               InvariantError);
}

}  // namespace trails_tests
}  // namespace lumivane::core
