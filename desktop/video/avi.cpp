/*
 * Writes a Motion-JPEG AVI into a seekable byte sink from front to back, then goes back to fill in
 * what was unknown at the start. avi_open puts down a fixed 224-byte header and turns the offsets
 * of its open fields into stream positions kept in the AviWriter. avi_add_frame appends chunks and
 * collects index entries, a frame count and the largest JPEG size. From these avi_finish builds
 * the idx1 chunk and the six patched header fields. FileOutput is the stdio sink that
 * create_output_file and output_over_fd supply.
 */
#include "desktop/video/avi.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "core/support/invariant.hpp"
#include "core/support/os_error.hpp"
#include "formats/stdio_file.hpp"

namespace lumivane::video {
namespace {

constexpr char kSizeLimitText[] =
    "AVI file size limit reached (1.9 GB): use fewer frames or a smaller resolution";
constexpr std::uint32_t kMaxFps = 240;
// The "movi" fourcc at 220 takes the last 4 bytes, so the first frame chunk starts at 224.
constexpr std::size_t kHeaderSize = 224;
constexpr std::uint32_t kHasIndex = 0x10;
// The same bit as kHasIndex but in another field, the flags of an idx1 entry. Each frame is a
// whole JPEG that needs no other frame, so avi_finish sets it on every entry.
constexpr std::uint32_t kKeyFrame = 0x10;

// Offsets of the fields avi_finish patches, relative to the start of the header.
constexpr std::uint64_t kRiffSizeAt = 4;
// The avih data begins at 32, after its 8-byte chunk head, which puts the frame total 16 bytes in.
constexpr std::uint64_t kAvihFramesAt = 48;
constexpr std::uint64_t kAvihBufferAt = 60;
constexpr std::uint64_t kStrhLengthAt = 140;
constexpr std::uint64_t kStrhBufferAt = 144;
constexpr std::uint64_t kMoviSizeAt = 216;
// Index offsets and the size of the movi list both count from this fourcc, not from the list's
// head at 212.
constexpr std::uint64_t kMoviAt = 220;

class FileOutput final : public SeekableOutput {
 public:
  explicit FileOutput(formats::FilePtr file) : file_(std::move(file)) {}

  Result<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    // An empty span may carry a null pointer, which must not reach fwrite.
    if (bytes.empty()) return Ok{};
    // fwrite can fall short without setting errno. Zeroing it first keeps an older error from
    // being reported, and failed() then falls back to EIO.
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) return failed();
    return Ok{};
  }
  Result<void, std::string> flush() override {
    errno = 0;
    if (std::fflush(file_.get()) != 0) return failed();
    return Ok{};
  }
  Result<std::uint64_t, std::string> position() override {
    const off_t at = ::ftello(file_.get());
    if (at < 0) return err(os_error_text(errno));
    return static_cast<std::uint64_t>(at);
  }
  Result<void, std::string> seek(std::uint64_t offset) override {
    // off_t is signed, so a larger offset would not survive the cast below.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return err(os_error_text(EINVAL));
    if (::fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return failed();
    return Ok{};
  }
  Result<std::uint64_t, std::string> seek_end() override {
    if (::fseeko(file_.get(), 0, SEEK_END) != 0) return failed();
    return position();
  }

 private:
  Err<std::string> failed() const {
    // A failed call leaves its error flag set; clear it so that a later
    // call's failure is not blamed on this one.
    const int error = errno != 0 ? errno : EIO;
    std::clearerr(file_.get());
    return err(os_error_text(error));
  }

  formats::FilePtr file_;
};

void put_u16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Lowest byte first, as RIFF wants: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_fourcc(std::span<std::uint8_t> out, std::size_t at, const char (&code)[5]) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(code[i]);
}

// A chunk (or list) begins with its fourcc and the size of what follows.
void put_chunk(std::span<std::uint8_t> out, std::size_t at, const char (&code)[5],
               std::uint32_t size) {
  put_fourcc(out, at, code);
  put_u32(out, at + 4, size);
}

// Zero must not get through, because header_bytes divides by the rate. 0 becomes 1 and 500 becomes
// 240.
std::uint32_t clamp_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 1, kMaxFps); }

// The frame rectangle's sides are signed 16-bit fields.
std::uint16_t rect_side(std::uint32_t side) {
  return static_cast<std::uint16_t>(std::min(side, 32767u));
}

