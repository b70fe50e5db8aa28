#include "core/analysis/series_analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/tail_profile.hpp"
#include "core/analysis/tests/busy_sky.hpp"
#include "core/support/invariant.hpp"
#include "core/support/sample_pool.hpp"
#include "core/tests/test_images.hpp"
#include "tools/skygen/scenarios.hpp"
#include "tools/skygen/skygen.hpp"

namespace lumivane::core {
namespace series_analysis_tests {

namespace sky = tools::skygen;
using testing::busy_sky;

// A series as the analysis is fed it: nothing for a frame that did not
// decode.
using Series = std::vector<std::optional<Frame>>;

Frame frame_of(sky::Image16 image) {
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  return Frame(std::move(image.rgb), w, h, SourceFormat::Jpeg);
}

// Frames [first, end) of the series drawn, nothing in the others' places.
Series render(const sky::SkyParams& params, std::uint32_t first = 0,
              std::uint32_t end = ~std::uint32_t{0}) {
  auto model = sky::SkyModel::make(params);
  if (!model.ok()) throw InvariantError("skygen parameters rejected");
  Series out(params.frames);
  for (std::uint32_t f = first; f < std::min(end, params.frames); ++f) {
    out[f] = frame_of(model->render(f));
  }
  return out;
}

// The satellite's series, drawn once for every test that takes it.
const Series& satellite() {
  static const Series frames = render(sky::scenario_preset("satellite")->sky);
  return frames;
}

Frame flat(std::uint32_t width, std::uint32_t height) {
  return Frame(std::vector<std::uint16_t>(std::size_t{width} * height * 3, 1200), width, height,
               SourceFormat::Jpeg);
}

// Finishes the series steps as a run does, the tail tests loading the
// frames of the series itself, one frame group after another.
struct Caller final : SeriesCaller {
  const Series* frames = nullptr;
  bool go_on_at_begin = true;
  bool go_on_after_planning = true;
  bool answer_tails = true;
  std::vector<std::string> calls;
  std::vector<std::vector<TailCandidate>> rounds;
  std::map<std::uint64_t, int> loads;  // per frame index, over all rounds

