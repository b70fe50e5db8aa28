// The sky model: fixed arithmetic, byte-for-byte determinism, and stars that
// turn about the pole by the stated amount with their exposure's blur.

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/support/parallel.hpp"
#include "tools/skygen/fixed_math.hpp"
#include "tools/skygen/skygen.hpp"
#include "tools/skygen/tests/sky_test_support.hpp"

namespace lumivane::tools::skygen {
namespace render_tests {

using testing::fnv1a;
using testing::make_model;

// A busy scene: every kind of object, hot pixels and noise.
SkyParams busy_scene(NoisePreset noise) {
  SkyParams p;
  p.width = 96;
  p.height = 64;
  p.frames = 3;
  p.seed = 7;
  p.noise = noise;
  p.hot_pixels = 5;
  p.flicker_pixels = 3;
  p.trails.push_back({{5, 10}, {90, 30}, {0, 1}, 4, 20000, 0.5, 1, 10});
  p.strobes.push_back({{10, 40}, {80, 5}, {1, 1}, 6, 2.5, 30000});
  p.beacons.push_back({{20, 20}, {70, 25}, {0, 2}, 4, 45000, 0});
  p.static_lines.push_back({{0, 50}, {95, 52}, 3, 15000});
  p.static_lights.push_back({{40, 58}, 3, 40000});
  p.meteors.push_back(2);
  return p;
}

TEST(FixedMath, SinCosAgreesWithLibmOverManyTurns) {
  double worst = 0;
  for (double x = -60; x <= 60; x += 0.0137) {
    const SinCos sc = fixed_sincos(x);
    worst = std::max({worst, std::abs(sc.sin - std::sin(x)), std::abs(sc.cos - std::cos(x))});
  }
  EXPECT_LT(worst, 1e-14);
}

TEST(FixedMath, IrwinHallDrawsHaveUnitVarianceAndBoundedTails) {
  SplitMix rng(42);
  double sum = 0;
  double sum2 = 0;
  double extreme = 0;
  constexpr int kDraws = 200000;
  for (int i = 0; i < kDraws; ++i) {
    const double n = rng.normal();
    sum += n;
    sum2 += n * n;
    extreme = std::max(extreme, std::abs(n));
  }
  const double mean = sum / kDraws;
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(sum2 / kDraws - mean * mean, 1.0, 0.02);
  EXPECT_LE(extreme, 2 * std::sqrt(3.0));
  EXPECT_GT(extreme, 3.0);  // the tails are really there
}

TEST(Determinism, SameParametersGiveSameSamplesAndSeedsDiffer) {
  const SkyParams p = busy_scene(NoisePreset::Jpeg);
  const SkyModel a = make_model(p);
  const SkyModel b = make_model(p);
  for (std::uint32_t f = 0; f < p.frames; ++f) {
    EXPECT_EQ(a.render(f).rgb, b.render(f).rgb) << "frame " << f;
  }
  EXPECT_NE(a.render(0).rgb, a.render(1).rgb);
  SkyParams other = p;
  other.seed = 8;
  EXPECT_NE(make_model(other).render(0).rgb, a.render(0).rgb);
}

TEST(Determinism, ThreadCountsAndRowSplitsGiveSameSamples) {
  SkyParams p = busy_scene(NoisePreset::Raw);
  p.width = 301;  // rows of an odd length and many more rows than threads
  p.height = 203;
  const SkyModel model = make_model(p);
  const std::vector<std::uint16_t> reference = model.render(1).rgb;
  {
    const GlobalPool one(1);
    EXPECT_EQ(model.render(1).rgb, reference) << "one thread";
  }
  // An arena's concurrency also changes how the rows are cut into blocks.
  for (int threads : {1, 3}) {
    tbb::task_arena arena(threads);
    std::vector<std::uint16_t> got;
    arena.execute([&] { got = model.render(1).rgb; });
    EXPECT_EQ(got, reference) << threads << " threads";
  }
}

// The samples are part of the contract: fixtures and benchmark inputs made on
// one machine must be the same on every other. Change these only on purpose.
TEST(Determinism, SamplesArePinned) {
  struct Case {
    NoisePreset noise;
    std::uint64_t digest;
  };
  const Case cases[] = {{NoisePreset::Jpeg, 8033805264819430443ull},
                        {NoisePreset::Raw, 17194670917904640798ull}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noise == NoisePreset::Jpeg ? "jpeg" : "raw");
    const SkyModel model = make_model(busy_scene(c.noise));
    std::vector<std::uint16_t> all;
    for (std::uint32_t f = 0; f < 3; ++f) {
      const auto rgb = model.render(f).rgb;
      all.insert(all.end(), rgb.begin(), rgb.end());
    }
    EXPECT_EQ(fnv1a(all), c.digest);
  }
}

TEST(Render, JpegPresetSamplesSitOnEightBitSteps) {
  const SkyModel model = make_model(busy_scene(NoisePreset::Jpeg));
  for (std::uint16_t s : model.render(0).rgb) ASSERT_EQ(s % 257, 0) << s;
}

TEST(Render, ModelRefusesSpansOutsideTheSeries) {
  SkyParams p = busy_scene(NoisePreset::Jpeg);
  p.beacons[0].frames = {1, 3};
  auto model = SkyModel::make(p);
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error(), "beacon 0: frames 1-3 do not lie inside the series of 3 frames");
}

