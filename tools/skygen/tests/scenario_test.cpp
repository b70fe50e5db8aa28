// The fixed test scenes: each renders, its truth shows the situation its name
// promises, the series without trails differs from it only under the trails,
// and the command line writes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/support/nlohmann_json.hpp"
#include "tools/skygen/scenarios.hpp"
#include "tools/skygen/tests/sky_test_support.hpp"
#include "tools/skygen/truth_score.hpp"

namespace lumivane::tools::skygen {
namespace scenario_tests {

using testing::make_model;

// Builds the sky of each named preset and holds its truth, its rendered samples and the skygen
// program's output against the situation wanted. The first test runs a table that pairs a preset
// with a check function; the later ones render chosen frames, some beside a copy made by
// without_trails. Those two series must agree sample for sample away from the trails, so the
// geometry helpers turn truth pieces into distances that say whether a pixel or a star lies on
// one. A name that is unknown here fails the test without stopping it and yields a default
// scenario.
Scenario preset(std::string_view name) {
  auto s = scenario_preset(name);
  EXPECT_TRUE(s.has_value()) << name;
  return s.value_or(Scenario{});
}

// Frames whose truth holds a piece of `kind` reaching at least `min_peak`.
std::set<std::uint32_t> frames_with(const SeriesTruth& t, ObjectKind kind, double min_peak = 0) {
  // The set keeps a frame once however many of its pieces match. Callers compare it whole, so a
  // frame too many fails as surely as a missing one.
  std::set<std::uint32_t> out;
  for (std::uint32_t f = 0; f < t.frames.size(); ++f) {
    for (const TruthSegment& s : t.frames[f].segments) {
      // The brighter end decides: a piece fading from 6000 to 0 still counts at a threshold of
      // 3000.
      if (s.kind == kind && std::max(s.peak1, s.peak2) >= min_peak) out.insert(f);
    }
  }
  return out;
}

// Both ends belong to the set: span(2, 4) is {2, 3, 4}.
std::set<std::uint32_t> span(std::uint32_t first, std::uint32_t last) {
  std::set<std::uint32_t> out;
  for (std::uint32_t f = first; f <= last; ++f) out.insert(f);
  return out;
}

// Counts pieces in the frames only. Points and the fixed lines in statics are left out, so a scene
// with static lines can still expect 0.
std::size_t pieces(const SeriesTruth& t) {
  std::size_t n = 0;
  for (const FrameTruth& f : t.frames) n += f.segments.size();
  return n;
}

double length(const TruthSegment& s) { return std::hypot(s.x2 - s.x1, s.y2 - s.y1); }

// Distance of a point from the infinite line through a piece.
double off_line(const TruthSegment& s, double x, double y) {
  // The cross product is the area spanned by the piece and the vector to the point; divided by the
  // length it leaves the height, which is the distance. The piece needs a length above zero.
  return std::abs((s.x2 - s.x1) * (y - s.y1) - (s.y2 - s.y1) * (x - s.x1)) / length(s);
}

// Distance of a point from a piece's centre line.
double distance_to(const TruthSegment& s, double x, double y) {
  const double ux = s.x2 - s.x1, uy = s.y2 - s.y1;
  const double len2 = ux * ux + uy * uy;
  // Clamping measures a point past an end to that end: for a piece from (0, 0) to (10, 0), the
  // point (13, 4) gives t = 1 and distance 5. A piece of zero length acts as a point instead of
  // dividing by zero.
  const double t = len2 > 0 ? std::clamp(((x - s.x1) * ux + (y - s.y1) * uy) / len2, 0.0, 1.0) : 0;
  return std::hypot(x - (s.x1 + t * ux), y - (s.y1 + t * uy));
}

void quiet_sky(const SeriesTruth& t) {
  EXPECT_EQ(pieces(t), 0u);
  for (const FrameTruth& f : t.frames) EXPECT_TRUE(f.points.empty());
}

void satellite(const SeriesTruth& t) {
  EXPECT_EQ(frames_with(t, ObjectKind::Trail, 3000), span(2, 9)) << "bright in 8 frames";
  EXPECT_EQ(frames_with(t, ObjectKind::Trail), span(0, 11)) << "with faint ends";
  for (std::uint32_t f : {0u, 1u, 10u, 11u}) {
    // The count guards the read of the first piece. A failed ASSERT leaves only this check
    // function; the table's loop goes on with the next preset.
    ASSERT_EQ(t.frames[f].segments.size(), 1u);
    EXPECT_LT(t.frames[f].segments[0].peak1, 3000) << "frame " << f;
  }
}

void aircraft(const SeriesTruth& t) {
  EXPECT_EQ(frames_with(t, ObjectKind::Strobe), span(2, 4));
  EXPECT_EQ(frames_with(t, ObjectKind::Trail, 3000), span(2, 4));
  for (std::uint32_t f = 2; f <= 4; ++f) {
    SCOPED_TRACE(f);
    const FrameTruth& ft = t.frames[f];
    const auto chain = std::find_if(ft.segments.begin(), ft.segments.end(),
                                    [](const auto& s) { return s.kind == ObjectKind::Strobe; });
    const auto line = std::find_if(ft.segments.begin(), ft.segments.end(),
                                   [](const auto& s) { return s.kind == ObjectKind::Trail; });
    ASSERT_TRUE(chain != ft.segments.end() && line != ft.segments.end());
    EXPECT_GE(ft.points.size(), 8u) << "enough dots for a chain";
    EXPECT_GE(length(*chain), 250) << "over a chain's span";
    // Measured at both ends, so a line that starts 6 px from the chain and drifts nearer or
    // farther fails.
    EXPECT_NEAR(off_line(*chain, line->x1, line->y1), 6, 0.01);
    EXPECT_NEAR(off_line(*chain, line->x2, line->y2), 6, 0.01);
  }
}

void gap(const SeriesTruth& t) {
  std::set<std::uint32_t> bright = span(1, 8);
  bright.erase(5);
  EXPECT_EQ(frames_with(t, ObjectKind::Trail, 3000), bright);
  ASSERT_EQ(t.frames[5].segments.size(), 1u) << "the truth still says where it passed";
  EXPECT_LT(t.frames[5].segments[0].peak1, 100);
}

void beacons(const SeriesTruth& t) {
  // The answer is indexed by a beacon's object number, the same number the loop below uses to pick
  // lights 0 and 2.
  EXPECT_EQ(moving_beacons(t), (std::vector<bool>{true, true, false, false}))
      << "two aircraft, a tower light and a red star";
  std::set<std::uint32_t> lit0, tower;
  for (std::uint32_t f = 0; f < t.frames.size(); ++f) {
    for (const TruthPoint& p : t.frames[f].points) {
      if (p.object == 0) lit0.insert(f);
      if (p.object == 2) tower.insert(f);
    }
  }
  EXPECT_EQ(lit0, (std::set<std::uint32_t>{1, 2, 4, 5, 7, 8})) << "every third flash missing";
  EXPECT_EQ(tower, (std::set<std::uint32_t>{0, 2, 4, 6, 8})) << "blinking";
}

void scene(const SeriesTruth& t) {
  EXPECT_EQ(pieces(t), 0u);
  ASSERT_EQ(t.statics.segments.size(), 12u);
  for (std::size_t i = 1; i < t.statics.segments.size(); ++i) {
    EXPECT_NEAR(t.statics.segments[i].x1, t.statics.segments[i - 1].x2, 1e-3) << "connected";
    EXPECT_NEAR(t.statics.segments[i].y1, t.statics.segments[i - 1].y2, 1e-3) << "connected";
  }
  // Rows count downward, and piece 6 of 12 begins halfway along the line, so the middle hangs 30
  // px below the start.
  EXPECT_EQ(t.statics.segments[6].y1 - t.statics.segments[0].y1, 30) << "sagging";
  EXPECT_EQ(t.statics.points.size(), 4u) << "steady foreground lights";
  for (std::uint32_t f = 0; f < t.frames.size(); ++f) {
    EXPECT_EQ(t.frames[f].points.size(), f % 2 == 0 ? 1u : 0u) << "the window, frame " << f;
  }
}

void meteor(const SeriesTruth& t) {
  EXPECT_EQ(frames_with(t, ObjectKind::Meteor, 3000), std::set<std::uint32_t>{4});
  // The set above would merge two pieces in frame 4 and miss a faint one elsewhere; the total
  // rules out both.
  EXPECT_EQ(pieces(t), 1u);
}

TEST(Scenarios, EachTruthShowsItsSituation) {
  struct Case {
    std::string_view name;
    std::function<void(const SeriesTruth&)> check;
  };
  // The order must be that of scenario_names(), as the comparison after the loop requires. Three
  // presets share quiet_sky because they differ in the picture and not in the truth.
  const Case cases[] = {{"quiet", quiet_sky},
                        {"quiet-jpeg8", quiet_sky},
                        {"satellite", satellite},
                        {"aircraft", aircraft},
                        {"gap", gap},
                        {"beacons", beacons},
                        {"scene", scene},
                        {"meteor", meteor},
                        {"dawn", quiet_sky}};
  std::vector<std::string_view> named;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    named.push_back(c.name);
    const Scenario s = preset(c.name);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.sky.width, 960u);
    EXPECT_EQ(s.sky.height, 640u);
    const SkyModel model = make_model(s.sky);
    c.check(model.truth());
  }
  // Compares length and order as well as names, so a preset added to scenario_names() without a
  // case here fails.
  EXPECT_TRUE(
      std::equal(named.begin(), named.end(), scenario_names().begin(), scenario_names().end()));
  EXPECT_FALSE(scenario_preset("Quiet").has_value());
}

