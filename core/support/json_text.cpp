/*
 * Turns floating-point numbers and strings into JSON-style text. A finite non-zero number is
 * reduced to its shortest round-trip digits and a decimal exponent, and that exponent picks
 * positional or scientific layout. The public number formatters differ in how they spell
 * non-finite values and in who sets the positional range. Strings are walked one UTF-8 sequence at
 * a time, with malformed bytes replaced.
 */
#include "core/support/json_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/support/invariant.hpp"
#include "core/support/utf8.hpp"

namespace lumivane {
namespace {

// Shortest round-trip digits of a finite, non-zero value, split into the
// digit string and the decimal exponent of its first digit.
struct Decimal {
  bool negative = false;
  std::string digits;
  // 123.45 is held as digits "12345" with exponent 2.
  int exponent = 0;
};

template <class F>
Decimal shortest_decimal(F value) {
  char buf[64];
  // The conversion runs in the caller's own type, so a float 0.1 yields the single digit 1 and not
  // the long tail it would have as a double.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  invariant(ec == std::errc{}, "float text does not fit its buffer");
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Decimal d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  const std::size_t e = text.find('e', i);
  for (; i < e; ++i) {
    if (text[i] != '.') d.digits += text[i];
  }
  const char* exp_begin = text.data() + e + 1;
  // from_chars rejects a leading plus, so without this skip "e+05" would leave the exponent at 0.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, text.data() + text.size(), d.exponent);
  return d;
}

std::string positional(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  if (d.exponent >= 0) {
    // Exponent 2 means three digits before the point: digits "5" give 500.0, "12345" give 123.45.
    const auto whole = static_cast<std::size_t>(d.exponent) + 1;
    if (d.digits.size() <= whole) {
      out += d.digits;
      out.append(whole - d.digits.size(), '0');
      out += ".0";
    } else {
      out += d.digits.substr(0, whole);
      out += '.';
      out += d.digits.substr(whole);
    }
  } else {
    out += "0.";
    // Exponent -3 needs two zeros after the point, so digits "5" give 0.005.
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string scientific(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

// The wire's positional range: 1e-6 up to but not including 1e13.
constexpr int kLowestPositional = -6;
constexpr int kHighestPositional = 12;

template <class F>
std::string format_finite(F value, int lowest, int highest) {
  // Zero compares equal to -0.0, so only the sign bit can tell which text to give.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Decimal d = shortest_decimal(value);
  if (d.exponent >= lowest && d.exponent <= highest) return positional(d);
  return scientific(d);
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  return decode_utf8(s, i, cp);
}

void append_escaped_ascii(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20) {
    constexpr char hex[] = "0123456789abcdef";
    out += "\\u00";
    out += hex[b >> 4];
    out += hex[b & 0xf];
    return;
  }
  out += c;
}

}  // namespace

std::string format_f32(float value) {
  if (!std::isfinite(value)) return "null";
  return format_finite(value, kLowestPositional, kHighestPositional);
}

std::string format_f64(double value) {
  // Non-finite values are spelled out here, where the other two formatters give null.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return format_finite(value, kLowestPositional, kHighestPositional);
}

std::string format_f64_positional(double value, int lowest_exponent, int highest_exponent) {
  if (!std::isfinite(value)) return "null";
  return format_finite(value, lowest_exponent, highest_exponent);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      ++i;
    } else if (len == 1) {
      append_escaped_ascii(out, text[i]);
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

}  // namespace lumivane