// ---- star motion ------------------------------------------------------------

struct Moment {
  double weight = 0, x = 0, y = 0;
  double xx = 0, yy = 0, xy = 0;  // central second moments
};

// Light of the stars alone (the render minus the same sky without stars)
// in a window around (cx, cy).
Moment star_moment(const Image16& stars, const Image16& sky, double cx, double cy, int half) {
  Moment m;
  std::vector<std::array<double, 3>> cells;
  for (int y = static_cast<int>(cy) - half; y <= static_cast<int>(cy) + half; ++y) {
    for (int x = static_cast<int>(cx) - half; x <= static_cast<int>(cx) + half; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * stars.width + x) * 3;
      double w = 0;
      for (int c = 0; c < 3; ++c) w += double(stars.rgb[i + c]) - double(sky.rgb[i + c]);
      if (w <= 0) continue;
      cells.push_back({double(x), double(y), w});
      m.weight += w;
      m.x += w * x;
      m.y += w * y;
    }
  }
  m.x /= m.weight;
  m.y /= m.weight;
  for (const auto& [x, y, w] : cells) {
    m.xx += w * (x - m.x) * (x - m.x) / m.weight;
    m.yy += w * (y - m.y) * (y - m.y) / m.weight;
    m.xy += w * (x - m.x) * (y - m.y) / m.weight;
  }
  return m;
}

double corner_reach(Point pole, std::uint32_t w, std::uint32_t h) {
  double best = 0;
  for (double x : {-0.5, w - 0.5}) {
    for (double y : {-0.5, h - 0.5}) best = std::max(best, std::hypot(x - pole.x, y - pole.y));
  }
  return best;
}

struct MotionCase {
  const char* name;
  Point pole;
  double motion;
};

class StarMotion : public ::testing::TestWithParam<MotionCase> {};

// A bright, unsaturated star inside the frame at every moment checked, with
// no other star near: the sky turns rigidly, so it stays alone.
const Star* lone_star(const SkyModel& model, const std::vector<double>& seconds, double margin) {
  const Star* best = nullptr;
  const SkyParams& p = model.params();
  for (const Star& s : model.stars()) {
    if (s.peak < 8000 || s.peak > 40000 || (best && s.peak <= best->peak)) continue;
    bool inside = true;
    for (double t : seconds) {
      const Point q = model.sky_position(s.at, t);
      inside = inside && q.x > margin && q.y > margin && q.x < p.width - margin &&
               q.y < p.height - margin;
    }
    bool alone = true;
    for (const Star& o : model.stars()) {
      if (&o != &s && std::hypot(o.at.x - s.at.x, o.at.y - s.at.y) < 25) alone = false;
    }
    if (inside && alone) best = &s;
  }
  return best;
}

