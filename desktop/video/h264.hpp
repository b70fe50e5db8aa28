#pragma once
// The time-lapse video writer: an MP4 file with one H.264 stream and, when it
// can be added, a silent AAC track that keeps pace with the video. FFmpeg
// does the work inside the video module (h264_ffmpeg.hpp), which the first
// h264_open loads; this side links no FFmpeg library.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/support/result.hpp"
#include "desktop/video/encoder.hpp"

namespace lumivane::video {

/// An open MP4 file. Dropping a writer that is not finalized finalizes it
/// (its error is lost). Created, used and dropped on one thread.
class H264Writer {
 public:
  explicit H264Writer(std::unique_ptr<Mp4Encoder> encoder) noexcept
      : encoder_(std::move(encoder)) {}
  H264Writer(H264Writer&&) noexcept = default;
  /// Finalizes the file this writer held before taking the other's.
  H264Writer& operator=(H264Writer&&) noexcept = default;

  /// The video size: the requested sides rounded down to even.
  std::uint32_t width() const noexcept { return encoder_ ? encoder_->width() : 0; }
  std::uint32_t height() const noexcept { return encoder_ ? encoder_->height() : 0; }
  /// Video frames written so far.
  std::uint64_t frames() const noexcept { return encoder_ ? encoder_->frames() : 0; }
  /// Whether the silent track was added.
  bool has_audio() const noexcept { return encoder_ && encoder_->has_audio(); }

 private:
  friend Result<void, std::string> h264_add_frame(H264Writer&, std::span<const std::uint8_t>);
  friend Result<void, std::string> h264_finalize(H264Writer&);

  std::unique_ptr<Mp4Encoder> encoder_;  ///< empty only once moved from
};

/// Creates the MP4 file at `path` (always as a local file) with an H.264
/// stream of the even size at the clamped frame rate and bit rate, and a
/// silent track when one can be added. Fails with "Video encoding is not
/// available: " and the reason when the video module cannot be loaded,
/// with "frame is too small for H.264" when a side is below 2 (before
/// anything is touched) or with the failed step's prefix and FFmpeg's text;
/// nothing stays open then, but the file may exist. One thread.
Result<H264Writer, std::string> h264_open(const std::filesystem::path& path, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t fps,
                                          std::uint32_t kbit_per_s);

/// Writes one 8-bit interleaved RGB frame of width × height × 3 bytes and
/// extends the silent track to the new end of the video. Fails with "frame
/// size does not match the video", "video is already closed", or a step's
/// prefix and FFmpeg's text (after a failed silent block the frame counts as
/// written). One thread.
Result<void, std::string> h264_add_frame(H264Writer& writer, std::span<const std::uint8_t> rgb);

/// Drains the encoders, writes the index and closes the file. A second call
/// does nothing and succeeds. Fails with "Finalize: " and FFmpeg's text; the
/// file is closed then too. One thread.
Result<void, std::string> h264_finalize(H264Writer& writer);

}  // namespace lumivane::video
