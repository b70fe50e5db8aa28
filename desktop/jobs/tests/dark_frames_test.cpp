/*
 * Checks how dark frames are read and kept: the capacity calculation, the cache that wraps another
 * frame source, and the source that reads darks from files. The cache tests wrap an in-memory
 * source that counts loads per dark, then compare those counts with what keeping the first two
 * darks should cost. Pixel values are computed from the dark's index, so a frame handed out under
 * the wrong index is noticed. The file test writes one rotated TIFF and reads it back under two
 * orientation codes.
 */
#include "desktop/jobs/dark_frames.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/hot_map.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/jobs/decode.hpp"
#include "formats/read.hpp"
#include "tools/skygen/skygen.hpp"
#include "tools/skygen/writers.hpp"

namespace lumivane::jobs {
namespace dark_frames_tests {

namespace fs = std::filesystem;
namespace sky = tools::skygen;

constexpr std::uint32_t kWidth = 8;
// Forty rows split into bands of 16, 16 and 8, so a dark that is not kept is loaded three times by
// the banded median.
constexpr std::uint32_t kHeight = 40;

// The same index gives the same pixels each time, so a test can rebuild the expected frame instead
// of storing it. Sample 1 of dark 1 is 131 + 977 = 1108; the remainder keeps values below 4096.
core::Frame dark_frame(std::uint64_t index) {
  std::vector<std::uint16_t> rgb(std::size_t{kWidth} * kHeight * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    rgb[i] = static_cast<std::uint16_t>((i * 131 + index * 977) % 4096);
  }
  return core::Frame(std::move(rgb), kWidth, kHeight, core::SourceFormat::Tiff);
}

// Darks in memory that count how often each is loaded; the first
// `failures` loads of dark 0 fail.
class CountingDarks final : public core::FrameSource {
 public:
  // The counters are sized once here, because atomics cannot be moved if the vector has to grow.
  explicit CountingDarks(std::uint64_t count, int failures = 0)
      : loads_(count), failures_(failures) {
    for (std::uint64_t i = 0; i < count; ++i) {
      core::ImageProbe probe;
      probe.width = kWidth;
      probe.height = kHeight;
      probes_.push_back(probe);
    }
  }
  std::uint64_t len() const override { return probes_.size(); }
  const core::ImageProbe& info(std::uint64_t index) const override { return probes_.at(index); }
  Result<core::Frame, std::string> load(std::uint64_t index) const override {
    // Counted before the failure check, so failed loads show up in the totals too.
    loads_.at(index).fetch_add(1);
    // fetch_sub returns the old value: with one failure set, the first load of dark 0 sees 1 and
    // fails, the next sees 0 and succeeds. Other darks do not use up failures.
    if (index == 0 && failures_.fetch_sub(1) > 0) return err(std::string("not yet"));
    return dark_frame(index);
  }
  std::vector<std::uint64_t> loads() const {
    std::vector<std::uint64_t> out;
    for (const auto& n : loads_) out.push_back(n.load());
    return out;
  }

