// Dark frames and hot-pixel repair of stacking runs, through the dispatcher,
// on a synthetic series whose darks share the lights' hot pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/calibrate.hpp"
#include "core/hot_map.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/app/json_read.hpp"
#include "desktop/app/stack_job.hpp"
#include "desktop/app/testing/fixtures.hpp"
#include "desktop/app/testing/harness.hpp"
#include "desktop/jobs/calibration.hpp"
#include "desktop/jobs/dark_frames.hpp"
#include "desktop/jobs/testing/fixtures.hpp"

namespace lumivane::app {
namespace calibration_tests {

namespace fs = std::filesystem;
namespace sky = tools::skygen;
using testing::AppHarness;
using testing::decode_all;
using testing::events;
using testing::expect_one_terminal_last;
using testing::job_args;
using testing::lighten_of;
using testing::of_type;
using testing::PreparationHold;
using testing::status;
using testing::stored_rgb16;
using testing::wait_for_end;
using Paths = std::vector<std::string>;
using Samples = std::vector<std::uint16_t>;

constexpr std::uint32_t kWidth = 48;
constexpr std::uint32_t kHeight = 32;
constexpr std::uint32_t kLights = 4;
constexpr std::uint32_t kDarks = 5;

std::string start_args(const Paths& lights, const Paths& darks, bool self_hot,
                       std::uint64_t channel) {
  return testing::start_stack_args(lights, {darks, self_hot}, channel);
}

// --- the reference, from frames the test decodes itself ---------------------

class FramesInMemory final : public core::FrameSource {
 public:
  explicit FramesInMemory(std::vector<core::Frame> frames) : frames_(std::move(frames)) {
    for (const core::Frame& f : frames_) {
      core::ImageProbe probe;
      probe.width = f.width();
      probe.height = f.height();
      probes_.push_back(probe);
    }
  }
  std::uint64_t len() const override { return frames_.size(); }
  const core::ImageProbe& info(std::uint64_t i) const override { return probes_.at(i); }
  Result<core::Frame, std::string> load(std::uint64_t i) const override { return frames_.at(i); }

 private:
  std::vector<core::Frame> frames_;
  std::vector<core::ImageProbe> probes_;
};

// The per-sample median of an odd number of darks, by plain sorting.
Samples median_of(const std::vector<core::Frame>& darks) {
  Samples out(darks.front().rgb().size());
  Samples values(darks.size());
  for (std::size_t s = 0; s < out.size(); ++s) {
    for (std::size_t d = 0; d < darks.size(); ++d) values[d] = darks[d].rgb()[s];
    std::sort(values.begin(), values.end());
    out[s] = values[values.size() / 2];
  }
  return out;
}

std::uint16_t brightest_neighbour(const Samples& rgb, std::uint32_t x, std::uint32_t y,
                                  std::size_t channel) {
  std::uint16_t brightest = 0;
  for (std::uint32_t ny = y == 0 ? 0 : y - 1; ny <= std::min(y + 1, kHeight - 1); ++ny) {
    for (std::uint32_t nx = x == 0 ? 0 : x - 1; nx <= std::min(x + 1, kWidth - 1); ++nx) {
      if (nx == x && ny == y) continue;
      brightest = std::max(brightest, rgb[(std::size_t{ny} * kWidth + nx) * 3 + channel]);
    }
  }
  return brightest;
}

// --- fixture ----------------------------------------------------------------

class CalibrationRun : public ::testing::Test {
 protected:
  static sky::SkyModel model(std::uint32_t width, std::uint32_t height) {
    sky::SkyParams params = jobs::testing::raw_sky(width, height, kLights);
    params.hot_pixels = 6;
    return jobs::testing::make_sky(params);
  }

  // Lights and darks as 16-bit TIFF, so decoding is exact.
  Paths write(const std::string& stem, std::uint32_t count, bool darks,
              std::uint32_t width = kWidth, std::uint32_t height = kHeight,
              sky::FileFormat format = sky::FileFormat::Tiff16) {
    const sky::SkyModel sky_model = model(width, height);
    const auto frame = [&](std::uint32_t i) {
      sky::Image16 image;
      if (darks) {
        sky_model.render_dark_into(i, image);
      } else {
        sky_model.render_into(i, image);
      }
      return image;
    };
    return jobs::testing::write_series(dir_.path(), stem, count, frame, {format});
  }

