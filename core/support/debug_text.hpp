#pragma once
// Texts in the conventional debug form, as they reach the user inside skip
// reasons and error messages: LoadFailed("…"), Some("heic").

#include <string>
#include <string_view>

namespace lumivane {

/// `text` in double quotes; quotes and backslashes get a backslash, \t \r \n
/// and \0 their escapes, other control characters \u{hex}. Bytes that are not
/// UTF-8 become \u{fffd}, so the result is always valid UTF-8.
std::string debug_quote(std::string_view text);

}  // namespace lumivane
