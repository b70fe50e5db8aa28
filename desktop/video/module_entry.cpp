// The one symbol the video module exports; everything else in it is hidden.

#include <string_view>
#include <type_traits>

#include "desktop/video/encoder.hpp"
#include "desktop/video/h264_ffmpeg.hpp"

namespace lumivane::video {
namespace {

class FfmpegEncoders final : public VideoEncoders {
 public:
  Result<std::unique_ptr<Mp4Encoder>, std::string> open_h264(
      const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
      std::uint32_t fps, std::uint32_t kbit_per_s) const override {
    return ffmpeg_h264_open(path, width, height, fps, kbit_per_s);
  }
};

// Constant-initialised and trivially destroyed: valid from load until exit.
constinit const FfmpegEncoders kEncoders;
static_assert(std::is_trivially_destructible_v<FfmpegEncoders>);

}  // namespace
}  // namespace lumivane::video

// Spelled as kVideoModuleEntry; the assertion below keeps the two in step.
extern "C" __attribute__((visibility("default"))) const lumivane::video::VideoEncoders*
lumivane_video_encoders_v1() noexcept {
  return &lumivane::video::kEncoders;
}

static_assert(std::string_view(lumivane::video::kVideoModuleEntry) == "lumivane_video_encoders_v1");
static_assert(
    std::is_same_v<decltype(&lumivane_video_encoders_v1), lumivane::video::VideoModuleEntry>);
