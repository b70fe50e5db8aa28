// Trail removal through the commands: an analysis with trails, then a stack
// that cuts them, over a skygen series and the same series rendered without
// its trails, which is what a perfect removal would stack to.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/tests/test_files.hpp"
#include "desktop/app/json_read.hpp"
#include "desktop/app/stack_job.hpp"
#include "desktop/app/testing/fixtures.hpp"
#include "desktop/app/testing/harness.hpp"
#include "desktop/app/testing/removal_measure.hpp"
#include "desktop/jobs/testing/fixtures.hpp"
#include "tools/skygen/scenarios.hpp"

namespace lumivane::app {
namespace trail_removal_tests {

using testing::ok;
using testing::rejected;

namespace sky = tools::skygen;
using testing::AppHarness;
using testing::events;
using testing::of_type;
using testing::wait_for_end;
using Samples = std::vector<std::uint16_t>;

constexpr std::uint32_t kFrames = 8;
constexpr const char* kNeedsAnalysis = "run quality analysis first — streak geometry comes from it";
constexpr const char* kNothingToStack = "nothing to stack: the frame source is empty";
// The satellite crosses the frame in frames 2 to 5.
const sky::Point kFrom{10, 30};
const sky::Point kTo{310, 200};
const std::set<std::uint64_t> kTrailFrames = {2, 3, 4, 5};

sky::SkyParams satellite_sky() {
  sky::SkyParams p;
  p.width = 320;
  p.height = 240;
  p.frames = kFrames;
  p.seed = 27;
  p.noise = sky::NoisePreset::Raw;
  sky::Trail trail;
  trail.from = kFrom;
  trail.to = kTo;
  trail.frames = {2, 5};
  trail.peak = 12000;
  p.trails.push_back(trail);
  return p;
}

class TrailRemoval : public ::testing::Test {
 protected:
  std::vector<std::string> write(const std::string& stem, const sky::SkyParams& params) {
    const sky::SkyModel model = jobs::testing::make_sky(params);
    return jobs::testing::write_series(dir_.path(), stem, params.frames,
                                       [&](std::uint32_t i) { return model.render(i); });
  }

