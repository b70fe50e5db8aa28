// Decoding a picture that is only shown small: the decoder's scale for a
// stored size and an upright target, the sizes a reduced decode gives, and
// how close it comes to a full decode resampled to the same size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/convert.hpp"
#include "formats/decode.hpp"
#include "formats/read.hpp"
#include "formats/resize.hpp"
#include "formats/tests/read_fixtures.hpp"

namespace lumivane::formats {
namespace reduced_decode_tests {

using testing::Bytes;
using testing::TempDir;

// Checks loading a JPEG at a smaller scale when only a small picture is wanted, from the choice of
// scale to the finished fit. Table-driven tests pin the scale and the sizes, then the reduced
// decode, the frame load, the fitted load and a full decode with a resample are compared with each
// other. The input is mostly a synthetic star field, encoded to a file in a temporary directory
// and loaded by path. The reduced decode followed by its fit serves as the reference for the
// fitted load, and is itself measured against the full decode resampled.
struct ScaleCase {
  const char* name;
  // Sides as the file stores them, before any turn; the target below is upright, so quarter turns
  // and transposes swap its sides before the two are compared.
  ImageSize stored;
  Orientation turn;
  ImageSize target;
  std::uint32_t denominator;
};

// The expected value is the largest of 1, 2, 4 and 8 for which both stored sides, divided and
// rounded up, are still at least twice the target. For 6000x4000 into 640x427, a quarter gives
// 1500x1000, enough for 1280x854, while an eighth gives only 750x500. With Rotate90 the upright
// target 427x640 is compared as 640x427 and also gets 4; unturned, 1000 rows fall short of 1280,
// so it gets 2. Where no reduction leaves enough room the answer is 1.
TEST(JpegScaleDenominator, KeepsTwiceTheTargetOnBothSides) {
  const ScaleCase cases[] = {
      {"1080p video of 24 MP", {6000, 4000}, Orientation::Identity, {1280, 853}, 2},
      {"quarter", {6000, 4000}, Orientation::Identity, {640, 427}, 4},
      {"eighth", {6000, 4000}, Orientation::Identity, {320, 213}, 8},
      {"exactly twice at an eighth", {1600, 1200}, Orientation::Identity, {100, 75}, 8},
      {"one short of twice at an eighth", {1599, 1200}, Orientation::Identity, {101, 75}, 4},
      {"odd sides round up", {5999, 3999}, Orientation::Identity, {375, 250}, 8},
      {"odd sides round up, not far enough", {5991, 4000}, Orientation::Identity, {375, 250}, 4},
      {"the short side decides", {6000, 1000}, Orientation::Identity, {300, 100}, 4},
      {"a side of one is never scaled", {10000, 1}, Orientation::Identity, {100, 1}, 1},
      {"target of the full size", {640, 480}, Orientation::Identity, {640, 480}, 1},
      {"target larger than the source", {640, 480}, Orientation::Identity, {1280, 960}, 1},
      {"half the size is not enough room", {640, 480}, Orientation::Identity, {320, 240}, 1},
      {"upright portrait, stored landscape", {6000, 4000}, Orientation::Rotate90, {427, 640}, 4},
      {"the same target unturned", {6000, 4000}, Orientation::Identity, {427, 640}, 2},
      {"quarter turn the other way", {6000, 4000}, Orientation::Rotate270, {427, 640}, 4},
      {"transpose", {6000, 4000}, Orientation::Transpose, {427, 640}, 4},
      {"transverse", {6000, 4000}, Orientation::Transverse, {427, 640}, 4},
      {"half turn keeps the sides", {6000, 4000}, Orientation::Rotate180, {427, 640}, 2},
      {"mirror keeps the sides", {6000, 4000}, Orientation::MirrorX, {640, 427}, 4},
  };
  for (const ScaleCase& c : cases) {
    EXPECT_EQ(jpeg_scale_denominator(c.stored, c.turn, c.target), c.denominator) << c.name;
  }
}

// A dark sky with a gentle gradient and small round stars: the content the
// reduced decodes are made for.
Rgb8Image night_sky(std::uint32_t width, std::uint32_t height) {
  Rgb8Image image{std::vector<std::uint8_t>(std::size_t{width} * height * 3), width, height};
  std::vector<float> light(std::size_t{width} * height, 0.0f);
  // The fixed seed makes equal sizes give equal pictures, so measured differences and their bounds
  // hold from run to run.
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of a power-of-two congruential generator repeat after short periods, so they
    // are dropped before the remainders below are taken.
    return seed >> 8;
  };
  // One star per 400 pixels keeps the density the same at every size: 768 stars at 640x480, 9600
  // at 2400x1600.
  const std::uint32_t stars = width * height / 400;
  for (std::uint32_t s = 0; s < stars; ++s) {
    // Centres lie on sixteenths of a pixel, so stars fall at varied offsets from the pixel grid
    // instead of all looking alike.
    const float cx = static_cast<float>(next() % (width * 16)) / 16.0f;
    const float cy = static_cast<float>(next() % (height * 16)) / 16.0f;
    const float peak = 40.0f + static_cast<float>(next() % 180);
    // A 9x9 window is enough: the nearest pixel centre left out is at least 4.5 pixels away, where
    // even the brightest peak, 219, has faded to about half a level.
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        const int x = static_cast<int>(cx) + dx;
        const int y = static_cast<int>(cy) + dy;
        // Stars near the border spill over it. The test has to come before the casts to size_t
        // below, which would turn a negative coordinate into a huge index.
        if (x < 0 || y < 0 || x >= static_cast<int>(width) || y >= static_cast<int>(height)) {
          continue;
        }
        const float ex = static_cast<float>(x) + 0.5f - cx;
        const float ey = static_cast<float>(y) + 0.5f - cy;
        // Light is summed in floats, so overlapping stars add up and nothing is clipped or rounded
        // until the final pass.
        light[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)] +=
            peak * std::exp(-(ex * ex + ey * ey) / (2.0f * 1.3f * 1.3f));
      }
    }
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const float star = light[std::size_t{y} * width + x];
      const float base[3] = {18.0f + 30.0f * static_cast<float>(y) / static_cast<float>(height),
                             22.0f + 20.0f * static_cast<float>(x) / static_cast<float>(width),
                             40.0f};
      for (std::size_t c = 0; c < 3; ++c) {
        // The cap must precede the cast, since converting a float beyond 255 to a byte is
        // undefined. The same star light goes to all three channels, so stars are white over the
        // tinted sky.
        const float v = std::min(base[c] + star, 255.0f);
        image.rgb[(std::size_t{y} * width + x) * 3 + c] = static_cast<std::uint8_t>(v);
      }
    }
  }
  return image;
}

