// 16-bit to 8-bit conversions: the high byte, and the fixed-seed dither.
#include "formats/convert.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumivane::formats {
namespace convert_tests {

TEST(ToRgb8, KeepsTheHighByte) {
  const std::vector<std::uint16_t> in = {0x12FF, 65535, 255, 0, 0x8000, 200 * 257};
  EXPECT_EQ(to_rgb8(in), (std::vector<std::uint8_t>{0x12, 255, 0, 0, 0x80, 200}));
}

TEST(ToRgb8, WidenedEightBitValuesComeBackUnchanged) {
  std::vector<std::uint16_t> in(256);
  std::vector<std::uint8_t> expected(256);
  for (unsigned v = 0; v < 256; ++v) {
    in[v] = static_cast<std::uint16_t>(v * 257);
    expected[v] = static_cast<std::uint8_t>(v);
  }
  EXPECT_EQ(to_rgb8(in), expected);
}

// The generator restarts at 0x9E3779B9 on every call; the samples below draw
// the noise pairs (208, 38), (153, 172), (153, 5), (52, 1), (169, 42), so
// t = v + r1 + r2 − 127 gives 32887, 32966, 131, 65535 (clamped) and 84.
TEST(ToRgb8Dithered, GivesTheWorkedSequenceOnEveryCall) {
  const std::vector<std::uint16_t> in = {32768, 32768, 100, 65535, 0};
  const std::vector<std::uint8_t> expected = {128, 128, 0, 255, 0};
  EXPECT_EQ(to_rgb8_dithered(in), expected);
  EXPECT_EQ(to_rgb8_dithered(in), expected);
}

// The noise can push a 0 up to 383, so a 0 becomes 0 or 1, never more; 65535
// is at least 65408 after the noise and always gives 255.
TEST(ToRgb8Dithered, ExtremesStayAtTheirEnds) {
  const std::vector<std::uint16_t> zeros(100000, 0);
  const auto low = to_rgb8_dithered(zeros);
  std::size_t ones = 0;
  for (const std::uint8_t b : low) {
    ASSERT_LE(b, 1);
    ones += b;
  }
  EXPECT_GT(ones, 0u) << "the dither's noise reaches above one 8-bit step";
  const std::vector<std::uint16_t> full(100000, 65535);
  for (const std::uint8_t b : to_rgb8_dithered(full)) ASSERT_EQ(b, 255);
}

// The dither is unbiased: a level between two 8-bit steps averages out at
// that level, where the high byte would lose the fraction.
TEST(ToRgb8Dithered, KeepsTheMeanLevelOfAnInBetweenGrey) {
  const std::vector<std::uint16_t> grey(60000, 100 * 256 + 64);  // 100.25 steps
  double sum = 0;
  for (const std::uint8_t b : to_rgb8_dithered(grey)) sum += b;
  EXPECT_NEAR(sum / 60000.0, 100.25, 0.02);
}

}  // namespace convert_tests
}  // namespace lumivane::formats