  const core::testing::TempDir dir_;
  const std::vector<std::string> trails_ = write("t", satellite_sky());
  const std::vector<std::string> clean_ = write("c", sky::without_trails(satellite_sky()));
};

void analyse(AppHarness& app, const std::vector<std::string>& paths, std::uint64_t channel) {
  const Json args{{"paths", paths},
                  {"sensitivity", 1},
                  {"withStreaks", true},
                  {"onEvent", testing::channel_arg(channel)}};
  ASSERT_EQ(app.invoke("analyze_frames", args.dump()), ok("null"));
  app.wait_idle();
  ASSERT_EQ(of_type(events(app, channel), "qaDone").size(), 1u);
}

std::string start_args(const std::vector<std::string>& paths, bool remove_trails,
                       std::uint64_t channel) {
  testing::StackStart start;
  start.remove_trails = remove_trails;
  return testing::start_stack_args(paths, start, channel);
}

// A lighten stack of the series, run to its end; empty when it did not stack.
Samples stack(AppHarness& app, const std::vector<std::string>& paths, bool remove_trails,
              std::uint64_t channel) {
  const platform::Reply reply =
      app.invoke("start_stack", start_args(paths, remove_trails, channel));
  EXPECT_TRUE(reply.ok) << reply.body;
  if (!reply.ok) return {};
  const std::vector<Json> all = wait_for_end(app, channel);
  EXPECT_EQ(of_type(all, "done").size(), 1u) << all.back();
  return testing::stored_rgb16(app, static_cast<JobId>(std::stoul(reply.body)));
}

std::optional<std::uint64_t> trails_count(const std::vector<Json>& all) {
  for (const Json& e : of_type(all, "status")) {
    if (e["phase"] == "streaks") return e["count"].get<std::uint64_t>();
  }
  return std::nullopt;
}

std::shared_ptr<JobState> job_state(AppHarness& app, JobId job) {
  return app.state().job_states->lock()->at(job);
}

std::map<std::uint64_t, jobs::FrameRemovalRecord> removal_log(AppHarness& app, JobId job) {
  return *job_state(app, job)->removal_log->lock();
}

std::string strokes_json(sky::Point from, sky::Point to, float radius) {
  const Json stroke{
      {"points", Json::array({Json::array({from.x, from.y}), Json::array({to.x, to.y})})},
      {"radius", radius}};
  return Json{{"strokes", Json::array({stroke})}}.dump();
}

TEST_F(TrailRemoval, TheAnalysedTrailIsCutAndTheStarsKeepTheirLight) {
  AppHarness app;
  const Samples plain = stack(app, trails_, false, 1);
  const Samples clean = stack(app, clean_, false, 2);
  analyse(app, trails_, 3);
  const Samples removed = stack(app, trails_, true, 4);
  const JobId job = 3;

  const testing::RemovalMeasure m = testing::measure_removal(removed, plain, clean);
  EXPECT_GT(m.trail_samples, 1000u);
  EXPECT_GT(m.star_samples, 100u);
  EXPECT_LE(m.residual, 0.05);
  EXPECT_LE(m.star_loss, 0.005);

  // Every frame with segments was announced and cleaned with its nearest
  // neighbours; the log keeps what each removal did.
  const std::shared_ptr<JobState> state = job_state(app, job);
  std::set<std::uint64_t> with_segments;
  for (std::uint64_t k = 0; k < state->frame_segments.size(); ++k) {
    if (!state->frame_segments[k].empty()) with_segments.insert(k);
  }
  EXPECT_TRUE(std::includes(with_segments.begin(), with_segments.end(), kTrailFrames.begin(),
                            kTrailFrames.end()));
  EXPECT_EQ(trails_count(events(app, 4)), with_segments.size());
  const auto log = removal_log(app, job);
  for (const std::uint64_t k : kTrailFrames) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(log.contains(k));
    const jobs::FrameRemovalRecord& r = log.at(k);
    EXPECT_EQ(r.neighbours, (std::vector<std::uint64_t>{k - 1, k + 1, k - 2}));
    EXPECT_EQ(r.stats.neighbours, 3u);
    EXPECT_GT(r.stats.replaced, 0u);
    EXPECT_TRUE(r.brush_segments.empty());
  }
  // The origins are those of the analysis's trail geometry.
  const std::shared_ptr<const jobs::TrailAnalysis> analysis = *app.state().trail_analysis->lock();
  ASSERT_EQ(state->segment_origins.size(), kFrames);
  for (std::uint64_t k = 0; k < kFrames; ++k) {
    for (const core::TaggedSegment& t : state->segment_origins[k]) {
      const auto& found = analysis->frames[k];
      EXPECT_NE(std::find(found.begin(), found.end(), t), found.end());
    }
  }
}

// Where the trail crosses bright star arcs, the analysed removal keeps
// their light: the stack holds the arcs as the trail-free series does.
TEST(TrailRemovalAtCrossings, StarArcsTheTrailCrossesKeepTheirLight) {
  sky::SkyParams p = satellite_sky();
  p.pole = sky::Point{160, -900};  // a slow turn, as a real sky's
  p.placed_stars = sky::stars_crossing_trails(p, 8, 30000);
  const core::testing::TempDir dir;
  const auto write = [&](const std::string& stem, const sky::SkyParams& params) {
    const sky::SkyModel model = jobs::testing::make_sky(params);
    return jobs::testing::write_series(dir.path(), stem, params.frames,
                                       [&](std::uint32_t i) { return model.render(i); });
  };
  const std::vector<std::string> trails = write("t", p);
  const std::vector<std::string> clean_paths = write("c", sky::without_trails(p));
  AppHarness app;
  const Samples plain = stack(app, trails, false, 1);
  const Samples clean = stack(app, clean_paths, false, 2);
  analyse(app, trails, 3);
  const Samples removed = stack(app, trails, true, 4);

  const testing::RemovalMeasure m = testing::measure_removal(removed, plain, clean);
  EXPECT_GT(m.crossing_samples, 100u);
  EXPECT_GE(m.arc_kept, 0.97);
  EXPECT_LE(m.arc_notched, 0.01);
  EXPECT_LE(m.residual, 0.05);
  EXPECT_LE(m.star_loss, 0.005);
}

TEST(RemovalMeasure, ArcLightIsMeasuredWhereTheTrailLiftsAStar) {
  // Samples: sky, a trail on the sky, and three trail samples over a star
  // 4000 above the sky (sky 1000, the upper median) that keep all, half
  // and none of its light.
  const Samples clean{1000, 1000, 1000, 1000, 5000, 5000, 5000};
  const Samples plain{1000, 9000, 1000, 1000, 9000, 9000, 9000};
  const Samples removed{1000, 1000, 1000, 1000, 5000, 3000, 1000};
  const testing::RemovalMeasure m = testing::measure_removal(removed, plain, clean);
  EXPECT_EQ(m.crossing_samples, 3u);
  EXPECT_DOUBLE_EQ(m.arc_kept, 6000.0 / 12000.0);
  EXPECT_DOUBLE_EQ(m.arc_notched, 1.0 / 3.0);
  const testing::RemovalMeasure none = testing::measure_removal(clean, clean, clean);
  EXPECT_EQ(none.crossing_samples, 0u);
  EXPECT_DOUBLE_EQ(none.arc_kept, 1.0);
  EXPECT_DOUBLE_EQ(none.arc_notched, 0.0);
}

// The debug document of a real run with removal and a trail-brush stroke
// holds one row per frame that had something to cut, with the neighbours and
// counters the run logged and the brush's segments among the frame's own.
TEST_F(TrailRemoval, TheDebugDocumentOfARunHoldsWhatTheRemovalLogged) {
  AppHarness app;
  analyse(app, trails_, 1);
  ASSERT_EQ(app.invoke("set_manual_strokes", strokes_json(kFrom, kTo, 8)), ok("null"));
  ASSERT_FALSE(stack(app, trails_, true, 2).empty());
  const JobId job = 1;
  const auto log = removal_log(app, job);
  ASSERT_FALSE(log.empty());
  ASSERT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const auto& entry) { return !entry.second.brush_segments.empty(); }));

  const std::filesystem::path out = dir_.path() / "debug.json";
  ASSERT_EQ(app.invoke("export_streak_debug", Json{{"job", job}, {"path", out.string()}}.dump()),
            ok("null"));
  const std::vector<std::uint8_t> bytes = core::testing::read_file(out);
  const Json doc = Json::parse(std::string(bytes.begin(), bytes.end()));
  std::map<std::uint64_t, Json> rows;
  for (const Json& row : doc["frames"]) rows[row["index"].get<std::uint64_t>()] = row;
  for (const auto& [k, record] : log) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(rows.contains(k));
    const Json& row = rows.at(k);
    EXPECT_EQ(row["path"], trails_[k]);
    EXPECT_EQ(row["neighbours"].get<std::vector<std::uint64_t>>(), record.neighbours);
    EXPECT_EQ(row["replace"]["replaced"], record.stats.replaced);
    EXPECT_EQ(row["replace"]["maskPixels"], record.stats.segment_pixels);
    const auto brushed = std::count_if(row["segments"].begin(), row["segments"].end(),
                                       [](const Json& s) { return s["origin"] == "brush"; });
    EXPECT_EQ(static_cast<std::size_t>(brushed), record.brush_segments.size());
  }
  for (const std::uint64_t k : kTrailFrames) EXPECT_TRUE(rows.contains(k)) << k;
}

