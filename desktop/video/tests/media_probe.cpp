/*
 * Opens a finished video with libavformat and either describes its streams and counts their
 * packets, or decodes its pictures into tightly packed planes. Both routes start in open_input and
 * then read packets until av_read_frame returns a negative code. When decoding, each packet of the
 * chosen stream goes to the decoder, drain collects what is ready, and picture_of copies every
 * frame out before its buffers are released. Failing FFmpeg codes reach the caller as text.
 */
#include "desktop/video/tests/media_probe.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <numeric>

#include "desktop/video/ffmpeg_handles.hpp"

namespace lumivane::video::testing_support {
namespace {

Result<InputFormatPtr, std::string> open_input(const std::filesystem::path& path) {
  AVFormatContext* raw = nullptr;
  // The explicit protocol keeps a colon in the path, as in "a:b.mp4", from being read as a
  // protocol name.
  const std::string url = "file:" + path.string();
  int rc = avformat_open_input(&raw, url.c_str(), nullptr, nullptr);
  // On failure avformat_open_input has already freed the context, so the handle takes ownership
  // only after this check.
  if (rc < 0) return err(av_text(rc));
  InputFormatPtr input(raw);
  // Fills in codec parameters that the header may lack. The packets it reads ahead are buffered
  // and still come out of av_read_frame, so later counts stay complete.
  rc = avformat_find_stream_info(input.get(), nullptr);
  if (rc < 0) return err(av_text(rc));
  return input;
}

StreamInfo describe(const AVStream& stream) {
  const AVCodecParameters& par = *stream.codecpar;
  StreamInfo info;
  const char* kind = av_get_media_type_string(par.codec_type);
  info.kind = kind != nullptr ? kind : "unknown";
  info.codec = avcodec_get_name(par.codec_id);
  info.width = par.width;
  info.height = par.height;
  info.color_range = av_color_range_name(par.color_range);
  const char* space = av_color_space_name(par.color_space);
  info.color_space = space != nullptr ? space : "";
  info.sample_rate = par.sample_rate;
  info.channels = par.ch_layout.nb_channels;
  // Durations count ticks of time_base: 51200 ticks of 1/25600 s give 2.0. A stream without a
  // duration keeps 0.
  if (stream.duration != AV_NOPTS_VALUE)
    info.duration = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  return info;
}

// Drops the padding at the end of each row, since linesize may exceed the width. The plane must
// hold one byte per sample.
std::vector<std::uint8_t> copy_plane(const AVFrame& frame, int plane, int width, int height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row =
        frame.data[plane] + static_cast<std::ptrdiff_t>(y) * frame.linesize[plane];
    std::copy(row, row + width, out.begin() + static_cast<std::ptrdiff_t>(y) * width);
  }
  return out;
}

Picture picture_of(const AVFrame& frame) {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  Picture picture;
  picture.format = av_get_pix_fmt_name(format);
  picture.width = frame.width;
  picture.height = frame.height;
  // Shifting the negated size rounds up: for width 5 and shift 1, -5 >> 1 is -3, so cw is 3, where
  // 5 >> 1 would lose the last column.
  const int cw = -((-frame.width) >> desc->log2_chroma_w);
  const int ch = -((-frame.height) >> desc->log2_chroma_h);
  picture.y = copy_plane(frame, 0, frame.width, frame.height);
  if (desc->nb_components >= 3) {
    picture.u = copy_plane(frame, 1, cw, ch);
    picture.v = copy_plane(frame, 2, cw, ch);
  }
  return picture;
}

// Moves every picture the decoder has ready into `out`.
int drain(AVCodecContext* codec, AVFrame* frame, std::vector<Picture>& out) {
  for (;;) {
    const int rc = avcodec_receive_frame(codec, frame);
    // EAGAIN means the decoder wants another packet, EOF that it is fully flushed; neither is a
    // failure.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    out.push_back(picture_of(*frame));
    av_frame_unref(frame);
  }
}

}  // namespace

// The pointer refers into streams, so it lasts only as long as this object and its vector stay
// unchanged.
const StreamInfo* MediaInfo::find(std::string_view kind) const {
  for (const StreamInfo& s : streams)
    if (s.kind == kind) return &s;
  return nullptr;
}

Result<MediaInfo, std::string> probe_media(const std::filesystem::path& path) {
  auto input = open_input(path);
  if (!input) return err(input.error());
  AVFormatContext& in = **input;
  MediaInfo info;
  info.format = in.iformat->name;
  // Kept in the container's order, so that a packet's stream_index also indexes info.streams.
  for (unsigned i = 0; i < in.nb_streams; ++i) info.streams.push_back(describe(*in.streams[i]));
  PacketPtr packet(av_packet_alloc());
  while (av_read_frame(&in, packet.get()) >= 0) {
    info.streams[static_cast<std::size_t>(packet->stream_index)].packets += 1;
    av_packet_unref(packet.get());
  }
  return info;
}

Result<std::vector<Picture>, std::string> decode_video(const std::filesystem::path& path) {
  auto input = open_input(path);
  if (!input) return err(input.error());
  AVFormatContext& in = **input;
  const int index = av_find_best_stream(&in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return err(av_text(index));
  const AVCodecParameters& par = *in.streams[index]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par.codec_id);
  if (decoder == nullptr) return err(std::string("no decoder"));
  CodecPtr codec(avcodec_alloc_context3(decoder));
  int rc = avcodec_parameters_to_context(codec.get(), &par);
  if (rc >= 0) rc = avcodec_open2(codec.get(), decoder, nullptr);
  if (rc < 0) return err(av_text(rc));

  std::vector<Picture> pictures;
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  while (av_read_frame(&in, packet.get()) >= 0) {
    if (packet->stream_index == index) {
      // Draining after each packet leaves the decoder room to accept the next one.
      rc = avcodec_send_packet(codec.get(), packet.get());
      if (rc >= 0) rc = drain(codec.get(), frame.get(), pictures);
    }
    av_packet_unref(packet.get());
    if (rc < 0) return err(av_text(rc));
  }
  // A null packet starts the flush. Without it, pictures the decoder holds back for reordering
  // would be missing from the end.
  rc = avcodec_send_packet(codec.get(), nullptr);
  if (rc >= 0) rc = drain(codec.get(), frame.get(), pictures);
  if (rc < 0) return err(av_text(rc));
  return pictures;
}

double mean(const std::vector<std::uint8_t>& plane) {
  if (plane.empty()) return 0;
  return std::accumulate(plane.begin(), plane.end(), 0.0) / static_cast<double>(plane.size());
}

std::vector<std::uint8_t> solid_rgb(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                                    std::uint8_t g, std::uint8_t b) {
  // Widening the width first keeps the product from wrapping at 32 bits.
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  return rgb;
}

}  // namespace lumivane::video::testing_support
