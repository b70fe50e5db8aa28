// Ground truth: every listed segment and point is lit in its frame and
// nothing of the object lies outside it; timing, gaps, fades, beacon skips and
// hot pixels are where the truth says.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "core/support/nlohmann_json.hpp"
#include "tools/skygen/skygen.hpp"
#include "tools/skygen/tests/sky_test_support.hpp"
#include "tools/skygen/truth.hpp"

namespace lumivane::tools::skygen {
namespace truth_tests {

using testing::make_model;

// Renders one small scene with its objects and again as bare sky, then checks the ground truth of
// the model against the difference. The TruthScene fixture builds both models once, and its tests
// take positions from truth() and read pixels through Difference or straight from a render. Probes
// expected to be dark pass through near_other where another object could light them. The first
// three trails share one line but lie in frames 1, 2 and 0, so they never overlap. Tests address
// trails by their index in this list, so inserting one before the end would shift what they check.
SkyParams scene() {
  SkyParams p;
  p.width = 480;
  p.height = 320;
  p.frames = 4;
  p.seed = 11;
  p.noise = NoisePreset::Jpeg;
  p.hot_pixels = 6;
  p.flicker_pixels = 4;
  p.trails.push_back({{20, 30}, {220, 40}, {1, 1}, 4, 20000, 1, 0, 15});    // plain
  p.trails.push_back({{20, 30}, {220, 40}, {2, 2}, 4, 20000, 0.2, 0, 15});  // fading
  p.trails.push_back({{20, 30}, {220, 40}, {0, 0}, 4, 20000, 1, 2, 20});    // gapped
  p.trails.push_back({{250, 20}, {460, 150}, {1, 3}, 5, 25000, 1, 0, 15});  // over three frames
  p.strobes.push_back({{20, 120}, {220, 100}, {0, 1}, 13, 2.5, 30000});
  p.beacons.push_back({{260, 190}, {440, 200}, {0, 3}, 4, 45000, 3});
  p.static_lines.push_back({{10, 180}, {230, 185}, 3, 15000});
  p.static_lights.push_back({{300, 100}, 3, 40000});
  p.meteors.push_back(2);
  return p;
}

// Takes its parameters by value, so the caller's scene stays whole. Size, seed and noise preset
// are left alone, because the subtraction only works if both models draw the same sky. An object
// list that is filled in the scene but not cleared here would cancel out in the difference and
// look unlit.
SkyParams without_objects(SkyParams p) {
  p.trails.clear();
  p.strobes.clear();
  p.beacons.clear();
  p.static_lines.clear();
  p.static_lights.clear();
  p.meteors.clear();
  p.hot_pixels = 0;
  p.flicker_pixels = 0;
  return p;
}

// What the objects add at a pixel: the render minus the same sky without
// them (same stars, same noise keys), summed over the channels. Positions
// round to the nearest pixel; outside the frame nothing is added.
struct Difference {
  // Held by reference: both images must outlive the Difference, so the tests keep them in named
  // locals.
  const Image16& with;
  const Image16& without;
  double at(double x, double y) const {
    const long px = std::lround(x);
    const long py = std::lround(y);
    // The check runs on signed values, before the casts below would turn -1 into a huge index.
    // Probes just past the border therefore count as dark.
    if (px < 0 || py < 0 || px >= long(with.width) || py >= long(with.height)) return 0;
    // Pixels are interleaved RGB, row by row: in a frame 480 wide, pixel (2, 1) starts at (480 +
    // 2) * 3 = 1446.
    const std::size_t i = (std::size_t(py) * with.width + std::size_t(px)) * 3;
    double sum = 0;
    for (int c = 0; c < 3; ++c) sum += double(with.rgb[i + c]) - double(without.rgb[i + c]);
    return sum;
  }
};

// Projects the point onto the segment and measures to the nearest place on it. For a segment from
// (0, 0) to (10, 0) and the point (13, 4), t is 1.3, clamped to 1, and the distance is hypot(3, 4)
// = 5.
double segment_distance(const TruthSegment& s, double x, double y) {
  const double ux = s.x2 - s.x1, uy = s.y2 - s.y1;
  const double len2 = ux * ux + uy * uy;
  // A segment of zero length would divide by zero; t = 0 makes it a plain distance to its one
  // point.
  double t = len2 > 0 ? ((x - s.x1) * ux + (y - s.y1) * uy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(x - (s.x1 + t * ux), y - (s.y1 + t * uy));
}

// Whether (x, y) lies on or next to a lit object of the frame other than
// `self` (dotted segments do not count: their dots are listed as points).
bool near_other(const FrameTruth& frame, const FrameTruth& statics, double x, double y,
                const TruthSegment* self = nullptr) {
  // Static features are lit in each frame but listed once, apart from the frames, so both lists
  // have to be searched.
  for (const FrameTruth* f : {&frame, &statics}) {
    for (const TruthSegment& s : f->segments) {
      // Identity is decided by address, so self must refer to the element inside the frame's own
      // list. A copy would match itself by distance and silence the check it was meant for.
      if (&s == self || s.dotted) continue;
      // The margin equals the one the segment test uses for its dark probes: a band 4 wide claims
      // everything within 3.5 pixels of its centre line.
      if (segment_distance(s, x, y) < s.width / 2 + 1.5) return true;
    }
    for (const TruthPoint& p : f->points) {
      if (std::hypot(p.x - x, p.y - y) < p.radius + 1.5) return true;
    }
  }
  return false;
}

constexpr double kLit = 1500;  // well above the 8-bit steps of the jpeg preset (3 × 257)

// Shares the two models between the tests, since googletest makes a new fixture object for each
// test but runs the suite setup once. The tests get const access only, so none can change what the
// next one sees.
class TruthScene : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = std::make_unique<SkyModel>(make_model(scene()));
    bare_ = std::make_unique<SkyModel>(make_model(without_objects(scene())));
  }
  // Frees the models when the suite ends instead of at static destruction; model() and bare() must
  // not be called after this.
  static void TearDownTestSuite() {
    model_.reset();
    bare_.reset();
  }
  static const SkyModel& model() { return *model_; }
  static const SkyModel& bare() { return *bare_; }

