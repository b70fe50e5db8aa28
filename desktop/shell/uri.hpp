#pragma once
// Reading the addresses the web view asks for: the app's own origin, the
// `thumb` and `preview` schemes, and the decoding rules they share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumivane::shell {

/// The origin the page is served from; nothing else may be shown in the view.
inline constexpr std::string_view kAppOrigin = "lumivane://localhost";

/// The pieces of "scheme://authority/path?query#fragment" as views into the text.
struct UriParts {
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;  ///< empty when the address has none
  std::optional<std::string_view> query;
};

/// Splits an absolute address; nothing when it has no "scheme://". Any thread.
std::optional<UriParts> split_uri(std::string_view uri);

/// Bytes that are not UTF-8 become U+FFFD, one for each maximal invalid
/// sequence. Throws std::bad_alloc only; any thread.
std::string utf8_lossy(std::string_view bytes);

/// Percent-decodes `text` into its bytes; a "%" without two hex digits after
/// it stays as it is. Throws std::bad_alloc only; any thread.
std::string percent_decode(std::string_view text);

/// percent_decode, then the bytes read as UTF-8 (invalid sequences become
/// U+FFFD). Throws std::bad_alloc only; any thread.
std::string percent_decode_lossy(std::string_view text);

/// True when `uri` is a page of the app's own origin
/// ("lumivane://localhost/..."), which the view may navigate to. Any thread.
bool is_app_url(std::string_view uri);

/// An unsigned 32-bit decimal number with an optional leading "+", nothing
/// else; nothing on any other text or on overflow. Any thread.
std::optional<std::uint32_t> parse_u32_plus(std::string_view text);

/// A `thumb` request: the file path and the wanted long side.
struct ThumbRequest {
  std::string path;
  std::uint32_t edge = 320;

  bool operator==(const ThumbRequest&) const = default;
};

inline constexpr std::uint32_t kDefaultThumbEdge = 320;
inline constexpr std::uint32_t kMinThumbEdge = 64;
/// The largest edge the page asks for (the loupe's 1:1 view); the scheme
/// serves nothing larger.
inline constexpr std::uint32_t kMaxThumbEdge = 16384;

/// The request in a `thumb` address, or nothing when it is refused. The
/// authority must be "localhost"; the path (leading "/" removed, then
/// percent-decoded) must be valid UTF-8 without NUL and absolute, as the
/// scan lists files. The edge is that of the first "edge=" piece of the
/// query, raised to 64; 320 when there is no such piece or its value does
/// not parse; a value above kMaxThumbEdge is refused. Throws std::bad_alloc
/// only; any thread.
std::optional<ThumbRequest> parse_thumb_uri(std::string_view uri);

}  // namespace lumivane::shell
