// The scene options of the quality sweep: each changes the frame where it
// says and nowhere else, and the truth says what it did.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tools/skygen/skygen.hpp"
#include "tools/skygen/sweep.hpp"
#include "tools/skygen/tests/sky_test_support.hpp"
#include "tools/skygen/truth.hpp"

namespace lumivane::tools::skygen {
namespace scene_options_tests {

using testing::make_model;

// Renders a small sky with and without one scene option and checks which pixels moved, then checks
// levels, truth conditions and the sweep's scenes. All but the sweep test start from these
// parameters and change a copy, so the fixed seed keeps everything but the option equal between
// two models. The table gives each option a setter and a predicate for the pixels it may touch,
// and the comparison loop counts changes inside and outside that reach.
SkyParams small_sky() {
  SkyParams p;
  p.width = 320;
  p.height = 200;
  p.frames = 4;
  p.seed = 77;
  p.ground_fraction = 0.2;
  return p;
}

// Whether pixel (x, y) of frame `frame` is allowed to differ.
using Reach =
    std::function<bool(const SkyModel&, std::uint32_t frame, std::uint32_t x, std::uint32_t y)>;

// One option under test. The predicate is only a limit on where changes may fall; changes_frame_0
// states whether frame 0 must change or must stay identical, and is checked in both directions.
struct Case {
  const char* name;
  std::function<void(SkyParams&)> set;
  Reach may_change;
  bool changes_frame_0;
};

// Allows one row above the ground's top edge: with the ground starting at row 160, row 159 may
// change too.
bool below_ground(const SkyModel& m, std::uint32_t y) { return y + 1 >= m.truth().ground_top; }

const Case kCases[] = {
    {"headlights light the ground only, in their frames",
     [](SkyParams& p) {
       p.headlights.push_back({{1, 2}, 100.0, 9000, 150});
     },
     [](const SkyModel& m, std::uint32_t f, std::uint32_t, std::uint32_t y) {
       return f >= 1 && f <= 2 && below_ground(m, y);
     },
     false},
    {"a cloud bank changes its frames around its centre only",
     [](SkyParams& p) {
       p.cloud_banks.push_back({{80, 60}, {160, 60}, {0, 2}, 60, 30, 0.7, 1500});
     },
     [](const SkyModel&, std::uint32_t f, std::uint32_t x, std::uint32_t y) {
       // The centre moves from x = 80 to 160 over frames 0 to 2, which is 40 px a frame. The limit
       // of 1.4 instead of 1 stretches the ellipse by about 1.18: in frame 1, centred on 120, x =
       // 190 on the middle row may change and x = 191 may not.
       const double cx = 80 + 40.0 * f;
       const double dx = (x - cx) / 60, dy = (y - 60.0) / 30;
       return f <= 2 && dx * dx + dy * dy < 1.4;
     },
     true},
    {"a strobe's steady light lies on its path",
     [](SkyParams& p) {
       p.strobes.push_back({{20, 40}, {300, 60}, {1, 2}, 8, 2, 20000, 800, 2});
     },
     [](const SkyModel&, std::uint32_t f, std::uint32_t, std::uint32_t y) {
       // The path runs from row 40 to row 60; 5 px are added on each side for the light's own
       // size. Columns are left free.
       return f >= 1 && f <= 2 && y >= 35 && y <= 65;
     },
     false},
    {"swaying tree tops change nothing but the trees' rows",
     [](SkyParams& p) {
       p.tree_line = TreeLine{30, 20, 0.2, 3};
     },
     [](const SkyModel& m, std::uint32_t, std::uint32_t, std::uint32_t y) {
       // The ground's top is read from the model that has the trees, not from the plain one, with
       // two rows of margin above it.
       return y + 2 >= m.truth().ground_top;
     },
     true},
};

// Against the same sky without the option: which pixels changed, and
// whether any changed outside the option's reach.
TEST(SceneOptions, EachChangesTheFrameWhereItSaysAndNowhereElse) {
  const SkyModel plain = make_model(small_sky());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SkyParams p = small_sky();
    c.set(p);
    const SkyModel with = make_model(p);
    std::uint64_t changed = 0, changed_in_0 = 0, outside = 0;
    for (std::uint32_t f = 0; f < p.frames; ++f) {
      const std::vector<std::uint16_t> a = plain.render(f).rgb;
      const std::vector<std::uint16_t> b = with.render(f).rgb;
      for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.width; ++x) {
          const std::size_t i = (std::size_t{y} * p.width + x) * 3;
          // A pixel counts once, and a difference in any one of its three samples is enough.
          if (a[i] == b[i] && a[i + 1] == b[i + 1] && a[i + 2] == b[i + 2]) continue;
          ++changed;
          if (f == 0) ++changed_in_0;
          if (!c.may_change(with, f, x, y)) ++outside;
        }
      }
    }
    EXPECT_GT(changed, 100u);
    EXPECT_EQ(outside, 0u);
    EXPECT_EQ(changed_in_0 > 0, c.changes_frame_0);
  }
}

