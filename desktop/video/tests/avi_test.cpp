// The AVI Motion-JPEG writer: the header, chunks, padding and index byte for
// byte, the patched sizes, the size limit (through a stream that only
// pretends to be large), errors of the stream, and a real file that FFmpeg
// reads back as MJPEG.
#include "desktop/video/avi.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/support/os_error.hpp"
#include "desktop/video/tests/media_probe.hpp"
#include "formats/encode/jpeg.hpp"

namespace lumivane::video {
namespace avi_tests {

using testing_support::probe_media;
using testing_support::solid_rgb;
using testing_support::TempDir;

// What a MemoryOutput wrote; it outlives the stream, which the writer owns.
struct Written {
  std::uint64_t base = 0;  // the stream's position before its first byte
  std::vector<std::uint8_t> bytes;
  int writes = 0;
  int fail_at_write = 0;  // the write call (from 1) that fails; 0: none
  bool closed = false;
};

// A stream into memory that can start at any offset, as if it continued a
// file of that size, and can refuse its n-th write.
class MemoryOutput final : public SeekableOutput {
 public:
  explicit MemoryOutput(std::shared_ptr<Written> w) : w_(std::move(w)), pos_(w_->base) {}
  ~MemoryOutput() override { w_->closed = true; }

  Result<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (++w_->writes == w_->fail_at_write) return err(os_error_text(ENOSPC));
    const std::size_t at = pos_ - w_->base;
    if (w_->bytes.size() < at + bytes.size()) w_->bytes.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), w_->bytes.begin() + static_cast<std::ptrdiff_t>(at));
    pos_ += bytes.size();
    return Ok{};
  }
  Result<void, std::string> flush() override { return Ok{}; }
  Result<std::uint64_t, std::string> position() override { return pos_; }
  Result<void, std::string> seek(std::uint64_t offset) override {
    pos_ = offset;
    return Ok{};
  }
  Result<std::uint64_t, std::string> seek_end() override {
    pos_ = w_->base + w_->bytes.size();
    return pos_;
  }

 private:
  std::shared_ptr<Written> w_;
  std::uint64_t pos_;
};

std::pair<std::shared_ptr<Written>, std::unique_ptr<SeekableOutput>> memory_output(
    std::uint64_t base = 0) {
  auto w = std::make_shared<Written>();
  w->base = base;
  return {w, std::make_unique<MemoryOutput>(w)};
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) |
         (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}
std::uint32_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b.at(at) | (b.at(at + 1) << 8);
}
std::string fourcc_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + 4));
}
std::uint32_t fourcc(const char (&code)[5]) {
  return std::uint32_t(std::uint8_t(code[0])) | std::uint32_t(std::uint8_t(code[1])) << 8 |
         std::uint32_t(std::uint8_t(code[2])) << 16 | std::uint32_t(std::uint8_t(code[3])) << 24;
}

std::vector<std::uint8_t> fake_jpeg(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

struct Field {
  std::size_t at;
  int size;  // 2 or 4
  std::uint32_t value;
};

void expect_fields(const std::vector<std::uint8_t>& b, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    SCOPED_TRACE("offset " + std::to_string(f.at));
    EXPECT_EQ(f.size == 2 ? u16_at(b, f.at) : u32_at(b, f.at), f.value);
  }
}

// ---------------------------------------------------------------- layout