 private:
  std::vector<core::ImageProbe> probes_;
  // Mutable because load is const, and atomic because the concurrency test calls it from several
  // threads.
  mutable std::vector<std::atomic<std::uint64_t>> loads_;
  mutable std::atomic<int> failures_;
};

TEST(DarkCacheCapacity, FillsTheBudgetWithAtLeastOneFrame) {
  struct Case {
    std::uint32_t width, height;
    std::uint64_t capacity;
  };
  // The budget is 536,870,912 bytes at 6 bytes a pixel. A 6000x4000 dark takes 144,000,000, so
  // three fit; a 10000x10000 one takes 600,000,000 and is raised to one. A size of zero must not
  // divide by zero, and the last row's byte count does not fit in 64 bits yet must still give one.
  const Case cases[] = {
      {6000, 4000, 3},
      {1, 1, 536870912 / 6},
      {0, 0, 536870912},
      {10000, 10000, 1},
      {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(dark_cache_capacity(c.width, c.height), c.capacity);
  }
}

TEST(DarkFrameCache, KeepsTheFirstDarksSoTheBandedMedianDecodesThemOnce) {
  // 16 rows per band: three bands of five darks.
  const std::uint64_t budget = 5 * kWidth * 3 * 2 * 16;
  core::RunFlags flags;
  auto inner = std::make_unique<CountingDarks>(5);
  // Taken before the move: ownership passes to the cache but the object stays where it is, so the
  // counts can be read while the cache lives.
  const CountingDarks& counted = *inner;
  const DarkFrameCache cache(std::move(inner), 2);
  const auto cached = core::build_hot_map(cache, flags, budget);
  ASSERT_TRUE(cached) << cached.error().text();
  // Darks 0 and 1 fill the two places and are loaded once; the other three are loaded again for
  // each of the three bands.
  EXPECT_EQ(counted.loads(), (std::vector<std::uint64_t>{1, 1, 3, 3, 3}));

  // The same median without the cache, to show that caching changes the number of loads and not
  // the result.
  const CountingDarks plain(5);
  const auto direct = core::build_hot_map(plain, flags, budget);
  ASSERT_TRUE(direct);
  EXPECT_EQ(cached->master_dark, direct->master_dark);
  EXPECT_EQ(cached->hot_pixels, direct->hot_pixels);
}

TEST(DarkFrameCache, KeepsNothingOfAFailedLoad) {
  auto inner = std::make_unique<CountingDarks>(2, 1);
  const CountingDarks& counted = *inner;
  const DarkFrameCache cache(std::move(inner), 2);
  EXPECT_EQ(cache.load(0).error(), "not yet");
  for (int i = 0; i < 3; ++i) {
    const auto frame = cache.load(0);
    ASSERT_TRUE(frame);
    const core::Frame expected = dark_frame(0);
    EXPECT_TRUE(std::equal(frame->rgb().begin(), frame->rgb().end(), expected.rgb().begin()));
  }
  // Dark 0 was loaded twice, once failing and once succeeding; the last two rounds came from the
  // cache.
  EXPECT_EQ(counted.loads(), (std::vector<std::uint64_t>{2, 0}));
}

TEST(DarkFrameCache, ConcurrentLoadsAllGetTheirFrame) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  auto inner = std::make_unique<CountingDarks>(4);
  const CountingDarks& counted = *inner;
  const DarkFrameCache cache(std::move(inner), 2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        for (std::uint64_t i = 0; i < 4; ++i) {
          const auto frame = cache.load(i);
          const core::Frame expected = dark_frame(i);
          if (!frame ||
              !std::equal(frame->rgb().begin(), frame->rgb().end(), expected.rgb().begin())) {
            ++wrong;
          }
        }
      }
    });
  }
  // The threads hold references to locals and update the counts, so they must end before anything
  // is read or destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto loads = counted.loads();
  // A kept dark is decoded at most once per thread that raced for it.
  EXPECT_LE(loads[0], std::uint64_t{kThreads});
  EXPECT_LE(loads[1], std::uint64_t{kThreads});
  // Past the capacity of two, each request reaches the source: 4 threads * 5 rounds = 20 loads.
  EXPECT_EQ(loads[2], std::uint64_t{kThreads * kRounds});
  EXPECT_EQ(loads[3], std::uint64_t{kThreads * kRounds});
}

TEST(DarkFileSource, ReadsEveryDarkTurnedByTheLightsCodeNotItsOwn) {
  const core::testing::TempDir dir;
  sky::Image16 upright{4, 6, {}};
  // Each sample has its own value, so a wrong turn cannot go unnoticed.
  for (std::size_t i = 0; i < 4 * 6 * 3; ++i) upright.rgb.push_back(static_cast<std::uint16_t>(i));
  sky::CaptureData turned;
  turned.orientation = 6;  // stored 6 × 4
  const fs::path path = dir / "dark.tif";
  ASSERT_TRUE(sky::write_image(path, upright, turned, sky::WriteOptions{sky::FileFormat::Tiff16}));
  const fs::path missing = dir / "missing.tif";

  const sky::Image16 stored = sky::stored_view(upright, 6);
  struct Case {
    formats::Orientation code;
    const sky::Image16& expected;
  };
  // Under Identity the pixels come back as stored, 6x4, although the file carries orientation 6.
  // Rotate90 gives the upright 4x6 picture.
  const Case cases[] = {{formats::Orientation::Identity, stored},
                        {formats::Orientation::Rotate90, upright}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const DarkFileSource source({unreadable_probe(path), unreadable_probe(missing)}, c.code);
    const std::uint64_t before = dark_frames_decoded();
    const auto frame = source.load(0);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->width(), c.expected.width);
    EXPECT_EQ(frame->height(), c.expected.height);
    EXPECT_TRUE(std::equal(frame->rgb().begin(), frame->rgb().end(), c.expected.rgb.begin()));
    EXPECT_EQ(source.load(1).error(), formats::load_frame_oriented(missing, c.code).error().text());
    // One good load and one failed load add two, so a dark that cannot be read is counted as well.
    EXPECT_EQ(dark_frames_decoded(), before + 2);
  }
}

}  // namespace dark_frames_tests
}  // namespace lumivane::jobs