// Builds a little-endian EXIF block whose one entry is tag 0x0112, Orientation, ready to be set as
// the encoder's app1 option.
Bytes orientation_app1(std::uint32_t exif_value) {
  return testing::exif_app1(
      testing::build_tiff(ByteOrder::Little, {testing::short_value(0x0112, exif_value)}));
}

// Width and height are the stored sides, while the three expected sizes are upright. For EXIF 6
// with edge 80, a stored 640x480 has the full size 480x640, fits as 60x80 and is therefore decoded
// at a quarter, as 120x160.
struct LoadCase {
  const char* name;
  std::uint32_t width, height;
  std::uint32_t exif_orientation;  // 0: no EXIF block
  bool progressive;
  std::uint32_t edge;
  ImageSize decoded;
  ImageSize full;
  ImageSize fitted;
};

// The fit has to work from the full size, not from the rounded decoded one. For 641x479 into 80
// the fit is 80x60; a quarter decode rounds up to 161x120, which just covers twice that.
TEST(LoadReduced, DecodesAtTheChosenScaleAndFitsToTheWholePicturesSize) {
  const LoadCase cases[] = {
      {"quarter", 640, 480, 0, false, 80, {160, 120}, {640, 480}, {80, 60}},
      {"half", 640, 480, 0, false, 160, {320, 240}, {640, 480}, {160, 120}},
      {"eighth", 640, 480, 0, false, 40, {80, 60}, {640, 480}, {40, 30}},
      {"too little room for a half", 640, 480, 0, false, 320, {640, 480}, {640, 480}, {320, 240}},
      {"already fits", 640, 480, 0, false, 1000, {640, 480}, {640, 480}, {640, 480}},
      {"odd sides", 641, 479, 0, false, 80, {161, 120}, {641, 479}, {80, 60}},
      {"turned by EXIF 6", 640, 480, 6, false, 80, {120, 160}, {480, 640}, {60, 80}},
      {"turned by EXIF 8", 640, 480, 8, false, 160, {240, 320}, {480, 640}, {120, 160}},
      {"progressive", 640, 480, 0, true, 80, {160, 120}, {640, 480}, {80, 60}},
  };
  TempDir dir;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::JpegOptions options;
    options.progressive = c.progressive;
    if (c.exif_orientation != 0) options.app1 = orientation_app1(c.exif_orientation);
    // Each case overwrites the same file, so all loads of a case must finish before the next one
    // starts.
    const auto path = dir.path() / "sky.jpg";
    testing::write_file(path, testing::encode_jpeg(night_sky(c.width, c.height), options));

    auto reduced = load_rgb8_reduced(path, c.edge);
    ASSERT_TRUE(reduced) << reduced.error().text();
    EXPECT_EQ((ImageSize{reduced->image.width, reduced->image.height}), c.decoded);
    EXPECT_EQ(reduced->image.rgb.size(), std::size_t{c.decoded.width} * c.decoded.height * 3);
    EXPECT_EQ(reduced->full, c.full);

    // The frame load must choose the same scale and turn: converted to 8 bits, its samples have to
    // equal those of the RGB load.
    auto frame = load_frame_reduced(path, c.edge);
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(frame->full, c.full);
    EXPECT_EQ(frame->frame.kind(), core::SourceFormat::Jpeg);
    EXPECT_EQ(to_rgb8(frame->frame.rgb()), reduced->image.rgb);

    // Fitting consumes the reduced picture, so this comes after the last comparison that reads it.
    auto fitted = fit_reduced_rgb8(std::move(reduced).value(), c.edge);
    ASSERT_TRUE(fitted);
    EXPECT_EQ((ImageSize{fitted->width, fitted->height}), c.fitted);
  }
}

