// One run of a stacking job against recording reports and records: what it
// tells the page, what it keeps, and in which order, on every way out.

#include "desktop/jobs/stack_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/support/invariant.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/jobs/testing/fixtures.hpp"

namespace lumivane::jobs {
namespace stack_job_tests {

namespace sky = tools::skygen;
using Log = std::vector<std::string>;

constexpr std::uint32_t kWidth = 24;
constexpr std::uint32_t kHeight = 16;
constexpr std::uint32_t kRawWidth = 32;
constexpr std::uint32_t kRawHeight = 24;

// Reports and records in one log, so their order shows. Progress and live
// previews are counted rather than logged: their number depends on timing.
class Recorder final : public StackReport, public StackRecords {
 public:
  Log log;
  std::uint64_t progress_reports = 0;
  std::uint64_t last_done = 0;
  std::shared_ptr<const core::StackResult> stored;
  std::optional<std::uint64_t> skip_total = 0;  ///< nothing: the job was superseded
  bool poisoned_look = false;

  void status(std::string_view phase, std::uint64_t count) override {
    log.push_back("status " + std::string(phase) + " " + std::to_string(count));
  }
  void progress(std::uint64_t done, std::uint64_t total, std::uint32_t) override {
    ++progress_reports;
    last_done = done;
    EXPECT_LE(done, total);
  }
  void preview_ready(std::uint64_t) override {}
  void skipped(std::uint64_t index, std::string reason) override {
    log.push_back("skipped " + std::to_string(index) + " " + reason);
  }
  void done(const StackSummary& s) override {
    log.push_back("done " + std::to_string(s.stacked) + " skipped " + std::to_string(s.skipped) +
                  (s.cancelled ? " cancelled" : ""));
  }
  void cancelled() override { log.push_back("cancelled"); }
  void failed(const std::string& message) override { log.push_back("failed " + message); }

  void keep_calibration(const Calibration&) override { log.push_back("keep calibration"); }
  std::optional<std::uint64_t> store_result(std::shared_ptr<const core::StackResult> result,
                                            const std::vector<bool>& processed,
                                            std::uint64_t run_skips) override {
    std::string marks;
    for (const bool p : processed) marks += p ? '1' : '0';
    log.push_back("store " + std::to_string(result->frames_stacked) + " [" + marks + "] +" +
                  std::to_string(run_skips));
    if (!skip_total) return std::nullopt;
    stored = std::move(result);
    *skip_total += run_skips;
    return skip_total;
  }
  void render_preview() override { log.push_back("render preview"); }
  std::shared_ptr<const core::LookLuts> look() override {
    invariant(!poisoned_look, "poisoned lock: another task failed inside");
    return nullptr;
  }
  std::uint64_t store_preview(std::shared_ptr<const std::vector<std::uint8_t>>,
                              std::uint64_t after) override {
    return after + 1;
  }
  void release_flags() override { log.push_back("release flags"); }
};

class StackJobRun : public ::testing::Test {
 protected:
  // Of TIFF files, or of camera-raw files (of a raw sensor's least size).
  StackRun first_run(std::uint32_t frames, sky::FileFormat format = sky::FileFormat::Tiff16) {
    const bool raw = format == sky::FileFormat::Dng;
    const sky::SkyModel model = testing::make_sky(
        testing::raw_sky(raw ? kRawWidth : kWidth, raw ? kRawHeight : kHeight, frames));
    StackRun run;
    run.paths = testing::write_series(dir_.path(), "f", frames,
                                      [&](std::uint32_t i) { return model.render(i); }, {format});
    for (std::uint64_t i = 0; i < frames; ++i) run.remaining.push_back(i);
    run.flags = std::make_shared<core::RunFlags>();
    run.calibration_cache = std::make_shared<CalibrationCell>();
    run.total = frames;
    return run;
  }

  // A result of `frames` stacked frames to continue from.
  std::shared_ptr<const core::StackResult> stacked(std::uint32_t frames) {
    Recorder recorder;
    stack_job_task(first_run(frames), recorder, recorder);
    EXPECT_NE(recorder.stored, nullptr);
    return recorder.stored;
  }

