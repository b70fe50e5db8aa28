#include "core/analysis/track_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/analysis/dilate.hpp"
#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::core {
namespace track_window_tests {

// A feature image as a plain vector, to compare with one.
std::vector<std::uint16_t> plain(const FeatureImage& image) { return {image.begin(), image.end()}; }

constexpr std::uint32_t kW = 64;
constexpr std::uint32_t kH = 48;
constexpr std::uint16_t kSky = 1000;

struct Pixel {
  std::uint32_t x;
  std::uint32_t y;
};

// A grey frame with some pixels lit in one colour channel only, so that the
// brightest channel is what counts.
Frame lit_frame(std::uint32_t w, std::uint32_t h, const std::vector<Pixel>& lit,
                std::uint16_t value, std::uint16_t sky = kSky) {
  std::vector<std::uint16_t> rgb(std::size_t{w} * h * 3, sky);
  for (const Pixel& p : lit) rgb[(std::size_t{p.y} * w + p.x) * 3 + (p.x + p.y) % 3] = value;
  return Frame(std::move(rgb), w, h, SourceFormat::Tiff);
}

std::vector<Pixel> box(std::uint32_t x0, std::uint32_t y0, std::uint32_t side) {
  std::vector<Pixel> v;
  for (std::uint32_t y = y0; y < y0 + side; ++y) {
    for (std::uint32_t x = x0; x < x0 + side; ++x) v.push_back({x, y});
  }
  return v;
}

std::vector<Pixel> row_line(std::uint32_t x0, std::uint32_t y, std::uint32_t len) {
  std::vector<Pixel> v;
  for (std::uint32_t x = x0; x < x0 + len; ++x) v.push_back({x, y});
  return v;
}

// The expected points of lit pixels that all survive: row order, one excess.
std::vector<TrackPoint> points_of(std::vector<Pixel> lit, std::uint16_t excess) {
  std::sort(lit.begin(), lit.end(),
            [](Pixel a, Pixel b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  std::vector<TrackPoint> v;
  for (const Pixel& p : lit) {
    v.push_back({static_cast<std::uint16_t>(p.x), static_cast<std::uint16_t>(p.y), excess});
  }
  return v;
}

std::vector<std::vector<TrackPoint>> run_window(const std::vector<std::optional<Frame>>& series,
                                                float min_excess) {
  TrackWindow window(min_excess);
  for (const auto& f : series) window.push(f ? track_frame_features(*f) : std::nullopt);
  return std::move(window).finish();
}

TEST(TrackFeatures, BrightestChannelAndItsTwoDilations) {
  const Frame frame = lit_frame(kW, kH, {{0, 0}, {40, 30}, {63, 47}, {5, 44}}, 30000);
  const auto f = track_frame_features(frame);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->width, kW);
  EXPECT_EQ(f->height, kH);
  std::vector<std::uint16_t> want(std::size_t{kW} * kH, kSky);
  for (const std::size_t i : {0u, 30u * kW + 40u, 47u * kW + 63u, 44u * kW + 5u}) want[i] = 30000;
  EXPECT_EQ(plain(f->channel_max), want);
  EXPECT_EQ(plain(f->max_r6), dilate_max_u16(want, kW, kH, 6));
  EXPECT_EQ(plain(f->max_r16), dilate_max_u16(want, kW, kH, 16));
}

// The brightest channel takes the largest of each pixel's own three
// samples, whichever channel holds it, at every width and height, also at
// the ends of rows and of the blocks of pixels taken together.
TEST(TrackFeatures, BrightestChannelIsTheLargestOfEachPixelsSamples) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sample(0, 65535);
  for (const std::uint32_t w : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 97u, 640u}) {
    for (const std::uint32_t h : {1u, 3u, 40u}) {
      SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
      std::vector<std::uint16_t> rgb(std::size_t{w} * h * 3);
      for (std::uint16_t& v : rgb) v = static_cast<std::uint16_t>(sample(random));
      std::vector<std::uint16_t> want(std::size_t{w} * h);
      for (std::size_t i = 0; i < want.size(); ++i) {
        want[i] = std::max({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
      }
      const auto f = track_frame_features(Frame(std::move(rgb), w, h, SourceFormat::Tiff));
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(plain(f->channel_max), want);
    }
  }
}

// The three images of `got` are those of `want`.
void expect_same_images(const TrackFeatures& got, const TrackFeatures& want) {
  EXPECT_EQ(got.channel_max, want.channel_max);
  EXPECT_EQ(got.max_r6, want.max_r6);
  EXPECT_EQ(got.max_r16, want.max_r16);
}

TEST(TrackFeatures, SpareBuffersChangeNothing) {
  const Frame frame = lit_frame(kW, kH, {{0, 0}, {40, 30}, {63, 47}, {5, 44}}, 30000);
  const auto want = track_frame_features(frame);
  ASSERT_TRUE(want.has_value());
  // Spares of an earlier, other frame: the same size, larger, smaller, and
  // one whose images have different sizes.
  struct Case {
    std::uint32_t w, h;
  };
  for (const Case c : {Case{kW, kH}, Case{kW + 9, kH + 3}, Case{kW / 2, kH - 5}, Case{7, 200}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    auto spare = track_frame_features(lit_frame(c.w, c.h, box(1, 1, 5), 50000, 123));
    ASSERT_TRUE(spare.has_value());
    if (c.w == 7) spare->max_r6.resize(3);
    const auto got = track_frame_features(frame, std::move(*spare));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->width, want->width);
    EXPECT_EQ(got->height, want->height);
    expect_same_images(*got, *want);
  }
}

TEST(TrackFeatures, RoomMadeAheadIsFilledInPlace) {
  const Frame frame = lit_frame(kW, kH, {{0, 0}, {40, 30}, {63, 47}, {5, 44}}, 30000);
  const auto want = track_frame_features(frame);
  ASSERT_TRUE(want.has_value());
  // Room for this frame is filled where it is; room for a smaller one grows.
  struct Case {
    std::uint32_t w, h;
    bool in_place;
  };
  for (const Case c : {Case{kW, kH, true}, Case{kW / 2, kH - 5, false}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    TrackFeatures room = track_feature_room(c.w, c.h);
    const std::size_t count = std::size_t{c.w} * c.h;
    ASSERT_EQ(room.channel_max.size(), count);
    ASSERT_EQ(room.max_r6.size(), count);
    ASSERT_EQ(room.max_r16.size(), count);
    const std::uint16_t* place = room.max_r16.data();
    const auto got = track_frame_features(frame, std::move(room));
    ASSERT_TRUE(got.has_value());
    if (c.in_place) {
      EXPECT_EQ(got->max_r16.data(), place);
    }
    expect_same_images(*got, *want);
  }
}

TEST(TrackFeatures, NoneForASideAbove65535) {
  struct Case {
    std::uint32_t w, h;
    bool features;
  };
  for (const Case c :
       {Case{65536, 1, false}, Case{1, 65536, false}, Case{65535, 1, true}, Case{1, 65535, true}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const auto f = track_frame_features(lit_frame(c.w, c.h, {}, 0));
    ASSERT_EQ(f.has_value(), c.features);
    if (f) {
      EXPECT_EQ(f->max_r16.size(), std::size_t{c.w} * c.h);
    }
  }
}

// A narrow image's values in 16-bit units.
std::vector<std::uint16_t> widened(const TrackFeatures& f, const FeatureImage& image) {
  std::vector<std::uint16_t> v(std::size_t{f.width} * f.height);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = f.value_of(image, i);
  return v;
}

// Samples of 8-bit values widened as a JPEG's decode widens them, lit pixels
// in one channel, noise in the others.
std::vector<std::uint16_t> exact_rgb(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint16_t> rgb(std::size_t{w} * h * 3);
  for (std::uint16_t& v : rgb) {
    const auto draw = static_cast<std::uint32_t>(rng());
    v = static_cast<std::uint16_t>(257 * (draw % 23 == 0 ? 100 + draw % 156 : draw % 12));
  }
  return rgb;
}

TEST(TrackFeatures, AJpegFramesImagesAreNarrowAndExact) {
  struct Case {
    std::uint32_t w, h;
  };
  // Odd pixel counts, rows shorter than a vector, several strips and bands.
  for (const Case c : {Case{1, 1}, Case{7, 5}, Case{33, 17}, Case{64, 48}, Case{301, 140}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const std::vector<std::uint16_t> rgb = exact_rgb(c.w, c.h, c.w * 7 + c.h);
    const auto jpeg = track_frame_features(Frame(std::vector(rgb), c.w, c.h, SourceFormat::Jpeg));
    const auto tiff = track_frame_features(Frame(std::vector(rgb), c.w, c.h, SourceFormat::Tiff));
    ASSERT_TRUE(jpeg.has_value() && tiff.has_value());
    EXPECT_TRUE(jpeg->narrow);
    EXPECT_FALSE(tiff->narrow);
    const std::size_t count = std::size_t{c.w} * c.h;
    EXPECT_EQ(jpeg->channel_max.size(), (count + 1) / 2);
    EXPECT_EQ(jpeg->max_r6.size(), (count + 1) / 2);
    EXPECT_EQ(jpeg->max_r16.size(), (count + 1) / 2);
    EXPECT_EQ(widened(*jpeg, jpeg->channel_max), plain(tiff->channel_max));
    EXPECT_EQ(widened(*jpeg, jpeg->max_r6), plain(tiff->max_r6));
    EXPECT_EQ(widened(*jpeg, jpeg->max_r16), plain(tiff->max_r16));
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(TrackFeatures::bytes_of(jpeg->channel_max)[i], tiff->channel_max[i] / 257) << i;
      ASSERT_EQ(TrackFeatures::bytes_of(jpeg->max_r16)[i], tiff->max_r16[i] / 257) << i;
    }
  }
}

// One value that is no multiple of 257, wherever it lies, keeps the
// images wide, and exactly those of the frame taken as it is.
TEST(TrackFeatures, AJpegFrameWithAnInexactValueStaysWide) {
  constexpr std::uint32_t w = 150, h = 40;
  const std::vector<std::uint16_t> exact = exact_rgb(w, h, 3);
  struct Case {
    std::size_t sample;
    std::uint16_t value;
  };
  const std::size_t last = std::size_t{w} * h * 3 - 1;
  for (const Case c :
       {Case{0, 65534}, Case{3 * (20 * w + 75) + 1, 257 * 200 + 1}, Case{last, 1},
        Case{last - 2, 256}, Case{3 * (5 * w + 140) + 2, 0x80}, Case{3 * (39 * w + 9), 0x7fff}}) {
    SCOPED_TRACE(c.sample);
    // The pixel's brightest sample.
    std::vector<std::uint16_t> rgb = exact;
    std::fill_n(rgb.begin() + static_cast<std::ptrdiff_t>(c.sample / 3 * 3), 3, std::uint16_t{0});
    rgb[c.sample] = c.value;
    const auto jpeg = track_frame_features(Frame(std::vector(rgb), w, h, SourceFormat::Jpeg));
    const auto tiff = track_frame_features(Frame(std::move(rgb), w, h, SourceFormat::Tiff));
    ASSERT_TRUE(jpeg.has_value() && tiff.has_value());
    EXPECT_FALSE(jpeg->narrow);
    expect_same_images(*jpeg, *tiff);
  }
}

// Narrow room, and the buffers of narrow features, hold a wide frame's
// features after growing, and wide ones a narrow frame's.
TEST(TrackFeatures, NarrowAndWideFramesTakeEachOthersBuffers) {
  constexpr std::uint32_t w = 90, h = 33;
  const std::vector<std::uint16_t> rgb = exact_rgb(w, h, 5);
  const Frame jpeg{std::vector(rgb), w, h, SourceFormat::Jpeg};
  const Frame tiff{std::vector(rgb), w, h, SourceFormat::Tiff};
  // A JPEG frame that proves wide only at its last pixel, after its narrow
  // images are made.
  std::vector<std::uint16_t> odd = rgb;
  std::fill(odd.end() - 3, odd.end(), std::uint16_t{0});
  odd.back() = 65534;
  const Frame inexact{std::move(odd), w, h, SourceFormat::Jpeg};
  const Frame* frames[] = {&jpeg, &tiff, &inexact};
  for (const bool narrow_room : {false, true}) {
    for (std::size_t k = 0; k < std::size(frames); ++k) {
      const Frame* frame = frames[k];
      SCOPED_TRACE(::testing::Message() << narrow_room << " " << k);
      const auto want = track_frame_features(*frame);
      const auto got = track_frame_features(*frame, track_feature_room(w, h, narrow_room));
      ASSERT_TRUE(got.has_value() && want.has_value());
      EXPECT_EQ(got->narrow, frame == &jpeg);
      EXPECT_EQ(got->narrow, want->narrow);
      expect_same_images(*got, *want);
    }
  }
  // A set's large buffer, a wide frame's image among a narrow frame's,
  // takes the channel maximum wherever it lies: a JPEG frame that proves
  // wide makes its wide channel maximum there.
  const auto want_wide = track_frame_features(inexact);
  ASSERT_TRUE(want_wide.has_value());
  for (FeatureImage TrackFeatures::*slot :
       {&TrackFeatures::channel_max, &TrackFeatures::max_r6, &TrackFeatures::max_r16}) {
    TrackFeatures room = track_feature_room(w, h, true);
    room.*slot = track_feature_room(w, h, false).max_r6;
    const std::uint16_t* large = (room.*slot).data();
    const auto got = track_frame_features(inexact, std::move(room));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->channel_max.data(), large);
    expect_same_images(*got, *want_wide);
  }
}

TEST(TrackWindow, ShapesPresentInOneFrameOnly) {
  struct Case {
    std::string name;
    std::vector<Pixel> lit;
    bool survives;
  };
  const Case cases[] = {
      {"line", row_line(10, 20, 30), true},
      {"vertical line", {{30, 5}, {30, 6}, {30, 7}, {30, 8}, {30, 9}}, true},
      {"3-pixel dot", {{30, 20}, {31, 20}, {30, 21}}, false},
      {"3-pixel line", row_line(30, 20, 3), false},
      {"diagonal of 4", {{30, 20}, {31, 21}, {32, 22}, {33, 23}}, true},
      {"16x16 square", box(20, 10, 16), true},
      {"17x17 square", box(20, 10, 17), false},
  };
  const std::vector<Pixel> star = box(55, 40, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Pixel> with_shape = star;
    with_shape.insert(with_shape.end(), c.lit.begin(), c.lit.end());
    // The shape in frame 3 of 7, whose near and far neighbours all exist; a
    // star of constant brightness in every frame.
    std::vector<std::optional<Frame>> series;
    for (int k = 0; k < 7; ++k)
      series.emplace_back(lit_frame(kW, kH, k == 3 ? with_shape : star, 9000));
    const auto points = run_window(series, 500);
    ASSERT_EQ(points.size(), 7u);
    for (std::size_t k = 0; k < 7; ++k) {
      SCOPED_TRACE(k);
      const bool lit = k == 3 && c.survives;
      EXPECT_EQ(points[k], lit ? points_of(c.lit, 8000) : std::vector<TrackPoint>{});
    }
  }
}

TEST(TrackWindow, ExcessMustExceedTheTruncatedThreshold) {
  struct Case {
    float min_excess;
    std::uint16_t excess;
    bool points;
  };
  const Case cases[] = {
      {500.0f, 500, false},  {500.0f, 501, true},      {500.9f, 501, true},
      {500.9f, 500, false},  {std::nanf(""), 1, true}, {std::nanf(""), 0, false},
      {1e30f, 65000, false}, {-1e30f, 0, false},  // everything qualifies: one blob, dropped
  };
  const std::vector<Pixel> line = row_line(5, 9, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min_excess << " vs " << c.excess);
    const std::vector<std::optional<Frame>> series = {
        lit_frame(kW, kH, {}, 0),
        lit_frame(kW, kH, line, static_cast<std::uint16_t>(kSky + c.excess)),
        lit_frame(kW, kH, {}, 0)};
    const auto points = run_window(series, c.min_excess);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[1], c.points ? points_of(line, c.excess) : std::vector<TrackPoint>{});
  }
}

// Near the top of the scale a neighbour's value plus the threshold passes
// 65535, which no sample reaches: such a line is no candidate, while a
// brighter line over a neighbour just below it is. With near neighbours
// only (3 frames) and with far ones too (7 frames).
TEST(TrackWindow, ExcessNearTheTopOfTheScale) {
  struct Case {
    std::uint16_t sky;
    std::uint16_t value;
    float min_excess;
    bool points;
  };
  const Case cases[] = {
      {65400, 65535, 100.0f, true},  {65435, 65535, 100.0f, false}, {65434, 65535, 100.0f, true},
      {65500, 65535, 100.0f, false}, {65535, 65535, 0.0f, false},   {65534, 65535, 0.0f, true},
      {0, 65535, 65534.0f, true},    {0, 65535, 65535.0f, false},
  };
  const std::vector<Pixel> line = row_line(3, 7, 40);
  for (const std::size_t frames : {std::size_t{3}, std::size_t{7}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << frames << " frames, sky " << c.sky << ", value "
                                        << c.value << ", threshold " << c.min_excess);
      std::vector<std::optional<Frame>> series;
      for (std::size_t k = 0; k < frames; ++k) {
        series.emplace_back(k == frames / 2 ? lit_frame(kW, kH, line, c.value, c.sky)
                                            : lit_frame(kW, kH, {}, 0, c.sky));
      }
      const auto points = run_window(series, c.min_excess);
      ASSERT_EQ(points.size(), frames);
      const auto excess = static_cast<std::uint16_t>(c.value - c.sky);
      EXPECT_EQ(points[frames / 2], c.points ? points_of(line, excess) : std::vector<TrackPoint>{});
    }
  }
}

