/*
 * Answers the page's requests for its own files from a table of compressed assets. A request
 * address goes through app_asset_answer, which splits it, to serve_asset, which resolves the path
 * to a table entry, decompresses it and picks the MIME type. A failure at any step travels up
 * unchanged as text. Nothing is cached, so each request decodes its asset again.
 */
#include "desktop/shell/assets.hpp"

#include <brotli/decode.h>

#include "desktop/shell/uri.hpp"

namespace lumivane::shell {
namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};

// The web view runs a module script only with a script MIME type.
constexpr MimeEntry kMimeTypes[] = {
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".css", "text/css"},
    {".png", "image/png"},
};

}  // namespace

// Matches the whole key with case respected. The pointer leads into the table's own storage and
// holds only as long as that does.
const Asset* find_asset(AssetTable table, std::string_view key) noexcept {
  for (const Asset& asset : table) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

Result<const Asset*, std::string> resolve_asset(AssetTable table, std::string_view request_path) {
  // Done before decoding, so a trailing "%2F" is not dropped here. "/docs/" tries "/docs",
  // "/docs.html" and "/docs/index.html"; "/" becomes empty and so the start page.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string key = "/" + path;
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (const Asset* asset = find_asset(table, candidate)) return asset;
  }
  // An unknown path gets the start page, so the error arises only with a table that lacks
  // "/index.html".
  if (const Asset* asset = find_asset(table, "/index.html")) return asset;
  return err("asset not found: " + path);
}

std::string_view mime_type_for(std::string_view key) noexcept {
  for (const MimeEntry& entry : kMimeTypes) {
    if (key.ends_with(entry.extension)) return entry.mime;
  }
  return "application/octet-stream";
}

Result<std::vector<std::uint8_t>, std::string> decode_asset(const Asset& asset) {
  std::vector<std::uint8_t> bytes(asset.size);
  // In: the room in the buffer; out: the bytes written. Longer data makes the decoder fail, while
  // shorter data decodes and is caught by the length comparison.
  std::size_t decoded = bytes.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded, bytes.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return err("asset " + std::string(asset.key) + " is damaged");
  }
  return bytes;
}

Result<ServedAsset, std::string> serve_asset(AssetTable table, std::string_view request_path) {
  auto asset = resolve_asset(table, request_path);
  if (!asset) return err(std::move(asset).error());
  const Asset& found = **asset;
  auto bytes = decode_asset(found);
  if (!bytes) return err(std::move(bytes).error());
  // The type follows the key found, not the path asked for: "/about" answered by "/index.html" is
  // "text/html". The key stays a view into the table.
  ServedAsset served{found.key, mime_type_for(found.key), std::move(bytes).value()};
  if (found.key.ends_with(".html")) {
    const std::string text = utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(served.bytes.data()), served.bytes.size()));
    // Repair can change the length, so from here on the size may differ from the asset's recorded
    // one.
    served.bytes.assign(text.begin(), text.end());
  }
  return served;
}

Result<platform::SchemeAnswer, std::string> app_asset_answer(AssetTable table,
                                                             std::string_view uri) {
  const std::optional<UriParts> parts = split_uri(uri);
  if (!parts || parts->authority != "localhost") {
    return err("asset not found: " + std::string(uri));
  }
  auto served = serve_asset(table, parts->path);
  if (!served) return err(std::move(served).error());
  return platform::SchemeAnswer{
      200, {{"Content-Type", std::string(served->mime)}}, std::move(served->bytes)};
}

}  // namespace lumivane::shell