TEST_F(TrailRemoval, TrailBrushStrokesAloneCutTheTrailUnderThem) {
  AppHarness app;
  const Samples plain = stack(app, trails_, false, 1);
  const Samples clean = stack(app, clean_, false, 2);
  ASSERT_EQ(app.invoke("set_manual_strokes", strokes_json(kFrom, kTo, 8)), ok("null"));
  const Samples removed = stack(app, trails_, false, 3);

  const testing::RemovalMeasure m = testing::measure_removal(removed, plain, clean);
  EXPECT_LE(m.residual, 0.1);
  EXPECT_LE(m.star_loss, 0.005);
  // Every frame went through the brush's search.
  EXPECT_EQ(trails_count(events(app, 3)), kFrames);
  const auto log = removal_log(app, 3);
  for (const std::uint64_t k : kTrailFrames) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(log.contains(k));
    EXPECT_FALSE(log.at(k).brush_segments.empty());
  }
}

TEST_F(TrailRemoval, DarkStrokesStillAverageWhereTrailsAreCut) {
  AppHarness app;
  analyse(app, trails_, 1);
  // A dark stroke across the middle of the trail's path.
  ASSERT_EQ(app.invoke("set_calm_strokes", strokes_json({150, 100}, {170, 130}, 12)), ok("null"));
  const Samples removed = stack(app, trails_, true, 2);
  const std::shared_ptr<const core::StackResult> result = testing::stored(app, 1);
  ASSERT_TRUE(result && result->dark_brush);

  // Where the stroke weighs fully, the stack is the mean of the frames as
  // they would be without the trail; a trail left in would add thousands.
  const std::vector<core::Frame> frames = testing::decode_all(clean_);
  const core::DarkBrushState& dark_brush = *result->dark_brush;
  std::uint64_t full = 0;
  double deviation = 0;
  for (std::size_t k = 0; k < dark_brush.pixels.size(); ++k) {
    if (dark_brush.weights[k] != 255) continue;
    ++full;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      const std::size_t i = std::size_t{dark_brush.pixels[k]} * 3 + ch;
      double mean = 0;
      for (const core::Frame& f : frames) mean += f.rgb()[i];
      mean /= static_cast<double>(frames.size());
      EXPECT_NEAR(removed[i], mean, 1500) << "pixel " << dark_brush.pixels[k];
      deviation += std::abs(removed[i] - mean);
    }
  }
  EXPECT_LE(deviation / static_cast<double>(3 * full), 150);
  EXPECT_GT(full, 100u);
}

