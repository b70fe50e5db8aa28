#include "core/analysis/dot_chains.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "core/support/pcg_step.hpp"

namespace lumivane::core {
namespace dot_chains_tests {

using Point = Vec2;

// ---- the random source ----------------------------------------------------

TEST(PcgDraws, FirstDrawsOfAFrameArePinned) {
  struct Case {
    std::uint64_t frame;
    std::uint64_t seed;
    std::uint32_t first;
    std::uint32_t second;
  };
  const Case cases[] = {
      {0, 0x9e3779b97f4a7c15ULL, 376796944u, 1430272678u},
      {1, 0x3c7cd76de9749812ULL, 278929638u, 2133264381u},
      {7, 0xee26be6964f24024ULL, 1255882683u, 2055069896u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(pcg_seed_for_frame(c.frame), c.seed);
    PcgDraws draws(pcg_seed_for_frame(c.frame));
    EXPECT_EQ(draws.next(), c.first);
    EXPECT_EQ(draws.next(), c.second);
  }
  static_assert(pcg_step(0) == kPcgIncrement);
}

// ---- fixtures ---------------------------------------------------------------

// `count` dots from (x0, y0) in steps of (sx, sy), each pushed off the line
// across it by offsets[i % offsets.size()] pixels.
std::vector<StarPoint> dots_along(float x0, float y0, float sx, float sy, int count,
                                  const std::vector<float>& offsets = {0.0f}) {
  const float len = std::sqrt(sx * sx + sy * sy);
  const float nx = -sy / len;
  const float ny = sx / len;
  std::vector<StarPoint> out;
  for (int i = 0; i < count; ++i) {
    const float o = offsets[static_cast<std::size_t>(i) % offsets.size()];
    const auto k = static_cast<float>(i);
    out.push_back({x0 + k * sx + o * nx, y0 + k * sy + o * ny, 1000.0f - k});
  }
  return out;
}

// A vertical row at x = 300 from y = 100 over exactly `span` (the fitted
// angle is then exactly 0 and the along position is y itself).
std::vector<StarPoint> vertical_dots(int count, float span) {
  std::vector<StarPoint> out;
  for (int i = 0; i < count; ++i) {
    const double y = 100.0 + static_cast<double>(span) * i / (count - 1);
    out.push_back({300.0f, static_cast<float>(y), 50.0f});
  }
  return out;
}

// Uniform points in [x0, x1) × [y0, y1), skipping those `keep_off` says no to.
template <class KeepOff>
std::vector<StarPoint> scatter(std::uint64_t seed, int count, float x0, float x1, float y0,
                               float y1, KeepOff keep_off) {
  PcgDraws draws(seed);
  const auto unit = [&] { return static_cast<float>(draws.next()) / 2147483648.0f; };
  std::vector<StarPoint> out;
  while (static_cast<int>(out.size()) < count) {
    const float x = x0 + (x1 - x0) * unit();
    const float y = y0 + (y1 - y0) * unit();
    if (!keep_off(x, y)) out.push_back({x, y, 10.0f});
  }
  return out;
}

std::vector<StarPoint> joined(std::vector<StarPoint> a, const std::vector<StarPoint>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Point> sorted_xy(std::vector<Point> points) {
  std::sort(points.begin(), points.end(),
            [](Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  return points;
}

std::vector<Point> xy_of(const std::vector<StarPoint>& points) {
  std::vector<Point> out;
  for (const StarPoint& p : points) out.emplace_back(p.x, p.y);
  return out;
}

// ---- transient points -------------------------------------------------------

TEST(FindTransientPoints, MatchesWithinSixPixelsOfTheDriftedPlace) {
  // An asymmetric drift, so a swapped or ignored offset shows; the frame two
  // back is carried by the sum of the two drifts.
  const std::vector<StarPoint> previous = {{500, 500, 1}};
  const std::vector<StarPoint> two_back = {{100, 200, 1}, {-2, -2, 1}};
  const ReferenceSpots references[] = {{previous, 7.5f, -3.25f}, {two_back, 9.5f, -1.75f}};
  // two_back's (100, 200) lands at (109.5, 198.25), or at (107.5, 196.75)
  // with the newest drift alone; (−2, −2) at (7.5, −3.75); previous's
  // (500, 500) at (507.5, 496.75).
  struct Case {
    const char* name;
    StarPoint spot;
    bool transient;
  };
  const Case cases[] = {
      {"moved exactly by the drift", {507.5f, 496.75f, 1}, false},
      {"6.0 px along x", {513.5f, 496.75f, 2}, false},
      {"6.01 px along x", {513.51f, 496.75f, 3}, true},
      {"6.0 px along y", {507.5f, 490.75f, 4}, false},
      {"6.01 px along y", {507.5f, 490.74f, 5}, true},
      {"diagonal inside the radius", {510.5f, 500.75f, 6}, false},
      {"diagonal just outside", {511.8f, 501.05f, 7}, true},
      {"drift not applied", {500, 500, 8}, true},
      {"drift with x and y swapped", {496.75f, 507.5f, 9}, true},
      {"two back, exactly moved", {109.5f, 198.25f, 10}, false},
      {"two back, 6.0 px", {115.5f, 198.25f, 11}, false},
      {"two back, 6.01 px", {115.51f, 198.25f, 12}, true},
      {"two back carried by the newest drift only", {103.5f, 193.75f, 13}, true},
      {"neighbouring cell diagonally", {5.9f, 1.0f, 14}, false},
      {"below zero, within the radius", {3.0f, -7.0f, 15}, false},
      {"below zero, outside the radius", {12.5f, 0.5f, 16}, true},
  };
  std::vector<StarPoint> spots;
  std::vector<StarPoint> expected;
  for (const Case& c : cases) {
    const auto one = find_transient_points({&c.spot, 1}, references);
    EXPECT_EQ(one.size(), c.transient ? 1u : 0u) << c.name;
    spots.push_back(c.spot);
    if (c.transient) expected.push_back(c.spot);
  }
  // All at once: the transients in input order, flux unchanged.
  EXPECT_EQ(find_transient_points(spots, references), expected);
}

TEST(FindTransientPoints, WithoutReferencesEverySpotIsTransient) {
  const std::vector<StarPoint> spots = {{10, 10, 5}, {10, 10, 4}, {-3, 7, 3}};
  EXPECT_EQ(find_transient_points(spots, {}), spots);
  const std::vector<StarPoint> none;
  const ReferenceSpots empty[] = {{none, 1.0f, 2.0f}};
  EXPECT_EQ(find_transient_points(spots, empty), spots);
  EXPECT_TRUE(find_transient_points({}, empty).empty());
}

TEST(FindTransientPoints, FarOffAndNonFiniteCoordinatesAreSafe) {
  // Keys saturate at the ends of the int64 range; looking at the cells
  // beyond them must not overflow.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const std::vector<StarPoint> reference = {
      {1e30f, -1e30f, 1}, {-1e30f, 1e30f, 1}, {kNaN, 0, 1}, {kInf, kInf, 1}};
  const ReferenceSpots references[] = {{reference, 0, 0}};
  const std::vector<StarPoint> spots = {
      {1e30f, -1e30f, 1}, {-1e30f, 1e30f, 2}, {kNaN, 0, 3}, {kInf, kInf, 4}, {0, 0, 5}};
  const auto out = find_transient_points(spots, references);
  // The two far points match themselves; NaN and infinite distances never match.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].flux, 3.0f);
  EXPECT_EQ(out[1].flux, 4.0f);
  EXPECT_EQ(out[2].flux, 5.0f);
}

TEST(FindTransientPoints, AgreesWithAPairByPairSearchOnCrowdedFields) {
  // A frame's worth of spots against two drifted references; a far-off
  // reference point makes the reference's cells too many to lay out in a
  // box, so both ways of holding a reference are compared with every pair.
  struct Case {
    const char* name;
    int spots;
    float width;
    float height;
    bool far_point;
  };
  const Case cases[] = {
      {"crowded frame", 6000, 1200, 800, false},
      {"sparse wide frame", 300, 6000, 4000, false},
      {"crowded frame, far-off reference point", 6000, 1200, 800, true},
  };
  const auto none = [](float, float) { return false; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<StarPoint> spots = scatter(5, c.spots, -10, c.width, -10, c.height, none);
    std::vector<StarPoint> previous = scatter(6, c.spots, 0, c.width, 0, c.height, none);
    std::vector<StarPoint> two_back = scatter(7, c.spots / 2, 0, c.width, 0, c.height, none);
    if (c.far_point) previous.push_back({-3e9f, 5e9f, 1});
    const ReferenceSpots references[] = {{previous, 1.75f, -2.5f}, {two_back, -3.0f, 4.25f}};
    std::vector<StarPoint> expected;
    for (const StarPoint& s : spots) {
      bool seen = false;
      for (const ReferenceSpots& r : references) {
        for (const StarPoint& p : r.spots) {
          const float dx = (p.x + r.dx) - s.x;
          const float dy = (p.y + r.dy) - s.y;
          seen = seen || dx * dx + dy * dy <= 36.0f;
        }
      }
      if (!seen) expected.push_back(s);
    }
    const std::vector<StarPoint> found = find_transient_points(spots, references);
    EXPECT_EQ(found, expected);
    // Neither nothing nor everything matched, or the comparison shows little.
    EXPECT_GT(found.size(), 0u);
    EXPECT_LT(found.size(), spots.size());
  }
}

// ---- the line finder ----------------------------------------------------------

// Random points kept 10 px off the line through (x0, y0) along (ux, uy).
std::vector<StarPoint> background_off_line(float x0, float y0, float ux, float uy, int count) {
  return scatter(42, count, 0, 1000, 0, 800, [&](float x, float y) {
    return std::fabs((x - x0) * uy - (y - y0) * ux) < 10.0f;
  });
}

TEST(DetectLines, CollinearDotsAmongRandomPointsFormOneChain) {
  // A diagonal row of 30 dots along (0.8, 0.6), 15 px apart (435 px long),
  // among 50 random points. Dots right on the line are one chain; dots
  // pushed 1.5 px to either side (RMS above 1 px) are none.
  struct Case {
    const char* name;
    std::vector<float> offsets;
    bool chain;
  };
  const Case cases[] = {
      {"on the line", {0.0f}, true},
      {"within 0.4 px", {0.0f, 0.4f, -0.4f}, true},
      {"1.5 px to either side", {0.0f, 1.5f, -1.5f}, false},
  };
  const auto background = background_off_line(100, 150, 0.8f, 0.6f, 50);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dots = dots_along(100, 150, 12.0f, 9.0f, 30, c.offsets);
    // The dots interleaved with the background, as a flux order would mix them.
    std::vector<StarPoint> points;
    for (std::size_t i = 0; i < background.size(); ++i) {
      points.push_back(background[i]);
      if (i < dots.size()) points.push_back(dots[i]);
    }
    const auto chains = detect_lines(points, 3, 8, 250);
    if (!c.chain) {
      EXPECT_TRUE(chains.empty());
      continue;
    }
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains[0].frame, 3u);
    EXPECT_EQ(sorted_xy(chains[0].points), sorted_xy(xy_of(dots)));
    // Sorted along the line: the positions along (0.8, 0.6) run one way.
    const auto& p = chains[0].points;
    const float first = p.front().x * 0.8f + p.front().y * 0.6f;
    const float last = p.back().x * 0.8f + p.back().y * 0.6f;
    for (std::size_t i = 1; i < p.size(); ++i) {
      const float a = p[i - 1].x * 0.8f + p[i - 1].y * 0.6f;
      const float b = p[i].x * 0.8f + p[i].y * 0.6f;
      EXPECT_EQ(a < b, first < last) << i;
    }
  }
}

TEST(DetectLines, ARejectedBestSetStillLeavesThePool) {
  // The larger row A wins the first pass but yields no chain; only when its
  // points leave the pool can the smaller row B be found by the next pass.
  struct Case {
    const char* name;
    std::vector<StarPoint> rejected;
  };
  const Case cases[] = {
      {"scattered 1.5 px to either side", dots_along(300, 100, 0, 10, 30, {0.0f, 1.5f, -1.5f})},
      {"over a span just below the limit", vertical_dots(20, 249.99f)},
  };
  const auto row_b = dots_along(400, 700, 30, 0, 10);  // horizontal, 270 px
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chains = detect_lines(joined(c.rejected, row_b), 0, 8, 250);
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(sorted_xy(chains[0].points), sorted_xy(xy_of(row_b)));
  }
}

TEST(DetectLines, TheCountAndSpanLimitsAreInclusive) {
  struct Case {
    const char* name;
    int count;
    float span;
    std::uint64_t min_dots;
    float min_span;
    std::size_t chains;
  };
  const Case cases[] = {
      {"exactly min_dots over exactly min_span", 8, 250, 8, 250, 1},
      {"one dot short", 7, 250, 8, 250, 0},
      {"span just below", 8, 249.99f, 8, 250, 0},
      {"more dots, longer span", 12, 400, 8, 250, 1},
      {"the looser limits of a knob", 5, 120, 5, 120, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dots = vertical_dots(c.count, c.span);
    const auto chains = detect_lines(dots, 11, c.min_dots, c.min_span);
    ASSERT_EQ(chains.size(), c.chains);
    if (c.chains == 0) continue;
    // Sorted by the along position, which for a vertical row is y.
    EXPECT_EQ(chains[0].points, xy_of(dots));
  }
}

TEST(DetectLines, TheBandReachesTwoAndAHalfPixelsEitherSide) {
  // 30 dots on y = 500 and one more in the middle of the row, off it by
  // `offset`. A line sampled through that dot loses the far ends of the row,
  // so the largest set is the row itself, with the odd dot only when it lies
  // within the band.
  struct Case {
    float offset;
    std::size_t members;
  };
  const Case cases[] = {{2.4f, 31}, {-2.4f, 31}, {2.6f, 30}, {-2.6f, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto points = dots_along(100, 500, 10, 0, 30);
    points.push_back({245, 500 + c.offset, 1});
    const auto chains = detect_lines(points, 9, 8, 250);
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains[0].points.size(), c.members);
  }
}

TEST(DetectLines, DegenerateInputGivesNothing) {
  const std::vector<StarPoint> same(20, StarPoint{50, 60, 1});
  const std::vector<StarPoint> one = {{1, 2, 3}};
  struct Case {
    const char* name;
    std::vector<StarPoint> points;
    std::uint64_t min_dots;
  };
  const Case cases[] = {
      {"no points", {}, 8},
      {"no points, no minimum", {}, 0},
      {"one point, no minimum", one, 0},
      {"coincident points", same, 8},
      {"coincident points, no minimum", same, 0},
      {"short rows only", dots_along(0, 0, 1, 1, 40), 8},
      // Sums overflow to infinity and the fit turns NaN: no row, rather
      // than a row with NaN ends.
      {"a row beyond the float range", dots_along(0, 0, 3e37f, 0, 10), 8},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(detect_lines(c.points, 0, c.min_dots, 250).empty()) << c.name;
  }
}

TEST(DetectLines, PointsBeyondThe800thNeverTakePart) {
  // 400 dots on y = 100 over 1000 px and 600 random points well away from
  // it. With the row first, all of it is in the pool; with the row last,
  // only its first 200 dots are.
  const auto row = dots_along(0, 100, 2.5f, 0, 400);
  const auto background = scatter(7, 600, 0, 1000, 300, 1000, [](float, float) { return false; });
  struct Case {
    const char* name;
    std::vector<StarPoint> points;
    std::vector<StarPoint> in_chain;
  };
  const Case cases[] = {
      {"row first", joined(row, background), row},
      {"row last", joined(background, row), {row.begin(), row.begin() + 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chains = detect_lines(c.points, 5, 50, 250);
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(sorted_xy(chains[0].points), sorted_xy(xy_of(c.in_chain)));
  }
}

TEST(DetectLines, SameFrameAndPointsGiveTheSameChains) {
  // Three rows with some jitter among random points: which points win
  // depends on the draws, which depend only on the frame index.
  auto points = background_off_line(50, 50, 0.8f, 0.6f, 300);
  const std::vector<float> jitter = {0.0f, 0.7f, -0.3f, 0.5f, -0.8f};
  points = joined(points, dots_along(50, 50, 16, 12, 25, jitter));
  points = joined(points, dots_along(900, 80, -2, 30, 15, jitter));
  points = joined(points, dots_along(100, 700, 40, 1, 12, jitter));
  const auto first = detect_lines(points, 17, 8, 250);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(detect_lines(points, 17, 8, 250), first);
  // Dot chains and star lines of one frame start from the same seed: with
  // the same limits they find the same rows.
  std::vector<FittedChain> fitted;
  for (const DotChain& chain : detect_star_lines(points, 17)) {
    EXPECT_EQ(chain.frame, 17u);
    if (auto f = fit_segment_axis(chain)) fitted.push_back(*f);
  }
  EXPECT_EQ(fitted.size(), first.size());
  EXPECT_EQ(detect_dot_chains(points, 17, TrailParams{}), fitted);
}

TEST(DetectLines, TheFrameIndexSeedsTheDraws) {
  // Two equally long rows: the first pass keeps the first of the largest
  // sets it draws, so which row comes first follows the frame's draws.
  const auto row_a = dots_along(100, 100, 30, 0, 10);
  const auto row_b = dots_along(700, 200, 0, 30, 10);
  const auto points = joined(row_a, row_b);
  struct Case {
    std::uint64_t frame;
    bool a_first;
  };
  const Case cases[] = {{0, true}, {1, false}, {3, true}, {8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    const auto chains = detect_lines(points, c.frame, 8, 250);
    ASSERT_EQ(chains.size(), 2u);
    const auto& first_row = c.a_first ? row_a : row_b;
    const auto& second_row = c.a_first ? row_b : row_a;
    EXPECT_EQ(sorted_xy(chains[0].points), sorted_xy(xy_of(first_row)));
    EXPECT_EQ(sorted_xy(chains[1].points), sorted_xy(xy_of(second_row)));
  }
}

// ---- fitted segments ----------------------------------------------------------

TEST(FitSegmentAxis, RunsBetweenTheProjectionsOfTheEndMembers) {
  // A vertical row fits exactly: the segment is the row itself.
  DotChain vertical;
  vertical.frame = 2;
  for (const StarPoint& p : vertical_dots(9, 250)) vertical.points.emplace_back(p.x, p.y);
  const auto exact = fit_segment_axis(vertical);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->segment, (Segment{300, 100, 300, 350, 14, true}));
  EXPECT_EQ(exact->dots, 9u);

  // A slanted, jittered row: the ends are the projections of the two
  // extreme members onto the least-squares line (worked out in double).
  DotChain slanted;
  const std::vector<float> jitter = {0.0f, 0.6f, -0.4f, 0.9f, -0.7f};
  for (const StarPoint& p : dots_along(120, 40, 20, 35, 11, jitter)) {
    slanted.points.emplace_back(p.x, p.y);
  }
  double mx = 0;
  double my = 0;
  for (const auto& [x, y] : slanted.points) {
    mx += x / 11.0;
    my += y / 11.0;
  }
  double sxx = 0;
  double sxy = 0;
  double syy = 0;
  for (const auto& [x, y] : slanted.points) {
    sxx += (x - mx) * (x - mx);
    sxy += (x - mx) * (y - my);
    syy += (y - my) * (y - my);
  }
  const double angle = 0.5 * std::atan2(2 * sxy, sxx - syy);  // of the line itself
  const double ux = std::cos(angle), uy = std::sin(angle);
  double lo = 1e9, hi = -1e9;
  for (const auto& [x, y] : slanted.points) {
    lo = std::min(lo, (x - mx) * ux + (y - my) * uy);
    hi = std::max(hi, (x - mx) * ux + (y - my) * uy);
  }
  const auto fitted = fit_segment_axis(slanted);
  ASSERT_TRUE(fitted.has_value());
  const Segment& s = fitted->segment;
  // Which end comes first follows the along coordinate; compare as a set.
  const double ax = mx + lo * ux, ay = my + lo * uy, bx = mx + hi * ux, by = my + hi * uy;
  const bool same_way = std::hypot(s.x1 - ax, s.y1 - ay) < std::hypot(s.x1 - bx, s.y1 - by);
  EXPECT_NEAR(s.x1, same_way ? ax : bx, 1e-3);
  EXPECT_NEAR(s.y1, same_way ? ay : by, 1e-3);
  EXPECT_NEAR(s.x2, same_way ? bx : ax, 1e-3);
  EXPECT_NEAR(s.y2, same_way ? by : ay, 1e-3);
  EXPECT_EQ(s.width, 14.0f);
  EXPECT_TRUE(s.dotted);
  EXPECT_EQ(fitted->dots, 11u);
}

TEST(FitSegmentAxis, DegenerateChainsGiveNothing) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Point> points;
  };
  const Case cases[] = {
      {"no points", {}},
      {"one point", {{3, 4}}},
      {"two coincident points", {{3, 4}, {3, 4}}},
      {"many coincident points", std::vector<Point>(10, {7, -2})},
      {"a NaN coordinate", {{0, 0}, {kNaN, 5}, {10, 10}}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(fit_segment_axis({c.points, 0}).has_value()) << c.name;
  }
  // Two distinct points are enough.
  const auto two = fit_segment_axis({{{300, 10}, {300, 90}}, 0});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->segment, (Segment{300, 10, 300, 90, 14, true}));
  EXPECT_EQ(two->dots, 2u);
}

TEST(DetectDotChains, UsesTheChainLimitsOfTheParameters) {
  // Six dots over 150 px: too few and too short for the defaults (8 dots,
  // 250 px), enough for the loosest detect knob (5 dots, 120 px).
  const auto dots = vertical_dots(6, 150);
  EXPECT_TRUE(detect_dot_chains(dots, 4, TrailParams{}).empty());
  TrailParams loose;
  loose.chain_min_dots = 5;
  loose.chain_min_span_px = 120;
  const auto chains = detect_dot_chains(dots, 4, loose);
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0], (FittedChain{{300, 100, 300, 250, 14, true}, 6}));
  // The star lines keep their own fixed limits.
  EXPECT_TRUE(detect_star_lines(dots, 4).empty());
}

TEST(DetectDotChains, KeepsOnlyRowsThatStandAboveChance) {
  // Twenty fields of random transients over a 3000 × 2000 frame for each
  // density, some crowded into a strip 200 px high the way stars off their
  // drift crowd rows of a large frame. Some line through such a field
  // gathers eight or more of them by chance; none is a row. A strobe of 14
  // flashes 130 px apart across the field stands far above chance and is
  // found in every one of them.
  struct Case {
    const char* name;
    int spread;  // over the whole frame
    int crowd;   // in the strip y = 800 .. 1000
  };
  const Case cases[] = {
      {"200 points", 200, 0},
      {"300 points", 300, 0},
      {"450 points", 450, 0},
      {"150 points and 50 in a strip", 150, 50},
      {"200 points and 100 in a strip", 200, 100},
  };
  const auto strobe = dots_along(1400, 100, 10, 130, 14);
  // No random point within 10 px of the strobe's line.
  const auto near_strobe = [](float x, float y) {
    return std::fabs((x - 1400.0f) * 130.0f - (y - 100.0f) * 10.0f) < 10.0f * 130.38f;
  };
  for (const Case& c : cases) {
    for (std::uint64_t field = 0; field < 20; ++field) {
      SCOPED_TRACE(::testing::Message() << c.name << ", field " << field);
      const auto points =
          joined(scatter(77 * field + 77, c.spread, 0, 3000, 0, 2000, near_strobe),
                 scatter(77 * field + 78, c.crowd, 0, 3000, 800, 1000, near_strobe));
      EXPECT_TRUE(detect_dot_chains(points, field, TrailParams{}).empty());
      const auto chains = detect_dot_chains(joined(points, strobe), field, TrailParams{});
      EXPECT_EQ(chains.size(), 1u);
      if (chains.empty()) continue;
      EXPECT_EQ(chains[0].dots, 14u);
      const Segment& s = chains[0].segment;
      EXPECT_NEAR(std::min(s.y1, s.y2), 100.0f, 1.0f);
      EXPECT_NEAR(std::max(s.y1, s.y2), 1790.0f, 1.0f);
    }
  }
}

TEST(DetectDotChains, DotsCloseAlongTheRowCountAsOnePlace) {
  // Twelve dots on one line among 300 random points of a 3000 × 2000 frame:
  // apart, a row; as the flecks of three stars' halos, four 2 px apart at
  // each of three places, no more than chance puts on some line.
  struct Case {
    const char* name;
    std::vector<float> steps;  // along the line between the dots, cycled
    std::size_t chains;
  };
  const Case cases[] = {
      {"twelve places 150 px apart", {150}, 1},
      {"three places of four flecks", {2, 2, 2, 600}, 0},
      {"six places of two dots 7 px apart", {7, 300}, 1},
  };
  const auto off_line = [](float x, float) { return std::fabs(x - 1500.0f) < 10.0f; };
  const auto field = scatter(91, 300, 0, 3000, 0, 2000, off_line);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StarPoint> points = field;
    float y = 100;
    for (std::size_t k = 0; k < 12; ++k) {
      points.push_back({1500, y, 10});
      y += c.steps[k % c.steps.size()];
    }
    EXPECT_EQ(detect_dot_chains(points, 3, TrailParams{}).size(), c.chains);
  }
}

