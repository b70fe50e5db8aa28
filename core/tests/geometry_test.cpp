// The plane kit the trail analysis shares: positions along and across a
// line, the principal-axis fit in either number type, and the normal-form
// line fit.

#include "core/support/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <vector>

namespace lumivane::core {
namespace geometry_tests {

// Half a turn in radians. Its float rounding lies far below the 1e-5 tolerance, so the double fits
// are compared against it too.
constexpr float kHalfTurn = 3.1415927f;

TEST(Line2, MeasuresAlongTheDirectionAndAcrossToTheLeftOfIt) {
  const Line2 line{{10, 20}, {0.6f, 0.8f}};  // normal (−0.8, 0.6)
  struct Case {
    const char* name;
    Vec2 p;
    float along;
    float across;
  };
  const Case cases[] = {
      {"the origin", {10, 20}, 0, 0},  {"five along", {13, 24}, 5, 0},
      {"five behind", {7, 16}, -5, 0}, {"five across on the normal's side", {6, 23}, 0, 5},
      {"both", {9, 27}, 5, 5},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(line.along(c.p), c.along) << c.name;
    EXPECT_FLOAT_EQ(line.across(c.p), c.across) << c.name;
    // Going back through at() drops the across part and gives the foot of the perpendicular: (9,
    // 27) returns as (13, 24), still five along but zero across.
    const Vec2 back = line.at(c.along);
    EXPECT_FLOAT_EQ(line.across(back), 0.0f) << c.name;
    EXPECT_FLOAT_EQ(line.along(back), c.along) << c.name;
  }
  EXPECT_EQ(line.normal(), (Vec2{-0.8f, 0.6f}));
}

// The direction is used as given, not normalised: with (1, 1) and step 1 neighbouring points lie
// √2 apart. A count of zero gives an empty list.
std::vector<Vec2> points_on(float x0, float y0, float ux, float uy, int count, float step) {
  std::vector<Vec2> out;
  for (int i = 0; i < count; ++i) {
    const float t = static_cast<float>(i) * step;
    out.push_back({x0 + t * ux, y0 + t * uy});
  }
  return out;
}

const auto kX = [](const Vec2& p) { return p.x; };
const auto kY = [](const Vec2& p) { return p.y; };

// An empty fixture that serves to run the typed test below once in float and once in double.
template <class T>
class PrincipalAxisFit : public ::testing::Test {};
using NumberTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PrincipalAxisFit, NumberTypes);

TYPED_TEST(PrincipalAxisFit, FindsTheMeanAndTheDirectionOfSpread) {
  using T = TypeParam;
  struct Case {
    const char* name;
    std::vector<Vec2> points;
    double mean_x, mean_y, angle;
  };
  const Case cases[] = {
      {"along x", points_on(0, 5, 1, 0, 11, 1), 5, 5, 0},
      {"along y: a quarter turn", points_on(3, 0, 0, 1, 5, 2), 3, 4, kHalfTurn / 2},
      {"the diagonal", points_on(0, 0, 1, 1, 9, 1), 4, 4, kHalfTurn / 4},
      {"the other diagonal", points_on(0, 8, 1, -1, 9, 1), 4, 4, -kHalfTurn / 4},
  };
  for (const Case& c : cases) {
    const PrincipalAxis<T> fit = fit_principal_axis<T>(std::span<const Vec2>(c.points), kX, kY);
    EXPECT_NEAR(double(fit.mean_x), c.mean_x, 1e-5) << c.name;
    EXPECT_NEAR(double(fit.mean_y), c.mean_y, 1e-5) << c.name;
    // The angle is compared directly, not modulo a half turn, so the cases also fix which of the
    // two opposite directions is reported: a vertical line gives plus a quarter turn, a falling
    // diagonal minus an eighth.
    EXPECT_NEAR(double(fit.moments.direction_angle()), c.angle, 1e-5) << c.name;
  }
}

TEST(PrincipalAxisFit, WeightsScaleEachPointsShare) {
  // Two heavy points along x and two light ones along y: the axis is x.
  const std::vector<Vec2> points = {{-4, 0}, {4, 0}, {0, -3}, {0, 3}};
  const auto heavy_on_x = [](const Vec2& p) { return p.y == 0 ? 3.0 : 1.0; };
  const SecondMoments<double> m =
      weighted_second_moments(std::span<const Vec2>(points), 0.0, 0.0, kX, kY, heavy_on_x);
  // Weighted sums of squares about the given centre (0, 0): 3 × (16 + 16) = 96 along x and 1 × (9
  // + 9) = 18 along y. Each point lies on an axis, so the mixed sum is zero.
  EXPECT_DOUBLE_EQ(m.sxx, 96.0);
  EXPECT_DOUBLE_EQ(m.syy, 18.0);
  EXPECT_DOUBLE_EQ(m.sxy, 0.0);
  EXPECT_DOUBLE_EQ(m.direction_angle(), 0.0);
  // Scaling by the total weight keeps the direction.
  EXPECT_DOUBLE_EQ(m.scaled(8.0).sxx, 12.0);
  // The weights add up to 3 + 3 + 1 + 1 = 8, hence 96 / 8 = 12 above; dividing all moments by one
  // positive number cannot turn the axis.
  EXPECT_DOUBLE_EQ(m.scaled(8.0).direction_angle(), 0.0);
}

TEST(FitLineAxis, GivesTheNormalFormWithItsAngleInAHalfTurn) {
  struct Case {
    const char* name;
    std::vector<Vec2> points;
    float angle;   // of the normal
    float offset;  // x cos + y sin of the line
  };
  // The angle belongs to the normal, a quarter turn from the line itself. The falling diagonal is
  // x + y = 8, so its normal points at an eighth of a turn and its offset is 8 × cos 45°, about
  // 5.66.
  const Case cases[] = {
      {"a row at y = 5: normal straight down the y axis", points_on(0, 5, 1, 0, 11, 1),
       kHalfTurn / 2, 5},
      {"a column at x = 3: normal along x", points_on(3, 0, 0, 1, 5, 2), 0, 3},
      {"a falling diagonal", points_on(0, 8, 1, -1, 9, 1), kHalfTurn / 4,
       8 * std::cos(kHalfTurn / 4)},
  };
  for (const Case& c : cases) {
    const std::optional<LineAxis> line = fit_line_axis(c.points);
    // Stops the test here on an empty optional, since the lines below dereference it.
    ASSERT_TRUE(line) << c.name;
    EXPECT_GE(line->angle, 0.0f) << c.name;
    EXPECT_LT(line->angle, kHalfTurn) << c.name;
    EXPECT_NEAR(line->angle, c.angle, 1e-5f) << c.name;
    EXPECT_NEAR(line->offset, c.offset, 1e-4f) << c.name;
    for (const Vec2& p : c.points) {
      EXPECT_NEAR(line->across(p), 0.0f, 1e-4f) << c.name;
      // The round trip returns the point itself because the fitted points lie on the line; a point
      // beside it would come back as its foot.
      const Vec2 q = line->at(line->along(p));
      EXPECT_NEAR(q.x, p.x, 1e-4f) << c.name;
      EXPECT_NEAR(q.y, p.y, 1e-4f) << c.name;
    }
  }
}

// Coinciding points have zero moments and so no direction, and a single NaN or infinite coordinate
// spoils the sums for the whole set. Such input must give an empty optional, not a line with a
// meaningless angle.
TEST(FitLineAxis, NothingWithoutASpreadToFit) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<Vec2> points;
  };
  const Case cases[] = {
      {"no points", {}},
      {"one point", {{3, 4}}},
      {"the same point twice", {{3, 4}, {3, 4}}},
      {"a NaN coordinate", {{0, 0}, {nan, 1}, {2, 2}}},
      {"an infinite coordinate", {{0, 0}, {inf, 1}}},
  };
  for (const Case& c : cases) EXPECT_FALSE(fit_line_axis(c.points)) << c.name;
}

}  // namespace geometry_tests
}  // namespace lumivane::core
