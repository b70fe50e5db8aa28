#include "core/analysis/trail_removal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/support/flood_fill.hpp"
#include "core/support/invariant.hpp"
#include "core/tests/test_images.hpp"
#include "tools/skygen/scenarios.hpp"
#include "tools/skygen/skygen.hpp"

namespace lumivane::core {
namespace {

namespace sky = lumivane::tools::skygen;
using testing::pixel;
using testing::Rgb;
using testing::samples;
using testing::set_pixel;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<const Frame*> pointers(const std::vector<Frame>& frames) {
  std::vector<const Frame*> out;
  for (const Frame& f : frames) out.push_back(&f);
  return out;
}

// The pixels within `radius` of the segment, by the removal's own float
// arithmetic, so that a band's edge is the same pixel for pixel.
bool within(const Segment& s, std::uint32_t x, std::uint32_t y, float radius) {
  const float dx = s.x2 - s.x1;
  const float dy = s.y2 - s.y1;
  const float len2 = dx * dx + dy * dy;
  const auto px = static_cast<float>(x);
  const auto py = static_cast<float>(y);
  float t = len2 == 0.0f ? 0.0f : ((px - s.x1) * dx + (py - s.y1) * dy) / len2;
  t = std::clamp(t, 0.0f, 1.0f);
  const float ex = px - (s.x1 + t * dx);
  const float ey = py - (s.y1 + t * dy);
  return ex * ex + ey * ey <= radius * radius;
}

// The core band of segments that are all cut: 1 within half the width of a
// dotted segment, 2 within half the width of an undotted one.
std::vector<std::uint8_t> core_band(const Frame& f, const std::vector<Segment>& segments) {
  std::vector<std::uint8_t> band(std::size_t{f.width()} * f.height(), 0);
  for (std::uint32_t y = 0; y < f.height(); ++y) {
    for (std::uint32_t x = 0; x < f.width(); ++x) {
      std::uint8_t& v = band[std::size_t{y} * f.width() + x];
      for (const Segment& s : segments) {
        if (within(s, x, y, s.width / 2.0f)) v = std::max<std::uint8_t>(v, s.dotted ? 1 : 2);
      }
    }
  }
  return band;
}

// The context band: within (width + 48) / 2 of any of the segments.
std::vector<std::uint8_t> context_band(const Frame& f, const std::vector<Segment>& segments) {
  std::vector<std::uint8_t> band(std::size_t{f.width()} * f.height(), 0);
  for (std::uint32_t y = 0; y < f.height(); ++y) {
    for (std::uint32_t x = 0; x < f.width(); ++x) {
      for (const Segment& s : segments) {
        if (within(s, x, y, (s.width + 48.0f) / 2.0f)) band[std::size_t{y} * f.width() + x] = 1;
      }
    }
  }
  return band;
}

std::uint64_t count_of(const std::vector<std::uint8_t>& band, std::uint8_t value) {
  return static_cast<std::uint64_t>(std::count(band.begin(), band.end(), value));
}

std::uint16_t upper_middle(std::vector<std::uint16_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The frame's own sky of the 16 × 16 tile holding (x, y): the upper median
// per channel on the 4-pixel grid from 16 before the tile to 32 after its
// corner, off the core band; nothing with fewer than 20 points.
std::optional<Rgb> tile_sky(const Frame& f, const std::vector<std::uint8_t>& band, std::uint32_t x,
                            std::uint32_t y) {
  const std::int64_t x0 = std::int64_t{x} / 16 * 16 - 16;
  const std::int64_t y0 = std::int64_t{y} / 16 * 16 - 16;
  std::vector<std::uint16_t> ch[3];
  for (std::int64_t sy = y0; sy <= y0 + 48; sy += 4) {
    for (std::int64_t sx = x0; sx <= x0 + 48; sx += 4) {
      if (sx < 0 || sy < 0 || sx >= f.width() || sy >= f.height()) continue;
      const auto ux = static_cast<std::uint32_t>(sx);
      const auto uy = static_cast<std::uint32_t>(sy);
      if (band[std::size_t{uy} * f.width() + ux] != 0) continue;
      const Rgb p = pixel(f, ux, uy);
      for (std::size_t c = 0; c < 3; ++c) ch[c].push_back(p[c]);
    }
  }
  if (ch[0].size() < 20) return std::nullopt;
  return Rgb{upper_middle(ch[0]), upper_middle(ch[1]), upper_middle(ch[2])};
}

void expect_counts_add_up(const RemovalStats& s) {
  EXPECT_EQ(s.replaced + s.skipped_transient + s.skipped_star + s.skipped_agree, s.segment_pixels);
  EXPECT_LE(s.replaced_max, s.replaced);
  EXPECT_LE(s.spared_pixels, s.deep_pixels);
}

// No sample rose, and every pixel off the core band kept its samples.
void expect_only_core_lowered(const std::vector<std::uint16_t>& before, const Frame& after,
                              const std::vector<std::uint8_t>& band) {
  std::size_t raised = 0;
  std::size_t changed_outside = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (after.rgb()[i] > before[i]) ++raised;
    if (band[i / 3] == 0 && after.rgb()[i] != before[i]) ++changed_outside;
  }
  EXPECT_EQ(raised, 0u);
  EXPECT_EQ(changed_outside, 0u);
}

sky::SkyModel make_model(const sky::SkyParams& p) {
  auto made = sky::SkyModel::make(p);
  if (!made.ok()) throw InvariantError("skygen parameters rejected");
  return std::move(made).value();
}

Frame render(const sky::SkyModel& model, std::uint32_t index) {
  sky::Image16 img = model.render(index);
  return Frame(std::move(img.rgb), img.width, img.height, SourceFormat::Tiff);
}

// The frame's trails and strobe chains as segments, widened by 2 px as the
// detectors leave a margin.
std::vector<Segment> truth_segments(const sky::SkyModel& model, std::uint32_t index) {
  std::vector<Segment> out;
  for (const sky::TruthSegment& t : model.truth().frames[index].segments) {
    if (t.kind != sky::ObjectKind::Trail && t.kind != sky::ObjectKind::Strobe) continue;
    out.push_back(Segment{static_cast<float>(t.x1), static_cast<float>(t.y1),
                          static_cast<float>(t.x2), static_cast<float>(t.y2),
                          static_cast<float>(t.width + 2), t.dotted});
  }
  return out;
}

TEST(TrailRemoval, LowersASatelliteToTheNeighboursSkyAndTouchesNothingElse) {
  const auto scenario = sky::scenario_preset("satellite");
  ASSERT_TRUE(scenario.has_value());
  const sky::SkyModel model = make_model(scenario->sky);
  Frame frame = render(model, 5);
  const std::vector<Frame> neighbours{render(model, 4), render(model, 6), render(model, 3)};
  const std::vector<Segment> segments = truth_segments(model, 5);
  ASSERT_EQ(segments.size(), 1u);
  // Where the satellite crosses a star arc, the removal keeps the arc's
  // light: what the frame shows without the satellite, give or take the
  // noise of its estimate.
  const Frame clean = render(make_model(sky::without_trails(scenario->sky)), 5);
  const std::vector<std::uint16_t> before = samples(frame);
  const Frame original(samples(frame), frame.width(), frame.height(), frame.kind());
  const std::vector<std::uint8_t> band = core_band(frame, segments);

  const RemovalStats stats = remove_trails(frame, segments, pointers(neighbours), TrailParams{});

  expect_counts_add_up(stats);
  EXPECT_EQ(stats.neighbours, 3u);
  EXPECT_EQ(stats.segment_pixels, count_of(band, 2));
  EXPECT_EQ(stats.replaced, stats.segment_pixels);
  EXPECT_EQ(stats.replaced_max, 0u);
  expect_only_core_lowered(before, frame, band);
  std::size_t above = 0;
  for (std::uint32_t y = 0; y < frame.height(); ++y) {
    for (std::uint32_t x = 0; x < frame.width(); ++x) {
      if (band[std::size_t{y} * frame.width() + x] == 0) continue;
      const std::optional<Rgb> floor = tile_sky(original, band, x, y);
      const Rgb now = pixel(frame, x, y);
      for (std::size_t c = 0; c < 3; ++c) {
        std::uint16_t limit =
            upper_middle({pixel(neighbours[0], x, y)[c], pixel(neighbours[1], x, y)[c],
                          pixel(neighbours[2], x, y)[c]});
        if (floor) limit = std::max(limit, (*floor)[c]);
        const float arc = static_cast<float>(pixel(clean, x, y)[c]) + stats.agree_limit / 2.0f;
        if (now[c] > limit && static_cast<float>(now[c]) > arc) ++above;
      }
    }
  }
  EXPECT_EQ(above, 0u);
}

// A flat sky with a bright block here and there: 160 × 120, sky 1000.
constexpr std::uint16_t kSky = 1000;

void paint(Frame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, Rgb v) {
  for (std::uint32_t y = y0; y < y0 + h; ++y) {
    for (std::uint32_t x = x0; x < x0 + w; ++x) set_pixel(f, x, y, v);
  }
}

void paint(Frame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
           std::uint16_t v) {
  paint(f, x0, y0, w, h, Rgb{v, v, v});
}

// A star where one frame shows it: `length` pixels of `rows` rows from
// column `from` of row `row` (none for length 0) at `level`.
struct StarAt {
  std::uint32_t from = 0;
  std::uint32_t length = 0;
  std::uint16_t level = 6000;
  std::uint32_t row = 80;
  std::uint32_t rows = 1;
};

// A dotted track down column 80 with four 3 × 3 dashes only this frame
// shows, crossed at row 80 by a star (x 76..84 unless given); each
// neighbour shows the star where it is said to.
using StarsAt = std::vector<std::vector<StarAt>>;  // per neighbour
struct StarScene {
  static constexpr std::uint32_t kDashRows[] = {20, 40, 60, 100};