// Saturates instead of wrapping: 1920 x 1080 gives 6,220,800, while 40000 x 40000 gives
// 4,800,000,000, past 32 bits, and is stored as 0xFFFFFFFF.
std::uint32_t image_size(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t bytes = std::uint64_t{width} * height * 3;
  return bytes > std::numeric_limits<std::uint32_t>::max() ? 0xFFFFFFFFu
                                                           : static_cast<std::uint32_t>(bytes);
}

// Everything from "RIFF" through the "movi" fourcc; the patched fields stay 0.
std::array<std::uint8_t, kHeaderSize> header_bytes(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t fps) {
  std::array<std::uint8_t, kHeaderSize> h{};
  put_fourcc(h, 0, "RIFF");
  put_fourcc(h, 8, "AVI ");
  // A list size covers all that follows the size field: 192 runs from 20 to 212, where the movi
  // list starts, and the nested strl size of 116 runs from 96 to the same 212. Adding a field
  // means changing these sizes and the patch offsets together.
  put_chunk(h, 12, "LIST", 192);
  put_fourcc(h, 20, "hdrl");
  put_chunk(h, 24, "avih", 56);
  // Whole microseconds per frame, so 30 fps is cut to 33333. The stream header keeps the rate
  // exact as 30 over a scale of 1.
  put_u32(h, 32, 1'000'000 / fps);
  put_u32(h, 44, kHasIndex);
  put_u32(h, 56, 1);
  put_u32(h, 64, width);
  put_u32(h, 68, height);
  put_chunk(h, 88, "LIST", 116);
  put_fourcc(h, 96, "strl");
  put_chunk(h, 100, "strh", 56);
  put_fourcc(h, 108, "vids");
  put_fourcc(h, 112, "MJPG");
  put_u32(h, 128, 1);
  put_u32(h, 132, fps);
  put_u32(h, 148, 0xFFFFFFFFu);
  put_u16(h, 160, rect_side(width));
  put_u16(h, 162, rect_side(height));
  put_chunk(h, 164, "strf", 40);
  put_u32(h, 172, 40);
  put_u32(h, 176, width);
  put_u32(h, 180, height);
  put_u16(h, 184, 1);
  put_u16(h, 186, 24);
  put_fourcc(h, 188, "MJPG");
  put_u32(h, 192, image_size(width, height));
  put_fourcc(h, 212, "LIST");
  put_fourcc(h, 220, "movi");
  return h;
}

// Leaves the stream just after the patched field, with the four bytes possibly still buffered. The
// caller has to seek back and flush once the last patch is made.
Result<void, std::string> patch_u32(SeekableOutput& out, std::uint64_t at, std::uint32_t v) {
  std::array<std::uint8_t, 4> bytes{};
  put_u32(bytes, 0, v);
  if (auto flushed = out.flush(); !flushed) return flushed;
  if (auto moved = out.seek(at); !moved) return moved;
  return out.write(bytes);
}

// The sizes patched into the header never exceed 32 bits for a file the size
// limit lets through.
std::uint32_t narrow(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

Result<std::unique_ptr<SeekableOutput>, std::string> create_output_file(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_error_text(errno));
  return output_over_fd(fd);
}

Result<std::unique_ptr<SeekableOutput>, std::string> output_over_fd(int fd) {
  formats::FilePtr file = formats::stream_for_writing(fd, kAviWriteBuffer);
  if (!file) return err(os_error_text(errno));
  return std::unique_ptr<SeekableOutput>(std::make_unique<FileOutput>(std::move(file)));
}

Result<AviWriter, std::string> avi_open(std::unique_ptr<SeekableOutput> out, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t fps) {
  invariant(out != nullptr, "AVI writer opened without a stream");
  // The stream need not be at 0; the patch positions below are all taken from this start.
  const auto start = out->position();
  if (!start) return err(start.error());
  const auto header = header_bytes(width, height, clamp_fps(fps));
  if (auto written = out->write(header); !written) return err(written.error());

  AviWriter writer;
  const std::uint64_t base = *start;
  writer.riff_size_pos_ = base + kRiffSizeAt;
  writer.avih_frames_pos_ = base + kAvihFramesAt;
  writer.avih_buffer_pos_ = base + kAvihBufferAt;
  writer.strh_length_pos_ = base + kStrhLengthAt;
  writer.strh_buffer_pos_ = base + kStrhBufferAt;
  writer.movi_size_pos_ = base + kMoviSizeAt;
  writer.movi_pos_ = base + kMoviAt;
  writer.width_ = width;
  writer.height_ = height;
  writer.out_ = std::move(out);
  return writer;
}