TEST_P(StarMotion, StarsTurnAboutThePoleByTheStatedArc) {
  const MotionCase& c = GetParam();
  SkyParams p;
  p.width = 640;
  p.height = 480;
  p.frames = 6;
  p.seed = 3;
  p.pole = c.pole;
  p.edge_motion_px = c.motion;
  p.star_density = 300;
  p.ground_fraction = 0;
  p.noise = NoisePreset::Raw;
  p.noise_scale = 0;
  SkyParams dark = p;
  dark.star_density = 0;
  const SkyModel model = make_model(p);
  const SkyModel sky = make_model(dark);
  constexpr std::uint32_t kLast = 5;
  constexpr int kHalf = 10;
  const Star* star =
      lone_star(model, {p.exposure_s / 2, kLast * p.interval_s + p.exposure_s / 2}, 16);
  ASSERT_NE(star, nullptr);

  const double reach = corner_reach(c.pole, p.width, p.height);
  const double per_frame = c.motion / reach;  // radians
  EXPECT_NEAR(model.rotation_per_frame(), per_frame, 1e-12);
  const double r0 = std::hypot(star->at.x - c.pole.x, star->at.y - c.pole.y);
  std::vector<Moment> seen;
  for (std::uint32_t f : {0u, kLast}) {
    // Expected centre: the frame-0 place turned counter-clockwise (as
    // displayed, y down) to the middle of the exposure.
    const double angle = per_frame * (f + p.exposure_s / (2 * p.interval_s));
    const double dx = star->at.x - c.pole.x;
    const double dy = star->at.y - c.pole.y;
    const double ex = c.pole.x + dx * std::cos(angle) + dy * std::sin(angle);
    const double ey = c.pole.y - dx * std::sin(angle) + dy * std::cos(angle);
    const Moment m = star_moment(model.render(f), sky.render(f), ex, ey, kHalf);
    EXPECT_NEAR(m.x, ex, 0.25) << "frame " << f;
    EXPECT_NEAR(m.y, ey, 0.25) << "frame " << f;
    seen.push_back(m);
  }
  // The centres keep their distance from the pole and advance by the stated
  // arc, counter-clockwise as displayed.
  const double ax = seen[0].x - c.pole.x, ay = seen[0].y - c.pole.y;
  const double bx = seen[1].x - c.pole.x, by = seen[1].y - c.pole.y;
  EXPECT_NEAR(std::hypot(bx, by), std::hypot(ax, ay), 0.3);
  const double turned = std::atan2(-(ax * by - ay * bx), ax * bx + ay * by);
  EXPECT_NEAR(turned * r0, kLast * per_frame * r0, 0.3);
  EXPECT_GT(turned, 0);

  // Blur: the star is longer along its motion than across it by the arc it
  // travels while exposed (a uniform trail of length L adds L²/12).
  const double blur = per_frame * r0 * p.exposure_s / p.interval_s;
  const Moment& m = seen[1];
  const double tx = -by / std::hypot(bx, by), ty = bx / std::hypot(bx, by);  // tangent
  const double along = m.xx * tx * tx + 2 * m.xy * tx * ty + m.yy * ty * ty;
  const double across = m.xx * ty * ty - 2 * m.xy * tx * ty + m.yy * tx * tx;
  EXPECT_NEAR(along - across, blur * blur / 12, 0.25 + 0.05 * blur * blur / 12);
}

