#pragma once
// Owning handles for the FFmpeg objects the writer and the read-back tests
// hold, and FFmpeg's text for an error code.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <memory>
#include <string>

namespace lumivane::video {

namespace detail {
struct OutputCloser {
  void operator()(AVFormatContext* format) const noexcept {
    if (format->pb != nullptr) avio_closep(&format->pb);
    avformat_free_context(format);
  }
};
struct InputCloser {
  void operator()(AVFormatContext* input) const noexcept { avformat_close_input(&input); }
};
struct CodecCloser {
  void operator()(AVCodecContext* codec) const noexcept { avcodec_free_context(&codec); }
};
struct FrameCloser {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
struct PacketCloser {
  void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
}  // namespace detail

/// A muxer context made by avformat_alloc_output_context2, with its file.
using OutputFormatPtr = std::unique_ptr<AVFormatContext, detail::OutputCloser>;
/// A demuxer context opened by avformat_open_input.
using InputFormatPtr = std::unique_ptr<AVFormatContext, detail::InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, detail::CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, detail::FrameCloser>;
using PacketPtr = std::unique_ptr<AVPacket, detail::PacketCloser>;

/// FFmpeg's description of an error code.
inline std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace lumivane::video
