#include "core/hot_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/support/invariant.hpp"
#include "core/tests/print_stack_error.hpp"

namespace lumivane::core {

namespace hot_map_tests {

struct Dark {
  std::vector<std::uint16_t> rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> error;  ///< answered by load instead of a frame
};

Dark even_dark(std::uint32_t w, std::uint32_t h, std::uint16_t value) {
  return Dark{std::vector<std::uint16_t>(std::size_t{w} * h * 3, value), w, h, std::nullopt};
}

// Darks that all probe as one size; counts the loads of every index.
class FakeDarks final : public FrameSource {
 public:
  FakeDarks(Size probe, std::vector<Dark> darks)
      : darks_(std::move(darks)), loads_(darks_.size(), 0) {
    probe_.width = probe.width;
    probe_.height = probe.height;
  }
  std::uint64_t len() const override { return darks_.size(); }
  const ImageProbe& info(std::uint64_t) const override { return probe_; }
  Result<Frame, std::string> load(std::uint64_t i) const override {
    ++loads_.at(i);
    const Dark& d = darks_.at(i);
    if (d.error) return err(*d.error);
    return Frame(d.rgb, d.width, d.height, SourceFormat::Png);
  }
  const std::vector<std::uint64_t>& loads() const { return loads_; }

 private:
  std::vector<Dark> darks_;
  ImageProbe probe_;
  mutable std::vector<std::uint64_t> loads_;
};

RgbCalibration built(const FakeDarks& darks) {
  RunFlags flags;
  auto r = hot_map_from_darks(darks, flags);
  if (!r.ok()) ADD_FAILURE() << r.error().text();
  return r.ok() ? std::move(r).value() : RgbCalibration{};
}

// One channel's samples laid out as red of an interleaved buffer; green and
// blue hold other values, so a threshold that reads the wrong channel shows.
std::vector<std::uint16_t> as_red(const std::vector<std::uint16_t>& red) {
  std::vector<std::uint16_t> rgb;
  for (const auto v : red) rgb.insert(rgb.end(), {v, 40000, 7});
  return rgb;
}

TEST(HotThreshold, MedianPlusKRobustDeviationsTruncated) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> red;
    float k;
    std::uint16_t want;
  };
  const Case cases[] = {
      {"even channel: D is 0", std::vector<std::uint16_t>(9, 100), 5.0f, 100},
      // M 2000, D 50: 2000 + 5 × 74.13 = 2370.65.
      {"median 2000, D 50", {2050, 1950, 2000, 2050, 1950}, 5.0f, 2370},
      {"k 0 gives the median", {2050, 1950, 2000, 2050, 1950}, 0.0f, 2000},
      {"even count: the upper middle", {4, 1, 3, 2}, 0.0f, 3},
      {"no pixels: 0", {}, 5.0f, 0},
      {"clamped at the top", {64000, 65000, 63000}, 5.0f, 65535},
      {"clamped at the bottom", {10, 1000, 2000}, -5.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hot_threshold(as_red(c.red), 0, c.red.size(), c.k), c.want);
  }
  const auto rgb = as_red({1, 2, 3});
  EXPECT_EQ(hot_threshold(rgb, 1, 3, 5.0f), 40000);
  EXPECT_EQ(hot_threshold(rgb, 2, 3, 5.0f), 7);
  EXPECT_EQ(hot_threshold(rgb, 0, 2, 0.0f), 2);  // only the first two pixels
  EXPECT_THROW((void)hot_threshold(rgb, 3, 3, 5.0f), InvariantError);
  EXPECT_THROW((void)hot_threshold(rgb, 0, 4, 5.0f), InvariantError);
}