INSTANTIATE_TEST_SUITE_P(Poles, StarMotion,
                         ::testing::Values(MotionCase{"centre", {320, 240}, 6},
                                           MotionCase{"near_corner", {20, 15}, 10},
                                           MotionCase{"above_frame", {320, -900}, 2},
                                           MotionCase{"far_left", {-3000, 200}, 8}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- spoilt frames ----------------------------------------------------------

// A still, noiseless, even sky, so a star's light is its render minus the
// same sky drawn without stars.
SkyParams still_sky() {
  SkyParams p;
  p.width = 400;
  p.height = 300;
  p.frames = 3;
  p.noise = NoisePreset::Raw;
  p.noise_scale = 0;
  p.edge_motion_px = 0;
  p.ground_fraction = 0;
  p.flat_sky = true;
  p.star_density = 300;
  return p;
}

Image16 starless(SkyParams p, std::uint32_t frame) {
  p.star_density = 0;
  return make_model(p).render(frame);
}

// Trees stand on the horizon: they cover sky and stars only where they
// stand, up to their height, and nothing without ground to stand on.
TEST(TreeLine, CoversTheSkyAboveTheHorizonUpToItsHeight) {
  SkyParams bare = still_sky();
  bare.ground_fraction = 0.25;
  bare.star_density = 3000;  // plenty of stars low over the ground
  SkyParams wooded = bare;
  wooded.tree_line = TreeLine{40, 20};
  const SkyModel without = make_model(bare);
  const SkyModel with = make_model(wooded);
  const double top = with.truth().ground_top;
  EXPECT_LT(top, without.truth().ground_top - 10);
  EXPECT_GE(top, without.truth().ground_top - 40);

  const Image16 a = without.render(1);
  const Image16 b = with.render(1);
  std::size_t covered = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    if (a.rgb[i] == b.rgb[i]) continue;
    ++covered;
    const std::size_t y = i / 3 / bare.width;
    ASSERT_GE(static_cast<double>(y), std::floor(top) - 1) << "sample " << i;
    ASSERT_LT(b.rgb[i], a.rgb[i]) << "sample " << i;  // the dark ground covers the sky
  }
  EXPECT_GT(covered, 3u * bare.width);  // a few rows' worth of trees

  SkyParams flat = bare;
  flat.ground_fraction = 0;
  SkyParams flat_wooded = flat;
  flat_wooded.tree_line = TreeLine{40, 20};
  EXPECT_EQ(make_model(flat_wooded).render(0).rgb, make_model(flat).render(0).rgb);

  SkyParams bad = wooded;
  bad.tree_line->height = 0;
  auto refused = SkyModel::make(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "tree height must be between 1 and 1000 (got 0)");
}

TEST(Upsets, EachChangesOnlyItsOwnFrameAndItsOwnProperty) {
  struct Case {
    const char* what;
    FrameUpset upset;
    std::optional<Bump> bump;
    double weight;            // share of the light that stays
    double dx, dy;            // centroid move
    double xx_gain, yy_gain;  // second moments, against the clean star's
  };
  const Case cases[] = {
      {"defocus keeps the light and widens the star", {1, 2, {}, 0, 0}, {}, 1, 0, 0, 4, 4},
      {"wind smears along its way, centred", {1, 1, {6, 0}, 0, 0}, {}, 1, 0, 0, 0, 0},
      {"a cloud swallows its share", {1, 1, {}, 0.6, 0}, {}, 0.4, 0, 0, 1, 1},
      {"a bump moves the stars from its frame on", {}, Bump{1, {7, -3}}, 1, 7, -3, 1, 1},
  };
  const SkyParams clean = still_sky();
  const SkyModel clean_model = make_model(clean);
  const Image16 sky = starless(clean, 1);
  const Star* star = lone_star(clean_model, {0}, 30);
  ASSERT_NE(star, nullptr);
  const Moment base = star_moment(clean_model.render(1), sky, star->at.x, star->at.y, 14);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SkyParams p = clean;
    if (c.bump) {
      p.bumps = {*c.bump};
    } else {
      p.upsets = {c.upset};
    }
    const SkyModel model = make_model(p);
    EXPECT_EQ(model.render(0).rgb, clean_model.render(0).rgb) << "an earlier frame changed";
    const Moment m =
        star_moment(model.render(1), starless(p, 1), star->at.x + c.dx, star->at.y + c.dy, 14);
    EXPECT_NEAR(m.weight / base.weight, c.weight, 0.02);
    EXPECT_NEAR(m.x - base.x, c.dx, 0.02);
    EXPECT_NEAR(m.y - base.y, c.dy, 0.02);
    if (c.upset.wind.x != 0) {
      // A 6 px smear drawn as 19 evenly spaced copies (0.35 px apart at
      // most): variance 36 / 12 × (19 + 1) / (19 − 1).
      EXPECT_NEAR(m.xx - base.xx, 3.0 * 20.0 / 18.0, 0.05);
      EXPECT_NEAR(m.yy, base.yy, 0.05);
    } else {
      EXPECT_NEAR(m.xx / base.xx, c.xx_gain, 0.1 * c.xx_gain);
      EXPECT_NEAR(m.yy / base.yy, c.yy_gain, 0.1 * c.yy_gain);
    }
  }
}

