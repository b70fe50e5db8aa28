#pragma once
// The time-lapse video writer: an MP4 file with one H.264 stream (libx264)
// and, when it can be added, a silent AAC track that keeps pace with the
// video, written through FFmpeg. 8-bit RGB frames are converted to yuv420p
// (BT.601, limited range, and tagged so).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/support/result.hpp"

namespace lumivane::video {

inline constexpr std::uint64_t kMinVideoBitRate = 1'000'000;
inline constexpr std::uint64_t kMaxVideoBitRate = 200'000'000;
inline constexpr std::uint32_t kMaxVideoFps = 240;
inline constexpr std::uint32_t kSilenceSampleRate = 44100;
inline constexpr std::uint32_t kSilenceBlockSamples = 1024;

/// The video bit rate in bit/s for a request in kbit/s: × 1000 in 64 bits,
/// then clamped to 1 000 000 … 200 000 000. Never fails.
std::uint64_t h264_bit_rate(std::uint32_t kbit_per_s) noexcept;

/// The frame rate written: 0 becomes 1, above 240 becomes 240. Never fails.
std::uint32_t h264_frame_rate(std::uint32_t fps) noexcept;

/// One frame's duration in 100-nanosecond units: 10 000 000 ÷ the frame rate
/// of `fps`. Never fails.
std::uint64_t h264_frame_duration(std::uint32_t fps) noexcept;

/// A silent block of 1024 samples, in 100-nanosecond units.
struct SilentBlock {
  std::uint64_t time = 0;
  std::uint64_t duration = 0;
  bool operator==(const SilentBlock&) const = default;
};

/// The block that starts at audio sample `samples_written`. Never fails.
SilentBlock silent_block(std::uint64_t samples_written) noexcept;

/// How many blocks follow `samples_written` before the silent track reaches
/// `video_time`: a block is due while its start is before it. Never fails.
std::uint64_t silent_blocks_due(std::uint64_t samples_written, std::uint64_t video_time) noexcept;

/// An open MP4 file. Dropping a writer that is not finalized finalizes it
/// (its error is lost). Created, used and dropped on one thread.
class H264Writer {
 public:
  H264Writer(H264Writer&& other) noexcept;
  H264Writer& operator=(H264Writer&& other) noexcept;
  ~H264Writer();

  /// The video size: the requested sides rounded down to even.
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  /// Video frames written so far.
  std::uint64_t frames() const noexcept { return frames_; }
  /// Whether the silent track was added.
  bool has_audio() const noexcept { return audio_; }

  struct Output;

 private:
  H264Writer() = default;

  friend Result<H264Writer, std::string> h264_open(const std::filesystem::path&, std::uint32_t,
                                                   std::uint32_t, std::uint32_t, std::uint32_t);
  friend Result<void, std::string> h264_add_frame(H264Writer&, std::span<const std::uint8_t>);
  friend Result<void, std::string> h264_finalize(H264Writer&);
  friend Result<void, std::string> h264_pad_audio(H264Writer&, std::uint64_t);

  std::unique_ptr<Output> output_;  ///< the muxer and encoders; empty once finalized
  bool audio_ = false;
  std::uint64_t audio_samples_ = 0;
  std::uint64_t frame_duration_ = 0;
  std::uint64_t frames_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

/// Creates the MP4 file at `path` (always as a local file) with an H.264
/// stream of the even size at the clamped frame rate and bit rate, and a
/// silent track when one can be added. Fails with "frame is too small for
/// H.264" when a side is below 2 (before anything is touched) or with the
/// failed step's prefix and FFmpeg's text; nothing stays open then, but the
/// file may exist. One thread.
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