  Frame frame = testing::even_sky(160, 120, kSky);
  std::vector<Frame> neighbours;
  Segment track{80, 10, 80, 110, 14, true};

  explicit StarScene(const StarsAt& in_neighbours = {{{67, 9}}, {{85, 9}}, {{58, 9}}},
                     const std::vector<StarAt>& in_frame = {{76, 9}}) {
    for (const std::uint32_t y : kDashRows) paint(frame, 79, y - 1, 3, 3, 9000);
    for (const StarAt& star : in_frame) paint_star(frame, star);
    for (const std::vector<StarAt>& stars : in_neighbours) {
      neighbours.push_back(testing::even_sky(160, 120, kSky));
      for (const StarAt& star : stars) paint_star(neighbours.back(), star);
    }
  }
  static void paint_star(Frame& f, StarAt star) {
    if (star.length > 0) paint(f, star.from, star.row, star.length, star.rows, star.level);
  }
  RemovalStats remove(const TrailParams& params = {}) {
    return remove_trails(frame, {&track, 1}, pointers(neighbours), params);
  }
};

TEST(TrailRemoval, SparesAStarDashThatContinuesInTheNeighbours) {
  StarScene scene;
  const std::vector<std::uint16_t> before = samples(scene.frame);
  const RemovalStats stats = scene.remove();
  expect_counts_add_up(stats);
  EXPECT_EQ(stats.deep_components, 5u);
  EXPECT_EQ(stats.deep_pixels, 4u * 9u + 9u);
  EXPECT_EQ(stats.spared_components, 1u);
  EXPECT_EQ(stats.spared_pixels, 9u);
  EXPECT_EQ(stats.skipped_star, 9u);
  EXPECT_EQ(stats.replaced, 4u * 9u);
  // Five short components of diagonals 2.83 (four) and 8: 2.5 × 2.83 + 6.
  EXPECT_FLOAT_EQ(stats.dash_limit, 2.5f * std::sqrt(8.0f) + 6.0f);
  for (std::uint32_t x = 76; x <= 84; ++x) {
    EXPECT_EQ(pixel(scene.frame, x, 80), (Rgb{6000, 6000, 6000}));
  }
  for (const std::uint32_t y : StarScene::kDashRows) {
    EXPECT_EQ(pixel(scene.frame, 80, y), (Rgb{kSky, kSky, kSky})) << y;
  }
  expect_only_core_lowered(before, scene.frame, core_band(scene.frame, {scene.track}));
}

struct GuardCase {
  const char* name;
  StarsAt in_neighbours;
  std::vector<StarAt> in_frame;
  bool spared;
};

// The star's sky is 1000 and its excess 5000, so a neighbour hits an end
// at 4000 or more within 3 pixels of it. The dash's ends are (76, 80) and
// (84, 80); a 3 × 3 star's are its top left and bottom right corners, the
// first of its two farthest pairs as it is visited from the top left.
const GuardCase kGuardCases[] = {
    {"continued left and right", {{{67, 9}}, {{85, 9}}, {{58, 9}}}, {{76, 9}}, true},
    {"continued only to the left", {{{67, 9}}, {}, {{58, 9}}}, {{76, 9}}, false},
    {"two neighbours, one at each end", {{{67, 9}}, {{85, 9}}}, {{76, 9}}, true},
    {"two neighbours, one at both ends: not more than half",
     {{{73, 3}, {85, 3}}, {}},
     {{76, 9}},
     false},
    {"three neighbours, one at both ends and one at an end",
     {{{73, 3}, {85, 3}}, {{85, 9}}, {}},
     {{76, 9}},
     true},
    {"one pixel, shown 3 away by two of three", {{{83, 1}}, {{77, 1}}, {}}, {{80, 1}}, true},
    {"one pixel, shown 4 away", {{{84, 1}}, {{76, 1}}, {}}, {{80, 1}}, false},
    {"one pixel, shown at the threshold", {{{81, 1, 4000}}, {{79, 1, 4000}}, {}}, {{80, 1}}, true},
    {"one pixel, shown just below it", {{{81, 1, 3999}}, {{79, 1, 3999}}, {}}, {{80, 1}}, false},
    {"a 3 × 3 star continued beyond its first farthest pair",
     {{{76, 1, 6000, 76}}, {{84, 1, 6000, 84}}, {}},
     {{79, 3, 6000, 79, 3}},
     true},
    // Every pixel is 5000 above its sky, which is 2000 from x = 80 on: the
    // first one visited, at x = 76, sets the threshold to 4000, not 5000.
    {"equal excesses: the first pixel visited gives the sky",
     {{{67, 9, 4500}, {80, 5, 2000}}, {{85, 9, 4500}, {80, 5, 2000}}, {{80, 5, 2000}}},
     {{76, 4, 6000}, {80, 5, 7000}},
     true},
};

TEST(TrailRemoval, SparesAStarWhoseEndsMostNeighboursContinue) {
  for (const GuardCase& c : kGuardCases) {
    SCOPED_TRACE(c.name);
    StarScene scene(c.in_neighbours, c.in_frame);
    const Rgb before = pixel(scene.frame, 80, 80);
    const RemovalStats stats = scene.remove();
    expect_counts_add_up(stats);
    std::uint64_t star_pixels = 0;
    for (const StarAt& star : c.in_frame) star_pixels += std::uint64_t{star.length} * star.rows;
    EXPECT_EQ(stats.spared_components, c.spared ? 1u : 0u);
    EXPECT_EQ(stats.skipped_star, c.spared ? star_pixels : 0u);
    EXPECT_EQ(pixel(scene.frame, 80, 80) == before, c.spared);
  }
}

struct DashCase {
  const char* name;
  float scale;
  std::size_t dashes;  // of the four track dashes, beside the star
  float expected;
};

// The star's diagonal is 8, each track dash's 2.83.
const DashCase kDashCases[] = {
    {"five short components: 2.5 × median + 6", 2.5f, 4, 2.5f * std::sqrt(8.0f) + 6.0f},
    {"an infinite scale stops at 60", kInf, 4, 60},
    {"a scale of 0 gives at least 12", 0, 4, 12},
    {"a scale that is not a number gives 12", kNan, 4, 12},
    {"fewer than five short components: 24", 2.5f, 3, 24},
    {"no deep component: 0", 2.5f, 0, 0},
};

TEST(TrailRemoval, ClampsTheDashLimit) {
  for (const DashCase& c : kDashCases) {
    SCOPED_TRACE(c.name);
    StarScene scene({{{67, 9}}, {{85, 9}}, {{58, 9}}}, {c.dashes == 0 ? StarAt{} : StarAt{76, 9}});
    for (std::size_t k = c.dashes; k < 4; ++k) {
      paint(scene.frame, 79, StarScene::kDashRows[k] - 1, 3, 3, kSky);
    }
    TrailParams params;
    params.star_dash_scale = c.scale;
    const RemovalStats stats = scene.remove(params);
    EXPECT_FLOAT_EQ(stats.dash_limit, c.expected);
    expect_counts_add_up(stats);
  }
}

// A 200 × 120 sky with a trail of 20000 on rows 48..52 (x 20..180) and a
// dotted stripe on rows 88..92 (x 20..180) of its own colour.
Frame trail_frame(std::uint16_t sky, Rgb stripe) {
  Frame f = testing::even_sky(200, 120, sky);
  paint(f, 20, 48, 161, 5, std::uint16_t(sky + 20000));
  paint(f, 20, 88, 161, 5, stripe);
  return f;
}

const Segment kTrail{20, 50, 180, 50, 4, false};
const Segment kStripe{20, 90, 180, 90, 4, true};

struct CountCase {
  const char* name;
  std::vector<std::uint16_t> levels;  // the same-size neighbours' flat skies
  Rgb stripe;
  Rgb trail_after;
  Rgb stripe_after;
  std::uint64_t skipped_transient;
};

// The stripe's round ends reach 2 columns past it: 3 + 1 sky pixels at each
// end, never above the sky. With its 5 × 161 pixels, its whole core.
constexpr std::uint64_t kStripeEnds = 2 * 4;
constexpr std::uint64_t kStripeCore = 5 * 161 + kStripeEnds;
const Rgb k1900{1900, 1900, 1900};
const Rgb kTrailLevel{21000, 21000, 21000};

// With two neighbours the sky is the larger sample but the replacement takes
// the smaller one; with three the upper median. Every case also gets a
// neighbour of another size, which must change nothing.
const CountCase kCountCases[] = {
    {"no neighbour", {}, k1900, kTrailLevel, k1900, 0},
    {"one neighbour", {1400}, k1900, {1400, 1400, 1400}, k1900, kStripeCore},
    {"one neighbour, a dot just above it",
     {1400},
     {1901, 1901, 1901},
     {1400, 1400, 1400},
     {1400, 1400, 1400},
     kStripeEnds},
    {"one neighbour, a red dot keeps its darker green and blue",
     {1400},
     {3000, 500, 500},
     {1400, 1400, 1400},
     {1400, 500, 500},
     kStripeEnds},
    {"two neighbours", {1400, 1100}, k1900, {1100, 1100, 1100}, k1900, kStripeCore},
    {"three neighbours",
     {1400, 1100, 1200},
     k1900,
     {1200, 1200, 1200},
     {1200, 1200, 1200},
     kStripeEnds},
};

TEST(TrailRemoval, TakesTheNeighboursSkyByTheirNumber) {
  for (const CountCase& c : kCountCases) {
    SCOPED_TRACE(c.name);
    Frame frame = trail_frame(kSky, c.stripe);
    const std::vector<std::uint16_t> before = samples(frame);
    std::vector<Frame> neighbours{testing::even_sky(201, 120, 5000)};
    for (const std::uint16_t level : c.levels) {
      neighbours.push_back(testing::even_sky(200, 120, level));
    }
    const Segment segments[] = {kTrail, kStripe};
    const RemovalStats stats = remove_trails(frame, segments, pointers(neighbours), TrailParams{});
    expect_counts_add_up(stats);
    EXPECT_EQ(stats.neighbours, c.levels.size());
    EXPECT_EQ(stats.skipped_transient, c.skipped_transient);
    EXPECT_EQ(stats.skipped_star + stats.skipped_agree, 0u);
    if (c.levels.empty()) {
      EXPECT_EQ(stats, RemovalStats{});
    } else {
      // Flat neighbours differ by the same spread everywhere.
      const auto [lo, hi] = std::minmax_element(c.levels.begin(), c.levels.end());
      EXPECT_EQ(stats.noise, static_cast<float>(*hi - *lo));
      EXPECT_EQ(stats.agree_limit, 1200.0f);
    }
    for (std::uint32_t x = 20; x <= 180; ++x) {
      EXPECT_EQ(pixel(frame, x, 49), c.trail_after) << x;
      EXPECT_EQ(pixel(frame, x, 90), c.stripe_after) << x;
    }
    expect_only_core_lowered(before, frame, core_band(frame, {kTrail, kStripe}));
  }
}

TEST(TrailRemoval, DeepPixelsAreTheBrightOnesOfTheContextBand) {
  // From row 60 down this frame is 2000 above the neighbour's sky: the deep
  // set is the part of it within (width + 48) / 2 of either segment.
  Frame frame = testing::even_sky(200, 120, kSky);
  paint(frame, 0, 60, 200, 60, 3000);
  const std::vector<Frame> one{testing::even_sky(200, 120, kSky)};
  const std::vector<Segment> segments{{40, 50, 120, 50, 4, true}, {150, 30, 172.5f, 71, 10, true}};
  const std::vector<std::uint8_t> context = context_band(frame, segments);
  const std::vector<std::uint8_t> core = core_band(frame, segments);
  const RemovalStats stats = remove_trails(frame, segments, pointers(one), TrailParams{});
  const std::ptrdiff_t first_bright = 60 * std::ptrdiff_t{frame.width()};
  EXPECT_EQ(stats.deep_pixels, static_cast<std::uint64_t>(
                                   std::count(context.begin() + first_bright, context.end(), 1)));
  EXPECT_EQ(stats.segment_pixels, count_of(core, 1));
  EXPECT_EQ(stats.deep_components, 1u);
  expect_counts_add_up(stats);
}

TEST(TrailRemoval, ATrailsCoreStaysTheTrailsWhereADottedOneCrossesIt) {
  // A dotted segment across the trail's right end: the sky pixels of both
  // cores are examined as the trail's, not skipped as dotted sky.
  Frame frame = trail_frame(kSky, Rgb{kSky, kSky, kSky});
  const std::vector<Frame> one{testing::even_sky(200, 120, 1400)};
  const std::vector<Segment> segments{kTrail, {181, 40, 181, 60, 4, true}};
  const std::vector<std::uint8_t> band = core_band(frame, segments);
  const RemovalStats stats = remove_trails(frame, segments, pointers(one), TrailParams{});
  EXPECT_EQ(stats.skipped_transient, count_of(band, 1));
  EXPECT_EQ(stats.replaced, count_of(band, 2));
  expect_counts_add_up(stats);
}

TEST(TrailRemoval, LeavesTheFrameAloneWithoutASameSizeNeighbour) {
  const std::vector<Frame> cases[] = {
      {}, {testing::even_sky(201, 120, 1400)}, {testing::even_sky(200, 119, 1400)}};
  for (const std::vector<Frame>& neighbours : cases) {
    Frame frame = trail_frame(kSky, k1900);
    const std::vector<std::uint16_t> before = samples(frame);
    const Segment segments[] = {kTrail, kStripe};
    EXPECT_EQ(remove_trails(frame, segments, pointers(neighbours), TrailParams{}), RemovalStats{});
    EXPECT_EQ(samples(frame), before);
  }
  Frame frame = trail_frame(kSky, k1900);
  const std::vector<Frame> one{testing::even_sky(200, 120, 1400)};
  EXPECT_EQ(remove_trails(frame, {}, pointers(one), TrailParams{}), RemovalStats{.neighbours = 1});
}

struct FloorCase {
  const char* name;
  std::uint32_t row;
  float width;
  std::uint16_t expected;
};

// The frame's sky is 1300, the one neighbour's 1100. Pixel (100, 50) lies
// in the tile whose grid has rows 32, 36, …, 80 and columns 80, 84, …, 128;
// a band over the whole width leaves only its clean rows, 13 points each.
const FloorCase kFloorCases[] = {
    {"a narrow trail is floored to the tile sky", 50, 4, 1300},
    {"two clean grid rows, 26 points: floored", 56, 40, 1300},
    {"one clean grid row, 13 points: no floor", 58, 44, 1100},
    {"no clean point: no floor", 50, 60, 1100},
};

TEST(TrailRemoval, FloorsTheReplacementToTheTileSky) {
  for (const FloorCase& c : kFloorCases) {
    SCOPED_TRACE(c.name);
    Frame frame = testing::even_sky(200, 120, 1300);
    const auto half = static_cast<std::uint32_t>(c.width / 2);
    paint(frame, 0, c.row - half, 200, 2 * half + 1, 21300);
    const std::vector<Frame> one{testing::even_sky(200, 120, 1100)};
    const auto row = static_cast<float>(c.row);
    const Segment trail{10, row, 190, row, c.width, false};
    remove_trails(frame, {&trail, 1}, pointers(one), TrailParams{});
    EXPECT_EQ(pixel(frame, 100, 50), (Rgb{c.expected, c.expected, c.expected}));
  }
}

// A trail along row 1: the window of a pixel there has 4 × 5 pixels, and
// the neighbours disagree on its upper 10, with no clear brightest one.
// Exactly half disagreeing is still agreement.
TEST(TrailRemoval, HalfTheWindowDisagreeingIsAgreement) {
  Frame frame = testing::even_sky(200, 120, kSky);
  paint(frame, 10, 0, 181, 3, 21000);
  std::vector<Frame> neighbours(3, testing::even_sky(200, 120, kSky));
  for (std::uint32_t x = 0; x < 200; ++x) paint(neighbours[1 + x % 2], x, 0, 1, 2, 5000);
  const Segment trail{10, 1, 190, 1, 2, false};
  const RemovalStats stats = remove_trails(frame, {&trail, 1}, pointers(neighbours), TrailParams{});
  EXPECT_EQ(stats.agree_limit, 1200.0f);
  EXPECT_EQ(pixel(frame, 100, 1), (Rgb{kSky, kSky, kSky}));
  // Row 0's window has 3 × 5 pixels, 10 of them disagreeing: the brightest.
  EXPECT_EQ(pixel(frame, 100, 0), (Rgb{5000, 5000, 5000}));
  expect_counts_add_up(stats);
}

// Three neighbours over a trail on rows 48..52; from x = 60 on, on rows
// 30..70 (too few blocks to raise the noise), they disagree by 4000 in
// different ways, zone by zone (x from, to):
//   60..99    the second neighbour alone is bright: it wins every vote
//   100..139  the second and third are bright on alternate columns
//   140..179  the same, under a stretch the frame shows dim
struct AgreeScene {
  Frame frame = testing::even_sky(200, 120, kSky);
  std::vector<Frame> neighbours;

