#pragma once
// Reading command arguments from parsed JSON. Numbers are taken as the parser
// holds them (unsigned, signed or double) and converted explicitly, never by
// a plain cast. Rejections use the reader's standard texts: "invalid type:
// {value}, expected {what}", "invalid value: …", "invalid length {n},
// expected {what}", "missing field `{key}`".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/nlohmann_json.hpp"
#include "core/support/result.hpp"

namespace lumivane::app {

/// Parsed JSON that keeps the order of object keys as sent.
using Json = nlohmann::ordered_json;

template <class T>
using ReadResult = Result<T, std::string>;

/// How a value is named inside a rejection: null, boolean `true`, integer
/// `-1`, floating point `3.0`, string "x", sequence, map. Any thread.
std::string describe_value(const Json& value);

/// The standard rejection texts. Throw std::bad_alloc only; any thread.
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
/// "unknown variant `{got}`, expected one of `a`, `b`, …".
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names);

/// The nearest float to a double: beyond the float range (by at least half a
/// unit of the largest float) it is an infinity of that sign. Any thread.
float f32_from_double(double value) noexcept;

/// The readers answer the value or its rejection text; any thread.
/// Any JSON number as the nearest float ("f32").
ReadResult<float> read_f32(const Json& value);
/// A JSON integer 0..4294967295 written without fraction or exponent ("u32").
ReadResult<std::uint32_t> read_u32(const Json& value);
/// A JSON integer 0..255 ("u8").
ReadResult<std::uint8_t> read_u8(const Json& value);
/// A JSON integer 0..2^64-1, a count ("usize").
ReadResult<std::uint64_t> read_count(const Json& value);
ReadResult<bool> read_bool(const Json& value);
ReadResult<std::string> read_text(const Json& value);
/// An array of strings; the first bad element is reported.
ReadResult<std::vector<std::string>> read_texts(const Json& value);
/// An array of u32; the first bad element is reported.
ReadResult<std::vector<std::uint32_t>> read_u32s(const Json& value);

}  // namespace lumivane::app
