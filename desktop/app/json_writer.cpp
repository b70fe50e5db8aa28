/*
 * Builds compact JSON by appending to one string. Values and keys go through before_value, which
 * decides from first_ and after_key_ whether a comma is due. Opening a container pushes a flag on
 * first_ and closing it pops that flag, so the stack mirrors the open nesting. take ends the work
 * and requires the stack to be empty.
 */
#include "desktop/app/json_writer.hpp"

#include "core/support/invariant.hpp"

namespace lumivane::app {

// The comma belongs to the enclosing container, so before_value has to run before the new flag is
// pushed.
JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

// The check sees that some container is open, not which kind; pairing the right begin and end is
// up to the caller.
JsonWriter& JsonWriter::end_object() {
  invariant(!first_.empty(), "JSON writer closes a container it never opened");
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  invariant(!first_.empty(), "JSON writer closes a container it never opened");
  out_ += ']';
  first_.pop_back();
  return *this;
}

// The key takes the comma and its value takes none. In {"a":1,"b":2}, key a clears the first flag,
// 1 uses up after_key_, and key b then finds the flag cleared and adds the comma.
JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() { return raw("null"); }

JsonWriter& JsonWriter::boolean(bool value) { return raw(value ? "true" : "false"); }

JsonWriter& JsonWriter::u64(std::uint64_t value) { return raw(std::to_string(value)); }

JsonWriter& JsonWriter::f32(float value) { return raw(format_f32(value)); }

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? u64(*value) : null();
}

JsonWriter& JsonWriter::optional_f32(const std::optional<float>& value) {
  return value ? f32(*value) : null();
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& value) {
  return value ? string(*value) : null();
}

JsonWriter& JsonWriter::strings(const std::vector<std::string>& values) {
  begin_array();
  for (const std::string& v : values) string(v);
  return end_array();
}

// Moves the text out, which is why it can be called on an rvalue writer alone; the writer is
// finished afterwards.
JsonText JsonWriter::take() && {
  invariant(first_.empty(), "JSON writer is taken with a container still open");
  return JsonText{std::move(out_)};
}

// A value right after its key needs no separator; any other value inside a
// container needs a comma unless it is the first.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Outside any container nothing is tracked, so a second top-level value would follow the first
  // with no separator.
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

JsonText json_null() { return JsonText{"null"}; }

JsonText json_bool(bool value) { return JsonText{value ? "true" : "false"}; }

}  // namespace lumivane::app
