// The RGB → yuv420p converter of the H.264 writer: BT.601 limited-range
// values of pure colours and greys, chroma from the mean of each 2 × 2 block
// (odd last columns and rows on their own), every pixel of a generated
// picture within rounding of the exact formula, and strides that leave the
// padding of every plane alone.
#include "desktop/video/yuv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumivane::video {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// The exact values, before rounding.
double exact_y(double r, double g, double b) {
  return 16 + 219.0 / 255 * (0.299 * r + 0.587 * g + 0.114 * b);
}
double exact_u(double r, double g, double b) {
  return 128 + 224.0 / 255 * (-0.168736 * r - 0.331264 * g + 0.5 * b);
}
double exact_v(double r, double g, double b) {
  return 128 + 224.0 / 255 * (0.5 * r - 0.418688 * g - 0.081312 * b);
}

constexpr std::uint8_t kPad = 0xA5;

// A converted picture whose planes are `pad` bytes wider than they need.
struct Converted {
  std::uint32_t width = 0, height = 0, pad = 0;
  std::vector<std::uint8_t> y, u, v;
  std::size_t y_stride() const { return width + pad; }
  std::size_t c_width() const { return (width + 1) / 2; }
  std::size_t c_height() const { return (height + 1) / 2; }
  std::size_t c_stride() const { return c_width() + pad; }
  int luma(std::size_t x, std::size_t row) const { return y[row * y_stride() + x]; }
  int cb(std::size_t x, std::size_t row) const { return u[row * c_stride() + x]; }
  int cr(std::size_t x, std::size_t row) const { return v[row * c_stride() + x]; }
};

// `pixels` row by row; the RGB rows also get `pad` bytes of their own.
Converted convert(const std::vector<Rgb>& pixels, std::uint32_t width, std::uint32_t height,
                  std::uint32_t pad = 0) {
  const std::size_t rgb_stride = std::size_t{width} * 3 + pad;
  std::vector<std::uint8_t> rgb(rgb_stride * height, kPad);
  for (std::size_t row = 0; row < height; ++row)
    for (std::size_t x = 0; x < width; ++x) {
      const Rgb& p = pixels[row * width + x];
      std::uint8_t* q = &rgb[row * rgb_stride + 3 * x];
      q[0] = p.r;
      q[1] = p.g;
      q[2] = p.b;
    }
  Converted out{width, height, pad, {}, {}, {}};
  out.y.assign(out.y_stride() * height, kPad);
  out.u.assign(out.c_stride() * out.c_height(), kPad);
  out.v.assign(out.c_stride() * out.c_height(), kPad);
  rgb_to_i420(rgb.data(), static_cast<std::ptrdiff_t>(rgb_stride), width, height,
              I420Planes{out.y.data(), out.u.data(), out.v.data(),
                         static_cast<std::ptrdiff_t>(out.y_stride()),
                         static_cast<std::ptrdiff_t>(out.c_stride()),
                         static_cast<std::ptrdiff_t>(out.c_stride())});
  return out;
}

TEST(RgbToI420, SolidColoursGiveTheirLimitedRangeValues) {
  struct Case {
    const char* name;
    Rgb rgb;
    int y, cb, cr;
  };
  const Case cases[] = {
      {"black", {0, 0, 0}, 16, 128, 128},        {"white", {255, 255, 255}, 235, 128, 128},
      {"grey", {128, 128, 128}, 126, 128, 128},  {"red", {255, 0, 0}, 81, 90, 240},
      {"green", {0, 255, 0}, 145, 54, 34},       {"blue", {0, 0, 255}, 41, 240, 110},
      {"yellow", {255, 255, 0}, 210, 16, 146},   {"cyan", {0, 255, 255}, 170, 166, 16},
      {"magenta", {255, 0, 255}, 106, 202, 222},
  };
  struct Size {
    std::uint32_t width, height;
  };
  // Wide enough for the vector loops and their tails, odd and even.
  const Size sizes[] = {{2, 2}, {6, 4}, {5, 3}, {1, 1}, {67, 5}, {600, 2}, {517, 3}};
  for (const Size& size : sizes)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size.width) + "x" +
                   std::to_string(size.height));
      const std::vector<Rgb> pixels(std::size_t{size.width} * size.height, c.rgb);
      const Converted out = convert(pixels, size.width, size.height);
      for (std::size_t row = 0; row < size.height; ++row)
        for (std::size_t x = 0; x < size.width; ++x) ASSERT_EQ(out.luma(x, row), c.y);
      for (std::size_t row = 0; row < out.c_height(); ++row)
        for (std::size_t x = 0; x < out.c_width(); ++x) {
          ASSERT_EQ(out.cb(x, row), c.cb);
          ASSERT_EQ(out.cr(x, row), c.cr);
        }
    }
}

