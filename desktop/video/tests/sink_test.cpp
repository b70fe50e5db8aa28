// The video sink: the AVI frame quality, the AVI budget (through a stream
// that only pretends to be large), and the fallback from MP4 to AVI at the
// same path, read back through FFmpeg.
#include "desktop/video/sink.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/support/os_error.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/video/tests/media_probe.hpp"

namespace lumivane::video {
namespace sink_tests {

namespace fs = std::filesystem;
using core::testing::listing;
using core::testing::read_file;
using core::testing::write_file;
using testing_support::probe_media;
using testing_support::solid_rgb;
using testing_support::TempDir;

// A stream that swallows bytes but keeps the size of the file they would
// make, so a seek far ahead makes it look large; its flush can be made to fail.
class PretendOutput final : public SeekableOutput {
 public:
  // The flag is borrowed, so a test can still flip it after the stream has been moved into a
  // writer; it must outlive the stream.
  explicit PretendOutput(const bool* fail_flush) : fail_flush_(fail_flush) {}

  Result<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    pos_ += bytes.size();
    // Only a write that ends past the current size makes the file grow; overwriting earlier bytes,
    // as when a header is patched, leaves it alone.
    size_ = std::max(size_, pos_);
    return Ok{};
  }
  Result<void, std::string> flush() override {
    if (*fail_flush_) return err(os_error_text(ENOSPC));
    return Ok{};
  }
  Result<std::uint64_t, std::string> position() override { return pos_; }
  Result<void, std::string> seek(std::uint64_t offset) override {
    // As with a real file, seeking past the end does not change the size until something is
    // written there.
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
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // error is returned.
  std::ofstream(path) << "half an mp4";
  return err(std::string("SetInputMediaType: Invalid argument"));
}

struct QualityCase {
  const char* name;
  std::uint32_t fps, width, height, kbps;
  std::uint8_t quality;
};

TEST(AviQuality, FollowsTheBitsPerPixelBetweenFiftyAndAHundred) {
  // Bits per pixel are kbps * 1000 / (fps * width * height). The first row has 12,000,000 /
  // 49,766,400, about 0.24, between the rows that give 50 and 100. The 4,000,000,000 kbps row
  // overflows 32 bits once multiplied by 1000, and the row without pixels has nothing to divide
  // by, so it expects a fixed 90.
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
  // Besides its data, an AVI frame costs an 8-byte chunk header, up to one pad byte and a 16-byte
  // index entry, 25 bytes in all. So 1,899,000,000 + 999,975 + 25 lands exactly on 1,900,000,000
  // and fits, while one byte more does not.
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
  // Moving the unique_ptr does not move the object, so this reference still reaches the stream
  // after avi_open has taken it.
  PretendOutput& stream = *out;
  auto writer = avi_open(std::move(out), 64, 48, 25);
  ASSERT_TRUE(writer) << writer.error();
  // The file now seems to hold 1 899 000 000 bytes.
  ASSERT_TRUE(stream.seek(1'899'000'000 - 1));
  // One byte at offset 1,898,999,999 raises the pretended size to 1,899,000,000 without storing
  // anything.
  ASSERT_TRUE(stream.write(std::vector<std::uint8_t>(1)));
  VideoSink sink = VideoSink::from_avi(std::move(writer).value(), 90);

  // The outer result tells whether the size could be measured, the inner bool whether the frame
  // fits. The sizes repeat those of the budget test above, so the answers show that the sink used
  // the stream's real size.
  const auto refused = sink.fits(1'000'000);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(*refused);
  const auto accepted = sink.fits(999'975);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(*accepted);

  // Ten bytes would fit easily, so an error here can only come from the flush, and it must reach
  // the caller instead of a plain "does not fit".
  fail_flush = true;
  const auto failed = sink.fits(10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), os_error_text(ENOSPC));
}

TEST(VideoSinkOpen, AnMp4SinkAlwaysFitsAndKeepsItsPath) {
  TempDir dir;
  // Not const, because open takes the path by reference and rewrites its extension when it falls
  // back to AVI.
  std::string path = (dir / "video.mp4").string();
  auto sink = VideoSink::open(path, 64, 48, 25, 8000);
  ASSERT_TRUE(sink) << sink.error();
  EXPECT_FALSE(sink->is_avi());
  EXPECT_EQ(path, (dir / "video.mp4").string());
  // Even the largest possible size is accepted: the byte budget applies to AVI only.
  const auto fits = sink->fits(UINT64_MAX);
  ASSERT_TRUE(fits);
  EXPECT_TRUE(*fits);
  ASSERT_TRUE(sink->write_frame(solid_rgb(64, 48, 10, 20, 30)));
  EXPECT_EQ(sink->frames(), 1u);
  // finish consumes the sink, hence the move. The file is probed only afterwards, when the
  // container is complete.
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
  // The partial file that refusing_h264 left behind must be gone, or a broken MP4 would lie beside
  // the AVI.
  EXPECT_FALSE(fs::exists(dir / "video.mp4"));
  EXPECT_EQ(sink->jpeg_quality(), avi_jpeg_quality(24, 64, 48, 12000));
  EXPECT_EQ(sink->width(), 64u);
  EXPECT_EQ(sink->height(), 48u);

  // The red values 0, 80 and 160 make three different frames; each must come back as one packet.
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
  // The parent directory does not exist, so the AVI cannot be created either. The error is that of
  // the fallback, not the encoder's text, and the path already carries the new extension.
  const auto sink = VideoSink::open(path, 64, 48, 24, 12000, refusing_h264);
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error(), os_error_text(ENOENT));
  EXPECT_EQ(path, (dir / "missing" / "video.avi").string());
}

// Nothing is opened, written or removed at a path that names no regular
// file, whichever writer would have taken it.
TEST(VideoSinkOpen, RefusesAPathThatIsNotARegularFile) {
  TempDir dir;
  fs::create_directories(dir / "folder.mp4");
  // Opening a FIFO for writing normally blocks until a reader appears, so a sink that opened the
  // path before checking its type could hang here.
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  const std::set<fs::path> before = listing(dir.path());
  for (const fs::path& target : {fs::path("/dev/null"), dir / "folder.mp4", dir / "pipe.mp4"}) {
    for (const H264Open open_h264 : {&h264_open, &refusing_h264}) {
      std::string path = target.string();
      const auto sink = VideoSink::open(path, 64, 48, 24, 12000, open_h264);
      ASSERT_FALSE(sink) << target;
      EXPECT_EQ(sink.error(), "not a regular file: " + target.string());
      // The refusal comes before any fallback, so the extension is unchanged, whichever opener was
      // passed.
      EXPECT_EQ(path, target.string());
    }
  }
  EXPECT_EQ(listing(dir.path()), before);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_fifo(dir / "pipe.mp4"));
}

// The AVI beside the path asked for never takes the place of a file there;
// asked for by name, it replaces the file, once the video is finished.
TEST(VideoSinkOpen, TheFallbackReplacesNoFileButTheOneAskedFor) {
  TempDir dir;
  const std::vector<std::uint8_t> earlier = {'a', 'n', ' ', 'o', 'l', 'd', ' ', 'A', 'V', 'I'};
  write_file(dir / "video.avi", earlier);
  std::string path = (dir / "video.mp4").string();
  const auto refused = VideoSink::open(path, 64, 48, 24, 12000, refusing_h264);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "already exists: " + (dir / "video.avi").string());
  EXPECT_EQ(path, (dir / "video.avi").string());
  EXPECT_EQ(read_file(dir / "video.avi"), earlier);
  // The listing also shows that the leftover video.mp4 was removed, although the fallback was
  // refused.
  EXPECT_EQ(listing(dir.path()), std::set<fs::path>{dir / "video.avi"});

