#pragma once
// The files of the trail debug export: the document, made by the
// application from its snapshot of a job, and a JPEG of the job's result with
// the outline of every segment the job took from the analysis, coloured by
// where it came from, written beside each other.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/streaks.hpp"
#include "core/support/result.hpp"

namespace lumivane::jobs {

/// The picture's path: `path` less a final ".json" or ".JSON" (only these two
/// spellings), then "-masks.jpg".
std::string debug_mask_path(std::string_view path);

/// The result fitted into 1600 pixels, each segment's two edges drawn in its
/// origin's colour, as a JPEG of quality 88. Fails with the image module's
/// text of the resize or the encoder. Any thread (rows on the shared pool).
Result<std::vector<std::uint8_t>, std::string> encode_mask_jpeg(
    std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
    std::span<const std::vector<core::TaggedSegment>> lists);

/// What the export writes: the document's text to `path`, the picture of
/// `image` (width × height × 3 samples, no look applied) with `segments` to
/// debug_mask_path(path). Neither may replace a file of `paths` or `darks`.
struct DebugExportFiles {
  std::string path;
  std::string document;
  std::span<const std::uint16_t> image;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::vector<core::TaggedSegment>> segments;
  std::span<const std::string> paths;
  std::span<const std::string> darks;
};

/// Writes the document, then the picture beside it, each through a
/// temporary renamed into place. Fails with "write {path}: {system text}"
/// (nothing written by that step), or with the picture's encoding text (the
/// document stays written). Blocking; any thread.
Result<void, std::string> write_debug_export(const DebugExportFiles& files);

}  // namespace lumivane::jobs
