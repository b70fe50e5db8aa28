// The single-frame line finder on a 24-megapixel synthetic night frame (stars,
// sky gradient, JPEG-like noise, hot pixels, three trails), on one thread and
// on the whole pool, next to the djpeg tool decoding the same frame as a
// quality-92 JPEG: an analysis with lines should cost a small multiple of
// the decode.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "bench/decode_bench.hpp"
#include "core/line_finder.hpp"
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
  p.seed = 3;
  p.hot_pixels = 2000;
  const double w = p.width;
  const double h = p.height;
  p.trails.push_back(sky::Trail{{0.05 * w, 0.1 * h}, {0.9 * w, 0.5 * h}, {0, 0}});
  p.trails.push_back(sky::Trail{{0.7 * w, 0.05 * h}, {0.3 * w, 0.7 * h}, {0, 0}, 3, 8000});
  p.trails.push_back(
      sky::Trail{{0.1 * w, 0.6 * h}, {0.6 * w, 0.2 * h}, {0, 0}, 4, 12000, 1, 5, 40});
  auto model = sky::SkyModel::make(p);
  if (!model.ok()) return {};
  return model->render(0);
}

const sky::Image16& image() {
  static const sky::Image16 img = bench_image();
  return img;
}

// The same frame as a JPEG, written once per process.
const std::filesystem::path& jpeg_file() {
  static const std::filesystem::path path = [] {
    const auto p = std::filesystem::temp_directory_path() /
                   ("lumivane-line-bench-" + std::to_string(getpid()) + ".jpg");
    (void)sky::write_image(p, image(), sky::CaptureData{}, sky::WriteOptions{});
    return p;
  }();
  return path;
}

// Argument: pool threads, 0 for the machine's default.
void BM_FindFrameLines(benchmark::State& state) {
  const sky::Image16& img = image();
  if (img.rgb.empty()) {
    state.SkipWithError("skygen parameters rejected");
    return;
  }
  // Made once, so that each run of the benchmark does not pay for its pages.
  static const core::Frame frame(img.rgb, img.width, img.height, core::SourceFormat::Jpeg);
  const auto threads = static_cast<std::size_t>(state.range(0));
  GlobalPool pool(threads == 0 ? global_pool_size(logical_processors()) : threads);
  std::size_t lines = 0;
  std::size_t spots = 0;
  for (auto _ : state) {
    const core::FrameLines found = core::find_frame_lines(frame, core::StreakParams{});
    lines = found.lines.size();
    spots = found.spots.size();
    benchmark::DoNotOptimize(found.lines.data());
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["spots"] = static_cast<double>(spots);
  set_pixels(state);
}
BENCHMARK(BM_FindFrameLines)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The djpeg tool on the frame's JPEG, output discarded.
void BM_DjpegProcess(benchmark::State& state) { run_djpeg(state, jpeg_file()); }
BENCHMARK(BM_DjpegProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_benchmarks(argc, argv, jpeg_file); }