TEST_F(TrailRemoval, AResumedRunGoesOnWithTheSameRemoval) {
  AppHarness app(AppHarness::PoolKind::Threads);
  analyse(app, trails_, 1);
  {
    // The first run stops after its first fold: the engine waits in its
    // first live preview for the look.
    auto hold = app.state().current_look->write();
    ASSERT_EQ(app.invoke("start_stack", start_args(trails_, true, 2)), ok("1"));
    testing::wait_until(
        app, 2, [](const std::vector<Json>& all) { return !of_type(all, "progress").empty(); });
    ASSERT_EQ(app.invoke("cancel_stack", testing::job_args(1)), ok("null"));
  }
  const std::vector<Json> first = wait_for_end(app, 2);
  ASSERT_EQ(of_type(first, "done").size(), 1u);
  ASSERT_TRUE(of_type(first, "done")[0]["cancelled"].get<bool>());
  const std::vector<std::uint64_t> left = job_state(app, 1)->remaining;
  ASSERT_FALSE(left.empty());

  ASSERT_EQ(app.invoke("resume_stack", testing::job_args(1, 3)), ok("null"));
  const std::vector<Json> second = wait_for_end(app, 3);
  ASSERT_EQ(of_type(second, "done").size(), 1u);
  EXPECT_EQ(of_type(second, "done")[0]["stacked"], kFrames);
  // The resumed run announces the frames left to clean and logs them.
  const std::shared_ptr<JobState> state = job_state(app, 1);
  std::uint64_t left_with_segments = 0;
  for (const std::uint64_t k : left) left_with_segments += state->frame_segments[k].empty() ? 0 : 1;
  if (left_with_segments > 0) {
    EXPECT_EQ(trails_count(second), left_with_segments);
  }
  const auto log = removal_log(app, 1);
  for (const std::uint64_t k : kTrailFrames) EXPECT_TRUE(log.contains(k)) << k;
}

