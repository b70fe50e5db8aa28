#pragma once
// Files for the tests of the jobs and of the layers above them: synthetic
// skies written as image files, and images read back at full depth. A write
// or read that fails fails the test.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/analysis/trails.hpp"
#include "core/frame.hpp"
#include "formats/orient.hpp"
#include "tools/skygen/skygen.hpp"
#include "tools/skygen/writers.hpp"

namespace lumivane::jobs::testing {

/// A sky with the raw preset's noise and 4000 stars per megapixel.
tools::skygen::SkyParams raw_sky(std::uint32_t width, std::uint32_t height, std::uint32_t frames);

tools::skygen::SkyModel make_sky(const tools::skygen::SkyParams& params);

/// Writes `image` to `path` and answers the path.
std::string write_image_file(const std::filesystem::path& path, const tools::skygen::Image16& image,
                             const tools::skygen::CaptureData& capture = {},
                             const tools::skygen::WriteOptions& options = {});

/// Writes image_of(0) … image_of(count - 1) as `dir`/<stem><i>.<the format's
/// extension> and answers their paths in that order.
std::vector<std::string> write_series(
    const std::filesystem::path& dir, const std::string& stem, std::uint32_t count,
    const std::function<tools::skygen::Image16(std::uint32_t)>& image_of,
    const tools::skygen::WriteOptions& options = {tools::skygen::FileFormat::Tiff16},
    const tools::skygen::CaptureData& capture = {});

/// Files whose headers claim sizes no machine holds, with nothing behind
/// them: a PNG of 100000 × 100000, a JPEG of 65500 × 65500 and a BMP of
/// 2147483647 × −2147483647, as `dir`/<stem>.png, .jpg and .bmp.
std::vector<std::string> write_huge_headers(const std::filesystem::path& dir,
                                            const std::string& stem);

/// A file of `kind` (Png, Jpeg, Bmp or Tiff) whose header claims width ×
/// height pixels of 8-bit RGB, with a byte or two behind it, as
/// `dir`/<stem> and the kind's extension; a JPEG's sides are held to its
/// 65535.
std::string write_lying_header(const std::filesystem::path& dir, const std::string& stem,
                               core::SourceFormat kind, std::uint32_t width, std::uint32_t height);

/// A BMP header claiming width × height (negative: stored top-down), with
/// no pixels behind it, as `path`; answers the path.
std::string write_bmp_header(const std::filesystem::path& path, std::int32_t width,
                             std::int32_t height);

/// The samples of an image file as decoded at 16 bits; empty when it cannot
/// be read.
std::vector<std::uint16_t> read_samples(const std::filesystem::path& path);

/// One pixel of an 8-bit picture; a point outside it fails the test and
/// reads −1000 in each channel.
using Rgb = std::array<int, 3>;
Rgb pixel(const formats::Rgb8Image& image, std::uint32_t x, std::uint32_t y);

/// Within what a JPEG of quality 88 keeps of a solid band: 40 a channel.
::testing::AssertionResult near(const Rgb& got, const Rgb& want);

/// A segment from (x1, y1) to (x2, y2).
inline core::Segment line(float x1, float y1, float x2, float y2, float width = 0,
                          bool dotted = false) {
  return {x1, y1, x2, y2, width, dotted};
}

}  // namespace lumivane::jobs::testing
