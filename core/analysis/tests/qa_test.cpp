#include "core/analysis/qa.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tools/skygen/skygen.hpp"
#include "tools/skygen/star_truth.hpp"

namespace lumivane::core {
namespace qa_tests {

namespace sky = tools::skygen;

using Flags = std::vector<QaFlag>;
constexpr QaFlag kFocus = QaFlag::Focus;
constexpr QaFlag kWind = QaFlag::Wind;
constexpr QaFlag kCloud = QaFlag::Cloud;
constexpr QaFlag kShift = QaFlag::Shift;
constexpr QaFlag kTrail = QaFlag::Trail;

Frame to_frame(sky::Image16 image) {
  return Frame(std::move(image.rgb), image.width, image.height, SourceFormat::Png);
}

sky::SkyModel model_of(const sky::SkyParams& p) {
  auto m = sky::SkyModel::make(p);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
  return std::move(m).value();
}

// A linear (raw) sky of the given size and seed; the tests set the rest.
sky::SkyParams raw_sky(std::uint32_t width, std::uint32_t height, std::uint32_t frames,
                       std::uint64_t seed) {
  sky::SkyParams p;
  p.width = width;
  p.height = height;
  p.frames = frames;
  p.noise = sky::NoisePreset::Raw;
  p.seed = seed;
  return p;
}

std::optional<std::span<const StarPoint>> after(const std::vector<StarPoint>& stars) {
  return std::span<const StarPoint>(stars);
}

// Measured in frame order, each frame against the one before.
std::vector<QaMetrics> measure_series(const sky::SkyModel& model) {
  std::vector<QaMetrics> out;
  std::vector<StarPoint> previous;
  for (std::uint32_t f = 0; f < model.params().frames; ++f) {
    const Frame frame = to_frame(model.render(f));
    FrameQuality q = measure_frame_quality(frame, f == 0 ? std::nullopt : after(previous), {});
    previous = std::move(q.stars);
    out.push_back(std::move(q.metrics));
  }
  return out;
}

float grey_luminance(std::uint16_t v) {
  const auto f = static_cast<float>(v);
  return 0.2126f * f + 0.7152f * f + 0.0722f * f;
}

// A grey sky with round stars of skygen's profile, peak × (1 − d²/r²)³.
struct Spot {
  float x, y, peak, radius;
};
Frame sky_with(std::uint32_t w, std::uint32_t h, std::uint16_t level,
               const std::vector<Spot>& spots) {
  std::vector<std::uint16_t> rgb(std::size_t{w} * h * 3, level);
  for (const Spot& s : spots) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const float dx = static_cast<float>(x) - s.x;
        const float dy = static_cast<float>(y) - s.y;
        const float q = (dx * dx + dy * dy) / (s.radius * s.radius);
        if (q >= 1) continue;
        const float add = s.peak * (1 - q) * (1 - q) * (1 - q);
        for (std::size_t c = 0; c < 3; ++c) {
          std::uint16_t& v = rgb[(std::size_t{y} * w + x) * 3 + c];
          v = static_cast<std::uint16_t>(std::min(65535.0f, std::round(v + add)));
        }
      }
    }
  }
  return Frame(std::move(rgb), w, h, SourceFormat::Png);
}

// ---- one frame ----------------------------------------------------------

// Twice the flux-weighted mean distance from the centre of skygen's star
// profile (1 − d²/r²)³, summed over the pixels it lights.
float sampled_hfd(sky::Point at, double radius) {
  double flux = 0, radial = 0;
  const auto x0 = static_cast<int>(std::floor(at.x - radius));
  const auto y0 = static_cast<int>(std::floor(at.y - radius));
  const auto span = static_cast<int>(std::ceil(2 * radius)) + 2;
  for (int y = y0; y < y0 + span; ++y) {
    for (int x = x0; x < x0 + span; ++x) {
      const double d = std::hypot(x - at.x, y - at.y);
      const double u = 1 - d * d / (radius * radius);
      if (u <= 0) continue;
      flux += u * u * u;
      radial += u * u * u * d;
    }
  }
  return static_cast<float>(2 * radial / flux);
}

// A noiseless flat sky with the catalogue known: the stamps must find the
// stars where they were drawn and their size from the drawn profile.
TEST(MeasureFrameQuality, FindsAndSizesTheStarsOfAKnownField) {
  sky::SkyParams p = raw_sky(1600, 1200, 1, 3);
  p.noise_scale = 0;
  p.flat_sky = true;
  p.edge_motion_px = 0;
  p.ground_fraction = 0;
  p.star_density = 120;
  const sky::SkyModel model = model_of(p);
  const FrameQuality q = measure_frame_quality(to_frame(model.render(0)), std::nullopt, {});

  const float sky_lum = q.metrics.background;
  struct Truth {
    sky::Point at;
    double radius, peak_lum;
    bool isolated;
  };
  std::vector<Truth> truth;
  std::uint64_t visible = 0, bright = 0;
  for (const sky::Star& s : model.stars()) {
    const double lum = s.peak * (0.2126 * s.r + 0.7152 * s.g + 0.0722 * s.b);
    bool isolated = true;
    for (const sky::Star& o : model.stars()) {
      const double d = std::hypot(o.at.x - s.at.x, o.at.y - s.at.y);
      if (&o != &s && o.peak > 0.5 && d < 24) isolated = false;
    }
    const bool inside =
        s.at.x > 20 && s.at.y > 20 && s.at.x < p.width - 21 && s.at.y < p.height - 21;
    truth.push_back({s.at, s.radius, lum, isolated && inside});
    if (s.at.x >= 0 && s.at.y >= 0 && s.at.x < p.width && s.at.y < p.height && lum > 1) {
      ++visible;
      if (lum > 2000) ++bright;
    }
  }
  // Blends only merge stars; the faintest may fall below the grid's reach.
  EXPECT_GE(q.metrics.star_count, bright);
  EXPECT_LE(q.metrics.star_count, visible);
  ASSERT_GE(q.stars.size(), 100u);

  std::size_t checked = 0;
  std::vector<float> expected_hfd;
  for (std::size_t i = 0; i < 100; ++i) {
    const StarPoint& s = q.stars[i];
    const Truth* near = &truth.front();
    for (const Truth& t : truth) {
      if (std::hypot(t.at.x - s.x, t.at.y - s.y) < std::hypot(near->at.x - s.x, near->at.y - s.y)) {
        near = &t;
      }
    }
    if (near->peak_lum + sky_lum >= 65000) continue;  // saturated: no size
    expected_hfd.push_back(sampled_hfd(near->at, near->radius));
    if (!near->isolated) continue;
    ++checked;
    EXPECT_LT(std::hypot(near->at.x - s.x, near->at.y - s.y), 0.15)
        << "star " << i << " at " << s.x << ", " << s.y;
  }
  EXPECT_GE(checked, 20u) << "too few isolated stars to judge the centroids";
  std::sort(expected_hfd.begin(), expected_hfd.end());
  const std::size_t n = expected_hfd.size();
  const float median = (expected_hfd[(n - 1) / 2] + expected_hfd[n / 2]) * 0.5f;
  EXPECT_NEAR(q.metrics.hfd, median, 0.1f * median);
  EXPECT_LT(q.metrics.elongation, 0.05f);
  EXPECT_FLOAT_EQ(q.metrics.background, sky_lum);
}

