// The stacking commands and the stack job, through the dispatcher. Runs that
// must be interrupted use the thread pool and hold a cell the run needs at a
// known point: the look (the engine's first live preview comes right after
// its first fold) or the calibration cache (the preparation).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/stack_kernels.hpp"
#include "core/support/numeric.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/app/stack_commands.hpp"
#include "desktop/app/stack_job.hpp"
#include "desktop/app/testing/fixtures.hpp"
#include "desktop/app/testing/harness.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/jobs/testing/fixtures.hpp"

namespace lumivane::app {
namespace stack_tests {

using testing::ok;
using testing::rejected;

namespace fs = std::filesystem;
namespace sky = tools::skygen;
using testing::AppHarness;
using testing::decode_all;
using testing::events;
using testing::expect_one_terminal_last;
using testing::job_args;
using testing::of_type;
using testing::PreparationHold;
using testing::stored;
using testing::stored_rgb16;
using testing::wait_for_end;
using PoolKind = AppHarness::PoolKind;
using Samples = std::vector<std::uint16_t>;

// Width and height differ so that a frame with its sides swapped does not fit the stack.
constexpr std::uint32_t kWidth = 48;
constexpr std::uint32_t kHeight = 32;
constexpr const char* kLighten = R"({"mode": "lighten"})";
// The tail of 3 must agree with the 3 given to comet_reference wherever a comet result is checked.
constexpr const char* kComet = R"({"mode": "comet", "tail_frames": 3, "reverse": false})";
constexpr const char* kAverage = R"({"mode": "average"})";
// Expected in two places: inside a skip reason when other frames can stack, and alone as the
// failure of a run whose only file is too large.
constexpr const char* kTooLarge = "image error: Image size exceeds limit";

// --- references, written per sample from the decoded frames ----------------

Samples comet_reference(const std::vector<core::Frame>& frames, std::uint32_t tail) {
  // Only the part of the stack brighter than the new frame fades. With a decay of 0.5, a stack
  // value of 100 and a new sample of 40 give 60 × 0.5 + 40 = 70, while a new sample of 150 gives
  // 150. The result depends on frame order, so frames must be in series order and there must be at
  // least one.
  const float decay = core::comet_decay(tail);
  std::vector<float> acc(frames.front().rgb().size(), 0.0f);
  for (const core::Frame& f : frames) {
    for (std::size_t i = 0; i < acc.size(); ++i) {
      const float x = f.rgb()[i];
      const float faded = std::max(acc[i] - x, 0.0f) * decay;
      acc[i] = faded + x;
    }
  }
  Samples out(acc.size());
  // Rounded once at the end; rounding after each frame would let the error grow and miss the exact
  // comparison.
  for (std::size_t i = 0; i < acc.size(); ++i) out[i] = round_to_u16(acc[i]);
  return out;
}

Samples average_reference(const std::vector<core::Frame>& frames) {
  // 32-bit sums hold 65535 full-scale 16-bit samples with room for the rounding term, far more
  // than these series need.
  std::vector<std::uint32_t> sums(frames.front().rgb().size(), 0);
  for (const core::Frame& f : frames) {
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += f.rgb()[i];
  }
  const auto m = static_cast<std::uint32_t>(frames.size());
  Samples out(sums.size());
  for (std::size_t i = 0; i < sums.size(); ++i) {
    // Adding half the count rounds to the nearest value: over 5 frames a sum of 8 gives (8 + 2) /
    // 5 = 2, and a sum of 7 gives 9 / 5 = 1.
    out[i] = static_cast<std::uint16_t>((sums[i] + m / 2) / m);
  }
  return out;
}

// Pairs a mode's JSON with a function that computes the expected samples from the decoded frames,
// independently of the engine.
struct ModeCase {
  const char* name;
  const char* mode;
  std::function<Samples(const std::vector<core::Frame>&)> reference;
};

// Tests that loop over this table cover a new mode as soon as it has a row here.
const ModeCase kModes[] = {
    {"lighten", kLighten, testing::lighten_of},
    {"comet", kComet, [](const auto& frames) { return comet_reference(frames, 3); }},
    {"average", kAverage, average_reference},
};

// --- fixture ----------------------------------------------------------------

class StackJobTest : public ::testing::Test {
 protected:
  // Frames of a turning sky as 16-bit TIFF files, so decoding is exact.
  std::vector<std::string> write_series(const std::string& stem, std::uint32_t frames,
                                        std::uint32_t width = kWidth,
                                        std::uint32_t height = kHeight) {
    // The frame count goes into the model, so one model renders the whole series and frame i is
    // its i-th view.
    const sky::SkyModel model =
        jobs::testing::make_sky(jobs::testing::raw_sky(width, height, frames));
    return jobs::testing::write_series(dir_.path(), stem, frames,
                                       [&](std::uint32_t i) { return model.render(i); });
  }

