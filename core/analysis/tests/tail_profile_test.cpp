#include "core/analysis/tail_profile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/tests/test_images.hpp"

namespace lumivane::core {
namespace tail_profile_tests {

using testing::Rgb;
using testing::set_pixel;

constexpr std::uint32_t kWidth = 300;
constexpr std::uint32_t kHeight = 100;
constexpr std::uint16_t kSky = 1000;

// The stretch runs along row 50 from x = 20 to x = 220 (201 samples). Its
// band (rows 47..53) is one level above the sky rows at 50 ± 10, so every
// profile value is 1 and the noise is the floor of 1.
constexpr float kRow = 50;
constexpr float kFrom = 20;
constexpr float kTo = 220;
const Segment kStretch{kFrom, kRow, kTo, kRow, 4, false};

Frame banded_sky() {
  Frame f = testing::even_sky(kWidth, kHeight, kSky);
  for (std::uint32_t y = 47; y <= 53; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) set_pixel(f, x, y, std::uint16_t{kSky + 1});
  }
  return f;
}

// A run of `length` pixels from column x0 along row 50, bright in green only
// (a pixel's brightness is its largest sample).
void paint_run(Frame& f, std::uint32_t x0, std::uint32_t length, std::uint16_t level = 1200) {
  for (std::uint32_t x = x0; x < x0 + length; ++x) set_pixel(f, x, 50, Rgb{kSky, level, kSky});
}

struct RunCase {
  const char* name;
  float expected_len;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // start column, length
  std::optional<std::pair<float, float>> piece;               // its columns
};

// Each run is lit from two columns before to two after it (the smoothing).
const RunCase kRunCases[] = {
    // Lit columns 98..105: a span of 7 is never a piece.
    {"span of 7", 16, {{100, 4}}, std::nullopt},
    // Lit 98..106: a span of 8 in the 16-sample window that won.
    {"span of 8", 16, {{100, 5}}, std::pair{95.0f, 109.0f}},
    // A tail half the expected length wins in the 50-sample window; its
    // span of 43 must be long for that window, not for the 100-sample one.
    {"tail of half the expected length", 100, {{100, 40}}, std::pair{95.0f, 144.0f}},
    // Two spikes in the 30-sample window: 10 of 24 columns lit (≥ 40 %)...
    {"sparse run, 40 % lit", 30, {{100, 1}, {119, 1}}, std::pair{95.0f, 124.0f}},
    // ...but 10 of 26 is too few.
    {"sparse run, under 40 % lit", 30, {{100, 1}, {121, 1}}, std::nullopt},
    // At the stretch's start the piece reaches 3 px before it.
    {"run at the start", 16, {{20, 8}}, std::pair{17.0f, 32.0f}},
};

TEST(AnalyzeSegmentProfile, FindsRunsLongAndDenseEnoughForTheirWindow) {
  for (const RunCase& c : kRunCases) {
    Frame f = banded_sky();
    for (const auto& [x0, length] : c.runs) paint_run(f, x0, length);
    const std::optional<Segment> piece = analyze_segment_profile(f, kStretch, c.expected_len, {});
    ASSERT_EQ(piece.has_value(), c.piece.has_value()) << c.name;
    if (!piece) continue;
    EXPECT_EQ(*piece, (Segment{c.piece->first, kRow, c.piece->second, kRow, 4, true})) << c.name;
  }
}

TEST(AnalyzeSegmentProfile, FindsNothingWithoutABrighterRun) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  TrailParams zero_k;
  zero_k.faint_sum_k = 0;

  Frame bright_band = banded_sky();
  for (std::uint32_t y = 47; y <= 53; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) set_pixel(bright_band, x, y, 3000);
  }
  Frame bright_run = banded_sky();
  paint_run(bright_run, 20, 8, 5000);

  struct Case {
    const char* name;
    const Frame* frame;
    Segment stretch;
    TrailParams params;
  };
  const Case cases[] = {
      {"shorter than 8 px", &bright_run, {20, kRow, 27.9f, kRow, 4, false}, {}},
      {"not a number", &bright_run, {20, kRow, kNaN, kRow, 4, false}, {}},
      {"unbounded",
       &bright_run,
       {20, kRow, std::numeric_limits<float>::infinity(), kRow, 4, false},
       {}},
      {"outside the image", &bright_run, {-500, -400, -300, -400, 4, false}, zero_k},
      {"uniformly bright", &bright_band, kStretch, zero_k},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(analyze_segment_profile(*c.frame, c.stretch, 100, c.params), std::nullopt) << c.name;
  }
}