// Stars of 2 to 8 px under skygen's in-camera noise and three times it,
// sharp and swayed: the frame's diameter and elongation are those of the
// stars' noiseless light (the sky, the noise and the neighbours kept out).
TEST(MeasureFrameQuality, SizesStarsAsTheirNoiselessLight) {
  struct Case {
    double defocus;
    sky::Point wind;
    double dim;  // share of the starlight taken, so that fewer of the brightest clip
    double noise;
  };
  const Case cases[] = {
      {0.7, {}, 0.6, 1},   {1, {}, 0.3, 1},     {1.4, {}, 0, 1},     {2, {}, 0, 1},
      {2.7, {}, 0, 1},     {0.7, {}, 0.6, 3},   {1, {}, 0.3, 3},     {1.4, {}, 0, 3},
      {2, {}, 0, 3},       {2.7, {}, 0, 3},     {1, {6, 0}, 0.3, 1}, {1, {-3, 7}, 0.3, 1},
      {1, {6, 0}, 0.3, 3}, {1.5, {0, 9}, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("defocus " + std::to_string(c.defocus) + ", wind " + std::to_string(c.wind.x) +
                 ", " + std::to_string(c.wind.y) + ", noise × " + std::to_string(c.noise));
    sky::SkyParams p = raw_sky(1600, 1067, 1, 23);
    p.noise = sky::NoisePreset::Jpeg;  // skygen's default
    p.edge_motion_px = 0;
    p.noise_scale = c.noise;
    p.upsets = {{0, c.defocus, c.wind, c.dim, 0}};
    const sky::SkyModel model = model_of(p);
    const sky::StarsTruth truth = sky::measure_star_truth(model, 0);
    const QaMetrics m = measure_frame_quality(to_frame(model.render(0)), std::nullopt, {}).metrics;
    ASSERT_GE(truth.stars, 15u);
    EXPECT_NEAR(m.hfd, truth.hfd, 0.15 * truth.hfd);
    EXPECT_NEAR(m.elongation, truth.elongation, 0.08);
  }
}

// The camera knocked between two frames of a still sky: the drift is the
// knock, this frame minus the previous one.
// A star beside a step of the sky (the horizon, lit ground, a cloud's edge)
// has no one sky under it: its shape would take in the step, so only the
// stars in a level sky are sized.
TEST(MeasureFrameQuality, StarsBesideAStepOfTheSkyAreNotSized) {
  const std::vector<Spot> stars = {
      {40, 97, 20000, 4}, {100, 97, 20000, 4}, {160, 97, 20000, 4}, {220, 40, 20000, 3}};
  const Frame flat = sky_with(256, 128, 3000, stars);
  std::vector<std::uint16_t> rgb(flat.rgb().begin(), flat.rgb().end());
  for (std::size_t i = std::size_t{100} * 256 * 3; i < rgb.size(); ++i) rgb[i] = 2500;
  const Frame stepped(std::move(rgb), 256, 128, SourceFormat::Png);
  const Frame lone = sky_with(256, 128, 3000, {stars.back()});
  const float lone_hfd = measure_frame_quality(lone, std::nullopt, {}).metrics.hfd;
  ASSERT_GT(lone_hfd, 0.0f);
  // On a level sky the three larger stars set the median; beside the ground
  // below row 100, darker by 500, only the small star far above it is sized.
  EXPECT_GT(measure_frame_quality(flat, std::nullopt, {}).metrics.hfd, lone_hfd + 0.3f);
  EXPECT_FLOAT_EQ(measure_frame_quality(stepped, std::nullopt, {}).metrics.hfd, lone_hfd);
}

TEST(MeasureFrameQuality, DriftIsTheKnockWithItsSign) {
  const sky::Point knocks[] = {{7, -3}, {-12.5, 4.25}, {0, 0}};
  for (const sky::Point knock : knocks) {
    SCOPED_TRACE(std::to_string(knock.x) + ", " + std::to_string(knock.y));
    sky::SkyParams p = raw_sky(900, 600, 2, 11);
    p.edge_motion_px = 0;
    p.bumps = {{1, knock}};
    const std::vector<QaMetrics> m = measure_series(model_of(p));
    EXPECT_EQ(m[0].shift_valid, 0u);
    EXPECT_EQ(m[1].shift_valid, 1u);
    EXPECT_NEAR(m[1].shift_dx, knock.x, 0.1);
    EXPECT_NEAR(m[1].shift_dy, knock.y, 0.1);
  }
}

// Measured as soon as it is decoded and given its drift later, a frame
// gets what the measurement against the frame before gives it, to the bit:
// with a knock, without one, and against a frame of too few stars.
TEST(MeasureFrameQuality, TheDriftMeasuredLaterIsTheSame) {
  const sky::Point knocks[] = {{7, -3}, {0, 0}};
  for (const sky::Point knock : knocks) {
    sky::SkyParams p = raw_sky(900, 600, 3, 5);
    p.bumps = {{1, knock}};
    const sky::SkyModel model = model_of(p);
    const std::vector<Segment> lines{{10, 20, 300, 40, 3, false}};
    std::vector<StarPoint> before;
    for (std::uint32_t f = 0; f < p.frames; ++f) {
      SCOPED_TRACE(std::to_string(knock.x) + ", frame " + std::to_string(f));
      const Frame frame = to_frame(model.render(f));
      // Frame 2 against a previous frame of two stars, too few to match.
      const std::vector<StarPoint> previous =
          f == 2 ? std::vector<StarPoint>(before.begin(), before.begin() + 2) : before;
      const FrameQuality want =
          measure_frame_quality(frame, f == 0 ? std::nullopt : after(previous), lines);
      FrameQuality got = measure_frame_quality(frame, std::nullopt, lines);
      if (f > 0) measure_frame_drift(got, previous);
      EXPECT_EQ(got.metrics, want.metrics);
      EXPECT_EQ(got.stars, want.stars);
      EXPECT_EQ(want.metrics.shift_valid, f == 1 ? 1u : 0u);
      before = want.stars;
    }
  }
}

// Six stars 120 pixels apart, so each previous copy is nearest to its own.
TEST(MeasureFrameQuality, DriftNeedsFiveMatchesWithinFiftyPixels) {
  std::vector<Spot> spots;
  for (int i = 0; i < 6; ++i) {
    spots.push_back({100.0f + 120.0f * static_cast<float>(i % 3),
                     100.0f + 120.0f * static_cast<float>(i / 3), 20000, 3});
  }
  const Frame frame = sky_with(400, 300, 1000, spots);
  const std::vector<StarPoint> stars = measure_frame_quality(frame, std::nullopt, {}).stars;
  ASSERT_EQ(stars.size(), 6u);
  struct Case {
    std::size_t copies;
    float dx, dy;
    std::uint32_t valid;
  };
  const Case cases[] = {
      {4, 3, -1, 0},                     // exactly four matches are not enough
      {5, 3, -1, 1},                     // five are
      {6, -2.5f, 4, 1},  {5, 50, 0, 1},  // squared distance 2500 still matches
      {5, 50.01f, 0, 0},                 // just beyond does not
      {5, 30, 40, 1},                    // 50 pixels on the diagonal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.copies) + " copies moved by " + std::to_string(c.dx));
    std::vector<StarPoint> previous;
    for (std::size_t i = 0; i < c.copies; ++i) {
      previous.push_back({stars[i].x - c.dx, stars[i].y - c.dy, stars[i].flux});
    }
    const QaMetrics m = measure_frame_quality(frame, after(previous), {}).metrics;
    EXPECT_EQ(m.shift_valid, c.valid);
    EXPECT_NEAR(m.shift_dx, c.valid != 0 ? c.dx : 0.0f, 1e-3);
    EXPECT_NEAR(m.shift_dy, c.valid != 0 ? c.dy : 0.0f, 1e-3);
  }
}

TEST(MeasureFrameQuality, DegenerateSizesGiveZeros) {
  const std::vector<Segment> lines = {{1, 2, 3, 4, 2, false}};
  struct Case {
    const char* what;
    std::uint32_t w, h;
    std::vector<Spot> spots;
    std::uint64_t stars;
    bool measured;  // hfd from a stamp
    bool keeps_lines;
  };
  const Case cases[] = {
      {"a side under 8 pixels", 7, 1000, {{3, 500, 20000, 3}}, 0, false, false},
      {"the other side under 8", 1000, 7, {{500, 3, 20000, 3}}, 0, false, false},
      {"under 32 pixels: grid stars, no stamps", 24, 100, {{12, 50, 20000, 3}}, 1, false, true},
      {"40 by 40: a 5 by 5 grid with a stamp", 40, 40, {{20, 19, 20000, 3}}, 1, true, true},
      {"uniform: no star above the sky", 64, 64, {}, 0, false, true},
      {"saturated: refined, never sized", 64, 64, {{30, 33, 70000, 4}}, 1, false, true},
      {"in the corner: a clamped stamp", 64, 64, {{4, 5, 20000, 3}}, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameQuality q =
        measure_frame_quality(sky_with(c.w, c.h, 1000, c.spots), std::nullopt, lines);
    EXPECT_EQ(q.metrics.star_count, c.stars);
    EXPECT_EQ(q.stars.size(), c.stars);
    EXPECT_EQ(q.metrics.lines, c.keeps_lines ? lines : std::vector<Segment>{});
    EXPECT_EQ(q.metrics.shift_valid, 0u);
    EXPECT_EQ(q.metrics.hfd > 0, c.measured);
    if (!c.measured) {
      EXPECT_EQ(q.metrics.elongation, 0.0f);
    }
    EXPECT_EQ(q.metrics.background, c.w < 8 || c.h < 8 ? 0.0f : grey_luminance(1000));
    if (c.stars == 0) continue;
    const Spot& s = c.spots.front();
    const StarPoint& got = q.stars.front();
    if (c.w >= 32 && c.h >= 32) {
      EXPECT_NEAR(got.x, s.x, 0.15);  // refined on the stamp, saturated or not
      EXPECT_NEAR(got.y, s.y, 0.15);
    } else {
      // The flux-weighted block centre: 8 × block + 3.5 at whole blocks.
      EXPECT_NEAR(got.x, s.x, 4.0);
      EXPECT_NEAR(got.y, s.y, 4.0);
      EXPECT_NE(std::fabs(got.y - s.y) < 0.15 && std::fabs(got.x - s.x) < 0.15, true);
    }
  }
}

TEST(MeasureFrameQuality, BlockMeansAddEachBlocksLightInRowOrder) {
  // Every 8 × 8 block holds the same random pixels, so every block mean and
  // the background are one value: the 64 luminances added row by row, left
  // to right, from 0. The widths cross the groups of blocks made at once,
  // with and without a strip of pixels too narrow for a block.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> sample(0, 65535);
  std::array<std::uint16_t, 8 * 8 * 3> pattern;
  for (std::uint16_t& v : pattern) v = static_cast<std::uint16_t>(sample(rng));
  const auto lum = [&](std::size_t i) {
    const std::uint16_t* px = pattern.data() + 3 * i;
    return 0.2126f * static_cast<float>(px[0]) + 0.7152f * static_cast<float>(px[1]) +
           0.0722f * static_cast<float>(px[2]);
  };
  float in_order = 0;
  for (std::size_t i = 0; i < 64; ++i) in_order += lum(i);
  // Pairwise the same light sums to other bits: the fixture sees the order.
  std::vector<float> pairs(64);
  for (std::size_t i = 0; i < 64; ++i) pairs[i] = lum(i);
  for (std::size_t n = 64; n > 1; n /= 2) {
    for (std::size_t i = 0; i < n / 2; ++i) pairs[i] = pairs[2 * i] + pairs[2 * i + 1];
  }
  ASSERT_NE(pairs[0], in_order);
  const float want = in_order * 0.015625f;

  struct Case {
    std::uint32_t blocks_wide, extra_columns, blocks_high;
  };
  for (const Case& c : {Case{1, 0, 1}, Case{7, 3, 2}, Case{31, 0, 1}, Case{32, 0, 3},
                        Case{33, 7, 2}, Case{45, 5, 1}, Case{70, 0, 2}}) {
    const std::uint32_t w = 8 * c.blocks_wide + c.extra_columns;
    const std::uint32_t h = 8 * c.blocks_high;
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    std::vector<std::uint16_t> rgb(std::size_t{w} * h * 3);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t k = 0; k < 3; ++k) {
          rgb[(y * w + x) * 3 + k] = pattern[((y % 8) * 8 + x % 8) * 3 + k];
        }
      }
    }
    const FrameQuality q =
        measure_frame_quality(Frame(std::move(rgb), w, h, SourceFormat::Png), std::nullopt, {});
    EXPECT_EQ(q.metrics.background, want);
  }
}