  AgreeScene() {
    paint(frame, 20, 48, 120, 5, 21000);
    paint(frame, 140, 48, 41, 5, 1200);
    for (int k = 0; k < 3; ++k) neighbours.push_back(testing::even_sky(200, 120, kSky));
    paint(neighbours[1], 60, 30, 40, 41, 5000);
    for (std::uint32_t x = 100; x < 180; ++x) paint(neighbours[1 + x % 2], x, 30, 1, 41, 5000);
  }
};

TEST(TrailRemoval, ChoosesTheReplacementByTheNeighboursAgreement) {
  AgreeScene scene;
  const RemovalStats stats =
      remove_trails(scene.frame, {&kTrail, 1}, pointers(scene.neighbours), TrailParams{});
  expect_counts_add_up(stats);
  EXPECT_GT(stats.replaced_max, 0u);
  EXPECT_GT(stats.skipped_agree, 0u);
  const std::pair<std::uint32_t, Rgb> wants[] = {
      {40, {kSky, kSky, kSky}},   // they agree: their median
      {80, {kSky, kSky, kSky}},   // one brightest neighbour and a big lead: still the median
      {120, {5000, 5000, 5000}},  // no clear brightest: the brightest one
      {160, {1200, 1200, 1200}},  // no clear brightest and no excess: kept
  };
  for (const auto& [x, want] : wants) {
    for (std::uint32_t y = 48; y <= 52; ++y)
      EXPECT_EQ(pixel(scene.frame, x, y), want) << x << "," << y;
  }
}

TEST(TrailRemoval, AnInfiniteAgreementFactorWithOneNeighbourKeepsTheFloor) {
  // One neighbour: every spread and the noise are 0, and ∞ × 0 is not a number.
  Frame frame = trail_frame(kSky, k1900);
  const std::vector<Frame> one{testing::even_sky(200, 120, 1400)};
  TrailParams params;
  params.neighbour_agree_k = kInf;
  const RemovalStats stats = remove_trails(frame, {&kTrail, 1}, pointers(one), params);
  EXPECT_EQ(stats.noise, 0.0f);
  EXPECT_EQ(stats.agree_limit, 1200.0f);
  EXPECT_EQ(stats.replaced, stats.segment_pixels);
  EXPECT_EQ(pixel(frame, 100, 50), (Rgb{1400, 1400, 1400}));
}

TEST(TrailRemoval, AStaticLineTheNeighboursShowIsNotCut) {
  // A lit line on rows 28..30 in every frame, and a trail in this frame only.
  auto with_line = [](Frame f) {
    paint(f, 0, 28, 200, 3, 4000);
    return f;
  };
  const std::vector<Frame> neighbours{with_line(testing::even_sky(200, 120, kSky)),
                                      with_line(testing::even_sky(200, 120, kSky)),
                                      with_line(testing::even_sky(200, 120, kSky))};
  const Frame base = with_line(trail_frame(kSky, Rgb{kSky, kSky, kSky}));
  const Segment line{10, 29, 190, 29, 3, false};
  const Segment both[] = {line, kTrail};
  Frame with_both(samples(base), 200, 120, SourceFormat::Png);
  Frame trail_only(samples(base), 200, 120, SourceFormat::Png);
  const RemovalStats a = remove_trails(with_both, both, pointers(neighbours), TrailParams{});
  const RemovalStats b =
      remove_trails(trail_only, {&kTrail, 1}, pointers(neighbours), TrailParams{});
  EXPECT_EQ(a, b);
  EXPECT_EQ(samples(with_both), samples(trail_only));
  EXPECT_GT(a.replaced, 0u);
  EXPECT_EQ(pixel(with_both, 100, 29), (Rgb{4000, 4000, 4000}));
  // Alone, the line leaves the frame as it was.
  Frame line_only(samples(base), 200, 120, SourceFormat::Png);
  EXPECT_EQ(remove_trails(line_only, {&line, 1}, pointers(neighbours), TrailParams{}),
            RemovalStats{.neighbours = 3});
  EXPECT_EQ(samples(line_only), samples(base));
}

TEST(TrailRemoval, SegmentsFarOutsideOrNotNumbersCutNothing) {
  const Segment cases[] = {
      {kNan, 50, 180, 50, 4, true},
      {20, kNan, 180, 50, 4, true},
      {-kInf, 50, kInf, 50, 4, true},
      {-1e30f, 50, 1e30f, 50, 4, true},
      {-1e30f, -1e30f, 1e30f, 1e30f, 4, true},
      {5000, 5000, 9000, 9000, 4, true},
      {-400, -300, -100, -50, 4, true},
      {20, 50, 180, 50, kNan, true},
      {20, 50, 180, 50, kInf, true},
      {20, 50, 180, 50, -60, true},
      {kNan, 50, 180, 50, 4, false},
      {-1e30f, 50, 1e30f, 50, 4, false},
  };
  const std::vector<Frame> one{testing::even_sky(200, 120, 1400)};
  for (const Segment& s : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<float>{s.x1, s.y1, s.x2, s.y2, s.width}));
    Frame frame = trail_frame(kSky, k1900);
    const std::vector<std::uint16_t> before = samples(frame);
    const RemovalStats stats = remove_trails(frame, {&s, 1}, pointers(one), TrailParams{});
    EXPECT_EQ(stats.segment_pixels, 0u);
    EXPECT_EQ(samples(frame), before);
  }
}