TEST(Upsets, SkyLevelsFollowDawnAndCloudGlow) {
  SkyParams p = still_sky();
  p.star_density = 0;
  const std::uint16_t level = make_model(p).render(0).rgb[1];  // green, flat everywhere
  struct Case {
    const char* what;
    double dawn;
    double glow;
    std::uint32_t frame;
    double expected;
  };
  const Case cases[] = {
      {"flat sky", 0, 0, 2, double(level)},
      {"dawn brightens by its share per frame", 0.1, 0, 2, level * 1.2},
      {"a lit cloud adds its glow", 0, 500, 1, level + 500 * 0.93},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SkyParams q = p;
    q.dawn = c.dawn;
    if (c.glow > 0) q.upsets = {{c.frame, 1, {}, 0, c.glow}};
    const Image16 image = make_model(q).render(c.frame);
    for (std::size_t i = 1; i < image.rgb.size(); i += 3) {
      ASSERT_NEAR(image.rgb[i], c.expected, 1.0) << "pixel " << i / 3;
    }
  }
}

TEST(Upsets, DefaultsChangeNoSampleAndFaultsAreNamed) {
  SkyParams p = busy_scene(NoisePreset::Raw);
  const std::vector<std::uint16_t> plain = make_model(p).render(1).rgb;
  p.upsets = {{1, 1, {}, 0, 0}};
  p.bumps = {{1, {0, 0}}};
  EXPECT_EQ(make_model(p).render(1).rgb, plain);

  struct Case {
    std::vector<FrameUpset> upsets;
    std::vector<Bump> bumps;
    double dawn;
    const char* error;
  };
  const Case cases[] = {
      {{{3, 1, {}, 0, 0}}, {}, 0, "upset 0: frames 3-3 do not lie inside the series of 3 frames"},
      {{{0, 0.1, {}, 0, 0}}, {}, 0, "upset 0 defocus must be between 0.25 and 8 (got 0.1)"},
      {{{0, 1, {}, 1.5, 0}}, {}, 0, "upset 0 cloud must be between 0 and 1 (got 1.5)"},
      {{{0, 1, {200, 0}, 0, 0}}, {}, 0, "upset 0 wind x must be between -100 and 100 (got 200)"},
      {{{1, 1, {}, 0, 0}, {1, 2, {}, 0, 0}}, {}, 0, "upset 1: its frame has an upset already"},
      {{}, {{5, {1, 1}}}, 0, "bump 0: frames 5-5 do not lie inside the series of 3 frames"},
      {{}, {}, 2, "dawn must be between 0 and 1 (got 2)"},
  };
  for (const Case& c : cases) {
    SkyParams q = busy_scene(NoisePreset::Raw);
    q.upsets = c.upsets;
    q.bumps = c.bumps;
    q.dawn = c.dawn;
    auto model = SkyModel::make(q);
    ASSERT_FALSE(model.ok()) << c.error;
    EXPECT_EQ(model.error(), c.error);
  }
}

}  // namespace render_tests
}  // namespace lumivane::tools::skygen
