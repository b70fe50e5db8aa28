/*
 * Reads the records that commands carry as JSON into typed values, and writes some of them back.
 * Each reader hands a list of field names and a small callback to read_struct, or to read_tagged
 * when a tag picks the variant. These accept an object or an array, and call back with the field's
 * index and its value. The index is the only link between a name and its member, so the name
 * lists, the member tables and the callbacks must agree in order. The first error ends the read
 * and is returned as text, and the half-filled record is dropped.
 */
#include "desktop/app/records.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "core/support/function_ref.hpp"

namespace lumivane::app {
namespace {

using Status = Result<void, std::string>;
// Reads the value of field `index` of the record being built.
using FieldReader = FunctionRef<Status(std::size_t index, const Json& value)>;

// Ends each field callback: a good value is moved into the member, a bad one leaves the member as
// it was and passes its error on.
template <class T>
Status store(ReadResult<T> read, T& into) {
  if (!read) return err(std::move(read).error());
  into = std::move(read).value();
  return Ok{};
}

// Object form: keys in the order sent; a key that names no field (or is the
// tag) is skipped without looking at its value. A malformed present field is
// reported first, then the first missing field in declared order.
Status read_object_fields(const Json& object, std::span<const std::string_view> keys,
                          FieldReader read, std::string_view tag_key = {}) {
  // One mark per field, set only after its value was read, so the missing fields can be found once
  // the whole object has been walked.
  std::vector<bool> seen(keys.size(), false);
  for (const auto& [key, value] : object.items()) {
    if (!tag_key.empty() && key == tag_key) continue;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != key) continue;
      if (Status s = read(i, value); !s) return s;
      seen[i] = true;
      break;
    }
  }
  // For a comet mode sent with only "reverse", the loop above succeeds and this one reports
  // "tail_frames".
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!seen[i]) return err(missing_field(keys[i]));
  }
  return Ok{};
}

// Positional form: the elements from `first` on are the fields in declared
// order. Present elements are read first, so a bad element is reported before
// a wrong length.
struct LengthTexts {
  std::string too_short;  // expectation for fewer elements than fields
  std::string too_long;   // expectation for more elements than fields
};

Status read_positional_fields(const Json& array, std::size_t first, std::size_t fields,
                              FieldReader read, const LengthTexts& texts) {
  // Needs first to be no larger than the array, or the unsigned subtraction wraps. read_struct
  // passes 0, and read_tagged passes 1 only after ruling out an empty array. The count leaves out
  // the tag, and so do the lengths in the errors: ["comet", 5] is reported as length 1 where 2 are
  // expected.
  const std::size_t present = array.size() - first;
  for (std::size_t i = 0; i < std::min(present, fields); ++i) {
    if (Status s = read(i, array[first + i]); !s) return s;
  }
  if (present < fields) return err(invalid_length(present, texts.too_short));
  if (present > fields) {
    return err(invalid_length(present, texts.too_long));
  }
  return Ok{};
}

// A plain record, read from an object or from an array of exactly its fields.
Status read_struct(const Json& value, std::string_view name, std::span<const std::string_view> keys,
                   FieldReader read) {
  // The two forms differ in strictness: an unknown key in an object is ignored, but an extra
  // element in an array is an error.
  if (value.is_object()) return read_object_fields(value, keys, read);
  if (value.is_array()) {
    const LengthTexts texts{
        "struct " + std::string(name) + " with " + std::to_string(keys.size()) + " elements",
        "fewer elements in array"};
    return read_positional_fields(value, 0, keys.size(), read, texts);
  }
  return err(invalid_type(value, "struct " + std::string(name)));
}

// One variant of a tagged record.
struct Variant {
  // The exact text of the tag, matched with case.
  std::string_view wire;
  std::string_view qualified;  // e.g. "StackModeDto::Comet"
  // Refers to one of the constant arrays below; its order is the order of the positional form and
  // gives the field indexes.
  std::span<const std::string_view> fields;
};

std::string elements(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Answers the position in variants, which callers use as an index into their own tables. The names
// serve only the error text, where they list the choices.
ReadResult<std::size_t> identify_variant(const Json& tag, std::span<const Variant> variants,
                                         std::span<const std::string_view> names) {
  if (!tag.is_string()) return err(invalid_type(tag, "variant identifier"));
  const auto& text = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].wire == text) return i;
  }
  return err(unknown_variant(text, names));
}

// A record tagged by `tag_key`, as an object holding the tag among its fields
// or as an array whose first element is the tag. Answers the variant's index;
// `read` receives (field index, value) of that variant's fields.
using VariantFieldReader =
    FunctionRef<Status(std::size_t variant, std::size_t field, const Json& value)>;