  bool begin_series_steps() override {
    calls.push_back("begin");
    return go_on_at_begin;
  }
  bool planning_done() override {
    calls.push_back("planned");
    return go_on_after_planning;
  }
  std::vector<std::optional<Segment>> test_tails(std::span<const TailCandidate> candidates,
                                                 Size series) override {
    calls.push_back("tails " + std::to_string(series.width) + "x" + std::to_string(series.height));
    rounds.emplace_back(candidates.begin(), candidates.end());
    std::vector<std::optional<Segment>> tails(candidates.size());
    if (!answer_tails) return tails;
    const FrameLoader load = [&](std::uint64_t index) -> std::optional<Frame> {
      loads[index] += 1;
      return (*frames)[static_cast<std::size_t>(index)];
    };
    for (const std::vector<std::size_t>& group : tails_by_frame(candidates)) {
      test_frame_tails(candidates, group, frames->size(), TrailParams{}, load, tails);
    }
    return tails;
  }
};

SeriesOptions trails_and_beacons() { return {TrailParams{}, true, true}; }

// Feeds the series frame by frame; `before_finish` sees the analysis just
// before its series steps.
template <typename Look = void (*)(const SeriesAnalysis&)>
std::optional<SeriesResult> analyse(
    const Series& frames, const SeriesOptions& options, Caller& caller,
    Look before_finish = [](const SeriesAnalysis&) {}) {
  caller.frames = &frames;
  SeriesAnalysis series(options);
  for (const std::optional<Frame>& f : frames) {
    if (f) {
      series.add(&*f, find_in_frame(*f, options, {}));
    } else {
      series.add(nullptr, {});
    }
  }
  before_finish(series);
  return std::move(series).finish(caller);
}

SeriesResult analysed(const Series& frames, const SeriesOptions& options = trails_and_beacons()) {
  Caller caller;
  std::optional<SeriesResult> out = analyse(frames, options, caller);
  if (!out) throw InvariantError("the series steps stopped");
  return std::move(*out);
}

std::vector<SegmentOrigin> origins_of(const SeriesResult& r) {
  std::vector<SegmentOrigin> out;
  for (const auto& frame : r.frames) {
    for (const TaggedSegment& t : frame) out.push_back(t.origin);
  }
  return out;
}

bool has(const std::vector<SegmentOrigin>& origins, SegmentOrigin o) {
  return std::find(origins.begin(), origins.end(), o) != origins.end();
}

Segment piece_at(float x, float y, float width = 14, bool dotted = true) {
  return Segment{x, y, x + 60, y + 5, width, dotted};
}

// --- the join of origins and lists -------------------------------------------

TEST(SeriesOrigins, EachSegmentTakesTheOriginOfItsFirstEqualEntry) {
  using T = TaggedSegment;
  struct Case {
    const char* name;
    std::vector<Segment> lines;
    std::vector<T> tags;
    std::vector<SegmentOrigin> origins;
  };
  const Case cases[] = {
      {"none tagged: detector", {piece_at(0, 0)}, {}, {SegmentOrigin::Detector}},
      {"the first of two equal entries",
       {piece_at(0, 0)},
       {T{piece_at(0, 0), SegmentOrigin::Chain}, T{piece_at(0, 0), SegmentOrigin::Track}},
       {SegmentOrigin::Chain}},
      {"another width is another segment",
       {piece_at(0, 0, 16)},
       {T{piece_at(0, 0, 14), SegmentOrigin::Beacon}},
       {SegmentOrigin::Detector}},
      {"so is another dotted flag",
       {piece_at(0, 0, 14, false)},
       {T{piece_at(0, 0, 14, true), SegmentOrigin::Gap}},
       {SegmentOrigin::Detector}},
      {"in the order of the lines, twice alike",
       {piece_at(0, 300), piece_at(10, 10), piece_at(10, 10)},
       {T{piece_at(10, 10), SegmentOrigin::Chain}, T{piece_at(0, 300), SegmentOrigin::Track}},
       {SegmentOrigin::Track, SegmentOrigin::Chain, SegmentOrigin::Chain}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<T> joined = final_origins(c.lines, c.tags);
    ASSERT_EQ(joined.size(), c.lines.size());
    for (std::size_t k = 0; k < joined.size(); ++k) {
      EXPECT_EQ(joined[k].segment, c.lines[k]);
      EXPECT_EQ(joined[k].origin, c.origins[k]);
    }
  }
}

TEST(SeriesOrigins, FoundListsJoinBothListsOfTheirFrameOrEndTheRun) {
  std::vector<std::vector<Segment>> planning = {{piece_at(0, 0)}, {}};
  std::vector<std::vector<TaggedSegment>> tagged(2);
  const std::vector<std::vector<Segment>> found = {{piece_at(0, 100)},
                                                   {piece_at(0, 200), piece_at(0, 300)}};
  EXPECT_EQ(append_per_frame(found, SegmentOrigin::Track, planning, tagged), 3u);
  EXPECT_EQ(planning, (std::vector<std::vector<Segment>>{{piece_at(0, 0), piece_at(0, 100)},
                                                         {piece_at(0, 200), piece_at(0, 300)}}));
  ASSERT_EQ(tagged[1].size(), 2u);
  EXPECT_EQ(tagged[1][1], (TaggedSegment{piece_at(0, 300), SegmentOrigin::Track}));

  // A finder answering lists for another series never indexes past it.
  for (const std::size_t count : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(count);
    const std::vector<std::vector<Segment>> wrong(count, {piece_at(0, 0)});
    try {
      append_per_frame(wrong, SegmentOrigin::Beacon, planning, tagged);
      ADD_FAILURE() << "no invariant error";
    } catch (const InvariantError& e) {
      EXPECT_NE(std::string(e.what()).find("segment lists of another series"), std::string::npos);
    }
  }
}

// --- the series' size -----------------------------------------------------

TEST(SeriesAnalysis, TheSeriesSizeIsTheOneMostDecodedFramesShare) {
  struct Case {
    const char* name;
    std::vector<Size> sizes;  // 0 × 0: the frame did not decode
    Size series;
  };
  const Case cases[] = {
      {"no frames", {}, {0, 0}},
      {"nothing decodes", {{0, 0}, {0, 0}, {0, 0}}, {0, 0}},
      {"two sizes once each: the first", {{320, 240}, {200, 160}}, {320, 240}},
      {"wider, missing and lower among the series' size",
       {{320, 240}, {400, 240}, {0, 0}, {320, 240}, {320, 200}},
       {320, 240}},
      {"an odd first frame does not set it",
       {{400, 240}, {0, 0}, {320, 240}, {320, 240}},
       {320, 240}},
      {"nor an odd frame that decodes first",
       {{0, 0}, {320, 200}, {320, 240}, {320, 240}},
       {320, 240}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Series frames;
    for (const Size& s : c.sizes) {
      if (s.width == 0) {
        frames.emplace_back();
      } else {
        frames.emplace_back(flat(s.width, s.height));
      }
    }
    Caller caller;
    const std::optional<SeriesResult> r = analyse(frames, trails_and_beacons(), caller);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, c.series);
    EXPECT_EQ(r->frames.size(), frames.size());
    EXPECT_EQ(r->metrics.size(), frames.size());
    EXPECT_EQ(r->summary, (AnalysisSummary{0, 0, 1, 0, 0, 0, 0}));
  }
}

// The track search maps every point into the series' frame: frames of
// another size keep none, so what they show cannot change the tracks.
TEST(SeriesAnalysis, FramesOfAnotherSizeAddNoTrackPoints) {
  sky::SkyParams p = busy_sky(8);
  const Series series = render(p);
  p.width = 1100;  // the same sky and dash, wider
  const Series with_dash = render(p, 3, 5);
  p.trails.clear();
  p.strobes.clear();
  p.beacons.clear();
  const Series without = render(p, 3, 5);
  std::vector<SeriesResult> runs;
  for (const Series* wide : {&with_dash, &without}) {
    Series frames = series;
    frames[3] = (*wide)[3];
    frames[4] = (*wide)[4];
    runs.push_back(analysed(frames));
    EXPECT_EQ(runs.back().size, (Size{960, 640}));
  }
  EXPECT_GT(runs[0].summary.tracks_found, 0u);
  EXPECT_EQ(runs[0].summary.tracks_found, runs[1].summary.tracks_found);
  EXPECT_EQ(runs[0].summary.track_dashes, runs[1].summary.track_dashes);
}

// --- frame by frame ---------------------------------------------------------

// A sky drifting well beyond the transient search's reach from one frame to
// the next, almost without turning.
sky::SkyParams drifting_sky(std::uint32_t frames) {
  sky::SkyParams p;
  p.width = 480;
  p.height = 360;
  p.frames = frames;
  p.pole = sky::Point{240, -40000};
  p.edge_motion_px = 9;
  p.exposure_s = 2;  // stars as dots, not arcs
  p.star_density = 1500;
  return p;
}

TEST(SeriesAnalysis, TransientPointsAreSearchedAgainstTheDriftedSpotsOfTwoFramesBefore) {
  const Series rendered = render(drifting_sky(6));
  struct Case {
    const char* name;
    std::vector<bool> decoded;
  };
  const Case cases[] = {
      {"every frame", {true, true, true, true, true, true}},
      {"one frame missing", {true, true, false, true, true, true}},
      {"two in a row", {true, false, false, true, true, true}},
      {"the first missing", {false, true, true, true, true, true}},
  };
  const SeriesOptions options{TrailParams{}, true, false};
  std::vector<std::vector<StarPoint>> all_spots;
  for (const std::optional<Frame>& f : rendered)
    all_spots.push_back(find_in_frame(*f, options).points);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Series frames;
    for (std::size_t i = 0; i < rendered.size(); ++i) {
      frames.push_back(c.decoded[i] ? rendered[i] : std::nullopt);
    }
    std::vector<std::vector<StarPoint>> spots;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      spots.push_back(frames[i] ? all_spots[i] : std::vector<StarPoint>{});
    }
    std::vector<std::vector<StarPoint>> transients(frames.size());
    Caller caller;
    const std::optional<SeriesResult> r =
        analyse(frames, options, caller, [&](const SeriesAnalysis& a) {
          for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto t = a.transient_points(i);
            transients[i].assign(t.begin(), t.end());
          }
        });
    ASSERT_TRUE(r);
    const auto drift = [&](std::size_t i) {
      const QaMetrics& m = r->metrics[i];
      return m.shift_valid != 0 ? std::pair{m.shift_dx, m.shift_dy} : std::pair{0.0f, 0.0f};
    };
    for (std::size_t i = 1; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      // An undecoded frame brings no spots and no drift, but keeps its
      // place among the two frames before.
      const auto [dx, dy] = drift(i);
      const auto [pdx, pdy] = drift(i - 1);
      std::vector<ReferenceSpots> refs{{spots[i - 1], dx, dy}};
      if (i > 1) refs.push_back({spots[i - 2], pdx + dx, pdy + dy});
      EXPECT_EQ(transients[i], find_transient_points(spots[i], refs));
      if (!frames[i]) {
        EXPECT_TRUE(transients[i].empty());
      }
      // The drift matters here: unmoved, most stars would count as new.
      if (frames[i] && (frames[i - 1] || (i > 1 && frames[i - 2]))) {
        std::vector<ReferenceSpots> unmoved = refs;
        for (ReferenceSpots& u : unmoved) u.dx = u.dy = 0;
        EXPECT_LT(2 * transients[i].size(), find_transient_points(spots[i], unmoved).size());
      }
    }
    EXPECT_TRUE(transients[0].empty());
  }
}

