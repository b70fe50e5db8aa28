#include "desktop/jobs/analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"
#include "core/support/sample_pool.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/jobs/testing/fixtures.hpp"

namespace lumivane::jobs {
namespace {

namespace fs = std::filesystem;
namespace sky = tools::skygen;
using core::QaFlag;
using core::SegmentOrigin;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Everything a run said, in order, and what it published.
struct Recorded final : AnalysisReport, AnalysisRecords {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_calls;
  std::vector<std::string> order;  // "progress", "stage:<name>", "done", "failed"
  std::optional<std::vector<QaRow>> rows;
  std::optional<std::string> failure;
  std::shared_ptr<const TrailAnalysis> trails;
  std::shared_ptr<const StarRows> star_rows;
  std::shared_ptr<const LastAnalysis> last;
  bool poison_trails = false;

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
  void failed(std::string message) override {
    order.push_back("failed");
    failure = std::move(message);
  }
  void publish_trails(std::shared_ptr<const TrailAnalysis> a) override {
    invariant(!poison_trails, "poisoned lock: another task failed inside");
    trails = std::move(a);
  }
  void publish_star_rows(std::shared_ptr<const StarRows> c) override { star_rows = std::move(c); }
  void publish_last(std::shared_ptr<const LastAnalysis> l) override { last = std::move(l); }
};

// Records the series size the planning sees.
struct SizeProbe final : SeriesDetectors {
  mutable std::uint32_t width = 0, height = 0;
  core::PlanningOutcome run_planning_rounds(std::vector<std::vector<core::Segment>> lists,
                                            std::vector<std::vector<core::TaggedSegment>>&,
                                            std::uint32_t w, std::uint32_t h,
                                            const core::TrailParams&,
                                            const core::TailTester&) const override {
    width = w;
    height = h;
    return {std::move(lists), 1, 0};
  }
};

class AnalysisJob : public ::testing::Test {
 protected:
  std::vector<std::string> series(const std::string& stem, std::uint32_t count,
                                  std::uint32_t width = 320, std::uint32_t height = 240,
                                  std::vector<sky::Trail> trails = {},
                                  sky::FileFormat format = sky::FileFormat::Tiff16) {
    sky::SkyParams p;
    p.width = width;
    p.height = height;
    p.frames = count;
    p.trails = std::move(trails);
    return series_of(stem, p, format);
  }

  std::vector<std::string> series_of(const std::string& stem, const sky::SkyParams& p,
                                     sky::FileFormat format = sky::FileFormat::Tiff16) {
    const sky::SkyModel model = testing::make_sky(p);
    return testing::write_series(dir_, stem, p.frames,
                                 [&](std::uint32_t i) { return model.render(i); }, {format});
  }

  std::string missing(const std::string& name) const { return (dir_ / name).string(); }

  AnalysisRun run_of(std::vector<std::string> paths) {
    AnalysisRun run;
    run.paths = std::move(paths);
    run.generation_cell = generation_;
    run.generation = generation_->load();
    run.processors = 2;  // batches of two
    return run;
  }

  // A run that searches trails (unless told otherwise) with these detectors.
  AnalysisRun trail_run(std::vector<std::string> paths,
                        std::shared_ptr<const SeriesDetectors> detectors, bool beacon = false,
                        bool with_trails = true) {
    AnalysisRun run = run_of(std::move(paths));
    run.with_trails = with_trails;
    run.beacon = beacon;
    run.detectors = std::move(detectors);
    return run;
  }

