// Pieces of the time-lapse jobs: one photo made a video frame, the melt
// store's file and its sweep, and the order in which exports take turns.
#include "desktop/jobs/timelapse.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/look.hpp"
#include "core/support/sample_pool.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/jobs/testing/fixtures.hpp"
#include "desktop/jobs/timelapse_melt.hpp"
#include "formats/convert.hpp"
#include "formats/read.hpp"
#include "formats/resize.hpp"

namespace lumivane::jobs {
namespace timelapse_tests {

namespace fs = std::filesystem;
namespace sky = tools::skygen;

// Synthetic sky photos are written to a per-test temporary folder, run through render_video_frame,
// and the bytes compared with a frame built step by step from the formats and core functions. The
// melt store tests use the same folder as the store's own directory, so what the store and its
// sweep leave on disk can be checked by name. The turn tests need no files and use plain TEST. The
// sample pool is shared by the whole process, so the test that counts its buffers empties it
// before each case and again at the end.
class TimelapsePiecesTest : public ::testing::Test {
 protected:
  std::string write_sky(const std::string& name, std::uint32_t width, std::uint32_t height,
                        sky::FileFormat format) {
    sky::SkyParams params;
    params.width = width;
    params.height = height;
    params.frames = 1;
    params.star_density = 4000;
    return testing::write_image_file(dir_ / name, testing::make_sky(params).render(0), {},
                                     {format});
  }

