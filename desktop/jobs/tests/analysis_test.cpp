#include "desktop/jobs/analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/jobs/testing/fixtures.hpp"

namespace lumivane::jobs {
namespace {

namespace fs = std::filesystem;
namespace sky = tools::skygen;
using core::MaskOrigin;
using core::QaFlag;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Everything a run said, in order, and what it published.
struct Recorded final : AnalysisReport, AnalysisRecords {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_calls;
  std::vector<std::string> order;  // "progress", "stage:<name>", "done"
  std::optional<std::vector<QaRow>> rows;
  std::shared_ptr<const StreakAnalysis> streaks;
  std::shared_ptr<const StreakChains> chains;
  std::shared_ptr<const LastAnalysis> last;
  bool poison_streaks = false;

  void progress(std::uint64_t done, std::uint64_t total) override {
    std::lock_guard lock(mutex);
    progress_calls.emplace_back(done, total);
    order.push_back("progress");
  }
  void stage(std::string_view s) override { order.push_back("stage:" + std::string(s)); }
  void done(std::vector<QaRow> r) override {
    order.push_back("done");
    rows = std::move(r);
  }
  void publish_streaks(std::shared_ptr<const StreakAnalysis> a) override {
    invariant(!poison_streaks, "poisoned lock: another task failed inside");
    streaks = std::move(a);
  }
  void publish_chains(std::shared_ptr<const StreakChains> c) override { chains = std::move(c); }
  void publish_last(std::shared_ptr<const LastAnalysis> l) override { last = std::move(l); }
};

// Records the series size the planning sees.
struct SizeProbe final : SeriesDetectors {
  mutable std::uint32_t width = 0, height = 0;
  ChainPlan plan_chains(std::vector<std::vector<core::Segment>> lists, std::uint32_t w,
                        std::uint32_t h, const core::StreakParams&) const override {
    width = w;
    height = h;
    return {std::move(lists), {}};
  }
};

class AnalysisJob : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lumivane_analysis_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> series(const std::string& stem, std::uint32_t count,
                                  std::uint32_t width = 320, std::uint32_t height = 240,
                                  std::vector<sky::Trail> trails = {},
                                  sky::FileFormat format = sky::FileFormat::Tiff16) {
    sky::SkyParams p;
    p.width = width;
    p.height = height;
    p.frames = count;
    p.trails = std::move(trails);
    const sky::SkyModel model = testing::make_sky(p);
    return testing::write_series(dir_, stem, count,
                                 [&](std::uint32_t i) { return model.render(i); }, {format});
  }

  AnalysisRun run_of(std::vector<std::string> paths) {
    AnalysisRun run;
    run.paths = std::move(paths);
    run.generation_cell = generation_;
    run.generation = generation_->load();
    run.processors = 2;  // batches of two
    return run;
  }

