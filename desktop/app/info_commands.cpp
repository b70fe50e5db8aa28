/*
 * Answers three queries whose handlers leave the application context unused. Each body builds its
 * values and writes them as compact JSON, and add_info_commands ties the bodies to their command
 * names. The size and extension lists come from public functions, so other code can get them
 * without going through JSON.
 */
#include "desktop/app/info_commands.hpp"

#include <algorithm>
#include <string>

#include "formats/resize.hpp"
#include "raw/extensions.hpp"

namespace lumivane::app {
namespace {

BodyResult video_dims_body(const AppContext&, const VideoDimsArgs& args) {
  const auto dims = video_dims(args.width, args.height, args.edges);
  JsonWriter out;
  out.begin_array();
  // Each size is a two-element array, in the order of the requested edges, for example
  // [[1920,1080],[1280,720]]. No edges give [].
  for (const auto& [w, h] : dims) out.begin_array().u64(w).u64(h).end_array();
  out.end_array();
  return std::move(out).take();
}

// The MP4 writer is always tried first; a job that falls back to AVI reports
// the changed path itself.
BodyResult video_container_body(const AppContext&, const NoArgs&) {
  JsonWriter out;
  out.string("mp4");
  return std::move(out).take();
}

BodyResult supported_extensions_body(const AppContext&, const NoArgs&) {
  const std::vector<ExtensionGroup> groups = supported_extension_groups();
  return extension_groups_json(groups);
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> video_dims(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint32_t> edges) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(edges.size());
  for (std::uint32_t edge : edges) {
    // Raising the edge to 2 keeps an edge of 0 or 1 from asking for a smaller box. Clearing the
    // lowest bit afterwards rounds down: a fitted side of 1081 becomes 1080, while 1080 stays.
    const formats::ImageSize fitted = formats::fit_within(width, height, std::max(edge, 2u));
    // Video encoders want even sides; a side of 1 becomes 0.
    out.emplace_back(fitted.width & ~1u, fitted.height & ~1u);
  }
  return out;
}

std::vector<ExtensionGroup> supported_extension_groups() {
  std::vector<ExtensionGroup> groups{
      {"JPEG", {"jpg", "jpeg"}},
      {"TIFF", {"tif", "tiff"}},
      {"PNG", {"png"}},
      {"BMP", {"bmp"}},
      {"RAW", {}},
  };
  // The RAW entry must stay last in the list above, because back() is what receives these
  // extensions.
  for (std::string_view ext : raw::kRawExtensions) groups.back().extensions.emplace_back(ext);
  return groups;
}

void add_info_commands(BodyTable& table) {
  table.insert(table.end(), {
                                body<"video_dims", video_dims_body>(),
                                body<"video_container", video_container_body>(),
                                body<"supported_extensions", supported_extensions_body>(),
                            });
}

}  // namespace lumivane::app