TEST(MeasureFrameQuality, EveryBlockMeanIsItsOwnLightInRowOrder) {
  // Random pixels, so each block holds other light and a block that took a
  // neighbour's column or row would show; the widths cross the groups of
  // blocks made at once. Both kinds of loops give the in-order sums.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> sample(0, 65535);
  struct Case {
    std::uint32_t w, h;
  };
  for (const Case& c :
       {Case{8, 8}, Case{63, 17}, Case{64, 8}, Case{71, 16}, Case{136, 24}, Case{200, 9}}) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    std::vector<std::uint16_t> rgb(std::size_t{c.w} * c.h * 3);
    for (std::uint16_t& v : rgb) v = static_cast<std::uint16_t>(sample(rng));
    const std::size_t bw = c.w / 8;
    std::vector<float> want(bw * (c.h / 8));
    for (std::size_t i = 0; i < want.size(); ++i) {
      float sum = 0;
      for (std::size_t y = 0; y < 8; ++y) {
        for (std::size_t x = 0; x < 8; ++x) {
          const std::uint16_t* px = rgb.data() + (((i / bw) * 8 + y) * c.w + (i % bw) * 8 + x) * 3;
          sum += 0.2126f * static_cast<float>(px[0]) + 0.7152f * static_cast<float>(px[1]) +
                 0.0722f * static_cast<float>(px[2]);
        }
      }
      want[i] = sum * 0.015625f;
    }
    const Frame frame(std::move(rgb), c.w, c.h, SourceFormat::Png);
    for (const bool portable : {false, true}) {
      SCOPED_TRACE(portable ? "portable" : "widest");
      EXPECT_EQ(qa_block_means(frame, portable), want);
    }
  }
}

