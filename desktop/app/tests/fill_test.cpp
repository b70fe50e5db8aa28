// The fill commands through the dispatcher, over the stack of a synthetic
// series: what apply_fills stores, which rows of stars it takes, what reset_gapfill
// and a new run drop, and what previews and exports then show.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/gap_fill.hpp"
#include "core/analysis/trail_fill.hpp"
#include "core/stack_kernels.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/app/stack_job.hpp"
#include "desktop/app/testing/fixtures.hpp"
#include "desktop/app/testing/harness.hpp"
#include "desktop/jobs/testing/fixtures.hpp"

namespace lumivane::app {
namespace fill_tests {

using testing::ok;
using testing::rejected;

namespace fs = std::filesystem;
using platform::Reply;
using testing::AppHarness;
using testing::stored;
using Samples = std::vector<std::uint16_t>;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;
constexpr const char* kNoResult = "stack result not found";
constexpr const char* kNeedsAnalysis = "run quality analysis first — streak chains come from it";

// Results are compared by the 16-bit picture they give, whatever their fields hold.
Samples image_of(const core::StackResult& result) {
  const FreshSamples16 rgb = core::result_to_rgb16(result);
  return {rgb.begin(), rgb.end()};
}

// Twelve points down one column, 4 pixels apart, found in one frame.
core::DotChain column_row(std::uint64_t frame, float x) {
  core::DotChain row;
  // The index of a frame among the paths of the analysis, not among the frames of the job.
  row.frame = frame;
  // The points lie at y = 1, 5 and so on up to 45, all inside the height of 48.
  for (int i = 0; i < 12; ++i) row.points.emplace_back(x, 1.0f + 4.0f * static_cast<float>(i));
  return row;
}

// By default neither fill is asked for, so a test names only what it changes. In the JSON, trails
// is sent as streaks and length as lengthPx.
struct Fills {
  bool stars = false;
  bool trails = false;
  float threshold = 0.02f;
  float amount = 1.0f;
  std::uint32_t length = 8;
};

class FillCommands : public ::testing::Test {
 protected:
  // Each test starts with a real stack of four rendered frames, stored as job 1. No analysis is
  // stored, so tests of the trail fill have to add one.
  void SetUp() override {
    const auto model = jobs::testing::make_sky(jobs::testing::raw_sky(kWidth, kHeight, 4));
    paths_ = jobs::testing::write_series(dir_.path(), "f", 4,
                                         [&](std::uint32_t i) { return model.render(i); });
    testing::StackStart start;
    ASSERT_EQ(app_.invoke("start_stack", testing::start_stack_args(paths_, start, 1)), ok("1"));
    // Kept as a pointer, so that a test can show that the fills left this very object in place.
    plain_ = stored(app_, 1);
    ASSERT_NE(plain_, nullptr);
  }

  Reply apply(JobId job, const Fills& f) {
    return app_.invoke("apply_fills", Json{{"job", job},
                                           {"stars", f.stars},
                                           {"streaks", f.trails},
                                           {"threshold", f.threshold},
                                           {"amount", f.amount},
                                           {"lengthPx", f.length}}
                                          .dump());
  }
  Reply reset(JobId job) { return app_.invoke("reset_gapfill", testing::job_args(job)); }

  // Gives nullptr if the job has no filled result. The shared pointer is copied while the table is
  // locked and stays valid after the lock is gone.
  std::shared_ptr<const core::StackResult> filled(JobId job) {
    const auto table = app_.state().filled_results->lock();
    const auto it = table->find(job);
    return it == table->end() ? nullptr : it->second;
  }
  // A job without a preview entry counts as version 0.
  std::uint64_t preview_version(JobId job) {
    const auto entries = app_.context().previews->entries.read();
    const auto it = entries->find(job);
    return it == entries->end() ? 0 : it->second.version;
  }
  Reply next_version(JobId job) { return ok(std::to_string(preview_version(job) + 1)); }

  // The analysis as if it had looked at `paths`, with its rows of stars.
  void store_star_rows(std::vector<std::string> paths, std::vector<core::DotChain> rows) {
    auto analysis = std::make_shared<StarRows>();
    analysis->paths = std::move(paths);
    analysis->rows = std::move(rows);
    *app_.state().star_rows->lock() = std::move(analysis);
  }

  // The expected picture comes straight from the core function, so a difference points to what the
  // command did with its arguments or its input.
  Samples arc_fill(const core::StackResult& from, float threshold, float amount,
                   std::uint32_t length) {
    return image_of(core::fill_gaps(from, {threshold, amount, length}));
  }

