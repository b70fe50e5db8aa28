#pragma once
// DNG files for the decoder tests, written by the fixture writer in tools/dng
// into a folder of the test's own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/tests/test_files.hpp"
#include "tools/dng/dng_writer.hpp"

namespace lumivane::raw::testing {

namespace dng = tools::dng;

// A preview whose every pixel differs, so any wrong turn shows.
inline dng::Preview numbered_preview(std::uint32_t width, std::uint32_t height) {
  dng::Preview p;
  p.encoding = dng::PreviewEncoding::Rgb;
  p.width = width;
  p.height = height;
  for (std::uint32_t i = 0; i < width * height; ++i) {
    p.rgb.push_back(static_cast<std::uint8_t>(i * 7));
    p.rgb.push_back(static_cast<std::uint8_t>(i));
    p.rgb.push_back(static_cast<std::uint8_t>(255 - i));
  }
  return p;
}

class DngFolder : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const dng::DngImage& image) {
    const std::filesystem::path path = dir_ / name;
    const auto written = dng::write_dng(path, image);
    EXPECT_TRUE(written) << written.error();
    return path;
  }

  /// A flat mosaic with per-cell blacks, an sRGB camera, a neutral white
  /// balance and no preview.
  static dng::DngImage flat(std::uint32_t width, std::uint32_t height, std::uint16_t value = 2000) {
    dng::DngImage image;
    image.width = width;
    image.height = height;
    image.samples.assign(std::size_t{width} * height, value);
    image.black_level = {256};
    image.white_level = 16383;
    image.color_matrices = {{dng::kIlluminantD65, dng::srgb_color_matrix()}};
    image.as_shot_neutral = std::array<double, 3>{1.0, 1.0, 1.0};
    image.preview.encoding = dng::PreviewEncoding::None;
    return image;
  }

  core::testing::TempDir dir_;
};

}  // namespace lumivane::raw::testing
