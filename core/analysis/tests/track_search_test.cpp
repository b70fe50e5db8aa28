#include "core/analysis/track_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace lumivane::core {
namespace track_search_tests {

using Lists = std::vector<std::vector<TrackPoint>>;

constexpr std::uint32_t kWidth = 800;
constexpr std::uint32_t kHeight = 600;
constexpr std::uint16_t kExcess = 5000;

TrackPoint point(int x, int y, std::uint16_t excess = kExcess) {
  return {static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), excess};
}

// A straight run of pixels from (x, y), `span` long along the unit direction
// (ux, uy), one pixel per step.
void plant_dash(std::vector<TrackPoint>& list, float x, float y, float ux, float uy, int span,
                std::uint16_t excess = kExcess) {
  for (int s = 0; s <= span; ++s) {
    list.push_back(point(static_cast<int>(std::lround(x + static_cast<float>(s) * ux)),
                         static_cast<int>(std::lround(y + static_cast<float>(s) * uy)), excess));
  }
}

// A light moving steadily along (ux, uy): in each frame of `frames`, a dash
// `span` long, starting `step` further along than in the frame before.
struct Mover {
  float x = 100;
  float y = 300;
  float ux = 1;
  float uy = 0;
  float step = 50;
  int span = 40;
  std::uint16_t excess = kExcess;
};

void plant_track(Lists& lists, const Mover& m, std::vector<std::uint64_t> frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const float along = m.step * static_cast<float>(frames[i] - frames[0]);
    plant_dash(lists[frames[i]], m.x + along * m.ux, m.y + along * m.uy, m.ux, m.uy, m.span,
               m.excess);
  }
}

std::vector<std::uint64_t> frame_range(std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t f = first; f < first + count; ++f) out.push_back(f);
  return out;
}

std::vector<std::uint64_t> frames_of(const FoundTrack& t) {
  std::vector<std::uint64_t> out;
  for (const TrackDash& d : t.dashes) out.push_back(d.frame);
  return out;
}

// The frames of every track, in the order found.
std::vector<std::vector<std::uint64_t>> frames_of_each(const std::vector<FoundTrack>& tracks) {
  std::vector<std::vector<std::uint64_t>> out;
  for (const FoundTrack& t : tracks) out.push_back(frames_of(t));
  return out;
}

std::vector<FoundTrack> search(const Lists& lists, const TrailParams& params = {}) {
  return search_tracks(lists, kWidth, kHeight, params);
}

// ---- One frame's dash fit ----

const Line2 kAlongX{};  // through the origin along x: t = x, u = y

std::vector<TrackPoint> row_points(std::vector<int> xs, int y = 0, std::uint16_t excess = 100) {
  std::vector<TrackPoint> out;
  for (const int x : xs) out.push_back(point(x, y, excess));
  return out;
}

std::vector<int> steps(int from, int to, int by = 1) {
  std::vector<int> out;
  for (int x = from; x <= to; x += by) out.push_back(x);
  return out;
}

TEST(TrackDashFit, ThePieceIsTheWidestDenseRunNearTheLine) {
  std::vector<TrackPoint> pts = row_points(steps(10, 30, 2));  // 11 points, span 20
  pts.push_back(point(15, 3, 300));
  pts.push_back(point(25, 1, 200));
  pts.push_back(point(20, 9, 900));  // beyond the tolerance of 5
  const auto fit = fit_track_dash(pts, 7, kAlongX, 0.0f, 5.0f, std::nullopt, 12.0f);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(*fit, (DashFit{7, 13, 10.0f, 30.0f, 0.0f, 100.0f}));
}

struct FitCase {
  const char* name;
  std::vector<TrackPoint> points;
  float centre;
  float tolerance;
  std::optional<AlongRange> range;
  float min_span;
  std::optional<DashFit> expected;
};

