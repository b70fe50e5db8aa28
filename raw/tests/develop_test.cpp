/*
 * Exercises the path from a sensor mosaic to a 16-bit RGB picture, using small synthetic mosaics
 * whose right result is known or can be reached another way. The first tests take the colour stage
 * alone: the choice of matrix, its normalising and inverting, and the white balance. The later
 * ones run whole developments and compare develop_raw, develop_mosaic and the row kernel with one
 * another. develop_raw rewrites the image it is given as scaled floats, so the tests build a new
 * RawImage for each development, while develop_mosaic leaves its input as it was.
 */
#include "raw/develop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "raw/tests/mosaic_builders.hpp"

namespace lumivane::raw {
namespace develop_tests {

using testing::bayer;
using testing::mosaic_raw;
using testing::sample_of;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// XYZ (D65) to linear sRGB: a camera whose colours are sRGB's own, so its
// camera-to-sRGB transform is the identity.
const std::vector<float> kSrgbCamera = {3.2404542f,  -1.5371385f, -0.4985314f,
                                        -0.9692660f, 1.8760108f,  0.0415560f,
                                        0.0556434f,  -0.2040259f, 1.0572252f};

// The same camera with its red and blue channels swapped.
std::vector<float> swapped_camera() {
  std::vector<float> m = kSrgbCamera;
  // The matrix is stored row by row with one row per camera channel, so trading elements 0-2 with
  // 6-8 trades the first and third channels and leaves the middle row alone.
  std::swap_ranges(m.begin(), m.begin() + 3, m.begin() + 6);
  return m;
}

// A camera-like XYZ-to-camera matrix (rows do not sum alike, mixes heavily).
const std::vector<float> kCameraMatrix = {0.6722f, -0.0635f, -0.0963f, -0.4287f, 1.2460f,
                                          0.2028f, -0.0908f, 0.2162f,  0.5668f};

// The flat samples only make the image complete; the tests that use this look at what
// colour_params derives from the matrices and white balance.
RawImage raw_with_matrices(std::vector<ColourMatrix> matrices) {
  RawImage raw = mosaic_raw(8, 8, bayer("RGGB"), [](auto, auto, auto) { return 1000; });
  raw.colour_matrices = std::move(matrices);
  return raw;
}

bool near_identity(const Matrix34& m) {
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      // The fourth column has no diagonal element, so it must be close to zero in each row.
      const float want = i == j ? 1.0f : 0.0f;
      if (std::fabs(m[i][j] - want) > 1e-4f) return false;
    }
  }
  return true;
}