// A JPEG's 8-bit samples stand for v × 257: measured as they are, they give
// what their widened frame gives, block for block and star for star, with
// saturated stars among them.
TEST(MeasureFrameQuality, EightBitSamplesMeasureAsTheirWidenedFrame) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> sample(0, 255);
  for (const std::uint32_t w : {8u, 71u, 136u}) {
    SCOPED_TRACE(w);
    std::vector<std::uint8_t> rgb8(std::size_t{w} * 24 * 3);
    for (std::uint8_t& v : rgb8) v = static_cast<std::uint8_t>(sample(rng));
    std::vector<std::uint16_t> wide(rgb8.begin(), rgb8.end());
    for (std::uint16_t& v : wide) v = static_cast<std::uint16_t>(v * 257);
    const Frame frame(std::move(wide), w, 24, SourceFormat::Jpeg);
    const Rgb8Pixels picture{rgb8, w, 24};
    for (const bool portable : {false, true}) {
      EXPECT_EQ(qa_block_means(picture, portable), qa_block_means(frame, portable));
    }
  }
  const sky::SkyModel model = model_of(raw_sky(900, 700, 2, 3));
  std::vector<StarPoint> previous;
  for (std::uint32_t f = 0; f < 2; ++f) {
    sky::Image16 image = model.render(f);
    std::vector<std::uint8_t> rgb8(image.rgb.size());
    for (std::size_t i = 0; i < rgb8.size(); ++i) {
      // Brightened, so the brightest stars clip in their 8 bits.
      rgb8[i] = static_cast<std::uint8_t>(std::min(255, image.rgb[i] / 64));
    }
    std::vector<std::uint16_t> wide(rgb8.begin(), rgb8.end());
    for (std::uint16_t& v : wide) v = static_cast<std::uint16_t>(v * 257);
    const Frame frame(std::move(wide), image.width, image.height, SourceFormat::Jpeg);
    const auto before = f == 0 ? std::nullopt : after(previous);
    const FrameQuality want = measure_frame_quality(frame, before, {});
    const FrameQuality got =
        measure_frame_quality(Rgb8Pixels{rgb8, image.width, image.height}, before, {});
    EXPECT_EQ(got.metrics, want.metrics);
    EXPECT_EQ(got.stars, want.stars);
    EXPECT_GT(want.metrics.star_count, 10u);
    EXPECT_GT(want.metrics.hfd, 0.0f);
    previous = want.stars;
  }
}