// Frames of 1000 and 1001 bytes at 640 × 480, 30 fps: chunks at 224 and 1232
// (index offsets 4 and 1012), a pad byte after the second, the index at 2242
// and the end at 2282, so RIFF size 2282 − 8 = 2274 and movi size 2242 − 220.
TEST(AviLayout, TwoFramesAreWrittenByteForByte) {
  auto [w, out] = memory_output();
  auto writer = avi_open(std::move(out), 640, 480, 30);
  ASSERT_TRUE(writer) << writer.error();
  const auto first = fake_jpeg(1000, 1);
  const auto second = fake_jpeg(1001, 2);
  ASSERT_TRUE(avi_add_frame(*writer, first));
  ASSERT_TRUE(avi_add_frame(*writer, second));
  EXPECT_EQ(writer->frames(), 2u);
  auto file = avi_finish(std::move(*writer));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*(*file)->position(), 2282u);
  file->reset();
  EXPECT_TRUE(w->closed);

  const auto& b = w->bytes;
  ASSERT_EQ(b.size(), 2282u);
  expect_fields(b, {
                       {0, 4, fourcc("RIFF")},
                       {4, 4, 2274},
                       {8, 4, fourcc("AVI ")},
                       {12, 4, fourcc("LIST")},
                       {16, 4, 192},
                       {20, 4, fourcc("hdrl")},
                       {24, 4, fourcc("avih")},
                       {28, 4, 56},
                       {32, 4, 33333},
                       {36, 4, 0},
                       {40, 4, 0},
                       {44, 4, 0x10},
                       {48, 4, 2},
                       {52, 4, 0},
                       {56, 4, 1},
                       {60, 4, 1001},
                       {64, 4, 640},
                       {68, 4, 480},
                       {72, 4, 0},
                       {76, 4, 0},
                       {80, 4, 0},
                       {84, 4, 0},
                       {88, 4, fourcc("LIST")},
                       {92, 4, 116},
                       {96, 4, fourcc("strl")},
                       {100, 4, fourcc("strh")},
                       {104, 4, 56},
                       {108, 4, fourcc("vids")},
                       {112, 4, fourcc("MJPG")},
                       {116, 4, 0},
                       {120, 2, 0},
                       {122, 2, 0},
                       {124, 4, 0},
                       {128, 4, 1},
                       {132, 4, 30},
                       {136, 4, 0},
                       {140, 4, 2},
                       {144, 4, 1001},
                       {148, 4, 0xFFFFFFFF},
                       {152, 4, 0},
                       {156, 2, 0},
                       {158, 2, 0},
                       {160, 2, 640},
                       {162, 2, 480},
                       {164, 4, fourcc("strf")},
                       {168, 4, 40},
                       {172, 4, 40},
                       {176, 4, 640},
                       {180, 4, 480},
                       {184, 2, 1},
                       {186, 2, 24},
                       {188, 4, fourcc("MJPG")},
                       {192, 4, 640 * 480 * 3},
                       {196, 4, 0},
                       {200, 4, 0},
                       {204, 4, 0},
                       {208, 4, 0},
                       {212, 4, fourcc("LIST")},
                       {216, 4, 2022},
                       {220, 4, fourcc("movi")},
                   });

  // The chunks: fourcc, the JPEG length without the pad, the bytes.
  EXPECT_EQ(fourcc_at(b, 224), "00dc");
  EXPECT_EQ(u32_at(b, 228), 1000u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), b.begin() + 232));
  EXPECT_EQ(fourcc_at(b, 1232), "00dc");
  EXPECT_EQ(u32_at(b, 1236), 1001u);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), b.begin() + 1240));
  EXPECT_EQ(b[2241], 0) << "pad byte after the odd chunk";

  // The index: its size, then per frame "00dc", key frame, offset from "movi", length.
  expect_fields(b, {
                       {2242, 4, fourcc("idx1")},
                       {2246, 4, 32},
                       {2250, 4, fourcc("00dc")},
                       {2254, 4, 0x10},
                       {2258, 4, 4},
                       {2262, 4, 1000},
                       {2266, 4, fourcc("00dc")},
                       {2270, 4, 0x10},
                       {2274, 4, 1012},
                       {2278, 4, 1001},
                   });
}

struct OpenCase {
  const char* name;
  std::uint32_t width, height, fps;
  std::uint32_t micros_per_frame, rate;
  std::uint32_t rect_right, rect_bottom, image_size;
};

// The fps is clamped to 1..240; the frame rectangle's signed 16-bit sides
// stop at 32767; an image size past 32 bits is written as 0xFFFFFFFF.
TEST(AviLayout, HeaderFollowsTheRequest) {
  const OpenCase cases[] = {
      {"fps 0 is 1", 640, 480, 0, 1000000, 1, 640, 480, 921600},
      {"fps 30", 640, 480, 30, 33333, 30, 640, 480, 921600},
      {"fps 240", 640, 480, 240, 4166, 240, 640, 480, 921600},
      {"fps 300 is 240", 640, 480, 300, 4166, 240, 640, 480, 921600},
      {"wide", 40000, 20, 25, 40000, 25, 32767, 20, 2400000},
      {"huge", 40000, 40000, 25, 40000, 25, 32767, 32767, 0xFFFFFFFF},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [w, out] = memory_output();
    auto writer = avi_open(std::move(out), c.width, c.height, c.fps);
    ASSERT_TRUE(writer) << writer.error();
    EXPECT_EQ(writer->width(), c.width);
    EXPECT_EQ(writer->height(), c.height);
    ASSERT_EQ(w->bytes.size(), 224u);
    expect_fields(w->bytes, {{32, 4, c.micros_per_frame},
                             {64, 4, c.width},
                             {68, 4, c.height},
                             {132, 4, c.rate},
                             {160, 2, c.rect_right},
                             {162, 2, c.rect_bottom},
                             {176, 4, c.width},
                             {180, 4, c.height},
                             {192, 4, c.image_size}});
  }
}

// ---------------------------------------------------------------- limits and errors