  // A folder of each run's own: runs of one test in two processes must not
  // remove each other's frames.
  core::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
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

// A memory budget only ever lowers the batch: it holds the track window's
// seven frames of features (half a pre-pass frame each) and two batches.
TEST(AnalysisBatchSize, ABudgetHoldsTheWindowAndTwoBatches) {
  struct Case {
    const char* name;
    std::uint64_t frame_bytes;
    unsigned processors;
    std::uint64_t budget;
    std::size_t size;
  };
  constexpr std::uint64_t kFrame = 100 * kMiB;
  const Case cases[] = {
      {"no budget: the fixed share", 1920ull * 1080 * 12, 16, 0, 14},
      {"a large budget never raises it", 1920ull * 1080 * 12, 16, std::uint64_t{1} << 40, 14},
      {"room for the window and two batches of 5", 4 * kMiB, 64, 7 * 2 * kMiB + 40 * kMiB, 5},
      {"a budget below the window: still 2", kFrame, 16, kFrame, 2},
      {"tiny frames, tiny budget", 12, 8, 12, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analysis_batch_size(c.frame_bytes, c.processors, c.budget), c.size);
  }
}

// Halves of a pre-pass frame: the window's seven features, and per frame of
// a batch its frame and its features, two batches' worth when the next one
// is prepared ahead.
TEST(AnalysisBatchSize, APlanPreparesAheadOnlyWithinTheBudget) {
  struct Case {
    const char* name;
    std::uint64_t frame_bytes;
    unsigned processors;
    std::uint64_t budget;
    AnalysisPlan plan;
  };
  constexpr std::uint64_t kFrame = 150 * kMiB;  // two a batch on 8 processors
  constexpr std::uint64_t kHalf = kFrame / 2;
  const Case cases[] = {
      {"no budget: ahead", kFrame, 8, 0, {2, true}},
      {"room for two batches", kFrame, 8, (7 + 8) * kHalf, {2, true}},
      {"one short: one batch at a time", kFrame, 8, (7 + 8) * kHalf - 1, {2, false}},
      {"one batch of two", kFrame, 8, (7 + 4) * kHalf, {2, false}},
      {"one frame at a time", kFrame, 8, (7 + 4) * kHalf - 1, {1, false}},
      {"never refused", kFrame, 8, kHalf, {1, false}},
      {"small frames keep their batch", 1920ull * 1080 * 12, 16, 6ull << 30, {14, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analysis_plan(c.frame_bytes, c.processors, c.budget), c.plan);
  }
  EXPECT_EQ(analysis_memory_need(kFrame, {2, true}), (7 + 8) * kHalf);
  EXPECT_EQ(analysis_memory_need(kFrame, {1, false}), (7 + 2) * kHalf);
  EXPECT_EQ(analysis_memory_need(0, {1, false}), 9 * 32 * kMiB) << "unknown: 64 MiB";
  EXPECT_EQ(analysis_memory_need(~std::uint64_t{0}, {2, true}), ~std::uint64_t{0});
}

TEST(AnalysisBatchSize, TailTestsSideBySideWithinTheBudget) {
  struct Case {
    const char* name;
    std::uint64_t test_bytes;
    std::uint64_t budget;
    std::size_t candidates;
    std::size_t at_once;
  };
  const Case cases[] = {
      {"no budget: all", 300, 0, 9, 9},
      {"as many as fit", 300, 1000, 9, 3},
      {"never more than the candidates", 300, 100000, 9, 9},
      {"one even when none fits", 300, 10, 9, 1},
      {"no candidates", 300, 1000, 0, 1},
      {"frames of no size", 0, 1000, 4, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tail_tests_at_once(c.test_bytes, c.budget, c.candidates), c.at_once) << c.name;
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

  ASSERT_TRUE(r.last && r.trails && r.star_rows && r.rows);
  EXPECT_EQ(r.last->paths, paths);
  ASSERT_EQ(r.last->metrics.size(), paths.size());
  for (const core::QaMetrics& m : r.last->metrics) EXPECT_GT(m.star_count, 0u);
  EXPECT_EQ(*r.rows, grade_qa_metrics(paths, r.last->metrics, run.sensitivity));
  EXPECT_EQ(r.rows->size(), paths.size());
  EXPECT_EQ(r.trails->paths, paths);
  EXPECT_EQ(r.trails->frames.size(), paths.size());
  EXPECT_EQ(r.trails->knobs, (core::TrailKnobs{10, 20, 30}));
  EXPECT_EQ(r.trails->summary, (AnalysisSummary{0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(r.star_rows->paths, paths);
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
    run.with_trails = true;
    run.beacon = true;
    run.detectors = probe;
    Recorded r;
    analysis_job_task(run, r, r);
    EXPECT_EQ(r.progress_calls.size(), c.paths.size());
    ASSERT_TRUE(r.rows && r.last && r.trails);
    ASSERT_EQ(r.rows->size(), c.paths.size());
    for (const QaRow& row : *r.rows) EXPECT_EQ(row.star_count, 0u);
    EXPECT_EQ(r.trails->summary, (AnalysisSummary{0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(r.trails->frames, std::vector<std::vector<core::TaggedSegment>>(c.paths.size()));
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

TEST_F(AnalysisJob, FramesThatDoNotDecodeAreNotGradedAndLeaveTheOthersAlone) {
  const auto good = series("g", 6, 320, 240, {}, sky::FileFormat::Jpeg);
  std::vector<std::string> paths = good;
  // Cut copies keep their header and lose most of the picture.
  for (std::size_t i = 0; i < good.size(); ++i) {
    const fs::path cut = dir_ / ("cut" + std::to_string(i) + ".jpg");
    fs::copy_file(good[i], cut);
    fs::resize_file(cut, fs::file_size(cut) / 3);
    paths.push_back(cut.string());
  }
  paths.push_back((dir_ / (std::string(300, 'n') + ".jpg")).string());  // too long to open
  std::vector<std::string> texts;
  for (std::size_t i = good.size(); i < paths.size(); ++i) {
    const auto decoded = decode_frame(paths[i]);
    ASSERT_FALSE(decoded) << paths[i];
    texts.push_back(decoded.error());
  }

  Recorded alone;
  analysis_job_task(run_of(good), alone, alone);
  Recorded r;
  analysis_job_task(run_of(paths), r, r);
  ASSERT_TRUE(alone.rows && r.rows && r.last);
  ASSERT_EQ(r.rows->size(), paths.size());
  // The good frames are graded as if the broken ones were not there.
  for (std::size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*r.rows)[i], (*alone.rows)[i]);
    EXPECT_FALSE((*r.rows)[i].message);
  }
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const std::size_t i = good.size() + k;
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ((*r.rows)[i], (QaRow{paths[i], {}, 0, 0, 0, texts[k]}));
    EXPECT_EQ(r.last->decode_errors[i], texts[k]);
  }
  // Regrading keeps them apart too.
  for (const float sensitivity : {0.5f, 2.0f}) {
    SCOPED_TRACE(sensitivity);
    const auto rows = grade_qa_metrics(paths, r.last->metrics, sensitivity, r.last->decode_errors);
    const auto rows_alone = grade_qa_metrics(good, alone.last->metrics, sensitivity);
    EXPECT_EQ(std::vector<QaRow>(rows.begin(), rows.begin() + 6), rows_alone);
    EXPECT_EQ(rows.back().message, texts.back());
  }
}

// A frame that does not decode has no stars: the frame after it measures
// its drift against the last frame that decoded, as if the broken one were
// not in the series.
TEST_F(AnalysisJob, TheDriftAfterAnUndecodedFrameIsMeasuredAgainstTheLastDecodedOne) {
  const auto good = series("d", 5, 320, 240, {}, sky::FileFormat::Jpeg);
  const fs::path cut = dir_ / "cut.jpg";
  fs::copy_file(good[1], cut);
  fs::resize_file(cut, fs::file_size(cut) / 3);
  Recorded alone;
  analysis_job_task(run_of(good), alone, alone);
  ASSERT_TRUE(alone.last);
  for (std::size_t i = 1; i < good.size(); ++i) ASSERT_NE(alone.last->metrics[i].shift_valid, 0u);

  struct Case {
    const char* name;
    std::vector<std::size_t> broken_before;  // good frames each broken one precedes
  };
  const Case cases[] = {
      {"one broken frame", {2}},
      {"two in a row", {1, 1}},
      {"before the first", {0}},
      {"one after each of two frames", {2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    std::vector<std::size_t> good_at;
    std::size_t next_broken = 0;
    for (std::size_t g = 0; g < good.size(); ++g) {
      for (; next_broken < c.broken_before.size() && c.broken_before[next_broken] == g;
           ++next_broken) {
        paths.push_back(next_broken % 2 == 0 ? missing("gone.jpg") : cut.string());
      }
      good_at.push_back(paths.size());
      paths.push_back(good[g]);
    }
    Recorded r;
    analysis_job_task(run_of(paths), r, r);
    ASSERT_TRUE(r.last && r.rows);
    for (std::size_t g = 0; g < good.size(); ++g) {
      SCOPED_TRACE(g);
      EXPECT_EQ(r.last->metrics[good_at[g]], alone.last->metrics[g]);
    }
  }
}

TEST_F(AnalysisJob, ADrawnTrailIsFlaggedAndPublishedWithItsOrigins) {
  const auto paths = series("t", 3, 800, 600, {sky::Trail{{200, 200}, {600, 400}, {1, 2}}});
  AnalysisRun run = run_of(paths);
  run.with_trails = true;
  Recorded r;
  analysis_job_task(run, r, r);
  ASSERT_TRUE(r.rows && r.trails && r.last);
  const auto has_trail = [](const QaRow& row) {
    return std::find(row.flags.begin(), row.flags.end(), QaFlag::Trail) != row.flags.end();
  };
  const auto origins = [&](std::size_t f) {
    std::vector<SegmentOrigin> out;
    for (const core::TaggedSegment& t : r.trails->frames[f]) out.push_back(t.origin);
    return out;
  };
  // The line finder sees the trail where it was drawn. The track across the
  // two frames is also predicted one step back, but the frame before shows
  // nothing there, so it keeps no piece and no flag.
  EXPECT_TRUE(origins(0).empty());
  EXPECT_FALSE(has_trail((*r.rows)[0]));
  EXPECT_TRUE(r.last->metrics[0].lines.empty());
  for (std::size_t f = 1; f < 3; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(origins(f),
              (std::vector<SegmentOrigin>{SegmentOrigin::Detector, SegmentOrigin::Track}));
    EXPECT_TRUE(has_trail((*r.rows)[f]));
    EXPECT_EQ(r.trails->frames[f][0].segment, r.last->metrics[f].lines[0]);
    EXPECT_FALSE(r.trails->frames[f][0].segment.dotted);
  }
  EXPECT_EQ(r.trails->summary.tracks_found, 1u);
  EXPECT_EQ(r.trails->summary.track_dashes, 2u);

  // Without the trail detectors the same series has no trail at all.
  run.with_trails = false;
  Recorded plain;
  analysis_job_task(run, plain, plain);
  ASSERT_TRUE(plain.rows && plain.trails);
  for (const QaRow& row : *plain.rows) EXPECT_FALSE(has_trail(row));
  EXPECT_TRUE(plain.trails->frames[1].empty());
}

// A wire across the view and a window that blinks are the scene's: the
// line is found in every frame, the window comes and goes, and no frame is
// flagged for them nor keeps them as trails.
TEST_F(AnalysisJob, StaticFeaturesFlagNoFrameAndAreNoTrail) {
  sky::SkyParams p;
  p.width = 640;
  p.height = 480;
  p.frames = 6;
  p.static_lines = {sky::StaticLine{{0, 330}, {639, 318}, 3, 8000}};
  p.static_lights = {sky::StaticLight{{200, 440}, 4, 30000, 1}};
  AnalysisRun run = run_of(series_of("s", p));
  run.with_trails = true;
  Recorded r;
  analysis_job_task(run, r, r);
  ASSERT_TRUE(r.rows && r.trails && r.last);
  for (std::size_t f = 0; f < p.frames; ++f) {
    SCOPED_TRACE(f);
    const std::vector<QaFlag>& flags = (*r.rows)[f].flags;
    EXPECT_EQ(std::find(flags.begin(), flags.end(), QaFlag::Trail), flags.end());
    EXPECT_TRUE(r.trails->frames[f].empty());
    EXPECT_TRUE(r.last->metrics[f].lines.empty());
  }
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
  EXPECT_FALSE(stale.rows || stale.trails || stale.star_rows || stale.last);

  Recorded current;
  analysis_job_task(run_of(paths), current, current);
  ASSERT_TRUE(current.rows && current.last);
  EXPECT_EQ(current.rows->size(), paths.size());
}

TEST_F(AnalysisJob, MeasuredFramesLeaveTheirBuffersToLaterDecodesAndNoneBehind) {
  // Large enough for the pool to keep, so a measured frame's memory can go to
  // the next decodes instead of fresh pages.
  const std::vector<std::string> one = series("p", 1, 1024, 704);
  const core::Frame source = decode_frame(one.front()).value();
  ASSERT_GE(source.rgb().size(), SamplePool::kMinSamples);
  SamplePool::shared().release();
  const std::vector<std::string> paths(6, one.front());
  // Batches of two: the third batch is decoded only after the first one was
  // measured. The copies take nothing from the pool, so what it keeps is
  // what the run gave back.
  std::mutex mutex;
  std::vector<std::size_t> kept_at_decode;
  AnalysisRun run = run_of(paths);
  run.decode = [&](const fs::path&) -> Result<core::Frame, std::string> {
    {
      const std::lock_guard lock(mutex);
      kept_at_decode.push_back(SamplePool::shared().kept());
    }
    return core::Frame(std::vector<std::uint16_t>(source.rgb().begin(), source.rgb().end()),
                       source.width(), source.height(), source.kind());
  };
  Recorded r;
  analysis_job_task(run, r, r);
  ASSERT_TRUE(r.rows && r.last);
  EXPECT_EQ(r.rows->size(), paths.size());
  ASSERT_EQ(kept_at_decode.size(), paths.size());
  const auto most = *std::max_element(kept_at_decode.begin(), kept_at_decode.end());
  EXPECT_GE(most, 2u);
  EXPECT_EQ(SamplePool::shared().kept(), 0u);
}

TEST_F(AnalysisJob, ABrokenInvariantEndsWithItsTextAsAFailureAndALog) {
  const auto paths = series("p", 2);
  Recorded r;
  r.poison_trails = true;
  ::testing::internal::CaptureStderr();
  analysis_job_task(run_of(paths), r, r);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("poisoned lock"), std::string::npos) << log;
  ASSERT_TRUE(r.failure);
  EXPECT_NE(r.failure->find("poisoned lock"), std::string::npos) << *r.failure;
  EXPECT_EQ(r.order.back(), "failed");
  EXPECT_EQ(std::count(r.order.begin(), r.order.end(), "done"), 0);
  EXPECT_FALSE(r.rows || r.trails || r.star_rows || r.last);
}

// --- the series steps with scripted detectors --------------------------------

core::Segment piece_at(float x, float y, float width = 14) {
  return core::Segment{x, y, x + 60, y + 5, width, true};
}

// Logs the run's calls in series order, with what the transient search and
// the star lines were handed.
struct CallLog : SeriesDetectors {
  struct TransientCall {
    std::vector<core::StarPoint> spots;
    std::vector<std::vector<core::StarPoint>> references;
    std::vector<std::pair<float, float>> offsets;
  };
  mutable std::vector<std::string> calls;
  mutable std::vector<TransientCall> transients;
  mutable std::atomic<int> features{0};

  struct Window final : SeriesTrackWindow {
    std::vector<std::string>* calls;
    std::size_t pushed = 0;
    explicit Window(std::vector<std::string>* c) : calls(c) {}
    void push(std::optional<core::TrackFeatures>) override {
      calls->push_back("push");
      ++pushed;
    }
    std::vector<std::vector<core::TrackPoint>> finish() override {
      calls->push_back("finish");
      return std::vector<std::vector<core::TrackPoint>>(pushed);
    }
  };

  std::optional<core::TrackFeatures> track_frame_features(const core::Frame&,
                                                          core::TrackFeatures) const override {
    features.fetch_add(1);
    return std::nullopt;
  }
  std::unique_ptr<SeriesTrackWindow> track_window(float) const override {
    return std::make_unique<Window>(&calls);
  }
  std::vector<core::StarPoint> find_transient_points(
      std::span<const core::StarPoint> spots,
      std::span<const core::ReferenceSpots> references) const override {
    calls.push_back("transients");
    TransientCall call{{spots.begin(), spots.end()}, {}, {}};
    for (const core::ReferenceSpots& r : references) {
      call.references.emplace_back(r.spots.begin(), r.spots.end());
      call.offsets.emplace_back(r.dx, r.dy);
    }
    transients.push_back(std::move(call));
    return {spots.begin(), spots.end()};
  }
  std::vector<core::FittedChain> detect_dot_chains(std::span<const core::StarPoint>,
                                                   std::uint64_t frame,
                                                   const core::TrailParams&) const override {
    calls.push_back("dots " + std::to_string(frame));
    return {};
  }
  std::vector<core::DotChain> detect_star_lines(std::span<const core::StarPoint>,
                                                std::uint64_t frame) const override {
    calls.push_back("stars " + std::to_string(frame));
    return {core::DotChain{{{1.0f, 2.0f}}, frame}};
  }
  std::vector<core::ConfirmedChain> confirm_dot_chains(std::span<const core::ChainCandidate>,
                                                       const core::TrailParams&) const override {
    calls.push_back("confirm");
    return {};
  }
  core::PlanningOutcome run_planning_rounds(std::vector<std::vector<core::Segment>> lists,
                                            std::vector<std::vector<core::TaggedSegment>>&,
                                            std::uint32_t, std::uint32_t, const core::TrailParams&,
                                            const core::TailTester&) const override {
    calls.push_back("rounds");
    return {std::move(lists), 1, 0};
  }
  std::vector<core::FoundTrack> search_tracks(std::span<const std::vector<core::TrackPoint>>,
                                              std::uint32_t, std::uint32_t,
                                              const core::TrailParams&) const override {
    calls.push_back("tracks");
    return {};
  }
  std::vector<std::vector<core::Segment>> assign_track_segments(
      std::span<const core::FoundTrack>, std::uint64_t frame_count) const override {
    calls.push_back("assign " + std::to_string(frame_count));
    return std::vector<std::vector<core::Segment>>(frame_count);
  }
  std::vector<std::vector<core::Segment>> pair_beacon_flashes(
      std::span<const std::vector<core::BeaconPoint>> lists) const override {
    calls.push_back("pair " + std::to_string(lists.size()));
    return std::vector<std::vector<core::Segment>>(lists.size());
  }
};

std::pair<float, float> drift_of(const core::QaMetrics& m) {
  if (m.shift_valid == 0) return {0.0f, 0.0f};
  return {m.shift_dx, m.shift_dy};
}

TEST_F(AnalysisJob, TheInOrderPassCallsTheDetectorsFrameByFrame) {
  auto paths = series("o", 4);
  paths.insert(paths.begin() + 2, missing("gone.tif"));  // frame 2 does not decode
  struct Case {
    const char* name;
    bool with_trails;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> series_steps = {"confirm", "rounds", "tracks", "assign 5",
                                                 "pair 5"};
  std::vector<std::string> with_trails = {"push", "stars 0"};
  std::vector<std::string> without_trails = {"push", "stars 0"};
  for (int i = 1; i < 5; ++i) {
    const std::string n = std::to_string(i);
    with_trails.insert(with_trails.end(), {"push", "transients", "stars " + n});
    without_trails.insert(without_trails.end(), {"push", "stars " + n});
  }
  // The rows of dots are searched once the whole series' transient points
  // are known, in frame order, for every frame whose points were searched.
  with_trails.insert(with_trails.end(), {"finish", "dots 1", "dots 2", "dots 3", "dots 4"});
  without_trails.push_back("finish");
  with_trails.insert(with_trails.end(), series_steps.begin(), series_steps.end());
  without_trails.insert(without_trails.end(), series_steps.begin(), series_steps.end());
  const Case cases[] = {{"trails searched", true, with_trails},
                        {"trails not searched", false, without_trails}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<CallLog>();
    const AnalysisRun run = trail_run(paths, log, true, c.with_trails);
    Recorded r;
    analysis_job_task(run, r, r);
    EXPECT_EQ(log->calls, c.calls);
    EXPECT_EQ(log->features.load(), c.with_trails ? 4 : 0);
    ASSERT_TRUE(r.star_rows && r.last);
    // Star lines for every frame, stamped with its index, in order.
    ASSERT_EQ(r.star_rows->rows.size(), 5u);
    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(r.star_rows->rows[i].frame, i);
    if (!c.with_trails) continue;

    // The queue: the spots of the two frames before, moved by this frame's
    // drift and by the two last drifts together; an undecoded frame brings
    // no spots and no drift.
    const std::vector<core::QaMetrics>& m = r.last->metrics;
    ASSERT_NE(m[1].shift_valid, 0u);
    ASSERT_EQ(log->transients.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      const std::size_t i = k + 1;
      const CallLog::TransientCall& call = log->transients[k];
      const auto [dx, dy] = drift_of(m[i]);
      const auto [pdx, pdy] = drift_of(m[i - 1]);
      EXPECT_EQ(call.spots.empty(), i == 2);
      ASSERT_EQ(call.offsets.size(), i == 1 ? 1u : 2u);
      EXPECT_EQ(call.offsets[0], std::make_pair(dx, dy));
      if (i == 1) continue;
      EXPECT_EQ(call.offsets[1], std::make_pair(pdx + dx, pdy + dy));
      EXPECT_EQ(call.references[0], log->transients[k - 1].spots);
      EXPECT_EQ(call.references[1], log->transients[k - 1].references[0]);
    }
    EXPECT_FALSE(log->transients[0].references[0].empty());
    EXPECT_EQ(m[2].shift_valid, 0u);
  }
}

// Scripted answers of every series step, so the counters, the tags and the
// final lists are known in advance.
struct Scripted : SeriesDetectors {
  mutable std::vector<core::ChainCandidate> candidates_seen;
  mutable std::vector<std::vector<core::Segment>> planning_seen;

  // Light along the predicted pieces of frames 0 and 1, which they need to
  // stay.
  struct Window final : SeriesTrackWindow {
    std::size_t pushed = 0;
    void push(std::optional<core::TrackFeatures>) override { ++pushed; }
    std::vector<std::vector<core::TrackPoint>> finish() override {
      std::vector<std::vector<core::TrackPoint>> points(pushed);
      for (std::uint16_t x = 0; x < 20; ++x) {
        points[0].push_back({x, 101, 900});
        points[1].push_back({x, 301, 900});
      }
      return points;
    }
  };
  std::unique_ptr<SeriesTrackWindow> track_window(float) const override {
    return std::make_unique<Window>();
  }

  std::vector<core::FittedChain> detect_dot_chains(std::span<const core::StarPoint>,
                                                   std::uint64_t frame,
                                                   const core::TrailParams&) const override {
    return {{piece_at(10, 10.0f * static_cast<float>(frame)), 9 + frame}};
  }
  std::vector<core::ConfirmedChain> confirm_dot_chains(
      std::span<const core::ChainCandidate> candidates, const core::TrailParams&) const override {
    candidates_seen.assign(candidates.begin(), candidates.end());
    return {{1, piece_at(10, 10)}, {3, piece_at(10, 30)}};
  }
  core::PlanningOutcome run_planning_rounds(std::vector<std::vector<core::Segment>> lists,
                                            std::vector<std::vector<core::TaggedSegment>>& tagged,
                                            std::uint32_t, std::uint32_t, const core::TrailParams&,
                                            const core::TailTester&) const override {
    planning_seen = lists;
    tagged[0].push_back({piece_at(0, 100), SegmentOrigin::Gap});
    lists[0].push_back(piece_at(0, 100));
    lists[2].push_back(piece_at(0, 200));  // in the lists, never tagged
    lists[3].clear();                      // a round dropped the chain
    return {std::move(lists), 3, 2};
  }
  std::vector<core::FoundTrack> search_tracks(std::span<const std::vector<core::TrackPoint>>,
                                              std::uint32_t, std::uint32_t,
                                              const core::TrailParams&) const override {
    return {core::FoundTrack{std::vector<core::TrackDash>(3), 0},
            core::FoundTrack{std::vector<core::TrackDash>(2), 0}};
  }
  std::vector<std::vector<core::Segment>> assign_track_segments(
      std::span<const core::FoundTrack>, std::uint64_t frame_count) const override {
    std::vector<std::vector<core::Segment>> out(frame_count);
    out[1] = {piece_at(0, 300), piece_at(10, 10)};  // the second equals the chain
    return out;
  }
  std::vector<std::vector<core::Segment>> pair_beacon_flashes(
      std::span<const std::vector<core::BeaconPoint>> lists) const override {
    std::vector<std::vector<core::Segment>> out(lists.size());
    out[2] = {piece_at(0, 400, 16)};
    out[3] = {piece_at(0, 500, 22)};
    return out;
  }
};

TEST_F(AnalysisJob, TheSeriesStepsTagCountAndBecomeTheFramesLines) {
  const auto paths = series("c", 4, 800, 600);
  auto script = std::make_shared<Scripted>();
  const AnalysisRun run = trail_run(paths, script, true);
  Recorded r;
  analysis_job_task(run, r, r);
  ASSERT_TRUE(r.trails && r.last && r.rows);

  const std::vector<core::ChainCandidate> candidates = {
      {piece_at(10, 10), 1, 10}, {piece_at(10, 20), 2, 11}, {piece_at(10, 30), 3, 12}};
  EXPECT_EQ(script->candidates_seen, candidates);
  // The planning starts from every frame's lines with its confirmed chains.
  const std::vector<std::vector<core::Segment>> planning = {
      {}, {piece_at(10, 10)}, {}, {piece_at(10, 30)}};
  EXPECT_EQ(script->planning_seen, planning);

  EXPECT_EQ(r.trails->summary, (AnalysisSummary{3, 2, 3, 2, 2, 5, 2}));
  using T = core::TaggedSegment;
  const std::vector<std::vector<T>> frames = {
      {T{piece_at(0, 100), SegmentOrigin::Gap}},
      {T{piece_at(10, 10), SegmentOrigin::Chain}, T{piece_at(0, 300), SegmentOrigin::Track},
       T{piece_at(10, 10), SegmentOrigin::Chain}},
      {T{piece_at(0, 200), SegmentOrigin::Detector},
       T{piece_at(0, 400, 16), SegmentOrigin::Beacon}},
      {T{piece_at(0, 500, 22), SegmentOrigin::Beacon}},
  };
  EXPECT_EQ(r.trails->frames, frames);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    std::vector<core::Segment> lines;
    for (const T& t : frames[f]) lines.push_back(t.segment);
    EXPECT_EQ(r.last->metrics[f].lines, lines) << f;
    const auto& flags = (*r.rows)[f].flags;
    EXPECT_NE(std::find(flags.begin(), flags.end(), QaFlag::Trail), flags.end()) << f;
  }
}

// Hands the track search one point per frame and keeps what it got.
struct PointEveryFrame : SeriesDetectors {
  mutable std::vector<std::size_t> sizes;
  mutable std::uint32_t width = 0, height = 0;

  struct Window final : SeriesTrackWindow {
    std::size_t pushed = 0;
    void push(std::optional<core::TrackFeatures>) override { ++pushed; }
    std::vector<std::vector<core::TrackPoint>> finish() override {
      return std::vector<std::vector<core::TrackPoint>>(pushed, {core::TrackPoint{5, 5, 900}});
    }
  };
  std::unique_ptr<SeriesTrackWindow> track_window(float) const override {
    return std::make_unique<Window>();
  }
  std::vector<core::FoundTrack> search_tracks(std::span<const std::vector<core::TrackPoint>> lists,
                                              std::uint32_t w, std::uint32_t h,
                                              const core::TrailParams&) const override {
    for (const auto& l : lists) sizes.push_back(l.size());
    width = w;
    height = h;
    return {};
  }
};

TEST_F(AnalysisJob, FramesOfAnotherSizeHandTheTrackSearchNoPoints) {
  const auto a = series("a", 2, 320, 240);
  const auto wide = series("w", 1, 400, 240);
  const auto low = series("l", 1, 320, 200);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"wider, missing and lower frames among the series' size",
       {a[0], wide[0], missing("x.tif"), a[1], low[0]},
       {1, 0, 0, 1, 0}},
      {"an odd first frame does not set the size",
       {wide[0], missing("y.tif"), a[0], a[1]},
       {0, 0, 1, 1}},
      {"nor does an odd frame that decodes first",
       {missing("z.tif"), low[0], a[0], a[1]},
       {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<PointEveryFrame>();
    const AnalysisRun run = trail_run(c.paths, probe);
    Recorded r;
    analysis_job_task(run, r, r);
    ASSERT_TRUE(r.trails);
    EXPECT_EQ(probe->sizes, c.sizes);
    EXPECT_EQ(probe->width, 320u);
    EXPECT_EQ(probe->height, 240u);
  }
}

// Tests scripted tail candidates twice: once current, once after a newer
// analysis began. A stretch of width 99 has no profile piece, one of width
// 77 a piece that is not new in its frame.
struct TailScript : SeriesDetectors {
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::atomic<bool>* tailing = nullptr;
  mutable std::vector<std::vector<std::optional<core::Segment>>> answers;
  mutable std::mutex mutex;
  mutable std::map<float, std::size_t> neighbours;  // by the piece's x1
  mutable std::map<float, float> expected_lens;

  static core::TailCandidate candidate(std::uint64_t frame, float width = 5) {
    return {frame, 40.0f + static_cast<float>(frame),
            core::Segment{100.0f * static_cast<float>(frame), 50,
                          100.0f * static_cast<float>(frame) + 80, 50, width, false}};
  }
  static core::Segment piece(std::uint64_t frame) {
    core::Segment s = candidate(frame).segment;
    s.dotted = true;
    return s;
  }

  core::PlanningOutcome run_planning_rounds(std::vector<std::vector<core::Segment>> lists,
                                            std::vector<std::vector<core::TaggedSegment>>&,
                                            std::uint32_t, std::uint32_t, const core::TrailParams&,
                                            const core::TailTester& test_tails) const override {
    const std::vector<core::TailCandidate> round = {
        candidate(0), candidate(1), candidate(2), candidate(3), candidate(1, 99), candidate(1, 77)};
    tailing->store(true);
    answers.push_back(test_tails(round));
    tailing->store(false);
    generation->fetch_add(1);
    answers.push_back(test_tails(round));
    return {std::move(lists), 2, 3};
  }
  std::optional<core::Segment> analyze_segment_profile(const core::Frame&,
                                                       const core::Segment& stretch,
                                                       float expected_len,
                                                       const core::TrailParams&) const override {
    if (stretch.width == 99) return std::nullopt;
    std::lock_guard lock(mutex);
    expected_lens[stretch.x1] = expected_len;
    core::Segment s = stretch;
    s.dotted = true;
    return s;
  }
  bool tail_is_transient(const core::Frame&, std::span<const core::Frame> nbrs,
                         const core::Segment& piece, float delta) const override {
    EXPECT_EQ(delta, 321.0f);
    std::lock_guard lock(mutex);
    if (piece.width != 77) neighbours[piece.x1] = nbrs.size();
    return piece.width != 77;
  }
};

TEST_F(AnalysisJob, TailTestsDecodeAfreshInParallelAndFindNothingOnceStale) {
  auto paths = series("t", 3);
  paths.push_back(missing("t3.tif"));
  std::atomic<bool> tailing{false};
  std::mutex mutex;
  std::map<std::string, int> decodes;
  auto script = std::make_shared<TailScript>();
  script->generation = generation_;
  script->tailing = &tailing;
  AnalysisRun run = run_of(paths);
  run.params.dot_transient_delta = 321;
  run.detectors = script;
  run.decode = [&](const fs::path& p) {
    if (tailing.load()) {
      std::lock_guard lock(mutex);
      decodes[p.filename().string()] += 1;
    }
    return decode_frame(p);
  };
  GlobalPool pool(8);
  Recorded r;
  analysis_job_task(run, r, r);

  ASSERT_EQ(script->answers.size(), 2u);
  using S = std::optional<core::Segment>;
  const std::vector<S> current = {TailScript::piece(0), TailScript::piece(1), TailScript::piece(2),
                                  std::nullopt,         std::nullopt,         std::nullopt};
  EXPECT_EQ(script->answers[0], current);
  EXPECT_EQ(script->answers[1], std::vector<S>(6));
  // Each frame once for all of its candidates, then the neighbours its
  // pieces are compared with, once for all of them.
  const std::map<std::string, int> expected_decodes = {
      {"t0.tif", 2}, {"t1.tif", 3}, {"t2.tif", 2}, {"t3.tif", 2}};
  EXPECT_EQ(decodes, expected_decodes);
  EXPECT_EQ(script->neighbours, (std::map<float, std::size_t>{{0, 1}, {100, 2}, {200, 1}}));
  EXPECT_EQ(script->expected_lens[100], 41.0f);
  // Stale after the rounds: nothing published, no end message.
  EXPECT_FALSE(r.rows || r.trails || r.star_rows || r.last);
  EXPECT_EQ(std::count(r.order.begin(), r.order.end(), "stage:tracks"), 1);
}

// A budget of one tail test's three frames runs the tests one at a time,
// with the same answers as the whole pool gives them.
TEST_F(AnalysisJob, TailTestsRunNoMoreAtOnceThanTheBudgetHolds) {
  auto paths = series("b", 4);
  std::vector<std::vector<std::optional<core::Segment>>> unbounded;
  for (const std::uint64_t budget : {std::uint64_t{0}, 3 * core::frame_bytes(320, 240)}) {
    SCOPED_TRACE(budget);
    std::atomic<bool> tailing{false};
    std::atomic<int> decoding{0};
    std::atomic<int> most{0};
    auto script = std::make_shared<TailScript>();
    script->generation = generation_;
    script->tailing = &tailing;
    AnalysisRun run = run_of(paths);
    run.memory_budget = budget;
    run.params.dot_transient_delta = 321;  // what the script expects
    run.detectors = script;
    // A test holds its frames until it ends: a decode overlaps another only
    // when two tests run at once.
    run.decode = [&](const fs::path& p) {
      if (!tailing.load()) return decode_frame(p);
      const int now = decoding.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto frame = decode_frame(p);
      decoding.fetch_sub(1);
      return frame;
    };
    GlobalPool pool(8);
    Recorded r;
    analysis_job_task(run, r, r);
    ASSERT_FALSE(script->answers.empty());
    if (budget == 0) {
      unbounded = script->answers;
      continue;
    }
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(script->answers, unbounded);
  }
}

// Answers one step with a frame index or a list count of another series.
struct OutOfSeries : SeriesDetectors {
  enum class Step { Confirmed, Tail, Window, Tracks, Beacons } step;
  explicit OutOfSeries(Step s) : step(s) {}

  struct Window final : SeriesTrackWindow {
    void push(std::optional<core::TrackFeatures>) override {}
    std::vector<std::vector<core::TrackPoint>> finish() override { return {}; }
  };
  std::unique_ptr<SeriesTrackWindow> track_window(float m) const override {
    if (step == Step::Window) return std::make_unique<Window>();
    return SeriesDetectors::track_window(m);
  }
  std::vector<core::ConfirmedChain> confirm_dot_chains(std::span<const core::ChainCandidate>,
                                                       const core::TrailParams&) const override {
    if (step == Step::Confirmed) return {{2, piece_at(0, 0)}};
    return {};
  }
  core::PlanningOutcome run_planning_rounds(std::vector<std::vector<core::Segment>> lists,
                                            std::vector<std::vector<core::TaggedSegment>>&,
                                            std::uint32_t, std::uint32_t, const core::TrailParams&,
                                            const core::TailTester& test_tails) const override {
    if (step == Step::Tail) test_tails(std::vector<core::TailCandidate>{{2, 10, piece_at(0, 0)}});
    return {std::move(lists), 1, 0};
  }
  std::vector<std::vector<core::Segment>> assign_track_segments(
      std::span<const core::FoundTrack>, std::uint64_t frame_count) const override {
    return std::vector<std::vector<core::Segment>>(frame_count + (step == Step::Tracks ? 1 : 0));
  }
  std::vector<std::vector<core::Segment>> pair_beacon_flashes(
      std::span<const std::vector<core::BeaconPoint>> lists) const override {
    return std::vector<std::vector<core::Segment>>(lists.size() + (step == Step::Beacons ? 1 : 0));
  }
};

TEST_F(AnalysisJob, AnswersOutsideTheSeriesEndTheRunWithoutPublishing) {
  const auto paths = series("x", 2);
  using Step = OutOfSeries::Step;
  struct Case {
    const char* name;
    Step step;
    const char* message;
  };
  const Case cases[] = {
      {"confirmed chain", Step::Confirmed, "frame index outside the analysed series"},
      {"tail candidate", Step::Tail, "frame index outside the analysed series"},
      {"track window", Step::Window, "track points of another series"},
      {"track segments", Step::Tracks, "segment lists of another series"},
      {"beacon segments", Step::Beacons, "segment lists of another series"},
  };
  for (const auto& [name, step, message] : cases) {
    SCOPED_TRACE(name);
    const AnalysisRun run = trail_run(paths, std::make_shared<OutOfSeries>(step), true);
    Recorded r;
    ::testing::internal::CaptureStderr();
    analysis_job_task(run, r, r);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(message), std::string::npos) << log;
    ASSERT_TRUE(r.failure);
    EXPECT_NE(r.failure->find(message), std::string::npos) << *r.failure;
    EXPECT_EQ(r.order.back(), "failed");
    EXPECT_FALSE(r.rows || r.trails || r.star_rows || r.last);
  }
}

// One red spot per frame, tagged wrongly on purpose, and one disc per spot.
struct BeaconProbe : SeriesDetectors {
  mutable std::atomic<int> detected{0};
  mutable std::optional<std::vector<std::vector<core::BeaconPoint>>> paired;

  std::vector<core::BeaconPoint> detect_beacon_points(const core::Frame& frame,
                                                      std::uint64_t tag) const override {
    detected.fetch_add(1);
    return {core::BeaconPoint{tag + 42, static_cast<float>(frame.width()), 7, 3, 20000}};
  }
  std::vector<std::vector<core::Segment>> pair_beacon_flashes(
      std::span<const std::vector<core::BeaconPoint>> lists) const override {
    paired.emplace(lists.begin(), lists.end());
    std::vector<std::vector<core::Segment>> out(lists.size());
    for (std::size_t f = 0; f < lists.size(); ++f) {
      for (const core::BeaconPoint& p : lists[f]) out[f].push_back({p.x, p.y, p.x, p.y, 18, true});
    }
    return out;
  }
};

TEST_F(AnalysisJob, BeaconsArePairedOnlyWithTheBeaconSwitch) {
  const auto paths = series("b", 3);
  struct Case {
    const char* name;
    bool with_trails, beacon;
    int detected;
    bool paired;
    std::uint64_t flashes;
  };
  const Case cases[] = {{"trails and beacons", true, true, 3, true, 3},
                        {"beacon switch off", true, false, 0, false, 0},
                        {"trails not searched", false, true, 0, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<BeaconProbe>();
    const AnalysisRun run = trail_run(paths, probe, c.beacon, c.with_trails);
    Recorded r;
    analysis_job_task(run, r, r);
    ASSERT_TRUE(r.trails);
    EXPECT_EQ(probe->detected.load(), c.detected);
    ASSERT_EQ(probe->paired.has_value(), c.paired);
    EXPECT_EQ(r.trails->summary.beacon_flashes, c.flashes);
    if (!c.paired) continue;
    ASSERT_EQ(probe->paired->size(), 3u);
    for (std::uint64_t f = 0; f < 3; ++f) {
      const auto& points = (*probe->paired)[f];
      ASSERT_EQ(points.size(), c.detected > 0 ? 1u : 0u);
      for (const core::BeaconPoint& p : points) EXPECT_EQ(p.frame, f);  // stamped in order
      for (const core::TaggedSegment& t : r.trails->frames[f]) {
        EXPECT_EQ(t.origin, SegmentOrigin::Beacon);
      }
    }
  }
}

// --- the real detectors ---------------------------------------------------

sky::SkyParams busy_sky(std::uint32_t frames) {
  sky::SkyParams p;
  p.width = 960;
  p.height = 640;
  p.frames = frames;
  p.trails = {sky::Trail{{60, 80}, {900, 560}, {1, frames - 2}, 4, 20000, 0.3}};
  p.strobes = {sky::Strobe{{940, 40}, {40, 600}, {2, 4}, 60}};
  p.beacons = {sky::Beacon{{40, 300}, {920, 250}, {0, frames - 1}, 4, 45000, 4}};
  return p;
}

// Every run of `runs` found, measured and graded what the first did.
void expect_the_same_findings(const std::vector<Recorded>& runs) {
  for (std::size_t k = 1; k < runs.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(runs[0].trails->frames, runs[k].trails->frames);
    EXPECT_EQ(runs[0].trails->summary, runs[k].trails->summary);
    EXPECT_EQ(runs[0].star_rows->rows, runs[k].star_rows->rows);
    EXPECT_EQ(runs[0].last->metrics, runs[k].last->metrics);
    EXPECT_EQ(runs[0].rows, runs[k].rows);
  }
}

TEST_F(AnalysisJob, TheWholeAnalysisDoesNotDependOnThePoolSize) {
  const auto paths = series_of("w", busy_sky(8));
  const std::size_t threads[] = {1, 8, 1, 8};
  std::vector<Recorded> runs(std::size(threads));
  for (std::size_t k = 0; k < runs.size(); ++k) {
    GlobalPool pool(threads[k]);
    AnalysisRun run = trail_run(paths, nullptr, true);
    run.processors = 8;
    analysis_job_task(run, runs[k], runs[k]);
    ASSERT_TRUE(runs[k].last && runs[k].trails && runs[k].star_rows && runs[k].rows);
  }
  // The scenario reaches the series steps: tracks and beacons are found.
  const AnalysisSummary& found = runs[0].trails->summary;
  EXPECT_GT(found.chains_confirmed, 0u);
  EXPECT_GT(found.tracks_found, 0u);
  EXPECT_GT(found.beacon_flashes, 0u);
  expect_the_same_findings(runs);
}

// A tight budget takes the frames one batch, or one frame, at a time; what
// the run finds stays the same to the bit.
TEST_F(AnalysisJob, TheWholeAnalysisDoesNotDependOnItsMemoryPlan) {
  const auto paths = series_of("m", busy_sky(8));
  const std::uint64_t bytes = analysis_frame_bytes(paths);
  const AnalysisPlan plans[] = {{2, false}, {1, false}};
  const std::uint64_t budgets[] = {0, analysis_memory_need(bytes, plans[0]),
                                   analysis_memory_need(bytes, plans[1])};
  std::vector<Recorded> runs(std::size(budgets));
  for (std::size_t k = 0; k < runs.size(); ++k) {
    AnalysisRun run = trail_run(paths, nullptr, true);
    run.processors = 8;
    run.memory_budget = budgets[k];
    if (k > 0) {
      ASSERT_EQ(analysis_plan(bytes, 8, budgets[k]), plans[k - 1]);
    }
    analysis_job_task(run, runs[k], runs[k]);
    ASSERT_TRUE(runs[k].last && runs[k].trails && runs[k].star_rows && runs[k].rows);
  }
  ASSERT_TRUE(analysis_plan(bytes, 8, 0).ahead);
  EXPECT_GT(runs[0].trails->summary.tracks_found, 0u);
  expect_the_same_findings(runs);
}

// The core's detectors, with the track window's point lists of some frames
// emptied before the track search sees them.
struct EmptiedFrames final : CoreDetectors {
  std::vector<std::size_t> frames;
  explicit EmptiedFrames(std::vector<std::size_t> f) : frames(std::move(f)) {}

  struct Window final : SeriesTrackWindow {
    std::unique_ptr<SeriesTrackWindow> inner;
    std::vector<std::size_t> frames;
    void push(std::optional<core::TrackFeatures> features) override {
      inner->push(std::move(features));
    }
    std::vector<std::vector<core::TrackPoint>> finish() override {
      std::vector<std::vector<core::TrackPoint>> lists = inner->finish();
      for (const std::size_t f : frames) lists.at(f).clear();
      return lists;
    }
  };
  std::unique_ptr<SeriesTrackWindow> track_window(float min_excess) const override {
    auto window = std::make_unique<Window>();
    window->inner = CoreDetectors::track_window(min_excess);
    window->frames = frames;
    return window;
  }
};

TEST_F(AnalysisJob, WiderFramesCarryingTheDashAddNoTrackPoints) {
  sky::SkyParams p = busy_sky(8);
  std::vector<std::string> paths = series_of("n", p);
  p.width = 1100;  // the same sky and dash, wider
  const std::vector<std::string> wide = series_of("m", p);
  paths[3] = wide[3];
  paths[4] = wide[4];
  std::vector<Recorded> runs(2);
  for (std::size_t k = 0; k < 2; ++k) {
    std::shared_ptr<const SeriesDetectors> detectors;
    if (k == 1) detectors = std::make_shared<EmptiedFrames>(std::vector<std::size_t>{3, 4});
    const AnalysisRun run = trail_run(paths, detectors, true);
    analysis_job_task(run, runs[k], runs[k]);
    ASSERT_TRUE(runs[k].trails && runs[k].rows);
  }
  EXPECT_EQ(runs[0].trails->frames.size(), paths.size());
  EXPECT_GT(runs[0].trails->summary.tracks_found, 0u);
  EXPECT_EQ(runs[0].trails->summary, runs[1].trails->summary);
  EXPECT_EQ(runs[0].trails->frames, runs[1].trails->frames);
}

TEST_F(AnalysisJob, AnOddFrameLeavesTheTracksAloneWhereverItSorts) {
  const std::vector<std::string> trail = series_of("k", busy_sky(8));
  const std::string odd = series("odd", 1, 800, 600).front();
  struct Case {
    const char* name;
    std::vector<std::string> paths;
  };
  std::vector<std::string> first = {odd};
  first.insert(first.end(), trail.begin(), trail.end());
  std::vector<std::string> last = trail;
  last.push_back(odd);
  const Case cases[] = {{"the series alone", trail}, {"odd first", first}, {"odd last", last}};
  std::vector<AnalysisSummary> found;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r;
    analysis_job_task(trail_run(c.paths, nullptr), r, r);
    ASSERT_TRUE(r.trails);
    found.push_back(r.trails->summary);
  }
  EXPECT_GT(found[0].tracks_found, 0u);
  for (std::size_t k = 1; k < found.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    EXPECT_EQ(found[k].tracks_found, found[0].tracks_found);
    EXPECT_EQ(found[k].track_dashes, found[0].track_dashes);
  }
}

}  // namespace
}  // namespace lumivane::jobs