TEST_F(TrailRemoval, TheGeometryComesOnlyFromAnAnalysisOfTheSameFiles) {
  AppHarness app;
  EXPECT_EQ(app.invoke("start_stack", start_args(trails_, true, 1)), rejected(kNeedsAnalysis));
  analyse(app, clean_, 2);
  // One path the analysis did not see refuses the whole call; no id is taken.
  std::vector<std::string> mixed = clean_;
  mixed.push_back(trails_.front());
  EXPECT_EQ(app.invoke("start_stack", start_args(mixed, true, 3)), rejected(kNeedsAnalysis));
  EXPECT_TRUE(events(app, 3).empty());
  // A part of the analysed series passes; a trail-free one has nothing to
  // clean, so no frame is announced.
  const std::vector<std::string> part(clean_.begin() + 2, clean_.end());
  ASSERT_EQ(app.invoke("start_stack", start_args(part, true, 4)), ok("1"));
  const std::vector<Json> all = wait_for_end(app, 4);
  EXPECT_EQ(of_type(all, "done").size(), 1u);
  EXPECT_EQ(trails_count(all), std::nullopt);
  EXPECT_TRUE(removal_log(app, 1).empty());
  // An empty series passes the check with any analysis.
  ASSERT_EQ(app.invoke("start_stack", start_args({}, true, 5)), ok("2"));
  EXPECT_EQ(events(app, 5).back(), (Json{{"type", "failed"}, {"message", kNothingToStack}}));
}

// Stored measurements and geometry stand in for an analysis here, so the
// matching itself is pinned.
TEST_F(TrailRemoval, SegmentsAreMatchedByPathAndStaticOnesDropped) {
  const core::Segment a{1, 2, 30, 40, 4, false};
  const core::Segment b{50, 60, 90, 70, 3, true};
  const core::Segment static_line{0, 200, 319, 200, 3, false};
  const core::Segment b_wider{50, 60, 90, 70, 3.5f, true};
  AppHarness app;
  // Every analysed frame holds the static line; frame 0 is listed twice, its
  // first entry counts.
  auto last = std::make_shared<jobs::LastAnalysis>();
  last->paths = trails_;
  last->paths.push_back(trails_[0]);
  for (std::size_t k = 0; k < last->paths.size(); ++k) {
    core::QaMetrics m;
    m.lines = {static_line};
    if (k == 0) m.lines.push_back(a);
    if (k == 1) m.lines.push_back(b);
    if (k == kFrames) m.lines = {b};
    last->metrics.push_back(m);
  }
  *app.state().last_analysis->lock() = last;
  auto geometry = std::make_shared<jobs::TrailAnalysis>();
  geometry->paths = trails_;
  geometry->frames.resize(kFrames);
  geometry->frames[0] = {{a, core::SegmentOrigin::Track}};
  // Not the same width: not the same segment.
  geometry->frames[1] = {{b_wider, core::SegmentOrigin::Chain}};
  *app.state().trail_analysis->lock() = geometry;

  // The static line is in every frame, so it is the scene's.
  std::vector<std::string> paths = trails_;
  std::swap(paths[0], paths[1]);
  ASSERT_EQ(app.invoke("start_stack", start_args(paths, true, 1)), ok("1"));
  const std::shared_ptr<JobState> state = job_state(app, 1);
  std::vector<std::vector<core::Segment>> segments(kFrames);
  segments[0] = {b};
  segments[1] = {a};
  EXPECT_EQ(state->frame_segments, segments);
  std::vector<std::vector<core::TaggedSegment>> origins(kFrames);
  origins[0] = {{b, core::SegmentOrigin::Detector}};
  origins[1] = {{a, core::SegmentOrigin::Track}};
  EXPECT_EQ(state->segment_origins, origins);
  EXPECT_EQ(trails_count(wait_for_end(app, 1)), 2u);
}

}  // namespace trail_removal_tests
}  // namespace lumivane::app