  std::string write_corrupt(const std::string& name) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << "II*\0 this is no image";
    return path.string();
  }

  const core::testing::TempDir dir_;
};

// remove_trails stays false for nearly all callers, since a start that asks for it is rejected
// until quality analysis has run.
std::string start_args(const std::vector<std::string>& paths, const char* mode,
                       std::uint64_t channel, bool remove_trails = false) {
  testing::StackStart start;
  start.mode = mode;
  start.remove_trails = remove_trails;
  return testing::start_stack_args(paths, start, channel);
}

// Waits until the channel shows a message of this type.
void wait_for(AppHarness& app, std::uint64_t channel, const std::string& type) {
  // Looks at all messages so far, so it also returns when the message came before the wait began.
  testing::wait_until(app, channel,
                      [&](const std::vector<Json>& all) { return !of_type(all, type).empty(); });
}

// Copies the list while the table is locked, so the caller can compare it without holding up a
// run. The job must exist: at() throws for one that is gone.
std::vector<std::uint64_t> remaining(AppHarness& app, JobId job) {
  auto states = app.state().job_states->lock();
  return states->at(job)->remaining;
}

// Gives a null Json when the run ended in another way, so a comparison with expected_done fails
// cleanly instead of reading an empty list.
Json done_of(const std::vector<Json>& all) {
  const auto done = of_type(all, "done");
  return done.empty() ? Json() : done.front();
}

// The size is fixed to 48 × 32, so it fits only runs over series of the default size.
Json expected_done(std::uint64_t stacked, std::uint64_t skipped, bool cancelled) {
  return Json{{"type", "done"},         {"stacked", stacked}, {"skipped", skipped},
              {"cancelled", cancelled}, {"width", kWidth},    {"height", kHeight}};
}

// Versions in order of arrival, which lets a test check that they rise.
std::vector<std::uint64_t> preview_versions(const std::vector<Json>& all) {
  std::vector<std::uint64_t> out;
  for (const Json& e : of_type(all, "previewReady")) out.push_back(e["version"]);
  return out;
}

// Holds the look while a run must stop after its first fold: the engine
// blocks in its first live preview until the hold ends.
class LookHold {
 public:
  // Needs a harness with the thread pool. Tests on the default harness read a run's events
  // straight after invoke, so there the run would wait for a guard that its own caller holds.
  explicit LookHold(AppHarness& app) { guard_.emplace(*app.state().current_look); }
  void release() { guard_.reset(); }