TEST(TrailRemoval, ASegmentReachingFarOutsideCutsThePartInside) {
  Frame frame = trail_frame(kSky, k1900);
  const std::vector<Frame> one{testing::even_sky(200, 120, 1400)};
  const Segment s{-1e6f, 90, 180, 90, 4, true};
  const RemovalStats stats = remove_trails(frame, {&s, 1}, pointers(one), TrailParams{});
  expect_counts_add_up(stats);
  EXPECT_GT(stats.segment_pixels, 0u);
}

// The deep set, its components and the star guard once more on dense
// grids, grouped by the project's flood fill: what the removal's band runs
// and its own traversal must reproduce exactly.
struct GuardReference {
  std::uint64_t deep_pixels = 0;
  std::uint64_t deep_components = 0;
  std::uint64_t spared_components = 0;
  std::uint64_t spared_pixels = 0;
  float dash_limit = 0;
};

struct ReferenceComponent {
  std::vector<std::size_t> pixels;
  float diagonal = 0;
  float top = -3.4028235e38f;
  float sky_at_top = 0;
};

float brightness_at(const Frame& f, std::size_t i) {
  const std::uint16_t* px = f.rgb().data() + i * 3;
  return static_cast<float>(std::max({px[0], px[1], px[2]}));
}

bool reference_spared(const Frame& f, const std::vector<Frame>& neighbours,
                      const ReferenceComponent& c, float share) {
  const std::int64_t w = f.width();
  std::size_t a = c.pixels[0];
  std::size_t b = c.pixels[0];
  std::int64_t best = -1;
  for (std::size_t i = 0; i < c.pixels.size(); ++i) {
    for (std::size_t j = i + 1; j < c.pixels.size(); ++j) {
      const auto pi = static_cast<std::int64_t>(c.pixels[i]);
      const auto pj = static_cast<std::int64_t>(c.pixels[j]);
      const std::int64_t dx = pi % w - pj % w;
      const std::int64_t dy = pi / w - pj / w;
      if (dx * dx + dy * dy > best) {
        best = dx * dx + dy * dy;
        a = c.pixels[i];
        b = c.pixels[j];
      }
    }
  }
  const float threshold = c.sky_at_top + share * c.top;
  auto hits = [&](const Frame& n, std::size_t end) {
    const auto ex = static_cast<std::int64_t>(end) % w;
    const auto ey = static_cast<std::int64_t>(end) / w;
    for (std::int64_t y = std::max<std::int64_t>(ey - 3, 0); y <= ey + 3 && y < f.height(); ++y) {
      for (std::int64_t x = std::max<std::int64_t>(ex - 3, 0); x <= ex + 3 && x < w; ++x) {
        if (brightness_at(n, static_cast<std::size_t>(y * w + x)) >= threshold) return true;
      }
    }
    return false;
  };
  bool hit_a = false;
  bool hit_b = false;
  std::size_t hitting = 0;
  for (const Frame& n : neighbours) {
    const bool at_a = hits(n, a);
    const bool at_b = hits(n, b);
    hit_a = hit_a || at_a;
    hit_b = hit_b || at_b;
    if (at_a || at_b) ++hitting;
  }
  return hit_a && hit_b && 2 * hitting > neighbours.size();
}

