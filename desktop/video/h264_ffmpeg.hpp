#pragma once
// The MP4 writer inside the video module: one H.264 stream (libx264) and,
// when it can be added, a silent AAC track that keeps pace with the video,
// written through FFmpeg. 8-bit RGB frames are converted to yuv420p (BT.601,
// limited range, and tagged so). The program reaches it through h264.hpp;
// the tests of this folder may call it directly.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/support/result.hpp"
#include "desktop/video/encoder.hpp"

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

/// The encoder threads on a machine of `logical` processors: one each, where
/// libx264 by itself takes half as many again. The program's own pool keeps
/// the processors busy decoding beside the encoder, so the extra threads only
/// add frames in flight, each of them fresh memory. 0 (unknown) leaves the
/// choice to libx264. Never fails.
int h264_encoder_threads(unsigned logical) noexcept;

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

/// What h264_open does, with FFmpeg: the file at `path` with the even size,
/// the clamped rates and the silent track where one can be added. The same
/// texts as h264_open. One thread.
Result<std::unique_ptr<Mp4Encoder>, std::string> ffmpeg_h264_open(const std::filesystem::path& path,
                                                                  std::uint32_t width,
                                                                  std::uint32_t height,
                                                                  std::uint32_t fps,
                                                                  std::uint32_t kbit_per_s);

}  // namespace lumivane::video