TEST(DetectDotChains, FaintSpotsOnTheLineFarBeyondTheRowLeaveItsEnds) {
  // A strobe of 15 flashes 27 px apart (x 200 to 550 on y = 0.4 x + 100)
  // among 100 random points of a 3000 × 2000 frame, and spots of the sky
  // that lie on its line: far beyond either end they are no lost flash and
  // leave the row where its flashes are; three spacings beyond its end, a
  // flash or two were lost and the row reaches it. Without any, the search
  // still finds a random point 1600 px off that a line tilted by a few
  // tenths of a degree takes in with all the flashes.
  struct Case {
    const char* name;
    std::vector<float> beyond;  // x of the spots on the line
    float x_min;
    float x_max;
  };
  const Case cases[] = {
      {"none", {}, 200, 550},
      {"one 500 px beyond the end", {1050}, 200, 550},
      {"one each side, far", {20, 1300}, 200, 550},
      {"one 75 px beyond the end", {625}, 200, 625},
  };
  const auto on_line = [](float x, float y) { return std::fabs(y - (0.4f * x + 100.0f)) < 12.0f; };
  const auto field = scatter(313, 100, 0, 3000, 0, 2000, on_line);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StarPoint> points = joined(dots_along(200, 180, 25, 10, 15), field);
    for (const float x : c.beyond) points.push_back({x, 0.4f * x + 100.0f, 5.0f});
    const auto chains = detect_dot_chains(points, 4, TrailParams{});
    ASSERT_EQ(chains.size(), 1u);
    const Segment& s = chains[0].segment;
    EXPECT_NEAR(std::min(s.x1, s.x2), c.x_min, 1.0f);
    EXPECT_NEAR(std::max(s.x1, s.x2), c.x_max, 1.0f);
  }
}