 private:
  static inline std::unique_ptr<SkyModel> model_;
  static inline std::unique_ptr<SkyModel> bare_;
};

TEST_F(TruthScene, SegmentsAreLitAlongTheirLengthAndDarkBeyondTheirBand) {
  const SeriesTruth& truth = model().truth();
  for (std::uint32_t f = 0; f < truth.frame_count; ++f) {
    const Image16 with = model().render(f);
    const Image16 without = bare().render(f);
    const Difference diff{with, without};
    const FrameTruth& frame = truth.frames[f];
    for (const TruthSegment& s : frame.segments) {
      SCOPED_TRACE(std::string(object_kind_name(s.kind)) + " " + std::to_string(s.object) +
                   " in frame " + std::to_string(f));
      if (s.dotted) continue;  // strobe chains: checked dot by dot below
      // Eleven samples, both ends included, so a piece drawn short of its stated end is noticed as
      // well as a hole in the middle.
      for (int i = 0; i <= 10; ++i) {
        const double x = s.x1 + (s.x2 - s.x1) * i / 10;
        const double y = s.y1 + (s.y2 - s.y1) * i / 10;
        EXPECT_GT(diff.at(x, y), kLit) << "at " << x << "," << y;
      }
      // The division below needs a segment with some length; (ux, uy) is its unit direction and
      // (-uy, ux) the normal.
      const double len = std::hypot(s.x2 - s.x1, s.y2 - s.y1);
      const double ux = (s.x2 - s.x1) / len, uy = (s.y2 - s.y1) / len;
      const double off = s.width / 2 + 1.5;
      const double mx = (s.x1 + s.x2) / 2, my = (s.y1 + s.y2) / 2;
      // Two probes beside the midpoint and one past each end. On the gapped trail, 4 wide, an end
      // probe lands 3.5 pixels into a gap of 20, so it also shows that the gap really is dark.
      const double outside[4][2] = {{mx - uy * off, my + ux * off},
                                    {mx + uy * off, my - ux * off},
                                    {s.x1 - ux * off, s.y1 - uy * off},
                                    {s.x2 + ux * off, s.y2 + uy * off}};
      for (const auto& [x, y] : outside) {
        if (near_other(frame, truth.statics, x, y, &s)) continue;
        // Exact zero is possible because stars and noise are the same in both renders; any other
        // value is light from an object.
        EXPECT_EQ(diff.at(x, y), 0) << "beyond the band at " << x << "," << y;
      }
    }
  }
}

TEST_F(TruthScene, StrobeDotsAreLitAndTheSpacesBetweenThemDark) {
  const SeriesTruth& truth = model().truth();
  std::size_t dots = 0;
  for (std::uint32_t f = 0; f < truth.frame_count; ++f) {
    const Image16 with = model().render(f);
    const Image16 without = bare().render(f);
    const Difference diff{with, without};
    // Collected per frame, in the order of the truth, because the midpoints below only make sense
    // between neighbouring flashes of one exposure.
    std::vector<TruthPoint> chain;
    for (const TruthPoint& p : truth.frames[f].points) {
      if (p.kind == ObjectKind::Strobe) chain.push_back(p);
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
      EXPECT_GT(diff.at(chain[i].x, chain[i].y), kLit) << "dot " << i << " of frame " << f;
      if (i == 0) continue;
      // With 12 steps over a path of 201 pixels, neighbours lie about 16.7 pixels apart, which
      // puts the midpoint more than 8 pixels from either dot.
      const double mx = (chain[i - 1].x + chain[i].x) / 2;
      const double my = (chain[i - 1].y + chain[i].y) / 2;
      if (!near_other(truth.frames[f], truth.statics, mx, my)) {
        EXPECT_EQ(diff.at(mx, my), 0);
      }
    }
    dots += chain.size();
    // The dotted segment runs from the first dot to the last.
    for (const TruthSegment& s : truth.frames[f].segments) {
      if (s.kind != ObjectKind::Strobe) continue;
      // Stops the test before front() and back() are called on an empty chain.
      ASSERT_GE(chain.size(), 2u);
      EXPECT_TRUE(s.dotted);
      EXPECT_EQ(s.x1, chain.front().x);
      EXPECT_EQ(s.y2, chain.back().y);
    }
  }
  // 13 flashes over the 41 s from the start of frame 0 to the end of frame 1:
  // the seventh, at 20.5 s, falls between the exposures and is not seen.
  EXPECT_EQ(dots, 12u);
}

TEST_F(TruthScene, TrailPiecesFollowTheExposureTimes) {
  // Kept in a named local because t refers into its trail list; a reference into a temporary would
  // dangle.
  const SkyParams p = scene();
  const Trail& t = p.trails[3];
  const double start = t.frames.first * p.interval_s;
  // The motion runs from the opening of the first exposure to the close of the last, pauses
  // between exposures included. For frames 1 to 3 that is two intervals plus one exposure.
  const double duration = t.frames.last * p.interval_s + p.exposure_s - start;
  for (std::uint32_t f = t.frames.first; f <= t.frames.last; ++f) {
    std::vector<TruthSegment> pieces;
    for (const TruthSegment& s : model().truth().frames[f].segments) {
      if (s.kind == ObjectKind::Trail && s.object == 3) pieces.push_back(s);
    }
    // This trail has no gaps of its own, so each exposure yields one unbroken piece.
    ASSERT_EQ(pieces.size(), 1u) << "frame " << f;
    // Shares of the whole motion at which this exposure opens and closes: s0 is 0 in frame 1 and
    // s1 is 1 in frame 3. The stretch between one frame's s1 and the next frame's s0 passes while
    // no exposure runs.
    const double s0 = (f * p.interval_s - start) / duration;
    const double s1 = (f * p.interval_s + p.exposure_s - start) / duration;
    EXPECT_NEAR(pieces[0].x1, t.from.x + (t.to.x - t.from.x) * s0, 1e-3);
    EXPECT_NEAR(pieces[0].y1, t.from.y + (t.to.y - t.from.y) * s0, 1e-3);
    EXPECT_NEAR(pieces[0].x2, t.from.x + (t.to.x - t.from.x) * s1, 1e-3);
    EXPECT_NEAR(pieces[0].y2, t.from.y + (t.to.y - t.from.y) * s1, 1e-3);
    EXPECT_EQ(pieces[0].width, t.width);
  }
  // Frame 0 comes before the trail's first frame, so no piece of it may appear there.
  EXPECT_TRUE(model().truth().frames[0].segments.empty() ||
              std::none_of(model().truth().frames[0].segments.begin(),
                           model().truth().frames[0].segments.end(),
                           [](const TruthSegment& s) { return s.object == 3; }));
}

TEST_F(TruthScene, GappedTrailComesInPiecesWithGapsOfTheStatedLength) {
  std::vector<TruthSegment> pieces;
  for (const TruthSegment& s : model().truth().frames[0].segments) {
    if (s.kind == ObjectKind::Trail && s.object == 2) pieces.push_back(s);
  }
  // A one-frame trail over the whole exposure: two gaps make three pieces.
  ASSERT_EQ(pieces.size(), 3u);
  // Measures from the end of one piece to the start of the next, which relies on the pieces being
  // listed in their order along the trail.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    EXPECT_NEAR(std::hypot(pieces[i].x1 - pieces[i - 1].x2, pieces[i].y1 - pieces[i - 1].y2), 20,
                1e-3);
  }
}

