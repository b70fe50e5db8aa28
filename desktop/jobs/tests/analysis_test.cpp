#include "desktop/jobs/analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/analysis/tests/busy_sky.hpp"
#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"
#include "core/support/sample_pool.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/jobs/testing/fixtures.hpp"
#include "tools/skygen/scenarios.hpp"

namespace lumivane::jobs {
namespace analysis_tests {

namespace fs = std::filesystem;
namespace sky = tools::skygen;
using core::QaFlag;
using core::SegmentOrigin;
using core::testing::busy_sky;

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
  std::atomic<bool> staged{false};  // the series steps have begun

  void stage(std::string_view s) override {
    order.push_back("stage:" + std::string(s));
    staged.store(true);
  }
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
    run.processors = 2;  // two frames in flight
    return run;
  }

  // A run that searches trails (unless told otherwise).
  AnalysisRun trail_run(std::vector<std::string> paths, bool beacon = false,
                        bool with_trails = true) {
    AnalysisRun run = run_of(std::move(paths));
    run.with_trails = with_trails;
    run.beacon = beacon;
    return run;
  }

  // A folder of each run's own: runs of one test in two processes must not
  // remove each other's frames.
  core::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(7);
};

TEST(AnalysisPlan, FramesInFlightFollowTheMemoryShareAndTheProcessors) {
  struct Case {
    const char* name;
    std::uint64_t frame_bytes;
    std::optional<unsigned> processors;
    std::size_t frames;
  };
  const Case cases[] = {
      {"8 cpus, 6000 x 4000 with features", 6000ull * 4000 * 12, 8, 2},
      {"8 cpus, 6000 x 4000 in 8 bits: one a pool thread", 6000ull * 4000 * 3, 8, 7},
      {"16 cpus, 1920 x 1080", 1920ull * 1080 * 12, 16, 15},
      {"6 cpus, 1920 x 1080", 1920ull * 1080 * 12, 6, 5},
      {"4 cpus, raw", 64 * kMiB, 4, 3},
      {"2 cpus, tiny frames", 12, 2, 2},
      {"2 cpus, raw", 64 * kMiB, 2, 2},
      {"unknown cpus count as 4", 64 * kMiB, std::nullopt, 3},
      {"frames beyond the share", 1ull << 40, 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analysis_frames_in_flight(c.frame_bytes, c.processors), c.frames);
  }
}

// Halves of a frame in flight: both for each frame in flight, and with
// trails the window's seven features. A budget only ever lowers the frames.
TEST(AnalysisPlan, KeepsTheFramesInFlightWithinTheBudget) {
  struct Case {
    const char* name;
    std::uint64_t frame_bytes;
    unsigned processors;
    std::uint64_t budget;
    bool trails;
    AnalysisPlan plan;
  };
  constexpr std::uint64_t kFrame = 150 * kMiB;  // four in flight on 8 processors
  constexpr std::uint64_t kHalf = kFrame / 2;
  const Case cases[] = {
      {"no budget: the share's", kFrame, 8, 0, true, {4}},
      {"room for the window and four", kFrame, 8, (7 + 8) * kHalf, true, {4}},
      {"one short: three", kFrame, 8, (7 + 8) * kHalf - 1, true, {3}},
      {"room for two", kFrame, 8, (7 + 4) * kHalf, true, {2}},
      {"one frame at a time", kFrame, 8, (7 + 4) * kHalf - 1, true, {1}},
      {"never refused", kFrame, 8, kHalf, true, {1}},
      {"graded only: no window", kFrame, 8, 8 * kHalf, false, {4}},
      {"graded only, one short", kFrame, 8, 8 * kHalf - 1, false, {3}},
      {"a large budget never raises it",
       1920ull * 1080 * 12,
       16,
       std::uint64_t{1} << 40,
       true,
       {15}},
      {"tiny frames, tiny budget", 12, 8, 12, true, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analysis_plan(c.frame_bytes, c.processors, c.budget, c.trails), c.plan);
  }
  EXPECT_EQ(analysis_memory_need(kFrame, {4}, true), (7 + 8) * kHalf);
  EXPECT_EQ(analysis_memory_need(kFrame, {4}, false), 8 * kHalf);
  EXPECT_EQ(analysis_memory_need(kFrame, {1}, true), (7 + 2) * kHalf);
  EXPECT_EQ(analysis_memory_need(0, {1}, true), 9 * 32 * kMiB) << "unknown: 64 MiB";
  EXPECT_EQ(analysis_memory_need(~std::uint64_t{0}, {2}, true), ~std::uint64_t{0});
}