GuardReference guard_reference(const Frame& f, const std::vector<Frame>& neighbours,
                               const std::vector<Segment>& cut, const TrailParams& params) {
  const std::size_t w = f.width();
  const std::size_t n = w * f.height();
  const std::vector<std::uint8_t> context = context_band(f, cut);
  std::vector<float> excess(n, 0);
  std::vector<float> sky(n, 0);
  std::vector<std::uint8_t> deep(n, 0);
  GuardReference ref;
  for (std::size_t i = 0; i < n; ++i) {
    if (context[i] == 0) continue;
    std::uint16_t s = 0;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      std::vector<std::uint16_t> values;
      for (const Frame& nb : neighbours) values.push_back(nb.rgb()[i * 3 + ch]);
      s = std::max(s, upper_middle(values));
    }
    sky[i] = static_cast<float>(s);
    excess[i] = brightness_at(f, i) - sky[i];
    if (excess[i] > params.dot_transient_delta) deep[i] = 1;
    ref.deep_pixels += deep[i];
  }
  std::vector<std::uint8_t> taken(n, 0);
  std::vector<std::size_t> stack;
  std::vector<ReferenceComponent> comps;
  for (std::size_t seed = 0; seed < n; ++seed) {
    if (deep[seed] == 0 || taken[seed] != 0) continue;
    ReferenceComponent c;
    flood_fill_8(
        seed, w, f.height(), taken, stack, [&](std::size_t i) { return deep[i] != 0; },
        [&](std::size_t i) {
          c.pixels.push_back(i);
          if (excess[i] > c.top) {
            c.top = excess[i];
            c.sky_at_top = sky[i];
          }
        });
    std::size_t x0 = w, x1 = 0, y0 = n, y1 = 0;
    for (const std::size_t i : c.pixels) {
      x0 = std::min(x0, i % w);
      x1 = std::max(x1, i % w);
      y0 = std::min(y0, i / w);
      y1 = std::max(y1, i / w);
    }
    const auto dx = static_cast<float>(x1 - x0);
    const auto dy = static_cast<float>(y1 - y0);
    c.diagonal = std::sqrt(dx * dx + dy * dy);
    comps.push_back(std::move(c));
  }
  ref.deep_components = comps.size();
  if (comps.empty()) return ref;
  std::vector<float> shorts;
  for (const ReferenceComponent& c : comps) {
    if (c.diagonal <= 80 && c.pixels.size() <= 3000) shorts.push_back(c.diagonal);
  }
  std::sort(shorts.begin(), shorts.end());
  ref.dash_limit =
      shorts.size() < 5
          ? 24.0f
          : std::clamp(params.star_dash_scale * shorts[shorts.size() / 2] + 6.0f, 12.0f, 60.0f);
  for (const ReferenceComponent& c : comps) {
    if (c.diagonal > ref.dash_limit || c.pixels.size() > 3000) continue;
    if (!reference_spared(f, neighbours, c, params.star_guard_share)) continue;
    ++ref.spared_components;
    ref.spared_pixels += c.pixels.size();
  }
  return ref;
}