TEST_F(TruthScene, FadingTrailDimsTowardsItsEnd) {
  const Image16 with = model().render(2);
  const Image16 without = bare().render(2);
  const Difference diff{with, without};
  const SkyParams params = scene();
  const Trail& t = params.trails[1];
  // Sampled on pixel centres of the line, so both points see the same profile.
  const double early = diff.at(t.from.x + 20, t.from.y + 1);
  const double late = diff.at(t.from.x + 180, t.from.y + 9);
  // Linear fade from 1 to 0.2: 0.92 at 10 %, 0.28 at 90 %.
  EXPECT_NEAR(late / early, 0.28 / 0.92, 0.05);
}

TEST_F(TruthScene, BeaconFlashesAreRedSpotsExceptInSkippedFrames) {
  const SeriesTruth& truth = model().truth();
  std::set<std::uint32_t> lit;
  for (std::uint32_t f = 0; f < truth.frame_count; ++f) {
    // Uses the image itself, not a difference, because a flash has to be recognisable by colour
    // against the sky around it.
    const Image16 image = model().render(f);
    for (const TruthPoint& p : truth.frames[f].points) {
      if (p.kind != ObjectKind::Beacon) continue;
      lit.insert(f);
      // What the program takes for a flash: R − max(G, B) above 12000 on at
      // least 8 pixels.
      int red = 0;
      for (long y = std::lround(p.y - p.radius); y <= std::lround(p.y + p.radius); ++y) {
        for (long x = std::lround(p.x - p.radius); x <= std::lround(p.x + p.radius); ++x) {
          // There is no bounds check here: the beacon's path, between y 190 and 200 and x 260 and
          // 440, keeps the window well inside the 480 by 320 frame.
          const std::size_t i = (std::size_t(y) * image.width + std::size_t(x)) * 3;
          const int excess =
              int(image.rgb[i]) - std::max(int(image.rgb[i + 1]), int(image.rgb[i + 2]));
          if (excess > 12000) ++red;
        }
      }
      EXPECT_GE(red, 8) << "frame " << f;
    }
  }
  // skip=3 over frames 0-3 leaves out the third frame of the span.
  EXPECT_EQ(lit, (std::set<std::uint32_t>{0, 1, 3}));
}