// Each chroma sample is that of its block's mean colour; luma stays per pixel.
TEST(RgbToI420, ChromaIsThatOfTheMeanOfEachBlock) {
  struct Case {
    const char* name;
    Rgb block[4];  // top left, top right, bottom left, bottom right
    int cb, cr;
  };
  const Case cases[] = {
      // Mean 63.75 in every channel: grey.
      {"primaries and black", {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}}, 128, 128},
      // Mean (127.5, 0, 127.5).
      {"red and blue", {{255, 0, 0}, {0, 0, 255}, {0, 0, 255}, {255, 0, 0}}, 165, 175},
      // Only one pixel coloured: a quarter of red's distance from grey.
      {"one red pixel", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {255, 0, 0}}, 119, 156},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Rgb> pixels = {c.block[0], c.block[1], c.block[2], c.block[3]};
    const Converted out = convert(pixels, 2, 2);
    EXPECT_EQ(out.cb(0, 0), c.cb);
    EXPECT_EQ(out.cr(0, 0), c.cr);
    for (std::size_t i = 0; i < 4; ++i) {
      const Rgb& p = c.block[i];
      EXPECT_EQ(out.luma(i % 2, i / 2), std::lround(exact_y(p.r, p.g, p.b))) << i;
    }
  }
}

// A 3 × 3 picture: blue, except a red last column and a green last row
// (red where they cross). The odd column and row make blocks of their own.
TEST(RgbToI420, AnOddLastColumnAndRowAreTheirOwnBlocks) {
  const Rgb blue{0, 0, 255}, red{255, 0, 0}, green{0, 255, 0};
  const std::vector<Rgb> pixels = {blue, blue, red, blue, blue, red, green, green, red};
  const Converted out = convert(pixels, 3, 3);
  struct Sample {
    std::size_t x, row;
    int cb, cr;
  };
  const Sample samples[] = {{0, 0, 240, 110}, {1, 0, 90, 240}, {0, 1, 54, 34}, {1, 1, 90, 240}};
  for (const Sample& s : samples) {
    SCOPED_TRACE(std::to_string(s.x) + "," + std::to_string(s.row));
    EXPECT_EQ(out.cb(s.x, s.row), s.cb);
    EXPECT_EQ(out.cr(s.x, s.row), s.cr);
  }
  EXPECT_EQ(out.luma(2, 2), 81);
  EXPECT_EQ(out.luma(0, 2), 145);
}

// Every value within rounding of the exact formula, over a picture that
// runs through the whole cube, and nothing written into the padding of any
// plane.
TEST(RgbToI420, AGeneratedPictureIsWithinRoundingAndStridesAreKept) {
  struct Size {
    std::uint32_t width, height, pad;
  };
  const Size sizes[] = {{64, 48, 0}, {333, 17, 7}, {1920, 4, 32}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    std::vector<Rgb> pixels(std::size_t{size.width} * size.height);
    std::uint32_t state = 12345;
    for (Rgb& p : pixels) {
      state = state * 1664525u + 1013904223u;
      p = Rgb{static_cast<std::uint8_t>(state >> 24), static_cast<std::uint8_t>(state >> 16),
              static_cast<std::uint8_t>(state >> 8)};
    }
    const Converted out = convert(pixels, size.width, size.height, size.pad);
    const std::size_t w = size.width;
    for (std::size_t row = 0; row < size.height; ++row)
      for (std::size_t x = 0; x < w; ++x) {
        const Rgb& p = pixels[row * w + x];
        ASSERT_NEAR(out.luma(x, row), exact_y(p.r, p.g, p.b), 0.51) << x << "," << row;
      }
    for (std::size_t row = 0; row < out.c_height(); ++row)
      for (std::size_t x = 0; x < out.c_width(); ++x) {
        double r = 0, g = 0, b = 0;
        for (std::size_t i = 0; i < 4; ++i) {
          // An odd last column or row counts twice.
          const std::size_t px = std::min(2 * x + i % 2, w - 1);
          const std::size_t py = std::min<std::size_t>(2 * row + i / 2, size.height - 1);
          const Rgb& p = pixels[py * w + px];
          r += p.r / 4.0;
          g += p.g / 4.0;
          b += p.b / 4.0;
        }
        ASSERT_NEAR(out.cb(x, row), exact_u(r, g, b), 0.51) << x << "," << row;
        ASSERT_NEAR(out.cr(x, row), exact_v(r, g, b), 0.51) << x << "," << row;
      }
    for (std::size_t row = 0; row < size.height; ++row)
      for (std::size_t x = w; x < out.y_stride(); ++x) ASSERT_EQ(out.luma(x, row), kPad);
    for (std::size_t row = 0; row < out.c_height(); ++row)
      for (std::size_t x = out.c_width(); x < out.c_stride(); ++x) {
        ASSERT_EQ(out.cb(x, row), kPad);
        ASSERT_EQ(out.cr(x, row), kPad);
      }
  }
}

}  // namespace
}  // namespace lumivane::video