Result<void, std::string> avi_add_frame(AviWriter& writer, std::span<const std::uint8_t> jpeg) {
  invariant(writer.out_ != nullptr, "AVI writer used after it was moved from");
  SeekableOutput& out = *writer.out_;
  // Flushing first brings out a failure to store earlier bytes before this frame is placed.
  if (auto flushed = out.flush(); !flushed) return flushed;
  const auto at = out.position();
  if (!at) return err(at.error());
  const std::uint64_t p = *at;
  const std::uint64_t n = jpeg.size();
  // Compared by subtraction so that no sum can wrap; the first test keeps kAviSizeLimit - n from
  // going below zero.
  if (n > kAviSizeLimit || p > kAviSizeLimit - n) return err(std::string(kSizeLimitText));

  std::array<std::uint8_t, 8> chunk{};
  put_chunk(chunk, 0, "00dc", narrow(n));
  if (auto written = out.write(chunk); !written) return written;
  if (auto written = out.write(jpeg); !written) return written;
  // RIFF chunks start on even offsets. The pad byte is counted neither in the chunk size nor in
  // the index: a 5-byte JPEG takes 8 + 5 + 1 = 14 bytes but is recorded as 5.
  if (n % 2 == 1) {
    const std::array<std::uint8_t, 1> pad{0};
    if (auto written = out.write(pad); !written) return written;
  }

  // Reached only when the whole chunk is written, so the index and both counters stay in step
  // after a failure.
  writer.index_.push_back({narrow(p - writer.movi_pos_), narrow(n)});
  writer.frames_ += 1;
  writer.max_chunk_ = std::max(writer.max_chunk_, narrow(n));
  return Ok{};
}

Result<std::unique_ptr<SeekableOutput>, std::string> avi_finish(AviWriter writer) {
  invariant(writer.out_ != nullptr, "AVI writer used after it was moved from");
  if (writer.frames_ == 0) return err(std::string("AVI has no frames"));
  SeekableOutput& out = *writer.out_;

  if (auto flushed = out.flush(); !flushed) return err(flushed.error());
  const auto index_at = out.position();
  if (!index_at) return err(index_at.error());
  // An 8-byte chunk head, then 16 bytes per frame: three frames make 56 bytes with a stated size
  // of 48.
  std::vector<std::uint8_t> index(8 + 16 * writer.index_.size());
  put_chunk(index, 0, "idx1", narrow(16 * std::uint64_t{writer.frames_}));
  for (std::size_t i = 0; i < writer.index_.size(); ++i) {
    const std::size_t at = 8 + 16 * i;
    put_fourcc(index, at, "00dc");
    put_u32(index, at + 4, kKeyFrame);
    put_u32(index, at + 8, writer.index_[i].offset);
    put_u32(index, at + 12, writer.index_[i].size);
  }
  if (auto written = out.write(index); !written) return err(written.error());

  if (auto flushed = out.flush(); !flushed) return err(flushed.error());
  const auto end = out.position();
  if (!end) return err(end.error());

  // With a start of 0 and one 5-byte JPEG, the index begins at 238 and the file ends at 262. The
  // movi size is then 238 - 220 = 18 and the RIFF size 262 - 4 - 4 = 254, since neither counts its
  // own fourcc and size field.
  const std::array<std::pair<std::uint64_t, std::uint32_t>, 6> patches{{
      {writer.riff_size_pos_, narrow(*end - writer.riff_size_pos_ - 4)},
      {writer.avih_frames_pos_, writer.frames_},
      {writer.avih_buffer_pos_, writer.max_chunk_},
      {writer.strh_length_pos_, writer.frames_},
      {writer.strh_buffer_pos_, writer.max_chunk_},
      {writer.movi_size_pos_, narrow(*index_at - writer.movi_pos_)},
  }};
  for (const auto& [at, value] : patches) {
    if (auto patched = patch_u32(out, at, value); !patched) return err(patched.error());
  }

  // The patches left the position inside the header; anything the caller wrote next would
  // overwrite it.
  if (auto moved = out.seek(*end); !moved) return err(moved.error());
  if (auto flushed = out.flush(); !flushed) return err(flushed.error());
  return std::move(writer.out_);
}

}  // namespace lumivane::video
