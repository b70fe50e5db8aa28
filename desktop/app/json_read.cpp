/*
 * Converts parsed JSON values to the plain types that commands take, or answers a rejection text.
 * The integer readers share one path: integer_of sorts out how the parser held the number, then
 * read_unsigned checks it against the target range. The array readers apply a single-value reader
 * to each element in turn. Rejections are returned as errors, and describe_value supplies the
 * wording for the offending value.
 */
#include "desktop/app/json_read.hpp"

#include <cmath>
#include <limits>

#include "core/support/debug_text.hpp"
#include "desktop/app/json_writer.hpp"

namespace lumivane::app {
namespace {

// An integer the parser held (unsigned, or signed for negatives), or none
// for every other value.
struct Integer {
  bool is_integer = false;
  // The magnitude stays 0 for a negative number; the rejection text takes the number from the JSON
  // value itself.
  bool negative = false;
  std::uint64_t magnitude = 0;  // when not negative
};

// The unsigned test must come first, because is_number_integer is also true for unsigned numbers.
// Read as signed, a value above 2^63-1 would turn negative and be refused. A signed number that is
// not negative is still accepted, as a tree built in code can hold one.
Integer integer_of(const Json& value) {
  if (value.is_number_unsigned()) return {true, false, value.get<std::uint64_t>()};
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return {true, true, 0};
    return {true, false, static_cast<std::uint64_t>(v)};
  }
  return {};
}

// A value that is no integer is an invalid type, while an integer outside the range is an invalid
// value. For u8, 255 passes, 256 and -1 are invalid values, and 1.0 is an invalid type because the
// parser holds it as a double.
template <class T>
ReadResult<T> read_unsigned(const Json& value, std::string_view name) {
  const Integer i = integer_of(value);
  if (!i.is_integer) return err(invalid_type(value, name));
  // The sign is checked first, since a negative number carries magnitude 0 and would pass the
  // range test. For a 64-bit T the upper test cannot fail, so just the sign can reject.
  if (i.negative || i.magnitude > std::numeric_limits<T>::max()) {
    return err(invalid_value(value, name));
  }
  return static_cast<T>(i.magnitude);
}

// Stops at the first element that read refuses and answers that element's text unchanged, without
// its index; the elements read so far are dropped.
template <class T, class Read>
ReadResult<std::vector<T>> read_sequence(const Json& value, Read read) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    auto item = read(element);
    if (!item) return err(std::move(item).error());
    out.push_back(std::move(item).value());
  }
  return out;
}

}  // namespace

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_f64(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quote(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unknown value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return "invalid value: " + describe_value(value) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

// For got "x" and names a and b this gives: unknown variant `x`, expected one of `a`, `b`.
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(got) + "`, expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

float f32_from_double(double value) noexcept {
  // 2^128 - 2^103: halfway between the largest float and the next power of
  // two; from there on round-to-nearest gives an infinity. Below it the
  // conversion is in range and rounds as IEEE says.
  constexpr double overflow = 0x1.ffffffp127;
  // Comparisons with NaN are false, so NaN falls through both overflow tests and is caught by the
  // isnan check after them.
  if (value >= overflow) return std::numeric_limits<float>::infinity();
  if (value <= -overflow) return -std::numeric_limits<float>::infinity();
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double largest = std::numeric_limits<float>::max();
  // A value between the largest float and the halfway point is nearer to the largest float, so it
  // must not become infinity. For example, 3.4028235e38 lies just above the largest float and
  // gives exactly that float.
  if (value > largest) return std::numeric_limits<float>::max();
  if (value < -largest) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

ReadResult<float> read_f32(const Json& value) {
  // Integers convert straight to float: one rounding, to the nearest.
  if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
  // Size alone is no reason to reject: 1e40 comes back as infinity, so a caller that needs a
  // finite number has to check for it.
  if (value.is_number_float()) return f32_from_double(value.get<double>());
  return err(invalid_type(value, "f32"));
}

ReadResult<std::uint32_t> read_u32(const Json& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}

ReadResult<std::uint8_t> read_u8(const Json& value) {
  return read_unsigned<std::uint8_t>(value, "u8");
}

// Takes the full 64-bit range, so a caller has to apply its own limit before using the count as a
// size.
ReadResult<std::uint64_t> read_count(const Json& value) {
  return read_unsigned<std::uint64_t>(value, "usize");
}

ReadResult<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return err(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

ReadResult<std::string> read_text(const Json& value) {
  if (!value.is_string()) return err(invalid_type(value, "a string"));
  return value.get<std::string>();
}

ReadResult<std::vector<std::string>> read_texts(const Json& value) {
  return read_sequence<std::string>(value, read_text);
}

ReadResult<std::vector<std::uint32_t>> read_u32s(const Json& value) {
  return read_sequence<std::uint32_t>(value, read_u32);
}

}  // namespace lumivane::app
