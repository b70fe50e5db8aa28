#include "core/analysis/segment_contrast.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/tests/test_images.hpp"

namespace lumivane::core {
namespace segment_contrast_tests {

using testing::set_pixel;

constexpr std::uint32_t kWidth = 200;
constexpr std::uint32_t kHeight = 100;
constexpr std::uint16_t kSky = 1000;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Whole rows raised above the sky: (row, amount).
using Rows = std::vector<std::pair<std::uint32_t, std::uint16_t>>;

Frame sky_with_rows(const Rows& rows, std::uint32_t height = kHeight) {
  Frame f = testing::even_sky(kWidth, height, kSky);
  for (const auto& [y, amount] : rows) {
    for (std::uint32_t x = 0; x < kWidth; ++x) set_pixel(f, x, y, std::uint16_t(kSky + amount));
  }
  return f;
}

// A line three rows thick centred on row 50: the middle window position
// sees only line rows, so the line's peak is the sky plus `level`.
Frame line_frame(std::uint16_t level) {
  return sky_with_rows({{49, level}, {50, level}, {51, level}});
}

const Segment kAlongRow50{20, 50, 180, 50, 3, false};

TEST(BandPeak, TakesTheBrightestWindowMeanOfThePointsInside) {
  Frame f = sky_with_rows({{10, 300}, {11, 600}});
  // Half-window 1 around offset 0 from row 10: windows at rows 8..10 (mean
  // 100), 9..11 and 10..12 (both 300).
  EXPECT_EQ(band_peak(f, {5, 10}, {0, 1}, 1, 0), std::optional<float>(kSky + 300));
  // Offset 1 with no half-window: the one position at rows 10..12.
  EXPECT_EQ(band_peak(f, {5, 9}, {0, 1}, 0, 2), std::optional<float>(kSky + 300));
  // Half-window 0.5: positions −0.5 and 0.5, both taken; the points are
  // truncated to rows 10, 11, 12 and 11, 12, 13 → means 300 and 200.
  EXPECT_EQ(band_peak(f, {5, 11.5f}, {0, 1}, 0.5f, 0), std::optional<float>(kSky + 300));
}

TEST(BandPeak, AveragesOnlyThePointsInsideAndIsNoneWithout) {
  Frame f = sky_with_rows({{0, 300}});
  // Row −1 lies outside: the mean is over rows 0 and 1.
  EXPECT_EQ(band_peak(f, {5, 0}, {0, 1}, 0, 0), std::optional<float>(kSky + 150));
  EXPECT_EQ(band_peak(f, {-10, -10}, {0, 1}, 2, 0), std::nullopt);
  EXPECT_EQ(band_peak(f, {kWidth, 10}, {1, 0}, 0, 1), std::nullopt);
  EXPECT_EQ(band_peak(f, {kNan, 10}, {0, 1}, 2, 0), std::nullopt);
  // An endless window ends after its first position instead of looping.
  EXPECT_EQ(band_peak(f, {5, 10}, {0, 1}, kInf, 0), std::nullopt);
  EXPECT_EQ(band_peak(f, {5, 10}, {0, 1}, 1e30f, 0), std::nullopt);
}

TEST(SegmentContrast, IsTheLineAboveItsSides) {
  EXPECT_EQ(segment_contrast(line_frame(100), kAlongRow50), 100.0f);
  // The direction does not matter.
  EXPECT_EQ(segment_contrast(line_frame(100), Segment{180, 50, 20, 50, 3, false}), 100.0f);
  EXPECT_EQ(segment_contrast(testing::even_sky(kWidth, kHeight, kSky), kAlongRow50), 0.0f);
}

struct SideCase {
  const char* name;
  float width;
  Rows extra;  // besides the line
  float expected;
};

// Width 3: sides at offset 9, windows 7..11, points 6..12 rows away. Width
// 0: half-window 2 and sides at offset 6, points 3..9 rows away.
const SideCase kSideCases[] = {
    {"width 0 sees a row 9 below through its last point", 0, {{59, 300}}, 50},
    {"width 0 misses a row 10 below", 0, {{60, 300}}, 100},
    {"width 3 sees a row 12 above", 3, {{38, 300}}, 50},
    {"width 3 misses a row 13 above", 3, {{37, 300}}, 100},
    {"both sides raised", 3, {{59, 60}, {41, 60}}, 80},
};

TEST(SegmentContrast, SamplesItsSidesAtTheWidthPlusSix) {
  for (const SideCase& c : kSideCases) {
    SCOPED_TRACE(c.name);
    Rows rows{{49, 100}, {50, 100}, {51, 100}};
    rows.insert(rows.end(), c.extra.begin(), c.extra.end());
    Segment s = kAlongRow50;
    s.width = c.width;
    EXPECT_EQ(segment_contrast(sky_with_rows(rows), s), c.expected);
  }
}

TEST(SegmentContrast, NearTheBorderUsesTheSideInsideAndSkipsWithoutOne) {
  // The line on rows 1..3; the upper side leaves the frame, the lower one
  // (rows 8..14) is 40 above the sky.
  Rows rows{{1, 100}, {2, 100}, {3, 100}};
  for (std::uint32_t y = 8; y < kHeight; ++y) rows.emplace_back(y, 40);
  EXPECT_EQ(segment_contrast(sky_with_rows(rows), Segment{20, 2, 180, 2, 3, false}), 60.0f);
  // Five rows: both sides lie outside at every sample.
  EXPECT_EQ(segment_contrast(sky_with_rows({{1, 100}, {2, 100}, {3, 100}}, 5),
                             Segment{20, 2, 180, 2, 3, false}),
            0.0f);
}

TEST(SegmentContrast, IsZeroWithoutLengthOrSamples) {
  const Frame f = line_frame(5000);
  const Segment cases[] = {
      {100, 50, 100, 50, 3, false},        // end points coincide
      {-500, -500, -300, -400, 3, false},  // wholly outside
      {5000, 50, 9000, 50, 3, false},      // beyond the right edge
      {kNan, 50, 180, 50, 3, false},       // not a number
      {-kInf, 50, kInf, 50, 3, false},     // endless
      {20, 50, 180, 50, kInf, false},      // an endless width finds no point
      {-1e30f, 50, 1e30f, 50, 3, false},   // far outside at both ends
  };
  for (const Segment& s : cases) {
    SCOPED_TRACE(s.x1);
    EXPECT_EQ(segment_contrast(f, s), 0.0f);
    const Frame* neighbours[] = {&f};
    EXPECT_FALSE(segment_stands_out(f, s, neighbours));
  }
}

struct StandCase {
  const char* name;
  std::uint16_t level;
  std::vector<std::uint16_t> theirs;
  bool dotted;
  bool expected;
};

const StandCase kStandCases[] = {
    {"100 against 30s: above twice the floor 40", 100, {30, 30, 30}, false, true},
    {"80 against 30s: not above twice the floor", 80, {30, 30, 30}, false, false},
    {"100 against a median of 60", 100, {60, 20, 70}, false, false},
    {"130 against a median of 60", 130, {60, 20, 70}, false, true},
    {"two neighbours: the upper of the two counts", 90, {20, 50}, false, false},
    {"one neighbour", 100, {0}, false, true},
    {"a dotted segment never stands out", 5000, {0, 0, 0}, true, false},
    {"no contrast", 0, {0, 0, 0}, false, false},
};

TEST(SegmentStandsOut, ComparesTwiceTheNeighboursMedianFlooredAt40) {
  for (const StandCase& c : kStandCases) {
    SCOPED_TRACE(c.name);
    const Frame frame = line_frame(c.level);
    std::vector<Frame> frames;
    for (const std::uint16_t level : c.theirs) frames.push_back(line_frame(level));
    std::vector<const Frame*> neighbours;
    for (const Frame& f : frames) neighbours.push_back(&f);
    Segment s = kAlongRow50;
    s.dotted = c.dotted;
    EXPECT_EQ(segment_stands_out(frame, s, neighbours), c.expected);
  }
}

}  // namespace segment_contrast_tests
}  // namespace lumivane::core