TEST(TrackWindow, ExcessBelowZeroIsStoredAsZero) {
  // With a negative threshold a line a little darker than its neighbours'
  // sky qualifies; its excess does not wrap around.
  const std::vector<Pixel> line = row_line(5, 9, 12);
  const std::vector<std::optional<Frame>> series = {lit_frame(kW, kH, {}, 0, 2000),
                                                    lit_frame(kW, kH, line, 1950, 1000),
                                                    lit_frame(kW, kH, {}, 0, 2000)};
  const auto points = run_window(series, -100);
  EXPECT_EQ(points[1], points_of(line, 0));
}

enum class Kind { Dash, Plain, Absent, OtherSize };

TEST(TrackWindow, WhichNeighboursTakePart) {
  struct Case {
    std::string name;
    std::vector<Kind> series;
    std::size_t frame;  // carries the dash; is it found there?
    bool points;
  };
  using enum Kind;
  const Case cases[] = {
      {"one frame", {Dash}, 0, false},
      {"one near neighbour", {Dash, Plain}, 0, true},
      {"frames 2 and 4 are not compared", {Dash, Plain, Dash, Plain, Dash}, 0, true},
      {"near and far neighbour both show it", {Dash, Dash, Plain, Dash}, 0, false},
      {"only the far neighbour is dark", {Dash, Dash, Plain, Plain}, 0, true},
      {"only the near neighbour is dark", {Dash, Plain, Plain, Dash, Plain}, 0, true},
      {"an absent frame is no neighbour", {Dash, Absent, Plain, Dash}, 0, false},
      {"neighbours of another size only", {Dash, OtherSize, Plain, OtherSize}, 0, false},
      {"another size is no neighbour", {Dash, OtherSize, Plain, Dash}, 0, false},
      // Near neighbours that show it leave the far ones to decide.
      {"frame 0 is a far neighbour of frame 3",
       {Dash, Plain, Dash, Dash, Dash, Plain, Plain},
       3,
       false},
      {"no far neighbour shows it", {Plain, Plain, Dash, Dash, Dash, Plain, Plain}, 3, true},
      {"the earlier far neighbour late in a series",
       {Plain, Plain, Plain, Dash, Plain, Dash, Dash, Dash, Plain, Plain},
       6,
       false},
      {"the later far neighbour late in a series",
       {Plain, Plain, Plain, Plain, Plain, Dash, Dash, Dash, Plain, Dash},
       6,
       false},
      {"the last frame", {Plain, Plain, Plain, Plain, Plain, Plain, Plain, Dash}, 7, true},
      {"the last frame, far neighbour shows it",
       {Plain, Plain, Plain, Plain, Dash, Plain, Dash, Dash},
       7,
       false},
  };
  const std::vector<Pixel> dash = row_line(10, 20, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<Frame>> series;
    for (const Kind k : c.series) {
      if (k == Absent) {
        series.emplace_back();
      } else if (k == OtherSize) {
        series.emplace_back(lit_frame(kH, kW, {}, 0));
      } else {
        series.emplace_back(lit_frame(kW, kH, k == Dash ? dash : std::vector<Pixel>{}, 9000));
      }
    }
    const auto points = run_window(series, 500);
    ASSERT_EQ(points.size(), c.series.size());
    EXPECT_EQ(points[c.frame], c.points ? points_of(dash, 8000) : std::vector<TrackPoint>{});
    for (std::size_t k = 0; k < c.series.size(); ++k) {
      if (c.series[k] != Dash) {
        EXPECT_TRUE(points[k].empty()) << k;
      }
    }
  }
}

