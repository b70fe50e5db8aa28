/*
 * Checks the decisions taken from a raw's metadata before any developing, on images built in
 * memory: which rectangle is output, which turn the orientation tag asks for, whether the samples
 * count as a colour mosaic, and which text a decoder code yields. Tests either walk a table under
 * SCOPED_TRACE or change one field of an accepted sensor, so a failure points to one cause. Errors
 * are compared by their whole text, so rewording a message breaks these tests.
 */
#include "raw/mosaic.hpp"

#include <gtest/gtest.h>

#include <string>

#include "raw/tests/mosaic_builders.hpp"

namespace lumivane::raw {
namespace mosaic_tests {

using testing::bayer;
using testing::mosaic_raw;

// The accepted baseline: one 16-bit component under a colour filter. Sample values play no part in
// these checks, so all are zero.
RawImage sensor(std::uint64_t w, std::uint64_t h) {
  return mosaic_raw(w, h, bayer("RGGB"), [](auto, auto, auto) { return 0; });
}

TEST(OutputRect, CropElseUsableActiveAreaElseSensor) {
  struct Case {
    const char* name;
    std::optional<Rect> crop;
    std::optional<Rect> active;
    std::optional<Rect> expected;  // absent: unsupported image structure
  };
  // A bad active area falls back to the sensor (12 + 5990 = 6002 > 6000), but a bad crop is an
  // error (1 + 6000 = 6001). In the overflowing rows x + width wraps to a small number, ~0 + 2 =
  // 1, so a bounds test by plain addition would let them through.
  const Case cases[] = {
      {"nothing: the sensor", std::nullopt, std::nullopt, Rect{0, 0, 6000, 4000}},
      {"active area", std::nullopt, Rect{12, 8, 5976, 3984}, Rect{12, 8, 5976, 3984}},
      {"crop before active area", Rect{20, 10, 5000, 3000}, Rect{12, 8, 5976, 3984},
       Rect{20, 10, 5000, 3000}},
      {"crop partly outside the active area", Rect{0, 0, 100, 100}, Rect{12, 8, 50, 50},
       Rect{0, 0, 100, 100}},
      {"active area beyond the sensor", std::nullopt, Rect{12, 8, 5990, 3984},
       Rect{0, 0, 6000, 4000}},
      {"empty active area", std::nullopt, Rect{12, 8, 0, 3984}, Rect{0, 0, 6000, 4000}},
      {"active area overflowing", std::nullopt, Rect{~0ull, 0, 2, 2}, Rect{0, 0, 6000, 4000}},
      {"crop beyond the sensor", Rect{1, 0, 6000, 4000}, std::nullopt, std::nullopt},
      {"empty crop", Rect{0, 0, 6000, 0}, std::nullopt, std::nullopt},
      {"crop overflowing", Rect{0, ~0ull - 1, 10, 10}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawImage raw;
    raw.width = 6000;
    raw.height = 4000;
    raw.crop_area = c.crop;
    raw.active_area = c.active;
    const auto rect = output_rect(raw);
    if (c.expected) {
      ASSERT_TRUE(rect) << rect.error().text();
      EXPECT_EQ(*rect, *c.expected);
    } else {
      EXPECT_EQ(rect.error().text(), "raw: unsupported image structure");
    }
  }
}

TEST(RawOrientation, ExifTwoToEightAreCodesOneToSeven) {
  for (std::uint16_t v = 0; v < 12; ++v) {
    SCOPED_TRACE(v);
    RawMetadata m;
    m.orientation = v;
    // Tag 6 gives code 5; 0, 1 and values from 9 up mean no turn.
    const int expected = v >= 2 && v <= 8 ? v - 1 : 0;
    EXPECT_EQ(static_cast<int>(raw_orientation(m)), expected);
  }
  EXPECT_EQ(raw_orientation(RawMetadata{}), formats::Orientation::Identity);
}

TEST(CheckMosaic, OnlyOneSixteenBitComponentUnderAColourFilter) {
  const std::string refused =
      "raw darks: this raw is not a colour mosaic; darks can only be subtracted before "
      "demosaicing";
  EXPECT_TRUE(check_mosaic(sensor(4, 4)).ok());
  RawImage linear = sensor(4, 4);
  linear.components = 3;
  EXPECT_EQ(check_mosaic(linear).error().text(), refused);
  RawImage other = sensor(4, 4);
  other.photometric = Photometric::Other;
  EXPECT_EQ(check_mosaic(other).error().text(), refused);
  RawImage floats = sensor(4, 4);
  floats.format = SampleFormat::F32;
  EXPECT_EQ(check_mosaic(floats).error().text(), refused);
}

TEST(RawErrorFromDecoder, CarriesTheDecodersOwnText) {
  EXPECT_EQ(raw_error_from_decoder({0}).text(), "raw: No error");
  EXPECT_EQ(raw_error_from_decoder({-2}).text(), "raw: Unsupported file format or not RAW file");
}

}  // namespace mosaic_tests
}  // namespace lumivane::raw
