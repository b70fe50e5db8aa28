// The video sink: the AVI frame quality, the AVI budget (through a stream
// that only pretends to be large), and the fallback from MP4 to AVI at the
// same path, read back through FFmpeg.
#include "desktop/video/sink.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/support/os_error.hpp"
#include "desktop/video/tests/media_probe.hpp"

namespace lumivane::video {
namespace {

namespace fs = std::filesystem;
using testing_support::probe_media;
using testing_support::solid_rgb;
using testing_support::TempDir;

// A stream that swallows bytes but keeps the size of the file they would
// make, so a seek far ahead makes it look large; its flush can be made to fail.
class PretendOutput final : public SeekableOutput {
 public:
  explicit PretendOutput(const bool* fail_flush) : fail_flush_(fail_flush) {}

  Result<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    pos_ += bytes.size();
    size_ = std::max(size_, pos_);
    return Ok{};
  }
  Result<void, std::string> flush() override {
    if (*fail_flush_) return err(os_error_text(ENOSPC));
    return Ok{};
  }
  Result<std::uint64_t, std::string> position() override { return pos_; }
  Result<void, std::string> seek(std::uint64_t offset) override {
    pos_ = offset;
    return Ok{};
  }
  Result<std::uint64_t, std::string> seek_end() override {
    pos_ = size_;
    return pos_;
  }