 private:
  // Optional so that release() can end the hold early; otherwise the destructor does.
  std::optional<RwLocked<std::shared_ptr<const core::LookLuts>>::WriteGuard> guard_;
};

// Starts or resumes a run that stops after its first fold.
std::vector<Json> run_one_fold(AppHarness& app, std::string_view command, const std::string& args,
                               std::uint64_t channel, JobId job) {
  // The order matters: hold the look, start, see the first progress, cancel, then release.
  // Released before the cancel, the engine could go on folding; waiting for the end before the
  // release would hang.
  LookHold hold(app);
  const platform::Reply reply = app.invoke(command, args);
  EXPECT_TRUE(reply.ok) << reply.body;
  // A progress message proves that a frame is in the stack, so the cancel leaves a result that can
  // be resumed rather than a run with nothing to store.
  wait_for(app, channel, "progress");
  EXPECT_EQ(app.invoke("cancel_stack", job_args(job)), ok("null"));
  hold.release();
  return wait_for_end(app, channel);
}

template <class CellValue>
void poison(Mutexed<CellValue>& cell) {
  // The exception leaves while the guard is alive, which marks the cell as poisoned; catching it
  // here keeps the test going. Later users of the cell get the "poisoned lock" failure.
  try {
    auto guard = cell.lock();
    throw std::runtime_error("a task failed while it held the cell");
  } catch (const std::runtime_error&) {
  }
}

template <class CellValue>
void poison(RwLocked<CellValue>& cell) {
  // The same for a reader-writer cell, through its write guard.
  try {
    auto guard = cell.write();
    throw std::runtime_error("a task failed while it held the cell");
  } catch (const std::runtime_error&) {
  }
}

// --- tests ------------------------------------------------------------------

TEST_F(StackJobTest, EachModeEqualsItsReferenceOfTheDecodedFrames) {
  const auto paths = write_series("f", 5);
  const auto frames = decode_all(paths);
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    // Job ids start at 1 in each new harness, which is why every mode sees job 1.
    ASSERT_EQ(app.invoke("start_stack", start_args(paths, c.mode, 1)), ok("1"));
    const auto all = events(app, 1);
    expect_one_terminal_last(all);
    EXPECT_EQ(done_of(all), expected_done(5, 0, false));
    const auto progress = of_type(all, "progress");
    // One message per folded frame, counting 1 to 5 out of 5.
    ASSERT_EQ(progress.size(), 5u);
    for (std::uint64_t k = 0; k < 5; ++k) {
      EXPECT_EQ(progress[k]["done"], k + 1);
      EXPECT_EQ(progress[k]["total"], 5);
    }
    EXPECT_EQ(stored_rgb16(app, 1), c.reference(frames));
    auto folded = stored(app, 1)->frames;
    // Sorted because the frames may be folded in another order than the series; only the set
    // matters here.
    std::sort(folded.begin(), folded.end());
    EXPECT_EQ(folded, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(remaining(app, 1).empty());
    // The run's flags are gone, so a cancel reaches nothing.
    EXPECT_FALSE(app.state().stack_cancels->lock()->contains(1));
    // A finished job is still known, so the refusal says that nothing is left, not that the job is
    // missing.
    EXPECT_EQ(app.invoke("resume_stack", job_args(1, 2)), rejected("nothing left to stack"));
  }
}

TEST_F(StackJobTest, AStoppedRunResumedEqualsOneUninterruptedRun) {
  const auto paths = write_series("f", 6);
  const auto frames = decode_all(paths);
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.name);
    AppHarness app(PoolKind::Threads);
    // Channel 1 carries this run and channel 2 the resumed one, so the messages of each can be
    // judged alone.
    const auto first = run_one_fold(app, "start_stack", start_args(paths, c.mode, 1), 1, 1);
    expect_one_terminal_last(first);
    const Json stopped = done_of(first);
    ASSERT_TRUE(stopped.is_object()) << first.back().dump();
    EXPECT_TRUE(stopped["cancelled"].get<bool>());
    const std::uint64_t stacked = stopped["stacked"];
    ASSERT_GE(stacked, 1u);
    // At least one frame is in and at least one is left; the exact number is not fixed, so the
    // later checks are computed from it.
    ASSERT_LT(stacked, 6u);
    EXPECT_EQ(remaining(app, 1).size(), 6u - stacked);
    std::uint64_t stored_version = 0;
    {
      // The read guard lives only in this block. Kept longer, it could hold up the resumed run
      // when it publishes its own previews.
      auto table = app.context().previews->entries.read();
      ASSERT_TRUE(table->contains(1));
      stored_version = table->at(1).version;
    }

    ASSERT_EQ(app.invoke("resume_stack", job_args(1, 2)), ok("null"));
    const auto second = wait_for_end(app, 2);
    expect_one_terminal_last(second);
    EXPECT_EQ(done_of(second), expected_done(6, 0, false));
    // Sample for sample the same as six frames in one go, so the stop may lose nothing, such as
    // the frame count of an average or the unrounded values of a comet.
    EXPECT_EQ(stored_rgb16(app, 1), c.reference(frames));
    EXPECT_TRUE(remaining(app, 1).empty());

    // Progress counts on from the earlier run's frames, out of all the job's.
    const auto progress = of_type(second, "progress");
    // If the first run stacked 1 frame, five messages follow, with done going from 2 to 6.
    ASSERT_EQ(progress.size(), 6u - stacked);
    EXPECT_EQ(progress.front()["done"], stacked + 1);
    EXPECT_EQ(progress.back()["done"], 6);
    EXPECT_EQ(progress.back()["total"], 6);

    // The resumed run's previews come after every one the page has seen.
    const auto earlier = preview_versions(first);
    const auto later = preview_versions(second);
    ASSERT_FALSE(earlier.empty());
    ASSERT_FALSE(later.empty());
    // Compared with both the stored preview and the last one announced, whichever is newer.
    EXPECT_GT(later.front(), std::max(stored_version, earlier.back()));
    EXPECT_TRUE(std::is_sorted(later.begin(), later.end()));
    // Sorted and without equal neighbours means strictly rising.
    EXPECT_EQ(std::adjacent_find(later.begin(), later.end()), later.end());
  }
}