TEST(ColourParams, PicksD65ElseTheFirstNameInByteOrder) {
  struct Case {
    const char* name;
    std::vector<ColourMatrix> matrices;
    bool identity;  // the sRGB camera was chosen
  };
  // The list order must not matter, only the names. For codes 1 and 22 the names are Daylight and
  // D75: '7' sorts before 'a', so the matrix of 22 wins although it comes second. A lone matrix is
  // used whatever its illuminant, which the swapped camera shows by not giving the identity.
  const std::vector<Case> cases = {
      {"A and D65: D65", {{17, swapped_camera()}, {21, kSrgbCamera}}, true},
      {"D65 listed first", {{21, kSrgbCamera}, {17, swapped_camera()}}, true},
      {"A and D50: A sorts first", {{23, swapped_camera()}, {17, kSrgbCamera}}, true},
      {"D50 and D55: D50", {{20, swapped_camera()}, {23, kSrgbCamera}}, true},
      {"Daylight after D75", {{1, swapped_camera()}, {22, kSrgbCamera}}, true},
      {"one matrix", {{0, swapped_camera()}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto params = colour_params(raw_with_matrices(c.matrices));
    ASSERT_TRUE(params);
    EXPECT_EQ(near_identity(params->cam_to_rgb), c.identity);
  }
}

TEST(ColourParams, MatrixLengthDecidesWhetherColourIsApplied) {
  struct Case {
    std::size_t length;
    bool present;
  };
  for (const Case c : {Case{9, true}, Case{12, true}, Case{10, false}, Case{15, false}}) {
    SCOPED_TRACE(c.length);
    std::vector<float> values = kSrgbCamera;
    // Length 9 keeps the three rows as they are, and 12 adds a full fourth row of 0.1. Length 10
    // leaves one stray value and 15 makes five rows, and neither is accepted as a matrix.
    values.resize(c.length, 0.1f);
    const auto params = colour_params(raw_with_matrices({{21, values}}));
    ASSERT_EQ(params.has_value(), c.present);
    if (c.length == 9) {
      // The missing fourth row is zeros, so the fourth camera channel is unused.
      for (const auto& row : params->cam_to_rgb) EXPECT_EQ(row[3], 0.0f);
    }
  }
  // With no matrix there are no colour parameters at all, not even the white balance.
  EXPECT_FALSE(colour_params(raw_with_matrices({})));
}

TEST(ColourParams, WhiteBalanceWithoutAFirstNumberIsAllOnes) {
  RawImage raw = raw_with_matrices({{21, kSrgbCamera}});
  // The first coefficient decides for all four: when it is NaN, the usable 1, 2 and 1 after it are
  // dropped as well.
  raw.wb_coeffs = {kNaN, 1.0f, 2.0f, 1.0f};
  EXPECT_EQ(colour_params(raw)->wb, (std::array<float, 4>{1, 1, 1, 1}));
  // With a number in first place the coefficients are taken as they stand, so a NaN further on is
  // passed through and has to be tested with isnan, since NaN never compares equal.
  raw.wb_coeffs = {2.0f, 1.0f, kNaN, 1.0f};
  const auto wb = colour_params(raw)->wb;
  EXPECT_EQ(wb[0], 2.0f);
  EXPECT_TRUE(std::isnan(wb[2]));
}

TEST(IlluminantNames, SortByBytesWithAPrefixFirst) {
  std::vector<ColourMatrix> entries;
  for (std::uint16_t code : {1, 24, 22, 21, 20, 23, 14, 10, 19, 18, 17, 0, 3}) {
    // The matrices stay empty, so the resulting order can come only from the illuminant codes.
    entries.push_back({code, {}});
  }
  std::stable_sort(entries.begin(), entries.end(), illuminant_name_less);
  std::vector<std::string> names;
  for (const auto& e : entries) names.emplace_back(illuminant_name(e.illuminant));
  // C comes before CloudyWeather because a prefix sorts first, and D75 before Daylight because
  // digits have lower byte values than letters.
  const std::vector<std::string> expected = {
      "A",      "B",   "C",   "CloudyWeather", "CoolWhiteFluorescent", "D50",
      "D55",    "D65", "D75", "Daylight",      "IsoStudioTungsten",    "Tungsten",
      "Unknown"};
  EXPECT_EQ(names, expected);
}

TEST(MatrixWork, NormalizeRowsAndPseudoInverse) {
  // Each row is divided by its sum: {1, 2, 1} by 4 and {2, 2, 4} by 8. A row whose sum is 0
  // becomes zeros instead of being divided. The quotients are exact in binary, so they can be
  // compared with ==.
  const Matrix43 rows = normalize_rows({{{1, 2, 1}, {0, 0, 0}, {1, -1, 0}, {2, 2, 4}}});
  EXPECT_EQ(rows[0], (std::array<float, 3>{0.25f, 0.5f, 0.25f}));
  EXPECT_EQ(rows[1], (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(rows[2], (std::array<float, 3>{0, 0, 0}));  // sums to exactly 0
  EXPECT_EQ(rows[3], (std::array<float, 3>{0.25f, 0.25f, 0.5f}));

  // A diagonal camera with an unused fourth channel inverts to its reciprocals.
  const Matrix34 inverse = pseudo_inverse({{{2, 0, 0}, {0, 4, 0}, {0, 0, 8}, {0, 0, 0}}});
  // For a matrix M the pseudo-inverse is inv(MᵀM)Mᵀ. Here MᵀM is diag(4, 16, 64), which gives 2/4,
  // 4/16 and 8/64, and the zero fourth row becomes a zero fourth column.
  const Matrix34 expected = {{{0.5f, 0, 0, 0}, {0, 0.25f, 0, 0}, {0, 0, 0.125f, 0}}};
  EXPECT_EQ(inverse, expected);

  // The first two columns are equal, so the determinant is 0 and no inverse exists. The function
  // has no error result; the failure shows as a NaN or infinity in the matrix.
  const Matrix34 singular = pseudo_inverse({{{1, 1, 0}, {1, 1, 0}, {0, 0, 1}, {0, 0, 0}}});
  EXPECT_TRUE(std::isnan(singular[0][0]) || std::isinf(singular[0][0]));
}

// A grey card photographed through a camera with strong colour response and
// white balance: the development gives equal R, G and B.
TEST(DevelopRaw, AGreyPatchThroughWhiteBalanceAndMatrixComesOutGrey) {
  const std::array<float, 4> wb = {2.1f, 1.0f, 1.6f, 1.0f};
  const float black = 512.0f;
  const float white = 16383.0f;
  for (float grey : {0.05f, 0.18f, 0.5f}) {
    for (DemosaicMode mode :
         {DemosaicMode::Bilinear, DemosaicMode::Malvar, DemosaicMode::MalvarClamped}) {
      SCOPED_TRACE(std::to_string(grey) + " mode " + std::to_string(static_cast<int>(mode)));
      // Raw camera values are grey / wb per channel; the multipliers undo it.
      RawImage raw = mosaic_raw(12, 10, bayer("GBRG"), [&](auto, auto, std::uint8_t k) {
        // For grey 0.18 the range of 15871 steps gives sample 1872 where the multiplier is 2.1,
        // 3369 where it is 1.0 and 2297 where it is 1.6.
        return static_cast<std::uint16_t>(std::lround(black + grey / wb[k] * (white - black)));
      });
      raw.black_levels.fill(black);
      raw.white_levels.fill(white);
      raw.wb_coeffs = wb;
      // The rows of this matrix have different sums, so grey survives only if the derived
      // transform still maps equal camera channels to equal R, G and B.
      raw.colour_matrices = {{21, kCameraMatrix}};
      auto image = develop_raw(raw, mode);
      ASSERT_TRUE(image) << image.error().text();
      ASSERT_EQ(image->rgb.size(), 12u * 10u * 3u);
      for (std::size_t px = 0; px < 120; ++px) {
        const int r = image->rgb[px * 3];
        const int g = image->rgb[px * 3 + 1];
        const int b = image->rgb[px * 3 + 2];
        // Rounding to whole samples can move a channel by half a raw step, about two 16-bit steps,
        // before white balance and matrix magnify it, so the channels are compared with a
        // tolerance.
        ASSERT_NEAR(r, g, 40) << px;
        ASSERT_NEAR(b, g, 40) << px;
        ASSERT_NEAR(g, sample_of(grey), 60) << px;
      }
    }
  }
}

TEST(DevelopRaw, ScalesEachCellByItsOwnLevels) {
  // Every photosite sits half-way between its cell's black and white.
  const std::array<float, 4> black = {100, 200, 300, 400};
  const std::array<float, 4> white = {4100, 4200, 8300, 16400};
  RawImage raw = mosaic_raw(8, 6, bayer("RGGB"), [&](std::uint64_t x, std::uint64_t y, auto) {
    // The levels are indexed by row parity times two plus column parity, so x = 3, y = 2 uses cell
    // 1.
    const std::size_t cell = (y % 2) * 2 + x % 2;
    // The cells get 2100, 2200, 4300 and 8400. In cell 2, for instance, (4300 - 300) / (8300 -
    // 300) is 0.5; levels taken from another cell would give a different value.
    return static_cast<std::uint16_t>((black[cell] + white[cell]) / 2);
  });
  raw.black_levels = black;
  raw.white_levels = white;
  auto image = develop_raw(raw, DemosaicMode::MalvarClamped);
  ASSERT_TRUE(image);
  // The scaling happens in the caller's image, which now holds floats in place of its 16-bit
  // samples.
  EXPECT_EQ(raw.format, SampleFormat::F32);
  for (float v : raw.float_samples) ASSERT_FLOAT_EQ(v, 0.5f);
  for (std::uint16_t v : image->rgb) ASSERT_EQ(v, sample_of(0.5f));
}

TEST(DevelopRaw, ProducesTheOutputRectangle) {
  struct Case {
    const char* name;
    std::optional<Rect> crop;
    std::optional<Rect> active;
    std::uint32_t width, height;
  };
  // A crop wins over the active area and is taken whole even where it reaches outside it. The last
  // active area ends at column 25 and row 23 of a 20 by 16 sensor, so the whole sensor is
  // developed.
  const Case cases[] = {
      {"whole sensor", std::nullopt, std::nullopt, 20, 16},
      {"active area", std::nullopt, Rect{2, 1, 15, 13}, 15, 13},
      {"crop inside the active area", Rect{3, 2, 10, 8}, Rect{2, 1, 15, 13}, 10, 8},
      {"crop partly outside the active area", Rect{0, 0, 12, 10}, Rect{2, 1, 15, 13}, 12, 10},
      {"active area beyond the sensor is ignored", std::nullopt, Rect{10, 10, 15, 13}, 20, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawImage raw = mosaic_raw(20, 16, bayer("BGGR"), [](auto, auto, auto) { return 30000; });
    raw.crop_area = c.crop;
    raw.active_area = c.active;
    auto image = develop_raw(raw, DemosaicMode::Malvar);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->rgb.size(), std::size_t{c.width} * c.height * 3);
  }
}

TEST(DevelopRaw, RefusesWhatItCannotDevelop) {
  const std::string unsupported = "raw: unsupported image structure";
  RawImage linear = mosaic_raw(8, 8, bayer("RGGB"), [](auto, auto, auto) { return 1; });
  linear.photometric = Photometric::Other;
  EXPECT_EQ(develop_raw(linear, DemosaicMode::Bilinear).error().text(), unsupported);

  // Unlike an unusable active area, a bad crop is an error. The first ends at column 12 of 8 and
  // the second is empty. In the third, x + width wraps round to 1, so a bounds check made on that
  // sum alone would let it through.
  for (const Rect crop : {Rect{4, 4, 8, 4}, Rect{0, 0, 0, 4}, Rect{~0ull, 0, 2, 2}}) {
    RawImage raw = mosaic_raw(8, 8, bayer("RGGB"), [](auto, auto, auto) { return 1; });
    raw.crop_area = crop;
    EXPECT_EQ(develop_raw(raw, DemosaicMode::Bilinear).error().text(), unsupported);
  }
}

// The development places its rows turned; that must be the very picture
// orient_raw_image would make of the unturned one.
TEST(DevelopRaw, TurnedOutputEqualsTheTurnedPicture) {
  const auto make = [] {
    RawImage raw = mosaic_raw(37, 29, bayer("GRBG"), [](std::uint64_t x, std::uint64_t y, auto k) {
      // Neighbouring photosites get different values, so a row or column put in the wrong place
      // changes the picture.
      return static_cast<std::uint16_t>((x * 977 + y * 131 + k * 4099) % 60000);
    });
    // The area starts at an odd column, which shifts the colour pattern against the output, and
    // its sides differ, so a turn that fails to swap width and height shows.
    raw.active_area = Rect{1, 2, 35, 26};
    raw.colour_matrices = {{21, kCameraMatrix}};
    raw.wb_coeffs = {1.9f, 1.0f, 1.4f, 1.0f};
    return raw;
  };
  RawImage plain = make();
  const auto upright = develop_raw(plain, DemosaicMode::MalvarClamped);
  ASSERT_TRUE(upright);
  for (std::uint8_t c = 1; c < 8; ++c) {
    const auto code = static_cast<formats::Orientation>(c);
    SCOPED_TRACE(c);
    // The image must be made anew for each turn, because the development before it has replaced
    // the samples with floats.
    RawImage raw = make();
    const auto turned = develop_raw(raw, DemosaicMode::MalvarClamped, code);
    ASSERT_TRUE(turned);
    const auto expected = formats::apply_orientation(*upright, code);
    EXPECT_EQ(turned->width, expected.width);
    EXPECT_EQ(turned->height, expected.height);
    EXPECT_EQ(turned->rgb, expected.rgb);
  }
}

// Developed straight from the 16-bit samples, band by band, the picture is the
// one of the scaled floats and the one the row kernel makes row by row; the
// mosaic is several bands tall so that bands read their neighbours' rows.
TEST(DevelopMosaic, SixteenBitBandsGiveThePictureOfTheScaledFloats) {
  struct Case {
    const char* name;
    std::optional<Rect> crop;
    std::optional<Rect> active;
    formats::Orientation code;
  };
  // The turned crop lies within the active area, so its neighbours come from there. The last crop
  // starts left of and above that area, so its neighbourhood is the whole sensor.
  const Case cases[] = {
      {"whole sensor", std::nullopt, std::nullopt, formats::Orientation::Identity},
      {"active area", std::nullopt, Rect{3, 2, 40, 150}, formats::Orientation::Identity},
      {"crop inside the active area turned", Rect{5, 63, 30, 70}, Rect{3, 2, 40, 150},
       formats::Orientation::Rotate90},
      {"crop outside the active area", Rect{0, 1, 44, 140}, Rect{3, 2, 40, 150},
       formats::Orientation::Rotate180},
  };
  const auto make = [](const Case& c) {
    RawImage raw = mosaic_raw(45, 157, bayer("GBRG"), [](std::uint64_t x, std::uint64_t y, auto k) {
      // Samples run from 300 to 16299. None is below its cell's black, the highest black being
      // 300, but those in cells with whites of 15000 or 16000 can lie above white.
      return static_cast<std::uint16_t>((x * 7919 + y * 104729 + k * 15485863) % 16000 + 300);
    });
    raw.black_levels = {256, 300, 280, 260};
    raw.white_levels = {16383, 15000, 16000, 16383};
    raw.crop_area = c.crop;
    raw.active_area = c.active;
    raw.colour_matrices = {{21, kCameraMatrix}};
    raw.wb_coeffs = {2.1f, 1.0f, 1.6f, 1.0f};
    return raw;
  };
  for (const Case& c : cases) {
    for (DemosaicMode mode :
         {DemosaicMode::Bilinear, DemosaicMode::Malvar, DemosaicMode::MalvarClamped}) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(static_cast<int>(mode)));
      const RawImage raw = make(c);
      const auto banded = develop_mosaic(raw, mode, c.code);
      ASSERT_TRUE(banded);
      EXPECT_EQ(raw.format, SampleFormat::U16);
      // The generator is deterministic, so a second call gives the untouched samples to compare
      // with.
      EXPECT_EQ(raw.samples, make(c).samples);

      RawImage scaled = make(c);
      const auto from_floats = develop_raw(scaled, mode, c.code);
      ASSERT_TRUE(from_floats);
      EXPECT_EQ(banded->width, from_floats->width);
      EXPECT_EQ(banded->height, from_floats->height);
      EXPECT_EQ(banded->rgb, from_floats->rgb);

      // Row by row through the kernel, then turned.
      const Rect output = *output_rect(scaled);
      const CfaPattern pattern = scaled.cfa;
      DemosaicInput in;
      // These floats exist only because develop_raw has already run on this image; the kernel
      // reads scaled values, not the 16-bit samples.
      in.mosaic = scaled.float_samples;
      // The stride is the sensor's width, not the output's, as the mosaic is not cut down to the
      // crop.
      in.stride = scaled.width;
      in.output = output;
      in.neighbourhood = neighbourhood_rect(scaled, output);
      in.pattern = &pattern;
      in.mode = mode;
      in.colour = colour_params(scaled);
      formats::Rgb16Image rows;
      rows.width = static_cast<std::uint32_t>(output.width);
      rows.height = static_cast<std::uint32_t>(output.height);
      rows.rgb.resize(output.width * output.height * 3);
      for (std::uint64_t r = 0; r < output.height; ++r) {
        // Each call fills one output row of width * 3 values: with a width of 40, row 2 starts at
        // element 240 and takes 120.
        demosaic_rows(r, std::span(rows.rgb).subspan(r * output.width * 3, output.width * 3), in,
                      true);
      }
      EXPECT_EQ(banded->rgb, formats::apply_orientation(rows, c.code).rgb);
    }
  }
}

// The threads keep their band rows from one development to the next: frames
// of other widths and heights one after another, upright and turned, each
// still give the picture of their own scaled floats.
TEST(DevelopMosaic, FramesOfOtherSizesOneAfterAnotherEachGiveTheirOwnPicture) {
  struct Case {
    std::uint64_t width;
    std::uint64_t height;
    formats::Orientation code;
  };
  // Widths and heights go up and down between frames, so rows left over from a larger or smaller
  // frame would show in the next picture.
  const Case cases[] = {
      {45, 157, formats::Orientation::Identity},  {301, 140, formats::Orientation::Rotate90},
      {33, 300, formats::Orientation::Identity},  {512, 97, formats::Orientation::Transverse},
      {45, 157, formats::Orientation::Rotate270}, {640, 131, formats::Orientation::Identity},
  };
  std::uint64_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // The seed shifts the samples, so the second 45 by 157 frame differs from the first and cannot
    // pass on rows kept from it.
    ++seed;
    const auto make = [&] {
      RawImage raw = mosaic_raw(
          c.width, c.height, bayer("RGGB"), [&](std::uint64_t x, std::uint64_t y, auto k) {
            return static_cast<std::uint16_t>(
                (x * 7919 + y * 104729 + k * 15485863 + seed * 31) % 16000 + 300);
          });
      raw.black_levels = {256, 300, 280, 260};
      raw.white_levels = {16383, 15000, 16000, 16383};
      raw.colour_matrices = {{21, kCameraMatrix}};
      raw.wb_coeffs = {2.1f, 1.0f, 1.6f, 1.0f};
      return raw;
    };
    const RawImage raw = make();
    const auto banded = develop_mosaic(raw, DemosaicMode::MalvarClamped, c.code);
    ASSERT_TRUE(banded);
    RawImage scaled = make();
    const auto from_floats = develop_raw(scaled, DemosaicMode::MalvarClamped, c.code);
    ASSERT_TRUE(from_floats);
    EXPECT_EQ(banded->width, from_floats->width);
    EXPECT_EQ(banded->rgb, from_floats->rgb);
  }
}

TEST(NeighbourhoodRect, TheActiveAreaWhenItHoldsTheOutputElseTheSensor) {
  RawImage raw = mosaic_raw(20, 16, bayer("RGGB"), [](auto, auto, auto) { return 1; });
  const Rect sensor{0, 0, 20, 16};
  const Rect active{2, 2, 16, 12};
  raw.active_area = active;
  // This output ends at column 12 and row 12, within the active area's 18 and 14; an output equal
  // to the area also counts as held.
  EXPECT_EQ(neighbourhood_rect(raw, Rect{4, 4, 8, 8}), active);
  EXPECT_EQ(neighbourhood_rect(raw, active), active);
  // One column outside is enough to fall back to the sensor: this output starts at column 1,
  // before the area's 2, and the next ends at 20, past its 18.
  EXPECT_EQ(neighbourhood_rect(raw, Rect{1, 4, 8, 8}), sensor);
  EXPECT_EQ(neighbourhood_rect(raw, Rect{4, 4, 16, 8}), sensor);
  raw.active_area = Rect{2, 2, 19, 12};  // beyond the sensor: not usable
  EXPECT_EQ(neighbourhood_rect(raw, Rect{4, 4, 8, 8}), sensor);
}

}  // namespace develop_tests
}  // namespace lumivane::raw