// ---- rows of flashes over several frames -----------------------------------

// A light flashing every 60 px along y = 0.1 x + 100, three flashes a frame
// in frames 3 to 6, with faint noise spots scattered in every frame.
struct Passing {
  std::vector<std::vector<StarPoint>> frames = std::vector<std::vector<StarPoint>>(10);

  explicit Passing(std::uint32_t noise_per_frame = 30) {
    for (std::uint64_t f = 3; f <= 6; ++f) {
      for (std::uint32_t k = 0; k < 3; ++k) {
        flash(f, 100.0f + 180.0f * static_cast<float>(f - 3) + 60.0f * static_cast<float>(k));
      }
    }
    std::uint32_t state = 7;
    const auto next = [&state] {
      state = state * 1103515245u + 12345u;
      return static_cast<float>((state >> 8) % 1000u);
    };
    for (auto& points : frames) {
      for (std::uint32_t k = 0; k < noise_per_frame; ++k) {
        points.push_back({next() * 1.2f, next() * 0.8f, 2000.0f + next()});
      }
    }
  }
  void flash(std::uint64_t f, float x, float flux = 150000.0f) {
    frames[f].push_back({x, 0.1f * x + 100.0f, flux});
  }
  std::vector<FittedChain> find(std::uint64_t frame, std::span<const Segment> found = {}) const {
    std::vector<FrameTransients> window;
    for (std::uint64_t g = frame < 2 ? 0 : frame - 2; g <= std::min<std::uint64_t>(frame + 2, 9);
         ++g) {
      window.push_back({g, frames[g]});
    }
    return detect_passing_chains(window, frame, found, TrailParams{});
  }
};