TEST_F(StackJobTest, SkipTotalsAndResultsHoldOverTwoResumes) {
  // Comet folds in frame order, so each run skips the broken frame before
  // its first fold and stops right after it.
  const auto good = write_series("g", 4);
  // Job positions 0, 2 and 4 are broken; 1, 3, 5 and 6 are good.
  const std::vector<std::string> paths = {write_corrupt("b0.tif"),
                                          good[0],
                                          write_corrupt("b2.tif"),
                                          good[1],
                                          write_corrupt("b4.tif"),
                                          good[2],
                                          good[3]};
  AppHarness app(PoolKind::Threads);

  // Skips position 0 and folds position 1, so one is stacked, one is skipped and 2 to 6 remain.
  const auto first = run_one_fold(app, "start_stack", start_args(paths, kComet, 1), 1, 1);
  EXPECT_EQ(done_of(first), expected_done(1, 1, true));
  EXPECT_EQ(remaining(app, 1), (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));

  // Skips position 2 and folds position 3. The totals in its done message cover both runs: 2
  // stacked, 2 skipped.
  const auto second = run_one_fold(app, "resume_stack", job_args(1, 2), 2, 1);
  EXPECT_EQ(done_of(second), expected_done(2, 2, true));
  EXPECT_EQ(remaining(app, 1), (std::vector<std::uint64_t>{4, 5, 6}));

  // Skips position 4 and folds 5 and 6, reaching 4 stacked and 3 skipped.
  ASSERT_EQ(app.invoke("resume_stack", job_args(1, 3)), ok("null"));
  const auto third = wait_for_end(app, 3);
  expect_one_terminal_last(third);
  EXPECT_EQ(done_of(third), expected_done(4, 3, false));
  EXPECT_TRUE(remaining(app, 1).empty());
  // Comet depends on order, so a match with the four good frames shows that neither the skips nor
  // the two stops disturbed the sequence.
  EXPECT_EQ(stored_rgb16(app, 1), comet_reference(decode_all(good), 3));

  // Skips name the run position of the frame.
  for (const auto& run : {first, second, third}) {
    const auto skipped = of_type(run, "skipped");
    ASSERT_EQ(skipped.size(), 1u);
    // The index counts within the run's own list. Job positions 0, 2 and 4 are each the first
    // frame of their run, so each run reports 0.
    EXPECT_EQ(skipped[0]["index"], 0);
  }
}

TEST_F(StackJobTest, BrokenAndMisfitFramesAreSkippedWithTheirReasons) {
  const auto good = write_series("g", 3);
  // Width and height are passed the other way round, giving a readable frame of 32 × 48.
  const auto tall = write_series("t", 1, kHeight, kWidth);
  const std::string broken = write_corrupt("broken.tif");
  const std::vector<std::string> paths = {good[0], broken, good[1], tall[0], good[2]};
  AppHarness app;
  ASSERT_EQ(app.invoke("start_stack", start_args(paths, kLighten, 1)), ok("1"));
  const auto all = events(app, 1);
  expect_one_terminal_last(all);

  // The expected reason comes from decoding the same file here, so the test does not depend on the
  // decoder's wording.
  const std::string load_failed =
      core::skip_reason_text(core::LoadFailed{jobs::decode_frame(broken).error()});
  const auto skipped = of_type(all, "skipped");
  ASSERT_EQ(skipped.size(), 2u);
  std::vector<Json> expected = {
      Json{{"type", "skipped"}, {"index", 1}, {"reason", load_failed}},
      Json{{"type", "skipped"},
           {"index", 3},
           {"reason", "DimensionMismatch { expected: (48, 32), got: (32, 48) }"}}};
  std::vector<Json> got = skipped;
  // Skips may arrive in either order, so they are sorted by index before comparing.
  std::sort(got.begin(), got.end(),
            [](const Json& a, const Json& b) { return a["index"] < b["index"]; });
  EXPECT_EQ(got, expected);
  EXPECT_EQ(done_of(all), expected_done(3, 2, false));
  EXPECT_EQ(stored_rgb16(app, 1), testing::lighten_of(decode_all(good)));
  // Skipped frames are dealt with too.
  EXPECT_TRUE(remaining(app, 1).empty());
}