// The fitted load resamples an upright picture while it is decoded and
// falls back to the whole decode where it cannot; both must give what the
// reduced decode gives once fitted.
void expect_fitted_as_reduced(const std::filesystem::path& path, std::uint32_t edge) {
  // A failed ASSERT here leaves only this helper, so the caller's loop still goes on to its
  // remaining pictures.
  auto reduced = load_rgb8_reduced(path, edge);
  ASSERT_TRUE(reduced) << reduced.error().text();
  const auto want = fit_reduced_rgb8(std::move(reduced).value(), edge);
  ASSERT_TRUE(want);
  const auto got = load_rgb8_fitted(path, edge);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->width, want->width);
  EXPECT_EQ(got->height, want->height);
  EXPECT_EQ(got->rgb, want->rgb);
}

TEST(LoadFitted, GivesTheReducedDecodeFitted) {
  struct FittedCase {
    const char* name;
    std::uint32_t width, height;
    std::uint32_t edge;
    testing::JpegOptions options;
  };
  // No sizes are listed because the reference is computed from the same file. The first two cases
  // sit on either side of the halving: 2400 into 1000 shrinks to less than half, into 1300 to
  // more, and neither leaves room for a scaled decode.
  const FittedCase cases[] = {
      {"full size, plain chroma", 2400, 1600, 1000, {.luma_h = 2, .luma_v = 2}},
      {"full size, smoothed chroma", 2400, 1600, 1300, {.luma_h = 2, .luma_v = 2}},
      {"quarter, odd sides", 641, 479, 80, {}},
      {"already fits", 640, 480, 1000, {}},
      {"turned by EXIF 6", 640, 480, 80, {.app1 = orientation_app1(6)}},
      {"mirrored by EXIF 2", 640, 480, 300, {.app1 = orientation_app1(2)}},
      {"progressive", 1200, 800, 500, {.progressive = true}},
      {"grey", 1200, 800, 500, {.grey = true}},
      {"inks", 600, 400, 250, {.cmyk = true}},
      {"a tall picture", 300, 3000, 1000, {.subsample = true}},
  };
  TempDir dir;
  for (const FittedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "sky.jpg";
    testing::write_file(path, testing::encode_jpeg(night_sky(c.width, c.height), c.options));
    expect_fitted_as_reduced(path, c.edge);
  }
}

