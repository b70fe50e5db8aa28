/*
 * Takes addresses apart, decodes them and decides which ones are accepted. For a thumbnail
 * address, split_uri cuts out the pieces first and percent_decode runs on the path afterwards, so
 * an escaped separator inside a file name cannot split the address. The decoded path is then
 * checked and the query searched for an edge. Refusal is an empty optional, and no state is kept
 * between calls.
 */
#include "desktop/shell/uri.hpp"

#include <algorithm>
#include <limits>

#include "core/support/utf8.hpp"

namespace lumivane::shell {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The length of the valid UTF-8 sequence at the start of `s`, or the
// negated length of its maximal invalid prefix (at least 1).
int utf8_sequence(std::string_view s) {
  // Needs a non-empty view, as the first byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only start overlong forms, so they end in the -1 branch along with stray
  // continuation bytes.
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 2;
    // E0 with a low second byte would be overlong, and ED above 9F a surrogate. ED A0 80 therefore
    // fails at A0 and yields three separate one-byte errors.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // E2 82 at the end of the text stops at i = 2 and gives -2, so both bytes become one
    // replacement.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if (i == 1 ? !in_range(b, lo, hi) : !in_range(b, 0x80, 0xBF)) return -i;
  }
  return need + 1;
}

// Runs before decoding, so "/%2Fa.jpg" loses its literal slash but keeps the escaped one that
// makes the path absolute.
std::string_view strip_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// Calls `piece` for each "&"-separated piece of the query until it answers true.
template <class F>
void for_each_query_piece(std::string_view query, F piece) {
  while (true) {
    const std::size_t amp = query.find('&');
    if (piece(query.substr(0, amp))) return;
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<UriParts> split_uri(std::string_view uri) {
  const std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UriParts parts;
  parts.scheme = uri.substr(0, sep);
  std::string_view rest = uri.substr(sep + 3);
  // The fragment goes first, so a '?' after the '#' does not start a query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Without a slash, substr with npos takes the whole rest as authority and the path stays empty.
  const std::size_t slash = rest.find('/');
  parts.authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) parts.path = rest.substr(slash);
  return parts;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Never zero, so each pass consumes at least one byte and the loop ends.
    const int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. Output is not decoded again: "%2541" becomes
        // "%41".
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return bytes;
}

std::string percent_decode_lossy(std::string_view text) { return utf8_lossy(percent_decode(text)); }

bool is_app_url(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  uri.remove_prefix(kAppOrigin.size());
  // The prefix alone would also match a longer host name or an added port.
  return uri.empty() || uri.front() == '/';
}

std::optional<std::uint32_t> parse_u32_plus(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value stays below 2^32 before the next multiplication and
    // cannot overflow 64 bits.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<ThumbRequest> parse_thumb_uri(std::string_view uri) {
  const std::optional<UriParts> parts = split_uri(uri);
  if (!parts || parts->authority != "localhost") return std::nullopt;
  ThumbRequest request;
  request.path = percent_decode(strip_leading_slashes(parts->path));
  // Anything else would name a file the scan never listed: a path repaired
  // into another one, cut at a NUL, or taken from the working folder.
  if (!is_valid_utf8(request.path) || request.path.find('\0') != std::string::npos ||
      !request.path.starts_with('/')) {
    return std::nullopt;
  }
  if (!parts->query) return request;
  bool too_large = false;
  for_each_query_piece(*parts->query, [&](std::string_view piece) {
    if (!piece.starts_with("edge=")) return false;
    // The first edge piece ends the search even when it is no number: "edge=abc&edge=640" keeps
    // the default.
    const std::optional<std::uint32_t> edge = parse_u32_plus(piece.substr(5));
    if (edge) {
      // Compared before raising: 10 becomes 64, while 16385 is refused instead of lowered.
      too_large = *edge > kMaxThumbEdge;
      request.edge = std::max(*edge, kMinThumbEdge);
    }
    return true;
  });
  if (too_large) return std::nullopt;
  return request;
}

}  // namespace lumivane::shell