// A run that cannot finish its preparation or breaks an invariant puts the
// earlier stack back, with the frames it holds still counted as stacked.
TEST_F(StackJobTest, AFailedResumeKeepsTheEarlierResult) {
  struct Case {
    const char* name;
    bool poison;
    Json last;
  };
  const Case cases[] = {
      {"cancelled during its preparation", false, Json{{"type", "cancelled"}}},
      {"broken invariant", true,
       Json{{"type", "failed"}, {"message", "poisoned lock: another task failed inside"}}},
  };
  const auto paths = write_series("f", 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app(PoolKind::Threads);
    run_one_fold(app, "start_stack", start_args(paths, kLighten, 1), 1, 1);
    // Kept to compare with what is stored after the failed resume.
    const auto earlier = stored(app, 1);
    ASSERT_NE(earlier, nullptr);
    const auto before = remaining(app, 1);

    if (c.poison) {
      // The preparation uses this cache, so the resume is accepted and then fails inside its run.
      poison(*app.state().calibration_cache);
      ASSERT_EQ(app.invoke("resume_stack", job_args(1, 2)), ok("null"));
    } else {
      // Holds the run in its preparation, so the cancel surely comes before any new fold.
      PreparationHold hold(app);
      ASSERT_EQ(app.invoke("resume_stack", job_args(1, 2)), ok("null"));
      EXPECT_EQ(app.invoke("cancel_stack", job_args(1)), ok("null"));
      hold.release();
    }
    const auto all = wait_for_end(app, 2);
    expect_one_terminal_last(all);
    // A cancelled resume ends with "cancelled", since an earlier result exists; a first run
    // cancelled at the same point ends with "failed".
    EXPECT_EQ(all.back(), c.last);
    EXPECT_EQ(stored(app, 1), earlier);
    // No frame may be lost or counted twice, so that another resume can continue from the same
    // place.
    EXPECT_EQ(remaining(app, 1), before);
    EXPECT_FALSE(app.state().stack_cancels->lock()->contains(1));
  }
}

TEST_F(StackJobTest, AFirstRunCancelledBeforeItsFirstFoldStoresNothing) {
  const auto paths = write_series("f", 3);
  AppHarness app(PoolKind::Threads);
  {
    // The hold ends with this block, after the cancel is in. Waiting for the end inside the block
    // would never return.
    PreparationHold hold(app);
    ASSERT_EQ(app.invoke("start_stack", start_args(paths, kLighten, 1)), ok("1"));
    EXPECT_EQ(app.invoke("cancel_stack", job_args(1)), ok("null"));
  }
  const auto all = wait_for_end(app, 1);
  expect_one_terminal_last(all);
  EXPECT_EQ(all.back(),
            (Json{{"type", "failed"}, {"message", "cancelled before any frame was stacked"}}));
  EXPECT_EQ(stored(app, 1), nullptr);
  // All three frames are still to be stacked, so the job can be resumed in full.
  EXPECT_EQ(remaining(app, 1).size(), 3u);
  // With no earlier result, the next run starts from an empty stack.
  ASSERT_EQ(app.invoke("resume_stack", job_args(1, 2)), ok("null"));
  EXPECT_EQ(done_of(wait_for_end(app, 2)), expected_done(3, 0, false));
}

TEST_F(StackJobTest, ResumeIsRefusedWhileTheJobStillRuns) {
  const auto paths = write_series("f", 3);
  AppHarness app(PoolKind::Threads);
  // Keeps the run in its first preview, so the job is certain to be running when the resume comes.
  LookHold hold(app);
  ASSERT_EQ(app.invoke("start_stack", start_args(paths, kLighten, 1)), ok("1"));
  wait_for(app, 1, "progress");
  EXPECT_EQ(app.invoke("resume_stack", job_args(1, 2)), rejected("job is still running"));
  hold.release();
  const auto all = wait_for_end(app, 1);
  expect_one_terminal_last(all);
  EXPECT_EQ(done_of(all), expected_done(3, 0, false));
  // The refused resume sent nothing on its own channel.
  EXPECT_TRUE(events(app, 2).empty());
  // The same call after the end gets another refusal: the job is idle but has no frames left.
  EXPECT_EQ(app.invoke("resume_stack", job_args(1, 2)), rejected("nothing left to stack"));
}

