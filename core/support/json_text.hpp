#pragma once
// The JSON number and string forms the program writes, shared by the compact
// wire writer of the answers and messages and the indented debug document.

#include <string>
#include <string_view>

namespace lumivane {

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

}  // namespace lumivane