TEST(Scenarios, JpegQuietIsTheQuietSkyWithTheCameraLook) {
  const Scenario raw = preset("quiet");
  const Scenario jpeg = preset("quiet-jpeg8");
  EXPECT_EQ(raw.sky.noise, NoisePreset::Raw);
  EXPECT_EQ(raw.format, FileFormat::Tiff16);
  EXPECT_EQ(jpeg.sky.noise, NoisePreset::Jpeg);
  EXPECT_EQ(jpeg.format, FileFormat::Jpeg);
  EXPECT_EQ(jpeg.sky.seed, raw.sky.seed);
  EXPECT_EQ(jpeg.sky.frames, raw.sky.frames);
  const Image16 image = make_model(jpeg.sky).render(0);
  // Widening an 8-bit value to 16 bits multiplies it by 257: 7 becomes 1799 and 255 becomes 65535.
  // Any remainder means a sample between the 8-bit steps.
  EXPECT_TRUE(std::all_of(image.rgb.begin(), image.rgb.end(), [](std::uint16_t v) {
    return v % 257 == 0;
  })) << "samples on 8-bit steps";
}

TEST(Scenarios, DawnBrightensTheSky) {
  const SkyModel model = make_model(preset("dawn").sky);
  const Image16 first = model.render(0);
  const Image16 last = model.render(model.params().frames - 1);
  const std::size_t sky = (100 * first.width + 480) * 3;  // a pixel high in the sky
  EXPECT_GT(last.rgb[sky + 1], first.rgb[sky + 1] * 1.5);
}

