/*
 * Tests the two stages of beacon finding: red spots of a frame become points, and points of
 * successive frames are linked into flash runs whose flashes each get a disc. The point tests
 * paint pixels on an even sky and compare with exact values, or with a plain labelling on random
 * shapes. The pairing tests build the point lists by hand and need no image, and the last two
 * tests run both stages in sequence. A flash's frame number is also its index in the lists, and
 * expected results are mostly compared exactly, order included.
 */
#include "core/analysis/beacons.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"
#include "core/tests/test_images.hpp"
#include "tools/skygen/skygen.hpp"

namespace lumivane::core {
namespace beacons_tests {

namespace sky = lumivane::tools::skygen;
using testing::brightest_of;
using testing::even_sky;
using testing::jpeg_like;
using testing::narrow_brightest_of;
using testing::Rgb;
using testing::set_pixel;

using Pixels = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (x, y)

constexpr std::uint16_t kSky = 1000;
constexpr Rgb kRed = {40000, 1000, 1000};  // excess 39000

void paint(Frame& f, const Pixels& pixels, Rgb colour = kRed) {
  for (const auto& [x, y] : pixels) set_pixel(f, x, y, colour);
}

Pixels block(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
  Pixels out;
  for (std::uint32_t y = y0; y < y0 + h; ++y) {
    for (std::uint32_t x = x0; x < x0 + w; ++x) out.emplace_back(x, y);
  }
  return out;
}

// The first `count` pixels, row by row, of a box `across` pixels wide.
Pixels filled(std::uint32_t x0, std::uint32_t y0, std::uint32_t across, std::uint32_t count) {
  Pixels out;
  // Rows fill from the left, so 800 pixels over a width of 40 make 20 full rows and the 801st
  // starts a row of its own.
  for (std::uint32_t i = 0; i < count; ++i) out.emplace_back(x0 + i % across, y0 + i / across);
  return out;
}

// `length` pixels from (x0, y0), each step (dx, dy).
Pixels line(std::uint32_t x0, std::uint32_t y0, int dx, int dy, std::uint32_t length) {
  Pixels out;
  for (std::uint32_t i = 0; i < length; ++i) {
    // The sum is made in signed numbers so that a negative step moves left or up. The caller must
    // keep the line inside the image: 49 steps left from x = 51 end at x = 3.
    out.emplace_back(static_cast<std::uint32_t>(static_cast<int>(x0) + dx * static_cast<int>(i)),
                     static_cast<std::uint32_t>(static_cast<int>(y0) + dy * static_cast<int>(i)));
  }
  return out;
}

Frame with(std::uint32_t w, std::uint32_t h, const Pixels& pixels, Rgb colour = kRed) {
  Frame f = even_sky(w, h, kSky);
  paint(f, pixels, colour);
  return f;
}

TEST(BeaconPoints, StarsThatAreNotStronglyRedGiveNothing) {
  struct Case {
    const char* name;
    Rgb colour;
  };
  const Case cases[] = {
      {"saturated white", {65535, 65535, 65535}},
      {"grey", {30000, 30000, 30000}},
      {"warm star, excess 10000", {60000, 50000, 45000}},
      {"blue star", {30000, 40000, 65535}},
      {"green", {1000, 65535, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A block of 25 pixels is well within the size limits, so only its colour can be the reason
    // that it gives no point.
    EXPECT_TRUE(detect_beacon_points(with(40, 30, block(10, 10, 5, 5), c.colour), 0).empty());
  }
}

TEST(BeaconPoints, ACandidateNeedsAnExcessAbove12000) {
  struct Case {
    const char* name;
    Rgb colour;
    bool found;
  };
  // The excess is red minus the larger of green and blue, hence the rows that dim one of the two.
  // In the last row green + 12000 is 72000, which would wrap to 6464 in 16 bits and let the spot
  // through; its real excess is only 5535.
  const Case cases[] = {
      {"green exactly 12000 below", {60000, 48000, 10000}, false},
      {"green 12001 below", {60000, 47999, 10000}, true},
      {"blue exactly 12000 below", {60000, 10000, 48000}, false},
      {"blue 12001 below", {60000, 10000, 47999}, true},
      {"green exactly 12000 below full red", {65535, 53535, 0}, false},
      {"green 12001 below full red", {65535, 53534, 0}, true},
      {"blue 12001 below full red, green dark", {65535, 0, 53534}, true},
      {"green too bright to leave room for the excess", {65535, 60000, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto points = detect_beacon_points(with(40, 30, block(10, 10, 3, 3), c.colour), 0);
    ASSERT_EQ(points.size(), c.found ? 1u : 0u);
    if (c.found) {
      // Every accepted row is one step past the limit, for example 60000 − 47999 or 65535 − 53534,
      // so all of them share this peak.
      EXPECT_EQ(points[0].peak, 12001.0f);
    }
  }
}

TEST(BeaconPoints, SpotsOf8To800PixelsCount) {
  struct Case {
    const char* name;
    Pixels pixels;
    bool found;
  };
  // No shape here is more than 41 pixels across, so the pixel count alone decides.
  const Case cases[] = {
      {"7 in a row", filled(5, 5, 40, 7), false},
      {"8 in a row", filled(5, 5, 40, 8), true},
      {"800 in 40 x 20", filled(5, 5, 40, 800), true},
      {"801, one on a 21st row", filled(5, 5, 40, 801), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_beacon_points(with(60, 40, c.pixels), 0).size(), c.found ? 1u : 0u);
  }
}

TEST(BeaconPoints, SpotsAtMost48PixelsAcrossCount) {
  struct Case {
    const char* name;
    Pixels pixels;
    bool found;
  };
  // Between 48 and 49 pixels the count is far from both of its limits, so only the extent decides.
  // The extent is the longer side of the bounding box, which is why a diagonal of 48 passes
  // although its ends are farther apart than those of a row of 48.
  const Case cases[] = {
      {"row of 48", line(2, 10, 1, 0, 48), true},
      {"row of 49", line(2, 10, 1, 0, 49), false},
      {"column of 48", line(10, 2, 0, 1, 48), true},
      {"column of 49", line(10, 2, 0, 1, 49), false},
      {"diagonal of 48", line(2, 2, 1, 1, 48), true},
      {"diagonal of 49", line(2, 2, 1, 1, 49), false},
      {"anti-diagonal of 49", line(51, 2, -1, 1, 49), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto points = detect_beacon_points(with(60, 60, c.pixels), 0);
    ASSERT_EQ(points.size(), c.found ? 1u : 0u);
    if (c.found) {
      // Half the extent of 48, for rows, columns and diagonals alike.
      EXPECT_EQ(points[0].radius, 24.0f);
    }
  }
}

TEST(BeaconPoints, PixelsTouchingAtACornerAreOneSpot) {
  // Two 2 × 2 blocks: apart they would be too small to count.
  struct Case {
    const char* name;
    std::uint32_t second_x;
  };
  // The blocks have 4 pixels each and reach the minimum of 8 only together. The second touches the
  // first at (12, 12) next to (11, 11), or at (9, 12) next to (10, 11), so both diagonal
  // directions are needed.
  const Case cases[] = {
      {"down to the right", 12},
      {"down to the left", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pixels pixels = block(10, 10, 2, 2);
    for (const auto& p : block(c.second_x, 12, 2, 2)) pixels.push_back(p);
    const auto points = detect_beacon_points(with(30, 30, pixels), 0);
    ASSERT_EQ(points.size(), 1u);
    // With equal blocks the centre is the mean of the two block centres: (10.5 + 12.5) / 2 = 11.5
    // to the right and (10.5 + 8.5) / 2 = 9.5 to the left. Both pairs span 4 pixels, hence the
    // radius of 2.
    EXPECT_EQ(points[0].x, (10.5f + static_cast<float>(c.second_x) + 0.5f) * 0.5f);
    EXPECT_EQ(points[0].y, 11.5f);
    EXPECT_EQ(points[0].radius, 2.0f);
  }
}

TEST(BeaconPoints, ASquareGivesItsCentreHalfItsSideAndItsPeak) {
  Frame f = with(50, 50, block(20, 30, 3, 3));
  // One corner is made brighter than the rest. The centre must stay at (21, 31), which shows that
  // pixels are not weighted by their excess, while the peak must follow this pixel: 50000 − 3000.
  set_pixel(f, 22, 32, Rgb{50000, 2000, 3000});  // excess 47000
  const auto points = detect_beacon_points(f, 7);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0], (BeaconPoint{7, 21.0f, 31.0f, 1.5f, 47000.0f}));
}

TEST(BeaconPoints, PointsComeInTheRowOrderOfTheirFirstPixels) {
  Frame f = even_sky(80, 40, kSky);
  paint(f, block(50, 2, 3, 3));       // first pixel (50, 2)
  paint(f, block(5, 4, 3, 3));        // (5, 4)
  paint(f, line(70, 10, -1, 1, 12));  // (70, 10), reaching down to the left
  paint(f, block(40, 12, 3, 3));      // (40, 12): met after the line's first pixel
  paint(f, block(2, 30, 4, 2));       // (2, 30)
  const auto points = detect_beacon_points(f, 3);
  ASSERT_EQ(points.size(), 5u);
  // The line ends in row 21, long after the block at (40, 12) has ended in row 14, yet it comes
  // before it. Spots listed in the order in which they are completed would fail here. The line's
  // centre is the middle of x = 70 to 59 and of y = 10 to 21.
  const std::pair<float, float> want[] = {{51, 3}, {6, 5}, {64.5f, 15.5f}, {41, 13}, {3.5f, 30.5f}};
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(points[i].x, want[i].first);
    EXPECT_EQ(points[i].y, want[i].second);
    EXPECT_EQ(points[i].frame, 3u);
  }
}

TEST(BeaconPoints, SpotsAtTheFrameEdgesAreWhole) {
  Frame f = even_sky(40, 30, kSky);
  // The blocks touch all four corners. Those on the right and left lie next to each other in
  // memory, as pixel (39, 0) is followed by (0, 1), so a neighbour search that ran past the end of
  // a row would join them.
  for (const auto& [x, y] : {std::pair{0u, 0u}, {37u, 0u}, {0u, 27u}, {37u, 27u}}) {
    paint(f, block(x, y, 3, 3));
  }
  paint(f, line(20, 0, 0, 1, 30));  // from the first row to the last
  const auto points = detect_beacon_points(f, 0);
  ASSERT_EQ(points.size(), 5u);
  // Three spots start in row 0 and are ordered by column. The full column of 30 pixels has its
  // centre between rows 14 and 15 and a radius of 15.
  const BeaconPoint want[] = {{0, 1, 1, 1.5f, 39000},
                              {0, 20, 14.5f, 15, 39000},
                              {0, 38, 1, 1.5f, 39000},
                              {0, 1, 28, 1.5f, 39000},
                              {0, 38, 28, 1.5f, 39000}};
  for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(points[i], want[i]) << i;
}

TEST(BeaconPoints, AFrameWhoseSamplesWereHandedOverGivesNothing) {
  Frame f = with(20, 20, block(5, 5, 3, 3));
  // The frame is used again after this on purpose: it must give an empty result, not a read of
  // samples it no longer holds.
  const std::vector<std::uint16_t> taken = std::move(f).take_rgb();
  ASSERT_FALSE(taken.empty());
  EXPECT_TRUE(detect_beacon_points(f, 0).empty());
}

// The spots by a plain labelling of a frame-sized candidate map, to compare
// the banded scan with on many random shapes.
std::vector<BeaconPoint> reference_points(const Frame& f, std::uint64_t tag) {
  const std::size_t w = f.width();
  const std::size_t h = f.height();
  const auto excess = [&](std::size_t i) {
    const auto px = f.rgb().subspan(i * 3, 3);
    // Taken in floating point so that a pixel with little red gives a negative excess instead of
    // wrapping to a large one.
    return static_cast<float>(px[0]) - static_cast<float>(std::max(px[1], px[2]));
  };
  std::vector<int> label(w * h, -1);
  std::vector<BeaconPoint> out;
  // Seeds are tried row by row and a whole spot is labelled at once, so the points come out in the
  // order of their first pixels, as the detector must give them.
  for (std::size_t seed = 0; seed < w * h; ++seed) {
    if (label[seed] >= 0 || !(excess(seed) > 12000)) continue;
    std::vector<std::size_t> spot{seed};
    label[seed] = 1;
    // The spot is its own work queue: pixels found are appended while the loop runs. It goes by
    // index because push_back may move the vector and would invalidate iterators.
    for (std::size_t n = 0; n < spot.size(); ++n) {
      const auto x = static_cast<std::ptrdiff_t>(spot[n] % w);
      const auto y = static_cast<std::ptrdiff_t>(spot[n] / w);
      for (std::ptrdiff_t ny = y - 1; ny <= y + 1; ++ny) {
        for (std::ptrdiff_t nx = x - 1; nx <= x + 1; ++nx) {
          if (nx < 0 || ny < 0 || nx >= static_cast<std::ptrdiff_t>(w) ||
              ny >= static_cast<std::ptrdiff_t>(h)) {
            continue;
          }
          const auto i = static_cast<std::size_t>(ny) * w + static_cast<std::size_t>(nx);
          if (label[i] >= 0 || !(excess(i) > 12000)) continue;
          label[i] = 1;
          spot.push_back(i);
        }
      }
    }
    std::size_t x0 = w, x1 = 0, y0 = h, y1 = 0;
    // Sums of whole numbers this small are exact in double, so the centre does not depend on the
    // order in which the pixels were visited and can be compared for equality.
    double sx = 0, sy = 0;
    float peak = 0;
    for (const std::size_t i : spot) {
      x0 = std::min(x0, i % w);
      x1 = std::max(x1, i % w);
      y0 = std::min(y0, i / w);
      y1 = std::max(y1, i / w);
      sx += static_cast<double>(i % w);
      sy += static_cast<double>(i / w);
      peak = std::max(peak, excess(i));
    }
    const std::size_t extent = std::max(x1 - x0, y1 - y0) + 1;
    // The size limits are applied only after the whole spot has been labelled, so that the rest of
    // a refused spot cannot be taken up again as a smaller one.
    if (spot.size() < 8 || spot.size() > 800 || extent > 48) continue;
    const auto k = static_cast<double>(spot.size());
    out.push_back({tag, static_cast<float>(sx / k), static_cast<float>(sy / k),
                   static_cast<float>(extent) * 0.5f, peak});
  }
  return out;
}

// Random walks of red pixels, some just at the threshold, some crossing
// into each other, long ones and big ones.
Frame random_spots(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  // The seed makes a run repeatable, but the standard leaves the distributions' algorithms open,
  // so the shapes may differ between standard libraries. The tests therefore check how many points
  // a frame gives and compute the expected ones from it.
  std::mt19937 rng(seed);
  Frame f = even_sky(w, h, kSky);
  std::uniform_int_distribution<std::uint32_t> at_x(0, w - 1), at_y(0, h - 1), steps(1, 80);
  std::uniform_int_distribution<int> move(-1, 1), shade(11995, 12010);
  for (int spot = 0; spot < 160; ++spot) {
    std::uint32_t x = at_x(rng), y = at_y(rng);
    // Spots 0, 40, 80 and 120 walk 1500 steps, which can pass the size limits; the others take 1
    // to 80.
    const std::uint32_t n = spot % 40 == 0 ? 1500 : steps(rng);
    for (std::uint32_t s = 0; s < n; ++s) {
      // Each fifth step has an excess of 11995 to 12010, so some of these pixels just miss the
      // limit of 12000 and can break a walk into pieces or leave holes in it. The other steps have
      // an excess of 20000.
      const auto green = static_cast<std::uint16_t>(60000 - (s % 5 == 0 ? shade(rng) : 20000));
      set_pixel(f, x, y, Rgb{60000, green, 1000});
      // The step is made in signed numbers and then held between 0 and the last column. From x = 0
      // a move of −1 stays at 0, where unsigned numbers would jump to the far edge.
      x = std::min(w - 1, static_cast<std::uint32_t>(std::max(0, static_cast<int>(x) + move(rng))));
      y = std::min(h - 1, static_cast<std::uint32_t>(std::max(0, static_cast<int>(y) + move(rng))));
    }
  }
  return f;
}

TEST(BeaconPoints, AgreeWithAPlainLabellingOnRandomSpotsForAnyPoolSize) {
  // Widths of whole blocks of 64 pixels and with a part block at the end;
  // with the brightest samples given, only blocks that hold one above 12000
  // are read, which must find the same.
  for (const std::uint32_t width : {320u, 301u}) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::to_string(width) + " wide, seed " + std::to_string(seed));
      const Frame f = random_spots(width, 200, seed);
      const auto want = reference_points(f, 9);
      ASSERT_GT(want.size(), 20u);  // the fixture must hold kept spots
      const std::span<const std::uint16_t> rgb = f.rgb();
      // An excess above 12000 needs a red sample above 12000, so a block whose brightest samples
      // all stay at or below that cannot hold a candidate and may be skipped.
      std::vector<std::uint16_t> brightest(rgb.size() / 3);
      for (std::size_t i = 0; i < brightest.size(); ++i) {
        brightest[i] = std::max({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
      }
      for (const std::size_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        // The pool lives for one round of the loop, so each thread count gets its own. The
        // expected points come from the plain labelling, which uses no pool.
        GlobalPool pool(threads);
        EXPECT_EQ(detect_beacon_points(f, 9), want);
        EXPECT_EQ(detect_beacon_points(f, 9, brightest), want);
      }
      // One entry too few no longer matches the frame's pixels and must be refused instead of
      // being read past its end.
      brightest.pop_back();
      EXPECT_THROW(detect_beacon_points(f, 9, brightest), InvariantError);
    }
  }
}

// A narrow brightest image (bytes of value / 257) skips the same blocks as
// the wide one: the margin of 12000 lies between 257 × 46 and 257 × 47, so a
// red spot of 257 × 47 over black is found through its block and one of
// 257 × 46 is none; random spots on frames with a part block, and one
// narrower than a block.
TEST(BeaconPoints, ANarrowBrightestImageFindsThePointsOfTheWideOne) {
  struct Case {
    std::string name;
    Frame frame;
    std::size_t points;  // at least
  };
  const auto square = [](std::uint32_t x0, std::uint32_t y0) {
    Pixels p;
    for (std::uint32_t y = y0; y < y0 + 3; ++y) {
      for (std::uint32_t x = x0; x < x0 + 3; ++x) p.emplace_back(x, y);
    }
    return p;
  };
  Frame margin = even_sky(130, 40, 0);
  for (const auto& [x, y] : square(0, 2)) set_pixel(margin, x, y, Rgb{257 * 47, 0, 0});
  for (const auto& [x, y] : square(70, 20)) set_pixel(margin, x, y, Rgb{257 * 46, 0, 0});
  // With blocks of 64 pixels, 130 columns leave a part block of 2. This square covers columns 127
  // to 129 and so crosses into it, in the last rows of the frame.
  for (const auto& [x, y] : square(127, 37)) set_pixel(margin, x, y, Rgb{257 * 47, 0, 0});
  const Case cases[] = {
      {"at the margin", jpeg_like(margin), 2},
      {"320 wide", jpeg_like(random_spots(320, 200, 4)), 20},
      {"301 wide", jpeg_like(random_spots(301, 200, 5)), 20},
      {"40 wide", jpeg_like(random_spots(40, 300, 6)), 3},
  };
  GlobalPool pool(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected points are taken from the frame as converted, so whatever the conversion did to
    // the samples applies to both sides of the comparison.
    const auto want = reference_points(c.frame, 9);
    EXPECT_GE(want.size(), c.points);
    EXPECT_EQ(detect_beacon_points(c.frame, 9, brightest_of(c.frame)), want);
    const std::vector<std::uint8_t> narrow = narrow_brightest_of(c.frame);
    EXPECT_EQ(detect_beacon_points(c.frame, 9, narrow), want);
  }
}

// ---------------------------------------------------------------------------
// Pairing

struct Flash {
  std::uint64_t frame = 0;
  float x = 0;
  float y = 0;
  float radius = 2;
};

std::vector<std::vector<BeaconPoint>> lists_of(std::size_t n, const std::vector<Flash>& flashes) {
  std::vector<std::vector<BeaconPoint>> lists(n);
  // at() throws for a flash whose frame lies beyond the list count, so a mistyped case cannot
  // write outside. All flashes have the same peak, so no pairing test depends on it.
  for (const Flash& f : flashes) lists.at(f.frame).push_back({f.frame, f.x, f.y, f.radius, 30000});
  return lists;
}

// A disc is a dotted segment whose two ends coincide. The default width of 16 is what flashes of
// radius 2 or less get, and 2 is the default radius of a flash.
Segment disc_at(float x, float y, float width = 16) { return {x, y, x, y, width, true}; }

std::vector<std::vector<Segment>> discs_of(std::size_t n, const std::vector<Flash>& flashes) {
  std::vector<std::vector<Segment>> lists(n);
  for (const Flash& f : flashes) lists.at(f.frame).push_back(disc_at(f.x, f.y));
  return lists;
}

TEST(BeaconPairing, FlashesOfSuccessiveFramesFormAFlashRun) {
  struct Case {
    const char* name;
    std::vector<Flash> flashes;
    std::vector<Flash> cut;  ///< the flashes that get a disc, in list order
  };
  const std::vector<Flash> three = {{4, 100, 100}, {5, 150, 100}, {6, 200, 100}};
  // Steps are compared per frame: 100 px from frame 5 to 7 and 150 px from frame 5 to 8 both mean
  // 50 px a frame, the pace of the first step. In the last row the flash in frame 6 lies only 10
  // px on, less than half that pace, so it is passed over for the one in frame 7.
  const Case cases[] = {
      {"frames 4, 5, 6, 50 px apart", three, three},
      {"only two flashes", {{4, 100, 100}, {5, 150, 100}}, {}},
      {"frame 6 without a flash",
       {{4, 100, 100}, {5, 150, 100}, {7, 250, 100}},
       {{4, 100, 100}, {5, 150, 100}, {7, 250, 100}}},
      {"two frames without a flash",
       {{4, 100, 100}, {5, 150, 100}, {8, 300, 100}},
       {{4, 100, 100}, {5, 150, 100}, {8, 300, 100}}},
      {"four frames later cannot link", {{4, 100, 100}, {5, 150, 100}, {9, 350, 100}}, {}},
      {"a fourth flash four frames later stays",
       {{4, 100, 100}, {5, 150, 100}, {6, 200, 100}, {10, 400, 100}},
       three},
      {"a fast plane with a frame without a flash",
       {{4, 100, 500}, {5, 400, 450}, {7, 1000, 350}},
       {{4, 100, 500}, {5, 400, 450}, {7, 1000, 350}}},
      {"the series ends after the chain",
       {{7, 100, 100}, {8, 150, 100}, {9, 200, 100}},
       {{7, 100, 100}, {8, 150, 100}, {9, 200, 100}}},
      {"a half-pace flash in the skipped frame is not a second choice",
       {{4, 100, 100}, {5, 150, 100}, {6, 160, 100}, {7, 250, 100}},
       {{4, 100, 100}, {5, 150, 100}, {7, 250, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pair_beacon_flashes(lists_of(12, c.flashes)), discs_of(12, c.cut));
  }
}

TEST(BeaconPairing, StepLengthRatioAndTurnLimitTheLinks) {
  struct Case {
    const char* name;
    std::pair<float, float> first;   ///< step from frame 0 to 1
    std::pair<float, float> second;  ///< step from frame 1 to 2
    bool in_flash_run;
  };
  // The rows stand in pairs on either side of a limit: at least 6 px a frame, a second step
  // between half and double the first, and a cosine of at least 0.8. The step (32, 24) is 40 long
  // and gives 40 × 32 / 1600 = 0.8, and (30, √700) is also 40 long and gives 0.75, so only the
  // turn differs.
  const Case cases[] = {
      {"5 px per frame", {5, 0}, {5, 0}, false},
      {"6 px per frame", {6, 0}, {6, 0}, true},
      {"200 px per frame", {200, 0}, {200, 0}, true},
      {"201 px per frame", {201, 0}, {201, 0}, true},
      {"a fast plane, 700 px per frame", {700, 0}, {700, 0}, true},
      {"700 then 1500", {700, 0}, {1500, 0}, false},
      {"200 px per frame on a slant", {120, 160}, {120, 160}, true},
      {"40 then 80", {40, 0}, {80, 0}, true},
      {"40 then 81", {40, 0}, {81, 0}, false},
      {"40 then 20", {40, 0}, {20, 0}, true},
      {"40 then 19", {40, 0}, {19, 0}, false},
      {"a turn with cosine 0.8", {40, 0}, {32, 24}, true},
      {"a turn with cosine 0.75", {40, 0}, {30, std::sqrt(700.0f)}, false},
      {"a right angle", {40, 0}, {0, 40}, false},
      {"reversed", {40, 0}, {-40, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Flash a{0, 300, 300};
    const Flash b{1, a.x + c.first.first, a.y + c.first.second};
    const Flash d{2, b.x + c.second.first, b.y + c.second.second};
    const std::vector<Flash> flashes = {a, b, d};
    // Three flashes are the fewest that make a flash run, so one refused step leaves no disc at
    // all.
    EXPECT_EQ(pair_beacon_flashes(lists_of(3, flashes)),
              discs_of(3, c.in_flash_run ? flashes : std::vector<Flash>{}));
  }
}

// What an aircraft covers between frames bounds a step: the measured
// airliner of 283–316 px a frame at 21 s in a frame 1600 px wide still
// links, red spots 2000 px apart in a frame 6000 px wide do not.
TEST(BeaconPairing, AStepLongerThanAnAircraftCoversBetweenFramesNeverLinks) {
  struct Case {
    const char* name;
    std::uint32_t long_side;
    std::optional<double> interval_s;
    float step;  ///< px a frame, along x
    bool in_flash_run;
  };
  // The last two rows fix the bound at 480 px for 1600 px and 20 s, which is 0.3 of the long side.
  // The other timed rows fit a bound in proportion to both values: 6000 px at 21 s would give
  // 1890, which lets 1185 through and stops 2000. Untimed frames are bounded as well.
  const Case cases[] = {
      {"an airliner, 316 px a frame", 1600, 21, 316, true},
      {"an airliner, 283 px a frame", 1600, 21, 283, true},
      {"an airliner, untimed frames", 1600, std::nullopt, 316, true},
      {"an airliner in a frame 6000 px wide", 6000, 21, 1185, true},
      {"spots 2000 px apart in a frame 6000 px wide", 6000, 21, 2000, false},
      {"spots 2000 px apart, untimed frames", 6000, std::nullopt, 2000, false},
      {"spots 2000 px apart, an interval of no length", 6000, 0, 2000, false},
      {"1000 px a frame at 21 s in a frame 1600 px wide", 1600, 21, 1000, false},
      {"2000 px a frame at 2 minutes a frame", 6000, 120, 2000, true},
      {"the bound itself", 1600, 20, 480, true},
      {"just past it", 1600, 20, 481, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float limit = beacon_step_limit(c.long_side, c.interval_s);
    const std::vector<Flash> flashes = {
        {0, 100, 300}, {1, 100 + c.step, 300}, {2, 100 + 2 * c.step, 300}};
    EXPECT_EQ(pair_beacon_flashes(lists_of(3, flashes), limit),
              discs_of(3, c.in_flash_run ? flashes : std::vector<Flash>{}));
  }
  // A frame without a size offers nothing to scale the bound by, so the steps stay unlimited.
  EXPECT_EQ(beacon_step_limit(0, 21), std::numeric_limits<float>::infinity());
}

TEST(BeaconPairing, TheShortestStepLinksAndTiesGoToTheEarlierFlash) {
  struct Case {
    const char* name;
    std::vector<Flash> frame1;
    std::vector<Flash> cut;
  };
  const Flash right{1, 150, 100};  // 50 px
  const Flash down{1, 100, 150};   // 50 px
  const Flash far{1, 170, 100};    // 70 px
  const Case cases[] = {
      {"shortest wins", {far, right}, {{0, 100, 100}, right, {2, 200, 100}}},
      {"equal: right listed first", {far, right, down}, {{0, 100, 100}, right, {2, 200, 100}}},
      {"equal: down listed first", {down, far, right}, {{0, 100, 100}, down, {2, 100, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Flash> flashes = {{0, 100, 100}};
    for (const Flash& f : c.frame1) flashes.push_back(f);
    // Frame 2 offers a straight continuation for either choice, right or down, so the discs show
    // which flash of frame 1 was taken. The far one could not go on, as 30 px after 70 is less
    // than half.
    flashes.push_back({2, 200, 100});
    flashes.push_back({2, 100, 200});
    EXPECT_EQ(pair_beacon_flashes(lists_of(3, flashes)), discs_of(3, c.cut));
  }
}

TEST(BeaconPairing, AFlashBelongsToAtMostOneFlashRun) {
  // From (100, 120) the frame-1 flash would continue just as well, but the
  // flash run started before it has taken it.
  const std::vector<Flash> flashes = {{0, 100, 100}, {0, 100, 120}, {1, 150, 100}, {2, 200, 100}};
  // From (100, 120) the steps would be (50, −20) and (50, 0), with a cosine of about 0.93 and
  // nearly equal lengths, so nothing but the earlier claim keeps that flash out.
  EXPECT_EQ(pair_beacon_flashes(lists_of(3, flashes)),
            discs_of(3, {{0, 100, 100}, {1, 150, 100}, {2, 200, 100}}));
}

TEST(BeaconPairing, AShortFlashRunLeavesItsFlashesFree) {
  // The flash run from frame 0 takes (100, 100) in frame 1, then cannot turn a
  // right angle and ends with two flashes; (100, 100) then starts its own.
  const std::vector<Flash> flashes = {{0, 100, 300}, {1, 100, 100}, {2, 150, 100}, {3, 200, 100}};
  // Flashes may be marked as taken only once their run has reached three. Marked any earlier,
  // (100, 100) would be lost and the two flashes left could not form a run.
  EXPECT_EQ(pair_beacon_flashes(lists_of(4, flashes)),
            discs_of(4, {{1, 100, 100}, {2, 150, 100}, {3, 200, 100}}));
}

TEST(BeaconPairing, TwoAircraftInTheSameFramesGiveTwoFlashRuns) {
  // The upper aircraft moves 50 px a frame and the lower one 60. A step across to the other row is
  // more than 300 px, so the shortest step keeps them apart.
  const std::vector<Flash> flashes = {{0, 100, 100}, {0, 100, 400}, {1, 150, 100},
                                      {1, 160, 400}, {2, 200, 100}, {2, 220, 400}};
  EXPECT_EQ(pair_beacon_flashes(lists_of(3, flashes)), discs_of(3, flashes));
}

TEST(BeaconPairing, TheDiscGrowsWithTheFlash) {
  struct Case {
    float radius;
    float width;
  };
  // The widths follow 2 × radius + 12 with a floor of 16: radius 3 gives 18 and 24 gives 60, while
  // 1 would give 14 and is raised. A negative or NaN radius ends at the floor too.
  const Case cases[] = {{0, 16}, {1, 16},  {2, 16},  {3, 18},
                        {5, 22}, {24, 60}, {-4, 16}, {std::numeric_limits<float>::quiet_NaN(), 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radius);
    // Only the first flash has the radius under test; the other two are there to complete the run.
    std::vector<Flash> flashes = {{0, 100, 50, c.radius}, {1, 150, 50, 1}, {2, 200, 50, 1}};
    const auto discs = pair_beacon_flashes(lists_of(3, flashes));
    ASSERT_EQ(discs[0].size(), 1u);
    EXPECT_EQ(discs[0][0], disc_at(100, 50, c.width));
  }
}

TEST(BeaconPairing, NoFlashesGiveEmptyLists) {
  EXPECT_TRUE(pair_beacon_flashes({}).empty());
  // Frames without flashes still get their own empty list, so the result can be indexed by frame.
  EXPECT_EQ(pair_beacon_flashes(lists_of(5, {})), discs_of(5, {}));
}

TEST(BeaconPairing, FlashesAtNoNumberNeverLink) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The bad positions stand before the good flash of their frame. A search that keeps the first
  // candidate, or rejects only on a comparison that NaN makes false, would pick one of them.
  const std::vector<Flash> flashes = {{0, 100, 100}, {1, nan, 100}, {1, inf, 100},
                                      {1, 150, 100}, {2, 200, nan}, {2, 200, 100}};
  EXPECT_EQ(pair_beacon_flashes(lists_of(3, flashes)),
            discs_of(3, {{0, 100, 100}, {1, 150, 100}, {2, 200, 100}}));
}

// ---------------------------------------------------------------------------
// Points and pairing over a painted series

TEST(BeaconSeries, OnlyTheMovingBeaconIsCut) {
  constexpr std::size_t kFrames = 12;
  std::vector<std::vector<BeaconPoint>> lists;
  std::vector<std::vector<Segment>> want(kFrames);
  for (std::size_t f = 0; f < kFrames; ++f) {
    const auto t = static_cast<std::uint32_t>(f);
    Frame frame = even_sky(640, 400, kSky);
    // A tower light blinking every other frame, and a red star drifting 1 px
    // per frame: neither may ever be cut.
    if (f % 2 == 0) paint(frame, block(40, 380, 3, 3));
    // Both lights stay below the shortest step of 6 px a frame, the tower with no motion and the
    // star with 1 px, so neither can link to itself even though the star shines in every frame.
    paint(frame, block(560 + t, 370, 3, 3));
    // An aircraft's beacon, 30 px per frame in frames 1..9, dark in frame 5.
    if (f >= 1 && f <= 9 && f != 5) {
      paint(frame, block(100 + 30 * t, 100, 3, 3));
      // A block that starts at column 100 + 30t has its centre one pixel further on, so frame 1
      // expects x = 131. Over the dark frame 5 the step is 60 px in two frames, still 30 a frame.
      want[f].push_back(disc_at(static_cast<float>(101 + 30 * t), 101));
    }
    lists.push_back(detect_beacon_points(frame, f));
  }
  EXPECT_EQ(pair_beacon_flashes(lists), want);
}

TEST(BeaconSeries, ASyntheticBeaconWithDarkFramesIsCutWhereItFlashed) {
  sky::SkyParams p;
  p.width = 480;
  p.height = 320;
  p.frames = 10;
  p.seed = 5;
  p.hot_pixels = 300;
  p.beacons.push_back(sky::Beacon{{40, 120}, {440, 180}, {0, 9}, 4, 45000, 4});
  auto made = sky::SkyModel::make(p);
  // value() may be taken only from a successful result, so rejected parameters end the test here.
  if (!made.ok()) throw InvariantError("skygen parameters rejected");
  const sky::SkyModel model = std::move(made).value();
  std::vector<std::vector<BeaconPoint>> lists;
  for (std::uint32_t f = 0; f < p.frames; ++f) {
    sky::Image16 img = model.render(f);
    lists.push_back(detect_beacon_points(
        Frame(std::move(img.rgb), img.width, img.height, SourceFormat::Jpeg), f));
  }
  const auto discs = pair_beacon_flashes(lists);
  std::size_t flashes = 0;
  for (std::uint32_t f = 0; f < p.frames; ++f) {
    SCOPED_TRACE(f);
    const auto& truth = model.truth().frames[f].points;
    // A fatal check, because the loop below indexes the discs by the number of true flashes. It
    // also requires that hot pixels in the picture add no disc.
    ASSERT_EQ(discs[f].size(), truth.size());
    flashes += truth.size();
    for (std::size_t i = 0; i < truth.size(); ++i) {
      // The centre of a rendered spot is measured from its pixels, so it may lie up to half a
      // pixel from the true position.
      EXPECT_NEAR(discs[f][i].x1, truth[i].x, 0.5);
      EXPECT_NEAR(discs[f][i].y1, truth[i].y, 0.5);
      EXPECT_TRUE(discs[f][i].dotted);
    }
  }
  // Without this count, a model that drew no flashes would pass, since empty lists match an empty
  // truth. The run also has to bridge both dark frames to keep all eight.
  EXPECT_EQ(flashes, 8u);  // frames 3 and 7 are dark
}

}  // namespace beacons_tests
}  // namespace lumivane::core