// The sky as a BMP and as PNG content under a JPEG name: reduction goes by
// what the file holds.
std::vector<std::filesystem::path> write_other_formats(const TempDir& dir, const Rgb8Image& sky) {
  const auto bmp = dir.path() / "sky.bmp";
  testing::write_file(bmp, testing::encode_bmp24(sky));
  // The PNG encoder takes 16-bit samples; the bytes are widened with their values unchanged, not
  // stretched to the 16-bit range.
  const std::vector<std::uint16_t> samples(sky.rgb.begin(), sky.rgb.end());
  const auto png = dir.path() / "png.jpg";
  testing::write_file(png, testing::encode_png(sky.width, sky.height, samples, {}));
  return {bmp, png};
}

TEST(LoadFitted, FitsOtherFormatsFromTheirWholeRows) {
  TempDir dir;
  const Rgb8Image sky = night_sky(640, 480);
  std::vector<std::filesystem::path> paths = write_other_formats(dir, sky);
  // 16-bit rows keep their high byte.
  std::vector<std::uint16_t> deep(sky.rgb.size());
  // Multiplying by 257 puts the byte in both halves, and the added term varies the low one. It may
  // carry: 100 * 257 + 199 is 25899, whose high byte is 101. That does no harm, since both loads
  // being compared read this same file.
  for (std::size_t i = 0; i < deep.size(); ++i)
    deep[i] = static_cast<std::uint16_t>(sky.rgb[i] * 257 + i % 200);
  paths.push_back(dir.path() / "deep.png");
  testing::write_file(paths.back(), testing::encode_png(640, 480, deep, {.bit_depth = 16}));
  for (const auto& path : paths) {
    SCOPED_TRACE(path.filename().string());
    expect_fitted_as_reduced(path, 200);
  }
}

// The fitted load has its own decoding path, so a broken, an oversized and an absent file must
// each be refused with the same text as the reduced load gives.
TEST(LoadFitted, FailsAsTheDecodeFails) {
  TempDir dir;
  const Bytes whole = testing::encode_jpeg(night_sky(640, 480));
  const auto cut = dir.path() / "cut.jpg";
  // Half the bytes end the file in the middle of its picture data, so the failure comes after
  // decoding could already have begun.
  testing::write_file(cut, Bytes(whole.begin(), whole.begin() + whole.size() / 2));
  const auto wide = dir.path() / "wide.jpg";
  testing::write_file(wide, testing::encode_jpeg(testing::pattern8(30001, 8)));
  for (const auto& path : {cut, wide, dir.path() / "missing.jpg"}) {
    SCOPED_TRACE(path.filename().string());
    const auto fitted = load_rgb8_fitted(path, 100);
    ASSERT_FALSE(fitted);
    EXPECT_EQ(fitted.error().text(), load_rgb8_reduced(path, 100).error().text());
  }
}

TEST(LoadReduced, OtherFormatsDecodeWhole) {
  TempDir dir;
  const Rgb8Image sky = night_sky(640, 480);
  for (const auto& path : write_other_formats(dir, sky)) {
    auto reduced = load_rgb8_reduced(path, 80);
    ASSERT_TRUE(reduced) << path;
    // BMP and PNG are lossless, so exact equality with the drawn sky shows that the edge of 80
    // caused no scaling at all.
    EXPECT_EQ(reduced->image.rgb, sky.rgb) << path;
    EXPECT_EQ(reduced->full, (ImageSize{640, 480})) << path;
  }
}

// An edge of 100 would need only a quarter decode, 7501x2, yet the load must fail because the
// stored width of 30001 is over the limit.
TEST(LoadReduced, TheLimitsStillApplyToTheStoredSize) {
  TempDir dir;
  const auto path = dir.path() / "wide.jpg";
  testing::write_file(path, testing::encode_jpeg(testing::pattern8(30001, 8)));
  const auto reduced = load_rgb8_reduced(path, 100);
  ASSERT_FALSE(reduced);
  EXPECT_EQ(reduced.error().text(), "image error: " + std::string(kImageSizeExceedsLimit));
}

struct Difference {
  double mean = 0;
  int max = 0;
};

