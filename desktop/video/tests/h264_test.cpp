// The MP4 H.264 writer: the clamps and the silent track's schedule as plain
// arithmetic, then real files read back through FFmpeg: the even size, the
// frame count and duration, the AAC track, the colour the tags promise, and
// every refusal of the writer's contract.
#include "desktop/video/h264.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/video/h264_ffmpeg.hpp"
#include "desktop/video/tests/media_probe.hpp"

namespace lumivane::video {
namespace h264_tests {

using testing_support::decode_video;
using testing_support::mean;
using testing_support::probe_media;
using testing_support::solid_rgb;
using testing_support::TempDir;

// ---------------------------------------------------------------- arithmetic

TEST(H264Numbers, BitRateIsClampedAfterWideningTheProduct) {
  struct Case {
    std::uint32_t kbit;
    std::uint64_t bit;
  };
  const Case cases[] = {
      {0, 1'000'000},
      {500, 1'000'000},
      {1000, 1'000'000},
      {1001, 1'001'000},
      {8000, 8'000'000},
      {200'000, 200'000'000},
      {500'000, 200'000'000},
      // × 1000 in 32 bits wraps 4 294 968 to 704, which would clamp to the
      // minimum: the largest requests must give the largest rate.
      {4'294'968, 200'000'000},
      {std::numeric_limits<std::uint32_t>::max(), 200'000'000},
  };
  for (const Case& c : cases) EXPECT_EQ(h264_bit_rate(c.kbit), c.bit) << c.kbit << " kbit/s";
}

TEST(H264Numbers, FrameRateAndDurationAreClamped) {
  struct Case {
    std::uint32_t fps, rate;
    std::uint64_t duration;
  };
  const Case cases[] = {
      {0, 1, 10'000'000}, {1, 1, 10'000'000}, {25, 25, 400'000},
      {30, 30, 333'333},  {240, 240, 41'666}, {300, 240, 41'666},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h264_frame_rate(c.fps), c.rate) << c.fps << " fps";
    EXPECT_EQ(h264_frame_duration(c.fps), c.duration) << c.fps << " fps";
  }
}

TEST(H264Numbers, EncoderThreadsAreOnePerProcessor) {
  struct Case {
    unsigned logical;
    int threads;
  };
  // 0 lets libx264 choose; it takes no more than 128.
  const Case cases[] = {{0, 0}, {1, 1}, {8, 8}, {128, 128}, {129, 128}, {4096, 128}};
  for (const Case& c : cases)
    EXPECT_EQ(h264_encoder_threads(c.logical), c.threads) << c.logical << " processors";
}

// At 25 fps the first frame ends at 400 000: blocks at 0 and 232 199 (the
// second ends at 464 399); the second frame (800 000) adds 464 399 and 696 598.
TEST(H264Numbers, SilentBlocksFollowTheVideo) {
  EXPECT_EQ(silent_blocks_due(0, 0), 0u);
  EXPECT_EQ(silent_blocks_due(0, 400'000), 2u);
  EXPECT_EQ(silent_block(0), (SilentBlock{0, 232'199}));
  EXPECT_EQ(silent_block(1024), (SilentBlock{232'199, 232'200}));
  EXPECT_EQ(silent_blocks_due(2048, 800'000), 2u);
  EXPECT_EQ(silent_block(2048).time, 464'399u);
  EXPECT_EQ(silent_block(3072).time, 696'598u);
  EXPECT_EQ(silent_blocks_due(4096, 800'000), 0u);
}

// Frame by frame at any rate, the track covers the video's end and is never
// a whole block ahead of it.
TEST(H264Numbers, SilentTrackNeverFallsBehindNorRunsAhead) {
  for (std::uint32_t fps : {1u, 7u, 24u, 25u, 30u, 60u, 240u}) {
    SCOPED_TRACE(std::to_string(fps) + " fps");
    std::uint64_t samples = 0;
    for (std::uint64_t frames = 1; frames <= 500; ++frames) {
      const std::uint64_t video_time = frames * h264_frame_duration(fps);
      samples += silent_blocks_due(samples, video_time) * kSilenceBlockSamples;
      const SilentBlock next = silent_block(samples);
      ASSERT_GE(next.time, video_time) << "after frame " << frames;
      ASSERT_LT(next.time - video_time, next.duration + 1) << "after frame " << frames;
    }
  }
}

// ---------------------------------------------------------------- opening

TEST(H264Open, SidesBelowTwoAreRefusedBeforeTheFileIsMade) {
  TempDir dir;
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {0, 0}, {1, 2}, {2, 1}, {1, 1080}, {1920, 1}};
  for (const auto& [w, h] : sizes) {
    const auto path = dir / "small.mp4";
    const auto opened = h264_open(path, w, h, 25, 8000);
    ASSERT_FALSE(opened) << w << "x" << h;
    EXPECT_EQ(opened.error(), "frame is too small for H.264");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(H264Open, OddSidesAreCroppedToEven) {
  TempDir dir;
  struct Case {
    std::uint32_t w, h, even_w, even_h;
  };
  const Case cases[] = {{2, 2, 2, 2}, {3, 5, 2, 4}, {65, 49, 64, 48}, {1921, 1081, 1920, 1080}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto writer = h264_open(dir / "even.mp4", c.w, c.h, 25, 8000);
    ASSERT_TRUE(writer) << writer.error();
    EXPECT_EQ(writer->width(), c.even_w);
    EXPECT_EQ(writer->height(), c.even_h);
    EXPECT_EQ(writer->frames(), 0u);
    EXPECT_TRUE(writer->has_audio());
    EXPECT_TRUE(h264_finalize(*writer));
  }
}

// Nothing may stay open (ASan's leak check runs these under the sanitizer
// build) and no file may appear.
TEST(H264Open, AFolderThatDoesNotExistFailsTheFirstStep) {
  TempDir dir;
  const auto path = dir / "missing" / "video.mp4";
  const auto opened = h264_open(path, 64, 48, 25, 8000);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "MFCreateSinkWriterFromURL: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// A side libx264 cannot take fails when the encoder opens, after the file was
// created; the caller removes it.
TEST(H264Open, ASizeTheEncoderRefusesFailsItsStep) {
  TempDir dir;
  const auto opened = h264_open(dir / "huge.mp4", 40000, 40000, 25, 8000);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().rfind("SetInputMediaType: ", 0), 0u) << opened.error();
}

// FFmpeg would read "pipe:1.mp4" as standard output; a file name must stay a
// file name.
TEST(H264Open, ANameWithAColonIsAPlainFile) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto writer = h264_open("pipe:1.mp4", 64, 48, 25, 8000);
  const auto frame = solid_rgb(64, 48, 10, 20, 30);
  const bool written = writer && h264_add_frame(*writer, frame) && h264_finalize(*writer);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(written);
  const auto info = probe_media(dir / "pipe:1.mp4");
  ASSERT_TRUE(info) << info.error();
  ASSERT_NE(info->find("video"), nullptr);
  EXPECT_EQ(info->find("video")->packets, 1u);
}

// ---------------------------------------------------------------- files read back

struct RoundTrip {
  const char* name;
  std::uint32_t fps;
  std::uint64_t frames;
  double seconds;
  friend void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }
};

class H264File : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(H264File, HoldsTheFramesAtTheRateWithASilentTrack) {
  const RoundTrip& c = GetParam();
  TempDir dir;
  const auto path = dir / "video.mp4";
  {
    auto writer = h264_open(path, 65, 49, c.fps, 2000);
    ASSERT_TRUE(writer) << writer.error();
    for (std::uint64_t i = 0; i < c.frames; ++i) {
      const auto frame = solid_rgb(64, 48, static_cast<std::uint8_t>(i * 9), 80, 160);
      ASSERT_TRUE(h264_add_frame(*writer, frame));
    }
    EXPECT_EQ(writer->frames(), c.frames);
    const auto finalized = h264_finalize(*writer);
    ASSERT_TRUE(finalized) << finalized.error();
  }
  const auto info = probe_media(path);
  ASSERT_TRUE(info) << info.error();
  EXPECT_NE(info->format.find("mp4"), std::string::npos) << info->format;
  ASSERT_EQ(info->streams.size(), 2u);
  const auto* video = info->find("video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->codec, "h264");
  EXPECT_EQ(video->width, 64);
  EXPECT_EQ(video->height, 48);
  EXPECT_EQ(video->packets, c.frames);
  EXPECT_NEAR(video->duration, c.seconds, 1e-6);
  EXPECT_EQ(video->color_range, "tv");
  EXPECT_EQ(video->color_space, "smpte170m");

  const auto* audio = info->find("audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->codec, "aac");
  EXPECT_EQ(audio->sample_rate, 44100);
  EXPECT_EQ(audio->channels, 1);
  // The track ends with the block that covers the video's last frame.
  EXPECT_GE(audio->duration, c.seconds - 1e-6);
  EXPECT_LT(audio->duration, c.seconds + 2 * 1024.0 / 44100);
}

INSTANTIATE_TEST_SUITE_P(Rates, H264File,
                         ::testing::Values(RoundTrip{"fps25", 25, 10, 0.4},
                                           RoundTrip{"fps0IsOne", 0, 2, 2.0},
                                           RoundTrip{"fps300Is240", 300, 12, 0.05},
                                           RoundTrip{"oneFrame", 30, 1, 1.0 / 30}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// libx264 writes its settings into the stream; the fast preset is what keeps
// a long time-lapse from costing several times the decoding.
TEST(H264File, IsEncodedWithTheVeryfastPreset) {
  TempDir dir;
  const auto path = dir / "video.mp4";
  {
    auto writer = h264_open(path, 64, 48, 30, 2000);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(h264_add_frame(*writer, solid_rgb(64, 48, 10, 80, 160)));
    ASSERT_TRUE(h264_finalize(*writer));
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* setting : {" subme=2 ", " trellis=0 ", " ref=1 ", " me=hex "}) {
    EXPECT_NE(bytes.find(setting), std::string::npos) << setting;
  }
}

// The converter and the tags agree: BT.601 in limited range, so black is
// Y 16, white Y 235, and pure red Y 81, Cb 90, Cr 240 (BT.709 would give Y 63).
TEST(H264Colour, DecodedPlanesMatchTheTaggedMatrixAndRange) {
  TempDir dir;
  const auto path = dir / "colour.mp4";
  struct Case {
    std::uint8_t r, g, b;
    double y, cb, cr;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},
      {255, 255, 255, 235, 128, 128},
      {255, 0, 0, 81.5, 90.2, 240},
      {0, 0, 255, 41.0, 240, 109.8},
  };
  {
    auto writer = h264_open(path, 64, 48, 25, 8000);
    ASSERT_TRUE(writer) << writer.error();
    for (const Case& c : cases)
      ASSERT_TRUE(h264_add_frame(*writer, solid_rgb(64, 48, c.r, c.g, c.b)));
    ASSERT_TRUE(h264_finalize(*writer));
  }
  const auto pictures = decode_video(path);
  ASSERT_TRUE(pictures) << pictures.error();
  ASSERT_EQ(pictures->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const auto& p = (*pictures)[i];
    EXPECT_EQ(p.format, "yuv420p");
    EXPECT_NEAR(mean(p.y), cases[i].y, 2.0);
    EXPECT_NEAR(mean(p.u), cases[i].cb, 2.0);
    EXPECT_NEAR(mean(p.v), cases[i].cr, 2.0);
  }
}

// ---------------------------------------------------------------- the contract

TEST(H264Contract, AFrameOfAnotherSizeIsRefusedAndNotCounted) {
  TempDir dir;
  auto writer = h264_open(dir / "video.mp4", 65, 49, 25, 8000);
  ASSERT_TRUE(writer) << writer.error();
  // The requested size is not the video's: the frame must be 64 × 48.
  for (const auto& frame :
       {solid_rgb(65, 49, 1, 2, 3), solid_rgb(64, 49, 1, 2, 3),
        std::vector<std::uint8_t>(64 * 48 * 3 - 1), std::vector<std::uint8_t>{}}) {
    const auto added = h264_add_frame(*writer, frame);
    ASSERT_FALSE(added) << frame.size() << " bytes";
    EXPECT_EQ(added.error(), "frame size does not match the video");
  }
  EXPECT_EQ(writer->frames(), 0u);
  ASSERT_TRUE(h264_add_frame(*writer, solid_rgb(64, 48, 1, 2, 3)));
  EXPECT_EQ(writer->frames(), 1u);
}

TEST(H264Contract, AFinalizedVideoTakesNoFramesAndFinalizesAgainQuietly) {
  TempDir dir;
  const auto path = dir / "video.mp4";
  auto writer = h264_open(path, 64, 48, 25, 8000);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(h264_add_frame(*writer, solid_rgb(64, 48, 50, 60, 70)));
  ASSERT_TRUE(h264_finalize(*writer));

  const auto late = h264_add_frame(*writer, solid_rgb(64, 48, 50, 60, 70));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "video is already closed");
  // The size is checked first.
  const auto wrong = h264_add_frame(*writer, solid_rgb(2, 2, 0, 0, 0));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "frame size does not match the video");
  EXPECT_EQ(writer->frames(), 1u);
  EXPECT_TRUE(h264_finalize(*writer));

  const auto info = probe_media(path);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->find("video")->packets, 1u);
}

// Bytes that never reach the disk fail whichever step pushes them out
// first; no step may report success for them.
TEST(H264Contract, AFullDiskIsReportedNotSwallowed) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const auto first_error = []() -> std::string {
    auto writer = h264_open("/dev/full", 64, 48, 25, 8000);
    if (!writer) return writer.error();
    for (int i = 0; i < 3; ++i)
      if (auto added = h264_add_frame(*writer, solid_rgb(64, 48, 90, 90, 90)); !added)
        return added.error();
    const auto finalized = h264_finalize(*writer);
    return finalized ? "" : finalized.error();
  };
  // The system's text with its number, as a full disk reads for an image.
  const std::string error = first_error();
  EXPECT_TRUE(error == "BeginWriting: No space left on device (os error 28)" ||
              error == "WriteSample: No space left on device (os error 28)" ||
              error == "Finalize: No space left on device (os error 28)")
      << error;
}

// A writer dropped without finalize still leaves a file that plays: without
// its index an MP4 file is unreadable.
TEST(H264Contract, DroppingAnOpenWriterFinishesTheFile) {
  TempDir dir;
  const auto path = dir / "dropped.mp4";
  {
    auto writer = h264_open(path, 64, 48, 25, 8000);
    ASSERT_TRUE(writer) << writer.error();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h264_add_frame(*writer, solid_rgb(64, 48, 90, 90, 90)));
  }
  const auto info = probe_media(path);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->find("video")->packets, 3u);
}

// Moving a writer moves the open file; assigning over a writer finishes the
// file it held.
TEST(H264Contract, MovesKeepOneOwnerOfEachFile) {
  TempDir dir;
  auto first = h264_open(dir / "first.mp4", 64, 48, 25, 8000);
  auto second = h264_open(dir / "second.mp4", 32, 32, 25, 8000);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(h264_add_frame(*first, solid_rgb(64, 48, 1, 1, 1)));
  H264Writer moved = std::move(*first);
  EXPECT_EQ(moved.frames(), 1u);
  EXPECT_EQ(moved.width(), 64u);
  moved = std::move(*second);
  EXPECT_EQ(moved.width(), 32u);
  const auto first_info = probe_media(dir / "first.mp4");
  ASSERT_TRUE(first_info) << first_info.error();
  EXPECT_EQ(first_info->find("video")->packets, 1u);
  ASSERT_TRUE(h264_add_frame(moved, solid_rgb(32, 32, 1, 1, 1)));
  EXPECT_TRUE(h264_finalize(moved));
}

}  // namespace h264_tests
}  // namespace lumivane::video
