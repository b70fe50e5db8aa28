#pragma once
// The picture the single-frame benchmarks share: a 24-megapixel synthetic
// night frame (stars, sky gradient, JPEG-like noise, hot pixels, three
// trails), made once per process, and the same as a JPEG file for djpeg.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/decode_bench.hpp"
#include "tools/skygen/skygen.hpp"
#include "tools/skygen/writers.hpp"

namespace lumivane::bench {

inline tools::skygen::Image16 render_trail_frame() {
  tools::skygen::SkyParams p;
  p.width = bench_width();
  p.height = bench_height();
  p.frames = 1;
  p.seed = 3;
  p.hot_pixels = 2000;
  const double w = p.width;
  const double h = p.height;
  p.trails.push_back(tools::skygen::Trail{{0.05 * w, 0.1 * h}, {0.9 * w, 0.5 * h}, {0, 0}});
  p.trails.push_back(
      tools::skygen::Trail{{0.7 * w, 0.05 * h}, {0.3 * w, 0.7 * h}, {0, 0}, 3, 8000});
  p.trails.push_back(
      tools::skygen::Trail{{0.1 * w, 0.6 * h}, {0.6 * w, 0.2 * h}, {0, 0}, 4, 12000, 1, 5, 40});
  auto model = tools::skygen::SkyModel::make(p);
  if (!model.ok()) return {};
  return model->render(0);
}

inline const tools::skygen::Image16& trail_frame() {
  static const tools::skygen::Image16 img = render_trail_frame();
  return img;
}

// The same frame as a JPEG, written once per process.
inline const std::filesystem::path& trail_frame_jpeg() {
  static const std::filesystem::path path = [] {
    const auto p = std::filesystem::temp_directory_path() /
                   ("lumivane-trail-frame-" + std::to_string(getpid()) + ".jpg");
    (void)tools::skygen::write_image(p, trail_frame(), tools::skygen::CaptureData{},
                                     tools::skygen::WriteOptions{});
    return p;
  }();
  return path;
}

}  // namespace lumivane::bench