  // The failed call changed path to video.avi, so this time the existing file is the one asked for
  // and may be replaced.
  auto sink = VideoSink::open(path, 64, 48, 24, 12000, refusing_h264);
  ASSERT_TRUE(sink) << sink.error();
  ASSERT_TRUE(sink->write_frame(solid_rgb(64, 48, 10, 20, 30)));
  // fits flushes the stream, so had the frame been written to the final path, the next read would
  // show it.
  ASSERT_TRUE(sink->fits(64 * 48 * 3));
  EXPECT_EQ(read_file(dir / "video.avi"), earlier);
  ASSERT_TRUE(std::move(*sink).finish());
  const auto info = probe_media(path);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->find("video")->codec, "mjpeg");
  EXPECT_EQ(listing(dir.path()), std::set<fs::path>{dir / "video.avi"});
}

// Only the last extension is replaced, whatever its case. A name that merely starts with a dot has
// no extension for std::filesystem, so ".hidden" gains one.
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

// A video dropped before it is finished, or whose finish fails, leaves the
// file at its path byte for byte and no temporary beside it.
TEST(VideoSinkFinish, AnUnfinishedOrFailedVideoLeavesThePathAsItWas) {
  struct Case {
    const char* name;
    const char* target;
    H264Open open_h264;
    bool finish;
  };
  const Case cases[] = {
      {"an MP4 dropped", "video.mp4", &h264_open, false},
      {"an AVI dropped", "video.avi", &refusing_h264, false},
      {"an AVI without frames", "video.avi", &refusing_h264, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<std::uint8_t> earlier(5000, 0xA5);
    write_file(dir / c.target, earlier);
    {
      // The inner scope destroys the sink before the checks below, so its cleanup has already run
      // when the directory is listed.
      std::string path = (dir / c.target).string();
      auto sink = VideoSink::open(path, 64, 48, 24, 12000, c.open_h264);
      ASSERT_TRUE(sink) << sink.error();
      // No frame has been written in this case, which is what makes finish fail.
      if (c.finish) {
        EXPECT_FALSE(std::move(*sink).finish());
      } else {
        ASSERT_TRUE(sink->write_frame(solid_rgb(64, 48, 10, 20, 30)));
      }
    }
    EXPECT_EQ(read_file(dir / c.target), earlier);
    EXPECT_EQ(listing(dir.path()), std::set<fs::path>{dir / c.target});
  }
}

}  // namespace sink_tests
}  // namespace lumivane::video
