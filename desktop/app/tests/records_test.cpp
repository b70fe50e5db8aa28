/*
 * Checks how JSON arguments turn into typed records and how those records are written back as
 * JSON. Most tests are tables of Case rows handed to check(), which parses the text, runs one
 * read_ function and compares either the value or the full rejection text. Small builders make the
 * expected records, while params_with() and params_array() derive altered inputs from one default
 * JSON text. That same text is the expected output of the parameter writer, so a changed default,
 * key name or key order shows up on both the reading and the writing side. The last tests join the
 * two directions and read back what was written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/json_read.hpp"
#include "desktop/app/json_writer.hpp"
#include "desktop/app/records.hpp"

namespace lumivane::app {
namespace records_tests {

// Expected result wherever a JSON number overflows a float. Infinity compares equal to itself, so
// rows holding it work with the plain equality in check().
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kFloatMax = std::numeric_limits<float>::max();

// A JSON text and what reading it gives: a value, or the rejection text.
template <class T>
struct Case {
  // Also used as the trace label, so a failing row is identified by its input.
  std::string json;
  // An empty optional marks a row that must be rejected. Writing {} here therefore means
  // rejection, and a row that expects an empty list has to name the type, as in Strokes{}.
  std::optional<T> value;
  // Compared only when value is empty; accepting rows leave it as "".
  std::string error;
};

// Read is a template parameter so that the read_ functions can be passed directly, whatever result
// type they return. T cannot be deduced from the nested braces of a table, which is why callers
// spell it out.
template <class T, class Read>
void check(const std::vector<Case<T>>& cases, Read read) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(c.json);
    // Nothing here handles text that fails to parse, so each row must be valid JSON; the
    // rejections under test come from the reader, after parsing.
    const auto got = read(Json::parse(c.json));
    if (c.value) {
      // A failed ASSERT returns from check() and not from the calling test. The remaining rows of
      // this table are skipped, but later check() calls in the same test still run. It also keeps
      // value() from being called on a failed result.
      ASSERT_TRUE(got.ok()) << got.error();
      // Exact equality without a tolerance, so float rows demand the precise rounded value.
      EXPECT_EQ(got.value(), *c.value);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// --- plain argument values ---------------------------------------------------

TEST(ReadU32, IntegersInRangeOnly) {
  // Two kinds of refusal are kept apart. A number written with a fraction or exponent is a wrong
  // type even when it is whole, so 3e0 is refused and reported as 3.0. An integer outside 0 to
  // 4294967295 is a wrong value. The boundary between them is the 64-bit range:
  // 18446744073709551615 still counts as an integer, while one more is parsed as floating point
  // and reported as 1.8446744073709552e19.
  check<std::uint32_t>(
      {
          {"3", 3u, ""},
          {"0", 0u, ""},
          {"4294967295", 4294967295u, ""},
          {"3.0", {}, "invalid type: floating point `3.0`, expected u32"},
          {"3e0", {}, "invalid type: floating point `3.0`, expected u32"},
          {"-1", {}, "invalid value: integer `-1`, expected u32"},
          {"4294967296", {}, "invalid value: integer `4294967296`, expected u32"},
          {"18446744073709551615",
           {},
           "invalid value: integer `18446744073709551615`, expected u32"},
          {"18446744073709551616",
           {},
           "invalid type: floating point `1.8446744073709552e19`, expected u32"},
          {"1e39", {}, "invalid type: floating point `1e39`, expected u32"},
          {"null", {}, "invalid type: null, expected u32"},
          {"\"3\"", {}, "invalid type: string \"3\", expected u32"},
          {"true", {}, "invalid type: boolean `true`, expected u32"},
          {"[3]", {}, "invalid type: sequence, expected u32"},
          {"{}", {}, "invalid type: map, expected u32"},
      },
      read_u32);
}

// Integers are accepted as well as fractions, and precision or range loss is not an error.
// 16777217 is 2^24 + 1, halfway between two floats, and rounds to the even neighbour 16777216.
// 1e-50 is below the smallest subnormal and becomes 0. The midpoint between the largest float and
// 2^128 is about 3.40282357e38, so 3.4028236e38 lies beyond it and becomes infinity.
TEST(ReadF32, AnyNumberAsTheNearestFloat) {
  check<float>(
      {
          {"100", 100.0f, ""},
          {"-5", -5.0f, ""},
          {"0.1", 0.1f, ""},
          {"16777217", 16777216.0f, ""},
          {"1e-50", 0.0f, ""},
          {"3.4028235e38", kFloatMax, ""},
          // Still closer to the largest float than to the next power of two.
          {"3.40282356e38", kFloatMax, ""},
          {"3.4028236e38", kInf, ""},
          {"1e39", kInf, ""},
          {"-1e39", -kInf, ""},
          {"null", {}, "invalid type: null, expected f32"},
          {"\"1\"", {}, "invalid type: string \"1\", expected f32"},
          {"false", {}, "invalid type: boolean `false`, expected f32"},
      },
      read_f32);
}

TEST(ReadPlainValues, BooleansTextsAndLists) {
  // There is no conversion between types: 1 is not true, and null is not false.
  check<bool>({{"true", true, ""},
               {"1", {}, "invalid type: integer `1`, expected a boolean"},
               {"null", {}, "invalid type: null, expected a boolean"}},
              read_bool);
  check<std::string>(
      {{"\"a\\\"b\"", "a\"b", ""}, {"5", {}, "invalid type: integer `5`, expected a string"}},
      read_text);
  // A lone string is not wrapped into a one-element list, and one element of the wrong type
  // rejects the whole list with that element's own message.
  check<std::vector<std::string>>(
      {{"[]", std::vector<std::string>{}, ""},
       {"[\"a\",\"b\"]", std::vector<std::string>{"a", "b"}, ""},
       {"\"a\"", {}, "invalid type: string \"a\", expected a sequence"},
       {"[\"a\",1]", {}, "invalid type: integer `1`, expected a string"}},
      read_texts);
  // Elements are read in order and the first bad one decides the message: in [1,-2,3.0] the text
  // is about -2, and 3.0 is never reported.
  check<std::vector<std::uint32_t>>(
      {{"[3840,1920]", std::vector<std::uint32_t>{3840, 1920}, ""},
       {"[1,-2,3.0]", {}, "invalid value: integer `-2`, expected u32"},
       {"{}", {}, "invalid type: map, expected a sequence"}},
      read_u32s);
}

// --- stacking mode and export format -----------------------------------------

StackModeDto comet(std::uint32_t tail, bool reverse) {
  return {core::StackMode::Comet, tail, reverse};
}
// Tail 0 and reverse false are what the reader must yield for modes other than comet, even when
// the JSON carries those keys.
const StackModeDto kLighten{core::StackMode::Lighten, 0, false};
const StackModeDto kAverage{core::StackMode::Average, 0, false};
const std::string kUnknownMode = "expected one of `lighten`, `comet`, `average`";

// The mode is resolved first, wherever its key stands in the object, and it decides which other
// keys matter. For lighten and average, tail_frames and reverse are ignored like unknown keys, so
// a string or a list there does no harm. For comet both are required and type-checked.
TEST(ReadStackMode, ObjectForm) {
  // With both comet fields absent, tail_frames is the one reported. An absent mode is reported
  // before the other fields are considered, and mode names are case-sensitive, so Lighten is
  // unknown.
  check<StackModeDto>(
      {
          {R"({"mode": "comet", "tail_frames": 30, "reverse": true})", comet(30, true), ""},
          {R"({"tail_frames": 30, "reverse": false, "extra": 1, "mode": "comet"})",
           comet(30, false), ""},
          {R"({"mode": "comet", "tail_frames": 0, "reverse": false})", comet(0, false), ""},
          {R"({"mode": "lighten", "tail_frames": "x"})", kLighten, ""},
          {R"({"reverse": [], "mode": "average"})", kAverage, ""},
          {R"({"mode": "Lighten"})", {}, "unknown variant `Lighten`, " + kUnknownMode},
          {R"({"mode": "max"})", {}, "unknown variant `max`, " + kUnknownMode},
          {R"({"mode": "comet", "reverse": true})", {}, "missing field `tail_frames`"},
          {R"({"mode": "comet"})", {}, "missing field `tail_frames`"},
          {R"({"mode": "comet", "tail_frames": 3})", {}, "missing field `reverse`"},
          {R"({"mode": "comet", "tail_frames": 30.0, "reverse": true})",
           {},
           "invalid type: floating point `30.0`, expected u32"},
          {R"({"mode": "comet", "tail_frames": -1, "reverse": true})",
           {},
           "invalid value: integer `-1`, expected u32"},
          {R"({"mode": "comet", "tail_frames": 4294967296, "reverse": true})",
           {},
           "invalid value: integer `4294967296`, expected u32"},
          // A malformed field that is present is reported before a missing one.
          {R"({"reverse": "x", "mode": "comet"})",
           {},
           "invalid type: string \"x\", expected a boolean"},
          {R"({})", {}, "missing field `mode`"},
          {R"({"tail_frames": 3, "reverse": true})", {}, "missing field `mode`"},
          {R"({"mode": 3})", {}, "invalid type: integer `3`, expected variant identifier"},
          {R"({"mode": null})", {}, "invalid type: null, expected variant identifier"},
      },
      read_stack_mode);
}

// The first element is the mode and the rest are its fields in order. Lengths in the messages
// leave the mode out: ["comet", 5] is length 1 and ["comet", 5, false, 1] is length 3. An empty
// array has no mode at all, so it gives the missing-field text instead of a length error.
TEST(ReadStackMode, ArrayForm) {
  check<StackModeDto>(
      {
          {R"(["comet", 5, false])", comet(5, false), ""},
          {R"(["lighten"])", kLighten, ""},
          {R"(["average"])", kAverage, ""},
          {R"(["comet", 5])",
           {},
           "invalid length 1, expected struct variant StackModeDto::Comet with 2 elements"},
          {R"(["comet"])",
           {},
           "invalid length 0, expected struct variant StackModeDto::Comet with 2 elements"},
          {R"(["comet", 5, false, 1])", {}, "invalid length 3, expected 2 elements in sequence"},
          {R"(["lighten", 1])", {}, "invalid length 1, expected 0 elements in sequence"},
          {R"(["comet", 5.0, false])", {}, "invalid type: floating point `5.0`, expected u32"},
          {R"([])", {}, "missing field `mode`"},
          {R"([1, 5, false])", {}, "invalid type: integer `1`, expected variant identifier"},
          {R"(["max"])", {}, "unknown variant `max`, " + kUnknownMode},
      },
      read_stack_mode);
}

// Even a valid mode name is refused as a bare string; it has to sit in an object or an array.
TEST(ReadStackMode, OtherValuesAreRefused) {
  check<StackModeDto>(
      {
          {R"("lighten")",
           {},
           "invalid type: string \"lighten\", expected internally tagged enum StackModeDto"},
          {"null", {}, "invalid type: null, expected internally tagged enum StackModeDto"},
          {"2", {}, "invalid type: integer `2`, expected internally tagged enum StackModeDto"},
      },
      read_stack_mode);
}

TEST(StackModeOptions, OnlyTheCometCarriesTailAndDirection) {
  // The values 30 and true differ from the 0 and false expected for the average mode below, so a
  // conversion that dropped either field would fail here.
  const core::StackOptions c = comet(30, true).options();
  EXPECT_EQ(c.mode, core::StackMode::Comet);
  EXPECT_EQ(c.tail_frames, 30u);
  EXPECT_TRUE(c.reverse);
  const core::StackOptions a = kAverage.options();
  EXPECT_EQ(a.mode, core::StackMode::Average);
  EXPECT_EQ(a.tail_frames, 0u);
  EXPECT_FALSE(a.reverse);
}

ExportFormat format(ExportKind kind, std::uint8_t value) {
  // Both numbers start at 0 and only the one belonging to the kind is set: quality for JPEG, depth
  // for the others. The unused one must stay 0 to match what the reader returns.
  ExportFormat f{kind, 0, 0};
  (kind == ExportKind::Jpeg ? f.quality : f.depth) = value;
  return f;
}

// The only limit on the number is that of an unsigned 8-bit integer: a depth of 12 or 255 is
// accepted, and 256 is refused. A key belonging to another kind is ignored, so a malformed quality
// does not disturb a PSD, but a quality cannot stand in for the missing depth of a TIFF.
TEST(ReadExportFormat, ShapesAndRanges) {
  check<ExportFormat>(
      {
          {R"({"format": "png", "depth": 12})", format(ExportKind::Png, 12), ""},
          {R"({"format": "jpeg", "quality": 0})", format(ExportKind::Jpeg, 0), ""},
          {R"({"depth": 16, "format": "psd", "quality": "x"})", format(ExportKind::Psd, 16), ""},
          {R"({"format": "tiff", "depth": 255})", format(ExportKind::Tiff, 255), ""},
          {R"(["jpeg", 93])", format(ExportKind::Jpeg, 93), ""},
          {R"({"format": "jpeg", "quality": 256})",
           {},
           "invalid value: integer `256`, expected u8"},
          {R"({"format": "jpeg", "quality": 90.5})",
           {},
           "invalid type: floating point `90.5`, expected u8"},
          {R"({"format": "jpeg"})", {}, "missing field `quality`"},
          {R"({"format": "tiff", "quality": 90})", {}, "missing field `depth`"},
          {R"({"format": "gif"})",
           {},
           "unknown variant `gif`, expected one of `jpeg`, `png`, `tiff`, `psd`"},
          {R"({"quality": 90})", {}, "missing field `format`"},
          {R"(["jpeg"])",
           {},
           "invalid length 0, expected struct variant ExportFormat::Jpeg with 1 element"},
          {R"(["png"])",
           {},
           "invalid length 0, expected struct variant ExportFormat::Png with 1 element"},
          {R"(["tiff"])",
           {},
           "invalid length 0, expected struct variant ExportFormat::Tiff with 1 element"},
          {R"(["psd"])",
           {},
           "invalid length 0, expected struct variant ExportFormat::Psd with 1 element"},
          {R"(["jpeg", 90, 1])", {}, "invalid length 2, expected 1 element in sequence"},
          {"5", {}, "invalid type: integer `5`, expected internally tagged enum ExportFormat"},
      },
      read_export_format);
}

// --- trail parameters, knobs, strokes ----------------------------------------

const char* kDefaultParamsJson =
    R"({"detectK":3.0,"minLengthPx":30.0,"maxWidthPx":6.0,"minRatio":8.0,"chainMinDots":8,)"
    R"("chainMinSpanPx":250.0,"loneMinLenPx":400.0,"supportShiftPx":30.0,"supportGapFrames":3,)"
    R"("trackExtraFrames":2,"faintSumK":2.5,"transientDelta":500.0,"trackMinExcess":2500.0,)"
    R"("trackMinDashes":3,"dotTransientDelta":500.0,"neighbourAgreeK":3.0,"starDashScale":2.5,)"
    R"("starGuardShare":0.6})";

// The default object with one key set to a JSON value (or removed with "").
std::string params_with(const std::string& key, const std::string& value) {
  // Parsed afresh on each call, so one row's change never leaks into another.
  Json j = Json::parse(kDefaultParamsJson);
  if (value.empty()) {
    j.erase(key);
  } else {
    // The value is parsed as JSON, so a string needs its own quotes: "\"0.6\"" sets a string,
    // while "null" sets a JSON null.
    j[key] = Json::parse(value);
  }
  return j.dump();
}

// The default values as a positional array, resized to `n` elements.
std::string params_array(std::size_t n, const std::string& first = "3") {
  const Json defaults = Json::parse(kDefaultParamsJson);
  Json j = Json::array();
  // Positions come from the iteration order of the object, so the array matches the record only if
  // that order is the key order of the default text.
  for (const auto& [key, value] : defaults.items()) j.push_back(value);
  // The default "3" replaces 3.0 with an integer, which a float field reads as the same value.
  // Other texts put a bad element at the very front.
  j[0] = Json::parse(first);
  while (j.size() > n) j.erase(j.size() - 1);
  while (j.size() < n) j.push_back(1);
  return j.dump();
}

// Leaves the other fields at their defaults, so a comparison also shows that they were not
// disturbed.
core::TrailParams defaults_with_detect_k(float v) {
  core::TrailParams p;
  p.detect_k = v;
  return p;
}

TEST(ReadTrailParams, ObjectAndArrayForms) {
  // All eighteen keys in reverse order, after a key that names no field.
  Json reversed = Json::object();
  // The unknown key holds a list, which no field of the record would accept, so the row passes
  // only if the key is skipped rather than read.
  reversed["zzz"] = Json::parse("[1, 2]");
  const Json defaults = Json::parse(kDefaultParamsJson);
  std::vector<std::pair<std::string, Json>> items;
  for (const auto& [key, value] : defaults.items()) items.emplace_back(key, value);
  // Inserting from last to first puts starGuardShare ahead of detectK, so this row passes only if
  // fields are matched by name and not by position.
  for (auto it = items.rbegin(); it != items.rend(); ++it) reversed[it->first] = it->second;

  // Nothing bounds the values.
  Json unbounded = Json::parse(kDefaultParamsJson);
  unbounded["chainMinDots"] = 0;
  // An integer in the JSON for a float field; it is expected below as -2.0f.
  unbounded["starGuardShare"] = -2;
  core::TrailParams custom;
  custom.chain_min_dots = 0;
  custom.star_guard_share = -2.0f;

  // Count fields follow the integer rule, so 8.0 is refused for chainMinDots, whereas float fields
  // take 3 as well as 3.0. A wrong array length has two texts: 17 elements name the record and its
  // size, and 19 say that fewer were expected.
  check<core::TrailParams>(
      {
          {kDefaultParamsJson, core::TrailParams{}, ""},
          {reversed.dump(), core::TrailParams{}, ""},
          {params_array(18), core::TrailParams{}, ""},
          {params_with("detectK", "3"), core::TrailParams{}, ""},
          {params_with("detectK", "1e39"), defaults_with_detect_k(kInf), ""},
          {unbounded.dump(), custom, ""},
          {params_with("detectK", ""), {}, "missing field `detectK`"},
          {params_with("chainMinDots", "8.0"),
           {},
           "invalid type: floating point `8.0`, expected usize"},
          {params_with("chainMinDots", "8e0"),
           {},
           "invalid type: floating point `8.0`, expected usize"},
          {params_with("trackMinDashes", "-1"), {}, "invalid value: integer `-1`, expected usize"},
          {params_with("detectK", "null"), {}, "invalid type: null, expected f32"},
          {params_with("starGuardShare", "\"0.6\""),
           {},
           "invalid type: string \"0.6\", expected f32"},
          {params_array(17),
           {},
           "invalid length 17, expected struct StreakParamsDto with 18 elements"},
          {params_array(19), {}, "invalid length 19, expected fewer elements in array"},
          // The first bad element in position order comes before a bad length.
          {params_array(17, "true"), {}, "invalid type: boolean `true`, expected f32"},
          {params_array(19, "[]"), {}, "invalid type: sequence, expected f32"},
          {"\"x\"", {}, "invalid type: string \"x\", expected struct StreakParamsDto"},
      },
      read_trail_params);
}

// Only two of the eighteen keys are present in the first object, yet the bad string wins over the
// sixteen missing ones. In the second, the keys present are fine and the first missing field in
// record order, detectK, is named.
TEST(ReadTrailParams, PresentMalformedFieldBeforeMissingOnes) {
  const auto got = read_trail_params(Json::parse(R"({"starGuardShare": "a", "detectK": 1})"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "invalid type: string \"a\", expected f32");
  const auto missing = read_trail_params(Json::parse(R"({"starGuardShare": 1})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `detectK`");
}

// Values such as 150 and -5 are neither clamped nor refused, so code that uses the knobs cannot
// rely on a range from the reader.
TEST(ReadTrailKnobs, AnyNumbersStoredAsSent) {
  check<core::TrailKnobs>(
      {
          {R"({"detect": 150, "scope": -5, "protect": 50, "x": null})",
           core::TrailKnobs{150, -5, 50}, ""},
          {R"([1, 2.5, 3])", core::TrailKnobs{1, 2.5f, 3}, ""},
          {R"({"detect": 1, "scope": 2})", {}, "missing field `protect`"},
          {R"([1, 2])", {}, "invalid length 2, expected struct StreakKnobsDto with 3 elements"},
          {R"([1, 2, 3, 4])", {}, "invalid length 4, expected fewer elements in array"},
          {R"({"detect": "50", "scope": 2, "protect": 3})",
           {},
           "invalid type: string \"50\", expected f32"},
          {"true", {}, "invalid type: boolean `true`, expected struct StreakKnobsDto"},
      },
      read_trail_knobs);
}

BrushStrokeDto stroke(std::vector<core::StrokePoint> points, float radius) {
  return {std::move(points), radius};
}

TEST(ReadBrushStrokes, StoredUncheckedButWellShaped) {
  using Strokes = std::vector<BrushStrokeDto>;
  // A stroke may be an object or a [points, radius] array, while a point is always a pair. In
  // [[[[1, 2]], 3]] the brackets are, from the outside, the list, the stroke, its points and one
  // point. A single bad stroke rejects the whole list, even after a good one. Empty point lists, a
  // zero radius and overflow to infinity are accepted.
  check<Strokes>(
      {
          {R"([])", Strokes{}, ""},
          {R"([{"points": [], "radius": 0, "calm": true}])", Strokes{stroke({}, 0)}, ""},
          {R"([{"radius": 5, "points": [[1, 2], [3.5, -4]]}])",
           Strokes{stroke({{1, 2}, {3.5f, -4}}, 5)}, ""},
          {R"([[[[1, 2]], 3]])", Strokes{stroke({{1, 2}}, 3)}, ""},
          {R"([{"points": [[1e39, 1]], "radius": -1e39}])", Strokes{stroke({{kInf, 1}}, -kInf)},
           ""},
          {R"([{"points": [[1, 2, 3]], "radius": 1}])",
           {},
           "invalid length 3, expected fewer elements in array"},
          {R"([{"points": [[1]], "radius": 1}])",
           {},
           "invalid length 1, expected an array of length 2"},
          {R"([{"points": [[]], "radius": 1}])",
           {},
           "invalid length 0, expected an array of length 2"},
          {R"([{"points": [5], "radius": 1}])",
           {},
           "invalid type: integer `5`, expected an array of length 2"},
          {R"([{"points": {}, "radius": 1}])", {}, "invalid type: map, expected a sequence"},
          {R"([{"points": [["a", 1]], "radius": 1}])",
           {},
           "invalid type: string \"a\", expected f32"},
          {R"([{"points": []}])", {}, "missing field `radius`"},
          {R"([{"radius": 1}])", {}, "missing field `points`"},
          {R"([{"points": [], "radius": 1}, {"points": []}])", {}, "missing field `radius`"},
          {R"([[[]]])", {}, "invalid length 1, expected struct BrushStrokeDto with 2 elements"},
          {R"(["x"])", {}, "invalid type: string \"x\", expected struct BrushStrokeDto"},
          {R"({"points": [], "radius": 1})", {}, "invalid type: map, expected a sequence"},
      },
      read_brush_strokes);
}

// --- writing the records back -----------------------------------------------

template <class Write>
std::string written(Write write) {
  JsonWriter out;
  write(out);
  // take() is called on the writer as an rvalue, so this must stay its last use.
  return std::move(out).take().text;
}

TEST(WriteTrailRecords, FixedOrderAndNumberForms) {
  // Comparing the whole text fixes key order, spacing and number style: floats keep a fraction, as
  // in 3.0, and counts do not, as in 8.
  EXPECT_EQ(written([](JsonWriter& w) { write_trail_params(w, core::TrailParams{}); }),
            kDefaultParamsJson);
  EXPECT_EQ(written([](JsonWriter& w) { write_trail_knobs(w, core::TrailKnobs{}); }),
            R"({"detect":50.0,"scope":50.0,"protect":50.0})");
  // 0.1f must come out as 0.1, the short form that reads back to the same float, and not as the
  // longer digits of its exact value. The infinite coordinate becomes null because JSON has no
  // infinity.
  const std::vector<BrushStrokeDto> strokes{stroke({{1.5f, 2}, {0.1f, kInf}}, 0.1f), stroke({}, 0)};
  EXPECT_EQ(written([&](JsonWriter& w) { write_brush_strokes(w, strokes); }),
            R"([{"points":[[1.5,2.0],[0.1,null]],"radius":0.1},{"points":[],"radius":0.0}])");
}

// Reading and writing are not symmetric here. The reader turns 1e39 into infinity, the writer
// emits that as null, and the reader refuses null for a float, so such a record cannot be stored
// and loaded again.
TEST(WriteTrailRecords, AnInfinityGoesOutAsNullAndDoesNotComeBack) {
  const std::string text =
      written([](JsonWriter& w) { write_trail_params(w, defaults_with_detect_k(kInf)); });
  EXPECT_NE(text.find(R"("detectK":null)"), std::string::npos);
  const auto back = read_trail_params(Json::parse(text));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error(), "invalid type: null, expected f32");
}

TEST(WriteTrailRecords, FiniteValuesRoundTrip) {
  // Starts from parameters derived from uneven knob settings, so that the round trip is not made
  // with the defaults alone.
  core::TrailParams p = core::knobs_to_params({13, 71, 99});
  // Very small and very large magnitudes test that the written digits restore exactly the same
  // float.
  p.min_ratio = 1e-7f;
  p.track_min_excess = 2.5e13f;
  // The largest 64-bit unsigned value. It survives only if counts stay integers in both
  // directions, since a double would round it up to 2^64.
  p.chain_min_dots = 18446744073709551615ull;
  const auto back =
      read_trail_params(Json::parse(written([&](JsonWriter& w) { write_trail_params(w, p); })));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), p);
}

}  // namespace records_tests
}  // namespace lumivane::app