TEST(Scenarios, ABlinkingLightIsDrawnInTheFramesItsTruthLists) {
  const SkyModel model = make_model(preset("scene").sky);
  const Image16 lit = model.render(0);
  const Image16 dark = model.render(1);
  ASSERT_EQ(model.truth().frames[0].points.size(), 1u);
  const TruthPoint& window = model.truth().frames[0].points[0];
  const std::size_t i = (std::size_t(window.y) * lit.width + std::size_t(window.x)) * 3;
  // The sum is an int, so adding 20000 to a bright sample cannot wrap at 65535.
  EXPECT_GT(lit.rgb[i], dark.rgb[i] + 20000);
}

// Without trails every pixel away from the trails' bands keeps its sample,
// and under them the light is gone.
TEST(Scenarios, WithoutTrailsDiffersOnlyUnderTheTrails) {
  for (std::string_view name : {"satellite", "aircraft", "beacons", "meteor"}) {
    SCOPED_TRACE(std::string(name));
    const Scenario s = preset(name);
    const SkyModel with = make_model(s.sky);
    // Everything random must come out the same in both models, or the exact comparison below would
    // find changed pixels all over the frame.
    const SkyModel without = make_model(without_trails(s.sky));
    EXPECT_EQ(pieces(without.truth()), 0u);
    EXPECT_EQ(without.truth().statics.segments.size(), with.truth().statics.segments.size());
    // Frame 4 also lies within the satellite's bright frames 2 to 9 and the aircraft's 2 to 4, so
    // one number serves all four presets.
    const std::uint32_t f = 4;  // the meteor's frame, and the tower light is lit
    const Image16 a = with.render(f);
    const Image16 b = without.render(f);
    const FrameTruth& truth = with.truth().frames[f];
    std::size_t differ = 0;
    for (std::uint32_t y = 0; y < a.height; ++y) {
      for (std::uint32_t x = 0; x < a.width; ++x) {
        const std::size_t i = (std::size_t{y} * a.width + x) * 3;
        if (std::equal(&a.rgb[i], &a.rgb[i] + 3, &b.rgb[i])) continue;
        ++differ;
        bool near = false;
        for (const TruthSegment& t : truth.segments) {
          // Half the width reaches to each side of the centre line, with 1 px of tolerance: a
          // piece 4 px wide allows changes up to 3 px away.
          near = near || distance_to(t, x, y) <= t.width * 0.5 + 1;
        }
        for (const TruthPoint& p : truth.points) {
          near = near || std::hypot(p.x - x, p.y - y) <= p.radius + 1;
        }
        if (!near) ADD_FAILURE() << "pixel " << x << "," << y << " changed away from the trails";
        // Leaves the whole test at the first stray pixel, remaining presets included, so that a
        // change everywhere does not report up to 614400 pixels.
        if (!near) return;
      }
    }
    EXPECT_GT(differ, 50u) << "the trails were drawn";
    // An aircraft's flash is gone; a light of the scene that barely moves
    // (the tower, the slow red star) stays, as it would in a cleaned stack.
    const std::vector<bool> moving = moving_beacons(with.truth());
    for (const TruthPoint& p : truth.points) {
      const std::size_t i =
          (std::size_t(std::lround(p.y)) * a.width + std::size_t(std::lround(p.x))) * 3;
      // The kind is tested first because only a beacon's object number indexes this list, and at()
      // throws for a number past its end.
      const bool stays = p.kind == ObjectKind::Beacon && !moving.at(p.object);
      if (stays) {
        EXPECT_EQ(a.rgb[i], b.rgb[i]) << "the scene light at " << p.x << "," << p.y << " stays";
      } else {
        EXPECT_GT(a.rgb[i], b.rgb[i] + 5000) << "a flash at " << p.x << "," << p.y << " is seen";
      }
    }
  }
}