TEST(AnalysisPlan, TailTestsSideBySideWithinTheBudget) {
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

TEST(FrameInterval, IsTheMedianGapBetweenSuccessiveCaptureTimes) {
  using Times = std::vector<std::optional<std::string>>;
  struct Case {
    const char* name;
    Times taken_at;
    std::optional<double> interval_s;
  };
  const Case cases[] = {
      {"every 21 s", {"2024:08:12 22:30:00", "2024:08:12 22:30:21", "2024:08:12 22:30:42"}, 21},
      {"over midnight, a month's and a leap year's end",
       {"2024:02:29 23:59:50", "2024:03:01 00:00:20", "2024:03:01 00:00:50"},
       30},
      {"over the year's end", {"2023-12-31T23:59:45", "2024-01-01T00:00:05"}, 20},
      {"a frame without a time breaks the gaps around it",
       {"2024:08:12 22:30:00", std::nullopt, "2024:08:12 22:35:00", "2024:08:12 22:35:30"},
       30},
      {"a gap of two frames among steady ones",
       {"2024:08:12 22:30:00", "2024:08:12 22:30:30", "2024:08:12 22:31:30", "2024:08:12 22:32:00",
        "2024:08:12 22:32:30"},
       30},
      {"equal and falling times are no gaps",
       {"2024:08:12 22:30:00", "2024:08:12 22:30:00", "2024:08:12 22:29:00", "2024:08:12 22:29:15"},
       15},
      {"times that do not read",
       {"2024:08:12", "yesterday", "2024:13:12 22:30:00", "2024:08:12 22:30:10"},
       std::nullopt},
      {"one frame", {"2024:08:12 22:30:00"}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame_interval_s(c.taken_at), c.interval_s) << c.name;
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
    const AnalysisRun run = trail_run(c.paths, true);
    Recorded r;
    analysis_job_task(run, r, r);
    EXPECT_EQ(r.progress_calls.size(), c.paths.size());
    ASSERT_TRUE(r.rows && r.last && r.trails && r.star_rows);
    ASSERT_EQ(r.rows->size(), c.paths.size());
    for (const QaRow& row : *r.rows) EXPECT_EQ(row.star_count, 0u);
    EXPECT_EQ(r.trails->summary, (AnalysisSummary{0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(r.trails->frames, std::vector<std::vector<core::TaggedSegment>>(c.paths.size()));
    EXPECT_EQ(r.star_rows->rows.size(), 0u);
  }
}

TEST_F(AnalysisJob, FramesOfAnotherSizeAreMeasuredAsTheyAre) {
  auto paths = series("a", 1, 320, 240);
  const auto other = series("b", 1, 200, 160);
  paths.push_back(other[0]);
  Recorded r;
  analysis_job_task(trail_run(paths), r, r);
  ASSERT_TRUE(r.last);
  ASSERT_EQ(r.last->metrics.size(), 2u);
  EXPECT_GT(r.last->metrics[0].star_count, 0u);
  EXPECT_GT(r.last->metrics[1].star_count, 0u);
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

// A frame of another size that decodes shows another picture: it is graded
// alone, the others keep the grades they have without it, and the frame
// after it measures its drift against the last frame of the series' size.
TEST_F(AnalysisJob, AFrameOfAnotherSizeIsGradedAloneAndLeavesTheOthersTheirGrades) {
  const std::vector<std::string> good = series("g", 6, 320, 240, {}, sky::FileFormat::Jpeg);
  const std::string small = series("small", 1, 32, 24, {}, sky::FileFormat::Jpeg).front();
  for (const bool with_trails : {false, true}) {
    SCOPED_TRACE(with_trails ? "trails" : "graded");
    Recorded alone;
    analysis_job_task(trail_run(good, false, with_trails), alone, alone);
    ASSERT_TRUE(alone.rows && alone.last);
    for (const std::size_t at : {std::size_t{0}, std::size_t{3}, good.size()}) {
      SCOPED_TRACE(at);
      std::vector<std::string> paths = good;
      paths.insert(paths.begin() + static_cast<std::ptrdiff_t>(at), small);
      Recorded r;
      analysis_job_task(trail_run(paths, false, with_trails), r, r);
      ASSERT_TRUE(r.rows && r.last);
      ASSERT_EQ(r.rows->size(), paths.size());
      const QaRow own = grade_qa_metrics({&small, 1}, {&r.last->metrics[at], 1}, 1).front();
      EXPECT_EQ((*r.rows)[at], own);
      EXPECT_FALSE((*r.rows)[at].message);
      std::vector<QaRow> others = *r.rows;
      others.erase(others.begin() + static_cast<std::ptrdiff_t>(at));
      EXPECT_EQ(others, *alone.rows);
      std::vector<core::QaMetrics> measured = r.last->metrics;
      measured.erase(measured.begin() + static_cast<std::ptrdiff_t>(at));
      for (std::size_t i = 0; i < good.size(); ++i) {
        EXPECT_EQ(measured[i].shift_valid, alone.last->metrics[i].shift_valid) << i;
        EXPECT_EQ(measured[i].shift_dx, alone.last->metrics[i].shift_dx) << i;
        EXPECT_EQ(measured[i].shift_dy, alone.last->metrics[i].shift_dy) << i;
      }
      // Graded again, they stay apart.
      const std::vector<QaRow> regraded =
          grade_qa_metrics(paths, r.last->metrics, 1, r.last->decode_errors, r.last->sizes);
      EXPECT_EQ(regraded, *r.rows);
    }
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

TEST_F(AnalysisJob, ARawSeriesIsPlannedAsLargeFramesAndMeasured) {
  const auto paths = series("r", 3, 320, 240, {}, sky::FileFormat::Dng);
  EXPECT_EQ(analysis_frame_bytes(paths, true), 64 * kMiB);
  EXPECT_EQ(analysis_frame_bytes(paths, false), 64 * kMiB);
  const auto tiff = series("t", 1, 320, 240);
  EXPECT_EQ(analysis_frame_bytes(tiff, true), 320u * 240 * 12);
  EXPECT_EQ(analysis_frame_bytes(tiff, false), 320u * 240 * 6) << "graded: the frame alone";
  const auto jpeg = series("j", 1, 320, 240, {}, sky::FileFormat::Jpeg);
  EXPECT_EQ(analysis_frame_bytes(jpeg, false), 320u * 240 * 3) << "graded: its 8-bit samples";
  Recorded r;
  analysis_job_task(run_of(paths), r, r);
  ASSERT_TRUE(r.last && r.rows);
  EXPECT_EQ(r.rows->size(), 3u);
  for (const core::QaMetrics& m : r.last->metrics) EXPECT_GT(m.star_count, 0u);
}

TEST_F(AnalysisJob, AStaleRunStopsAtItsNextCheckAndPublishesNothing) {
  const auto paths = series("s", 6);
  // A newer analysis starts while the first frame is decoded, before the
  // series takes it: no frame starts after that check.
  std::atomic<int> decoded{0};
  AnalysisRun first = run_of(paths);
  first.decode = [&](const fs::path& p) {
    if (p == fs::path(paths[0])) generation_->fetch_add(1);
    decoded.fetch_add(1);
    return decode_frame(p);
  };
  Recorded stale;
  analysis_job_task(first, stale, stale);
  const int flying = decoded.load();
  EXPECT_GE(flying, 1);
  EXPECT_LE(flying, 2);  // the frames in flight, no more
  EXPECT_EQ(stale.progress_calls.size(), static_cast<std::size_t>(flying));
  EXPECT_EQ(stale.order, std::vector<std::string>(static_cast<std::size_t>(flying), "progress"));
  EXPECT_FALSE(stale.rows || stale.trails || stale.star_rows || stale.last);

  Recorded current;
  analysis_job_task(run_of(paths), current, current);
  ASSERT_TRUE(current.rows && current.last);
  EXPECT_EQ(current.rows->size(), paths.size());
}

// A camera-raw worker that stops answering while the run decodes a frame
// (stopped, or spinning as LibRaw looping on a file): a newer analysis ends
// the run, its decode given up, and it publishes nothing.
TEST_F(AnalysisJob, ANewerAnalysisEndsARunWhoseRawWorkerStoppedAnswering) {
  const auto paths = series("r", 3, 320, 240, {}, sky::FileFormat::Dng);
  for (const char* stall : {"unpack:stop", "unpack:spin"}) {
    SCOPED_TRACE(stall);
    ::setenv("LUMIVANE_RAW_TEST_STALL", stall, 1);
    std::thread newer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      generation_->fetch_add(1);
    });
    Recorded r;
    analysis_job_task(run_of(paths), r, r);
    newer.join();
    ::unsetenv("LUMIVANE_RAW_TEST_STALL");
    EXPECT_FALSE(r.rows || r.trails || r.star_rows || r.last);
    EXPECT_EQ(r.failure, std::nullopt);
  }
}

TEST_F(AnalysisJob, MeasuredFramesLeaveTheirBuffersToLaterDecodesAndNoneBehind) {
  // Large enough for the pool to keep, so a measured frame's memory can go to
  // the next decodes instead of fresh pages.
  const std::vector<std::string> one = series("p", 1, 1024, 704);
  const core::Frame source = decode_frame(one.front()).value();
  ASSERT_GE(source.rgb().size(), SamplePool::kMinSamples);
  SamplePool::shared().release();
  const std::vector<std::string> paths(6, one.front());
  // Two frames in flight: the fourth is decoded only after the second was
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

// The process's resident memory, current and peak, in KiB (/proc/self/status).
struct Resident {
  std::uint64_t now = 0;
  std::uint64_t peak = 0;
};

Resident resident() {
  std::ifstream status("/proc/self/status");
  Resident r;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) r.now = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("VmHWM:")) r.peak = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return r;
}

// Starts a new peak, as the benchmarks do; false where the system cannot.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A header may claim any size, and an untimed file sorts first: what a lone
// header claims sizes no buffer of the run. The file is an unreadable row,
// and the run holds what it holds without it.
TEST_F(AnalysisJob, ALyingHeaderSizesNoBufferAndIsAnUnreadableRow) {
  const std::vector<std::string> frames = series("s", 12, 320, 240);
  struct Liar {
    core::SourceFormat kind;
    std::uint32_t width, height;
  };
  std::vector<Liar> liars;
  for (const core::SourceFormat kind : {core::SourceFormat::Png, core::SourceFormat::Jpeg,
                                        core::SourceFormat::Bmp, core::SourceFormat::Tiff}) {
    for (const auto& [w, h] : {std::pair{6000u, 4000u}, {65500u, 65500u}, {100000u, 100000u}}) {
      if (kind == core::SourceFormat::Jpeg && w > 65535) continue;  // no JPEG side holds it
      liars.push_back({kind, w, h});
    }
  }
  constexpr std::uint64_t kBudget = 256 * kMiB;
  constexpr std::uint64_t kNoiseKiB = 32 * 1024;
  // Under ThreadSanitizer a 6000 x 4000 liar raised the resident size by its
  // whole 8-bit picture, which the plain and AddressSanitizer builds never
  // hold: there the peaks measure the sanitizer's allocator, not the run.
#if defined(__SANITIZE_THREAD__)
  constexpr bool kResidentTells = false;
#else
  constexpr bool kResidentTells = true;
#endif
  const bool measured = kResidentTells && reset_peak();
  // A run's peak, and how far it rose above what the process held at its
  // start, in KiB.
  const auto run_peak = [](const AnalysisRun& run, Recorded& r) {
    reset_peak();
    const std::uint64_t before = resident().now;
    analysis_job_task(run, r, r);
    const std::uint64_t peak = resident().peak;
    return std::pair{peak, peak - std::min(peak, before)};
  };
  for (const bool with_trails : {false, true}) {
    SCOPED_TRACE(with_trails ? "trails" : "graded");
    AnalysisRun run = trail_run(frames, false, with_trails);
    run.memory_budget = kBudget;
    Recorded settle;  // the allocator's own holdings settle in a first run
    analysis_job_task(run, settle, settle);
    for (const Liar& liar : liars) {
      for (const bool first : {true, false}) {
        const std::string name = std::string(core::source_format_name(liar.kind)) + " " +
                                 std::to_string(liar.width) + "x" + std::to_string(liar.height) +
                                 (first ? " first" : " last");
        SCOPED_TRACE(name);
        const std::string lie =
            testing::write_lying_header(dir_, "lie", liar.kind, liar.width, liar.height);
        AnalysisRun lied = run;
        lied.paths.insert(first ? lied.paths.begin() : lied.paths.end(), lie);
        // The run without it just before, which the process's holdings
        // match best.
        Recorded alone;
        const auto [alone_peak, alone_rise] = run_peak(run, alone);
        Recorded r;
        const auto [peak, rise] = run_peak(lied, r);
        fs::remove(lie);
        ASSERT_TRUE(alone.rows);
        ASSERT_TRUE(r.rows) << (r.failure ? *r.failure : "no end");
        ASSERT_EQ(r.rows->size(), frames.size() + 1);
        const std::size_t at = first ? 0 : frames.size();
        EXPECT_TRUE((*r.rows)[at].message);
        std::vector<QaRow> others = *r.rows;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_EQ(others, *alone.rows);
        if (!measured) continue;
        EXPECT_LE(rise * 1024, kBudget);
        // Within a tenth, or 32 MiB: two runs in one small process differ by
        // the allocator's and the pool threads' own, and under AddressSanitizer
        // by what its quarantine holds back (25 MiB seen). A buffer sized by
        // the lie takes 70 MiB or more.
        EXPECT_LE(peak, alone_peak + std::max<std::uint64_t>(alone_peak / 10, kNoiseKiB))
            << "KiB; alone " << alone_peak << " KiB, rising " << alone_rise << " and " << rise;
      }
    }
  }
}

// Only the decoder's error makes a frame unreadable; whatever else a frame's
// pre-pass throws ends the run with its text, as the job's own failures do.
TEST_F(AnalysisJob, OnlyADecodeErrorMakesAFrameUnreadableAndAnyOtherFailureEndsTheRun) {
  const auto paths = series("x", 4);
  struct Case {
    const char* name;
    std::function<Result<core::Frame, std::string>()> second;  // frame 1's decode
    std::optional<std::string> failure;                        // nothing: the run is done
  };
  const Case cases[] = {
      {"the decoder's error", [] { return Result<core::Frame, std::string>(err("cut short")); },
       std::nullopt},
      {"a broken invariant",
       []() -> Result<core::Frame, std::string> { throw InvariantError("measured past the end"); },
       "measured past the end"},
      {"out of memory", []() -> Result<core::Frame, std::string> { throw std::bad_alloc(); },
       std::bad_alloc().what()},
  };
  for (const bool with_trails : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_trails ? ", trails" : ""));
      AnalysisRun run = trail_run(paths, false, with_trails);
      run.decode = [&](const fs::path& p) -> Result<core::Frame, std::string> {
        if (p == paths[1]) return c.second();
        return decode_frame(p);
      };
      Recorded r;
      ::testing::internal::CaptureStderr();
      analysis_job_task(run, r, r);
      const std::string log = ::testing::internal::GetCapturedStderr();
      if (!c.failure) {
        ASSERT_TRUE(r.rows);
        EXPECT_EQ((*r.rows)[1].message, "cut short");
        EXPECT_FALSE(r.failure);
        continue;
      }
      ASSERT_TRUE(r.failure) << "rows: " << (r.rows ? r.rows->size() : 0);
      EXPECT_EQ(*r.failure, *c.failure);
      EXPECT_NE(log.find(*c.failure), std::string::npos) << log;
      EXPECT_EQ(r.order.back(), "failed");
      EXPECT_FALSE(r.rows || r.trails || r.star_rows || r.last);
    }
  }
}

// --- the tail tests ----------------------------------------------------------

// The satellite's faint ends are tested as tails, each tested frame decoded
// again through the run's decoder.
class TailTests : public AnalysisJob {
 protected:
  // A satellite crossing at one speed, bright in the middle frames and
  // faint in the first and the last.
  void SetUp() override {
    sky::SkyParams p;
    p.width = kWidth;
    p.height = kHeight;
    p.frames = 10;
    p.seed = 1902;
    p.noise_scale = 2;
    p.ground_fraction = 0;
    const sky::Point from{30, 40};
    const sky::Point to{580, 270};
    const double t0 = 0;
    const double duration = 9 * p.interval_s + p.exposure_s - t0;
    const auto at = [&](double seconds) {
      const double f = (seconds - t0) / duration;
      return sky::Point{from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f};
    };
    const std::pair<sky::FrameSpan, double> stretches[] = {
        {{0, 1}, 1700}, {{2, 7}, 12000}, {{8, 9}, 1700}};
    for (const auto& [frames, peak] : stretches) {
      p.trails.push_back(sky::Trail{at(frames.first * p.interval_s),
                                    at(frames.last * p.interval_s + p.exposure_s), frames, 4,
                                    peak});
    }
    paths_ = series_of("t", p);
  }

  static constexpr std::uint32_t kWidth = 600;
  static constexpr std::uint32_t kHeight = 400;

  // A run whose decodes after the first of each path, the tail tests', are
  // counted per file name and handed to `tailing` first.
  AnalysisRun counted_run(Recorded& r, std::function<void()> tailing = {}) {
    AnalysisRun run = trail_run(paths_);
    run.decode = [this, &r, tailing](const fs::path& p) {
      if (r.staged.load()) {
        if (tailing) tailing();
        const std::lock_guard lock(mutex_);
        tail_decodes_[p.filename().string()] += 1;
      }
      return decode_frame(p);
    };
    return run;
  }

  int tail_decodes() {
    const std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [name, count] : tail_decodes_) n += count;
    return n;
  }

  std::vector<std::string> paths_;
  std::mutex mutex_;
  std::map<std::string, int> tail_decodes_;
};

