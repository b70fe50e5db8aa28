/*
 * Checks shrink_opaque on small painted images whose means can be worked out by hand, on an
 * icon-sized reduction and on input it must refuse. make_image builds a source from a function of
 * x and y, and pixel_at reads single results back for comparison. The first and last tests run
 * tables of cases, each named in the failure output by SCOPED_TRACE. Their ASSERT checks come
 * before any use of the result or its error, and a failing one ends the whole test, later cases
 * included.
 */
#include "tools/window_icon/shrink.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lumivane::tools {
namespace shrink_tests {

using Pixel = std::array<std::uint8_t, 4>;

// A width x height image whose pixels `paint` gives.
template <class Paint>
RgbaImage make_image(std::size_t width, std::size_t height, Paint paint) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(width * height * 4)};
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const Pixel p = paint(x, y);
      for (std::size_t c = 0; c < 4; ++c) image.pixels[(y * width + x) * 4 + c] = p[c];
    }
  }
  return image;
}

// Does no bounds check, so callers compare the image's size first or use coordinates known to lie
// inside it.
Pixel pixel_at(const RgbaImage& image, std::size_t x, std::size_t y) {
  const std::uint8_t* p = image.pixels.data() + (y * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(ShrinkOpaque, AveragesEachCoveredBlockRoundingHalfUp) {
  struct Case {
    const char* name;
    std::size_t width, height, side;
    // A plain function pointer is enough because the painting lambdas capture nothing.
    Pixel (*paint)(std::size_t, std::size_t);
    std::vector<Pixel> expected;  // row order
  };
  const std::vector<Case> cases = {
      {"uniform, alpha ignored",
       4,
       4,
       2,
       [](std::size_t, std::size_t) {
         // With alpha 0 everywhere, a mean weighted by alpha would lose these colours; the
         // expected pixels keep them.
         return Pixel{16, 22, 46, 0};
       },
       {{16, 22, 46, 255}, {16, 22, 46, 255}, {16, 22, 46, 255}, {16, 22, 46, 255}}},
      {"one block per quadrant",
       4,
       4,
       2,
       [](std::size_t x, std::size_t y) {
         return Pixel{static_cast<std::uint8_t>(x < 2 ? 10 : 200),
                      static_cast<std::uint8_t>(y < 2 ? 0 : 255), 7, 128};
       },
       {{10, 0, 7, 255}, {200, 0, 7, 255}, {10, 255, 7, 255}, {200, 255, 7, 255}}},
      // 0 and 1 average to 0.5, 0 and 255 to 127.5, 254 and 255 to 254.5: all go up.
      {"halves round up",
       2,
       1,
       1,
       [](std::size_t x, std::size_t) {
         return x == 0 ? Pixel{0, 0, 254, 9} : Pixel{1, 255, 255, 9};
       },
       {{1, 128, 255, 255}}},
      // 1/3 goes down, 2/3 up.
      {"thirds round to nearest",
       3,
       1,
       1,
       [](std::size_t x, std::size_t) {
         // Red sums to 1 and gives (2 + 3) / 6 = 0; green sums to 2 and gives (4 + 3) / 6 = 1.
         return x == 0 ? Pixel{1, 2, 255, 0} : Pixel{0, 0, 255, 0};
       },
       {{0, 1, 255, 255}}},
      // 5 columns into 2: columns 0-1 and 2-4.
      {"uneven split",
       5,
       2,
       2,
       [](std::size_t x, std::size_t) {
         // Columns 0 and 1 hold 0 and 10, mean 5; columns 2 to 4 hold 20, 30 and 40, mean 30.
         return Pixel{static_cast<std::uint8_t>(x * 10), 0, 0, 255};
       },
       {{5, 0, 0, 255}, {30, 0, 0, 255}, {5, 0, 0, 255}, {30, 0, 0, 255}}},
      {"same size copies",
       1,
       1,
       1,
       [](std::size_t, std::size_t) {
         return Pixel{3, 4, 5, 6};
       },
       {{3, 4, 5, 255}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shrunk = shrink_opaque(make_image(c.width, c.height, c.paint), c.side);
    ASSERT_TRUE(shrunk) << shrunk.error();
    ASSERT_EQ(shrunk->width, c.side);
    ASSERT_EQ(shrunk->height, c.side);
    ASSERT_EQ(shrunk->pixels.size(), c.side * c.side * 4);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // The expected pixels run row by row, so the remainder is the column and the quotient the
      // row: at side 2, index 2 is column 0 of row 1.
      EXPECT_EQ(pixel_at(*shrunk, i % c.side, i / c.side), c.expected[i]) << "pixel " << i;
    }
  }
}

TEST(ShrinkOpaque, IconSizeFromTheLargeIconKeepsCornersApart) {
  // A 1024 square with a navy ground and a white bottom-right quarter.
  const RgbaImage large = make_image(1024, 1024, [](std::size_t x, std::size_t y) {
    return x >= 512 && y >= 512 ? Pixel{255, 255, 255, 255} : Pixel{16, 22, 46, 255};
  });
  // Each output pixel covers 32 x 32 source pixels, and the colour edge at 512 falls exactly on
  // the start of output row and column 16, so no block mixes the two colours.
  const auto icon = shrink_opaque(large, 32);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->pixels.size(), 4096u);
  EXPECT_EQ(pixel_at(*icon, 0, 0), (Pixel{16, 22, 46, 255}));
  // This block covers columns 480 to 511, the last ones left of the white quarter, though its rows
  // already lie in the lower half.
  EXPECT_EQ(pixel_at(*icon, 15, 16), (Pixel{16, 22, 46, 255}));
  EXPECT_EQ(pixel_at(*icon, 16, 16), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(pixel_at(*icon, 31, 31), (Pixel{255, 255, 255, 255}));
}

TEST(ShrinkOpaque, RefusesWhatCannotBeShrunk) {
  struct Case {
    const char* name;
    RgbaImage source;
    std::size_t side;
    std::string error;
  };
  // Each case breaks one rule only: the narrow and low images do fill their size with 96 bytes. At
  // 16 bytes a row, 60 bytes leave a remainder of 12, while 80 make five whole rows where four are
  // due, so the two pixel cases fail different halves of the same check.
  const std::vector<Case> cases = {
      {"no size", {4, 4, std::vector<std::uint8_t>(64)}, 0, "the icon size is 0"},
      {"too narrow",
       {3, 8, std::vector<std::uint8_t>(96)},
       4,
       "the source image (3 x 8) is smaller than 4 x 4"},
      {"too low",
       {8, 3, std::vector<std::uint8_t>(96)},
       4,
       "the source image (8 x 3) is smaller than 4 x 4"},
      {"short pixels",
       {4, 4, std::vector<std::uint8_t>(60)},
       2,
       "the source pixels do not fill its size"},
      {"long pixels",
       {4, 4, std::vector<std::uint8_t>(80)},
       2,
       "the source pixels do not fill its size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shrunk = shrink_opaque(c.source, c.side);
    ASSERT_FALSE(shrunk);
    EXPECT_EQ(shrunk.error(), c.error);
  }
}

}  // namespace shrink_tests
}  // namespace lumivane::tools
