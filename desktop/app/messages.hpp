#pragma once
// The channel messages of the jobs and the rows of the list answers, each
// written as compact JSON: "type" first, members in their fixed order,
// optional values as null (never left out), floats in their shortest 32-bit
// form and null when not finite.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/analysis/qa.hpp"
#include "core/frame.hpp"
#include "desktop/app/json_writer.hpp"
#include "desktop/jobs/analysis.hpp"
#include "desktop/platform/channel.hpp"

namespace lumivane::app {

// --- scan channel ----------------------------------------------------------

/// "scanProgress": files probed so far and files to probe.
struct ScanProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// --- analysis channel ------------------------------------------------------

/// A verdict of the quality grading.
using QaFlag = core::QaFlag;

/// One graded frame: a row of the reevaluate_qa answer and of "qaDone".
using QaResultDto = jobs::QaRow;

struct QaProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct QaStage {
  std::string stage;
};
struct QaDone {
  std::vector<QaResultDto> results;
};
/// The run broke down; what it published before stays, what it held is lost.
struct QaFailed {
  std::string message;
};
using QaEvent = std::variant<QaProgress, QaStage, QaDone, QaFailed>;

// --- stack channel ---------------------------------------------------------

struct StackProgress {
  std::uint64_t done = 0;  ///< frames folded, those of a resumed run included
  std::uint64_t total = 0;
  std::uint32_t ms = 0;
};
struct PreviewReady {
  std::uint64_t version = 0;
};
/// The preparation was stopped by a cancel.
struct StackCancelled {};
struct FrameSkipped {
  std::uint64_t index = 0;
  std::string reason;  ///< the skip reason's text, built when the frame was skipped
};
struct StackDone {
  std::uint64_t stacked = 0;
  std::uint64_t skipped = 0;
  bool cancelled = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct StackFailed {
  std::string message;
};
struct StackStatus {
  std::string phase;
  std::uint64_t count = 0;
};
using StackEvent = std::variant<StackProgress, PreviewReady, StackCancelled, FrameSkipped,
                                StackDone, StackFailed, StackStatus>;

// --- time-lapse channel ----------------------------------------------------

struct VideoProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string phase;  ///< "frames" or "melt"
};
struct VideoStatus {
  std::string phase;
  std::uint64_t count = 0;
};
struct VideoDone {
  std::string path;
  std::uint64_t frames = 0;
};
struct VideoCancelled {};
struct VideoFailed {
  std::string message;
};
using VideoEvent = std::variant<VideoProgress, VideoStatus, VideoDone, VideoCancelled, VideoFailed>;

// --- rows of list answers --------------------------------------------------

/// A scan row of a readable file.
struct FrameInfoOk {
  std::string path;
  std::uint32_t width = 0;  ///< as displayed
  std::uint32_t height = 0;
  core::SourceFormat kind = core::SourceFormat::Jpeg;
  std::optional<std::string> taken_at;
  std::optional<std::uint32_t> iso;
  std::optional<float> exposure_s;
  std::optional<float> aperture;
  std::uint64_t mtime = 0;  ///< whole seconds since the Unix epoch
};
/// A scan row of a file that could not be read.
struct FrameInfoError {
  std::string path;
  std::string message;
};
using FrameInfo = std::variant<FrameInfoOk, FrameInfoError>;

/// One group of the supported file types.
struct ExtensionGroup {
  std::string name;
  std::vector<std::string> extensions;
};

/// The JSON text of one message. Throws std::bad_alloc only; any thread.
JsonText message_json(const ScanProgress& message);
JsonText message_json(const QaEvent& message);
JsonText message_json(const StackEvent& message);
JsonText message_json(const VideoEvent& message);

/// Sends one message; a message that cannot be written is dropped and the
/// sender goes on. Never fails; any thread.
void send(platform::Channel& channel, const ScanProgress& message) noexcept;
void send(platform::Channel& channel, const QaEvent& message) noexcept;
void send(platform::Channel& channel, const StackEvent& message) noexcept;
void send(platform::Channel& channel, const VideoEvent& message) noexcept;

/// One answer row. Throws std::bad_alloc only; any thread.
void write_frame_info(JsonWriter& out, const FrameInfo& row);
void write_qa_result(JsonWriter& out, const QaResultDto& row);
void write_extension_group(JsonWriter& out, const ExtensionGroup& row);

/// A list answer: one compact array of the rows in the given order. Throws
/// std::bad_alloc only; any thread.
JsonText frame_infos_json(std::span<const FrameInfo> rows);
JsonText qa_results_json(std::span<const QaResultDto> rows);
JsonText extension_groups_json(std::span<const ExtensionGroup> rows);

}  // namespace lumivane::app