// A new job stops the run of the one before it, wherever that run is; the
// earlier run still ends with its own one message, stores nothing, and its
// job is gone.
TEST_F(StackJobTest, ANewStackStopsTheRunningOne) {
  const auto paths = write_series("f", 3);
  struct Case {
    const char* name;
    bool in_preparation;
    Json last;
  };
  const Case cases[] = {
      {"after its first fold", false, expected_done(1, 0, true)},
      {"in its preparation", true,
       Json{{"type", "failed"}, {"message", "cancelled before any frame was stacked"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app(PoolKind::Threads);
    // Either hold keeps the first run where it is until the second job is in.
    std::optional<LookHold> look;
    std::optional<PreparationHold> preparation;
    if (c.in_preparation) {
      preparation.emplace(app);
    } else {
      look.emplace(app);
    }
    ASSERT_EQ(app.invoke("start_stack", start_args(paths, kLighten, 1)), ok("1"));
    // Only the look hold lets a run get as far as a fold; a run held in its preparation sends no
    // progress, and waiting for it would hang.
    if (!c.in_preparation) wait_for(app, 1, "progress");
    // One frame only, so the new job's result cannot be mistaken for the older job's three.
    ASSERT_EQ(app.invoke("start_stack", start_args({paths[0]}, kLighten, 2)), ok("2"));
    // Both runs use the held cell, so the hold must end before either is waited for.
    if (look) look->release();
    if (preparation) preparation->release();

    const auto old_run = wait_for_end(app, 1);
    const auto new_run = wait_for_end(app, 2);
    expect_one_terminal_last(old_run);
    expect_one_terminal_last(new_run);
    EXPECT_EQ(old_run.back(), c.last);
    // At most the one fold made before the new job came; nothing is folded after the release.
    EXPECT_LE(of_type(old_run, "progress").size(), 1u);
    EXPECT_EQ(done_of(new_run), expected_done(1, 0, false));
    // Even the case that folded a frame and reported done stores nothing, because its job has been
    // replaced.
    EXPECT_EQ(stored(app, 1), nullptr);
    EXPECT_NE(stored(app, 2), nullptr);
    EXPECT_EQ(app.state().stack_results->lock()->size(), 1u);
    EXPECT_FALSE(app.state().stack_cancels->lock()->contains(1));
    EXPECT_EQ(app.invoke("resume_stack", job_args(1, 3)), rejected("job state not found"));
  }
}

// 48 × 32 frames of 16-bit TIFF: 9216 bytes each. A lighten run holds its
// stack and the frame being folded (9216 bytes each), and each loader one
// decode at its peak (twice the frame).
constexpr std::uint64_t kPerLoader = 2 * 9216;
// 18432 bytes for the stack and the frame being folded plus 18432 for one decode make 36864, the
// least a lighten run of this size needs.
constexpr std::uint64_t kOneLoader = 2 * 9216 + kPerLoader;

TEST_F(StackJobTest, FramesOverTheBudgetStackWithFewerLoadersOrFailAtOnce) {
  const auto paths = write_series("f", 5);
  const auto frames = decode_all(paths);
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::uint64_t limit;
    bool fits;
  };
  // The first number sets how many loaders may run at once, the second what a run may use at most.
  // A budget of 1 byte still stacks because the limit admits one loader; one byte less than 36864
  // in both does not.
  const Case cases[] = {
      {"room for one loader", kOneLoader, kOneLoader, true},
      {"room for two", kOneLoader + kPerLoader, kOneLoader, true},
      // The budget only sets how many run at once; one may use the limit.
      {"one loader within the limit", 1, kOneLoader, true},
      {"not even one loader", kOneLoader - 1, kOneLoader - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app(PoolKind::Threads);
    // Set before the start, so that the run plans its loaders with these values.
    app.state().memory_budget = c.budget;
    app.state().memory_limit = c.limit;
    ASSERT_EQ(app.invoke("start_stack", start_args(paths, kLighten, 1)), ok("1"));
    const auto all = wait_for_end(app, 1);
    expect_one_terminal_last(all);
    if (c.fits) {
      EXPECT_EQ(done_of(all), expected_done(5, 0, false));
      EXPECT_EQ(stored_rgb16(app, 1), testing::lighten_of(frames));
      continue;
    }
    // Refused before any frame is decoded: no progress, no skip, no result.
    EXPECT_EQ(all,
              (std::vector<Json>{Json{
                  {"type", "failed"},
                  {"message", core::over_budget_text({kWidth, kHeight}, kOneLoader, c.limit)}}}));
    EXPECT_EQ(stored(app, 1), nullptr);
    // No frame was dealt with, so all five still count as left.
    EXPECT_EQ(remaining(app, 1).size(), 5u);
  }
}

// Files whose headers claim sizes no machine holds, among frames of the
// series: their probes are refused as the decoders refuse them, too large,
// so they are skipped with that text before any of their pixels are read,
// and the good frames stack, also when the budget holds no more than one
// loader of them.
TEST_F(StackJobTest, AHeaderClaimingAHugeSizeIsSkippedAndTheRestStacks) {
  auto paths = write_series("f", 4);
  const auto frames = decode_all(paths);
  const auto huge = jobs::testing::write_huge_headers(dir_.path(), "huge");
  // The huge files take positions 1 to 3, behind a good first frame, so the run meets them among
  // usable ones.
  paths.insert(paths.begin() + 1, huge.begin(), huge.end());
  // 36864 bytes and a hundred times that: the outcome must not depend on how much room there is.
  for (const std::uint64_t budget : {kOneLoader, kOneLoader * 100}) {
    SCOPED_TRACE(budget);
    AppHarness app(PoolKind::Threads);
    app.state().memory_budget = budget;
    app.state().memory_limit = budget;
    ASSERT_EQ(app.invoke("start_stack", start_args(paths, kLighten, 1)), ok("1"));
    const auto all = wait_for_end(app, 1);
    expect_one_terminal_last(all);
    EXPECT_EQ(done_of(all), expected_done(4, 3, false));
    EXPECT_EQ(stored_rgb16(app, 1), testing::lighten_of(frames));
    const auto skipped = of_type(all, "skipped");
    ASSERT_EQ(skipped.size(), 3u);
    for (const Json& skip : skipped) {
      // The same text for every file, whatever its format, and not a message about the memory
      // budget.
      EXPECT_EQ(skip["reason"], core::skip_reason_text(core::LoadFailed{kTooLarge})) << skip;
    }
  }
}

// A lone file claiming more than the decoders take fails the run as too
// large, not as more than the memory budget holds.
TEST_F(StackJobTest, ALoneHugeHeaderFailsAsTooLargeNotOverTheBudget) {
  // Only a header is written, claiming 6,000,000,000,000 pixels, so the file itself stays tiny.
  const std::string huge =
      jobs::testing::write_bmp_header(dir_.path() / "claims.bmp", 3000000, 2000000);
  AppHarness app(PoolKind::Threads);
  ASSERT_EQ(app.invoke("start_stack", start_args({huge}, kLighten, 1)), ok("1"));
  const auto all = wait_for_end(app, 1);
  expect_one_terminal_last(all);
  // This is the whole list of messages: the single file is reported as the run's failure, with no
  // skip before it.
  EXPECT_EQ(all, (std::vector<Json>{Json{{"type", "failed"}, {"message", kTooLarge}}}));
  EXPECT_EQ(stored(app, 1), nullptr);
}

// A resume refused by the budget keeps the stack it would have continued.
TEST_F(StackJobTest, AResumeOverTheBudgetKeepsTheEarlierResult) {
  const auto paths = write_series("f", 4);
  AppHarness app(PoolKind::Threads);
  run_one_fold(app, "start_stack", start_args(paths, kLighten, 1), 1, 1);
  const auto earlier = stored(app, 1);
  ASSERT_NE(earlier, nullptr);
  const auto before = remaining(app, 1);
  // Lowered only now, one byte under the need, because the first run had to fit in order to leave
  // a result.
  app.state().memory_budget = kOneLoader - 1;
  app.state().memory_limit = kOneLoader - 1;
  ASSERT_EQ(app.invoke("resume_stack", job_args(1, 2)), ok("null"));
  const auto all = wait_for_end(app, 2);
  expect_one_terminal_last(all);
  // Only the kind of ending matters here; the wording for the budget is checked in the test with
  // several budgets.
  EXPECT_EQ(all.back()["type"], "failed");
  EXPECT_EQ(stored(app, 1), earlier);
  EXPECT_EQ(remaining(app, 1), before);
}

TEST_F(StackJobTest, ABrokenInvariantStillEndsTheRunWithOneMessage) {
  const auto paths = write_series("f", 2);
  struct Case {
    const char* name;
    std::function<void(AppState&)> poison;
  };
  // One cell is used before the engine starts and the other by the engine's live preview, so the
  // failure arises at two depths of the run.
  const Case cases[] = {
      {"in the preparation", [](AppState& s) { poison(*s.calibration_cache); }},
      {"inside the engine", [](AppState& s) { poison(*s.current_look); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    c.poison(app.state());
    // The start itself is accepted; the failure arrives on the channel as the run's last message.
    ASSERT_EQ(app.invoke("start_stack", start_args(paths, kLighten, 1)), ok("1"));
    const auto all = events(app, 1);
    expect_one_terminal_last(all);
    EXPECT_EQ(all.back(),
              (Json{{"type", "failed"}, {"message", "poisoned lock: another task failed inside"}}));
    EXPECT_EQ(stored(app, 1), nullptr);
    EXPECT_FALSE(app.state().stack_cancels->lock()->contains(1));
  }
}

TEST_F(StackJobTest, HugeDarkBrushStrokesStillStack) {
  // The coordinates are close to the largest float, about 3.4e38, so a difference such as 3e38 −
  // (−3e38) overflows to infinity. The run must still finish.
  const auto paths = write_series("f", 2);
  AppHarness app;
  const std::string strokes =
      R"({"strokes": [{"points": [[-3e38, 5], [3e38, 3e38], [10, 10]], "radius": 3e38},
                      {"points": [[1e30, -1e30]], "radius": 1e20}]})";
  ASSERT_EQ(app.invoke("set_calm_strokes", strokes), ok("null"));
  ASSERT_EQ(app.invoke("start_stack", start_args(paths, kLighten, 1)), ok("1"));
  EXPECT_EQ(done_of(events(app, 1)), expected_done(2, 0, false));
}

TEST_F(StackJobTest, JobIdsAreTakenOnlyByAcceptedStarts) {
  const auto paths = write_series("f", 1);
  AppHarness app;
  // Trail removal without a quality analysis is refused before an id is taken, so the next
  // accepted start gets 1.
  EXPECT_EQ(app.invoke("start_stack", start_args(paths, kLighten, 1, true)),
            rejected("run quality analysis first — streak geometry comes from it"));
  EXPECT_TRUE(events(app, 1).empty());
  EXPECT_EQ(app.invoke("start_stack", start_args(paths, kLighten, 2)), ok("1"));
  EXPECT_EQ(app.invoke("start_stack", start_args(paths, kLighten, 3)), ok("2"));
  // The start of job 2 removed job 1, so there is nothing to resume.
  EXPECT_EQ(app.invoke("resume_stack", job_args(1, 4)), rejected("job state not found"));
  // Cancelling an unknown job is not an error.
  EXPECT_EQ(app.invoke("cancel_stack", job_args(7)), ok("null"));
  // An empty series has nothing to stack.
  EXPECT_EQ(app.invoke("start_stack", start_args({}, kLighten, 5)), ok("3"));
  // The empty series was accepted and took id 3; the failure comes from the run.
  EXPECT_EQ(events(app, 5).back(),
            (Json{{"type", "failed"}, {"message", "nothing to stack: the frame source is empty"}}));
}

TEST_F(StackJobTest, TrailBrushStrokesGiveEveryFrameASegmentList) {
  const auto paths = write_series("f", 2);
  struct Case {
    const char* strokes;
    // The number of per-frame lists: one for each of the two frames if a usable stroke remains,
    // none otherwise.
    std::size_t lists;
  };
  // In the first case a radius of 0 drops one stroke, and 1e39 is beyond the range of float, so
  // the other has no finite point left.
  const Case cases[] = {
      {R"([{"points": [[1, 1]], "radius": 0}, {"points": [[1e39, 1]], "radius": 3}])", 0},
      {R"([{"points": [[1, 1], [5, 5]], "radius": 3}])", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strokes);
    AppHarness app;
    ASSERT_EQ(app.invoke("set_manual_strokes", std::string(R"({"strokes": )") + c.strokes + "}"),
              ok("null"));
    ASSERT_EQ(app.invoke("start_stack", start_args(paths, kLighten, 1)), ok("1"));
    // The guard lives to the end of the pass, so the reference to the job's state stays valid
    // during the checks.
    auto states = app.state().job_states->lock();
    const JobState& state = *states->at(1);
    EXPECT_EQ(state.frame_segments.size(), c.lists);
    // The lists are there but hold no segments, since no streaks were found for these frames.
    EXPECT_TRUE(std::all_of(state.frame_segments.begin(), state.frame_segments.end(),
                            [](const auto& list) { return list.empty(); }));
  }
}

TEST(SanitizeStrokes, KeepsUsableStrokesAndPoints) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    BrushStrokeDto in;
    // Empty when the stroke is dropped, otherwise the one cleaned stroke.
    std::vector<core::Stroke> out;
  };
  // A radius of 0.5 is raised to 2, but 0, negative, infinite and NaN radii drop the stroke
  // instead. Points with a coordinate that is not finite are removed one by one, and a stroke left
  // without points goes too.
  const Case cases[] = {
      {"usable", {{{1, 2}, {3, 4}}, 5}, {{{{1, 2}, {3, 4}}, 5}}},
      {"thin radius raised to 2", {{{1, 2}}, 0.5f}, {{{{1, 2}}, 2}}},
      {"zero radius", {{{1, 2}}, 0}, {}},
      {"negative radius", {{{1, 2}}, -3}, {}},
      {"infinite radius", {{{1, 2}}, kInf}, {}},
      {"radius not a number", {{{1, 2}}, kNaN}, {}},
      {"no finite point", {{{kNaN, 2}, {1, kInf}}, 3}, {}},
      {"no point", {{}, 3}, {}},
      {"bad points dropped in order",
       {{{1, 2}, {kInf, 0}, {3, 4}, {0, kNaN}, {5, 6}}, 3},
       {{{{1, 2}, {3, 4}, {5, 6}}, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_strokes(std::vector<BrushStrokeDto>{c.in}), c.out);
  }
  // The list keeps its order.
  const std::vector<BrushStrokeDto> list = {{{{1, 1}}, 3}, {{{2, 2}}, 0}, {{{3, 3}}, 4}};
  // The middle stroke has radius 0 and goes; the first and third keep their places.
  EXPECT_EQ(sanitize_strokes(list), (std::vector<core::Stroke>{{{{1, 1}}, 3}, {{{3, 3}}, 4}}));
}

}  // namespace stack_tests
}  // namespace lumivane::app