TEST(AnalyzeSegmentProfile, TooNoisyASkyFindsNothing) {
  // Sky rows far above the band in 8 of every 20 columns: the profile's
  // lower quartile lies thousands below its median, above the noise limit.
  Frame f = banded_sky();
  for (std::uint32_t x = 0; x < kWidth; ++x) {
    if (x % 20 >= 8) continue;
    set_pixel(f, x, 40, 21000);
    set_pixel(f, x, 60, 21000);
  }
  paint_run(f, 100, 40, 65535);
  EXPECT_EQ(analyze_segment_profile(f, kStretch, 100, {}), std::nullopt);
}

// A piece along row 50 from x = 50 to x = 90: 41 positions.
const Segment kPiece{50, 50, 90, 50, 4, true};

Frame with_line(std::uint32_t width, std::uint32_t x0, std::uint32_t x1, std::uint16_t level) {
  Frame f = testing::even_sky(width, kHeight, kSky);
  for (std::uint32_t x = x0; x <= x1; ++x) set_pixel(f, x, 50, level);
  return f;
}

TEST(TailIsTransient, ComparesThePieceWithItsNeighboursOfTheSameSize) {
  const Frame frame = with_line(kWidth, 50, 90, 2000);
  const Frame plain = testing::even_sky(kWidth, kHeight, kSky);
  struct Case {
    const char* name;
    std::vector<Frame> neighbours;
    bool transient;
  };
  std::vector<Case> cases;
  cases.push_back({"no neighbour", {}, true});
  cases.push_back({"the next frame shows plain sky", {plain}, true});
  cases.push_back({"the same light in the next frame", {with_line(kWidth, 50, 90, 2000)}, false});
  cases.push_back({"new in one neighbour only", {plain, with_line(kWidth, 50, 90, 2000)}, false});
  cases.push_back(
      {"a neighbour of another size is ignored", {with_line(kWidth + 1, 50, 90, 2000)}, true});
  cases.push_back({"another size beside a plain neighbour",
                   {with_line(kWidth + 1, 50, 90, 2000), plain},
                   true});
  // Brighter than the neighbour by exactly the delta is not enough.
  cases.push_back({"brighter by the delta", {with_line(kWidth, 50, 90, 1500)}, false});
  cases.push_back({"brighter by more", {with_line(kWidth, 50, 90, 1499)}, true});
  // A neighbour's light over x = 50..69 reaches the positions up to x = 73
  // through the 9 × 9 window: 17 of 41 positions stay new (≥ 40 %).
  cases.push_back({"lit in the neighbour's first 20 px", {with_line(kWidth, 50, 69, 2000)}, true});
  cases.push_back({"lit in the neighbour's first 21 px", {with_line(kWidth, 50, 70, 2000)}, false});
  for (const Case& c : cases) {
    EXPECT_EQ(tail_is_transient(frame, c.neighbours, kPiece, 500), c.transient) << c.name;
  }
}

TEST(TailIsTransient, APieceWithoutSamplesFails) {
  const Frame frame = with_line(kWidth, 50, 90, 2000);
  const std::vector<Frame> neighbours{testing::even_sky(kWidth, kHeight, kSky)};
  const Segment cases[] = {
      {50, 50, 50.9f, 50, 4, true},     // shorter than 1 px
      {-400, -50, -300, -50, 4, true},  // outside the frame
      {50, 50, std::numeric_limits<float>::quiet_NaN(), 50, 4, true},
  };
  for (const Segment& piece : cases) {
    EXPECT_FALSE(tail_is_transient(frame, neighbours, piece, 500)) << piece.x1 << " " << piece.x2;
  }
}

}  // namespace tail_profile_tests
}  // namespace lumivane::core