// Over many skies: a satellite and a strobe chain crossing the frame, the
// deep set and the star guard checked against the dense reference.
TEST(TrailRemoval, CountsAddUpAndNothingBrightensOverManySkies) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    sky::SkyParams p;
    p.width = 320;
    p.height = 240;
    p.frames = 5;
    p.seed = seed;
    p.star_density = 1500;
    p.edge_motion_px = 4;
    const double shift = static_cast<double>(seed * 7 % 40);
    p.trails.push_back(sky::Trail{{10, 20 + shift}, {310, 200 - shift}, {2, 2}, 4, 15000});
    p.strobes.push_back(sky::Strobe{{300, 10 + shift}, {20, 230}, {2, 2}, 12, 2.5, 20000});
    const sky::SkyModel model = make_model(p);
    Frame frame = render(model, 2);
    const std::vector<Frame> neighbours{render(model, 1), render(model, 3), render(model, 0)};
    const std::vector<Segment> segments = truth_segments(model, 2);
    const std::vector<std::uint16_t> before = samples(frame);
    const GuardReference ref = guard_reference(frame, neighbours, segments, TrailParams{});
    const RemovalStats stats = remove_trails(frame, segments, pointers(neighbours), TrailParams{});
    expect_counts_add_up(stats);
    EXPECT_GT(stats.replaced, 0u);
    EXPECT_EQ(stats.segment_pixels,
              count_of(core_band(frame, segments), 1) + count_of(core_band(frame, segments), 2));
    EXPECT_EQ(stats.deep_pixels, ref.deep_pixels);
    EXPECT_EQ(stats.deep_components, ref.deep_components);
    EXPECT_EQ(stats.spared_components, ref.spared_components);
    EXPECT_EQ(stats.spared_pixels, ref.spared_pixels);
    EXPECT_EQ(stats.dash_limit, ref.dash_limit);
    expect_only_core_lowered(before, frame, core_band(frame, segments));
  }
}

