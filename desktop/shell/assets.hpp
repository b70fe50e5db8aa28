#pragma once
// The front end as the executable carries it: each file of the build output
// under its path, Brotli-compressed, and the rules by which a request of the
// page finds its file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"
#include "desktop/platform/scheme_answer.hpp"

namespace lumivane::shell {

struct Asset {
  std::string_view key;                  ///< "/index.html", "/assets/index-….js", …
  std::span<const std::uint8_t> brotli;  ///< the compressed bytes
  std::size_t size = 0;                  ///< the decoded length
};

using AssetTable = std::span<const Asset>;

/// The table built from the front end at build time (generated source).
AssetTable embedded_assets() noexcept;

/// The asset stored under exactly `key`, or null. Any thread.
const Asset* find_asset(AssetTable table, std::string_view key) noexcept;

/// The asset that answers a request for `request_path` (the path of the
/// address, still percent-encoded): one trailing "/" dropped, decoded, empty
/// meaning "index.html"; then the key itself, the key + ".html", the key +
/// "/index.html" and "/index.html", first hit wins. Fails with
/// "asset not found: {path}" when all miss. Throws std::bad_alloc only; any thread.
Result<const Asset*, std::string> resolve_asset(AssetTable table, std::string_view request_path);

/// The MIME type for a key, by its extension; "application/octet-stream"
/// for extensions the front end does not produce. Any thread.
std::string_view mime_type_for(std::string_view key) noexcept;

/// The decoded bytes of an asset, in a buffer of their own. Fails with
/// "asset {key} is damaged" when the stored bytes do not decode to the
/// recorded length. Throws std::bad_alloc only; any thread.
Result<std::vector<std::uint8_t>, std::string> decode_asset(const Asset& asset);

/// What the page gets for a request of the app's own origin.
struct ServedAsset {
  std::string_view key;
  std::string_view mime;
  std::vector<std::uint8_t> bytes;
};

/// resolve_asset, then decode_asset; HTML documents pass through UTF-8
/// repair. Throws std::bad_alloc only; any thread.
Result<ServedAsset, std::string> serve_asset(AssetTable table, std::string_view request_path);

/// The answer to a request of the app's own origin: serve_asset for the
/// address's path, 200 with the MIME type as "Content-Type". Fails with
/// "asset not found: {uri}" when the address is not of `localhost`, else
/// with serve_asset's text. Throws std::bad_alloc only; any thread.
Result<platform::SchemeAnswer, std::string> app_asset_answer(AssetTable table,
                                                             std::string_view uri);

}  // namespace lumivane::shell