// The run's tail tests answer as the analysis's own do over the same
// frames, from frames decoded afresh: nothing is kept from the pre-pass.
// The analysis over the same frames held in memory, its tail tests taking
// them from there.
core::SeriesResult analysed_in_memory(std::span<const std::string> paths,
                                      const core::TrailParams& params) {
  struct Frames final : core::SeriesCaller {
    std::vector<std::optional<core::Frame>> frames;
    core::TrailParams params;
    bool begin_series_steps() override { return true; }
    bool planning_done() override { return true; }
    std::vector<std::optional<core::Segment>> test_tails(
        std::span<const core::TailCandidate> candidates, core::Size) override {
      std::vector<std::optional<core::Segment>> tails(candidates.size());
      const core::FrameLoader load = [&](std::uint64_t i) {
        return frames[static_cast<std::size_t>(i)];
      };
      for (const auto& group : core::tails_by_frame(candidates)) {
        core::test_frame_tails(candidates, group, frames.size(), params, load, tails);
      }
      return tails;
    }
  } caller;
  caller.params = params;
  const core::SeriesOptions options{params, true, false};
  core::SeriesAnalysis series(options);
  for (const std::string& p : paths) caller.frames.push_back(decode_frame(p).value());
  for (const auto& f : caller.frames) series.add(&*f, core::find_in_frame(*f, options));
  std::optional<core::SeriesResult> out = std::move(series).finish(caller);
  if (!out) throw InvariantError("the series steps stopped");
  return std::move(*out);
}