TEST_F(TruthScene, MeteorAppearsInItsFrameOnlyAndInTheSky) {
  const SeriesTruth& truth = model().truth();
  for (std::uint32_t f = 0; f < truth.frame_count; ++f) {
    const auto meteors =
        std::count_if(truth.frames[f].segments.begin(), truth.frames[f].segments.end(),
                      [](const TruthSegment& s) { return s.kind == ObjectKind::Meteor; });
    EXPECT_EQ(meteors, f == 2 ? 1 : 0) << "frame " << f;
  }
  for (const TruthSegment& s : truth.frames[2].segments) {
    if (s.kind != ObjectKind::Meteor) continue;
    // Rows count downwards, so a smaller y is higher up. With both ends above the ground, the
    // straight line between them is too.
    for (double y : {s.y1, s.y2}) EXPECT_LT(y, truth.ground_top);
    for (double x : {s.x1, s.x2}) EXPECT_TRUE(x >= 0 && x < truth.width);
    EXPECT_GT(std::hypot(s.x2 - s.x1, s.y2 - s.y1), 20);
  }
}

TEST_F(TruthScene, StaticFeaturesAreLitInEveryFrame) {
  const SeriesTruth& truth = model().truth();
  // The sizes are asserted first because the loop reads element 0 of both lists.
  ASSERT_EQ(truth.statics.segments.size(), 1u);
  ASSERT_EQ(truth.statics.points.size(), 1u);
  for (std::uint32_t f = 0; f < truth.frame_count; ++f) {
    const Image16 with = model().render(f);
    const Image16 without = bare().render(f);
    const Difference diff{with, without};
    const TruthSegment& line = truth.statics.segments[0];
    EXPECT_GT(diff.at((line.x1 + line.x2) / 2, (line.y1 + line.y2) / 2), kLit) << "frame " << f;
    EXPECT_GT(diff.at(truth.statics.points[0].x, truth.statics.points[0].y), kLit) << "frame " << f;
  }
}

