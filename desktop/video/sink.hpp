#pragma once
// The one video output of the time-lapse jobs: MP4/H.264 when that writer
// can be opened, else an AVI Motion-JPEG file beside it with the extension
// "avi", so that the path finally reported is the file that really exists.
// Either is written under a temporary name and takes its place only when
// finished, so a failed or stopped video leaves what was there before.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/support/result.hpp"
#include "desktop/platform/output_file.hpp"
#include "desktop/video/avi.hpp"
#include "desktop/video/h264.hpp"

namespace lumivane::video {

/// How the sink opens the MP4 writer: h264_open, or a stand-in in tests.
using H264Open = Result<H264Writer, std::string> (*)(const std::filesystem::path& path,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t fps, std::uint32_t kbit_per_s);

/// Bytes a frame adds to an AVI file besides its JPEG: chunk header 8, pad
/// byte 1, index entry 16.
inline constexpr std::uint64_t kAviFrameOverhead = 25;

/// The JPEG quality of AVI frames for a bit rate, in double precision: with
/// x = fps (0 counts as 1) × width × height, 50 at 0.04 bits per pixel and
/// frame or less, 100 at 0.30 or more, linear between and truncated; 90
/// when x is 0. Never fails.
std::uint8_t avi_jpeg_quality(std::uint32_t fps, std::uint32_t width, std::uint32_t height,
                              std::uint32_t kbit_per_s) noexcept;

/// Whether a frame of `frame_bytes` may follow a file of `file_size` bytes:
/// their sum and the overhead at most the AVI size limit. Never fails.
bool avi_frame_fits(std::uint64_t file_size, std::uint64_t frame_bytes) noexcept;

/// `path` with its extension set to "avi" (added when it has none). Never
/// fails beyond std::bad_alloc.
std::filesystem::path with_avi_extension(const std::filesystem::path& path);

/// An open video. Owned and used by one thread. Dropping a sink that was not
/// finished removes its temporary: the path keeps what it had.
class VideoSink {
 public:
  /// Refuses a `path` that exists and is not a regular file before anything
  /// is opened ("not a regular file: {path}"). Else opens an MP4 writer on a
  /// temporary beside `path`. When that fails its text is dropped, the
  /// temporary removed, `path` given the extension "avi" (before the AVI
  /// file is created, so the caller sees the new path even if the rest
  /// fails), and an AVI file begun there with a frame quality for the bit
  /// rate; it never replaces a file that path names unless that is the path
  /// asked for ("already exists: {path}"). Fails with those texts or the
  /// system's text of the AVI file. One thread.
  static Result<VideoSink, std::string> open(std::string& path, std::uint32_t width,
                                             std::uint32_t height, std::uint32_t fps,
                                             std::uint32_t kbit_per_s,
                                             H264Open open_h264 = &h264_open);

  /// An AVI sink over an open writer, its frames encoded at `jpeg_quality`;
  /// finishing it puts `file` (when given) in its place.
  static VideoSink from_avi(AviWriter writer, std::uint8_t jpeg_quality,
                            std::optional<platform::OutputFile> file = std::nullopt);

  VideoSink(VideoSink&&) noexcept = default;
  VideoSink& operator=(VideoSink&&) noexcept = default;

  /// MP4: always true. AVI: flushes the file and answers whether a frame of
  /// `frame_bytes` still keeps it within the size limit; fails with the
  /// system's text when the flush or the seek fails. One thread.
  Result<bool, std::string> fits(std::uint64_t frame_bytes);

  /// Writes one interleaved 8-bit RGB frame of width × height × 3 bytes.
  /// Fails with the writer's or the JPEG encoder's text. One thread.
  Result<void, std::string> write_frame(std::span<const std::uint8_t> rgb);

  /// Finalises the file and puts it in place of the path; the sink is spent
  /// afterwards whatever the outcome, and on failure the path keeps what it
  /// had. Fails with the writer's text ("AVI has no frames" included) or the
  /// system's. One thread.
  Result<void, std::string> finish() &&;

  /// The frame size the writer takes (even sides for MP4).
  std::uint32_t width() const noexcept;
  std::uint32_t height() const noexcept;
  /// Frames written so far.
  std::uint64_t frames() const noexcept;
  bool is_avi() const noexcept { return std::holds_alternative<Avi>(writer_); }
  std::uint8_t jpeg_quality() const noexcept;

 private:
  struct Avi {
    std::unique_ptr<AviWriter> writer;
    std::uint8_t quality = 90;
  };

  VideoSink(H264Writer writer, std::optional<platform::OutputFile> file)
      : file_(std::move(file)), writer_(std::move(writer)) {}
  VideoSink(Avi avi, std::optional<platform::OutputFile> file)
      : file_(std::move(file)), writer_(std::move(avi)) {}

  Result<void, std::string> commit(Result<void, std::string> finished);

  // Declared first, so the writer has closed its file before the temporary goes.
  std::optional<platform::OutputFile> file_;
  std::variant<H264Writer, Avi> writer_;
};

}  // namespace lumivane::video
