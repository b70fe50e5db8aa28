/*
 * Runs one video output over two interchangeable writers held in a variant: open() settles on MP4
 * or AVI, and the later calls branch on whichever alternative is held. Frames go straight to the
 * H.264 writer, or are first compressed to JPEG for the AVI one. An AVI caller can ask fits()
 * before each write_frame(), which does not check the size limit itself. finish() closes the
 * writer first and only then lets commit() move the temporary into place.
 */
#include "desktop/video/sink.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/support/numeric.hpp"
#include "formats/encode/jpeg.hpp"

namespace lumivane::video {
namespace {

constexpr std::uint8_t kQualityWithoutPixels = 90;
constexpr double kLowBitsPerPixel = 0.04;
constexpr double kBitsPerPixelSpan = 0.26;  // 0.04 … 0.30 maps onto 50 … 100

}  // namespace

// At 30 fps, 1920 × 1080 and 10 000 kbit/s, x is 62 208 000, which gives about 0.161 bits per
// pixel, q of about 73.2 and a quality of 73.
std::uint8_t avi_jpeg_quality(std::uint32_t fps, std::uint32_t width, std::uint32_t height,
                              std::uint32_t kbit_per_s) noexcept {
  const double f = fps == 0 ? 1.0 : static_cast<double>(fps);
  const double x = f * static_cast<double>(width) * static_cast<double>(height);
  // Since f is at least 1, x is 0 only when a side is 0; returning here avoids dividing by it.
  if (!(x > 0)) return kQualityWithoutPixels;
  const double bits_per_pixel = static_cast<double>(kbit_per_s) * 1000.0 / x;
  const double q = (bits_per_pixel - kLowBitsPerPixel) / kBitsPerPixelSpan * 50.0 + 50.0;
  return saturating_cast<std::uint8_t>(std::clamp(q, 50.0, 100.0));
}

bool avi_frame_fits(std::uint64_t file_size, std::uint64_t frame_bytes) noexcept {
  const std::uint64_t room = kAviSizeLimit - kAviFrameOverhead;
  // Subtracting from the limit instead of adding the sizes keeps huge values from wrapping; the
  // first test keeps the subtraction itself from going below zero.
  return frame_bytes <= room && file_size <= room - frame_bytes;
}

std::filesystem::path with_avi_extension(const std::filesystem::path& path) {
  std::filesystem::path renamed = path;
  renamed.replace_extension("avi");
  return renamed;
}

Result<VideoSink, std::string> VideoSink::open(std::string& path, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t fps,
                                               std::uint32_t kbit_per_s, H264Open open_h264) {
  // A copy, because path is overwritten when the AVI takes over.
  const std::filesystem::path asked = path;
  // A device, a folder or a pipe at the path is refused, never written or removed.
  if (auto checked = platform::check_output_path(asked, {}); !checked) return err(checked.error());
  // Failing to create the temporary leads to the AVI just as a failing writer does. mp4 is scoped
  // to this block, so its temporary is dropped before the AVI is created.
  if (auto mp4 = platform::OutputFile::create(asked)) {
    auto h264 = open_h264(mp4->temp_path(), width, height, fps, kbit_per_s);
    if (h264) return VideoSink(std::move(h264).value(), std::move(mp4).value());
  }

  // Only the MP4 writer's own temporary is gone; the AVI beside the path
  // may not take the place of a file the user did not choose.
  const std::filesystem::path avi = with_avi_extension(asked);
  path = avi.string();
  // Asked for "a.avi", the fallback may replace it; asked for "a.mp4", an existing "a.avi" makes
  // create() fail.
  const auto existing =
      avi == asked ? platform::ExistingFile::Replace : platform::ExistingFile::Keep;
  auto file = platform::OutputFile::create(avi, existing);
  if (!file) return err(std::move(file).error());
  auto fd = file->writer_fd();
  if (!fd) return err(std::move(fd).error());
  // release() hands the descriptor to the stream, while file keeps charge of the temporary until
  // commit().
  auto out = output_over_fd(fd->release());
  if (!out) return err(std::move(out).error());
  auto writer = avi_open(std::move(out).value(), width, height, fps);
  if (!writer) return err(std::move(writer).error());
  return from_avi(std::move(writer).value(), avi_jpeg_quality(fps, width, height, kbit_per_s),
                  std::move(file).value());
}

VideoSink VideoSink::from_avi(AviWriter writer, std::uint8_t jpeg_quality,
                              std::optional<platform::OutputFile> file) {
  return VideoSink(Avi{std::make_unique<AviWriter>(std::move(writer)), jpeg_quality},
                   std::move(file));
}

Result<bool, std::string> VideoSink::fits(std::uint64_t frame_bytes) {
  Avi* avi = std::get_if<Avi>(&writer_);
  if (avi == nullptr) return true;
  SeekableOutput& out = avi->writer->out();
  // Without the flush, frames still buffered would be missing from the size measured next.
  if (auto flushed = out.flush(); !flushed) return err(std::move(flushed).error());
  auto size = out.seek_end();
  if (!size) return err(std::move(size).error());
  return avi_frame_fits(*size, frame_bytes);
}

Result<void, std::string> VideoSink::write_frame(std::span<const std::uint8_t> rgb) {
  if (H264Writer* h264 = std::get_if<H264Writer>(&writer_)) return h264_add_frame(*h264, rgb);
  // The AVI path dereferences the writer, which finish() empties, so no frame may follow finish().
  Avi& avi = std::get<Avi>(writer_);
  auto jpeg = formats::encode_jpeg_422(rgb, avi.writer->width(), avi.writer->height(), avi.quality);
  if (!jpeg) return err(jpeg.error().text());
  return avi_add_frame(*avi.writer, *jpeg);
}

Result<void, std::string> VideoSink::finish() && {
  if (H264Writer* h264 = std::get_if<H264Writer>(&writer_)) return commit(h264_finalize(*h264));
  Avi& avi = std::get<Avi>(writer_);
  auto finished = avi_finish(std::move(*avi.writer));
  avi.writer.reset();
  if (!finished) return commit(err(std::move(finished).error()));
  // The index may still sit in the write buffer; the file is whole only
  // once it is written. The stream closes its file when it goes.
  Result<void, std::string> flushed = (*finished)->flush();
  // Closes the file before commit() puts it in place, even when the flush failed.
  finished->reset();
  return commit(std::move(flushed));
}

// Taking file_ out leaves the sink without it whatever the outcome. After a failure the local is
// destroyed uncommitted, which removes the temporary; a sink without a file just passes the result
// on.
Result<void, std::string> VideoSink::commit(Result<void, std::string> finished) {
  std::optional<platform::OutputFile> file = std::exchange(file_, std::nullopt);
  if (!finished || !file) return finished;
  return file->commit();
}

std::uint32_t VideoSink::width() const noexcept {
  if (const H264Writer* h264 = std::get_if<H264Writer>(&writer_)) return h264->width();
  const Avi& avi = std::get<Avi>(writer_);
  // The pointer is null once finish() has run, so a spent AVI sink reports 0.
  return avi.writer ? avi.writer->width() : 0;
}

std::uint32_t VideoSink::height() const noexcept {
  if (const H264Writer* h264 = std::get_if<H264Writer>(&writer_)) return h264->height();
  const Avi& avi = std::get<Avi>(writer_);
  return avi.writer ? avi.writer->height() : 0;
}

std::uint64_t VideoSink::frames() const noexcept {
  if (const H264Writer* h264 = std::get_if<H264Writer>(&writer_)) return h264->frames();
  const Avi& avi = std::get<Avi>(writer_);
  return avi.writer ? avi.writer->frames() : 0;
}

std::uint8_t VideoSink::jpeg_quality() const noexcept {
  const Avi* avi = std::get_if<Avi>(&writer_);
  return avi != nullptr ? avi->quality : 0;
}

}  // namespace lumivane::video
