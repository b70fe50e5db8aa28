/*
 * Runs analyze_frames through the dispatcher on small synthetic skies and checks both of its
 * outputs: the messages on the caller's channel and the results kept in the app state. The command
 * itself answers null at once, so a test calls wait_idle before it reads either. A later
 * reevaluate_qa grades the stored measurements again without a new run, and is refused while none
 * are stored. The cases cover a full series, an empty one, a frame that cannot be decoded, a
 * poisoned result cell and a cancel with nothing running.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tests/test_files.hpp"
#include "desktop/app/json_read.hpp"
#include "desktop/app/state.hpp"
#include "desktop/app/testing/harness.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/jobs/testing/fixtures.hpp"

namespace lumivane::app {
namespace analysis_tests {

using testing::ok;
using testing::rejected;

namespace fs = std::filesystem;
namespace sky = tools::skygen;
using testing::AppHarness;

constexpr const char* kNoAnalysis = "no analysis has been run yet";

// The channel number passed here is the one a test later gives to channels().channel() to read the
// run's messages.
std::string analyze_args(const std::vector<std::string>& paths, float sensitivity, bool with_trails,
                         std::uint64_t channel) {
  Json args{{"paths", paths},
            {"sensitivity", sensitivity},
            {"withStreaks", with_trails},
            {"onEvent", testing::channel_arg(channel)}};
  return args.dump();
}

std::string sensitivity_args(float sensitivity) {
  return Json{{"sensitivity", sensitivity}}.dump();
}

class AnalyzeFrames : public ::testing::TestWithParam<AppHarness::PoolKind> {
 protected:
  std::vector<std::string> series(std::uint32_t count) {
    sky::SkyParams p;
    p.width = 320;
    p.height = 240;
    p.frames = count;
    const sky::SkyModel model = jobs::testing::make_sky(p);
    return jobs::testing::write_series(dir_, "f", count,
                                       [&](std::uint32_t i) { return model.render(i); });
  }

  // A folder of each run's own: runs of one test in two processes must not
  // remove each other's frames.
  core::testing::TempDir tmp_;
  // Members are initialised in the order they are declared, so tmp_ has to stay above dir_.
  fs::path dir_ = tmp_.path();
};

// With the sensitivity of the run itself, the regrade must reproduce the rows of qaDone exactly;
// any other value could change flags or scores.
TEST_P(AnalyzeFrames, RunsTheSeriesAndRegradesWhatItStored) {
  AppHarness app(GetParam());
  EXPECT_EQ(app.invoke("reevaluate_qa", sensitivity_args(1)), rejected(kNoAnalysis));

  const auto paths = series(4);
  EXPECT_EQ(app.invoke("analyze_frames", analyze_args(paths, 1.5f, false, 3)), ok("null"));
  app.wait_idle();
  const std::vector<std::string> messages = app.channels().channel(3)->messages();
  // One qaProgress per frame, then the stage and the final message: 4 frames give 6 messages.
  ASSERT_EQ(messages.size(), paths.size() + 2);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Json m = Json::parse(messages[i]);
    EXPECT_EQ(m["type"], "qaProgress");
    EXPECT_EQ(m["total"], paths.size());
  }
  // Compared as raw text, so the order of the keys counts too.
  EXPECT_EQ(messages[paths.size()], R"({"type":"qaStage","stage":"tracks"})");
  const Json done = Json::parse(messages.back());
  ASSERT_EQ(done["type"], "qaDone");
  ASSERT_EQ(done["results"].size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(done["results"][i]["path"], paths[i]);
    EXPECT_GT(done["results"][i]["star_count"].get<std::uint64_t>(), 0u);
  }

  const platform::Reply again = app.invoke("reevaluate_qa", sensitivity_args(1.5f));
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(Json::parse(again.body), done["results"]);
  ASSERT_NE(*app.state().trail_analysis->lock(), nullptr);
  ASSERT_NE(*app.state().star_rows->lock(), nullptr);
  EXPECT_EQ((*app.state().trail_analysis->lock())->paths, paths);
}

// With no frames there is no qaProgress at all, but the closing two messages still come.
TEST_P(AnalyzeFrames, AnEmptySeriesStillEndsWithAStageAndNoRows) {
  AppHarness app(GetParam());
  EXPECT_EQ(app.invoke("analyze_frames", analyze_args({}, 1, true, 4)), ok("null"));
  app.wait_idle();
  EXPECT_EQ(app.channels().channel(4)->messages(),
            (std::vector<std::string>{R"({"type":"qaStage","stage":"tracks"})",
                                      R"({"type":"qaDone","results":[]})"}));
  // An empty result is still a stored analysis, so the regrade answers an empty list and not the
  // refusal.
  EXPECT_EQ(app.invoke("reevaluate_qa", sensitivity_args(1)), ok("[]"));
  EXPECT_EQ((*app.state().trail_analysis->lock())->summary.plan_rounds, 1u);
}

TEST_P(AnalyzeFrames, AFrameThatDoesNotDecodeGetsTheDecodersTextAndNoGrade) {
  AppHarness app(GetParam());
  std::vector<std::string> paths = series(3);
  const std::string gone = (dir_ / "gone.tif").string();
  // The missing file goes in at index 1, which leaves the three good frames at 0, 2 and 3.
  paths.insert(paths.begin() + 1, gone);
  EXPECT_EQ(app.invoke("analyze_frames", analyze_args(paths, 1, false, 6)), ok("null"));
  app.wait_idle();
  const Json done = Json::parse(app.channels().channel(6)->messages().back());
  ASSERT_EQ(done["type"], "qaDone");
  ASSERT_EQ(done["results"].size(), paths.size());
  // The message is taken from decode_frame itself, so the test follows the decoder's wording. The
  // failed frame keeps its row, and the rows stay aligned with the paths.
  const Json expected = {{"path", gone}, {"flags", Json::array()},
                         {"score", 0.0}, {"star_count", 0},
                         {"hfd", 0.0},   {"message", jobs::decode_frame(gone).error()}};
  EXPECT_EQ(done["results"][1], expected);
  for (const std::size_t i : {0, 2, 3}) EXPECT_TRUE(done["results"][i]["message"].is_null());

  // The decoder's message has to survive the regrade as well.
  const platform::Reply again = app.invoke("reevaluate_qa", sensitivity_args(1));
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(Json::parse(again.body), done["results"]);
}

TEST_P(AnalyzeFrames, APoisonedResultCellEndsTheRunWithItsFailure) {
  AppHarness app(GetParam());
  try {
    // The exception unwinds the stack while the guard is alive, and that leaves the cell poisoned
    // for the run below.
    auto held = app.state().trail_analysis->lock();
    throw std::runtime_error("failed halfway");
  } catch (const std::runtime_error&) {
  }
  const auto paths = series(2);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app.invoke("analyze_frames", analyze_args(paths, 1, false, 5)), ok("null"));
  app.wait_idle();
  // Read only after wait_idle, since the run may log from a pool thread.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("poisoned lock"), std::string::npos) << log;
  const std::vector<std::string> messages = app.channels().channel(5)->messages();
  ASSERT_FALSE(messages.empty());
  const Json last = Json::parse(messages.back());
  EXPECT_EQ(last["type"], "qaFailed");
  EXPECT_NE(last["message"].get<std::string>().find("poisoned lock"), std::string::npos) << last;
  for (const std::string& m : messages) EXPECT_EQ(m.find("qaDone"), std::string::npos) << m;
  // Nothing after the broken cell was published either.
  EXPECT_EQ(*app.state().last_analysis->lock(), nullptr);
  EXPECT_EQ(*app.state().star_rows->lock(), nullptr);
  // The regrade gives the ordinary refusal here, not an error about the lock.
  EXPECT_EQ(app.invoke("reevaluate_qa", sensitivity_args(1)), rejected(kNoAnalysis));
}

// Each cancel advances the generation by one even when no run exists to be stopped.
TEST_P(AnalyzeFrames, CancelWithoutARunAnswersNull) {
  AppHarness app(GetParam());
  const std::uint64_t before = app.state().analysis_generation->load();
  EXPECT_EQ(app.invoke("cancel_analysis", "{}"), ok("null"));
  EXPECT_EQ(app.invoke("cancel_analysis", "{}"), ok("null"));
  EXPECT_EQ(app.state().analysis_generation->load(), before + 2);
}

// Every test above runs once on each kind of pool, so its expectations must hold for both.
INSTANTIATE_TEST_SUITE_P(Pools, AnalyzeFrames,
                         ::testing::Values(AppHarness::PoolKind::Inline,
                                           AppHarness::PoolKind::Threads));

}  // namespace analysis_tests
}  // namespace lumivane::app