// The stream pretends to hold all but 1000 bytes of 1 900 000 000 when the
// first chunk would start: a 1001-byte frame is refused without a byte
// written, a 1000-byte one fits, and the file can still be finished.
TEST(AviLimits, TheLastFrameThatFitsIsAcceptedAndTheNextRefused) {
  constexpr std::uint64_t kFirstChunk = kAviSizeLimit - 1000;
  auto [w, out] = memory_output(kFirstChunk - 224);
  auto writer = avi_open(std::move(out), 64, 48, 25);
  ASSERT_TRUE(writer) << writer.error();

  const auto refused = avi_add_frame(*writer, fake_jpeg(1001, 3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "AVI file size limit reached (1.9 GB): use fewer frames or a smaller resolution");
  EXPECT_EQ(w->bytes.size(), 224u);
  EXPECT_EQ(writer->frames(), 0u);

  ASSERT_TRUE(avi_add_frame(*writer, fake_jpeg(1000, 4)));
  EXPECT_EQ(writer->frames(), 1u);
  const auto still_full = avi_add_frame(*writer, fake_jpeg(2, 5));
  EXPECT_FALSE(still_full);

  auto file = avi_finish(std::move(*writer));
  ASSERT_TRUE(file) << file.error();
  const auto& b = w->bytes;
  // Offsets in the file are relative to where the stream started.
  EXPECT_EQ(u32_at(b, 48), 1u);
  EXPECT_EQ(u32_at(b, 4), 224u + 1008 + 24 - 8);
  EXPECT_EQ(u32_at(b, 216), 4u + 1008);
  EXPECT_EQ(u32_at(b, 224 + 1008 + 8 + 8), 4u) << "index offset of the first chunk";
}

TEST(AviLimits, FinishingWithoutFramesKeepsTheBareHeader) {
  auto [w, out] = memory_output();
  auto writer = avi_open(std::move(out), 64, 48, 25);
  ASSERT_TRUE(writer);
  const auto finished = avi_finish(std::move(*writer));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "AVI has no frames");
  EXPECT_TRUE(w->closed);
  ASSERT_EQ(w->bytes.size(), 224u);
  expect_fields(w->bytes,
                {{4, 4, 0}, {48, 4, 0}, {60, 4, 0}, {140, 4, 0}, {144, 4, 0}, {216, 4, 0}});
}

// A refused write anywhere reaches the caller with the stream's own text.
TEST(AviLimits, StreamErrorsAreReportedAsTheyCome) {
  const std::string no_space = os_error_text(ENOSPC);
  EXPECT_EQ(no_space, "No space left on device (os error 28)");
  // Writes: 1 the header; 2..4 chunk header, bytes and pad of the one odd
  // frame; 5 the index; 6..11 the patches.
  for (int fail_at = 1; fail_at <= 11; ++fail_at) {
    SCOPED_TRACE("write " + std::to_string(fail_at));
    auto [w, out] = memory_output();
    w->fail_at_write = fail_at;
    auto writer = avi_open(std::move(out), 64, 48, 25);
    if (fail_at == 1) {
      ASSERT_FALSE(writer);
      EXPECT_EQ(writer.error(), no_space);
      EXPECT_TRUE(w->closed);
      continue;
    }
    ASSERT_TRUE(writer);
    const auto added = avi_add_frame(*writer, fake_jpeg(11, 6));
    if (fail_at <= 4) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error(), no_space);
      EXPECT_EQ(writer->frames(), 0u);
      continue;
    }
    ASSERT_TRUE(added);
    const auto finished = avi_finish(std::move(*writer));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), no_space);
    EXPECT_TRUE(w->closed);
  }
}

// ---------------------------------------------------------------- a real file

TEST(AviFile, FfmpegReadsTheMotionJpegBack) {
  TempDir dir;
  const auto path = dir / "video.avi";
  auto out = create_output_file(path);
  ASSERT_TRUE(out) << out.error();
  auto writer = avi_open(std::move(*out), 64, 48, 10);
  ASSERT_TRUE(writer) << writer.error();
  for (std::uint8_t i = 0; i < 5; ++i) {
    const auto rgb = solid_rgb(64, 48, static_cast<std::uint8_t>(40 * i), 100, 200);
    const auto jpeg = formats::encode_jpeg_422(rgb, 64, 48, 90);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    ASSERT_TRUE(avi_add_frame(*writer, *jpeg));
  }
  auto file = avi_finish(std::move(*writer));
  ASSERT_TRUE(file) << file.error();
  const std::uint64_t end = *(*file)->position();
  file->reset();
  EXPECT_EQ(std::filesystem::file_size(path), end);

  const auto info = probe_media(path);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->format, "avi");
  ASSERT_EQ(info->streams.size(), 1u);
  const auto& video = info->streams[0];
  EXPECT_EQ(video.codec, "mjpeg");
  EXPECT_EQ(video.width, 64);
  EXPECT_EQ(video.height, 48);
  EXPECT_EQ(video.packets, 5u);
  EXPECT_NEAR(video.duration, 0.5, 1e-9);

  const auto pictures = testing_support::decode_video(path);
  ASSERT_TRUE(pictures) << pictures.error();
  EXPECT_EQ(pictures->size(), 5u);
}

// The write buffer hides a full disk until it is flushed; the flush before
// each frame's position query reports it.
TEST(AviFile, AFullDiskIsReportedNotSwallowed) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto out = create_output_file("/dev/full");
  ASSERT_TRUE(out) << out.error();
  auto writer = avi_open(std::move(*out), 64, 48, 10);
  ASSERT_TRUE(writer) << writer.error();
  const auto added = avi_add_frame(*writer, fake_jpeg(100, 1));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "No space left on device (os error 28)");
}

TEST(AviFile, AFileThatCannotBeCreatedGivesTheSystemText) {
  TempDir dir;
  const auto created = create_output_file(dir / "missing" / "video.avi");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "No such file or directory (os error 2)");
}

}  // namespace avi_tests
}  // namespace lumivane::video