// A satellite crossing bright star arcs. Its neighbours hold each arc a few
// pixels away, where the sky has turned it. What a lighten stack of the
// frame and its neighbours shows without the satellite is what a perfect
// removal leaves there (a pixel may take a neighbour's star, which the
// stack holds anyway); the arcs are the frame's own without the satellite.
struct Crossing {
  sky::SkyParams params;
  sky::SkyModel model;
  Frame frame;
  Frame clean;
  Frame stacked;  // the lighten of the clean frame and its neighbours
  std::vector<Frame> neighbours;
  std::vector<Segment> segments;

  static sky::SkyParams sky_params() {
    sky::SkyParams p;
    p.width = 400;
    p.height = 300;
    p.frames = 7;
    p.seed = 3501;
    p.noise = sky::NoisePreset::Raw;
    // The pole well above the frame: the sky turns about as slowly as a
    // real one does between exposures, a few pixels a frame.
    p.pole = sky::Point{200, -1200};
    p.edge_motion_px = 6;
    p.ground_fraction = 0;
    p.trails.push_back(sky::Trail{{10, 60}, {390, 250}, {3, 3}, 4, 12000});
    p.placed_stars = sky::stars_crossing_trails(p, 6, 30000);
    return p;
  }
  Crossing()
      : params(sky_params()),
        model(make_model(params)),
        frame(render(model, 3)),
        clean(render(make_model(sky::without_trails(params)), 3)),
        stacked(clean),
        neighbours{render(model, 2), render(model, 4), render(model, 1)},
        segments(truth_segments(model, 3)) {
    for (const Frame& n : neighbours) {
      for (std::size_t i = 0; i < stacked.rgb().size(); ++i) {
        stacked.rgb()[i] = std::max(stacked.rgb()[i], n.rgb()[i]);
      }
    }
  }

