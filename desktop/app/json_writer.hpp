#pragma once
// Our compact JSON writer for answers and channel messages, where the wire
// fixes the number forms: 32-bit floats in their shortest round-trip digits,
// non-finite floats as null, no spaces anywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane::app {

/// A finished JSON text (an answer or a message).
struct JsonText {
  std::string text;

  bool operator==(const JsonText&) const = default;
};

/// The shortest decimal digits that read back to the same float: positional
/// from 1e-6 up to 1e13 (integral values end in ".0", zero is 0.0), otherwise
/// one digit before the point and "e" with the exponent (1e-7, 2.5e13).
/// Non-finite values give "null". Throws std::bad_alloc only; any thread.
std::string format_f32(float value);
/// The same form for a double, with its own shortest digits; non-finite
/// values give "inf", "-inf" or "NaN" (used inside error texts). Throws
/// std::bad_alloc only; any thread.
std::string format_f64(double value);

/// The same digits for a double, positional while the decimal exponent of
/// the first digit lies in lowest_exponent..highest_exponent (the debug
/// document writes 1e-5 up to 1e16 so); non-finite values give "null".
/// Throws std::bad_alloc only; any thread.
std::string format_f64_positional(double value, int lowest_exponent, int highest_exponent);

/// Appends `text` as a JSON string: quote and backslash escaped, \b \t \n \f
/// \r, other control characters as \u00xx, everything else as it is. Bytes
/// that are not UTF-8 become U+FFFD so the text stays valid JSON. Throws
/// std::bad_alloc only; any thread.
void append_json_string(std::string& out, std::string_view text);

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