std::vector<TrackPoint> join(std::vector<TrackPoint> a, const std::vector<TrackPoint>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Points at x = 0, 2, 4, ... with the given lateral offsets.
std::vector<TrackPoint> offsets_at(std::vector<int> ys) {
  std::vector<TrackPoint> out;
  for (std::size_t i = 0; i < ys.size(); ++i)
    out.push_back(point(2 * static_cast<int>(i), ys[i], 100));
  return out;
}

TEST(TrackDashFit, EdgeCases) {
  const FitCase cases[] = {
      {"five points are too few", row_points(steps(0, 20, 5)), 0, 5, {}, 12, {}},
      {"six points over 24 px are one per 4 px",
       row_points({0, 5, 10, 15, 20, 24}),
       0,
       5,
       {},
       12,
       DashFit{0, 6, 0, 24, 0, 100}},
      {"six points over 25 px are too sparse",
       row_points({0, 5, 10, 15, 20, 25}),
       0,
       5,
       {},
       12,
       {}},
      {"a span of 11 is below the minimum 12", row_points(steps(0, 11)), 0, 5, {}, 12, {}},
      {"a span of 12 is enough",
       row_points(steps(0, 12)),
       0,
       5,
       {},
       12,
       DashFit{0, 13, 0, 12, 0, 100}},
      {"runs split at steps over 40; the wider one wins",
       join(row_points(steps(0, 20)), row_points(steps(61, 91))),
       0,
       5,
       {},
       12,
       DashFit{0, 31, 61, 91, 0, 100}},
      {"a step of exactly 40 does not split",
       join(row_points(steps(0, 20)), row_points(steps(60, 70))),
       0,
       5,
       {},
       12,
       DashFit{0, 32, 0, 70, 0, 100}},
      {"of two equally wide runs the first wins",
       join(row_points(steps(0, 20)), row_points(steps(100, 120), 0, 200)),
       0,
       5,
       {},
       12,
       DashFit{0, 21, 0, 20, 0, 100}},
      {"a range keeps only the points inside it", row_points(steps(0, 100)), 0, 5,
       AlongRange{30, 50}, 12, DashFit{0, 21, 30, 50, 0, 100}},
      {"points are taken near the given centre",
       row_points(steps(0, 30), 20),
       18,
       5,
       {},
       12,
       DashFit{0, 31, 0, 30, 20, 100}},
      {"points beyond the tolerance are not", row_points(steps(0, 30), 20), 14, 5, {}, 12, {}},
      {"an interquartile spread of 8 passes",
       offsets_at({0, 0, 0, 8, 8, 8, 8, 8, 0, 0, 0, 0}),
       0,
       9,
       {},
       12,
       DashFit{0, 12, 0, 22, 0, 100}},
      {"one of 9 does not", offsets_at({0, 0, 0, 9, 9, 9, 9, 9, 0, 0, 0, 0}), 0, 9, {}, 12, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_track_dash(c.points, 0, kAlongX, c.centre, c.tolerance, c.range, c.min_span),
              c.expected)
        << c.name;
  }
}

// ---- The search ----

void expect_dashes_along(const FoundTrack& t, const Mover& m, float tol) {
  for (const TrackDash& d : t.dashes) {
    const float along = m.step * static_cast<float>(d.frame - t.dashes[0].frame);
    const float sx = static_cast<float>(m.span) * m.ux;
    const float sy = static_cast<float>(m.span) * m.uy;
    EXPECT_NEAR(d.x1, m.x + along * m.ux, tol) << "frame " << d.frame;
    EXPECT_NEAR(d.y1, m.y + along * m.uy, tol) << "frame " << d.frame;
    EXPECT_NEAR(d.x2, m.x + along * m.ux + sx, tol) << "frame " << d.frame;
    EXPECT_NEAR(d.y2, m.y + along * m.uy + sy, tol) << "frame " << d.frame;
  }
}

// Scattered single points, none within 15 px of the row band [y0, y1].
void scatter(Lists& lists, std::uint32_t per_frame, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> xs(0, kWidth - 1);
  std::uniform_int_distribution<int> ys(0, kHeight - 1);
  for (auto& list : lists) {
    for (std::uint32_t i = 0; i < per_frame; ++i) {
      const int x = xs(rng);
      const int y = ys(rng);
      if (std::abs(y - 300) < 15 || std::abs(x - y) < 25) continue;  // off both test tracks
      list.push_back(point(x, y, 4000));
    }
  }
}

TEST(TrackSearch, AMovingDashBecomesOneTrackWithADashPerFrame) {
  Lists lists(12);
  const Mover m;  // along row 300, 50 px a frame
  plant_track(lists, m, frame_range(1, 10));
  scatter(lists, 300, 5);
  const auto tracks = search(lists);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(frames_of(tracks[0]), frame_range(1, 10));
  EXPECT_EQ(tracks[0].excess, kExcess);
  expect_dashes_along(tracks[0], m, 0.05f);
  for (const TrackDash& d : tracks[0].dashes) EXPECT_EQ(d.points, 41u);
}

TEST(TrackSearch, TwoCrossingTracksAreBothFound) {
  Lists lists(10);
  const Mover flat{100, 300, 1, 0, 60, 40};
  const float r = std::sqrt(0.5f);
  const Mover diagonal{60, 60, r, r, 55, 45, 6000};
  plant_track(lists, flat, frame_range(0, 10));
  plant_track(lists, diagonal, frame_range(1, 8));
  scatter(lists, 200, 9);
  const auto tracks = search(lists);
  ASSERT_EQ(tracks.size(), 2u);
  const bool flat_first = std::fabs(tracks[0].dashes[0].y1 - tracks[0].dashes[0].y2) < 1.0f;
  const FoundTrack& f = tracks[flat_first ? 0 : 1];
  const FoundTrack& d = tracks[flat_first ? 1 : 0];
  EXPECT_EQ(frames_of(f), frame_range(0, 10));
  EXPECT_EQ(frames_of(d), frame_range(1, 8));
  expect_dashes_along(f, flat, 0.05f);
  expect_dashes_along(d, diagonal, 1.0f);
  EXPECT_EQ(d.excess, 6000.0f);
}

TEST(TrackSearch, ParallelTracksAreBothFound) {
  // Far apart, so that the second line's points lie nowhere near the first.
  Lists lists(10);
  plant_track(lists, Mover{100, 150, 1, 0, 50, 40}, frame_range(0, 10));
  plant_track(lists, Mover{120, 450, 1, 0, 45, 40, 7000}, frame_range(1, 8));
  const auto tracks = search(lists);
  ASSERT_EQ(tracks.size(), 2u);
  const bool upper_first = tracks[0].dashes[0].y1 < 300;
  EXPECT_EQ(frames_of(tracks[upper_first ? 0 : 1]), frame_range(0, 10));
  EXPECT_EQ(frames_of(tracks[upper_first ? 1 : 0]), frame_range(1, 8));
  EXPECT_EQ(tracks[upper_first ? 1 : 0].excess, 7000.0f);
}

TEST(TrackSearch, DegenerateInputGivesNoTracks) {
  Lists one(1);
  plant_track(one, Mover{}, {0});
  Lists lists(10);
  plant_track(lists, Mover{}, frame_range(0, 10));
  EXPECT_TRUE(search_tracks(one, kWidth, kHeight, {}).empty());
  EXPECT_TRUE(search_tracks(lists, 0, kHeight, {}).empty());
  EXPECT_TRUE(search_tracks(lists, kWidth, 0, {}).empty());
  EXPECT_TRUE(search_tracks(Lists(10), kWidth, kHeight, {}).empty());
  EXPECT_EQ(search_tracks(lists, kWidth, kHeight, {}).size(), 1u);
}

// A 500 px line at the same place in the given frames: a dash that never
// moves, so it can only be kept as lone dashes.
struct StaticCase {
  const char* name;
  std::vector<std::uint64_t> frames;
  std::vector<std::uint64_t> expected;  // the frames of the one track, none when empty
};

TEST(TrackSearch, PixelsLitOnAndOffOverALongStretchAreLeftOut) {
  const StaticCase cases[] = {
      {"frames 10, 20, 30 recur", {10, 20, 30}, {}},
      {"frames 10, 11, 12 do not", {10, 11, 12}, {10, 11, 12}},
      {"two frames never recur", {10, 30}, {10, 30}},
      {"frames 10, 12, 14 do not (5 < 5 fails)", {10, 12, 14}, {10, 12, 14}},
      {"frames 10, 12, 15 do", {10, 12, 15}, {}},
  };
  for (const auto& c : cases) {
    Lists lists(40);
    for (const std::uint64_t f : c.frames) plant_dash(lists[f], 150, 200, 1, 0, 500);
    const auto tracks = search(lists);
    if (c.expected.empty()) {
      EXPECT_TRUE(tracks.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(tracks.size(), 1u) << c.name;
    EXPECT_EQ(frames_of(tracks[0]), c.expected) << c.name;
  }
}

TEST(TrackSearch, PointsNearARecurringPixelStayOutOfTheFirstFits) {
  // A pixel 10 px off the track, lit in frames 0, 4 and 9, blanks a 25 × 25
  // square that holds 25 of the 41 points of the frame-5 dash (x 350..390).
  Lists lists(10);
  plant_track(lists, Mover{}, frame_range(0, 10));
  for (const std::size_t f : {0u, 4u, 9u}) lists[f].push_back(point(370, 310));
  const auto tracks = search(lists);
  ASSERT_EQ(tracks.size(), 1u);
  ASSERT_EQ(frames_of(tracks[0]), frame_range(0, 10));
  for (const TrackDash& d : tracks[0].dashes) {
    EXPECT_EQ(d.points, d.frame == 5 ? 16u : 41u) << "frame " << d.frame;
  }
}

// A track along y = track_y through frames 0..9 (frame f's dash covers x
// 100 + 50f .. 140 + 50f) and a pixel lit in frames 0, 4 and 9 at (x, y):
// the first fits leave out the points within 12 of it in x and in y.
struct ZoneCase {
  const char* name;
  int track_y;
  int x;
  int y;
  std::uint64_t points_4;  // points of the dashes of frames 4, 5 and 6
  std::uint64_t points_5;
  std::uint64_t points_6;
};

TEST(TrackSearch, TheRecurringZoneReaches12PixelsEachWay) {
  const ZoneCase cases[] = {
      {"12 below the middle dash", 300, 370, 312, 41, 16, 41},
      {"13 below it", 300, 370, 313, 41, 41, 41},
      {"12 above, reaching back into frame 4", 300, 338, 288, 26, 40, 41},
      {"one further left", 300, 337, 288, 25, 41, 41},
      {"12 below, reaching on into frame 6", 300, 402, 312, 41, 40, 26},
      {"on the top row, 8 above the track", 8, 370, 0, 41, 16, 41},
  };
  for (const ZoneCase& c : cases) {
    Lists lists(10);
    plant_track(lists, Mover{100, static_cast<float>(c.track_y)}, frame_range(0, 10));
    for (const std::size_t f : {0u, 4u, 9u}) lists[f].push_back(point(c.x, c.y));
    const auto tracks = search(lists);
    ASSERT_EQ(tracks.size(), 1u) << c.name;
    ASSERT_EQ(frames_of(tracks[0]), frame_range(0, 10)) << c.name;
    for (const TrackDash& d : tracks[0].dashes) {
      const std::uint64_t expected = d.frame == 4   ? c.points_4
                                     : d.frame == 5 ? c.points_5
                                     : d.frame == 6 ? c.points_6
                                                    : 41u;
      EXPECT_EQ(d.points, expected) << c.name << ", frame " << d.frame;
    }
  }
}

struct DashRunCase {
  const char* name;
  Mover mover;
  std::vector<std::uint64_t> frames;
  std::uint64_t min_dashes;
  std::vector<std::vector<std::uint64_t>> expected;  // the frames of each track
};

TEST(TrackSearch, DashRunsNeedEnoughSteadyDashes) {
  const Mover m40{100, 300, 1, 0, 50, 40};
  const Mover apart{100, 300, 1, 0, 110, 60};  // 60 long, middles 110 apart: no long pair
  const Mover pair{100, 300, 1, 0, 60, 60};    // 60 long, middles 60 apart
  const DashRunCase cases[] = {
      {"three dashes are enough", m40, {2, 3, 4}, 3, {{2, 3, 4}}},
      {"two dashes are too few", apart, {2, 3}, 3, {}},
      {"two long dashes do with a minimum of 2", apart, {2, 3}, 2, {{2, 3}}},
      {"a long pair needs no minimum", pair, {2, 3}, 10, {{2, 3}}},
      {"a gap of three frames links", m40, {0, 1, 2, 5, 6, 7}, 3, {{0, 1, 2, 5, 6, 7}}},
      {"a gap of four frames does not", m40, {0, 1, 2, 6, 7, 8}, 3, {{0, 1, 2}, {6, 7, 8}}},
      {"a move of 6 px a frame links",
       Mover{100, 300, 1, 0, 6, 40},
       frame_range(0, 20),
       3,
       {frame_range(0, 20)}},
      {"a move of 5 px a frame does not", Mover{100, 300, 1, 0, 5, 40}, frame_range(0, 20), 3, {}},
  };
  for (const auto& c : cases) {
    Lists lists(24);
    plant_track(lists, c.mover, c.frames);
    TrailParams params;
    params.track_min_dashes = c.min_dashes;
    EXPECT_EQ(frames_of_each(search(lists, params)), c.expected) << c.name;
  }
}

TEST(TrackSearch, ShortDashesNeedFiveUnlessTheLineHasLongOnes) {
  // Four 20 px dashes moving 25 px a frame (median length under 30: five
  // needed) and, on the same line far ahead, a 40 px dash in frame 14.
  const Mover shorts{100, 300, 1, 0, 25, 20};
  const struct {
    const char* name;
    std::vector<std::uint64_t> frames;
    float lone_len;
    std::vector<std::vector<std::uint64_t>> expected;
  } cases[] = {
      {"four are refused", {2, 3, 4, 5}, 400, {}},
      {"five are taken", {2, 3, 4, 5, 6}, 400, {{2, 3, 4, 5, 6}}},
      {"a long dash on the line is kept alone", {2, 3, 4, 5}, 35, {{14}}},
  };
  for (const auto& c : cases) {
    Lists lists(16);
    plant_track(lists, shorts, c.frames);
    plant_dash(lists[14], 600, 300, 1, 0, 40);
    TrailParams params;
    params.lone_min_len_px = c.lone_len;
    EXPECT_EQ(frames_of_each(search(lists, params)), c.expected) << c.name;
  }
}

TEST(TrackSearch, TheExtensionFindsFaintDashesBeyondTheEnds) {
  // Dashes in frames 2..6; in frames 1 and 7 the dash is sparse (a point every
  // 3 px, 6 px off the line): too far off for the first fits (5), within the
  // extension's tolerance (8) of the dash run's offset.
  Lists lists(10);
  const Mover m;
  plant_track(lists, m, frame_range(2, 5));
  for (int s = 0; s <= 40; s += 3) {
    lists[1].push_back(point(100 - 50 + s, 306));
    lists[7].push_back(point(100 + 250 + s, 306));
  }
  const auto tracks = search(lists);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(frames_of(tracks[0]), frame_range(1, 7));
  EXPECT_NEAR(tracks[0].dashes.front().y1, 306.0f, 0.5f);
  EXPECT_EQ(tracks[0].dashes.back().points, 14u);
}

TEST(TrackSearch, ShortDashesAreRegrownTowardsTheMotion) {
  // 60 px dashes 100 px a frame apart. The frame-1 dash has a 45 px hole
  // before its last 3 px, the frame-3 dash one after its first 3 px, so the
  // first fits keep 12 px of each. At that motion a step of 68 px may be
  // bridged: both grow back to 60.
  Lists lists(8);
  plant_track(lists, Mover{100, 300, 1, 0, 100, 60}, frame_range(0, 6));
  std::erase_if(lists[1], [](const TrackPoint& p) { return p.x > 212 && p.x < 258; });
  std::erase_if(lists[3], [](const TrackPoint& p) { return p.x > 402 && p.x < 448; });
  const auto tracks = search(lists);
  ASSERT_EQ(tracks.size(), 1u);
  ASSERT_EQ(frames_of(tracks[0]), frame_range(0, 6));
  for (const std::size_t f : {1u, 3u}) {
    const TrackDash& d = tracks[0].dashes[f];
    EXPECT_NEAR(d.x1, 100.0f + 100.0f * static_cast<float>(f), 0.05f) << f;
    EXPECT_NEAR(d.x2, 160.0f + 100.0f * static_cast<float>(f), 0.05f) << f;
    EXPECT_EQ(d.points, 13u) << f;
  }
}

TEST(TrackSearch, TheAdmittingExcessMayEqualTheMinimum) {
  for (const float minimum : {2500.0f, 2501.0f}) {
    Lists lists(8);
    plant_track(lists, Mover{100, 300, 1, 0, 50, 40, 2500}, frame_range(0, 8));
    TrailParams params;
    params.track_min_excess = minimum;
    EXPECT_EQ(search(lists, params).size(), minimum == 2500.0f ? 1u : 0u) << minimum;
  }
}

TEST(TrackSearch, CoverageOf120AlongPositionsIsNeeded) {
  // A still line in two frames: lone dashes (min length 40) when its line
  // points cover 120 rounded positions along it, nothing at 119.
  for (const int span : {118, 119}) {
    Lists lists(4);
    for (const std::size_t f : {1u, 2u}) plant_dash(lists[f], 200, 250, 1, 0, span);
    TrailParams params;
    params.lone_min_len_px = 40;
    EXPECT_EQ(search(lists, params).size(), span == 119 ? 1u : 0u) << span + 1;
  }
}

TEST(TrackSearch, PointsOutsideTheSeriesSizeAreIgnored) {
  // The middle frames came from wider and taller pictures: their points
  // beyond 800 × 600, among them a light moving steadily beyond the right
  // edge, must neither reach the per-pixel maps (a flickering pixel makes
  // the zone map a full-size one) nor the dash fits.
  Lists clean(10);
  plant_track(clean, Mover{}, frame_range(0, 10));
  for (const std::size_t f : {0u, 4u, 9u}) clean[f].push_back(point(700, 50));
  Lists wide = clean;
  plant_track(wide, Mover{850, 400, 1, 0, 60, 40}, frame_range(3, 5));
  for (const std::size_t f : {4u, 5u, 6u}) {
    plant_dash(wide[f], 790, 100, 1, 0, 300);  // runs off the right edge
    plant_dash(wide[f], 400, 590, 0, 1, 200);  // runs off the bottom
    wide[f].push_back(point(65535, 65535));
  }
  Lists trimmed = wide;
  for (auto& l : trimmed) {
    std::erase_if(l, [](const TrackPoint& p) { return p.x >= kWidth || p.y >= kHeight; });
  }
  const auto expected = search(trimmed);
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(frames_of(expected[0]), frame_range(0, 10));
  EXPECT_EQ(search(wide), expected);
}

}  // namespace track_search_tests
}  // namespace lumivane::core
