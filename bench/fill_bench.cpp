// The gap fill of star arcs on a 24-megapixel lighten result (the synthetic
// night frame of the line finder's benchmark) with a look-ahead of 32 pixels, on one
// thread and on eight, next to the djpeg tool decoding the same picture as a
// JPEG: a fill should cost a small multiple of one decode.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/decode_bench.hpp"
#include "bench/trail_frame_bench.hpp"
#include "core/analysis/gap_fill.hpp"
#include "core/support/parallel.hpp"
#include "tools/skygen/skygen.hpp"

namespace {

using namespace lumivane;
using namespace lumivane::bench;
namespace sky = lumivane::tools::skygen;

// Arguments: pool threads; the threshold in percent of full scale (0 fills
// every pixel of a coherent tile, the slowest case).
void BM_FillGaps(benchmark::State& state) {
  const sky::Image16& img = trail_frame();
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

void BM_DjpegProcess(benchmark::State& state) { run_djpeg(state, trail_frame_jpeg()); }
BENCHMARK(BM_DjpegProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_benchmarks(argc, argv, trail_frame_jpeg); }