TEST(DetectPassingChains, FindsEachFramesFlashesOfARowOverFrames) {
  for (const std::uint32_t noise : {0u, 30u}) {
    SCOPED_TRACE(noise);
    const Passing scene(noise);
    for (std::uint64_t f = 0; f < 10; ++f) {
      const std::vector<FittedChain> found = scene.find(f);
      if (f < 3 || f > 6) {
        EXPECT_TRUE(found.empty()) << f;
        continue;
      }
      ASSERT_EQ(found.size(), 1u) << f;
      const Segment& s = found[0].segment;
      EXPECT_EQ(found[0].dots, 3u);
      EXPECT_TRUE(s.dotted);
      EXPECT_FLOAT_EQ(s.width, 14.0f);
      const float first = 100.0f + 180.0f * static_cast<float>(f - 3);
      EXPECT_NEAR(std::min(s.x1, s.x2), first, 0.5f) << f;
      EXPECT_NEAR(std::max(s.x1, s.x2), first + 120.0f, 0.5f) << f;
    }
  }
}

TEST(DetectPassingChains, WhatIsNoLightMovingOnAtABeatIsNoRow) {
  struct Case {
    const char* name;
    std::function<void(Passing&)> change;
    std::uint64_t frame;
    std::size_t rows;
  };
  const Case cases[] = {
      {"a lost flash reaches over its place",
       [](Passing& p) { p.frames[4].erase(p.frames[4].begin() + 2); }, 4, 1},
      {"a stray point of another frame on the line", [](Passing& p) { p.flash(6, 150.0f); }, 4, 1},
      {"frames out of order",
       [](Passing& p) {
         std::swap(p.frames[3], p.frames[4]);
         std::swap(p.frames[5], p.frames[6]);
       },
       4, 0},
      {"an uneven beat",
       [](Passing& p) {
         for (std::uint64_t f = 3; f <= 6; ++f) p.frames[f][1].x += 22.0f, p.frames[f][1].y += 2.2f;
       },
       4, 0},
      {"one frame alone",
       [](Passing& p) {
         for (std::uint64_t f : {3u, 5u, 6u}) p.frames[f].clear();
       },
       4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Passing scene(0);
    c.change(scene);
    EXPECT_EQ(scene.find(c.frame).size(), c.rows);
  }
}

TEST(DetectPassingChains, LeavesOutAPieceAFoundSegmentHolds) {
  const Passing scene;
  const Segment known{300, 130, 400, 140, 14, true};
  EXPECT_TRUE(scene.find(4, {&known, 1}).empty());
  const Segment elsewhere{300, 300, 400, 310, 14, true};
  EXPECT_EQ(scene.find(4, {&elsewhere, 1}).size(), 1u);
}

}  // namespace dot_chains_tests
}  // namespace lumivane::core
