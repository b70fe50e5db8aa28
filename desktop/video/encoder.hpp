#pragma once
// What the program and its video module share: the FFmpeg code lives in a
// module loaded on the first MP4 (encoder_module.hpp), so that starting the
// program never maps libavcodec and the libraries it pulls in. Both sides
// are built together from these declarations; only the entry is looked up
// by name, and that name carries the version of this interface.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/support/result.hpp"

namespace lumivane::video {

/// One MP4 file being written; h264.hpp tells what each call does. Created,
/// used and dropped on one thread; dropping an open one finalizes it.
class Mp4Encoder {
 public:
  virtual ~Mp4Encoder() = default;
  virtual Result<void, std::string> add_frame(std::span<const std::uint8_t> rgb) = 0;
  virtual Result<void, std::string> finalize() = 0;
  virtual std::uint32_t width() const noexcept = 0;
  virtual std::uint32_t height() const noexcept = 0;
  virtual std::uint64_t frames() const noexcept = 0;
  virtual bool has_audio() const noexcept = 0;
};

/// The encoders a video module offers: one object of the module's that lives
/// until the process ends (no destructor runs at exit, so a job still
/// writing then is not left with a dead object). Any thread.
class VideoEncoders {
 public:
  /// The MP4 writer of h264_open.
  virtual Result<std::unique_ptr<Mp4Encoder>, std::string> open_h264(
      const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
      std::uint32_t fps, std::uint32_t kbit_per_s) const = 0;

 protected:
  VideoEncoders() = default;
  ~VideoEncoders() = default;  // never deleted through this interface
};

/// The module's one exported symbol: a function without arguments answering
/// its VideoEncoders. A module built for another version of this interface
/// lacks it and is refused.
inline constexpr const char* kVideoModuleEntry = "lumivane_video_encoders_v1";
using VideoModuleEntry = const VideoEncoders* (*)() noexcept;

}  // namespace lumivane::video
