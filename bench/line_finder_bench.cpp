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
#include "bench/trail_frame_bench.hpp"
#include "core/analysis/line_finder.hpp"
#include "core/support/parallel.hpp"
#include "tools/skygen/skygen.hpp"
#include "tools/skygen/writers.hpp"

namespace {

using namespace lumivane;
using namespace lumivane::bench;
namespace sky = lumivane::tools::skygen;

// Argument: pool threads, 0 for the machine's default.
void BM_FindFrameLines(benchmark::State& state) {
  const sky::Image16& img = trail_frame();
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
    const core::FrameLines found = core::find_frame_lines(frame, core::TrailParams{});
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
void BM_DjpegProcess(benchmark::State& state) { run_djpeg(state, trail_frame_jpeg()); }
BENCHMARK(BM_DjpegProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_benchmarks(argc, argv, trail_frame_jpeg); }