// Ten stars in a row across the view, in every frame.
sky::SkyParams row_of_stars(std::uint32_t frames) {
  sky::SkyParams p;
  p.width = 640;
  p.height = 480;
  p.frames = frames;
  p.star_density = 100;
  p.flat_sky = true;
  for (int k = 0; k < 10; ++k) {
    p.placed_stars.push_back({{120.0 + 40.0 * k, 260.0 + 4.0 * k}, 0, 30000});
  }
  return p;
}

TEST(SeriesAnalysis, RowsOfStarsAreFoundInEveryDecodedFrameWithOrWithoutTrails) {
  Series frames = render(row_of_stars(5));
  frames[2].reset();
  for (const bool with_trails : {true, false}) {
    SCOPED_TRACE(with_trails);
    const SeriesResult r = analysed(frames, {TrailParams{}, with_trails, false});
    std::vector<std::uint64_t> found_in;
    for (const DotChain& c : r.star_rows) {
      if (found_in.empty() || found_in.back() != c.frame) found_in.push_back(c.frame);
    }
    EXPECT_EQ(found_in, (std::vector<std::uint64_t>{0, 1, 3, 4}));
    EXPECT_EQ(r.metrics[2], QaMetrics{});
  }
}

// --- the series steps ---------------------------------------------------------

