// The trail detectors across frames over skygen's fixed scenes: the whole
// analysis job, trails and beacons on, must find what each scene holds and
// nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/tests/test_files.hpp"
#include "desktop/jobs/analysis.hpp"
#include "desktop/jobs/testing/fixtures.hpp"
#include "tools/skygen/scenarios.hpp"
#include "tools/skygen/truth_score.hpp"

namespace lumivane::jobs {
namespace {

namespace fs = std::filesystem;
namespace sky = tools::skygen;
using core::SegmentOrigin;
using core::TaggedSegment;
using Frames = std::vector<std::vector<TaggedSegment>>;

constexpr double kBright = 3000;

struct Published final : AnalysisReport, AnalysisRecords {
  std::shared_ptr<const TrailAnalysis> trails;
  void progress(std::uint64_t, std::uint64_t) override {}
  void stage(std::string_view) override {}
  void done(std::vector<QaRow>) override {}
  void failed(std::string message) override { ADD_FAILURE() << message; }
  void publish_trails(std::shared_ptr<const TrailAnalysis> a) override { trails = std::move(a); }
  void publish_star_rows(std::shared_ptr<const StarRows>) override {}
  void publish_last(std::shared_ptr<const LastAnalysis>) override {}
};

// What a scene's run left behind, with the scene's truth.
struct Outcome {
  sky::SeriesTruth truth;
  Frames frames;
  AnalysisSummary summary;
};

Outcome analyse(const sky::Scenario& scenario, const core::TrailKnobs& knobs = {}) {
  // A folder of its own: one scene can run in several tests at once.
  const core::testing::TempDir temp;
  const fs::path dir = temp.path();
  const sky::SkyModel model = testing::make_sky(scenario.sky);
  AnalysisRun run;
  run.paths =
      testing::write_series(dir, "f", scenario.sky.frames,
                            [&](std::uint32_t i) { return model.render(i); }, {scenario.format});
  run.generation_cell = std::make_shared<std::atomic<std::uint64_t>>(1);
  run.generation = 1;
  run.with_trails = true;
  run.beacon = true;
  run.knobs = knobs;
  run.params = core::knobs_to_params(knobs);
  run.processors = 4;
  Published p;
  analysis_job_task(run, p, p);
  Outcome out{model.truth(), {}, {}};
  if (p.trails) {
    out.frames = p.trails->frames;
    out.summary = p.trails->summary;
  }
  EXPECT_EQ(out.frames.size(), scenario.sky.frames) << "the run published its segments";
  out.frames.resize(scenario.sky.frames);
  return out;
}

bool covers(const TaggedSegment& t, const sky::TruthSegment& piece) {
  return sky::covered_share(t.segment, piece, kBright) > 0.5;
}
// On the piece: covering it, or lying along it, whatever its brightness.
bool on(const TaggedSegment& t, const sky::TruthSegment& piece) {
  return sky::segment_is_true(t.segment, sky::FrameTruth{{piece}, {}}, {});
}

bool any_of(const std::vector<TaggedSegment>& list, SegmentOrigin origin,
            const std::function<bool(const TaggedSegment&)>& test) {
  return std::any_of(list.begin(), list.end(),
                     [&](const TaggedSegment& t) { return t.origin == origin && test(t); });
}

void nothing_anywhere(const Outcome& o) {
  for (std::size_t f = 0; f < o.frames.size(); ++f) {
    EXPECT_TRUE(o.frames[f].empty()) << "frame " << f << " got " << o.frames[f].size();
  }
}

void satellite(const Outcome& o) {
  for (std::size_t f = 0; f < o.frames.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    ASSERT_EQ(o.truth.frames[f].segments.size(), 1u);
    const sky::TruthSegment& piece = o.truth.frames[f].segments[0];
    if (piece.peak1 < kBright) continue;
    EXPECT_TRUE(
        any_of(o.frames[f], SegmentOrigin::Detector, [&](auto& t) { return covers(t, piece); }));
    EXPECT_TRUE(
        any_of(o.frames[f], SegmentOrigin::Track, [&](auto& t) { return covers(t, piece); }));
  }
  // The faint ends lie beyond the detectors' reach: the rounds' gap pieces
  // and the tail test cover them, and at least one end is found as a tail.
  EXPECT_GE(o.summary.tails_found, 1u);
  for (std::size_t f = 0; f < o.frames.size(); ++f) {
    const sky::TruthSegment& piece = o.truth.frames[f].segments[0];
    if (piece.peak1 >= kBright) continue;
    SCOPED_TRACE("faint end in frame " + std::to_string(f));
    const auto along = [&](const TaggedSegment& t) { return on(t, piece); };
    EXPECT_TRUE(any_of(o.frames[f], SegmentOrigin::Gap, along) ||
                any_of(o.frames[f], SegmentOrigin::Tail, along));
  }
}

// Distance of a segment's midpoint from the line through a piece.
double off_axis(const core::Segment& s, const sky::TruthSegment& p) {
  const double dx = p.x2 - p.x1, dy = p.y2 - p.y1;
  const double mx = 0.5 * (s.x1 + s.x2), my = 0.5 * (s.y1 + s.y2);
  return std::abs(dx * (my - p.y1) - dy * (mx - p.x1)) / std::hypot(dx, dy);
}

void aircraft(const Outcome& o) {
  EXPECT_GE(o.summary.chains_confirmed, 2u);
  for (std::size_t f = 0; f < o.frames.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const auto& pieces = o.truth.frames[f].segments;
    const auto strobe = std::find_if(pieces.begin(), pieces.end(), [](const auto& p) {
      return p.kind == sky::ObjectKind::Strobe;
    });
    const auto line = std::find_if(pieces.begin(), pieces.end(),
                                   [](const auto& p) { return p.kind == sky::ObjectKind::Trail; });
    if (strobe == pieces.end() || line == pieces.end()) continue;
    EXPECT_TRUE(
        any_of(o.frames[f], SegmentOrigin::Chain, [&](auto& t) { return covers(t, *strobe); }));
    // The steady light 6 px away keeps a segment of its own, centred on it
    // rather than between it and the strobes.
    EXPECT_TRUE(any_of(o.frames[f], SegmentOrigin::Detector, [&](auto& t) {
      return covers(t, *line) && off_axis(t.segment, *line) < off_axis(t.segment, *strobe);
    }));
  }
}

void gap(const Outcome& o) {
  const std::size_t lost = 5;
  ASSERT_EQ(o.truth.frames[lost].segments.size(), 1u);
  const sky::TruthSegment& where = o.truth.frames[lost].segments[0];
  EXPECT_TRUE(any_of(o.frames[lost], SegmentOrigin::Gap, [&](auto& t) { return on(t, where); }));
  EXPECT_TRUE(any_of(o.frames[lost], SegmentOrigin::Track, [&](auto& t) { return on(t, where); }))
      << "the track's bridge";
}

void beacons(const Outcome& o) {
  const std::vector<bool> moving = sky::moving_beacons(o.truth);
  EXPECT_GT(o.summary.beacon_flashes, 0u);
  for (std::size_t f = 0; f < o.frames.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const sky::FrameTruth flashes{{}, o.truth.frames[f].points};
    for (const TaggedSegment& t : o.frames[f]) {
      if (t.origin != SegmentOrigin::Beacon) continue;
      EXPECT_TRUE(sky::segment_is_true(t.segment, flashes, moving))
          << "a disc off the aircraft at " << t.segment.x1 << "," << t.segment.y1;
    }
    for (const sky::TruthPoint& p : o.truth.frames[f].points) {
      if (p.object >= moving.size() || !moving[p.object]) continue;
      const sky::FrameTruth one{{}, {p}};
      EXPECT_TRUE(any_of(o.frames[f], SegmentOrigin::Beacon,
                         [&](auto& t) { return sky::segment_is_true(t.segment, one, moving); }))
          << "the flash at " << p.x << "," << p.y;
    }
  }
}

// A meteor lights one frame only. At the default scope its 100-px piece is
// shorter than the least length of a lone piece (400 px), so the rounds drop
// it; nothing shows anywhere else either way.
void meteor_alone(const Outcome& o, bool kept) {
  for (std::size_t f = 0; f < o.frames.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    if (o.truth.frames[f].segments.empty() || !kept) {
      EXPECT_TRUE(o.frames[f].empty());
      continue;
    }
    const sky::TruthSegment& piece = o.truth.frames[f].segments[0];
    EXPECT_TRUE(
        any_of(o.frames[f], SegmentOrigin::Detector, [&](auto& t) { return covers(t, piece); }));
  }
}

void meteor(const Outcome& o) { meteor_alone(o, false); }

const std::map<std::string_view, std::function<void(const Outcome&)>> kExpectations = {
    {"quiet", nothing_anywhere},
    {"quiet-jpeg8", nothing_anywhere},
    {"satellite", satellite},
    {"aircraft", aircraft},
    {"gap", gap},
    {"beacons", beacons},
    {"scene", nothing_anywhere},
    {"meteor", meteor},
    {"dawn", nothing_anywhere},
};

class TrailScenario : public ::testing::TestWithParam<std::string_view> {};

TEST_P(TrailScenario, FindsWhatTheSceneHoldsAndNothingElse) {
  const auto scenario = sky::scenario_preset(GetParam());
  ASSERT_TRUE(scenario.has_value());
  const auto expect = kExpectations.find(GetParam());
  ASSERT_NE(expect, kExpectations.end()) << "every scene has its expectations";
  expect->second(analyse(*scenario));
}

// With the scope knob at 100 a lone piece needs only 40 px: the meteor is
// kept as a detector segment in its own frame.
TEST(TrailScenario, AMeteorIsKeptInItsFrameWhenLonePiecesMayBeShort) {
  const auto scenario = sky::scenario_preset("meteor");
  ASSERT_TRUE(scenario.has_value());
  meteor_alone(analyse(*scenario, {50, 100, 50}), true);
}

// A strobing aircraft that crosses the field in four frames leaves three or
// four flashes in each, too few for a chain of one frame; together they are
// one row over the frames, and every frame's piece of it is found as a
// chain, nothing else being taken for one.
struct StrobeCase {
  std::uint32_t dots;
  double peak;
  sky::NoisePreset noise;
  sky::FileFormat format;
};

void PrintTo(const StrobeCase& c, std::ostream* os) { *os << c.dots << " flashes of " << c.peak; }

class FewFlashes : public ::testing::TestWithParam<StrobeCase> {};

TEST_P(FewFlashes, EveryFrameOfAStrobeChainIsFound) {
  const StrobeCase& c = GetParam();
  sky::Scenario scenario{"strobe", sky::SkyParams{}, c.format};
  scenario.sky.width = 960;
  scenario.sky.height = 640;
  scenario.sky.frames = 10;
  scenario.sky.seed = 1931;
  scenario.sky.noise = c.noise;
  scenario.sky.strobes = {sky::Strobe{{60, 180}, {900, 90}, {3, 6}, c.dots, 2.5, c.peak}};
  const Outcome o = analyse(scenario);
  for (std::size_t f = 0; f < o.frames.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    for (const sky::TruthSegment& piece : o.truth.frames[f].segments) {
      EXPECT_TRUE(
          any_of(o.frames[f], SegmentOrigin::Chain, [&](auto& t) { return covers(t, piece); }));
    }
    const std::vector<bool> moving = sky::moving_beacons(o.truth);
    for (const TaggedSegment& t : o.frames[f]) {
      if (t.origin != SegmentOrigin::Chain) continue;
      EXPECT_TRUE(sky::segment_is_true(t.segment, o.truth.frames[f], moving))
          << "a chain off the strobe at " << t.segment.x1 << "," << t.segment.y1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Strobes, FewFlashes,
    ::testing::Values(StrobeCase{12, 30000, sky::NoisePreset::Raw, sky::FileFormat::Tiff16},
                      StrobeCase{14, 30000, sky::NoisePreset::Jpeg, sky::FileFormat::Jpeg},
                      StrobeCase{17, 4000, sky::NoisePreset::Jpeg, sky::FileFormat::Jpeg}));

INSTANTIATE_TEST_SUITE_P(Scenes, TrailScenario,
                         ::testing::ValuesIn(sky::scenario_names().begin(),
                                             sky::scenario_names().end()),
                         [](const auto& param_info) {
                           std::string name(param_info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace lumivane::jobs
