/*
 * Checks the search for the shift between two star images on a synthetic 200 × 200 sky where the
 * true answer is known. One helper draws the same six stars at a chosen offset, so a reference
 * frame and a moved one differ by that offset and by what left the frame. One test expects the
 * offset back, from a full search and from one around a guess; the other expects an invalid result
 * when there is nothing to match.
 */
#include "core/analysis/star_shift.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/tests/test_images.hpp"

namespace lumivane::core {
namespace star_shift_tests {

using testing::set_pixel;

constexpr std::uint32_t kSide = 200;
constexpr std::uint16_t kSky = 1000;

// Round 3 × 3 stars at fixed places, moved by (dx, dy); what moves out of
// the frame is gone.
Frame star_field(int dx, int dy) {
  Frame f = testing::even_sky(kSide, kSide, kSky);
  const int places[][2] = {{40, 50}, {90, 30}, {150, 70}, {60, 140}, {120, 120}, {170, 160}};
  for (const auto& p : places) {
    for (int j = -1; j <= 1; ++j) {
      for (int i = -1; i <= 1; ++i) {
        const int x = p[0] + dx + i;
        const int y = p[1] + dy + j;
        // Clips pixel by pixel while the coordinates are still signed: a negative one cast to
        // unsigned would become a huge column. At (40, 31) the star at x = 170 lands on 210 and is
        // lost, leaving five to match.
        if (x < 0 || y < 0 || x >= static_cast<int>(kSide) || y >= static_cast<int>(kSide))
          continue;
        const auto level = static_cast<std::uint16_t>(i == 0 && j == 0 ? 20000 : 8000);
        set_pixel(f, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), level);
      }
    }
  }
  return f;
}

const PixelRect kWhole{0, 0, kSide, kSide};

TEST(FindStarShift, FindsTheOffsetThatCarriesTheStarsAcross) {
  struct Case {
    int dx;
    int dy;
  };
  const std::vector<std::uint8_t> none(std::size_t{kSide} * kSide, 0);
  for (const Case c : {Case{0, 0}, Case{3, -2}, Case{-17, 9}, Case{40, 31}}) {
    SCOPED_TRACE(::testing::Message() << c.dx << "," << c.dy);
    const StarShift s =
        find_star_shift(star_field(0, 0), star_field(c.dx, c.dy), kWhole, none, 1200);
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.dx, c.dx);
    EXPECT_EQ(s.dy, c.dy);
    EXPECT_NEAR(s.fx, static_cast<float>(c.dx), 0.5f);
    EXPECT_NEAR(s.fy, static_cast<float>(c.dy), 0.5f);
    // A narrow search around a guess finds it too.
    const StarShift near = find_star_shift(star_field(0, 0), star_field(c.dx, c.dy), kWhole, none,
                                           1200, {c.dx + 1, c.dy - 1, 2});
    ASSERT_TRUE(near.valid);
    EXPECT_EQ(near.dx, c.dx);
    EXPECT_EQ(near.dy, c.dy);
  }
}

TEST(FindStarShift, WithoutStarsOrAMatchThereIsNoOffset) {
  const std::vector<std::uint8_t> none(std::size_t{kSide} * kSide, 0);
  const std::vector<std::uint8_t> all(std::size_t{kSide} * kSide, 1);
  const Frame stars = star_field(0, 0);
  const Frame blank = testing::even_sky(kSide, kSide, kSky);
  EXPECT_FALSE(find_star_shift(blank, stars, kWhole, none, 1200).valid) << "no stars to match";
  EXPECT_FALSE(find_star_shift(stars, stars, kWhole, all, 1200).valid) << "all left out";
  EXPECT_FALSE(find_star_shift(stars, blank, kWhole, none, 1200).valid) << "nothing to match";
  // Four of the six stars are still in the frame after 60 px, so the distance makes this fail, not
  // a lack of stars.
  EXPECT_FALSE(find_star_shift(stars, star_field(60, 0), kWhole, none, 1200).valid)
      << "beyond the reach";
  // The last two numbers are end edges, not a size: columns 10 to 10 hold nothing.
  EXPECT_FALSE(find_star_shift(stars, stars, {10, 10, 10, 40}, none, 1200).valid) << "empty patch";
}

}  // namespace star_shift_tests
}  // namespace lumivane::core