ReadResult<std::size_t> read_tagged(const Json& value, std::string_view name,
                                    std::string_view tag_key, std::span<const Variant> variants,
                                    std::span<const std::string_view> names,
                                    VariantFieldReader read) {
  if (!value.is_object() && !value.is_array()) {
    return err(invalid_type(value, "internally tagged enum " + std::string(name)));
  }
  const bool object = value.is_object();
  // An object without the tag and an empty array get the same error. Past this line an array has
  // at least one element, which the tag lookup and the positional read below rely on.
  if (object ? !value.contains(tag_key) : value.empty()) return err(missing_field(tag_key));
  // Read before any field, wherever the tag stands in the object, because the variant decides
  // which field names count.
  auto variant = identify_variant(object ? value.at(tag_key) : value.at(0), variants, names);
  if (!variant) return variant;
  const std::size_t v = *variant;
  // Adds the chosen variant to the callback, so the shared field readers need to know only field
  // indexes.
  const auto read_field = [&](std::size_t field, const Json& fv) { return read(v, field, fv); };
  Status s = Ok{};
  if (object) {
    s = read_object_fields(value, variants[v].fields, read_field, tag_key);
  } else {
    const std::size_t n = variants[v].fields.size();
    const LengthTexts texts{
        "struct variant " + std::string(variants[v].qualified) + " with " + elements(n),
        elements(n) + " in sequence"};
    // Starts at 1 to step over the tag: in ["jpeg", 90] the 90 is field 0 of the variant.
    s = read_positional_fields(value, 1, n, read_field, texts);
  }
  if (!s) return err(std::move(s).error());
  return v;
}

// --- the stacking mode ---------------------------------------------------

constexpr std::array<std::string_view, 0> kNoFields{};
// read_stack_mode takes field 0 as the tail length and the other as the direction, so a change of
// order here must be made there too.
constexpr std::array<std::string_view, 2> kCometFields{"tail_frames", "reverse"};
constexpr std::array<std::string_view, 3> kModeNames{"lighten", "comet", "average"};
// Same order as kModeNames and kModes: the index found here picks the core mode from kModes.
const std::array<Variant, 3> kModeVariants{{
    {"lighten", "StackModeDto::Lighten", kNoFields},
    {"comet", "StackModeDto::Comet", kCometFields},
    {"average", "StackModeDto::Average", kNoFields},
}};
constexpr std::array<core::StackMode, 3> kModes{core::StackMode::Lighten, core::StackMode::Comet,
                                                core::StackMode::Average};

// --- the export format ---------------------------------------------------

constexpr std::array<std::string_view, 1> kQualityFields{"quality"};
constexpr std::array<std::string_view, 1> kDepthFields{"depth"};
constexpr std::array<std::string_view, 4> kFormatNames{"jpeg", "png", "tiff", "psd"};
// The order must match ExportKind, since read_export_format casts the index to it, and "jpeg" must
// stay first because index 0 selects the quality field.
const std::array<Variant, 4> kFormatVariants{{
    {"jpeg", "ExportFormat::Jpeg", kQualityFields},
    {"png", "ExportFormat::Png", kDepthFields},
    {"tiff", "ExportFormat::Tiff", kDepthFields},
    {"psd", "ExportFormat::Psd", kDepthFields},
}};

// --- the trail parameters ------------------------------------------------

using jobs::kTrailParamFields;
using jobs::TrailParamField;

// Taken from the table of parameters itself, so index i means the same parameter in the key list
// and in kTrailParamFields.
constexpr std::array<std::string_view, kTrailParamFields.size()> kParamKeys = [] {
  std::array<std::string_view, kTrailParamFields.size()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kTrailParamFields[i].key;
  return keys;
}();

// --- knobs and strokes ---------------------------------------------------

using jobs::kTrailKnobKeys;
using jobs::kTrailKnobMembers;

constexpr std::array<std::string_view, 2> kStrokeKeys{"points", "radius"};

constexpr const char* kPointLength = "an array of length 2";

// A point is an array of two numbers. The first two elements are checked before the length, so a
// bad number is reported ahead of a wrong count, as in the positional form of the records.
ReadResult<core::StrokePoint> read_point(const Json& value) {
  if (!value.is_array()) return err(invalid_type(value, kPointLength));
  for (std::size_t i = 0; i < std::min<std::size_t>(value.size(), 2); ++i) {
    if (auto c = read_f32(value[i]); !c) return err(std::move(c).error());
  }
  if (value.size() < 2) return err(invalid_length(value.size(), kPointLength));
  if (value.size() > 2) return err(invalid_length(value.size(), "fewer elements in array"));
  // Both elements passed the loop above, so reading them again can't fail and the results are used
  // without a check.
  return core::StrokePoint{*read_f32(value[0]), *read_f32(value[1])};
}

// Keeps the order of the points and stops at the first bad one; an empty array gives an empty
// list.
ReadResult<std::vector<core::StrokePoint>> read_points(const Json& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  std::vector<core::StrokePoint> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    auto p = read_point(element);
    if (!p) return err(std::move(p).error());
    out.push_back(*p);
  }
  return out;
}

}  // namespace

core::StackOptions StackModeDto::options() const noexcept {
  core::StackOptions o;
  o.mode = mode;
  // Only the comet mode carries its two settings over; for the other modes the options keep their
  // own defaults, whatever this record holds.
  if (mode == core::StackMode::Comet) {
    o.tail_frames = tail_frames;
    o.reverse = reverse;
  }
  return o;
}