  const core::testing::TempDir dir_;
};

TEST_F(StackJobRun, AFirstRunStoresRendersReleasesThenSaysDone) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> skip_total;
    std::uint64_t skipped_before;
    Log log;
  };
  const Case cases[] = {
      {"the current job",
       5,
       5,
       {"store 3 [111] +0", "render preview", "release flags", "done 3 skipped 5"}},
      // A newer job replaced this one: nothing is rendered, and the skips
      // are the run's own count.
      {"a superseded job",
       std::nullopt,
       2,
       {"store 3 [111] +0", "release flags", "done 3 skipped 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.skip_total = c.skip_total;
    StackRun run = first_run(3);
    run.skipped_before = c.skipped_before;
    stack_job_task(std::move(run), recorder, recorder);
    EXPECT_EQ(recorder.log, c.log);
    EXPECT_EQ(recorder.progress_reports, 3u);
    EXPECT_EQ(recorder.last_done, 3u);
  }
}

TEST_F(StackJobRun, AResumedRunCountsOnFromTheEarlierResult) {
  Recorder recorder;
  StackRun run = first_run(4);
  run.resume = stacked(2);
  run.base = 2;
  run.remaining = {2, 3};
  stack_job_task(std::move(run), recorder, recorder);
  EXPECT_EQ(recorder.log,
            (Log{"store 4 [0011] +0", "render preview", "release flags", "done 4 skipped 0"}));
  EXPECT_EQ(recorder.last_done, 4u);
}

TEST_F(StackJobRun, EveryFailurePutsTheEarlierResultBackBeforeItsLastReport) {
  struct Case {
    const char* name;
    bool cancel;
    bool poison_look;
    const char* last;
    const char* log;
  };
  const Case cases[] = {
      // Stopped before it began: the engine refuses to start.
      {"cancelled", true, false, "cancelled", ""},
      // Thrown from inside the engine, through its first live preview.
      {"a broken invariant", false, true, "failed poisoned lock: another task failed inside",
       "lumivane: stack job: poisoned lock: another task failed inside\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.poisoned_look = c.poison_look;
    StackRun run = first_run(3);
    const std::shared_ptr<const core::StackResult> earlier = stacked(1);
    run.resume = earlier;
    run.base = 1;
    run.remaining = {1, 2};
    if (c.cancel) run.flags->cancel();
    ::testing::internal::CaptureStderr();
    stack_job_task(std::move(run), recorder, recorder);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    EXPECT_EQ(recorder.log, (Log{"store 1 [] +0", "release flags", c.last}));
    EXPECT_EQ(recorder.stored, earlier);
  }
}

// A camera-raw worker that stops answering (stopped, or spinning as LibRaw
// looping on a file) while the run probes its files or loads them: a Stop
// ends the run instead of waiting for it for good.
TEST_F(StackJobRun, AStopEndsARunWhoseRawWorkerStoppedAnswering) {
  for (const char* stall : {"open:stop", "open:spin", "unpack:stop", "unpack:spin"}) {
    SCOPED_TRACE(stall);
    StackRun run = first_run(3, sky::FileFormat::Dng);
    ::setenv("LUMIVANE_RAW_TEST_STALL", stall, 1);
    std::thread stop([flags = run.flags] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      flags->cancel();
    });
    Recorder recorder;
    stack_job_task(std::move(run), recorder, recorder);
    stop.join();
    ::unsetenv("LUMIVANE_RAW_TEST_STALL");
    // Its last word is the Stop's (before any frame, that of a cancelled
    // engine), not a hang.
    ASSERT_FALSE(recorder.log.empty());
    EXPECT_NE(recorder.log.back().find("cancelled"), std::string::npos) << recorder.log.back();
  }
}

TEST_F(StackJobRun, AFailedPreparationReportsWhyUnlessItWasCancelled) {
  struct Case {
    const char* name;
    bool cancel;
    const char* last;
  };
  const Case cases[] = {
      {"a missing dark", false, "failed "},
      {"a cancel during the preparation", true, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    StackRun run = first_run(2);
    run.darks = {(dir_ / "no-such-dark.tif").string()};
    if (c.cancel) run.flags->cancel();
    stack_job_task(std::move(run), recorder, recorder);
    ASSERT_FALSE(recorder.log.empty());
    EXPECT_TRUE(recorder.log.back().starts_with(c.last)) << recorder.log.back();
    EXPECT_EQ(recorder.log[recorder.log.size() - 2], "release flags");
    EXPECT_EQ(recorder.stored, nullptr);
  }
}

TEST_F(StackJobRun, TrailRemovalAnnouncesTheFramesToCleanAndLogsThemByJobFrame) {
  const core::Segment trail{2, 3, 20, 12, 3, false};
  const core::Stroke stroke{{{2, 3}, {20, 12}}, 4};
  using Segments = std::vector<std::vector<core::Segment>>;
  struct Case {
    const char* name;
    Segments frame_segments;
    std::vector<core::Stroke> strokes;
    std::vector<std::uint64_t> remaining;
    std::optional<std::uint64_t> trails;                         // the count announced, if any
    std::map<std::uint64_t, std::vector<std::uint64_t>> logged;  // frame → neighbours
  };
  const Case cases[] = {
      {"no trail removal", {}, {}, {0, 1, 2}, std::nullopt, {}},
      {"no segment in any frame", {{}, {}, {}}, {}, {0, 1, 2}, std::nullopt, {}},
      {"segments in one frame", {{}, {trail}, {}}, {}, {0, 1, 2}, 1, {{1, {0, 2}}}},
      // A later run sees only the frames left, by job frame index.
      {"the frames left", {{trail}, {trail}, {trail}}, {}, {0, 2}, 2, {{0, {2}}, {2, {0}}}},
      // Every frame of the run goes through the brush's search.
      {"brush strokes", {{}, {}, {}}, {stroke}, {1, 2}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    StackRun run = first_run(3);
    run.frame_segments = c.frame_segments;
    run.trail_brush_strokes = c.strokes;
    run.remaining = c.remaining;
    const std::shared_ptr<RemovalLog> log = run.removal_log;
    stack_job_task(std::move(run), recorder, recorder);
    const bool announced = !recorder.log.empty() && recorder.log.front().starts_with("status");
    EXPECT_EQ(announced, c.trails.has_value());
    if (c.trails) {
      EXPECT_EQ(recorder.log.front(), "status streaks " + std::to_string(*c.trails));
    }
    EXPECT_EQ(recorder.log.back(), "done " + std::to_string(c.remaining.size()) + " skipped 0");
    if (!c.strokes.empty()) continue;  // what the brush finds depends on the sky
    std::map<std::uint64_t, std::vector<std::uint64_t>> logged;
    for (const auto& [frame, record] : *log->lock()) logged[frame] = record.neighbours;
    EXPECT_EQ(logged, c.logged);
  }
}

}  // namespace stack_job_tests
}  // namespace lumivane::jobs
