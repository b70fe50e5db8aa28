#pragma once
// The files of the trail debug export: the document (debug_document.hpp),
// made from the application's snapshot of a job, and a JPEG of the job's
// result with the outline of every segment the job took from the analysis,
// coloured by where it came from, written beside each other.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/trails.hpp"
#include "core/support/result.hpp"
#include "desktop/jobs/debug_document.hpp"

namespace lumivane::jobs {

/// The picture's path: `path` less a final ".json" or ".JSON" (only these two
/// spellings), then "-masks.jpg".
std::string debug_segments_path(std::string_view path);

/// The result fitted into 1600 pixels, each segment's two edges drawn in its
/// origin's colour, as a JPEG of quality 88. Fails with the image module's
/// text of the resize or the encoder. Any thread (rows on the shared pool).
Result<std::vector<std::uint8_t>, std::string> encode_segments_jpeg(
    std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
    std::span<const std::vector<core::TaggedSegment>> lists);

/// Writes the document of `snapshot` to snapshot.path, then the picture of
/// its image with its segment_origins to debug_segments_path(snapshot.path),
/// each through a temporary renamed into place. Neither may replace a file of
/// the snapshot's paths or darks. Fails with "write {path}: {system text}"
/// (nothing written by that step), or with the picture's encoding text (the
/// document stays written). Blocking; any thread.
Result<void, std::string> export_trail_debug_task(const TrailDebugSnapshot& snapshot);

}  // namespace lumivane::jobs
