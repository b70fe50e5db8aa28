// The beacon spot search on a 24-megapixel synthetic night frame (stars, sky
// gradient, JPEG-like noise, red hot pixels, three beacon flashes), on one
// thread and on the whole pool. Most rows hold no red candidate, so the cost
// is the one counting pass over the samples.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "bench/decode_bench.hpp"
#include "core/analysis/beacons.hpp"
#include "core/support/parallel.hpp"
#include "tools/skygen/skygen.hpp"

namespace {

using namespace lumivane;
using namespace lumivane::bench;
namespace sky = lumivane::tools::skygen;

sky::Image16 bench_image() {
  sky::SkyParams p;
  p.width = bench_width();
  p.height = bench_height();
  p.frames = 1;
  p.seed = 7;
  p.hot_pixels = 2000;
  const double w = p.width;
  const double h = p.height;
  for (const double f : {0.2, 0.5, 0.8}) {
    p.beacons.push_back(sky::Beacon{{f * w, 0.3 * h}, {f * w + 40, 0.3 * h + 20}, {0, 0}});
  }
  auto model = sky::SkyModel::make(p);
  if (!model.ok()) return {};
  return model->render(0);
}

// Argument: pool threads, 0 for the machine's default.
void BM_DetectBeaconPoints(benchmark::State& state) {
  static const sky::Image16 img = bench_image();
  if (img.rgb.empty()) {
    state.SkipWithError("skygen parameters rejected");
    return;
  }
  // Made once, so that each run of the benchmark does not pay for its pages.
  static const core::Frame frame(img.rgb, img.width, img.height, core::SourceFormat::Jpeg);
  const auto threads = static_cast<std::size_t>(state.range(0));
  GlobalPool pool(threads == 0 ? global_pool_size(logical_processors()) : threads);
  std::size_t points = 0;
  for (auto _ : state) {
    const auto found = core::detect_beacon_points(frame, 0);
    points = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["points"] = static_cast<double>(points);
  set_pixels(state);
}
BENCHMARK(BM_DetectBeaconPoints)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