  fs::path dir_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(7);
};

TEST(AnalysisBatchSize, FollowsTheMemoryShareAndTheProcessors) {
  struct Case {
    const char* name;
    std::uint64_t frame_bytes;
    std::optional<unsigned> processors;
    std::size_t size;
  };
  const Case cases[] = {
      {"8 cpus, 6000 x 4000", 6000ull * 4000 * 12, 8, 2},
      {"16 cpus, 1920 x 1080", 1920ull * 1080 * 12, 16, 14},
      {"4 cpus, raw", 64 * kMiB, 4, 3},
      {"2 cpus, tiny frames", 12, 2, 2},
      {"2 cpus, raw", 64 * kMiB, 2, 2},
      {"unknown cpus count as 4", 64 * kMiB, std::nullopt, 3},
      {"frames beyond the budget", 1ull << 40, 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analysis_batch_size(c.frame_bytes, c.processors), c.size);
  }
}

TEST_F(AnalysisJob, ReportsEveryFrameOnceThenGradesAndPublishes) {
  const auto paths = series("f", 5);
  AnalysisRun run = run_of(paths);
  run.knobs = {10, 20, 30};
  Recorded r;
  analysis_job_task(run, r, r);

  ASSERT_EQ(r.progress_calls.size(), paths.size());
  std::vector<std::uint64_t> dones;
  for (const auto& [done, total] : r.progress_calls) {
    EXPECT_EQ(total, paths.size());
    dones.push_back(done);
  }
  std::sort(dones.begin(), dones.end());
  EXPECT_EQ(dones, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(r.order.size(), paths.size() + 2);
  EXPECT_EQ(r.order[paths.size()], "stage:tracks");
  EXPECT_EQ(r.order.back(), "done");

  ASSERT_TRUE(r.last && r.streaks && r.chains && r.rows);
  EXPECT_EQ(r.last->paths, paths);
  ASSERT_EQ(r.last->metrics.size(), paths.size());
  for (const core::QaMetrics& m : r.last->metrics) EXPECT_GT(m.star_count, 0u);
  EXPECT_EQ(*r.rows, grade_qa_metrics(paths, r.last->metrics, run.sensitivity));
  EXPECT_EQ(r.rows->size(), paths.size());
  EXPECT_EQ(r.streaks->paths, paths);
  EXPECT_EQ(r.streaks->frames.size(), paths.size());
  EXPECT_EQ(r.streaks->knobs, (core::StreakKnobs{10, 20, 30}));
  EXPECT_EQ(r.streaks->summary, (AnalysisSummary{0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(r.chains->paths, paths);
}

TEST_F(AnalysisJob, EdgeSeriesStillRunTheSeriesSteps) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"no paths", {}},
      {"nothing decodes",
       {(dir_ / "missing0.tif").string(), (dir_ / "missing1.tif").string(),
        (dir_ / "missing2.tif").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<SizeProbe>();
    AnalysisRun run = run_of(c.paths);
    run.with_streaks = true;
    run.beacon = true;
    run.detectors = probe;
    Recorded r;
    analysis_job_task(run, r, r);
    EXPECT_EQ(r.progress_calls.size(), c.paths.size());
    ASSERT_TRUE(r.rows && r.last && r.streaks);
    ASSERT_EQ(r.rows->size(), c.paths.size());
    for (const QaRow& row : *r.rows) EXPECT_EQ(row.star_count, 0u);
    EXPECT_EQ(r.streaks->summary, (AnalysisSummary{0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(r.streaks->frames, std::vector<std::vector<core::TaggedSegment>>(c.paths.size()));
    EXPECT_EQ(probe->width, 0u);
    EXPECT_EQ(probe->height, 0u);
  }
}

TEST_F(AnalysisJob, FramesOfAnotherSizeAreMeasuredAsTheyAre) {
  auto paths = series("a", 1, 320, 240);
  const auto other = series("b", 1, 200, 160);
  paths.push_back(other[0]);
  auto probe = std::make_shared<SizeProbe>();
  AnalysisRun run = run_of(paths);
  run.detectors = probe;
  Recorded r;
  analysis_job_task(run, r, r);
  ASSERT_TRUE(r.last);
  ASSERT_EQ(r.last->metrics.size(), 2u);
  EXPECT_GT(r.last->metrics[1].star_count, 0u);
  EXPECT_EQ(probe->width, 320u);
  EXPECT_EQ(probe->height, 240u);
}

TEST_F(AnalysisJob, ADrawnTrailIsFlaggedAndPublishedAsDetectorGeometry) {
  const auto paths = series("t", 3, 800, 600, {sky::Trail{{200, 200}, {600, 400}, {1, 2}}});
  AnalysisRun run = run_of(paths);
  run.with_streaks = true;
  Recorded r;
  analysis_job_task(run, r, r);
  ASSERT_TRUE(r.rows && r.streaks && r.last);
  const auto has_streak = [](const QaRow& row) {
    return std::find(row.flags.begin(), row.flags.end(), QaFlag::Streak) != row.flags.end();
  };
  EXPECT_FALSE(has_streak((*r.rows)[0]));
  EXPECT_TRUE(has_streak((*r.rows)[1]));
  EXPECT_TRUE(r.streaks->frames[0].empty());
  ASSERT_FALSE(r.streaks->frames[1].empty());
  EXPECT_EQ(r.streaks->frames[1][0].origin, MaskOrigin::Detector);
  EXPECT_EQ(r.streaks->frames[1][0].segment, r.last->metrics[1].lines[0]);

  // Without the trail detectors the same series has no trail at all.
  run.with_streaks = false;
  Recorded plain;
  analysis_job_task(run, plain, plain);
  ASSERT_TRUE(plain.rows && plain.streaks);
  for (const QaRow& row : *plain.rows) EXPECT_FALSE(has_streak(row));
  EXPECT_TRUE(plain.streaks->frames[1].empty());
}

TEST_F(AnalysisJob, ARawSeriesIsBatchedAsLargeFramesAndMeasured) {
  const auto paths = series("r", 3, 320, 240, {}, sky::FileFormat::Dng);
  EXPECT_EQ(analysis_frame_bytes(paths), 64 * kMiB);
  EXPECT_EQ(analysis_frame_bytes(series("j", 1, 320, 240)), 320u * 240 * 12);
  Recorded r;
  analysis_job_task(run_of(paths), r, r);
  ASSERT_TRUE(r.last && r.rows);
  EXPECT_EQ(r.rows->size(), 3u);
  for (const core::QaMetrics& m : r.last->metrics) EXPECT_GT(m.star_count, 0u);
}

TEST_F(AnalysisJob, AStaleRunStopsAtItsNextCheckAndPublishesNothing) {
  const auto paths = series("s", 6);
  // A newer analysis starts while the second batch is being prepared, that
  // is while the first one is measured.
  std::atomic<int> decoded{0};
  AnalysisRun first = run_of(paths);
  first.decode = [&](const fs::path& p) {
    if (p == fs::path(paths[2])) generation_->fetch_add(1);
    decoded.fetch_add(1);
    return decode_frame(p);
  };
  Recorded stale;
  analysis_job_task(first, stale, stale);
  EXPECT_EQ(decoded.load(), 4);  // the first two batches, no more
  EXPECT_EQ(stale.progress_calls.size(), 4u);
  EXPECT_EQ(stale.order, std::vector<std::string>(4, "progress"));
  EXPECT_FALSE(stale.rows || stale.streaks || stale.chains || stale.last);

  Recorded current;
  analysis_job_task(run_of(paths), current, current);
  ASSERT_TRUE(current.rows && current.last);
  EXPECT_EQ(current.rows->size(), paths.size());
}

TEST_F(AnalysisJob, ABrokenInvariantEndsWithAnEmptyDoneAndALog) {
  const auto paths = series("p", 2);
  Recorded r;
  r.poison_streaks = true;
  ::testing::internal::CaptureStderr();
  analysis_job_task(run_of(paths), r, r);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("poisoned lock"), std::string::npos) << log;
  ASSERT_TRUE(r.rows);
  EXPECT_TRUE(r.rows->empty());
  EXPECT_EQ(r.order.back(), "done");
  EXPECT_FALSE(r.streaks || r.chains || r.last);
}

TEST_F(AnalysisJob, ResultsDoNotDependOnThePoolSize) {
  const auto paths = series("w", 5, 800, 600, {sky::Trail{{100, 100}, {700, 500}, {0, 4}}});
  std::vector<Recorded> runs(2);
  const std::size_t threads[] = {1, 8};
  for (std::size_t k = 0; k < 2; ++k) {
    GlobalPool pool(threads[k]);
    AnalysisRun run = run_of(paths);
    run.with_streaks = true;
    run.processors = 8;
    analysis_job_task(run, runs[k], runs[k]);
  }
  ASSERT_TRUE(runs[0].last && runs[1].last && runs[0].streaks && runs[1].streaks);
  EXPECT_EQ(runs[0].last->metrics, runs[1].last->metrics);
  EXPECT_EQ(runs[0].streaks->frames, runs[1].streaks->frames);
  EXPECT_EQ(runs[0].rows, runs[1].rows);
}

}  // namespace
}  // namespace lumivane::jobs