  // The arc light kept where the trail crossed an arc (samples the trail
  // lifts by more than 256 over a clean value more than 1024 above the
  // sky), and the share of those samples left with under half of it.
  struct Kept {
    double light = 0;
    double kept = 0;
    double notched = 0;
  };
  Kept kept(const Frame& removed) const {
    std::vector<std::uint16_t> all = samples(clean);
    const double sky = upper_middle(all);
    Kept k;
    std::size_t crossing = 0, notched = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const double c = clean.rgb()[i];
      if (!(frame.rgb()[i] - c > 256 && c > sky + 1024)) continue;
      const double light = c - sky;
      const double kept = std::clamp(removed.rgb()[i] - sky, 0.0, light);
      k.light += light;
      k.kept += kept;
      ++crossing;
      if (2 * kept < light) ++notched;
    }
    k.notched = crossing == 0 ? 0 : static_cast<double>(notched) / static_cast<double>(crossing);
    return k;
  }
};

TEST(TrailRemoval, KeepsTheStarArcsATrailCrosses) {
  const Crossing scene;
  ASSERT_EQ(scene.segments.size(), 1u);
  Frame removed = scene.frame;
  const RemovalStats stats =
      remove_trails(removed, scene.segments, pointers(scene.neighbours), TrailParams{});
  expect_counts_add_up(stats);
  const Crossing::Kept k = scene.kept(removed);
  ASSERT_GT(k.light, 0.0) << "the trail crosses arcs";
  EXPECT_GE(k.kept, 0.97 * k.light);
  EXPECT_LE(k.notched, 0.01);
  // And the trail itself is gone: off the arcs the frame is its clean self.
  double left = 0, trail = 0;
  for (std::size_t i = 0; i < removed.rgb().size(); ++i) {
    const double c = scene.stacked.rgb()[i];
    trail += std::max(0.0, scene.frame.rgb()[i] - c);
    left += std::max(0.0, removed.rgb()[i] - c);
  }
  EXPECT_LE(left, 0.02 * trail);
}

// "Protect stars and trees" widens the reading of the arc light, so more
// of each crossed arc stays the higher it is set.
TEST(TrailRemoval, HigherProtectionKeepsMoreOfACrossedArc) {
  const Crossing scene;
  const auto kept_at = [&](float protect) {
    Frame removed = scene.frame;
    remove_trails(removed, scene.segments, pointers(scene.neighbours),
                  knobs_to_params({50, 50, protect}));
    std::uint64_t sum = 0;
    for (const std::uint16_t v : removed.rgb()) sum += v;
    return sum;
  };
  const std::uint64_t low = kept_at(0);
  const std::uint64_t middle = kept_at(50);
  const std::uint64_t high = kept_at(100);
  EXPECT_LE(low, middle);
  EXPECT_LT(middle, high);
}

}  // namespace
}  // namespace lumivane::core