  // The test framework builds a new fixture for each test, so each one starts with its own folder;
  // the checks that the folder is empty rely on this.
  const core::testing::TempDir dir_;
};

// The 16-bit way of an 8-bit photo: what the job does when a look is set.
std::vector<std::uint8_t> via_16_bits(const std::string& path, std::uint32_t max_edge) {
  auto reduced = formats::load_frame_reduced(path, max_edge);
  EXPECT_TRUE(reduced);
  const core::Frame& frame = reduced->frame;
  // The samples go to 8 bits first and are fitted afterwards. The comparison is byte for byte, so
  // the other order could differ by a rounding step.
  auto fitted = formats::downscale_rgb8(formats::to_rgb8(frame.rgb()), frame.width(),
                                        frame.height(), max_edge);
  EXPECT_TRUE(fitted);
  return fitted->rgb;
}

TEST_F(TimelapsePiecesTest, EightBitPhotosDecodeStraightToTheSameBytes) {
  for (const sky::FileFormat format : {sky::FileFormat::Jpeg, sky::FileFormat::Png}) {
    const std::string path =
        write_sky(std::string("sky.") + std::string(sky::file_extension(format)), 96, 64, format);
    const auto frame = render_video_frame(path, nullptr, 48);
    ASSERT_TRUE(frame) << path;
    EXPECT_EQ(frame->width, 48u);
    EXPECT_EQ(frame->height, 32u);
    // 96 by 64 fitted to 48 is 48 by 32. Both sides are even, so trimming takes nothing and the
    // untrimmed reference can be compared whole.
    EXPECT_EQ(frame->rgb, via_16_bits(path, 48)) << path;
  }
}

struct SizeCase {
  const char* name;
  std::uint32_t width, height, max_edge;
  std::uint32_t out_width, out_height;  // 0: no frame
};

TEST_F(TimelapsePiecesTest, FramesAreFittedThenTrimmedToEvenSides) {
  // Fitting comes before trimming. 600 by 401 at 300 halves to 300 by 200.5, and whichever way
  // that rounds, the even height is 200. 300 by 2 at 100 leaves a height of one, which trims to
  // zero, so there is no frame at all.
  const SizeCase cases[] = {
      {"fits as it is", 64, 48, 100, 64, 48},
      {"odd sides lose a column and a row", 65, 49, 100, 64, 48},
      {"fitted, then trimmed", 600, 401, 300, 300, 200},
      {"a side of one trims to nothing", 1, 40, 100, 0, 0},
      {"a side that fits to one trims to nothing", 300, 2, 100, 0, 0},
  };
  for (const SizeCase& c : cases) {
    const std::string path = write_sky("frame.tif", c.width, c.height, sky::FileFormat::Tiff16);
    const auto frame = render_video_frame(path, nullptr, c.max_edge);
    if (c.out_width == 0) {
      EXPECT_FALSE(frame) << c.name;
      continue;
    }
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(frame->width, c.out_width) << c.name;
    EXPECT_EQ(frame->height, c.out_height) << c.name;
    // Rows are packed without padding: 64 by 48 gives exactly 9216 bytes.
    EXPECT_EQ(frame->rgb.size(), std::size_t{c.out_width} * c.out_height * 3) << c.name;
  }
}

// The trimmed frame is the top-left part of the fitted one, row for row.
TEST_F(TimelapsePiecesTest, TrimmingKeepsTheRowsInPlace) {
  // 33 by 21 is below the limit of 100, so only trimming acts and the frame becomes 32 by 20.
  const std::string path = write_sky("odd.png", 33, 21, sky::FileFormat::Png);
  const auto frame = render_video_frame(path, nullptr, 100);
  ASSERT_TRUE(frame);
  auto whole = formats::load_rgb8(path, formats::kOrientationFromFile);
  ASSERT_TRUE(whole);
  for (std::uint32_t y = 0; y < frame->height; ++y) {
    for (std::uint32_t x = 0; x < frame->width * 3; ++x) {
      // The two images have different row strides, 96 bytes in the trimmed frame and 99 in the
      // whole one, so row 1 starts at byte 96 in one and 99 in the other. ASSERT stops at the
      // first wrong byte instead of reporting each one.
      ASSERT_EQ(frame->rgb[y * frame->width * 3 + x], whole->rgb[y * 33 * 3 + x]) << y << "," << x;
    }
  }
}

TEST_F(TimelapsePiecesTest, ALookIsAppliedOnSixteenBits) {
  const std::string path = write_sky("sky.jpg", 64, 48, sky::FileFormat::Jpeg);
  const core::LookLuts look = core::build_look_luts({1.0f, 0.0f, 0.0f, 0.0f});
  const auto plain = render_video_frame(path, nullptr, 100);
  const auto graded = render_video_frame(path, &look, 100);
  ASSERT_TRUE(plain && graded);

  auto frame = formats::load_frame_auto(path);
  ASSERT_TRUE(frame);
  // The look goes onto the 16-bit samples and the reduction to 8 bits comes last. At 64 by 48
  // under a limit of 100 nothing is fitted or trimmed, so this is the whole expected path.
  core::apply_look_lut_rgb16({look.lut16[0], look.lut16[1], look.lut16[2]}, frame->rgb());
  EXPECT_EQ(graded->rgb, formats::to_rgb8(frame->rgb()));
  // Without this, a look that changes nothing would pass the comparison above.
  EXPECT_NE(graded->rgb, plain->rgb);
}

// A JPEG much larger than the video is decoded reduced by libjpeg, with or
// without a look, and fitted to the size the whole photo would give.
TEST_F(TimelapsePiecesTest, LargeJpegsAreDecodedReduced) {
  const std::string path = write_sky("large.jpg", 640, 480, sky::FileFormat::Jpeg);
  const core::LookLuts look = core::build_look_luts({1.0f, 0.0f, 0.0f, 0.0f});
  // The cast gives both list elements the same pointer type; a bare nullptr beside &look would
  // leave the list's type undeducible.
  for (const core::LookLuts* graded : {static_cast<const core::LookLuts*>(nullptr), &look}) {
    SCOPED_TRACE(graded == nullptr ? "no look" : "a look");
    const auto frame = render_video_frame(path, graded, 80);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 80u);
    EXPECT_EQ(frame->height, 60u);

    auto reduced = formats::load_frame_reduced(path, 80);
    ASSERT_TRUE(reduced);
    // A quarter of 640, still twice the 80 asked for, so a real fitting step remains after the
    // reduced decode.
    ASSERT_EQ(reduced->frame.width(), 160u);
    auto whole = formats::load_frame_auto(path);
    ASSERT_TRUE(whole);
    // The look is applied in place to both decodes while they are still 16-bit, so the two
    // references differ only in how they were made smaller.
    for (core::Frame* f : {&reduced->frame, &*whole}) {
      if (graded != nullptr) {
        core::apply_look_lut_rgb16({look.lut16[0], look.lut16[1], look.lut16[2]}, f->rgb());
      }
    }
    const formats::Rgb8Image small{formats::to_rgb8(reduced->frame.rgb()), 160, 120};
    auto expected = formats::fit_reduced_rgb8({small, reduced->full}, 80);
    ASSERT_TRUE(expected);
    EXPECT_EQ(frame->rgb, expected->rgb);
    auto full_way = formats::downscale_rgb8(formats::to_rgb8(whole->rgb()), whole->width(),
                                            whole->height(), 80);
    ASSERT_TRUE(full_way);
    // Shows that the reduced decode was really used: a job that decoded all 640 by 480 pixels and
    // then downscaled would give the other bytes.
    EXPECT_NE(frame->rgb, full_way->rgb);
  }
}

// A photo decoded the 16-bit way leaves its decode in the shared pool and the
// next photo decodes into that memory; whatever the memory held before never
// shows. One decoded straight to 8 bits is fitted while it is decoded and
// leaves no buffer of its decoded size anywhere.
TEST_F(TimelapsePiecesTest, PhotosDecodeIntoTheMemoryOfThePhotoBefore) {
  struct Case {
    sky::FileFormat format;
    bool eight_bit_decode;  // else the 16-bit way (TIFF)
  };
  const Case cases[] = {{sky::FileFormat::Jpeg, true},
                        {sky::FileFormat::Png, true},
                        {sky::FileFormat::Tiff16, false}};
  // Large enough for the pool to keep the decode; too small a reduction for
  // libjpeg to decode it reduced.
  constexpr std::uint32_t kWidth = 1024, kHeight = 720, kEdge = 600;
  SamplePool& pool = SamplePool::shared();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sky::format_name(c.format)));
    const std::string path = write_sky("pooled." + std::string(sky::file_extension(c.format)),
                                       kWidth, kHeight, c.format);
    // Each case starts from an empty pool, so the counts below belong to this case's decode alone.
    pool.release();
    const auto first = render_video_frame(path, nullptr, kEdge);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, kEdge);

    const std::size_t samples = std::size_t{kWidth} * kHeight * 3;
    if (c.eight_bit_decode) {
      // An empty vector means the pool had no buffer to offer for this size; the count of zero
      // then rules out one of any other size.
      EXPECT_TRUE(pool.take_rgb8(samples).empty());
      EXPECT_EQ(pool.kept(), 0u);
      continue;
    }
    ASSERT_EQ(pool.kept(), 1u);
    std::vector<std::uint16_t> stale = pool.take(samples);
    ASSERT_EQ(stale.size(), samples);
    // The buffer is filled with a marker value and given back, so a sample that the second decode
    // failed to write would show up as a difference from the first frame.
    std::fill(stale.begin(), stale.end(), std::uint16_t{0xABCD});
    pool.give(std::move(stale));
    const auto second = render_video_frame(path, nullptr, kEdge);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->rgb, first->rgb);
    // Taken by the second decode and given back, not joined by another.
    EXPECT_EQ(pool.kept(), 1u);
  }
  pool.release();
}