// The dark 8-bit sky sits at 6 to 8 of 255 and a cloud bank dims the stars
// under it while brightening its sky.
TEST(SceneOptions, SkyLevelAndCloudBankSetTheLevelsTheySay) {
  // Ground, random stars and noise are switched off so that a sample shows the sky level alone.
  // The same parameters then gain a star and after it a bank, so each picture differs from the one
  // before by one thing.
  SkyParams p = small_sky();
  p.ground_fraction = 0;
  p.star_density = 0;
  p.noise_scale = 0;
  p.flat_sky = true;
  p.sky_level = SkyLevel{1550, 2050};
  const Image16 dark = make_model(p).render(0);
  for (std::uint16_t s : dark.rgb) {
    // Dividing by 257 gives the 8-bit level: 1550 becomes 6 and 2050 becomes 7. The bounds leave
    // one step of room on either side.
    ASSERT_GE(s / 257, 5);
    ASSERT_LE(s / 257, 8);
  }
  p.placed_stars.push_back({{160, 100}, 0, 30000});
  const Image16 star = make_model(p).render(0);
  p.cloud_banks.push_back({{160, 100}, {160, 100}, {0, 0}, 80, 60, 0.7, 1500});
  const Image16 veiled = make_model(p).render(0);
  const auto at = [](std::uint32_t x, std::uint32_t y) {
    return (std::size_t{y} * 320 + x) * 3 + 1;
  };
  EXPECT_GT(veiled.rgb[at(190, 100)], star.rgb[at(190, 100)]);  // the sky brightened
  // Subtracts the sky 20 px beside the star, because the bank lifts the sky under both pixels and
  // would otherwise hide how much the star lost.
  const auto rise = [&](const Image16& i) { return i.rgb[at(160, 100)] - i.rgb[at(180, 100)]; };
  EXPECT_LT(rise(veiled), 0.6 * rise(star));  // the star dimmed
}

TEST(SceneOptions, TheTruthSaysWhatSpoilsEachFrameAndReadsBack) {
  SkyParams p = small_sky();
  p.upsets.push_back({1, 1.8, {}, 0, 0});
  p.upsets.push_back({2, 1, {5, 0}, 0.5, 1000});
  p.headlights.push_back({{3, 3}, std::nullopt, 9000, 150});
  p.cloud_banks.push_back({{160, 60}, {160, 60}, {3, 3}, 80, 40, 0.7, 1500});
  const SkyModel model = make_model(p);
  const SeriesTruth& t = model.truth();
  EXPECT_FALSE(t.frames[0].conditions.any());
  EXPECT_EQ(t.frames[1].conditions.spoilt, std::vector<std::string>{"focus"});
  // The list is compared in order, so wind has to come before cloud.
  EXPECT_EQ(t.frames[2].conditions.spoilt, (std::vector<std::string>{"wind", "cloud"}));
  // Headlights and a passing bank are recorded in fields of their own and do not make a frame
  // count as spoilt.
  EXPECT_TRUE(t.frames[3].conditions.spoilt.empty());
  EXPECT_TRUE(t.frames[3].conditions.headlights);
  EXPECT_GT(t.frames[3].conditions.cloud_bank, 0.05);
  EXPECT_LT(t.frames[3].conditions.cloud_bank, 0.6);
  auto read = read_truth_json(truth_json(t, {}));
  ASSERT_TRUE(read.ok()) << read.error();
  for (std::size_t f = 0; f < t.frames.size(); ++f) {
    EXPECT_EQ(read->truth.frames[f].conditions.spoilt, t.frames[f].conditions.spoilt);
    EXPECT_EQ(read->truth.frames[f].conditions.headlights, t.frames[f].conditions.headlights);
  }
}

// Every sweep scene is a valid sky whose objects lie in the frame's sky,
// clear of the ground, whatever the seed.
TEST(SweepScenes, EveryStratumMakesAValidSceneWithItsObjectsInTheSky) {
  for (std::string_view h : sweep_horizons()) {
    for (std::string_view s : sweep_skies()) {
      for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        const auto scene = sweep_scene(sweep_sizes().front(), h, s, seed);
        ASSERT_TRUE(scene.has_value()) << h << " " << s;
        SCOPED_TRACE(scene->name);
        auto model = SkyModel::make(scene->sky);
        ASSERT_TRUE(model.ok()) << model.error();
        // The scene describes its trails and strobes in lists beside the sky's own, which must
        // have the same number of entries.
        ASSERT_EQ(scene->trails.size(), scene->sky.trails.size());
        ASSERT_EQ(scene->strobes.size(), scene->sky.strobes.size());
        const double ground = model->truth().ground_top;
        for (const FrameTruth& f : model->truth().frames) {
          for (const TruthSegment& piece : f.segments) {
            // Meteors are exempt from the bounds; trails and strobe chains must stay between row 0
            // and the ground.
            if (piece.kind == ObjectKind::Meteor) continue;
            EXPECT_LT(std::max(piece.y1, piece.y2), ground);
            EXPECT_GE(std::min(piece.y1, piece.y2), 0);
          }
        }
      }
    }
  }
  EXPECT_FALSE(sweep_scene(sweep_sizes().front(), "sea", "dark", 1).has_value());
}

}  // namespace scene_options_tests
}  // namespace lumivane::tools::skygen
