// Loader threads, the pool and the thumbnail threads decode raw files at
// once; each decode keeps to its own decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/support/parallel.hpp"
#include "raw/pipeline.hpp"
#include "raw/probe.hpp"
#include "raw/tests/dng_fixture.hpp"

namespace lumivane::raw {
namespace threads_tests {

class RawThreads : public testing::DngFolder {};

TEST_F(RawThreads, ConcurrentDecodesMatchSerialOnes) {
  std::vector<std::filesystem::path> paths;
  for (std::uint16_t i = 0; i < 4; ++i) {
    testing::dng::DngImage image = flat(40, 30, static_cast<std::uint16_t>(1000 + 900 * i));
    image.orientation = static_cast<std::uint16_t>(1 + 2 * i);
    image.preview = testing::numbered_preview(16, 12);
    paths.push_back(write("frame" + std::to_string(i) + ".dng", image));
  }
  std::vector<std::vector<std::uint16_t>> serial;
  for (const auto& p : paths) {
    auto frame = decode_raw_frame(p);
    ASSERT_TRUE(frame) << frame.error().text();
    serial.emplace_back(frame->rgb().begin(), frame->rgb().end());
  }
  std::vector<std::vector<std::uint16_t>> parallel(paths.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        auto frame = decode_raw_frame(paths[i]);
        auto probe = probe_raw(paths[i]);
        auto thumb = raw_thumbnail(paths[i]);
        if (!frame || !probe || !thumb) return;
        parallel[i].assign(frame->rgb().begin(), frame->rgb().end());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(parallel, serial);
}

// Decodes started from pool tasks (as a video's frames are rendered): a
// thread that waits for its own development's rows on the pool must not
// take up another file's decode there, which would wait for it.
TEST_F(RawThreads, DecodesFromPoolTasksAllEnd) {
  std::vector<std::filesystem::path> paths;
  for (std::uint16_t i = 0; i < 4; ++i) {
    // Tall enough for the development to split its rows over the pool.
    paths.push_back(write("tall" + std::to_string(i) + ".dng",
                          flat(48, 640, static_cast<std::uint16_t>(800 + 500 * i))));
  }
  std::vector<std::vector<std::uint16_t>> serial;
  for (const auto& p : paths) {
    auto frame = decode_raw_frame(p);
    ASSERT_TRUE(frame) << frame.error().text();
    serial.emplace_back(frame->rgb().begin(), frame->rgb().end());
  }
  // More decodes than pool threads, so that some wait as tasks to be taken.
  constexpr std::size_t kDecodes = 40;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::vector<std::uint16_t>> pooled(kDecodes);
    parallel_rows(kDecodes, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        auto frame = decode_raw_frame(paths[i % paths.size()]);
        if (frame) pooled[i].assign(frame->rgb().begin(), frame->rgb().end());
      }
    });
    for (std::size_t i = 0; i < kDecodes; ++i) EXPECT_EQ(pooled[i], serial[i % paths.size()]) << i;
  }
}

}  // namespace threads_tests
}  // namespace lumivane::raw