// Stars placed on a trail's path cross it in the frames it is drawn, and
// stay when the trails are left out: the trail-free series holds their arcs.
TEST(Scenarios, CrossingStarsLieOnTheTrailAndOutliveIt) {
  Scenario s = preset("satellite");
  const std::vector<PlacedStar> placed = stars_crossing_trails(s.sky, 5, 30000);
  ASSERT_EQ(placed.size(), 5u * s.sky.trails.size());
  // Set before both models are made, so without_trails has to carry the stars over into the
  // second.
  s.sky.placed_stars = placed;
  const SkyModel with = make_model(s.sky);
  const SkyModel without = make_model(without_trails(s.sky));
  EXPECT_EQ(without.params().placed_stars.size(), placed.size());
  for (const PlacedStar& star : placed) {
    // Dropping the fraction gives the frame whose interval holds the star's moment: with 10 s
    // between frames, 47 s falls in frame 4.
    const auto f = static_cast<std::uint32_t>(star.seconds / s.sky.interval_s);
    SCOPED_TRACE(::testing::Message() << "frame " << f << " at " << star.at.x << "," << star.at.y);
    // Starts far beyond the frame's size, so a frame without pieces fails the check below.
    double nearest = 1e9;
    for (const TruthSegment& t : with.truth().frames[f].segments) {
      nearest = std::min(nearest, distance_to(t, star.at.x, star.at.y));
    }
    EXPECT_LT(nearest, 1.0) << "on the trail of its frame";
    // Drawn where it was put in both series, its light far above the sky.
    const Image16 a = without.render(f);
    const std::size_t i =
        (std::size_t(std::lround(star.at.y)) * a.width + std::size_t(std::lround(star.at.x))) * 3;
    EXPECT_GT(a.rgb[i], 10000u);
  }
}

TEST(Scenarios, CommandLineWritesAPresetWithAndWithoutTrails) {
  using testing::run_skygen;
  using testing::scratch_path;
  const auto with = scratch_path("preset_with");
  const auto without = scratch_path("preset_without");
  // Five frames, 0 to 4, still hold the aircraft's whole pass through frames 2 to 4.
  auto run = run_skygen("--preset aircraft --frames 5 --out " + with.string());
  ASSERT_EQ(run.status, 0) << run.output;
  run = run_skygen("--preset aircraft --frames 5 --no-trails --out " + without.string());
  ASSERT_EQ(run.status, 0) << run.output;
  for (const auto& dir : {with, without}) {
    std::ifstream in(dir / "truth.json");
    const auto doc = nlohmann::json::parse(in);
    EXPECT_EQ(doc["width"], 960);
    EXPECT_EQ(doc["frame_count"], 5);
    EXPECT_EQ(doc["capture"]["format"], "tiff16");
    EXPECT_EQ(doc["frames"][3]["file"], "frame_0003.tif");
    // Frame 3 lies inside the pass, where the strobe chain and the steady line make two pieces.
    EXPECT_EQ(doc["frames"][3]["segments"].size(), dir == with ? 2u : 0u);
  }
  run = run_skygen("--preset nowhere --out " + without.string());
  EXPECT_EQ(run.status, 2);
  // run_skygen joins standard error to the output, so the message is found whichever stream
  // carries it.
  EXPECT_NE(run.output.find("unknown preset \"nowhere\""), std::string::npos) << run.output;
}

}  // namespace scenario_tests
}  // namespace lumivane::tools::skygen