  const core::testing::TempDir dir_;
};

// --- tests ------------------------------------------------------------------

TEST_F(CalibrationRun, TheStackWithDarksEqualsTheReferenceAndLosesItsHotPixels) {
  const Paths lights = write("l", kLights, false);
  const Paths darks = write("d", kDarks, true);
  const std::vector<core::Frame> light_frames = decode_all(lights);
  std::vector<core::Frame> dark_frames = decode_all(darks);
  const Samples median = median_of(dark_frames);

  core::RunFlags flags;
  const auto calibration = core::hot_map_from_darks(FramesInMemory(std::move(dark_frames)), flags);
  ASSERT_TRUE(calibration);
  EXPECT_EQ(calibration->master_dark, median);
  std::vector<core::Frame> calibrated = light_frames;
  for (core::Frame& f : calibrated) ASSERT_TRUE(core::calibrate_frame(f, *calibration));

  AppHarness app;
  const std::uint64_t decoded = jobs::dark_frames_decoded();
  ASSERT_TRUE(app.invoke("start_stack", start_args(lights, darks, false, 1)).ok);
  const auto all = events(app, 1);
  expect_one_terminal_last(all);
  EXPECT_EQ(all.front(), status("master_dark", kDarks));
  EXPECT_EQ(of_type(all, "status").size(), 1u);
  EXPECT_EQ(of_type(all, "done").size(), 1u);
  // Every dark fits the cache, so each is decoded once for all bands.
  EXPECT_EQ(jobs::dark_frames_decoded() - decoded, kDarks);

  const Samples result = stored_rgb16(app, 1);
  EXPECT_EQ(result, lighten_of(calibrated));

  // The hot pixels of the camera are found and repaired.
  const Samples plain = lighten_of(light_frames);
  std::size_t stood_out = 0;
  const sky::SkyModel camera = model(kWidth, kHeight);
  const auto& hot = camera.truth().hot_pixels;
  ASSERT_EQ(hot.size(), 6u);
  for (const sky::HotPixel& h : hot) {
    SCOPED_TRACE(std::to_string(h.x) + "," + std::to_string(h.y));
    const std::uint32_t pixel = h.y * kWidth + h.x;
    EXPECT_TRUE(
        std::binary_search(calibration->hot_pixels.begin(), calibration->hot_pixels.end(), pixel));
    // No brighter than its neighbours but for the sky's noise (the camera's
    // hot pixels lie 17500 or more above the sky); one inside a star's trail
    // keeps the trail's level.
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_LE(result[pixel * 3 + c], brightest_neighbour(result, h.x, h.y, c) + 1000);
    }
    if (plain[pixel * 3] > brightest_neighbour(plain, h.x, h.y, 0)) ++stood_out;
  }
  // Without the darks most of them stand out.
  EXPECT_GE(stood_out, hot.size() / 2);
}

TEST_F(CalibrationRun, UnchangedDarksComeFromTheCacheAndATouchedOneRebuilds) {
  const Paths lights = write("l", kLights, false);
  const Paths darks = write("d", kDarks, true);
  AppHarness app;
  ASSERT_TRUE(app.invoke("start_stack", start_args(lights, darks, false, 1)).ok);
  const Samples first = stored_rgb16(app, 1);
  ASSERT_FALSE(first.empty());

  // A new job with the same darks: no status, no dark decoded, same stack.
  std::uint64_t decoded = jobs::dark_frames_decoded();
  ASSERT_TRUE(app.invoke("start_stack", start_args(lights, darks, false, 2)).ok);
  auto all = events(app, 2);
  expect_one_terminal_last(all);
  EXPECT_TRUE(of_type(all, "status").empty());
  EXPECT_EQ(jobs::dark_frames_decoded(), decoded);
  EXPECT_EQ(stored_rgb16(app, 2), first);

  fs::last_write_time(darks[2], fs::last_write_time(darks[2]) + std::chrono::seconds(2));
  ASSERT_TRUE(app.invoke("start_stack", start_args(lights, darks, false, 3)).ok);
  all = events(app, 3);
  expect_one_terminal_last(all);
  EXPECT_EQ(of_type(all, "status"), std::vector<Json>{status("master_dark", kDarks)});
  EXPECT_EQ(jobs::dark_frames_decoded() - decoded, kDarks);
  EXPECT_EQ(stored_rgb16(app, 3), first);
}

TEST_F(CalibrationRun, ACancelWhileTheMasterDarkIsBuiltEndsTheRunCancelled) {
  const Paths lights = write("l", kLights, false);
  const Paths darks = write("d", kDarks, true);
  AppHarness app(AppHarness::PoolKind::Threads);
  const std::uint64_t decoded = jobs::dark_frames_decoded();
  {
    // The run looks its darks up in the held cache, so the cancel comes
    // before the master dark is built.
    PreparationHold hold(app);
    ASSERT_EQ(app.invoke("start_stack", start_args(lights, darks, false, 1)).body, "1");
    ASSERT_TRUE(app.invoke("cancel_stack", job_args(1)).ok);
  }
  const auto all = wait_for_end(app, 1);
  expect_one_terminal_last(all);
  EXPECT_EQ(all, (std::vector<Json>{status("master_dark", kDarks), Json{{"type", "cancelled"}}}));
  EXPECT_EQ(jobs::dark_frames_decoded(), decoded);
  EXPECT_TRUE(stored_rgb16(app, 1).empty());
  EXPECT_EQ(app.state().job_states->lock()->at(1)->remaining.size(), kLights);
  EXPECT_FALSE(app.state().job_states->lock()->at(1)->calibration);
  EXPECT_FALSE(app.state().stack_cancels->lock()->contains(1));
  EXPECT_EQ(*app.state().calibration_cache->lock(), nullptr);
}

TEST_F(CalibrationRun, FramesOfAnotherSizeThanTheDarksFail) {
  const Paths lights = write("l", kLights, false);
  const Paths small_darks = write("s", kDarks, true, 40, 24);
  AppHarness app;

  // Darks of another camera or mode stop the run before any frame.
  ASSERT_TRUE(app.invoke("start_stack", start_args(lights, small_darks, false, 1)).ok);
  auto all = events(app, 1);
  expect_one_terminal_last(all);
  EXPECT_EQ(all.back(),
            (Json{{"type", "failed"},
                  {"message",
                   "master dark: darks are 40x24, lights are 48x32 — another camera or mode"}}));
  EXPECT_TRUE(stored_rgb16(app, 1).empty());

  // One light turned by a quarter among lights that fit: that light alone
  // is skipped with the calibration's size text.
  Paths mixed = lights;
  mixed.insert(mixed.begin() + 1, write("t", 1, false, kHeight, kWidth).front());
  ASSERT_TRUE(app.invoke("start_stack", start_args(mixed, write("d", kDarks, true), false, 2)).ok);
  all = events(app, 2);
  expect_one_terminal_last(all);
  const std::string reason = core::skip_reason_text(
      core::LoadFailed{"calibration size (48, 32) does not match frame (32, 48)"});
  EXPECT_EQ(of_type(all, "skipped"),
            (std::vector<Json>{Json{{"type", "skipped"}, {"index", 1}, {"reason", reason}}}));
  EXPECT_EQ(of_type(all, "done").front()["stacked"], kLights);
}

// Raw lights are calibrated on the mosaic: a hot map of the lights
// themselves, or a master dark of raw darks. Either is announced once and
// then taken from the cache.
TEST_F(CalibrationRun, RawCalibrationsAreAnnouncedOnceThenCached) {
  const Paths lights = write("l", 3, false, kWidth, kHeight, sky::FileFormat::Dng);
  const Paths darks = write("d", 3, true, kWidth, kHeight, sky::FileFormat::Dng);
  struct Case {
    const char* name;
    Paths darks;
    bool self_hot;
    Json status;
  };
  const Case cases[] = {
      {"hot map of the lights", {}, true, status("hot_map", 3)},
      {"master dark of raw darks", darks, false, status("master_dark", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    ASSERT_TRUE(app.invoke("start_stack", start_args(lights, c.darks, c.self_hot, 1)).ok);
    auto all = events(app, 1);
    expect_one_terminal_last(all);
    EXPECT_EQ(of_type(all, "status"), std::vector<Json>{c.status});
    EXPECT_EQ(all.front(), c.status);
    ASSERT_EQ(all.back()["type"], "done") << all.back().dump();
    const Samples first = stored_rgb16(app, 1);

    ASSERT_TRUE(app.invoke("start_stack", start_args(lights, c.darks, c.self_hot, 2)).ok);
    all = events(app, 2);
    expect_one_terminal_last(all);
    EXPECT_TRUE(of_type(all, "status").empty());
    EXPECT_EQ(stored_rgb16(app, 2), first);
  }
}

TEST_F(CalibrationRun, StillLightsCannotBeRepairedWithoutDarks) {
  AppHarness app;
  ASSERT_TRUE(app.invoke("start_stack", start_args(write("j", 2, false), {}, true, 1)).ok);
  EXPECT_EQ(events(app, 1),
            (std::vector<Json>{Json{
                {"type", "failed"},
                {"message", "hot map: raw lights only — darkless hot repair needs the mosaic"}}}));
}

}  // namespace calibration_tests
}  // namespace lumivane::app