ReadResult<StackModeDto> read_stack_mode(const Json& value) {
  StackModeDto out;
  // The variant index is ignored in the callback because comet is the only mode with fields, so
  // the field index alone tells them apart.
  auto variant = read_tagged(value, "StackModeDto", "mode", kModeVariants, kModeNames,
                             [&](std::size_t, std::size_t field, const Json& v) -> Status {
                               if (field == 0) return store(read_u32(v), out.tail_frames);
                               return store(read_bool(v), out.reverse);
                             });
  if (!variant) return err(std::move(variant).error());
  // For example, "average" is index 2 and so becomes core::StackMode::Average.
  out.mode = kModes[*variant];
  return out;
}

ReadResult<ExportFormat> read_export_format(const Json& value) {
  ExportFormat out;
  auto variant = read_tagged(value, "ExportFormat", "format", kFormatVariants, kFormatNames,
                             [&](std::size_t v, std::size_t, const Json& fv) -> Status {
                               // Each format has a single field, so the variant alone decides the
                               // target: quality for index 0, depth for the rest. The member not
                               // chosen keeps its default.
                               return store(read_u8(fv), v == 0 ? out.quality : out.depth);
                             });
  if (!variant) return err(std::move(variant).error());
  out.kind = static_cast<ExportKind>(*variant);
  return out;
}

ReadResult<core::TrailParams> read_trail_params(const Json& value) {
  core::TrailParams out;
  Status s = read_struct(value, "StreakParamsDto", kParamKeys,
                         [&](std::size_t i, const Json& v) -> Status {
                           // An entry points to either a float member or a count member. A null
                           // real means that count is the one to use, and write_trail_params makes
                           // the same choice.
                           const TrailParamField& f = kTrailParamFields[i];
                           if (f.real) return store(read_f32(v), out.*f.real);
                           return store(read_count(v), out.*f.count);
                         });
  if (!s) return err(std::move(s).error());
  return out;
}

// Each knob is a float, so one callback serves them all; kTrailKnobMembers must run parallel to
// kTrailKnobKeys, or values would land in the wrong knob.
ReadResult<core::TrailKnobs> read_trail_knobs(const Json& value) {
  core::TrailKnobs out;
  Status s = read_struct(
      value, "StreakKnobsDto", kTrailKnobKeys,
      [&](std::size_t i, const Json& v) { return store(read_f32(v), out.*kTrailKnobMembers[i]); });
  if (!s) return err(std::move(s).error());
  return out;
}

ReadResult<BrushStrokeDto> read_brush_stroke(const Json& value) {
  BrushStrokeDto out;
  Status s = read_struct(value, "BrushStrokeDto", kStrokeKeys,
                         [&](std::size_t i, const Json& v) -> Status {
                           // Index 0 is "points" and index 1 is "radius", as listed in
                           // kStrokeKeys.
                           if (i == 0) return store(read_points(v), out.points);
                           return store(read_f32(v), out.radius);
                         });
  if (!s) return err(std::move(s).error());
  return out;
}

// Strokes come out in the order sent. One bad stroke fails the whole list, so a caller never gets
// part of it.
ReadResult<std::vector<BrushStrokeDto>> read_brush_strokes(const Json& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  std::vector<BrushStrokeDto> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    auto stroke = read_brush_stroke(element);
    if (!stroke) return err(std::move(stroke).error());
    out.push_back(std::move(stroke).value());
  }
  return out;
}

// Walks the same table as read_trail_params, so a parameter added there is both read and written,
// under the same key.
void write_trail_params(JsonWriter& out, const core::TrailParams& params) {
  out.begin_object();
  for (const TrailParamField& f : kTrailParamFields) {
    out.key(f.key);
    if (f.real) {
      out.f32(params.*f.real);
    } else {
      out.u64(params.*f.count);
    }
  }
  out.end_object();
}

// Pairs keys and members by index just as read_trail_knobs does, so the object written here has
// the keys that reader looks for.
void write_trail_knobs(JsonWriter& out, const core::TrailKnobs& knobs) {
  out.begin_object();
  for (std::size_t i = 0; i < kTrailKnobKeys.size(); ++i)
    out.key(kTrailKnobKeys[i]).f32(knobs.*kTrailKnobMembers[i]);
  out.end_object();
}

// Writes strokes as objects and points as bare pairs, the forms read_brush_strokes takes: one
// point at 0.5 and 1.5 with radius 2.5 gives [{"points":[[0.5,1.5]],"radius":2.5}]. No strokes
// give an empty array.
void write_brush_strokes(JsonWriter& out, std::span<const BrushStrokeDto> strokes) {
  out.begin_array();
  for (const BrushStrokeDto& s : strokes) {
    out.begin_object().key("points").begin_array();
    for (const core::StrokePoint& p : s.points) out.begin_array().f32(p.x).f32(p.y).end_array();
    out.end_array().key("radius").f32(s.radius).end_object();
  }
  out.end_array();
}

}  // namespace lumivane::app
