// The gap fill of star arcs on a 24-megapixel lighten result (a synthetic
// night frame with stars and trails) with a look-ahead of 32 pixels, on one
// thread and on eight, next to the djpeg tool decoding the same picture as a
// JPEG: a fill should cost a small multiple of one decode.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "bench/decode_bench.hpp"
#include "core/gap_fill.hpp"
#include "core/support/parallel.hpp"
#include "tools/skygen/skygen.hpp"
#include "tools/skygen/writers.hpp"

namespace {

using namespace lumivane;
using namespace lumivane::bench;
namespace sky = lumivane::tools::skygen;

sky::Image16 bench_image() {
  sky::SkyParams p;
  p.width = bench_width();
  p.height = bench_height();
  p.frames = 1;
  p.seed = 5;
  const double w = p.width;
  const double h = p.height;
  p.trails.push_back(sky::Trail{{0.05 * w, 0.1 * h}, {0.9 * w, 0.5 * h}, {0, 0}});
  p.trails.push_back(sky::Trail{{0.7 * w, 0.05 * h}, {0.3 * w, 0.7 * h}, {0, 0}, 3, 8000});
  auto model = sky::SkyModel::make(p);
  if (!model.ok()) return {};
  return model->render(0);
}

const sky::Image16& image() {
  static const sky::Image16 img = bench_image();
  return img;
}

const std::filesystem::path& jpeg_file() {
  static const std::filesystem::path path = [] {
    const auto p = std::filesystem::temp_directory_path() /
                   ("lumivane-fill-bench-" + std::to_string(getpid()) + ".jpg");
    (void)sky::write_image(p, image(), sky::CaptureData{}, sky::WriteOptions{});
    return p;
  }();
  return path;
}

// Arguments: pool threads; the threshold in percent of full scale (0 fills
// every pixel of a coherent tile, the slowest case).
void BM_FillGaps(benchmark::State& state) {
  const sky::Image16& img = image();
  if (img.rgb.empty()) {
    state.SkipWithError("skygen parameters rejected");
    return;
  }
  static const core::StackResult result = [&] {
    core::StackResult r;
    r.accumulator = core::LightenValues{img.rgb};
    r.width = img.width;
    r.height = img.height;
    r.frames_stacked = 1;
    return r;
  }();
  GlobalPool pool(static_cast<std::size_t>(state.range(0)));
  const core::GapFillOptions options{static_cast<float>(state.range(1)) / 100.0f, 0.8f, 32};
  for (auto _ : state) {
    core::StackResult filled = core::fill_gaps(result, options);
    benchmark::DoNotOptimize(filled);
  }
  set_pixels(state);
}
BENCHMARK(BM_FillGaps)
    ->Args({1, 2})
    ->Args({8, 2})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DjpegProcess(benchmark::State& state) { run_djpeg(state, jpeg_file()); }
BENCHMARK(BM_DjpegProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_benchmarks(argc, argv, jpeg_file); }