 private:
  std::uint64_t pos_ = 0;
  std::uint64_t size_ = 0;
  const bool* fail_flush_;
};

// An MP4 writer that cannot be opened, after leaving a file behind as a
// failed encoder start does.
Result<H264Writer, std::string> refusing_h264(const fs::path& path, std::uint32_t, std::uint32_t,
                                              std::uint32_t, std::uint32_t) {
  std::ofstream(path) << "half an mp4";
  return err(std::string("SetInputMediaType: Invalid argument"));
}

struct QualityCase {
  const char* name;
  std::uint32_t fps, width, height, kbps;
  std::uint8_t quality;
};

TEST(AviQuality, FollowsTheBitsPerPixelBetweenFiftyAndAHundred) {
  const QualityCase cases[] = {
      {"1080p at 24 fps and 12 Mbit/s", 24, 1920, 1080, 12000, 88},
      {"no bit rate", 24, 1920, 1080, 0, 50},
      {"0.04 bits per pixel", 1, 1000, 1000, 40, 50},
      {"0.31 bits per pixel", 1, 1000, 1000, 310, 100},
      {"a very high bit rate", 30, 64, 48, 4'000'000'000u, 100},
      {"0.18 bits per pixel", 1, 1000, 1000, 180, 76},
      {"fps 0 counts as 1", 0, 1000, 1000, 180, 76},
      {"no pixels", 30, 0, 1080, 12000, 90},
  };
  for (const QualityCase& c : cases) {
    EXPECT_EQ(avi_jpeg_quality(c.fps, c.width, c.height, c.kbps), c.quality) << c.name;
  }
}

TEST(AviBudget, CountsTheChunkHeaderPadAndIndexEntry) {
  EXPECT_FALSE(avi_frame_fits(1'899'000'000, 1'000'000));
  EXPECT_TRUE(avi_frame_fits(1'899'000'000, 999'975));
  EXPECT_FALSE(avi_frame_fits(1'899'000'000, 999'976));
  EXPECT_TRUE(avi_frame_fits(0, kAviSizeLimit - kAviFrameOverhead));
  // Sums that would wrap around are still refused.
  EXPECT_FALSE(avi_frame_fits(UINT64_MAX, 1));
  EXPECT_FALSE(avi_frame_fits(1, UINT64_MAX));
}

// The sink asks the file itself how large it is, after flushing.
TEST(AviBudget, TheSinkMeasuresTheFileBeforeEachFrame) {
  bool fail_flush = false;
  auto out = std::make_unique<PretendOutput>(&fail_flush);
  PretendOutput& stream = *out;
  auto writer = avi_open(std::move(out), 64, 48, 25);
  ASSERT_TRUE(writer) << writer.error();
  // The file now seems to hold 1 899 000 000 bytes.
  ASSERT_TRUE(stream.seek(1'899'000'000 - 1));
  ASSERT_TRUE(stream.write(std::vector<std::uint8_t>(1)));
  VideoSink sink = VideoSink::from_avi(std::move(writer).value(), 90);

  const auto refused = sink.fits(1'000'000);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(*refused);
  const auto accepted = sink.fits(999'975);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(*accepted);

  fail_flush = true;
  const auto failed = sink.fits(10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), os_error_text(ENOSPC));
}

TEST(VideoSinkOpen, AnMp4SinkAlwaysFitsAndKeepsItsPath) {
  TempDir dir;
  std::string path = (dir / "video.mp4").string();
  auto sink = VideoSink::open(path, 64, 48, 25, 8000);
  ASSERT_TRUE(sink) << sink.error();
  EXPECT_FALSE(sink->is_avi());
  EXPECT_EQ(path, (dir / "video.mp4").string());
  const auto fits = sink->fits(UINT64_MAX);
  ASSERT_TRUE(fits);
  EXPECT_TRUE(*fits);
  ASSERT_TRUE(sink->write_frame(solid_rgb(64, 48, 10, 20, 30)));
  EXPECT_EQ(sink->frames(), 1u);
  ASSERT_TRUE(std::move(*sink).finish());

  const auto info = probe_media(path);
  ASSERT_TRUE(info) << info.error();
  ASSERT_NE(info->find("video"), nullptr);
  EXPECT_EQ(info->find("video")->codec, "h264");
}

TEST(VideoSinkOpen, FallsBackToAviAtThePathWithTheExtensionAvi) {
  TempDir dir;
  std::string path = (dir / "video.mp4").string();
  auto sink = VideoSink::open(path, 64, 48, 24, 12000, refusing_h264);
  ASSERT_TRUE(sink) << sink.error();
  EXPECT_TRUE(sink->is_avi());
  EXPECT_EQ(path, (dir / "video.avi").string());
  EXPECT_FALSE(fs::exists(dir / "video.mp4"));
  EXPECT_EQ(sink->jpeg_quality(), avi_jpeg_quality(24, 64, 48, 12000));
  EXPECT_EQ(sink->width(), 64u);
  EXPECT_EQ(sink->height(), 48u);

  for (std::uint8_t v = 0; v < 3; ++v) {
    const auto fits = sink->fits(64 * 48 * 3);
    ASSERT_TRUE(fits && *fits);
    ASSERT_TRUE(sink->write_frame(solid_rgb(64, 48, v * 80, 40, 200)));
  }
  EXPECT_EQ(sink->frames(), 3u);
  ASSERT_TRUE(std::move(*sink).finish());

  const auto info = probe_media(path);
  ASSERT_TRUE(info) << info.error();
  const auto* video = info->find("video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->codec, "mjpeg");
  EXPECT_EQ(video->packets, 3u);
  EXPECT_EQ(video->width, 64);
}

TEST(VideoSinkOpen, AFailedFallbackReportsTheSystemTextWithThePathChanged) {
  TempDir dir;
  std::string path = (dir / "missing" / "video.mp4").string();
  const auto sink = VideoSink::open(path, 64, 48, 24, 12000, refusing_h264);
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error(), os_error_text(ENOENT));
  EXPECT_EQ(path, (dir / "missing" / "video.avi").string());
}

TEST(VideoSinkOpen, TheAviExtensionReplacesOrIsAdded) {
  const std::pair<const char*, const char*> cases[] = {
      {"out/video.mp4", "out/video.avi"}, {"out/video", "out/video.avi"},
      {"out/video.avi", "out/video.avi"}, {"out/a.tar.gz", "out/a.tar.avi"},
      {"out/.hidden", "out/.hidden.avi"}, {"video.MP4", "video.avi"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(with_avi_extension(given), fs::path(expected)) << given;
  }
}

TEST(VideoSinkFinish, AnAviWithoutFramesIsAnError) {
  TempDir dir;
  std::string path = (dir / "empty.mp4").string();
  auto sink = VideoSink::open(path, 64, 48, 24, 12000, refusing_h264);
  ASSERT_TRUE(sink) << sink.error();
  const auto finished = std::move(*sink).finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "AVI has no frames");
}

}  // namespace
}  // namespace lumivane::video