// A spoilt neighbour (defocused, clouded) shows the stars dimmer than they
// are; a frame whose whole sky rose (a lit cloud, dawn) outshines its
// neighbours everywhere. Neither is a moving light; a dash on top of either
// still is. Frames 0, 3 and 6 may be spoilt, frame 3 is looked at.
TEST(TrackWindow, SpoiltNeighboursAndARisenSkyMakeNoPoints) {
  // Frames of 4 × 4 patches of 99 pixels (the last one narrower), a star in
  // each.
  constexpr std::uint32_t kSide = 330;
  std::vector<Pixel> stars;
  for (std::uint32_t y = 15; y < kSide; y += 99) {
    for (std::uint32_t x = 15; x < kSide; x += 99) {
      for (const Pixel& p : box(x, y, 3)) stars.push_back(p);
    }
  }
  const std::vector<Pixel> dash = row_line(50, 60, 20);
  const auto frame = [&](std::uint16_t star, std::uint16_t sky, bool with_dash) {
    std::vector<std::uint16_t> rgb(std::size_t{kSide} * kSide * 3, sky);
    for (const Pixel& p : stars) rgb[(std::size_t{p.y} * kSide + p.x) * 3] = star;
    if (with_dash) {
      for (const Pixel& p : dash) rgb[(std::size_t{p.y} * kSide + p.x) * 3 + 1] = 9000;
    }
    return Frame(std::move(rgb), kSide, kSide, SourceFormat::Tiff);
  };
  struct Case {
    std::string name;
    std::uint16_t spoilt_star;  // the stars in frames 0 and 6
    std::uint16_t star_of_frame_3;
    std::uint16_t sky_of_frame_3;
    bool dash;
    std::vector<TrackPoint> want;  // frame 3's points
  };
  const Case cases[] = {
      {"plain neighbours", 20000, 20000, kSky, false, {}},
      {"the far neighbours show the stars dimmer", 5000, 20000, kSky, false, {}},
      // Dimmed by less than half, they are still neighbours.
      {"the far neighbours show the stars a little dimmer", 12000, 20000, kSky, false,
       points_of(stars, 8000)},
      {"the sky of the frame rose", 20000, 20000, kSky + 800, false, {}},
      {"a dash on a risen sky", 20000, 20000, kSky + 800, true, points_of(dash, 7200)},
      {"a dash beside dimmed stars", 5000, 20000, kSky, true, points_of(dash, 8000)},
      {"the frame itself is spoilt", 20000, 5000, kSky, true, points_of(dash, 8000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<Frame>> series;
    for (std::uint32_t k = 0; k < 7; ++k) {
      const bool spoilt = k == 0 || k == 6;
      const std::uint16_t star = spoilt ? c.spoilt_star : k == 3 ? c.star_of_frame_3 : 20000;
      series.emplace_back(frame(star, k == 3 ? c.sky_of_frame_3 : kSky, k == 3 && c.dash));
    }
    const auto points = run_window(series, 500);
    ASSERT_EQ(points.size(), series.size());
    EXPECT_EQ(points[3], c.want);
  }
}

// The rise of a frame's sky is the middle value of its samples on the grid
// of every 8th pixel: here frame 1's 64 samples are 64 levels 10 apart over
// an even sky, the 33rd of them in order 320 above its neighbours' sky, and
// a dash 50 above the sky is a light by one level more or less.
TEST(TrackWindow, TheRiseIsTheMiddleOfTheSkySamples) {
  constexpr std::uint32_t kSide = 64;
  const std::vector<Pixel> dash = row_line(20, 30, 6);  // on no grid row
  const auto frame = [&](bool levels, std::uint16_t dash_value) {
    std::vector<std::uint16_t> rgb(std::size_t{kSide} * kSide * 3, kSky);
    const auto set = [&](std::uint32_t x, std::uint32_t y, std::uint16_t v) {
      std::fill_n(rgb.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * kSide + x) * 3), 3,
                  v);
    };
    if (levels) {
      // Level k at the k-th grid pixel of a scrambled order.
      for (std::uint32_t k = 0; k < 64; ++k) {
        const std::uint32_t at = (k * 37) % 64;
        set(4 + 8 * (at % 8), 4 + 8 * (at / 8), static_cast<std::uint16_t>(kSky + 10 * k));
      }
      for (const Pixel& p : dash) set(p.x, p.y, dash_value);
    }
    return Frame(std::move(rgb), kSide, kSide, SourceFormat::Tiff);
  };
  struct Case {
    const char* name;
    std::uint16_t dash;
    std::vector<TrackPoint> want;  // frame 1's points
  };
  const Case cases[] = {
      {"one above the excess over the risen sky", kSky + 320 + 51, points_of(dash, 51)},
      {"at the excess over the risen sky", kSky + 320 + 50, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::optional<Frame>> series = {frame(false, 0), frame(true, c.dash),
                                                      frame(false, 0)};
    const auto points = run_window(series, 50);
    ASSERT_EQ(points.size(), series.size());
    EXPECT_EQ(points[1], c.want);
  }
}

TEST(TrackWindow, FeaturesOfAnOversizedFrameTakeNoPart) {
  // Two frames 70000 wide with a dash in the first: its x would not fit.
  const auto wide = [](bool dash) {
    TrackFeatures f;
    f.width = 70000;
    f.height = 1;
    f.channel_max.assign(70000, kSky);
    if (dash) std::fill(f.channel_max.end() - 20, f.channel_max.end(), std::uint16_t{9000});
    const std::vector<std::uint16_t> r6 = dilate_max_u16(f.channel_max, f.width, 1, 6);
    const std::vector<std::uint16_t> r16 = dilate_max_u16(f.channel_max, f.width, 1, 16);
    f.max_r6.assign(r6.begin(), r6.end());
    f.max_r16.assign(r16.begin(), r16.end());
    return f;
  };
  TrackWindow window(500);
  window.push(wide(true));
  window.push(wide(false));
  const auto points = std::move(window).finish();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_TRUE(points[0].empty());
  EXPECT_TRUE(points[1].empty());

  TrackFeatures short_images;
  short_images.width = 4;
  short_images.height = 4;
  TrackWindow broken(500);
  EXPECT_THROW(broken.push(std::move(short_images)), InvariantError);
}

TEST(TrackWindow, HandsBackEachImageOnceNoPassReadsIt) {
  // Pushing frame k compares frame k − 3, which reads the brightest channel
  // of k − 3, the radius-6 dilations of k − 4 and k − 2 and the radius-16
  // dilations of k − 6 and k. So frame j's images may come back once frame
  // j + 3, j + 4 and j + 6 are pushed, and must come back once the window
  // holds three more (one set waits to be filled). Frame 4 brought none.
  struct Image {
    std::uint32_t frame;
    std::uint32_t free_from;  // the first push after which it may come back
  };
  std::map<const std::uint16_t*, Image> out;
  const auto push_frame = [&](TrackWindow& window, std::uint32_t k) {
    if (k == 4) return window.push(std::nullopt);
    TrackFeatures f = *track_frame_features(lit_frame(10, 4, {}, 0, static_cast<std::uint16_t>(k)));
    out[f.channel_max.data()] = {k, k + 3};
    out[f.max_r6.data()] = {k, k + 4};
    out[f.max_r16.data()] = {k, k + 6};
    window.push(std::move(f));
  };
  TrackWindow window(500);
  std::size_t most = 0;
  std::size_t back = 0;
  for (std::uint32_t k = 0; k < 12; ++k) {
    push_frame(window, k);
    const std::vector<TrackFeatures> got = window.take_spent();
    most = std::max(most, got.size());
    for (const TrackFeatures& f : got) {
      for (const FeatureImage* image : {&f.channel_max, &f.max_r6, &f.max_r16}) {
        const auto it = out.find(image->data());
        ASSERT_NE(it, out.end()) << "an image handed back twice, or never pushed";
        EXPECT_GE(k, it->second.free_from) << "frame " << it->second.frame;
        out.erase(it);
        ++back;
      }
    }
  }
  // Free after the twelve pushes: frame j's brightest channel for j ≤ 8, its
  // radius-6 dilation for j ≤ 7, its radius-16 one for j ≤ 5, but frame 4's.
  const std::size_t free = 8 + 7 + 5;
  EXPECT_EQ(back, free / 3 * 3);
  EXPECT_EQ(most, 1u);
  EXPECT_TRUE(window.take_spent().empty());

  // Nobody taking them: only two sets wait, the first ones let go of.
  out.clear();
  TrackWindow untaken(500);
  for (std::uint32_t k = 0; k < 12; ++k) push_frame(untaken, k);
  const std::vector<TrackFeatures> waiting = untaken.take_spent();
  ASSERT_EQ(waiting.size(), 2u);
  for (const TrackFeatures& f : waiting) {
    for (const FeatureImage* image : {&f.channel_max, &f.max_r6, &f.max_r16}) {
      ASSERT_TRUE(out.contains(image->data()));
      EXPECT_LE(out[image->data()].frame, 3u);
    }
  }
  EXPECT_EQ(std::move(untaken).finish().size(), 12u);
}

// The median of the brightest samples at every 8th pixel from (4, 4).
std::int64_t sky_of(const TrackFeatures& f) {
  std::vector<std::int64_t> v;
  for (std::size_t y = 4; y < f.height; y += 8) {
    for (std::size_t x = 4; x < f.width; x += 8) {
      v.push_back(f.value_of(f.channel_max, y * f.width + x));
    }
  }
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median, over the frame's patches of 99 × 99 pixels from its corner, of
// the patch's brightest pixel above the sky; the last rows and columns that
// fill less than 17 of a 33-pixel block take no part.
std::int64_t peak_of(const TrackFeatures& f) {
  const std::int64_t sky = sky_of(f);
  const auto used = [](std::size_t side) { return side % 33 < 17 ? side - side % 33 : side; };
  const std::size_t w = used(f.width), h = used(f.height);
  std::vector<std::int64_t> v;
  for (std::size_t y0 = 0; y0 < h; y0 += 99) {
    for (std::size_t x0 = 0; x0 < w; x0 += 99) {
      std::int64_t top = 0;
      for (std::size_t y = y0; y < std::min<std::size_t>(h, y0 + 99); ++y) {
        for (std::size_t x = x0; x < std::min<std::size_t>(w, x0 + 99); ++x) {
          top = std::max<std::int64_t>(top, f.value_of(f.channel_max, y * f.width + x));
        }
      }
      v.push_back(std::max<std::int64_t>(0, top - sky));
    }
  }
  if (v.size() < 9) return 0;  // too few for one shape not to set the median
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The window pass written out plainly over the whole series at once: the
// frames one and three steps away, components found in any order.
std::vector<std::vector<TrackPoint>> reference_points(
    const std::vector<std::optional<TrackFeatures>>& series, std::int32_t t) {
  std::vector<std::vector<TrackPoint>> out(series.size());
  const auto usable = [&](std::size_t a, std::ptrdiff_t step) -> const TrackFeatures* {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(a) + step;
    if (n < 0 || n >= static_cast<std::ptrdiff_t>(series.size())) return nullptr;
    const auto& f = series[static_cast<std::size_t>(n)];
    if (!f || f->width != series[a]->width || f->height != series[a]->height) return nullptr;
    // A neighbour that shows the stars less than half as bright takes no part.
    if (2 * peak_of(*f) < peak_of(*series[a])) return nullptr;
    return &*f;
  };
  for (std::size_t a = 0; a < series.size(); ++a) {
    if (!series[a]) continue;
    const TrackFeatures& f = *series[a];
    const std::size_t w = f.width, h = f.height;
    // Per kind the difference to the brightest neighbour of that kind, less
    // the rise of the frame's sky over the brighter sky of those neighbours,
    // then the larger of the two kinds.
    constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
    std::vector<std::int64_t> e(w * h, kNone);
    bool any = false;
    for (const bool far : {false, true}) {
      std::vector<std::int64_t> kind(w * h, std::numeric_limits<std::int64_t>::max());
      bool present = false;
      std::int64_t neighbour_sky = 0;
      for (const std::ptrdiff_t step : {far ? -3 : -1, far ? 3 : 1}) {
        const TrackFeatures* n = usable(a, step);
        if (n == nullptr) continue;
        present = true;
        neighbour_sky = std::max(neighbour_sky, sky_of(*n));
        for (std::size_t i = 0; i < w * h; ++i) {
          const std::int64_t d = std::int64_t{f.value_of(f.channel_max, i)} -
                                 n->value_of(far ? n->max_r16 : n->max_r6, i);
          kind[i] = std::min(kind[i], d);
        }
      }
      if (!present) continue;
      any = true;
      const std::int64_t rise = std::max<std::int64_t>(0, sky_of(f) - neighbour_sky);
      for (std::size_t i = 0; i < w * h; ++i) e[i] = std::max(e[i], kind[i] - rise);
    }
    if (!any) continue;
    std::vector<int> label(w * h, -1);
    std::vector<std::size_t> kept;
    for (std::size_t s = 0; s < w * h; ++s) {
      if (e[s] <= t || label[s] >= 0) continue;
      std::vector<std::size_t> comp{s}, todo{s};
      label[s] = 1;
      while (!todo.empty()) {
        const std::size_t i = todo.back();
        todo.pop_back();
        for (std::ptrdiff_t dy = -1; dy <= 1; ++dy) {
          for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
            const std::ptrdiff_t x = static_cast<std::ptrdiff_t>(i % w) + dx;
            const std::ptrdiff_t y = static_cast<std::ptrdiff_t>(i / w) + dy;
            if (x < 0 || y < 0 || x >= static_cast<std::ptrdiff_t>(w) ||
                y >= static_cast<std::ptrdiff_t>(h))
              continue;
            const std::size_t j = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
            if (e[j] <= t || label[j] >= 0) continue;
            label[j] = 1;
            comp.push_back(j);
            todo.push_back(j);
          }
        }
      }
      std::size_t x0 = w, x1 = 0, y0 = h, y1 = 0;
      for (const std::size_t i : comp) {
        x0 = std::min(x0, i % w), x1 = std::max(x1, i % w);
        y0 = std::min(y0, i / w), y1 = std::max(y1, i / w);
      }
      const std::size_t extent = std::max(x1 - x0, y1 - y0) + 1;
      if (comp.size() >= 4 && extent >= 3 && comp.size() <= 16 * extent) {
        kept.insert(kept.end(), comp.begin(), comp.end());
      }
    }
    std::sort(kept.begin(), kept.end());
    for (const std::size_t i : kept) {
      out[a].push_back({static_cast<std::uint16_t>(i % w), static_cast<std::uint16_t>(i / w),
                        static_cast<std::uint16_t>(std::clamp<std::int64_t>(e[i], 0, 65535))});
    }
  }
  return out;
}

// A busy series: noisy sky, fixed stars, dashes that move by different steps
// (some slow enough to hide behind their neighbours' dilations), blobs, an
// absent frame and one frame of another size.
// `kinds`, when given, names each frame's kind ('J' a JPEG, 'T' a TIFF), and
// every sample is then made a multiple of 257, as a JPEG's decode makes it.
std::vector<std::optional<Frame>> busy_series(std::string_view kinds = {}) {
  std::mt19937 rng(11);
  std::vector<std::optional<Frame>> series;
  for (std::uint32_t k = 0; k < 13; ++k) {
    if (k == 5) {
      series.emplace_back();
      continue;
    }
    const std::uint32_t w = k == 8 ? 50 : 90;
    const std::uint32_t h = 70;
    std::vector<std::uint16_t> rgb(std::size_t{w} * h * 3);
    for (auto& s : rgb) s = static_cast<std::uint16_t>(900 + rng() % 400);
    const auto light = [&](std::uint32_t x, std::uint32_t y, std::uint16_t v) {
      if (x < w && y < h) rgb[(std::size_t{y} * w + x) * 3 + 1] = v;
    };
    for (const Pixel p : {Pixel{7, 7}, Pixel{40, 60}, Pixel{80, 12}}) {
      for (std::uint32_t d = 0; d < 4; ++d) light(p.x + d % 2, p.y + d / 2, 30000);
    }
    for (std::uint32_t d = 0; d < 14; ++d) {
      light(2 + 6 * k + d, 30 + d / 3, static_cast<std::uint16_t>(4000 + 300 * d));
      light(60 - 2 * k + d / 4, 10 + d, 5000);
      light((k * 29) % 80 + d, (k * 17) % 60, 2100);
    }
    if (k % 4 == 1) {
      for (const Pixel p : box(3 + 5 * k, 45, 10 + k % 9)) light(p.x, p.y, 7000);
    }
    SourceFormat kind = SourceFormat::Jpeg;
    if (!kinds.empty()) {
      for (std::uint16_t& s : rgb) s = static_cast<std::uint16_t>(s / 257 * 257);
      kind = kinds[k] == 'J' ? SourceFormat::Jpeg : SourceFormat::Tiff;
    }
    series.emplace_back(Frame(std::move(rgb), w, h, kind));
  }
  return series;
}

// Series of exact samples whose frames are all narrow, all wide or mixed
// in runs and alternations: a frame is compared with every mix of kinds.
constexpr std::string_view kKindMixes[] = {"JJJJJJJJJJJJJ", "TTTTTTTTTTTTT", "JTJTJTJTJTJTJ",
                                           "TTJJJTJJTTTJJ", "JJJTJJJJTJJJJ"};
// Below the faintest dashes' rise over the sky's noise in whole steps of 257.
constexpr float kExactExcess = 500.7f;

TEST(TrackWindow, LongSeriesMatchesThePlainPassOnAnyNumberOfThreads) {
  const auto series = busy_series();
  std::vector<std::vector<TrackPoint>> first;
  for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE(threads);
    GlobalPool pool(threads);
    std::vector<std::optional<TrackFeatures>> features;
    for (const auto& f : series) features.push_back(f ? track_frame_features(*f) : std::nullopt);
    TrackWindow window(800.7f);
    for (auto f : features) window.push(std::move(f));
    const auto points = std::move(window).finish();
    const auto want = reference_points(features, 800);
    ASSERT_EQ(points.size(), series.size());
    for (std::size_t k = 0; k < points.size(); ++k) EXPECT_EQ(points[k], want[k]) << "frame " << k;
    if (first.empty()) {
      first = points;
      std::size_t lit = 0;
      for (const auto& p : points) lit += p.empty() ? 0u : 1u;
      EXPECT_GE(lit, 6u);  // the fixture does exercise the comparison
    } else {
      EXPECT_EQ(points, first);
    }
  }
}

// The window's points over `series` as the analysis feeds it: each frame's
// features made in the buffers the window let go of, which may mix the
// images of several frames. Those are written over as soon as they come
// back, so that a read after the hand-back shows. `reused` counts the
// frames that got a spare.
std::vector<std::vector<TrackPoint>> run_recycling(const std::vector<std::optional<Frame>>& series,
                                                   float min_excess, std::size_t& reused) {
  TrackWindow recycling(min_excess);
  std::vector<TrackFeatures> spares;
  for (const auto& f : series) {
    std::optional<TrackFeatures> features;
    if (f) {
      TrackFeatures spare;
      if (!spares.empty()) {
        spare = std::move(spares.back());
        spares.pop_back();
        ++reused;
      }
      features = track_frame_features(*f, std::move(spare));
    }
    recycling.push(std::move(features));
    for (TrackFeatures& s : recycling.take_spent()) {
      for (FeatureImage* image : {&s.channel_max, &s.max_r6, &s.max_r16}) {
        std::fill(image->begin(), image->end(), std::uint16_t{65535});
      }
      spares.push_back(std::move(s));
    }
  }
  return std::move(recycling).finish();
}

TEST(TrackWindow, RecycledFeaturesGiveTheSamePoints) {
  // As the analysis feeds it: each frame's features made in the buffers the
  // window let go of, which may mix the images of several frames.
  const auto series = busy_series();
  GlobalPool pool(8);
  std::vector<std::optional<TrackFeatures>> fresh;
  for (const auto& f : series) fresh.push_back(f ? track_frame_features(*f) : std::nullopt);
  TrackWindow plain(800.7f);
  for (auto f : fresh) plain.push(std::move(f));
  const auto want = std::move(plain).finish();

  std::size_t reused = 0;
  EXPECT_EQ(run_recycling(series, 800.7f, reused), want);
  EXPECT_GE(reused, 4u);  // the fixture does reuse buffers
}

TEST(TrackWindow, NarrowWideAndMixedSeriesGiveThePointsOfAnAllWideOne) {
  const std::vector<std::optional<Frame>> wide_series = busy_series(kKindMixes[1]);
  for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    GlobalPool pool(threads);
    const auto want = run_window(wide_series, kExactExcess);
    std::size_t lit = 0;
    for (const auto& p : want) lit += p.empty() ? 0u : 1u;
    ASSERT_GE(lit, 6u);  // the fixture does exercise the comparison
    for (const std::string_view kinds : kKindMixes) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << kinds);
      const auto series = busy_series(kinds);
      std::vector<std::optional<TrackFeatures>> features;
      for (const auto& f : series) features.push_back(f ? track_frame_features(*f) : std::nullopt);
      for (std::size_t k = 0; k < series.size(); ++k) {
        if (features[k]) {
          EXPECT_EQ(features[k]->narrow, kinds[k] == 'J') << "frame " << k;
        }
      }
      TrackWindow window(kExactExcess);
      for (auto f : features) window.push(std::move(f));
      const auto points = std::move(window).finish();
      EXPECT_EQ(points, want);
      EXPECT_EQ(points, reference_points(features, 500));
    }
  }
}

TEST(TrackWindow, RecycledFeaturesOfMixedSeriesGiveTheSamePoints) {
  GlobalPool pool(8);
  const auto want = run_window(busy_series(kKindMixes[1]), kExactExcess);
  for (const std::string_view kinds : kKindMixes) {
    SCOPED_TRACE(kinds);
    std::size_t reused = 0;
    EXPECT_EQ(run_recycling(busy_series(kinds), kExactExcess, reused), want);
  }
}

}  // namespace track_window_tests
}  // namespace lumivane::core