TEST_F(TruthScene, HotPixelsAreLitWhereTheTruthSays) {
  const SeriesTruth& truth = model().truth();
  ASSERT_EQ(truth.hot_pixels.size(), 6u);
  ASSERT_EQ(truth.flicker_pixels.size(), 4u);
  // Compares with a scene that still has its trails and lights, not with the bare sky, so that the
  // difference holds nothing but the hot and flickering pixels.
  SkyParams cold_params = scene();
  cold_params.hot_pixels = 0;
  cold_params.flicker_pixels = 0;
  const SkyModel cold = make_model(cold_params);
  bool some_dark = false;
  for (std::uint32_t f = 0; f < truth.frame_count; ++f) {
    const Image16 with = model().render(f);
    const Image16 without = cold.render(f);
    const Difference diff{with, without};
    for (const HotPixel& h : truth.hot_pixels) EXPECT_GT(diff.at(h.x, h.y), 10000) << "frame " << f;
    for (const HotPixel& h : truth.flicker_pixels) {
      const bool on = std::find(h.frames.begin(), h.frames.end(), f) != h.frames.end();
      some_dark = some_dark || !on;
      if (on) {
        EXPECT_GT(diff.at(h.x, h.y), 10000) << "frame " << f;
      } else {
        // An unlisted frame must show no trace of the flicker pixel, so the frame list is checked
        // in both directions.
        EXPECT_EQ(diff.at(h.x, h.y), 0) << "frame " << f;
      }
    }
  }
  // Without this the dark branch might never have run, if the pixels happened to flicker on in
  // every frame.
  EXPECT_TRUE(some_dark);
}

TEST_F(TruthScene, JsonCarriesTheTruthAndTheFiles) {
  const SeriesTruth& truth = model().truth();
  SeriesFiles files{"png", 6, "20/1", 1600, "28/10", {}, {}, {}};
  for (std::uint32_t f = 0; f < truth.frame_count; ++f) {
    // One digit after the zeros is enough for four frames; frame 3 becomes frame_0003.png, which
    // is looked up again below.
    files.frames.push_back({"frame_000" + std::to_string(f) + ".png", "2024:08:12 22:30:00"});
  }
  const auto doc = nlohmann::json::parse(truth_json(truth, files));
  EXPECT_EQ(doc["width"], 480);
  EXPECT_EQ(doc["frame_count"], 4);
  EXPECT_EQ(doc["capture"]["orientation"], 6);
  EXPECT_EQ(doc["hot_pixels"].size(), 6u);
  EXPECT_EQ(doc["flicker_pixels"][0]["frames"].get<std::vector<std::uint32_t>>(),
            truth.flicker_pixels[0].frames);
  ASSERT_EQ(doc["frames"].size(), 4u);
  // Frame 1 holds the plain trail among others, so its list has a front element.
  const auto& first = truth.frames[1].segments.front();
  const auto& seg = doc["frames"][1]["segments"][0];
  EXPECT_EQ(seg["kind"], std::string(object_kind_name(first.kind)));
  // Compared without tolerance: the JSON has to carry enough digits for the coordinate to come
  // back unchanged.
  EXPECT_EQ(seg["x1"].get<double>(), first.x1);
  EXPECT_EQ(seg["y2"].get<double>(), first.y2);
  EXPECT_EQ(doc["frames"][3]["file"], "frame_0003.png");
  EXPECT_EQ(doc["static"]["points"][0]["kind"], "static_light");
  // Default file data has no capture settings to report, so the whole block must be absent rather
  // than filled with blanks.
  EXPECT_FALSE(nlohmann::json::parse(truth_json(truth, SeriesFiles{})).contains("capture"));
}

}  // namespace truth_tests
}  // namespace lumivane::tools::skygen