TEST(SeriesAnalysis, EveryFinderTagsItsSegmentsAndTheyBecomeTheFramesLines) {
  const Series frames = render(busy_sky(8));
  struct Case {
    const char* name;
    SeriesOptions options;
    bool beacons;
  };
  const Case cases[] = {
      {"trails and beacons", trails_and_beacons(), true},
      {"beacon switch off", {TrailParams{}, true, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SeriesResult r = analysed(frames, c.options);
    const std::vector<SegmentOrigin> origins = origins_of(r);
    EXPECT_TRUE(has(origins, SegmentOrigin::Detector));
    EXPECT_TRUE(has(origins, SegmentOrigin::Track));
    EXPECT_GT(r.summary.chains_confirmed, 0u);
    EXPECT_GE(r.summary.chains_candidates, r.summary.chains_confirmed);
    EXPECT_GT(r.summary.tracks_found, 0u);
    EXPECT_GE(r.summary.track_dashes, r.summary.tracks_found);
    EXPECT_EQ(has(origins, SegmentOrigin::Beacon), c.beacons);
    EXPECT_EQ(r.summary.beacon_flashes > 0, c.beacons);
    ASSERT_EQ(r.frames.size(), frames.size());
    for (std::size_t f = 0; f < frames.size(); ++f) {
      SCOPED_TRACE(f);
      std::vector<Segment> lines;
      for (const TaggedSegment& t : r.frames[f]) lines.push_back(t.segment);
      EXPECT_EQ(r.metrics[f].lines, lines);
    }
  }
}

// A frame measured as soon as it is decoded, its pixels gone before its
// turn, gives the series what the frame itself gives it, to the bit: its
// drift against the frame before, the transients that drift finds, every
// segment and row of stars. Frame 3 did not decode.
TEST(SeriesAnalysis, AFrameMeasuredWhenDecodedGivesTheSameSeries) {
  Series frames = render(busy_sky(8));
  frames[3].reset();
  const SeriesOptions options = trails_and_beacons();
  const SeriesResult want = analysed(frames, options);
  SeriesAnalysis series(options);
  for (const std::optional<Frame>& f : frames) {
    series.add(f ? std::optional(measure_in_frame(*f, options)) : std::nullopt);
  }
  Caller caller;
  caller.frames = &frames;
  const std::optional<SeriesResult> got = std::move(series).finish(caller);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frames, want.frames);
  EXPECT_EQ(got->metrics, want.metrics);
  EXPECT_EQ(got->star_rows, want.star_rows);
  EXPECT_EQ(got->summary, want.summary);
  EXPECT_EQ(got->size, want.size);
  // The fixture does measure drifts and find segments.
  EXPECT_EQ(want.metrics[2].shift_valid, 1u);
  EXPECT_GT(want.summary.tracks_found, 0u);
}

// Without the trail detectors nothing but the quality and the rows of
// stars is searched, with the beacon switch on or off.
TEST(SeriesAnalysis, WithoutTrailsNoFrameHasSegments) {
  const Series frames = render(busy_sky(6));
  for (const bool beacon : {true, false}) {
    SCOPED_TRACE(beacon);
    const SeriesResult r = analysed(frames, {TrailParams{}, false, beacon});
    EXPECT_EQ(r.summary, (AnalysisSummary{0, 0, 1, 0, 0, 0, 0}));
    for (std::size_t f = 0; f < frames.size(); ++f) {
      EXPECT_TRUE(r.frames[f].empty()) << f;
      EXPECT_TRUE(r.metrics[f].lines.empty()) << f;
      EXPECT_GT(r.metrics[f].star_count, 0u) << f;
    }
  }
}

TEST(SeriesAnalysis, TheCallerStopsTheSeriesSteps) {
  const Series frames(4, flat(320, 240));
  struct Case {
    const char* name;
    bool at_begin, after_planning;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"at the start", false, true, {"begin"}},
      {"after the planning", true, false, {"begin", "tails 320x240", "planned"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Caller caller;
    caller.go_on_at_begin = c.at_begin;
    caller.go_on_after_planning = c.after_planning;
    EXPECT_FALSE(analyse(frames, trails_and_beacons(), caller));
    EXPECT_EQ(caller.calls, c.calls);
  }
}

// The faint ends of a satellite's trail are tested as tails: each frame with
// candidates is loaded once for all of them, its neighbours once each only
// when a piece was found; a tail found opens another round.
TEST(SeriesAnalysis, TailTestsLoadEachFrameOnceAndFeedTheNextRound) {
  const Series& frames = satellite();
  Caller caller;
  const std::optional<SeriesResult> r = analyse(frames, trails_and_beacons(), caller);
  ASSERT_TRUE(r);
  ASSERT_FALSE(caller.rounds.empty());
  // Between the start of the steps and the end of the planning, with the
  // series' size for the budget of the tests.
  std::vector<std::string> calls{"begin"};
  calls.insert(calls.end(), caller.rounds.size(), "tails 960x640");
  calls.push_back("planned");
  EXPECT_EQ(caller.calls, calls);
  EXPECT_EQ(r->summary.plan_rounds, caller.rounds.size());
  EXPECT_GT(r->summary.tails_found, 0u);
  EXPECT_TRUE(has(origins_of(*r), SegmentOrigin::Tail));
  std::map<std::uint64_t, int> most;  // per frame: a load as itself and one as each neighbour
  for (const std::vector<TailCandidate>& round : caller.rounds) {
    for (const std::vector<std::size_t>& group : tails_by_frame(round)) {
      const std::uint64_t f = round[group.front()].frame;
      for (const std::size_t k : group) EXPECT_EQ(round[k].frame, f);
      most[f] += 1;
      if (f > 0) most[f - 1] += 1;
      if (f + 1 < frames.size()) most[f + 1] += 1;
    }
  }
  for (const auto& [frame, count] : caller.loads) {
    SCOPED_TRACE(frame);
    EXPECT_GE(count, 1);
    EXPECT_LE(count, most[frame]);
  }

  // Tests that find nothing end the rounds at once.
  Caller refusing;
  refusing.answer_tails = false;
  const std::optional<SeriesResult> none = analyse(frames, trails_and_beacons(), refusing);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->summary.plan_rounds, 1u);
  EXPECT_EQ(none->summary.tails_found, 0u);
  EXPECT_FALSE(has(origins_of(*none), SegmentOrigin::Tail));
}

TEST(SeriesTails, AFrameIsLoadedOnceForAllItsCandidatesAndItsNeighboursOnlyForAPiece) {
  const Series& frames = satellite();
  Caller caller;
  ASSERT_TRUE(analyse(frames, trails_and_beacons(), caller));
  ASSERT_FALSE(caller.rounds.empty());
  const std::vector<TailCandidate>& round = caller.rounds.front();
  for (const std::vector<std::size_t>& group : tails_by_frame(round)) {
    const std::uint64_t f = round[group.front()].frame;
    SCOPED_TRACE(f);
    std::map<std::uint64_t, int> loads;
    std::vector<std::optional<Segment>> tails(round.size());
    test_frame_tails(
        round, group, frames.size(), TrailParams{},
        [&](std::uint64_t i) -> std::optional<Frame> {
          loads[i] += 1;
          return frames[static_cast<std::size_t>(i)];
        },
        tails);
    std::map<std::uint64_t, int> expected{{f, 1}};
    bool profiled = false;
    for (const std::size_t k : group) {
      profiled = profiled || analyze_segment_profile(*frames[f], round[k].segment,
                                                     round[k].expected_len, TrailParams{});
    }
    if (profiled) {
      if (f > 0) expected[f - 1] = 1;
      if (f + 1 < frames.size()) expected[f + 1] = 1;
    }
    EXPECT_EQ(loads, expected);
    // A frame that no longer loads gives no tails.
    std::vector<std::optional<Segment>> lost(round.size());
    test_frame_tails(
        round, group, frames.size(), TrailParams{},
        [](std::uint64_t) -> std::optional<Frame> { return std::nullopt; }, lost);
    EXPECT_EQ(lost, std::vector<std::optional<Segment>>(round.size()));
  }
}

// Frames big enough for the sample pool to keep: a sky with a band one
// level up along row 50 and, where `lit`, a bright run along it.
Frame tail_frame(bool lit) {
  constexpr std::uint32_t kWide = 8000;
  Frame f = testing::even_sky(kWide, 100, 1000);
  for (std::uint32_t y = 47; y <= 53; ++y) {
    for (std::uint32_t x = 0; x < kWide; ++x) testing::set_pixel(f, x, y, std::uint16_t{1001});
  }
  if (lit) {
    for (std::uint32_t x = 100; x < 140; ++x) testing::set_pixel(f, x, 50, std::uint16_t{2200});
  }
  return f;
}

TEST(SeriesTails, NeighboursAreComparedOneAfterTheOtherEachHandedBackBeforeTheNext) {
  const std::vector<TailCandidate> candidates{{1, 100, Segment{20, 50, 220, 50, 4, false}}};
  const std::vector<std::size_t> members{0};
  struct Case {
    const char* name;
    bool before_lit;
    bool after_lit;
    bool tail;
  };
  const Case cases[] = {
      {"new in its frame", false, false, true},
      {"also in the frame before", true, false, false},
      {"also in the frame after", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamplePool::shared().release();
    std::map<std::uint64_t, std::uint64_t> handed_back_at_load;
    std::vector<std::optional<Segment>> tails(1);
    test_frame_tails(
        candidates, members, 3, TrailParams{},
        [&](std::uint64_t i) -> std::optional<Frame> {
          handed_back_at_load[i] = SamplePool::shared().handed_back();
          return tail_frame(i == 1 || (i == 0 && c.before_lit) || (i == 2 && c.after_lit));
        },
        tails);
    EXPECT_EQ(tails[0].has_value(), c.tail);
    ASSERT_EQ(handed_back_at_load.size(), 3u);
    // The frame before went back to the pool before the frame after loaded,
    // and both frames it held went back at the end.
    EXPECT_EQ(handed_back_at_load[2], handed_back_at_load[0] + 1);
    EXPECT_EQ(SamplePool::shared().handed_back(), handed_back_at_load[0] + 3);
  }
  SamplePool::shared().release();
}

}  // namespace series_analysis_tests
}  // namespace lumivane::core
