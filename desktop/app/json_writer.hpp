#pragma once
// Our compact JSON writer for answers and channel messages, where the wire
// fixes the number forms: 32-bit floats in their shortest round-trip digits,
// non-finite floats as null, no spaces anywhere. The number and string forms
// are core/support/json_text.hpp's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/json_text.hpp"

namespace lumivane::app {

/// A finished JSON text (an answer or a message).
struct JsonText {
  std::string text;

  bool operator==(const JsonText&) const = default;
};

/// Builds one compact JSON value. Members and elements are separated
/// automatically; the caller keeps the nesting right. Throws std::bad_alloc
/// only; one thread at a time.
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  /// The name of the next object member.
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool value);
  JsonWriter& u64(std::uint64_t value);
  JsonWriter& f32(float value);
  JsonWriter& string(std::string_view value);
  /// A value that is already JSON text, written as it is.
  JsonWriter& raw(std::string_view json);

  JsonWriter& optional_u64(const std::optional<std::uint64_t>& value);
  JsonWriter& optional_f32(const std::optional<float>& value);
  JsonWriter& optional_string(const std::optional<std::string>& value);
  JsonWriter& strings(const std::vector<std::string>& values);

  /// The text written so far.
  JsonText take() &&;

 private:
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

/// The JSON text of null, true and false. Never fails beyond std::bad_alloc.
JsonText json_null();
JsonText json_bool(bool value);

}  // namespace lumivane::app