// Takes two non-empty buffers of equal length: the index runs over the first one, and an empty one
// would make the mean 0/0. For {10, 20} against {13, 20} the mean is 1.5 and the maximum 3.
Difference difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  Difference d;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Widened to int first, so that 3 against 5 gives 2 and cannot wrap.
    const int delta = std::abs(int{a[i]} - int{b[i]});
    d.mean += delta;
    d.max = std::max(d.max, delta);
  }
  d.mean /= static_cast<double>(a.size());
  return d;
}

// The decoder's own scaling stands in for the first halvings of Lanczos3:
// on a starry sky the results stay within a level on average (measured:
// 0.24, 0.43 and 0.58 at a half, a quarter and an eighth; at most 7 levels
// apart at any sample).
TEST(LoadReduced, StaysCloseToAFullDecodeResampled) {
  // These edges lead to a half, a quarter and an eighth: 600x400 needs 1200x800, exactly half of
  // 2400x1600, and each later edge halves that again.
  const std::uint32_t edges[] = {600, 300, 150};
  TempDir dir;
  const auto path = dir.path() / "sky.jpg";
  testing::write_file(path, testing::encode_jpeg(night_sky(2400, 1600)));
  auto whole = load_rgb8(path, kOrientationFromFile);
  ASSERT_TRUE(whole);
  for (const std::uint32_t edge : edges) {
    SCOPED_TRACE(edge);
    auto reduced = load_rgb8_reduced(path, edge);
    ASSERT_TRUE(reduced);
    ASSERT_LT(reduced->image.width, 2400u);  // the decoder did scale
    auto fitted = fit_reduced_rgb8(std::move(reduced).value(), edge);
    // The whole decode is passed as an lvalue, not moved, because the next edge needs it again.
    auto reference = downscale_rgb8(whole->rgb, whole->width, whole->height, edge);
    ASSERT_TRUE(fitted && reference);
    ASSERT_EQ(fitted->width, reference->width);
    ASSERT_EQ(fitted->height, reference->height);
    const Difference d = difference(fitted->rgb, reference->rgb);
    // Both bounds leave some room above the measured values, so small differences between decoder
    // builds need not fail the test.
    EXPECT_LT(d.mean, 0.8);
    EXPECT_LE(d.max, 12);
  }
}

// A full-size decode that the fit will at least halve takes libjpeg's plain
// chroma upsampling; one that is shrunk less keeps the smoothed one, so it
// gives exactly a whole decode's samples.
TEST(LoadReduced, UpsamplesChromaPlainlyOnlyWhereTheFitHalvesThePicture) {
  struct ChromaCase {
    const char* name;
    std::uint32_t edge;
    bool plain;
  };
  const ChromaCase cases[] = {
      {"shrunk to less than half", 1000, true},
      {"shrunk to exactly half", 1200, true},
      {"shrunk to more than half", 1300, false},
      {"not shrunk", 2400, false},
  };
  TempDir dir;
  const auto path = dir.path() / "sky.jpg";
  // Chroma is stored at half size both ways. Without that there would be nothing to upsample, and
  // the plain and smoothed decodes could not differ.
  testing::write_file(path,
                      testing::encode_jpeg(night_sky(2400, 1600), {.luma_h = 2, .luma_v = 2}));
  auto whole = load_rgb8(path, kOrientationFromFile);
  ASSERT_TRUE(whole);
  for (const ChromaCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto reduced = load_rgb8_reduced(path, c.edge);
    ASSERT_TRUE(reduced);
    // A scaled decode would differ from the whole one for another reason, so the comparison below
    // means something only at full size.
    ASSERT_EQ(reduced->image.width, 2400u);  // no DCT scaling at these edges
    // Checks both directions: the samples must differ where plain upsampling is expected and match
    // exactly where it is not.
    EXPECT_EQ(reduced->image.rgb != whole->rgb, c.plain);
    auto fitted = fit_reduced_rgb8(std::move(reduced).value(), c.edge);
    auto reference = downscale_rgb8(whole->rgb, whole->width, whole->height, c.edge);
    ASSERT_TRUE(fitted && reference);
    const Difference d = difference(fitted->rgb, reference->rgb);
    // Much tighter than the bounds for scaled decodes: once the picture is at least halved, the
    // choice of upsampling must hardly show.
    EXPECT_LT(d.mean, 0.1);
    EXPECT_LE(d.max, 3);
  }
}

}  // namespace reduced_decode_tests
}  // namespace lumivane::formats