// Block sums made while a picture's rows arrive, in any order of the rows
// of blocks and some rows twice, give the measurement made at once; sums
// left incomplete or made for another size are made afresh. For the 8-bit
// samples of a decoded picture and the 16-bit ones of a frame.
TEST(MeasureFrameQuality, BlockSumsMadeRowByRowMeasureAsAtOnce) {
  const sky::SkyModel model = model_of(raw_sky(333, 250, 1, 4));
  const sky::Image16 image = model.render(0);
  std::vector<std::uint8_t> rgb8(image.rgb.size());
  for (std::size_t i = 0; i < rgb8.size(); ++i)
    rgb8[i] = static_cast<std::uint8_t>(image.rgb[i] >> 8);
  const Rgb8Pixels picture{rgb8, image.width, image.height};
  const Frame frame(std::vector<std::uint16_t>(image.rgb), image.width, image.height,
                    SourceFormat::Png);
  const std::size_t stride = std::size_t{image.width} * 3;
  struct Case {
    const char* name;
    std::uint32_t width, height;  // told to begin
    bool every_row;
  };
  const auto check = [&](const auto& measured, const auto* samples) {
    const FrameQuality want = measure_frame_quality(measured, std::nullopt, {});
    ASSERT_GT(want.metrics.star_count, 5u);
    const auto row = [&](std::uint32_t y) { return samples + y * stride; };
    for (const Case& c : {Case{"every row", image.width, image.height, true},
                          Case{"rows missing", image.width, image.height, false},
                          Case{"another size", image.width - 8, image.height, true}}) {
      SCOPED_TRACE(c.name);
      QaBlockRows rows;
      rows.begin(c.width, c.height);
      // Bottom up, with the top rows told twice.
      for (std::uint32_t y = image.height; y-- > 0;) {
        if (c.every_row || y % 40 != 7) rows.add_row(y, row(y));
      }
      for (std::uint32_t y = 0; y < 32; ++y) rows.add_row(y, row(y));
      const FrameQuality got = measure_frame_quality(measured, std::move(rows), std::nullopt, {});
      EXPECT_EQ(got.metrics, want.metrics);
      EXPECT_EQ(got.stars, want.stars);
    }
  };
  {
    SCOPED_TRACE("8-bit picture");
    check(picture, rgb8.data());
  }
  {
    SCOPED_TRACE("16-bit frame");
    check(frame, frame.rgb().data());
  }
}

TEST(MeasureFrameQuality, EqualFluxesKeepTheirScanOrder) {
  // The same place within their 8 × 8 blocks, so their blobs sum alike.
  const Frame frame = sky_with(256, 256, 1000, {{36, 204, 15000, 3}, {204, 36, 15000, 3}});
  const std::vector<StarPoint> stars = measure_frame_quality(frame, std::nullopt, {}).stars;
  ASSERT_EQ(stars.size(), 2u);
  EXPECT_EQ(stars[0].flux, stars[1].flux);
  EXPECT_NEAR(stars[0].y, 36, 0.5);  // its blob is met first in the row-major scan
  EXPECT_NEAR(stars[1].y, 204, 0.5);
}

TEST(MeasureFrameQuality, OnlyTheHundredBrightestAreStamped) {
  // 150 stars, brightest first along the rows; the faint 50 keep grid positions.
  std::vector<Spot> spots;
  for (int i = 0; i < 150; ++i) {
    spots.push_back({40.0f + 48.0f * static_cast<float>(i % 15) + 0.3f,
                     40.0f + 48.0f * static_cast<float>(i / 15) + 0.3f,
                     30000.0f - 100.0f * static_cast<float>(i), 3});
  }
  const FrameQuality q = measure_frame_quality(sky_with(800, 560, 1000, spots), std::nullopt, {});
  EXPECT_EQ(q.metrics.star_count, 150u);
  ASSERT_EQ(q.stars.size(), 150u);
  // Flux follows the drawn peak, so star i is spot i.
  for (std::size_t i = 0; i < q.stars.size(); ++i) {
    const float off = std::hypot(q.stars[i].x - spots[i].x, q.stars[i].y - spots[i].y);
    if (i < 100) {
      EXPECT_LT(off, 0.05f) << i;
    } else {
      EXPECT_GT(off, 0.5f) << i;  // the block centres, a pixel or more away
    }
  }
}

// Rows go to the pool; a pool of one and of eight must agree to the bit.
TEST(MeasureFrameQuality, PoolSizeDoesNotChangeAnything) {
  const sky::SkyParams p = raw_sky(1300, 1100, 2, 5);
  const sky::SkyModel model = model_of(p);
  const Frame first = to_frame(model.render(0));
  const Frame second = to_frame(model.render(1));
  auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    return arena.execute([&] {
      const FrameQuality a = measure_frame_quality(first, std::nullopt, {});
      return measure_frame_quality(second, after(a.stars), {});
    });
  };
  const FrameQuality one = run(1);
  const FrameQuality eight = run(8);
  EXPECT_EQ(one.metrics, eight.metrics);
  EXPECT_EQ(one.stars, eight.stars);
  EXPECT_EQ(one.metrics.shift_valid, 1u);
  EXPECT_GT(one.metrics.hfd, 0.0f);
}

// ---- grading ------------------------------------------------------------

