#include "core/analysis/line_finder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/support/flood_fill.hpp"
#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"
#include "core/tests/test_images.hpp"
#include "tools/skygen/skygen.hpp"

namespace lumivane::core {
namespace line_finder_tests {

namespace sky = lumivane::tools::skygen;
using testing::brightest_of;
using testing::even_sky;
using testing::jpeg_like;
using testing::narrow_brightest_of;
using testing::set_pixel;

constexpr std::uint16_t kSky = 1000;
constexpr std::uint16_t kLit = 30000;

// Light on rows [y, y + rows) over columns [x0, x1], both ends included, on
// a noise-free sky: every dash then sees a symmetric window, so its fit is
// exact and the join distances are whole pixels.
void draw_band(Frame& f, std::uint32_t x0, std::uint32_t x1, std::uint32_t y,
               std::uint32_t rows = 1, std::uint16_t value = kLit) {
  for (std::uint32_t yy = y; yy < y + rows; ++yy) {
    for (std::uint32_t x = x0; x <= x1; ++x) set_pixel(f, x, yy, value);
  }
}

void draw_column(Frame& f, std::uint32_t x, std::uint32_t y0, std::uint32_t y1) {
  for (std::uint32_t y = y0; y <= y1; ++y) set_pixel(f, x, y, kLit);
}

Frame frame_of(sky::Image16 image) {
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  return Frame(std::move(image.rgb), w, h, SourceFormat::Jpeg);
}

sky::SkyModel model_of(const sky::SkyParams& params) {
  auto model = sky::SkyModel::make(params);
  if (!model.ok()) throw InvariantError("skygen parameters rejected");
  return std::move(model).value();
}

float distance(float ax, float ay, double bx, double by) {
  return static_cast<float>(std::hypot(ax - bx, ay - by));
}

TEST(LineFinder, ADrawnTrailIsOneLineWithItsEnds) {
  struct Case {
    const char* name;
    sky::Point from;
    sky::Point to;
  };
  // 400 pixels long each, clear of the ground.
  const Case cases[] = {
      {"down and right", {300, 150}, {620, 390}},
      {"up and right", {620, 150}, {300, 390}},
      {"across", {200, 300}, {600, 300}},
      {"down", {700, 100}, {700, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sky::SkyParams p;
    p.frames = 1;
    p.seed = 11;
    p.trails.push_back(sky::Trail{c.from, c.to, {0, 0}});
    const FrameLines found = find_frame_lines(frame_of(model_of(p).render(0)), TrailParams{});
    ASSERT_EQ(found.lines.size(), 1u);
    const Segment& s = found.lines[0];
    // Either end may come first (the fit's direction points to growing x).
    const bool in_order =
        distance(s.x1, s.y1, c.from.x, c.from.y) < distance(s.x1, s.y1, c.to.x, c.to.y);
    const sky::Point first = in_order ? c.from : c.to;
    const sky::Point second = in_order ? c.to : c.from;
    EXPECT_LE(distance(s.x1, s.y1, first.x, first.y), 3.0f);
    EXPECT_LE(distance(s.x2, s.y2, second.x, second.y), 3.0f);
    EXPECT_LE(s.x1, s.x2 + 1e-3f);
    EXPECT_FALSE(s.dotted);
    EXPECT_GE(s.width, 10.0f);
    EXPECT_FALSE(found.spots.empty()) << "the stars of the field are spots";
  }
}

TEST(LineFinder, StarFieldsWithoutTrailsGiveNoLine) {
  struct Case {
    const char* name;
    double motion_px;
    sky::NoisePreset noise;
    std::uint32_t hot;
    std::uint32_t flicker;
    double density;
  };
  const Case cases[] = {
      {"slow stars, 8-bit steps", 2, sky::NoisePreset::Jpeg, 0, 0, 400},
      {"fast stars, 8-bit steps", 10, sky::NoisePreset::Jpeg, 0, 0, 400},
      {"fast stars, linear raw noise", 10, sky::NoisePreset::Raw, 0, 0, 400},
      {"hot and flickering pixels", 5, sky::NoisePreset::Jpeg, 300, 300, 400},
      {"a dense field", 6, sky::NoisePreset::Jpeg, 50, 50, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sky::SkyParams p;
    p.frames = 3;
    p.seed = 5;
    p.edge_motion_px = c.motion_px;
    p.noise = c.noise;
    p.hot_pixels = c.hot;
    p.flicker_pixels = c.flicker;
    p.star_density = c.density;
    const sky::SkyModel model = model_of(p);
    for (std::uint32_t i = 0; i < p.frames; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const FrameLines found = find_frame_lines(frame_of(model.render(i)), TrailParams{});
      EXPECT_TRUE(found.lines.empty()) << found.lines.size() << " lines, first from ("
                                       << found.lines[0].x1 << ", " << found.lines[0].y1 << ")";
      EXPECT_FALSE(found.spots.empty());
    }
  }
}

TEST(LineFinder, DashesJoinAcrossAGapOfAtMost80Pixels) {
  struct Case {
    std::uint32_t gap;  // from the last lit column of one dash to the first of the next
    std::size_t lines;
  };
  for (const Case c : {Case{79, 1}, Case{80, 1}, Case{81, 2}}) {
    SCOPED_TRACE("gap " + std::to_string(c.gap));
    Frame f = even_sky(600, 200, kSky);
    draw_band(f, 100, 140, 100);
    const std::uint32_t second = 140 + c.gap;
    draw_band(f, second, second + 40, 100);
    const FrameLines found = find_frame_lines(f, TrailParams{});
    ASSERT_EQ(found.lines.size(), c.lines);
    EXPECT_EQ(found.lines.front().x1, 100.0f);
    EXPECT_EQ(found.lines.back().x2, static_cast<float>(second + 40));
    for (const Segment& s : found.lines) {
      EXPECT_EQ(s.y1, 100.0f);
      EXPECT_EQ(s.y2, 100.0f);
    }
  }
}

TEST(LineFinder, ParallelTrailsMoreThan6PixelsApartStaySeparate) {
  struct Case {
    std::uint32_t apart;
    std::size_t lines;
    float first_width;
  };
  // Wide enough a limit that the joined pair (3 pixels either side of its
  // axis, fitted 3 × 2.9652 wide) still counts as a line.
  TrailParams params;
  params.max_width_px = 10.0f;
  for (const Case c : {Case{6, 1, 3.0f * 2.9652f + 6.0f}, Case{7, 2, 10.0f}}) {
    SCOPED_TRACE("apart " + std::to_string(c.apart));
    Frame f = even_sky(600, 300, kSky);
    draw_band(f, 100, 500, 100);
    draw_band(f, 100, 500, 100 + c.apart);
    const FrameLines found = find_frame_lines(f, params);
    ASSERT_EQ(found.lines.size(), c.lines);
    EXPECT_NEAR(found.lines[0].width, c.first_width, 1e-4f);
  }
}

TEST(LineFinder, StoredWidthIsTheFitPlusAMarginAndAtLeast10) {
  struct Case {
    std::uint32_t rows;
    float width;
  };
  const Case cases[] = {
      {1, 10.0f},                  // fitted 1 (the floor)
      {3, 10.0f},                  // fitted 2.9652
      {4, 1.5f * 2.9652f + 6.0f},  // fitted 4.4478: the upper of 0.5 and 1.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows");
    Frame f = even_sky(600, 200, kSky);
    draw_band(f, 100, 500, 100, c.rows);
    const FrameLines found = find_frame_lines(f, TrailParams{});
    ASSERT_EQ(found.lines.size(), 1u);
    EXPECT_NEAR(found.lines[0].width, c.width, 1e-4f);
    const float axis = 100.0f + static_cast<float>(c.rows - 1) * 0.5f;
    EXPECT_EQ(found.lines[0].y1, axis);
    EXPECT_EQ(found.lines[0].x1, 100.0f);
    EXPECT_EQ(found.lines[0].x2, 500.0f);
  }
}

TEST(LineFinder, TwentyTrailsGiveTheFirstTwelve) {
  Frame f = even_sky(600, 700, kSky);
  for (std::uint32_t k = 0; k < 20; ++k) draw_band(f, 100, 400, 60 + 30 * k);
  const FrameLines found = find_frame_lines(f, TrailParams{});
  ASSERT_EQ(found.lines.size(), 12u);
  for (std::uint32_t k = 0; k < 12; ++k) {
    EXPECT_EQ(found.lines[k].y1, static_cast<float>(60 + 30 * k)) << "line " << k;
  }
}

TEST(LineFinder, LinesComeInTheOrderOfTheirGroupsLastPiece) {
  // Pieces by first pixel: the left dash, the vertical line, the right dash.
  // The dashes join under the later one, so the vertical line comes first;
  // the same when the vertical line crosses the rows where one band of 256
  // rows meets the next.
  struct Case {
    const char* name;
    std::uint32_t height;
    std::uint32_t top;
    std::uint32_t bottom;
  };
  const Case cases[] = {{"one band", 300, 50, 150}, {"a line across two bands", 600, 200, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = even_sky(400, c.height, kSky);
    draw_band(f, 100, 140, c.top);
    draw_column(f, 170, c.top, c.bottom);
    draw_band(f, 200, 240, c.top);
    const FrameLines found = find_frame_lines(f, TrailParams{});
    ASSERT_EQ(found.lines.size(), 2u);
    EXPECT_NEAR(found.lines[0].x1, 170.0f, 1e-3f);
    EXPECT_NEAR(found.lines[0].x2, 170.0f, 1e-3f);
    EXPECT_NEAR(found.lines[1].x1, 100.0f, 1e-3f);
    EXPECT_NEAR(found.lines[1].x2, 240.0f, 1e-3f);
  }
}

TEST(LineFinder, ThresholdsFollowEachTilesNoise) {
  enum class Texture { Checker, SampledGrid };
  struct Case {
    const char* name;
    Texture left;     // of the left 256 columns; the right tile is quiet
    std::uint32_t x;  // left edge of a 3 × 3 blob
    std::uint16_t lift;
    std::size_t spots;
  };
  const Case cases[] = {
      {"100 over a quiet tile", Texture::Checker, 400, 100, 1},
      {"100 over a tile of noise 50", Texture::Checker, 120, 100, 0},
      // Only every 4th pixel in x and y is sampled, so lights on exactly
      // those set the noise though the rest of the tile is quiet.
      {"100 over a tile whose sampled pixels are lit", Texture::SampledGrid, 120, 100, 0},
      {"the floor keeps a quiet tile's threshold at detect_k: 2 is below", Texture::Checker, 400, 2,
       0},
      {"4 is above", Texture::Checker, 400, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = even_sky(512, 256, kSky);
    for (std::uint32_t y = 0; y < 256; ++y) {
      for (std::uint32_t x = 0; x < 256; ++x) {
        const bool up = c.left == Texture::Checker ? (x + y) % 2 == 1 : x % 4 == 0 && y % 4 == 0;
        const int offset = c.left == Texture::Checker ? (up ? 50 : -50) : (up ? 60 : 0);
        set_pixel(f, x, y, static_cast<std::uint16_t>(kSky + offset));
      }
    }
    for (std::uint32_t y = 120; y < 123; ++y) {
      for (std::uint32_t x = c.x; x < c.x + 3; ++x) {
        set_pixel(f, x, y, static_cast<std::uint16_t>(testing::pixel(f, x, y)[0] + c.lift));
      }
    }
    EXPECT_EQ(find_frame_lines(f, TrailParams{}).spots.size(), c.spots);
  }
}

TEST(LineFinder, TheLengthWidthAndAspectTestsReject) {
  struct Case {
    const char* name;
    std::uint32_t length;  // lit columns
    std::uint32_t rows;
    TrailParams params;
    std::size_t lines;
  };
  TrailParams short_limit;
  short_limit.min_length_px = 50.0f;
  TrailParams narrow;
  narrow.max_width_px = 2.0f;
  TrailParams strict_ratio;
  strict_ratio.min_ratio = 100.0f;
  const Case cases[] = {
      {"40 long passes the default 30", 41, 1, TrailParams{}, 1},
      {"40 long fails a 50 minimum", 41, 1, short_limit, 0},
      {"three rows are too wide for 2", 201, 3, narrow, 0},
      {"200 / 2.97 is under a ratio of 100", 201, 3, strict_ratio, 0},
      {"200 / 1 meets a ratio of 100", 201, 1, strict_ratio, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = even_sky(600, 200, kSky);
    draw_band(f, 100, 100 + c.length - 1, 100, c.rows);
    EXPECT_EQ(find_frame_lines(f, c.params).lines.size(), c.lines);
  }
}

TEST(LineFinder, ComponentsOverTheCapAreDropped) {
  // A three-row line of 6600 columns holds 19800 pixels, one of 6700 columns
  // 20100: over the cap it is neither fitted nor a spot.
  for (const auto& [columns, lines] : {std::pair{6600u, std::size_t{1}}, {6700u, std::size_t{0}}}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    Frame f = even_sky(6800, 64, kSky);
    draw_band(f, 50, 50 + columns - 1, 30, 3);
    const FrameLines found = find_frame_lines(f, TrailParams{});
    EXPECT_EQ(found.lines.size(), lines);
    EXPECT_TRUE(found.spots.empty());
  }
}

TEST(LineFinder, SmallOrFeaturelessFramesGiveNothing) {
  struct Case {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    bool lit;
    std::size_t lines;
  };
  const Case cases[] = {
      {"47 wide", 47, 1000, true, 0},
      {"48 wide", 48, 1000, true, 1},
      {"47 high", 1000, 47, true, 0},
      {"uniform", 300, 300, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = even_sky(c.width, c.height, kSky);
    if (c.lit && c.width < c.height) draw_column(f, c.width / 2, 100, c.height - 100);
    if (c.lit && c.width > c.height) draw_band(f, 100, c.width - 100, c.height / 2);
    const FrameLines found = find_frame_lines(f, TrailParams{});
    EXPECT_EQ(found.lines.size(), c.lines);
    EXPECT_TRUE(found.spots.empty());
  }
}

// The residual of a lit pixel whose whole window holds `lit` lit pixels.
float residual_with(std::uint32_t lit) {
  const double mean = (double{kSky} * (2401 - lit) + double{kLit} * lit) / 2401.0;
  return static_cast<float>(kLit) - static_cast<float>(mean);
}

TEST(LineFinderSpots, WhatBecomesASpot) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pixels;  // offsets from (200, 200)
    std::size_t spots;
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> block_12;
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) block_12.emplace_back(x, y);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> block_200;
  for (std::uint32_t y = 0; y < 10; ++y) {
    for (std::uint32_t x = 0; x < 20; ++x) block_200.emplace_back(x, y);
  }
  auto block_201 = block_200;
  block_201.emplace_back(20, 0);
  const Case cases[] = {
      {"one pixel", {{0, 0}}, 0},
      {"two pixels", {{0, 0}, {1, 1}}, 0},
      {"three pixels", {{0, 0}, {1, 0}, {0, 1}}, 1},
      {"twelve compact pixels, too short for a piece", block_12, 1},
      {"200 pixels, too wide for a piece", block_200, 1},
      {"201 pixels", block_201, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = even_sky(400, 400, kSky);
    for (const auto& [dx, dy] : c.pixels) set_pixel(f, 200 + dx, 200 + dy, kLit);
    const FrameLines found = find_frame_lines(f, TrailParams{});
    EXPECT_EQ(found.spots.size(), c.spots);
    EXPECT_TRUE(found.lines.empty());
  }
}

TEST(LineFinderSpots, ASpotIsTheWeightedCentroidWithItsFlux) {
  Frame f = even_sky(400, 400, kSky);
  // Three lit pixels in an L: every window holds all three, so they weigh alike.
  for (const auto& [x, y] : {std::pair{200u, 100u}, {201u, 100u}, {200u, 101u}}) {
    set_pixel(f, x, y, kLit);
  }
  const FrameLines found = find_frame_lines(f, TrailParams{});
  ASSERT_EQ(found.spots.size(), 1u);
  EXPECT_NEAR(found.spots[0].x, 200.0f + 1.0f / 3.0f, 1e-4f);
  EXPECT_NEAR(found.spots[0].y, 100.0f + 1.0f / 3.0f, 1e-4f);
  EXPECT_NEAR(found.spots[0].flux, 3.0f * residual_with(3), 1e-2f);
}

TEST(LineFinderSpots, BrightestFirstAndTiesInScanOrder) {
  // (x, y, value) of 3 × 3 spots; those of 20000 have the same flux and come
  // in the order their top rows are met, not by x, also when one of them
  // crosses the rows where one band of 256 rows meets the next.
  struct Drawn {
    std::uint32_t x;
    std::uint32_t y;
    std::uint16_t value;
  };
  struct Case {
    const char* name;
    std::uint32_t height;
    std::vector<Drawn> drawn;
    std::vector<float> want_x;  // brightest first
    std::size_t ties;           // spots of the same flux after the brightest
  };
  const Case cases[] = {
      {"one band",
       400,
       {{300, 100, 20000}, {100, 150, 40000}, {60, 250, 20000}, {250, 300, 8000}},
       {101, 301, 61, 251},
       2},
      {"a tie across two bands",
       600,
       {{300, 200, 20000}, {60, 254, 20000}, {200, 300, 20000}, {120, 420, 40000}},
       {121, 301, 61, 201},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = even_sky(400, c.height, kSky);
    for (const Drawn& d : c.drawn) {
      for (std::uint32_t dy = 0; dy < 3; ++dy) {
        for (std::uint32_t dx = 0; dx < 3; ++dx) set_pixel(f, d.x + dx, d.y + dy, d.value);
      }
    }
    const FrameLines found = find_frame_lines(f, TrailParams{});
    ASSERT_EQ(found.spots.size(), c.want_x.size());
    for (std::size_t i = 0; i < c.want_x.size(); ++i) {
      EXPECT_NEAR(found.spots[i].x, c.want_x[i], 1e-3f) << i;
    }
    EXPECT_GT(found.spots[0].flux, found.spots[1].flux);
    for (std::size_t i = 1; i < c.ties; ++i)
      EXPECT_EQ(found.spots[i].flux, found.spots[i + 1].flux);
    if (c.ties + 1 < found.spots.size()) {
      EXPECT_GT(found.spots[c.ties].flux, found.spots[c.ties + 1].flux);
    }
  }
}

TEST(LineFit, DirectionAndExtentOfStraightPixelRuns) {
  struct Case {
    const char* name;
    int step_x;
    int step_y;
    float dx;
    float dy;
  };
  const float h = std::sqrt(0.5f);
  const Case cases[] = {
      {"across", 1, 0, 1.0f, 0.0f},
      {"down", 0, 1, 0.0f, 1.0f},
      {"down and right", 1, 1, h, h},
      {"up and right: x stays positive", 1, -1, h, -h},
  };
  constexpr std::size_t kWidth = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> residual(kWidth * kWidth, 0.0f);
    std::vector<std::size_t> pixels;
    for (int i = 0; i < 21; ++i) {
      const auto x = static_cast<std::size_t>(20 + c.step_x * i);
      const auto y = static_cast<std::size_t>(30 + c.step_y * i);
      pixels.push_back(y * kWidth + x);
      residual[pixels.back()] = 50.0f;
    }
    const auto fit = fit_line_candidate(pixels, residual, kWidth);
    ASSERT_TRUE(fit.has_value());
    EXPECT_NEAR(fit->direction.x, c.dx, 1e-6f);
    EXPECT_NEAR(fit->direction.y, c.dy, 1e-6f);
    EXPECT_NEAR(fit->center.x, 20.0f + 10.0f * static_cast<float>(c.step_x), 1e-4f);
    EXPECT_NEAR(fit->center.y, 30.0f + 10.0f * static_cast<float>(c.step_y), 1e-4f);
    const float half =
        10.0f * std::hypot(static_cast<float>(c.step_x), static_cast<float>(c.step_y));
    EXPECT_NEAR(fit->t0, -half, 1e-4f);
    EXPECT_NEAR(fit->t1, half, 1e-4f);
    EXPECT_EQ(fit->length, fit->t1 - fit->t0);
    EXPECT_EQ(fit->width, 1.0f);
    EXPECT_EQ(fit->score, 1.0f);
  }
}

TEST(LineFit, ScoreCountsThePixelsWithinTheWidth) {
  // 20 pixels on row 10 and, far off it, 10 pixels of zero weight on row 30
  // (columns 5..14, so they do not tilt the fit): the width comes from the
  // upper middle distance, which is 0, so only the 20 lie within it.
  constexpr std::size_t kWidth = 40;
  std::vector<float> residual(kWidth * kWidth, 0.0f);
  std::vector<std::size_t> pixels;
  for (std::size_t x = 0; x < 20; ++x) {
    pixels.push_back(10 * kWidth + x);
    residual[pixels.back()] = 10.0f;
  }
  for (std::size_t x = 5; x < 15; ++x) pixels.push_back(30 * kWidth + x);
  const auto fit = fit_line_candidate(pixels, residual, kWidth);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->center.y, 10.0f);
  EXPECT_EQ(fit->width, 1.0f);
  EXPECT_FLOAT_EQ(fit->score, 20.0f / 30.0f);
}

TEST(LineFit, NothingWithoutPositiveWeight) {
  const std::vector<float> residual = {-5.0f, 0.0f, -1.0f, 0.0f};
  const std::vector<std::size_t> none;
  const std::vector<std::size_t> dark = {0, 1, 2, 3};
  EXPECT_FALSE(fit_line_candidate(none, residual, 2).has_value());
  EXPECT_FALSE(fit_line_candidate(dark, residual, 2).has_value());
  const std::vector<std::size_t> outside = {4};
  EXPECT_THROW((void)fit_line_candidate(outside, residual, 2), InvariantError);
}

// A star field with hot pixels, a trail and a dashed one.
Frame two_trails(std::uint64_t seed) {
  sky::SkyParams p;
  p.width = 1100;
  p.height = 900;
  p.frames = 1;
  p.seed = seed;
  p.hot_pixels = 40;
  p.trails.push_back(sky::Trail{{50, 100}, {1000, 300}, {0, 0}});
  p.trails.push_back(sky::Trail{{900, 80}, {600, 600}, {0, 0}, 3, 9000, 1, 3, 60});
  return frame_of(model_of(p).render(0));
}

TEST(LineFinder, TheSameForOneThreadAndEight) {
  const Frame f = two_trails(21);
  const auto run = [&](std::size_t threads) {
    GlobalPool pool(threads);
    return find_frame_lines(f, TrailParams{});
  };
  const FrameLines one = run(1);
  const FrameLines eight = run(8);
  EXPECT_GE(one.lines.size(), 2u);
  EXPECT_GT(one.spots.size(), 20u);
  EXPECT_EQ(one.lines, eight.lines);
  EXPECT_EQ(one.spots, eight.spots);
}

TEST(LineFinder, AGivenBrightestChannelGivesTheSameResult) {
  const Frame f = two_trails(23);
  std::vector<std::uint16_t> brightest(std::size_t{f.width()} * f.height());
  const std::span<const std::uint16_t> rgb = f.rgb();
  for (std::size_t i = 0; i < brightest.size(); ++i) {
    brightest[i] = std::max({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
  }
  GlobalPool pool(8);
  const FrameLines made = find_frame_lines(f, TrailParams{});
  const FrameLines given = find_frame_lines(f, TrailParams{}, brightest);
  EXPECT_GE(made.lines.size(), 2u);
  EXPECT_GT(made.spots.size(), 20u);
  EXPECT_EQ(given.lines, made.lines);
  EXPECT_EQ(given.spots, made.spots);
  const FrameLines none = find_frame_lines(f, TrailParams{}, std::span<const std::uint16_t>{});
  EXPECT_EQ(none.lines, made.lines);
  EXPECT_EQ(none.spots, made.spots);
  brightest.pop_back();
  EXPECT_THROW(find_frame_lines(f, TrailParams{}, brightest), InvariantError);
}

// A plain reading of the finder's spots, for frames of any size: the mean
// from a summed-area table of 64-bit floats, tile thresholds from sorted
// samples, and the shared fill over a dense grid, whose order of visits the
// finder keeps.
std::vector<StarPoint> reference_spots(const Frame& f, const TrailParams& params) {
  const std::size_t w = f.width();
  const std::size_t h = f.height();
  const std::span<const std::uint16_t> rgb = f.rgb();
  std::vector<double> table((w + 1) * (h + 1), 0.0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = 3 * (y * w + x);
      const double m = std::max({rgb[i], rgb[i + 1], rgb[i + 2]});
      table[(y + 1) * (w + 1) + x + 1] =
          m + table[y * (w + 1) + x + 1] + table[(y + 1) * (w + 1) + x] - table[y * (w + 1) + x];
    }
  }
  std::vector<float> r(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t x0 = x >= 24 ? x - 24 : 0;
      const std::size_t x1 = std::min(x + 25, w);
      const std::size_t y0 = y >= 24 ? y - 24 : 0;
      const std::size_t y1 = std::min(y + 25, h);
      const double sum = table[y1 * (w + 1) + x1] - table[y0 * (w + 1) + x1] -
                         table[y1 * (w + 1) + x0] + table[y0 * (w + 1) + x0];
      const auto mean = static_cast<float>(sum / static_cast<double>((x1 - x0) * (y1 - y0)));
      const std::size_t i = 3 * (y * w + x);
      r[y * w + x] = static_cast<float>(std::max({rgb[i], rgb[i + 1], rgb[i + 2]})) - mean;
    }
  }
  const std::size_t tiles_x = (w + 255) / 256;
  std::vector<float> threshold(tiles_x * ((h + 255) / 256));
  for (std::size_t t = 0; t < threshold.size(); ++t) {
    std::vector<float> samples;
    const std::size_t tx = t % tiles_x * 256;
    const std::size_t ty = t / tiles_x * 256;
    for (std::size_t y = ty; y < std::min(ty + 256, h); y += 4) {
      for (std::size_t x = tx; x < std::min(tx + 256, w); x += 4) {
        samples.push_back(std::fabs(r[y * w + x]));
      }
    }
    std::sort(samples.begin(), samples.end());
    threshold[t] = std::max(1.4826f * samples[samples.size() / 2], 1.0f) * params.detect_k;
  }
  const auto lit = [&](std::size_t i) {
    return r[i] > threshold[i / w / 256 * tiles_x + i % w / 256];
  };
  std::vector<std::uint8_t> taken(w * h, 0);
  std::vector<std::size_t> stack;
  std::vector<StarPoint> spots;
  for (std::size_t seed = 0; seed < w * h; ++seed) {
    if (taken[seed] != 0 || !lit(seed)) continue;
    std::vector<std::size_t> pixels;
    flood_fill_8(seed, w, h, taken, stack, lit, [&](std::size_t i) { pixels.push_back(i); });
    if (pixels.size() > 20000) continue;
    if (pixels.size() >= 12) {
      const auto fit = fit_line_candidate(pixels, r, w);
      if (fit && fit->width <= params.max_width_px && fit->length >= 10.0f) continue;
    }
    if (pixels.size() < 3 || pixels.size() > 200) continue;
    double flux = 0.0;
    double sx = 0.0;
    double sy = 0.0;
    for (const std::size_t p : pixels) {
      const double v = std::max(r[p], 0.0f);
      flux += v;
      sx += v * static_cast<double>(p % w);
      sy += v * static_cast<double>(p / w);
    }
    if (flux > 0.0) {
      spots.push_back(
          {static_cast<float>(sx / flux), static_cast<float>(sy / flux), static_cast<float>(flux)});
    }
  }
  std::stable_sort(spots.begin(), spots.end(),
                   [](const StarPoint& a, const StarPoint& b) { return a.flux > b.flux; });
  return spots;
}

// Noise in every channel, stars anywhere (on the borders, across the rows
// where one band of 256 rows meets the next, across the columns where the
// mark words meet) and, in a larger frame, a short dash.
Frame speckled_sky(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Frame f = even_sky(w, h, kSky);
  std::uint32_t state = seed;
  const auto next = [&state](std::uint32_t range) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % range;
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      set_pixel(f, x, y,
                testing::Rgb{static_cast<std::uint16_t>(kSky + next(40)),
                             static_cast<std::uint16_t>(kSky + next(40)),
                             static_cast<std::uint16_t>(kSky + next(40))});
    }
  }
  const std::uint32_t stars = w * h / 200 + 8;
  for (std::uint32_t s = 0; s < stars; ++s) {
    const std::uint32_t cx = s < 2 ? (s == 0 ? 0 : w - 1) : next(w);
    const std::uint32_t cy = s == 2 && h > 256 ? 255 : (s == 3 ? h - 1 : next(h));
    const std::uint32_t size = 2 + next(2);
    const auto lift = static_cast<std::uint16_t>(100 + next(3000));
    const auto raise = [&](std::uint32_t x, std::uint32_t y) {
      if (x < w && y < h) {
        set_pixel(f, x, y, static_cast<std::uint16_t>(testing::pixel(f, x, y)[1] + lift));
      }
    };
    if (s % 3 == 0) {
      // A hook down and to the left: the fill reaches its last pixel only
      // from the pixel right of it.
      raise(cx + 2, cy);
      raise(cx + 3, cy);
      raise(cx + 1, cy + 1);
      raise(cx, cy + 1);
      continue;
    }
    for (std::uint32_t y = cy; y < cy + size; ++y) {
      for (std::uint32_t x = cx; x < cx + size; ++x) raise(x, y);
    }
  }
  // Its light lifts the mean over the whole of a small frame.
  if (std::max(w, h) >= 256) draw_band(f, 2, std::min(w - 1, 40u), h / 2, 2);
  return f;
}

TEST(LineFinderSpots, TheSameAsAPlainReadingForAnySize) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
  };
  // Sides around the window, the noise tiles, the row bands and the blocks
  // the noise samples and the marks are read in.
  const Case cases[] = {{48, 48},  {49, 50},   {51, 255},  {53, 256},  {55, 257},  {64, 300},
                        {257, 49}, {263, 511}, {300, 513}, {521, 260}, {48, 1030}, {1031, 64}};
  GlobalPool pool(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const Frame f = speckled_sky(c.width, c.height, c.width * 7919u + c.height);
    const std::vector<StarPoint> expected = reference_spots(f, TrailParams{});
    EXPECT_GT(expected.size(), 3u);
    EXPECT_EQ(find_frame_lines(f, TrailParams{}).spots, expected);
    // Read from a given brightest channel, the bands take their first
    // window sums once instead of twice: the same spots.
    std::vector<std::uint16_t> brightest(std::size_t{c.width} * c.height);
    const std::span<const std::uint16_t> rgb = f.rgb();
    for (std::size_t i = 0; i < brightest.size(); ++i) {
      brightest[i] = std::max({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
    }
    EXPECT_EQ(find_frame_lines(f, TrailParams{}, brightest).spots, expected);
  }
}

// A narrow brightest channel (bytes of value / 257, as a JPEG frame's track
// features hold it) gives the lines and spots of the wide one: trails,
// stars on the edge columns and rows, sides around the window, the tiles and
// the eight-pixel blocks, and a frame narrower than a block of 64.
TEST(LineFinder, ANarrowBrightestChannelGivesTheLinesAndSpotsOfTheWideOne) {
  struct Case {
    std::string name;
    Frame frame;
    std::size_t least_lines;
  };
  const Case cases[] = {
      {"two trails", jpeg_like(two_trails(23)), 2},
      {"48 x 48", jpeg_like(speckled_sky(48, 48, 5)), 0},
      {"57 x 300", jpeg_like(speckled_sky(57, 300, 6)), 0},
      {"263 x 511", jpeg_like(speckled_sky(263, 511, 7)), 0},
      {"1031 x 64", jpeg_like(speckled_sky(1031, 64, 8)), 0},
  };
  GlobalPool pool(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameLines wide = find_frame_lines(c.frame, TrailParams{}, brightest_of(c.frame));
    const std::vector<std::uint8_t> narrow = narrow_brightest_of(c.frame);
    const FrameLines got = find_frame_lines(c.frame, TrailParams{}, narrow);
    EXPECT_GE(wide.lines.size(), c.least_lines);
    EXPECT_GT(wide.spots.size(), 3u);
    EXPECT_EQ(got.lines, wide.lines);
    EXPECT_EQ(got.spots, wide.spots);
    EXPECT_EQ(got.spots, find_frame_lines(c.frame, TrailParams{}).spots);
  }
  const Frame f = jpeg_like(speckled_sky(60, 60, 9));
  std::vector<std::uint8_t> short_by_one = narrow_brightest_of(f);
  short_by_one.pop_back();
  EXPECT_THROW(find_frame_lines(f, TrailParams{}, short_by_one), InvariantError);
}

// A dark 8-bit sky as JPEG compression leaves it (values 257 × code in every
// channel): its fine noise is gone, what is left is a smooth wash a fraction
// of a step high, drawn between random levels every 8 px, so that most
// pixels sit on one step and the rest on plateaus one step up or down.
// `line_codes` above the sky draws a trail 3 px wide across it.
Frame quantised_dark_sky(std::uint32_t w, std::uint32_t h, std::uint32_t line_codes) {
  std::uint64_t state = 0x853c49e6748fea9bULL;
  const auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
  };
  constexpr std::uint32_t kCell = 8;
  const std::size_t gw = w / kCell + 2;
  std::vector<double> knots(gw * (h / kCell + 2));
  for (double& k : knots) k = 1.2 * (uniform() - 0.5);
  std::vector<std::uint16_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x % kCell) / kCell;
      const double fy = static_cast<double>(y % kCell) / kCell;
      const std::size_t k = std::size_t{y / kCell} * gw + x / kCell;
      const double wash = (knots[k] * (1 - fx) + knots[k + 1] * fx) * (1 - fy) +
                          (knots[k + gw] * (1 - fx) + knots[k + gw + 1] * fx) * fy;
      double code = 6.3 + wash;
      const double along = static_cast<double>(x) - 300.0;
      const double across = std::fabs(static_cast<double>(y) - (200.0 + 0.5 * along));
      if (along >= 0 && along <= 360 && across <= 1.5) code += line_codes;
      const auto v = static_cast<std::uint16_t>(257 * std::clamp(std::lround(code), 0L, 255L));
      for (std::size_t c = 0; c < 3; ++c) rgb[(std::size_t{y} * w + x) * 3 + c] = v;
    }
  }
  return Frame(std::move(rgb), w, h, SourceFormat::Jpeg);
}

// The noise of a sky on 8-bit steps is never taken below half a step, so a
// step up is no trail, read wide, from the samples or narrow; a trail of
// 12 steps is still found.
TEST(LineFinder, ADarkSkyOnEightBitStepsHoldsOnlyItsTrail) {
  struct Case {
    const char* name;
    std::uint32_t line_codes;
    std::size_t lines;
  };
  const Case cases[] = {{"no trail", 0, 0}, {"a trail 12 steps up", 12, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame f = quantised_dark_sky(1024, 768, c.line_codes);
    EXPECT_EQ(find_frame_lines(f, TrailParams{}).lines.size(), c.lines);
    EXPECT_EQ(find_frame_lines(f, TrailParams{}, brightest_of(f)).lines.size(), c.lines);
    EXPECT_EQ(find_frame_lines(f, TrailParams{}, narrow_brightest_of(f)).lines.size(), c.lines);
  }
}

}  // namespace line_finder_tests
}  // namespace lumivane::core