TEST(BuildHotMap, ThresholdsDecideWhichPixelsAreHot) {
  // One dark, so the master is that dark. A pixel is hot when a sample lies
  // strictly above max(M + 5 × 1.4826 × D, M + 1028) of its channel.
  struct Case {
    const char* name;
    std::vector<std::uint16_t> red, green, blue;
    std::vector<std::uint32_t> want;
  };
  const std::vector<std::uint16_t> even(11, 100);
  const auto with = [](std::vector<std::uint16_t> v, std::size_t i, std::uint16_t s) {
    v[i] = s;
    return v;
  };
  // M 2000, D 50: the floor M + 1028 = 3028 lies above 2370.
  const std::vector<std::uint16_t> spread = {1950, 2000, 2050, 1950, 2050, 2000,
                                             2050, 1950, 2000, 2050, 2000};
  const std::vector<std::uint16_t> high(11, 65000);
  const Case cases[] = {
      {"perfectly even: threshold 1128, nothing hot", even, even, even, {}},
      {"1128 is not above the threshold", even, even, with(even, 4, 1128), {}},
      {"1129 in blue only: listed once", even, even, with(even, 4, 1129), {4}},
      {"hot in every channel: listed once",
       with(even, 4, 9000),
       with(even, 4, 9000),
       with(even, 4, 9000),
       {4}},
      {"each channel its own threshold", with(even, 9, 1129), with(even, 2, 1129), even, {2, 9}},
      {"floor of median + 1028: 3028 is not hot", with(spread, 0, 3028), even, even, {}},
      {"floor of median + 1028: 3029 is", with(spread, 0, 3029), even, even, {0}},
      {"median 65000: the threshold saturates, nothing can be hot",
       with(high, 3, 65535),
       even,
       even,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dark d{{}, 11, 1, std::nullopt};
    for (std::size_t i = 0; i < 11; ++i)
      d.rgb.insert(d.rgb.end(), {c.red[i], c.green[i], c.blue[i]});
    const std::vector<std::uint16_t> master = d.rgb;
    const FakeDarks darks({11, 1}, {d});
    const RgbCalibration cal = built(darks);
    EXPECT_EQ(cal.hot_pixels, c.want);
    EXPECT_EQ(cal.master_dark, master);
    EXPECT_EQ(cal.width, 11u);
    EXPECT_EQ(cal.height, 1u);
  }
}

TEST(BuildHotMap, TheMasterIsTheMedianOfTheDarks) {
  // Pixel 1 is hot in two of three darks, pixel 2 in one: only pixel 1 is a
  // hot pixel of the master.
  std::vector<Dark> d = {even_dark(4, 5, 100), even_dark(4, 5, 120), even_dark(4, 5, 90)};
  d[0].rgb[1 * 3] = 5000;
  d[2].rgb[1 * 3] = 6000;
  d[1].rgb[2 * 3 + 2] = 9000;
  const FakeDarks darks({4, 5}, std::move(d));
  const RgbCalibration cal = built(darks);
  std::vector<std::uint16_t> want(4 * 5 * 3, 100);
  want[1 * 3] = 5000;
  EXPECT_EQ(cal.master_dark, want);
  EXPECT_EQ(cal.hot_pixels, (std::vector<std::uint32_t>{1}));
}

TEST(BuildHotMap, OnlyTheFirst64DarksAreLoaded) {
  std::vector<Dark> d(70, even_dark(3, 2, 100));
  d[65].error = "cannot open file";
  const FakeDarks darks({3, 2}, std::move(d));
  const RgbCalibration cal = built(darks);
  EXPECT_EQ(cal.master_dark, std::vector<std::uint16_t>(3 * 2 * 3, 100));
  std::vector<std::uint64_t> want(70, 0);
  std::fill(want.begin(), want.begin() + 64, 1);
  EXPECT_EQ(darks.loads(), want);
}

TEST(BuildHotMap, FailuresNameTheDark) {
  struct Case {
    const char* name;
    Size probe;
    std::vector<Dark> darks;
    bool cancel;
    StackError want;
    std::string text;
  };
  std::vector<Dark> turned(5, even_dark(6, 4, 100));
  turned[3] = even_dark(4, 6, 100);
  std::vector<Dark> broken(3, even_dark(6, 4, 100));
  broken[1].error = "cannot open file";
  const Case cases[] = {
      {"no darks",
       {6, 4},
       {},
       false,
       StackError::empty(),
       "nothing to stack: the frame source is empty"},
      {"zero width probed",
       {0, 4},
       {even_dark(6, 4, 1)},
       false,
       StackError::zero_reference(),
       "reference frame reports zero dimensions"},
      {"zero height probed",
       {6, 0},
       {even_dark(6, 4, 1)},
       false,
       StackError::zero_reference(),
       "reference frame reports zero dimensions"},
      {"a dark of another size",
       {6, 4},
       turned,
       false,
       StackError::dark_frame(3, "dimensions 4x6 do not match 6x4"),
       "dark frame 3: dimensions 4x6 do not match 6x4"},
      {"a dark that does not load",
       {6, 4},
       broken,
       false,
       StackError::dark_frame(1, "cannot open file"),
       "dark frame 1: cannot open file"},
      {"cancelled",
       {6, 4},
       broken,
       true,
       StackError::cancelled(),
       "cancelled before any frame was stacked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeDarks darks(c.probe, c.darks);
    RunFlags flags;
    if (c.cancel) flags.cancel();
    const auto r = hot_map_from_darks(darks, flags);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Noisy darks of a camera: a level of about 2000 with noise, a few pixels
// hot in most darks, and some samples near the top, so that the even
// counts' mean of the two middle values is tested where it could wrap.
std::vector<Dark> noisy_darks(std::uint64_t count, std::uint32_t w, std::uint32_t h) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  std::vector<Dark> darks;
  for (std::uint64_t d = 0; d < count; ++d) {
    Dark dark = even_dark(w, h, 0);
    for (std::size_t i = 0; i < dark.rgb.size(); ++i) {
      const std::uint32_t r = next();
      std::uint32_t v = 2000 + r % 97;
      if (r % 251 == 0) v = 12000 + r % 5000;     // hot in this dark
      if (r % 509 == 0) v = 65535 - r % 3;        // near the top
      if (i % 613 == 0 && d % 4 != 3) v = 30000;  // hot in most darks
      dark.rgb[i] = static_cast<std::uint16_t>(v);
    }
    darks.push_back(std::move(dark));
  }
  return darks;
}

// FNV-1a over the master's samples, then over the hot pixels' indices.
std::uint64_t calibration_hash(const RgbCalibration& cal) {
  std::uint64_t hash = 14695981039346656037ull;
  const auto add = [&hash](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      hash = (hash ^ ((v >> (8 * i)) & 0xFF)) * 1099511628211ull;
    }
  };
  for (const std::uint16_t v : cal.master_dark) add(v, 2);
  for (const std::uint32_t p : cal.hot_pixels) add(p, 4);
  return hash;
}

// The master darks and hot-pixel lists the program has always built from
// these darks, odd and even counts alike, and whichever way the darks are
// read: all at once within the budget or band by band beyond it.
TEST(BuildHotMap, BuildsTheSameMasterDarksAsEver) {
  struct Case {
    std::uint64_t count;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {1, 6504534077999063248ull},  {2, 9779982591289813714ull},   {5, 6088487398186606304ull},
      {16, 3873834926783443731ull}, {64, 11912901411524029582ull},
  };
  constexpr std::uint32_t kWidth = 37;
  constexpr std::uint32_t kHeight = 41;  // three bands of 16 rows at the smallest budget
  for (const Case& c : cases) {
    const FakeDarks darks({kWidth, kHeight}, noisy_darks(c.count, kWidth, kHeight));
    for (const std::uint64_t budget : {kHotMapBudget, std::uint64_t{1}}) {
      RunFlags flags;
      const auto r = build_hot_map(darks, flags, budget);
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(calibration_hash(*r), c.hash) << c.count << " darks, budget " << budget;
    }
  }
}

TEST(LoadRgbDark, HandsOverTheSamplesOfAFrameOfTheReferenceSize) {
  Dark d = even_dark(2, 1, 0);
  d.rgb = {1, 2, 3, 4, 5, 6};
  const FakeDarks darks({2, 1}, {d});
  const auto ok = load_rgb_dark(darks, {2, 1}, 0);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, d.rgb);
  const auto wrong = load_rgb_dark(darks, {1, 2}, 0);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), StackError::dark_frame(0, "dimensions 2x1 do not match 1x2"));
}

}  // namespace hot_map_tests
}  // namespace lumivane::core