TEST_F(TimelapsePiecesTest, AnUndecodableFileGivesNoFrame) {
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the next line reads it.
  std::ofstream(dir_ / "broken.jpg") << "not a jpeg";
  EXPECT_FALSE(render_video_frame((dir_ / "broken.jpg").string(), nullptr, 100));
  EXPECT_FALSE(render_video_frame((dir_ / "missing.tif").string(), nullptr, 100));
}

// --- the melt store -----------------------------------------------------------

class RecordingReport final : public VideoReport {
 public:
  void progress(std::uint64_t done, std::uint64_t total, std::string_view phase) override {
    // Joins phase and counts into one string, such as "frames 2/3", so a test can check the
    // content and order of the calls with one comparison.
    lines.push_back(std::string(phase) + " " + std::to_string(done) + "/" + std::to_string(total));
  }
  void status(std::string_view, std::uint64_t) override {}
  void done(const std::string&, std::uint64_t) override {}
  void cancelled() override {}
  void failed(const std::string&) override {}

  std::vector<std::string> lines;
};

std::vector<std::uint8_t> grey(std::uint32_t width, std::uint32_t height, std::uint8_t v) {
  return std::vector<std::uint8_t>(std::size_t{width} * height * 3, v);
}

TEST_F(TimelapsePiecesTest, TheMeltStoreReadsBackEveryStateWithoutAFileOnDisk) {
  RecordingReport report;
  auto store = MeltStore::open(dir_.path(), report, 3);
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  for (std::uint8_t k = 1; k <= 3; ++k) ASSERT_TRUE(store->push(grey(32, 16, k * 60), 32, 16, k));
  EXPECT_EQ(report.lines, (std::vector<std::string>{"frames 1/3", "frames 2/3", "frames 3/3"}));

  const std::vector<MeltEntry>& index = store->index();
  ASSERT_EQ(index.size(), 3u);
  // The states lie back to back: each offset is the sum of the lengths before it.
  EXPECT_EQ(index[0].offset, 0u);
  EXPECT_EQ(index[1].offset, index[0].length);
  EXPECT_EQ(index[2].offset, index[0].length + index[1].length);

  ASSERT_TRUE(store->close_for_playback());
  std::vector<std::uint8_t> jpeg;
  for (std::uint8_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(store->read(index[k - 1], jpeg));
    auto state = formats::decode_rgb8_bytes(jpeg);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->width, 32u);
    // JPEG is lossy, so the grey may shift by up to 2 levels. The states are 60 apart (60, 120,
    // 180), so reading the wrong entry cannot pass.
    EXPECT_NEAR(state->rgb[0], k * 60, 2);
  }
  // Once closed for playback the store takes no more states, and a second close fails with the
  // same message.
  EXPECT_FALSE(store->push(grey(32, 16, 1), 32, 16, 4));
  EXPECT_EQ(store->error(), "melt store is closed");
  const auto again = store->close_for_playback();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "melt store is closed");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(TimelapsePiecesTest, AStateThatCannotBeEncodedStopsTheStore) {
  RecordingReport report;
  auto store = MeltStore::open(dir_.path(), report, 1);
  ASSERT_TRUE(store);
  // 32 by 17 needs 1632 bytes and 1536 are given. The failed push must leave an error but no index
  // entry and no progress line.
  EXPECT_FALSE(store->push(grey(32, 16, 1), 32, 17, 1));  // the bytes are one row short
  ASSERT_TRUE(store->error());
  EXPECT_TRUE(store->index().empty());
  EXPECT_TRUE(report.lines.empty());
}

