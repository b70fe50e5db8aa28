#pragma once
// A light frame's path turned into pixels or into facts about the file. The
// camera raw pipeline or the still-image reader is chosen by extension alone,
// never by content.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/frame.hpp"
#include "core/support/function_ref.hpp"
#include "core/support/result.hpp"
#include "desktop/platform/boundary.hpp"
#include "formats/orient.hpp"

namespace lumivane::formats {
class BandTurn;
class RowWatcher;
}  // namespace lumivane::formats

namespace lumivane::jobs {

inline constexpr const char* kRawDecoderPanicked = "raw decoder panicked";
inline constexpr const char* kRawProberPanicked = "raw prober panicked";

/// Runs one call into the camera raw pipeline; an exception escaping it is
/// the decoder crashing, and becomes `crash_text`. Any thread.
template <class F>
auto raw_guarded(const char* crash_text, F&& call) -> decltype(call()) {
  return platform::guard_boundary(
      crash_text, std::forward<F>(call),
      [&](const char*) -> decltype(call()) { return err(std::string(crash_text)); });
}

/// The frame of a light file, or its error text. Any thread.
Result<core::Frame, std::string> decode_frame(const std::filesystem::path& path);

/// decode_frame, running `while_unpacking` on the calling thread while the
/// raw decoder's helper unpacks a raw file's samples; a file that is not raw,
/// or fails before its samples were asked for, never runs it. Any thread.
Result<core::Frame, std::string> decode_frame(const std::filesystem::path& path,
                                              FunctionRef<void()> while_unpacking);

/// decode_frame, with a baseline JPEG decoded in up to `bands` bands of rows
/// side by side on the shared pool (formats::load_frame_banded): the same
/// frame or text, for callers that leave the pool's threads waiting while
/// they decode. A banded decode takes `turn` (none: no turn) as
/// formats::decode_jpeg_banded says. Any thread.
Result<core::Frame, std::string> decode_frame_banded(const std::filesystem::path& path,
                                                     std::uint32_t bands,
                                                     formats::BandTurn* turn = nullptr);

/// The 8-bit samples decode_frame_banded widens into its frame, for a file
/// whose content is JPEG (formats::load_jpeg_rgb8_banded): nothing for a raw
/// file by its extension, other content, or a file that does not decode,
/// whose frame or text decode_frame_banded then gives. Any thread.
/// `watcher` (none: nothing) hears of an upright picture's rows as they are
/// decoded.
std::optional<formats::Rgb8Image> decode_jpeg_rgb8_banded(const std::filesystem::path& path,
                                                          std::uint32_t bands,
                                                          formats::RowWatcher* watcher = nullptr);

/// The bands a frame's decode is cut into while `decoding` decodes, this one
/// included, run at once beside a shared pool of `pool_threads` threads: an
/// equal share of the pool each, rounded up so that no pool thread is left
/// idle, at most 4 (more mostly wait for the file's one Huffman decoding), and
/// 1 (a plain decode) once as many decode at once as the pool has threads,
/// when the decodes alone keep the machine busy and bands would only add
/// work. Never fails.
std::uint32_t decode_bands(std::size_t pool_threads, std::uint32_t decoding) noexcept;

/// The probe of a file from its header and metadata, or its error text. Any
/// thread.
Result<core::ImageProbe, std::string> probe_input(const std::filesystem::path& path);

/// The probe a file gets when it cannot be probed: its path, size 0 × 0,
/// kind Jpeg, no capture data.
core::ImageProbe unreadable_probe(const std::filesystem::path& path);

/// The most memory decoding the probed file into a frame holds at once, the
/// frame included: a still image's decoder may hold the picture once more
/// (interlaced PNG, progressive JPEG, tiled TIFF); a raw file adds the
/// decoder's mosaic, its copy and the developer's planes (measured at about
/// 16 bytes a pixel in all). 0 for a probe without a size. Never fails.
std::uint64_t decode_peak_bytes(const core::ImageProbe& probe) noexcept;

/// One probe per path, in order; a failure gives the unreadable probe.
/// Once `cancelled` answers true (asked before every file) the files left
/// get the unreadable probe unread; a raw file's probe that waits for its
/// helper gives up by the caller's raw::CancelScope. Never fails
/// (std::bad_alloc aside); the calling thread does the work.
std::vector<core::ImageProbe> probe_frames(
    std::span<const std::string> paths, FunctionRef<bool()> cancelled = [] { return false; });

/// The most common readable size; ties go to the larger area, then the
/// larger width, then the larger height. Absent without a readable probe.
std::optional<std::pair<std::uint32_t, std::uint32_t>> series_size(
    std::span<const core::ImageProbe> probes);

}  // namespace lumivane::jobs