// The run's tail tests answer as the analysis's own do over the same
// frames, from frames decoded afresh (nothing is kept from the pre-pass),
// with the run's parameters: a tail test that asks for more light than the
// faint ends show finds none.
TEST_F(TailTests, DecodeTheFramesAfreshAndAnswerAsTheAnalysisDoes) {
  GlobalPool pool(8);
  core::TrailParams strict;
  strict.dot_transient_delta *= 8;
  struct Case {
    const char* name;
    core::TrailParams params;
    bool tails;
  };
  const Case cases[] = {{"default", core::TrailParams{}, true}, {"strict", strict, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tail_decodes_.clear();
    Recorded r;
    AnalysisRun run = counted_run(r);
    run.params = c.params;
    analysis_job_task(run, r, r);
    ASSERT_TRUE(r.trails && r.rows);
    EXPECT_EQ(r.trails->summary.tails_found > 0, c.tails);
    EXPECT_GT(tail_decodes(), 0);
    const core::SeriesResult alone = analysed_in_memory(paths_, c.params);
    EXPECT_EQ(r.trails->summary, alone.summary);
    EXPECT_EQ(r.trails->frames, alone.frames);
  }
}

// A budget of one tail test's three frames runs the tests one at a time,
// with the same answers as the whole pool gives them.
TEST_F(TailTests, RunNoMoreAtOnceThanTheBudgetHolds) {
  std::vector<Recorded> runs(2);
  const std::uint64_t budgets[] = {0, 3 * core::frame_bytes(kWidth, kHeight)};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(budgets[k]);
    std::atomic<int> decoding{0};
    std::atomic<int> most{0};
    AnalysisRun run = trail_run(paths_);
    run.memory_budget = budgets[k];
    // A test holds its frames until it ends: a decode overlaps another only
    // when two tests run at once.
    Recorded& r = runs[k];
    run.decode = [&](const fs::path& p) {
      if (!r.staged.load()) return decode_frame(p);
      const int now = decoding.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Unbounded, a decode waits a while for a second one, so the tests'
      // overlap does not hang on how a loaded machine schedules them.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (k == 0 && most.load() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto frame = decode_frame(p);
      decoding.fetch_sub(1);
      return frame;
    };
    GlobalPool pool(8);
    analysis_job_task(run, r, r);
    ASSERT_TRUE(r.trails);
    ASSERT_GT(r.trails->summary.tails_found, 0u);
    if (k == 0) {
      EXPECT_GT(most.load(), 1) << "the unbounded tests overlap";
    } else {
      EXPECT_EQ(most.load(), 1);
    }
  }
  EXPECT_EQ(runs[0].trails->summary, runs[1].trails->summary);
  EXPECT_EQ(runs[0].trails->frames, runs[1].trails->frames);
}