TEST_F(TimelapsePiecesTest, TheSweepTakesLeftoverStatesAndNothingElse) {
  std::ofstream(dir_ / melt_file_name(1)) << "left by a crash";
  std::ofstream(dir_ / "states-.bin") << "not a store's name";
  std::ofstream(dir_ / "notes.txt") << "someone's";
  fs::create_directory(dir_ / "states-2.bin");
  fs::create_symlink(dir_ / "notes.txt", dir_ / melt_file_name(3));

  sweep_melt_stores(dir_.path());
  EXPECT_FALSE(fs::exists(dir_ / melt_file_name(1)));
  // Asks about the link itself; exists would follow it to its target.
  EXPECT_FALSE(fs::is_symlink(dir_ / melt_file_name(3)));
  EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));  // a link's target stays
  EXPECT_TRUE(fs::exists(dir_ / "states-.bin"));
  EXPECT_TRUE(fs::is_directory(dir_ / "states-2.bin"));
  EXPECT_EQ(melt_file_name(1234), "states-1234.bin");
}

TEST_F(TimelapsePiecesTest, TheMeltFolderIsPrivate) {
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1), 0);
  // The variable is unset again before the first assertion that follows, so a failure there cannot
  // leave it set for later tests.
  const auto melt = melt_store_dir();
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(melt) << melt.error();
  EXPECT_EQ(*melt, dir_ / ("lumivane-" + std::to_string(::geteuid())) / "lumivane-melt");
  struct stat info {};
  ASSERT_EQ(::stat(melt->c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: access for the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(melt->parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The start-up's sweep finds this user's melt folder itself and makes none
// where there is none.
TEST_F(TimelapsePiecesTest, TheStartUpSweepEmptiesThisUsersMeltFolder) {
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1), 0);
  const fs::path melt = dir_ / ("lumivane-" + std::to_string(::geteuid())) / "lumivane-melt";
  sweep_melt_stores();
  // is_empty throws on a missing path, so this also needs the per-user folder to exist, with no
  // melt folder inside it.
  EXPECT_TRUE(fs::is_empty(dir_ / ("lumivane-" + std::to_string(::geteuid()))));
  fs::create_directories(melt);
  std::ofstream(melt / melt_file_name(7)) << "left by a crash";
  sweep_melt_stores();
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(fs::is_empty(melt));
}

// --- turns --------------------------------------------------------------------

TEST(VideoTurn, AnExportWaitsForTheOneBeforeIt) {
  VideoTurn first;
  VideoTurn second(first.ending());
  first.wait_for_previous();  // the first has nobody to wait for

  auto waiting = std::async(std::launch::async, [&] { second.wait_for_previous(); });
  // A timeout means the second turn is still blocked. A slow thread start gives the same answer,
  // so load on the machine cannot fail this check.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  first.end();
  // Returns only once the second turn has been let through; if end() released nobody, the test
  // would hang here.
  waiting.get();
}

TEST(VideoTurn, ATurnThatGoesEndsAndAMovedOneEndsOnce) {
  VideoTurn later((VideoTurn().ending()));
  later.wait_for_previous();  // returns: the earlier turn ended when it went

  VideoTurn moved;
  // Taken before the move, so it keeps watching the same turn after that has passed to another
  // object.
  const std::shared_future<void> ending = moved.ending();
  {
    VideoTurn taken(std::move(moved));
    EXPECT_EQ(ending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  // The turn ended when its new owner left the scope. The moved-from object is destroyed later, at
  // the end of the test, and must not end it again.
  EXPECT_EQ(ending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

}  // namespace timelapse_tests
}  // namespace lumivane::jobs
