/*
 * Converts channel references between text and ChannelRef; parsing accepts leading zeros in the
 * id, so formatting a parsed reference can give a shorter text than was read.
 */
#include "desktop/platform/channel.hpp"

#include <charconv>

namespace lumivane::platform {
namespace {

constexpr std::string_view kPrefix = "__CHANNEL__:";
constexpr std::size_t kMaxNonce = 64;

bool nonce_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::optional<ChannelRef> parse_channel_reference(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  // The first colon ends the nonce, so a further one falls among the digits and is refused there:
  // "a:1:2" leaves "1:2".
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > kMaxNonce) return std::nullopt;
  const std::string_view nonce = text.substr(0, colon);
  for (char c : nonce) {
    if (!nonce_char(c)) return std::nullopt;
  }
  const std::string_view digits = text.substr(colon + 1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;  // from_chars would accept a sign
  }
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Digits alone can still overflow: 18446744073709551616 is one past the 64-bit maximum, so ec is
  // set and nothing is returned.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return ChannelRef{std::string(nonce), id};
}

std::string channel_reference_text(const ChannelRef& ref) {
  return std::string(kPrefix) + ref.nonce + ":" + std::to_string(ref.id);
}

}  // namespace lumivane::platform
