#include "desktop/jobs/testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "core/tests/test_images.hpp"
#include "formats/read.hpp"

namespace lumivane::jobs::testing {

namespace sky = tools::skygen;

sky::SkyParams raw_sky(std::uint32_t width, std::uint32_t height, std::uint32_t frames) {
  sky::SkyParams params;
  params.width = width;
  params.height = height;
  params.frames = frames;
  params.noise = sky::NoisePreset::Raw;
  params.star_density = 4000;
  return params;
}

sky::SkyModel make_sky(const sky::SkyParams& params) {
  auto made = sky::SkyModel::make(params);
  EXPECT_TRUE(made) << made.error();
  return std::move(made).value();
}

std::string write_image_file(const std::filesystem::path& path, const sky::Image16& image,
                             const sky::CaptureData& capture, const sky::WriteOptions& options) {
  auto written = sky::write_image(path, image, capture, options);
  EXPECT_TRUE(written) << written.error();
  return path.string();
}

std::vector<std::string> write_series(const std::filesystem::path& dir, const std::string& stem,
                                      std::uint32_t count,
                                      const std::function<sky::Image16(std::uint32_t)>& image_of,
                                      const sky::WriteOptions& options,
                                      const sky::CaptureData& capture) {
  const std::string extension = "." + std::string(sky::file_extension(options.format));
  std::vector<std::string> paths;
  for (std::uint32_t i = 0; i < count; ++i) {
    paths.push_back(write_image_file(dir / (stem + std::to_string(i) + extension), image_of(i),
                                     capture, options));
  }
  return paths;
}

std::vector<std::uint16_t> read_samples(const std::filesystem::path& path) {
  auto frame = formats::load_frame_auto(path);
  EXPECT_TRUE(frame) << frame.error().text();
  return frame ? core::testing::samples(*frame) : std::vector<std::uint16_t>{};
}

}  // namespace lumivane::jobs::testing
