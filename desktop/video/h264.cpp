/*
 * Forwards the MP4 writer's calls to an encoder object made by the video module, so that callers
 * need only H264Writer.
 */
#include "desktop/video/h264.hpp"

#include <utility>

#include "desktop/video/encoder_module.hpp"

namespace lumivane::video {

Result<H264Writer, std::string> h264_open(const std::filesystem::path& path, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t fps,
                                          std::uint32_t kbit_per_s) {
  // The module is loaded by the first video, not at start-up.
  auto encoders = video_encoders();
  if (!encoders) return err(std::move(encoders).error());
  auto encoder = (*encoders)->open_h264(path, width, height, fps, kbit_per_s);
  if (!encoder) return err(std::move(encoder).error());
  return H264Writer(std::move(encoder).value());
}

Result<void, std::string> h264_add_frame(H264Writer& writer, std::span<const std::uint8_t> rgb) {
  // Empty only after the writer was moved from. Finalizing leaves the encoder in place, so the
  // encoder itself answers calls made after that.
  if (!writer.encoder_) return err(std::string("video is already closed"));
  return writer.encoder_->add_frame(rgb);
}

Result<void, std::string> h264_finalize(H264Writer& writer) {
  // A moved-from writer has no file left to close, which counts as success.
  if (!writer.encoder_) return Ok{};
  return writer.encoder_->finalize();
}

}  // namespace lumivane::video