// A newer analysis begins while the first tail test decodes: the tests not
// yet begun decode nothing, and the run stops after the planning rounds,
// publishing nothing.
TEST_F(TailTests, FindNothingOnceStaleAndTheRunPublishesNothing) {
  Recorded current;
  analysis_job_task(counted_run(current), current, current);
  ASSERT_TRUE(current.trails);
  const int all = tail_decodes();
  tail_decodes_.clear();

  Recorded r;
  AnalysisRun run = counted_run(r, [&] { generation_->fetch_add(1); });
  run.memory_budget = 3 * core::frame_bytes(kWidth, kHeight);  // one frame's tests at a time
  analysis_job_task(run, r, r);
  EXPECT_FALSE(r.rows || r.trails || r.star_rows || r.last);
  EXPECT_EQ(std::count(r.order.begin(), r.order.end(), "stage:tracks"), 1);
  EXPECT_EQ(std::count(r.order.begin(), r.order.end(), "done"), 0);
  // The frame under test and its two neighbours, no other frame's tests.
  EXPECT_LE(tail_decodes(), 3);
  EXPECT_GT(all, tail_decodes());
}

// The switches of a run reach the analysis: the beacons are paired only
// with the beacon switch and the trail detectors on.
TEST_F(AnalysisJob, BeaconsArePairedOnlyWithTheBeaconSwitch) {
  sky::SkyParams p;
  p.width = 480;
  p.height = 320;
  p.frames = 5;
  p.beacons = {sky::Beacon{{20, 150}, {460, 110}, {0, 4}, 4, 45000, 4}};
  const auto paths = series_of("b", p);
  struct Case {
    const char* name;
    bool with_trails, beacon;
    bool flashes;
  };
  const Case cases[] = {{"trails and beacons", true, true, true},
                        {"beacon switch off", true, false, false},
                        {"trails not searched", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r;
    analysis_job_task(trail_run(paths, c.beacon, c.with_trails), r, r);
    ASSERT_TRUE(r.trails);
    EXPECT_EQ(r.trails->summary.beacon_flashes > 0, c.flashes);
    bool tagged = false;
    for (const auto& frame : r.trails->frames) {
      for (const core::TaggedSegment& t : frame)
        tagged = tagged || t.origin == SegmentOrigin::Beacon;
    }
    EXPECT_EQ(tagged, c.flashes);
  }
}

// --- the real detectors ---------------------------------------------------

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
    AnalysisRun run = trail_run(paths, true);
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

// A tight budget keeps fewer frames in flight, down to one at a time; what
// the run finds stays the same to the bit.
TEST_F(AnalysisJob, TheWholeAnalysisDoesNotDependOnItsMemoryPlan) {
  const auto paths = series_of("m", busy_sky(8));
  const std::uint64_t bytes = analysis_frame_bytes(paths, true);
  const AnalysisPlan plans[] = {{2}, {1}};
  const std::uint64_t budgets[] = {0, analysis_memory_need(bytes, plans[0], true),
                                   analysis_memory_need(bytes, plans[1], true)};
  std::vector<Recorded> runs(std::size(budgets));
  for (std::size_t k = 0; k < runs.size(); ++k) {
    AnalysisRun run = trail_run(paths, true);
    run.processors = 8;
    run.memory_budget = budgets[k];
    if (k > 0) {
      ASSERT_EQ(analysis_plan(bytes, 8, budgets[k], true), plans[k - 1]);
    }
    analysis_job_task(run, runs[k], runs[k]);
    ASSERT_TRUE(runs[k].last && runs[k].trails && runs[k].star_rows && runs[k].rows);
  }
  ASSERT_GT(analysis_plan(bytes, 8, 0, true).frames, plans[0].frames);
  EXPECT_GT(runs[0].trails->summary.tracks_found, 0u);
  expect_the_same_findings(runs);
}

// Graded without trails, a JPEG is measured from its 8-bit samples: the
// run finds to the bit what it finds from the frames a decoder gives, for
// upright and turned JPEGs, JPEG content under another name, a 16-bit file
// and a JPEG that does not decode among them. The frames are large enough
// for the pool to keep their buffers, so later ones decode in bands.
TEST_F(AnalysisJob, GradedJpegsMeasureAsTheirFrames) {
  sky::SkyParams p;
  p.width = 1024;
  p.height = 704;
  p.frames = 5;
  const sky::SkyModel model = testing::make_sky(p);
  const auto render = [&](std::uint32_t i) { return model.render(i); };
  std::vector<std::string> paths = testing::write_series(dir_, "u", 4, render, {});
  sky::CaptureData turned;
  turned.orientation = 6;
  paths.push_back(testing::write_series(dir_, "t", 1, render, {}, turned).front());
  const fs::path named = dir_ / "jpeg_content.png";
  fs::copy_file(paths[1], named);
  paths.push_back(named.string());
  paths.push_back(testing::write_series(dir_, "s", 1, render, {sky::FileFormat::Tiff16}).front());
  const fs::path cut = dir_ / "cut.jpg";
  fs::copy_file(paths[2], cut);
  fs::resize_file(cut, fs::file_size(cut) / 3);
  paths.push_back(cut.string());

  std::vector<Recorded> runs(2);
  AnalysisRun graded = run_of(paths);
  analysis_job_task(graded, runs[0], runs[0]);
  AnalysisRun framed = run_of(paths);
  framed.decode = [](const fs::path& path) { return decode_frame_banded(path, 3); };
  analysis_job_task(framed, runs[1], runs[1]);
  for (const Recorded& r : runs) ASSERT_TRUE(r.last && r.trails && r.star_rows && r.rows);
  expect_the_same_findings(runs);
  EXPECT_EQ(runs[0].last->decode_errors, runs[1].last->decode_errors);
  ASSERT_TRUE(runs[0].last->decode_errors.back());
  for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
    EXPECT_GT(runs[0].last->metrics[i].star_count, 0u) << paths[i];
  }
  EXPECT_EQ(SamplePool::shared().kept_rgb8(), 0u);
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
    analysis_job_task(trail_run(c.paths), r, r);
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

}  // namespace analysis_tests
}  // namespace lumivane::jobs
