#pragma once
// Small answers that need no state: video sizes for the time-lapse dialog,
// the video container, and the file types the program reads.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "desktop/app/dispatcher.hpp"
#include "desktop/app/messages.hpp"

namespace lumivane::app {

/// The video size for each edge: the frame fitted into max(edge, 2), each
/// side rounded down to even. Never fails; any thread.
std::vector<std::pair<std::uint32_t, std::uint32_t>> video_dims(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint32_t> edges);

/// The five groups JPEG, TIFF, PNG, BMP and RAW with their extensions in
/// order. Throws std::bad_alloc only; any thread.
std::vector<ExtensionGroup> supported_extension_groups();

/// Adds video_dims, video_container and supported_extensions. Throws
/// std::bad_alloc only.
void add_info_commands(BodyTable& table);

}  // namespace lumivane::app