TEST(RobustZScore, MediansTakeTheMeanOfTheMiddlePair) {
  struct Case {
    float x;
    std::vector<float> window;
    float expected;
  };
  const Case cases[] = {
      {5, {}, 5.0f / 0.000001f},                        // median 0, divisor alone
      {3, {1, 2, 3, 4}, 0.5f / (1.4826f + 0.000001f)},  // m 2.5, d 1
      {1, {1, 1, 1}, 0},
      {2, {1, 1, 1}, 1.0f / 0.000001f},
      {0, {4, 1, 3}, -3.0f / (1.4826f + 0.000001f)},  // m 3, d 1
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(robust_z_score(c.x, c.window), c.expected);
}

TEST(QaFlagName, NamesFollowTheCodes) {
  const std::pair<QaFlag, const char*> names[] = {
      {kFocus, "focus"}, {kWind, "wind"}, {kCloud, "cloud"}, {kShift, "shift"}, {kTrail, "streak"}};
  for (const auto& [flag, name] : names) EXPECT_EQ(qa_flag_name(flag), name);
  EXPECT_THROW(qa_flag_name(static_cast<QaFlag>(5)), InvariantError);
}

// A steady frame: hfd 3, elongation 0.1, 1000 stars, sky 500, drift (1, 0).
QaMetrics steady() {
  QaMetrics m;
  m.star_count = 1000;
  m.shift_valid = 1;
  m.shift_dx = 1;
  m.hfd = 3;
  m.elongation = 0.1f;
  m.background = 500;
  return m;
}

// Nine frames whose measure alternates base, base + step (median base + step
// for a high last value, deviation step), then `last`: a z of
// (last − base − step) / (1.4826 × step).
std::vector<QaMetrics> alternating(float QaMetrics::*field, float base, float step, float last) {
  std::vector<QaMetrics> s(9, steady());
  for (std::size_t i = 0; i < 8; ++i) s[i].*field = base + (i % 2 == 1 ? step : 0.0f);
  s[8].*field = last;
  return s;
}
std::vector<QaMetrics> alternating_stars(std::uint64_t base, std::uint64_t step,
                                         std::uint64_t last) {
  std::vector<QaMetrics> s(9, steady());
  for (std::size_t i = 0; i < 8; ++i) s[i].star_count = base + (i % 2 == 1 ? step : 0);
  s[8].star_count = last;
  return s;
}

TEST(EvaluateSeriesQuality, EdgeCases) {
  constexpr float kZ1 = 1.4826f;  // one robust deviation of `alternating` with step 1
  struct Case {
    const char* what;
    std::function<std::vector<QaMetrics>()> series;
    std::size_t frame;
    float sensitivity;
    Flags flags;
    std::optional<float> score;
  };
  const Case cases[] = {
      {"a single frame scores 100", [] { return std::vector<QaMetrics>{steady()}; }, 0, 1, {}, 100},
      {"a single frame with lines is a streak",
       [] {
         std::vector<QaMetrics> s{steady()};
         s[0].lines.push_back({});
         return s;
       },
       0,
       1,
       {kTrail},
       100},
      {"three frames: the last frame's window reaches back to frame 0",
       [] {
         std::vector<QaMetrics> s(3, steady());
         s[0].background = 500;  // median 600, deviation 100: z 2.02
         s[1].background = 600;  // (without frame 0 it would be 0.67)
         s[2].background = 900;
         return s;
       },
       2,
       1,
       {},
       (1.0f - 0.5f * (300.0f / (1.4826f * 100.0f + 0.000001f)) / 5.0f) * 100.0f},
      {"sensitivity 10 counts as 4: z 0.67 is not above 0.75",
       [] { return alternating(&QaMetrics::hfd, 3, 1, 5); },
       8,
       10,
       {},
       std::nullopt},
      {"sensitivity 4: z 1.35 is above 0.75, and the score ignores the sensitivity",
       [] { return alternating(&QaMetrics::hfd, 3, 1, 6); },
       8,
       4,
       {kFocus},
       (1.0f - (2.0f / kZ1) / 5.0f) * 100.0f},
      {"sensitivity 0.1 counts as 0.25: z 13 is above 12",
       [] { return alternating(&QaMetrics::hfd, 3, 1, 4 + 13 * kZ1); },
       8,
       0.1f,
       {kFocus},
       std::nullopt},
      {"sensitivity 0.25: z 11 is not above 12",
       [] { return alternating(&QaMetrics::hfd, 3, 1, 4 + 11 * kZ1); },
       8,
       0.25f,
       {},
       std::nullopt},
      {"wind at z 3.4 costs 0.8 of its share",
       [] { return alternating(&QaMetrics::elongation, 0.1f, 0.05f, 0.4f); },
       8,
       1,
       {kWind},
       (1.0f - 0.8f * (0.25f / (0.05f * kZ1)) / 5.0f) * 100.0f},
      {"a sharp drop of stars is a cloud (z −3.3)",
       [] { return alternating_stars(1000, 20, 901); },
       8,
       1,
       {kCloud},
       std::nullopt},
      {"fewer stars under a brighter sky is a cloud",
       [] {
         auto s = alternating_stars(1000, 20, 941);  // z −1.99 (median 1000)
         for (std::size_t i = 0; i < 8; ++i) s[i].background = 500.0f + (i % 2 == 1 ? 20.0f : 0.0f);
         s[8].background = 520.0f + 3.5f * 20.0f * kZ1;  // z 3.5
         return s;
       },
       8,
       1,
       {kCloud},
       std::nullopt},
      {"fewer stars under a slightly brighter sky is not",
       [] {
         auto s = alternating_stars(1000, 20, 941);
         for (std::size_t i = 0; i < 8; ++i) s[i].background = 500.0f + (i % 2 == 1 ? 20.0f : 0.0f);
         s[8].background = 520.0f + 2.5f * 20.0f * kZ1;
         return s;
       },
       8,
       1,
       {},
       std::nullopt},
      {"all z-scores at or below 0 score 100",
       [] { return alternating(&QaMetrics::hfd, 3, 1, 1); },
       8,
       1,
       {},
       100},
      {"z hfd 5 alone scores 0",
       [] { return alternating(&QaMetrics::hfd, 3, 1, 4 + 5 * kZ1); },
       8,
       1,
       {kFocus},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<QaMetrics> series = c.series();
    const std::vector<QaVerdict> v = evaluate_series_quality(series, c.sensitivity);
    ASSERT_EQ(v.size(), series.size());
    EXPECT_EQ(v[c.frame].flags, c.flags);
    if (c.score) {
      EXPECT_NEAR(v[c.frame].score, *c.score, 0.01);  // the inputs' own float rounding
    }
  }
}

TEST(EvaluateSeriesQuality, AStarDropOfFourDeviationsLeavesAFifthOfTheScore) {
  // Median 1000, deviation 100: 407 stars are z −4.0 (counts are whole).
  const std::vector<QaMetrics> s = alternating_stars(1000, 100, 407);
  const float z = robust_z_score(407, {1000, 1100, 1000, 1100, 1000, 1100, 1000, 1100, 407});
  ASSERT_NEAR(z, -4.0f, 0.01f);
  const QaVerdict v = evaluate_series_quality(s, 1)[8];
  EXPECT_EQ(v.flags, Flags{kCloud});
  EXPECT_NEAR(v.score, (1.0f + z / 5.0f) * 100.0f, 1e-3);
  EXPECT_NEAR(v.score, 20.0f, 0.2f);
}

TEST(EvaluateSeriesQuality, TheWindowIsFifteenBeforeAndFourteenAfter) {
  // Frame 20 of 40 is judged against frames 5 to 34: a star count that
  // differs with every frame makes any other window give another score.
  std::vector<QaMetrics> s(40, steady());
  for (std::size_t i = 0; i < s.size(); ++i) s[i].star_count = 500 + (i * 37) % 101;
  s[20].star_count = 480;
  auto score_against = [&](std::size_t begin, std::size_t end) {
    std::vector<float> w;
    for (std::size_t i = begin; i < end; ++i) w.push_back(static_cast<float>(s[i].star_count));
    const float z = robust_z_score(480, w);
    return std::max(1.0f - std::max(-z, 0.0f) / 5.0f, 0.0f) * 100.0f;
  };
  const float got = evaluate_series_quality(s, 1)[20].score;
  EXPECT_FLOAT_EQ(got, score_against(5, 35));
  EXPECT_NE(got, score_against(4, 35));
  EXPECT_NE(got, score_against(5, 36));
  EXPECT_NE(got, score_against(6, 35));
}

TEST(EvaluateSeriesQuality, ShiftJudgesTheDriftAgainstEarlierFrames) {
  struct Case {
    const char* what;
    std::vector<std::pair<float, float>>
        drifts;  // frames before the judged one; NaN: no valid shift
    std::pair<float, float> own;
    bool own_valid;
    float sensitivity;
    bool flagged;
  };
  const float none = std::nanf("");
  const Case cases[] = {
      {"frame 0 never", {}, {40, 40}, true, 1, false},
      {"two references are too few", {{1, 0}, {1, 0}}, {40, 40}, true, 1, false},
      {"two valid among many are too few",
       {{1, 0}, {none, 0}, {none, 0}, {1, 0}},
       {40, 40},
       true,
       1,
       false},
      {"an invalid own shift never", {{1, 0}, {1, 0}, {1, 0}}, {40, 40}, false, 1, false},
      {"three references suffice", {{1, 0}, {1, 0}, {1, 0}}, {40, 40}, true, 1, true},
      {"a steady series keeps the 2.5 px floor",
       {{1, 0}, {1, 0}, {1, 0}, {1, 0}},
       {3.4f, 0},
       true,
       1,
       false},
      {"beyond the floor", {{1, 0}, {1, 0}, {1, 0}, {1, 0}}, {3.6f, 0}, true, 1, true},
      {"sensitivity 2 halves the floor",
       {{1, 0}, {1, 0}, {1, 0}, {1, 0}},
       {2.4f, 0},
       true,
       2,
       true},
      // references (0,0),(2,0),(0,0),(2,0): medians (1,0), spread 1 → limit 4.45
      {"a wobbly drift widens the limit",
       {{0, 0}, {2, 0}, {0, 0}, {2, 0}},
       {5.3f, 0},
       true,
       1,
       false},
      {"and is still exceeded", {{0, 0}, {2, 0}, {0, 0}, {2, 0}}, {5.6f, 0}, true, 1, true},
      // Eight references split 4 : 4 between 1 and 30 give a median of 15.5
      // and a limit of 64.5; a ninth (the oldest, 30) would pull the median to
      // 30 and the spread to 0, and seven would do the same.
      {"only the eight latest references",
       {{30, 0}, {1, 0}, {30, 0}, {1, 0}, {30, 0}, {1, 0}, {30, 0}, {1, 0}, {30, 0}},
       {1, 0},
       true,
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<QaMetrics> s;
    for (const auto& [dx, dy] : c.drifts) {
      QaMetrics m = steady();
      m.shift_valid = std::isnan(dx) ? 0 : 1;
      m.shift_dx = std::isnan(dx) ? 0 : dx;
      m.shift_dy = dy;
      s.push_back(m);
    }
    QaMetrics own = steady();
    own.shift_valid = c.own_valid ? 1 : 0;
    own.shift_dx = c.own.first;
    own.shift_dy = c.own.second;
    s.push_back(own);
    const Flags flags = evaluate_series_quality(s, c.sensitivity).back().flags;
    EXPECT_EQ(std::count(flags.begin(), flags.end(), kShift), c.flagged ? 1 : 0);
  }
}

// Twenty frames whose measures wobble as a real series does; frame 10 is
// then changed by the case. Measures steadier than their own precision
// must not turn a trifle into a flag, and each spoilt frame gets its flag.
TEST(EvaluateSeriesQuality, JudgesEachMeasureAgainstItsPrecision) {
  struct Case {
    const char* what;
    float hfd, elongation, stars, background;  // frame 10's measures over the steady ones
    Flags flags;
  };
  const Case cases[] = {
      {"untouched", 1, 0, 1, 1, {}},
      {"four per cent softer", 1.04f, 0, 1, 1, {}},
      {"two hundredths longer", 1, 0.02f, 1, 1, {}},
      {"five per cent fewer stars", 1, 0, 0.95f, 1, {}},
      {"two per cent brighter with four per cent fewer stars", 1, 0, 0.96f, 1.02f, {}},
      {"out of focus, losing stars as they spread", 2, -0.05f, 0.8f, 1, {kFocus}},
      {"swayed: longer and larger, losing stars", 1.6f, 0.3f, 0.85f, 1, {kWind}},
      {"a thin dark cloud", 1.08f, 0, 0.75f, 1, {kCloud}},
      {"a lit cloud", 1.1f, 0, 0.9f, 1.3f, {kCloud}},
      {"out of focus under a lit cloud", 2, 0, 0.8f, 1.3f, {kFocus, kCloud}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<QaMetrics> s(20, steady());
    for (std::size_t i = 0; i < s.size(); ++i) {
      const float wobble = static_cast<float>((i * 7) % 5) - 2.0f;  // −2 … 2
      s[i].hfd = 3.0f + 0.005f * wobble;
      s[i].elongation = 0.15f + 0.002f * wobble;
      s[i].star_count = static_cast<std::uint64_t>(200 + wobble);
      s[i].background = 5090.0f + wobble;
    }
    QaMetrics& m = s[10];
    m.hfd *= c.hfd;
    m.elongation += c.elongation;
    m.star_count =
        static_cast<std::uint64_t>(std::lround(static_cast<float>(m.star_count) * c.stars));
    m.background *= c.background;
    EXPECT_EQ(evaluate_series_quality(s, 1)[10].flags, c.flags);
  }
}

// A sparse field counts a dozen stars or so, and two or three of them come and
// go with the noise: that is no cloud, while losing most of them still is.
TEST(EvaluateSeriesQuality, ASparseFieldsCountVariesByItsSquareRoot) {
  struct Case {
    const char* what;
    std::uint64_t first;  // frame 0's count; the others count 14, 13, 14, 15, 15 then 16
    float background;     // frame 0's sky over the others' 500
    Flags flags;
  };
  const Case cases[] = {
      {"two stars fewer", 14, 1, {}},
      {"three stars fewer", 13, 1, {}},
      {"two fewer under a brighter sky", 14, 1.1f, {}},
      {"most lost", 4, 1, {kCloud}},
      {"a third lost under a lit cloud", 11, 1.3f, {kCloud}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<QaMetrics> s(12, steady());
    const std::uint64_t counts[] = {14, 13, 14, 15, 15, 16, 16, 16, 16, 16, 16, 16};
    for (std::size_t i = 0; i < s.size(); ++i) s[i].star_count = counts[i];
    s[0].star_count = c.first;
    s[0].background *= c.background;
    EXPECT_EQ(evaluate_series_quality(s, 1)[0].flags, c.flags);
  }
}

TEST(EvaluateSeriesQuality, AnEmptySeriesHasNoVerdicts) {
  EXPECT_TRUE(evaluate_series_quality({}, 1).empty());
}

// ---- a generated series -------------------------------------------------

// A steady, slowly turning sky with a low, even noise: each measure then
// varies little from frame to frame, so each spoilt frame stands out.
sky::SkyParams quiet_series() {
  sky::SkyParams p = raw_sky(960, 640, 30, 7);
  p.noise_scale = 0.25;
  p.flat_sky = true;
  p.edge_motion_px = 1.0;
  p.star_density = 500;
  p.ground_fraction = 0.1;
  return p;
}

// Each spoilt frame gets its own flag only: the sway swells the stars as
// it stretches them, and spread stars fall below the detection in numbers,
// yet neither is a focus fault or a cloud.
TEST(SeriesQuality, EachSpoiltFrameGetsItsFlags) {
  sky::SkyParams p = quiet_series();
  p.upsets = {
      {6, 1.6, {}, 0, 0}, {11, 1, {4, 1.5}, 0, 0}, {16, 1, {}, 0.5, 300}, {25, 2.2, {}, 0, 0}};
  p.bumps = {{21, {7, -3}}};
  const std::vector<QaMetrics> metrics = measure_series(model_of(p));
  const std::vector<QaVerdict> v = evaluate_series_quality(metrics, 1);
  for (std::size_t i = 0; i < v.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    Flags expected;
    if (i == 6 || i == 25) expected = {kFocus};
    if (i == 11) expected = {kWind};
    if (i == 16) expected = {kCloud};
    if (i == 21) expected = {kShift};
    EXPECT_EQ(v[i].flags, expected) << "stars " << metrics[i].star_count << ", hfd "
                                    << metrics[i].hfd << ", elongation " << metrics[i].elongation;
    if (expected.empty()) {
      EXPECT_GT(v[i].score, 0.0f);
    } else if (i != 21) {
      EXPECT_LT(v[i].score, 20.0f);  // the drift does not enter the score
    }
  }
  EXPECT_NEAR(metrics[21].shift_dx, 7, 0.3);
  EXPECT_NEAR(metrics[21].shift_dy, -3, 0.3);
}

// Nothing is wrong with any frame of this series: the in-camera noise, the
// sky's turn and the stars setting behind the ground must raise no flag.
TEST(SeriesQuality, AnUnspoiltSeriesRaisesNoQualityFlag) {
  sky::SkyParams p;
  p.width = 1200;
  p.height = 800;
  p.frames = 30;
  p.seed = 31;
  p.ground_fraction = 0.3;
  const std::vector<QaMetrics> metrics = measure_series(model_of(p));
  const std::vector<QaVerdict> v = evaluate_series_quality(metrics, 1);
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].flags, Flags{})
        << "frame " << i << ": stars " << metrics[i].star_count << ", hfd " << metrics[i].hfd
        << ", elongation " << metrics[i].elongation;
  }
}

// Dawn brightens the sky a little every frame: every frame is judged against
// neighbours that brightened alike, so the trend alone is no cloud.
TEST(SeriesQuality, ASlowDawnIsNoCloud) {
  sky::SkyParams p = quiet_series();
  p.dawn = 0.03;
  const std::vector<QaMetrics> metrics = measure_series(model_of(p));
  ASSERT_GT(metrics.back().background, 1.6f * metrics.front().background);
  ASSERT_LT(metrics.back().star_count, metrics.front().star_count);
  const std::vector<QaVerdict> v = evaluate_series_quality(metrics, 1);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Flags& f = v[i].flags;
    EXPECT_EQ(std::count(f.begin(), f.end(), kCloud), 0) << "frame " << i;
  }
}

}  // namespace qa_tests
}  // namespace lumivane::core