  // A 16-bit TIFF keeps the samples exactly while no look is set, so they can be compared with
  // image_of. It exports job 1.
  Samples export_tiff(const std::string& name) {
    const fs::path path = dir_ / name;
    const Json format{{"format", "tiff"}, {"depth", 16}};
    EXPECT_EQ(app_.invoke("export_image",
                          Json{{"job", 1}, {"path", path.string()}, {"format", format}}.dump()),
              ok("null"));
    return jobs::testing::read_samples(path);
  }

  const core::testing::TempDir dir_;
  AppHarness app_;
  std::vector<std::string> paths_;
  std::shared_ptr<const core::StackResult> plain_;
};

TEST_F(FillCommands, StarsStoreTheArcFillOfThePlainResult) {
  const Reply want = next_version(1);
  ASSERT_EQ(apply(1, {.stars = true, .length = 4}), want);
  const auto first = filled(1);
  ASSERT_NE(first, nullptr);
  const Samples arcs = arc_fill(*plain_, 0.02f, 1.0f, 4);
  // Makes sure that the fill changes this picture at all. Otherwise the next check would also pass
  // for a command that stored the plain result.
  EXPECT_NE(arcs, image_of(*plain_));
  EXPECT_EQ(image_of(*first), arcs);
  // The pointers are equal: the fill went into a table of its own and the plain result was not
  // replaced.
  EXPECT_EQ(stored(app_, 1), plain_);

  // A second call starts again from the plain result and replaces the first.
  for (const auto& [length, acts_as] :
       {std::pair{30u, 30u}, std::pair{0u, 1u}, std::pair{500u, 64u}}) {
    // The first number is sent, the second is the one the fill must work with: 30 stays, 0 is
    // raised to 1 and 500 is cut to 64.
    SCOPED_TRACE(length);
    const Reply next = next_version(1);
    ASSERT_EQ(apply(1, {.stars = true, .length = length}), next);
    EXPECT_EQ(image_of(*filled(1)), arc_fill(*plain_, 0.02f, 1.0f, acts_as));
  }
}

TEST_F(FillCommands, TrailsTakeOnlyTheChainsOfTheJobsFrames) {
  const std::string other = (dir_ / "elsewhere.tif").string();
  // Analysed: another file, then the job's second and fourth frames.
  const std::vector<core::DotChain> rows = {
      column_row(1, 10.0f),  // the job's frame f1
      column_row(0, 30.0f),  // not the job's
      column_row(2, 50.0f),  // the job's frame f3
      column_row(3, 40.0f),  // beyond the analysed paths
  };
  // Rows are matched to the job through their path. Frame 1 of the analysis is paths_[1] and frame
  // 2 is paths_[3], so rows 0 and 2 are kept. Frame 0 is a file of no interest to the job, and
  // frame 3 has no path in this list of three.
  store_star_rows({other, paths_[1], paths_[3]}, rows);
  const std::vector<core::DotChain> kept = {rows[0], rows[2]};
  const Samples want = image_of(core::apply_trail_fills(*plain_, kept));
  ASSERT_NE(want, image_of(*plain_));
  // The picture must change if a wrong row is drawn as well, first with all the rows and then with
  // only the row beyond the paths added. Without these two checks a wrong choice could go
  // unnoticed.
  ASSERT_NE(want, image_of(core::apply_trail_fills(*plain_, rows)));
  ASSERT_NE(want, image_of(core::apply_trail_fills(
                      *plain_, std::vector<core::DotChain>{rows[0], rows[2], rows[3]})));

  ASSERT_EQ(apply(1, {.trails = true}), next_version(1));
  EXPECT_EQ(image_of(*filled(1)), want);

  // Both: the trails are drawn over the arc fill.
  ASSERT_EQ(apply(1, {.stars = true, .trails = true}), next_version(1));
  // The three numbers are the defaults of Fills, which are what apply sent.
  const core::StackResult arcs = core::fill_gaps(*plain_, {0.02f, 1.0f, 8});
  EXPECT_EQ(image_of(*filled(1)), image_of(core::apply_trail_fills(arcs, kept)));
}

TEST_F(FillCommands, TrailsOfAnotherSeriesLeaveThePictureButStoreIt) {
  store_star_rows({(dir_ / "a.tif").string(), (dir_ / "b.tif").string()},
                  {column_row(0, 10.0f), column_row(1, 20.0f)});
  // No row fits, yet the call succeeds, stores a result that looks like the plain one and makes a
  // new preview.
  ASSERT_EQ(apply(1, {.trails = true}), next_version(1));
  ASSERT_NE(filled(1), nullptr);
  EXPECT_EQ(image_of(*filled(1)), image_of(*plain_));
  ASSERT_EQ(apply(1, {.stars = true, .trails = true}), next_version(1));
  EXPECT_EQ(image_of(*filled(1)), arc_fill(*plain_, 0.02f, 1.0f, 8));

  // A job without a record keeps no row either.
  app_.state().job_states->lock()->clear();
  // The path is one of the job's own frames, so the missing record is the only reason why the row
  // is left out.
  store_star_rows({paths_[0]}, {column_row(0, 10.0f)});
  ASSERT_EQ(apply(1, {.trails = true}), next_version(1));
  EXPECT_EQ(image_of(*filled(1)), image_of(*plain_));
}

TEST_F(FillCommands, TrailsNeedAnAnalysis) {
  for (const bool stars : {false, true}) {
    SCOPED_TRACE(stars);
    // With stars set as well, the arc fill alone would be possible, but the call is refused as a
    // whole and stores nothing.
    EXPECT_EQ(apply(1, {.stars = stars, .trails = true}), rejected(kNeedsAnalysis));
    EXPECT_EQ(filled(1), nullptr);
  }
}

TEST_F(FillCommands, NeitherFillRemovesTheFilledResult) {
  ASSERT_TRUE(apply(1, {.stars = true}).ok);
  ASSERT_NE(filled(1), nullptr);
  // With both flags off the call undoes an earlier fill, and it still counts as a new preview.
  EXPECT_EQ(apply(1, {}), next_version(1));
  EXPECT_EQ(filled(1), nullptr);
  EXPECT_EQ(stored(app_, 1), plain_);
}

TEST_F(FillCommands, AJobWithoutAPlainResultIsRefused) {
  // An empty analysis is stored so that the trails case is refused for its missing result and not
  // for a missing analysis.
  store_star_rows({}, {});
  for (const Fills& f : {Fills{}, Fills{.stars = true}, Fills{.trails = true}}) {
    EXPECT_EQ(apply(2, f), rejected(kNoResult));
  }
  EXPECT_EQ(reset(2), rejected(kNoResult));
  // A refused call must not leave even an empty entry for job 2 in the table.
  EXPECT_TRUE(app_.state().filled_results->lock()->empty());
}

TEST_F(FillCommands, ResetDropsTheFilledResultEvenWhenItAnswersAnError) {
  ASSERT_TRUE(apply(1, {.stars = true}).ok);
  EXPECT_EQ(reset(1), next_version(1));
  EXPECT_EQ(filled(1), nullptr);
  // Nothing to drop: still the next preview.
  EXPECT_EQ(reset(1), next_version(1));
  EXPECT_EQ(stored(app_, 1), plain_);

  (*app_.state().filled_results->lock())[5] = plain_;
  // Job 5 has a filled result but no plain one, a state put together by hand. The answer is the
  // error for the missing plain result, and the filled one is gone all the same.
  EXPECT_EQ(reset(5), rejected(kNoResult));
  EXPECT_EQ(filled(5), nullptr);
}

TEST_F(FillCommands, ExportsAndPreviewsShowTheFilledResultUntilReset) {
  // An amount other than the default shows that it reaches the stored result and then the exported
  // file.
  ASSERT_TRUE(apply(1, {.stars = true, .amount = 0.8f}).ok);
  const Samples arcs = arc_fill(*plain_, 0.02f, 0.8f, 8);
  EXPECT_EQ(export_tiff("filled.tif"), arcs);
  // The preview only has to succeed here; its picture is not compared.
  EXPECT_TRUE(app_.invoke("render_full_preview", testing::job_args(1)).ok);

  ASSERT_TRUE(reset(1).ok);
  EXPECT_EQ(export_tiff("plain.tif"), image_of(*plain_));
}

TEST_F(FillCommands, ANewRunDropsTheFilledResult) {
  ASSERT_TRUE(apply(1, {.stars = true}).ok);
  // A resume of the job drops its own.
  app_.state().job_states->lock()->at(1)->remaining = {3};
  // The job had finished, so its record was given frame 3 as still to be stacked, which leaves the
  // resume something to do.
  ASSERT_EQ(app_.invoke("resume_stack", testing::job_args(1, 2)), ok("null"));
  EXPECT_EQ(filled(1), nullptr);

  // Filled once more, because the resume has just dropped the first fill.
  ASSERT_TRUE(apply(1, {.stars = true}).ok);
  testing::StackStart start;
  // The new run is job 2, but the table must be empty afterwards, so starting it drops the fill of
  // job 1 as well.
  ASSERT_EQ(app_.invoke("start_stack", testing::start_stack_args(paths_, start, 3)), ok("2"));
  EXPECT_TRUE(app_.state().filled_results->lock()->empty());
}

}  // namespace fill_tests
}  // namespace lumivane::app
