// The stars' true size and roundness: what they follow (the star's extent,
// defocus, smear) and how the truth file carries them.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tools/skygen/skygen.hpp"
#include "tools/skygen/star_truth.hpp"
#include "tools/skygen/tests/sky_test_support.hpp"
#include "tools/skygen/truth.hpp"

namespace lumivane::tools::skygen {
namespace star_truth_tests {

using testing::make_model;

// A still sky, so nothing but the upsets shapes the stars.
SkyParams still_sky(std::vector<FrameUpset> upsets) {
  SkyParams p;
  p.width = 900;
  p.height = 600;
  p.frames = 4;
  p.seed = 5;
  p.edge_motion_px = 0;
  p.noise = NoisePreset::Raw;
  p.upsets = std::move(upsets);
  return p;
}

TEST(StarTruth, DefocusWidensAndTheSwayStretches) {
  // Frames 0 and 1 carry the same peaks (a quarter of the light, or the
  // light spread over four times the area), so the same stars stay unclipped.
  const SkyModel model = make_model(still_sky(
      {{0, 1, {}, 0.75, 0}, {1, 2, {}, 0, 0}, {2, 1, {8, 0}, 0.75, 0}, {3, 1, {}, 0, 0}}));
  const StarsTruth sharp = measure_star_truth(model, 0);
  const StarsTruth wide = measure_star_truth(model, 1);
  const StarsTruth swayed = measure_star_truth(model, 2);
  const StarsTruth bright = measure_star_truth(model, 3);
  ASSERT_GE(sharp.stars, 20u);
  EXPECT_EQ(wide.stars, sharp.stars);
  // Less than twice: the pixels' own width weighs more on the sharp stars.
  EXPECT_NEAR(wide.hfd, 2 * sharp.hfd, 0.08 * sharp.hfd);
  EXPECT_LT(wide.hfd, 2 * sharp.hfd);
  // The profile (1 − d²/r²)³ holds half its light within 0.4 of its extent.
  EXPECT_GT(sharp.hfd, 0.8 * 2 * 0.399 * 1.8);
  EXPECT_LT(sharp.hfd, 1.1 * 2 * 0.399 * 4.5);
  EXPECT_LT(sharp.elongation, 0.02);
  EXPECT_LT(wide.elongation, 0.02);
  EXPECT_GT(swayed.elongation, 0.4);
  EXPECT_GT(swayed.hfd, 1.3 * sharp.hfd);
  // Brighter light clips more of the brightest stars, leaving fewer to measure.
  EXPECT_LT(bright.stars, sharp.stars);
}

TEST(StarTruth, TheTruthFileCarriesTheStarsOfEveryFrame) {
  const SkyModel model = make_model(still_sky({{1, 2, {}, 0, 0}}));
  SeriesTruth truth = model.truth();
  add_star_truth(model, truth);
  const auto read = read_truth_json(truth_json(truth, {}));
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read.value().truth.frames.size(), 4u);
  for (std::uint32_t f = 0; f < 4; ++f) {
    const auto& got = read.value().truth.frames[f].stars;
    ASSERT_TRUE(got.has_value()) << f;
    EXPECT_DOUBLE_EQ(got->hfd, truth.frames[f].stars->hfd);
    EXPECT_DOUBLE_EQ(got->elongation, truth.frames[f].stars->elongation);
    EXPECT_EQ(got->stars, truth.frames[f].stars->stars);
  }
  // A truth without measured stars lists none.
  const auto bare = read_truth_json(truth_json(model.truth(), {}));
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_FALSE(bare.value().truth.frames[0].stars.has_value());
}

}  // namespace star_truth_tests
}  // namespace lumivane::tools::skygen
