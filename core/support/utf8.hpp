#pragma once
// UTF-8 decoding for texts that may hold bytes of any kind (Linux paths).

#include <cstddef>
#include <string_view>

namespace lumivane {

/// The length of the well-formed UTF-8 sequence at s[i] with its code point in
/// `cp`, or 0 when the bytes there are not one (overlong, surrogate, cut off).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept;

/// True when the whole of `text` is well-formed UTF-8 (the empty text is).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace lumivane
