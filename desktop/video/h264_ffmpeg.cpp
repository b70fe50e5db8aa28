#include "desktop/video/h264_ffmpeg.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "core/support/os_error.hpp"
#include "desktop/video/ffmpeg_handles.hpp"
#include "desktop/video/yuv.hpp"

// Each failure carries the prefix of the step it belongs to, the same texts
// whatever library does the work:
//   "MFCreateSinkWriterFromURL: "  the mp4 muxer and the output file (avio_open)
//   "MFCreateMediaType: "          an encoder context
//   "output media type: "          the video encoder's settings
//   "AddStream: "                  the video stream of the muxer
//   "SetInputMediaType: "          finding and opening libx264
//   "BeginWriting: "               the container header
//   "buffer: "                     the yuv420p picture
//   "sample: "                     the packet that carries encoded data
//   "WriteSample: "                encoding a frame and muxing its packets
//   "audio …: "                    the same steps of the silent track
//   "Finalize: "                   draining the encoders, the index, closing the file
// Start-up, locking and sample set-up have no counterpart here.

namespace lumivane::video {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSilenceBitRate = 96'000;  // 12 000 bytes a second
constexpr unsigned kMaxEncoderThreads = 128;      // libx264's own limit

// FFmpeg hands a system error back as its negated errno: that reads as
// every other file error of the program does, the system's message and its
// number, so a full disk says the same for a video as for an image.
std::string step_error_text(int code) {
  constexpr int kLastErrno = 4095;
  if (code < 0 && code >= -kLastErrno) return os_error_text(-code);
  return av_text(code);
}

Err<std::string> step_failed(std::string_view prefix, int code) {
  return err(std::string(prefix) + step_error_text(code));
}

// A call that succeeds without handing back its object fails its step.
constexpr int kNoObject = AVERROR(ENOMEM);

void quiet_ffmpeg_once() {
  // libx264 reports its settings and statistics at info level on every file.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// The muxer and encoders of one file.
struct Output {
  OutputFormatPtr format;
  CodecPtr video;
  FramePtr picture;
  CodecPtr audio;  // empty without the silent track
  FramePtr silence;
  PacketPtr packet;
  AVStream* video_stream = nullptr;
  AVStream* audio_stream = nullptr;
};

// Sends one frame (null: the end) and muxes every packet the encoder has ready.
int encode(Output& out, AVCodecContext* codec, AVStream* stream, const AVFrame* frame) {
  int rc = avcodec_send_frame(codec, frame);
  if (rc < 0) return rc;
  AVPacket* packet = out.packet.get();
  for (;;) {
    rc = avcodec_receive_packet(codec, packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    // Takes the packet's data, failing or not.
    rc = av_interleaved_write_frame(out.format.get(), packet);
    if (rc < 0) return rc;
  }
}

Result<void, std::string> open_container(Output& out, const std::filesystem::path& path) {
  AVFormatContext* format = nullptr;
  int rc = avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr);
  if (rc < 0) return step_failed("MFCreateSinkWriterFromURL: ", rc);
  if (format == nullptr) return step_failed("MFCreateSinkWriterFromURL: ", kNoObject);
  out.format.reset(format);
  // The "file:" scheme keeps a name such as "pipe:1" or "http:x" a file name.
  const std::string url = "file:" + path.string();
  rc = avio_open(&out.format->pb, url.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) return step_failed("MFCreateSinkWriterFromURL: ", rc);
  return Ok{};
}

void describe_video(AVCodecContext& codec, std::uint32_t width, std::uint32_t height,
                    std::uint32_t rate, std::uint64_t bit_rate, bool global_header) {
  codec.width = static_cast<int>(width);
  codec.height = static_cast<int>(height);
  codec.pix_fmt = AV_PIX_FMT_YUV420P;
  codec.time_base = AVRational{1, static_cast<int>(rate)};
  codec.framerate = AVRational{static_cast<int>(rate), 1};
  codec.sample_aspect_ratio = AVRational{1, 1};
  codec.field_order = AV_FIELD_PROGRESSIVE;
  // bit_rate alone is only an average; the cap keeps the stream near it.
  codec.bit_rate = static_cast<std::int64_t>(bit_rate);
  codec.rc_max_rate = static_cast<std::int64_t>(bit_rate);
  codec.rc_buffer_size = static_cast<int>(bit_rate);
  // The tags of what the converter produces.
  codec.colorspace = AVCOL_SPC_SMPTE170M;
  codec.color_range = AVCOL_RANGE_MPEG;
  codec.thread_count = h264_encoder_threads(std::thread::hardware_concurrency());
  if (global_header) codec.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

Result<void, std::string> open_picture(Output& out, std::uint32_t width, std::uint32_t height) {
  out.picture.reset(av_frame_alloc());
  if (!out.picture) return step_failed("buffer: ", kNoObject);
  out.picture->format = AV_PIX_FMT_YUV420P;
  out.picture->width = static_cast<int>(width);
  out.picture->height = static_cast<int>(height);
  const int rc = av_frame_get_buffer(out.picture.get(), 0);
  if (rc < 0) return step_failed("buffer: ", rc);
  return Ok{};
}

Result<void, std::string> open_video(Output& out, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t rate, std::uint64_t bit_rate) {
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
  if (encoder == nullptr) return step_failed("SetInputMediaType: ", AVERROR_ENCODER_NOT_FOUND);
  out.video.reset(avcodec_alloc_context3(encoder));
  if (!out.video) return step_failed("MFCreateMediaType: ", kNoObject);
  const bool global_header = (out.format->oformat->flags & AVFMT_GLOBALHEADER) != 0;
  describe_video(*out.video, width, height, rate, bit_rate, global_header);

  out.video_stream = avformat_new_stream(out.format.get(), nullptr);
  if (out.video_stream == nullptr) return step_failed("AddStream: ", kNoObject);
  out.video_stream->time_base = out.video->time_base;
  out.video_stream->avg_frame_rate = out.video->framerate;

  // libx264's default preset spends most of a time-lapse's CPU on trellis
  // quantisation and a wide motion search; at the capped bit rate of a
  // star field "veryfast" gives the same picture for a fraction of it.
  int rc = av_opt_set(out.video->priv_data, "preset", "veryfast", 0);
  if (rc < 0) return step_failed("SetInputMediaType: ", rc);
  rc = avcodec_open2(out.video.get(), encoder, nullptr);
  if (rc < 0) return step_failed("SetInputMediaType: ", rc);
  rc = avcodec_parameters_from_context(out.video_stream->codecpar, out.video.get());
  if (rc < 0) return step_failed("SetInputMediaType: ", rc);
  // The picture comes after the encoder, which refuses sizes it cannot take.
  return open_picture(out, width, height);
}

Result<void, std::string> open_silence(Output& out, const AVCodecContext& codec) {
  out.silence.reset(av_frame_alloc());
  if (!out.silence) return step_failed("audio buf: ", kNoObject);
  AVFrame& frame = *out.silence;
  frame.nb_samples = static_cast<int>(kSilenceBlockSamples);
  frame.format = codec.sample_fmt;
  frame.sample_rate = codec.sample_rate;
  int rc = av_channel_layout_copy(&frame.ch_layout, &codec.ch_layout);
  if (rc < 0) return step_failed("audio buf: ", rc);
  rc = av_frame_get_buffer(&frame, 0);
  if (rc < 0) return step_failed("audio buf: ", rc);
  rc = av_samples_set_silence(frame.extended_data, 0, frame.nb_samples, frame.ch_layout.nb_channels,
                              codec.sample_fmt);
  if (rc < 0) return step_failed("audio buf: ", rc);
  return Ok{};
}

// The encoder is opened before its stream is added: a stream the muxer holds
// without codec parameters would make the whole file fail.
Result<void, std::string> add_silent_track(Output& out) {
  const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
  if (encoder == nullptr)
    return step_failed("audio SetInputMediaType: ", AVERROR_ENCODER_NOT_FOUND);
  CodecPtr codec(avcodec_alloc_context3(encoder));
  if (!codec) return step_failed("MFCreateMediaType: ", kNoObject);
  codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
  codec->sample_rate = static_cast<int>(kSilenceSampleRate);
  av_channel_layout_default(&codec->ch_layout, 1);
  codec->bit_rate = kSilenceBitRate;
  codec->time_base = AVRational{1, static_cast<int>(kSilenceSampleRate)};
  if ((out.format->oformat->flags & AVFMT_GLOBALHEADER) != 0)
    codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  int rc = avcodec_open2(codec.get(), encoder, nullptr);
  if (rc < 0) return step_failed("audio SetInputMediaType: ", rc);
  // The silent blocks are sized for the encoder's frame.
  if (codec->frame_size != static_cast<int>(kSilenceBlockSamples))
    return step_failed("audio SetInputMediaType: ", AVERROR(EINVAL));
  if (auto silence = open_silence(out, *codec); !silence) return silence;

  AVStream* stream = avformat_new_stream(out.format.get(), nullptr);
  if (stream == nullptr) return step_failed("audio AddStream: ", kNoObject);
  stream->time_base = codec->time_base;
  rc = avcodec_parameters_from_context(stream->codecpar, codec.get());
  if (rc < 0) return step_failed("audio AddStream: ", rc);
  out.audio = std::move(codec);
  out.audio_stream = stream;
  return Ok{};
}

Result<std::unique_ptr<Output>, std::string> open_output(const std::filesystem::path& path,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t rate,
                                                         std::uint64_t bit_rate) {
  auto out = std::make_unique<Output>();
  if (auto opened = open_container(*out, path); !opened) return err(opened.error());
  if (auto video = open_video(*out, width, height, rate, bit_rate); !video)
    return err(video.error());
  // Without the silent track the video is still written.
  if (!add_silent_track(*out)) out->silence.reset();
  out->packet.reset(av_packet_alloc());
  if (!out->packet) return step_failed("sample: ", kNoObject);
  const int rc = avformat_write_header(out->format.get(), nullptr);
  if (rc < 0) return step_failed("BeginWriting: ", rc);
  return out;
}

class FfmpegH264 final : public Mp4Encoder {
 public:
  FfmpegH264(std::unique_ptr<Output> output, std::uint64_t frame_duration, std::uint32_t width,
             std::uint32_t height) noexcept
      : output_(std::move(output)),
        audio_(output_->audio != nullptr),
        frame_duration_(frame_duration),
        width_(width),
        height_(height) {}
  FfmpegH264(const FfmpegH264&) = delete;
  FfmpegH264& operator=(const FfmpegH264&) = delete;
  ~FfmpegH264() override { (void)finalize(); }

  Result<void, std::string> add_frame(std::span<const std::uint8_t> rgb) override;
  Result<void, std::string> finalize() override;
  std::uint32_t width() const noexcept override { return width_; }
  std::uint32_t height() const noexcept override { return height_; }
  std::uint64_t frames() const noexcept override { return frames_; }
  bool has_audio() const noexcept override { return audio_; }

 private:
  Result<void, std::string> pad_audio(std::uint64_t video_time);

  std::unique_ptr<Output> output_;  ///< empty once finalized
  bool audio_ = false;
  std::uint64_t audio_samples_ = 0;
  std::uint64_t frame_duration_ = 0;
  std::uint64_t frames_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

Result<void, std::string> FfmpegH264::add_frame(std::span<const std::uint8_t> rgb) {
  if (rgb.size() != std::uint64_t{width_} * height_ * 3)
    return err(std::string("frame size does not match the video"));
  if (!output_) return err(std::string("video is already closed"));
  Output& out = *output_;

  // The encoder may still hold the previous picture.
  int rc = av_frame_make_writable(out.picture.get());
  if (rc < 0) return step_failed("buffer: ", rc);
  AVFrame& picture = *out.picture;
  rgb_to_i420(rgb.data(), std::ptrdiff_t{width_} * 3, width_, height_,
              I420Planes{picture.data[0], picture.data[1], picture.data[2], picture.linesize[0],
                         picture.linesize[1], picture.linesize[2]});

  out.picture->pts = static_cast<std::int64_t>(frames_);
  rc = encode(out, out.video.get(), out.video_stream, out.picture.get());
  if (rc < 0) return step_failed("WriteSample: ", rc);
  frames_ += 1;
  return pad_audio(frames_ * frame_duration_);
}

Result<void, std::string> FfmpegH264::pad_audio(std::uint64_t video_time) {
  if (!audio_) return Ok{};
  Output& out = *output_;
  for (std::uint64_t due = silent_blocks_due(audio_samples_, video_time); due > 0; --due) {
    out.silence->pts = static_cast<std::int64_t>(audio_samples_);
    const int rc = encode(out, out.audio.get(), out.audio_stream, out.silence.get());
    if (rc < 0) return step_failed("audio WriteSample: ", rc);
    audio_samples_ += kSilenceBlockSamples;
  }
  return Ok{};
}

Result<void, std::string> FfmpegH264::finalize() {
  const std::unique_ptr<Output> out = std::move(output_);
  if (!out) return Ok{};
  // Every step runs even after a failure, so that what was encoded still
  // gets its index and the file is closed; the first failure is reported.
  int rc = encode(*out, out->video.get(), out->video_stream, nullptr);
  if (out->audio) {
    const int audio = encode(*out, out->audio.get(), out->audio_stream, nullptr);
    if (rc >= 0) rc = audio;
  }
  const int trailer = av_write_trailer(out->format.get());
  if (rc >= 0) rc = trailer;
  const int closed = avio_closep(&out->format->pb);
  if (rc >= 0) rc = closed;
  if (rc < 0) return step_failed("Finalize: ", rc);
  return Ok{};
}

}  // namespace

std::uint64_t h264_bit_rate(std::uint32_t kbit_per_s) noexcept {
  return std::clamp(std::uint64_t{kbit_per_s} * 1000, kMinVideoBitRate, kMaxVideoBitRate);
}

int h264_encoder_threads(unsigned logical) noexcept {
  return static_cast<int>(std::min(logical, kMaxEncoderThreads));
}

std::uint32_t h264_frame_rate(std::uint32_t fps) noexcept {
  return std::clamp<std::uint32_t>(fps, 1, kMaxVideoFps);
}

std::uint64_t h264_frame_duration(std::uint32_t fps) noexcept {
  return kTicksPerSecond / h264_frame_rate(fps);
}

SilentBlock silent_block(std::uint64_t samples_written) noexcept {
  const auto at = [](std::uint64_t n) { return n * kTicksPerSecond / kSilenceSampleRate; };
  const std::uint64_t time = at(samples_written);
  return {time, at(samples_written + kSilenceBlockSamples) - time};
}

std::uint64_t silent_blocks_due(std::uint64_t samples_written, std::uint64_t video_time) noexcept {
  std::uint64_t blocks = 0;
  for (std::uint64_t n = samples_written; silent_block(n).time < video_time;
       n += kSilenceBlockSamples)
    ++blocks;
  return blocks;
}

Result<std::unique_ptr<Mp4Encoder>, std::string> ffmpeg_h264_open(const std::filesystem::path& path,
                                                                  std::uint32_t width,
                                                                  std::uint32_t height,
                                                                  std::uint32_t fps,
                                                                  std::uint32_t kbit_per_s) {
  if (width < 2 || height < 2) return err(std::string("frame is too small for H.264"));
  // libx264 refuses odd sides at 4:2:0.
  width &= ~1u;
  height &= ~1u;
  quiet_ffmpeg_once();
  const std::uint32_t rate = h264_frame_rate(fps);
  auto output = open_output(path, width, height, rate, h264_bit_rate(kbit_per_s));
  if (!output) return err(std::move(output).error());
  return std::unique_ptr<Mp4Encoder>(std::make_unique<FfmpegH264>(
      std::move(output).value(), h264_frame_duration(rate), width, height));
}

}  // namespace lumivane::video
