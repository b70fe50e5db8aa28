/*
 * Builds a quoted, escaped copy of a text in one pass, decoding one UTF-8 sequence at a time and
 * copying printable ones through byte for byte.
 */
#include "core/support/debug_text.hpp"

#include <cstdint>
#include <cstdio>

#include "core/support/utf8.hpp"

namespace lumivane {
namespace {

void append_unicode_escape(std::string& out, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    // Length 0 means no well-formed sequence starts here; stepping on by one byte lets decoding
    // pick up again at the next valid sequence.
    if (len == 0) {
      append_unicode_escape(out, 0xfffd);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
          append_unicode_escape(out, cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace lumivane
