// Quality measurement of a 24-megapixel frame from skygen: one pass over the
// samples for the block grid, then at most 100 stamps and the drift match
// against the frame before.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

#include "core/analysis/qa.hpp"
#include "tools/skygen/skygen.hpp"

namespace {

using namespace lumivane;

// Only the presence of the variable counts, so setting it to 0 or to nothing also selects the tiny
// frame.
bool dry_run() { return std::getenv("LUMIVANE_BENCH_DRY_RUN") != nullptr; }

// Renders one frame of the series and moves its sample buffer into the Frame without a copy; width
// and height stay readable after the move.
core::Frame sky_frame(const tools::skygen::SkyModel& model, std::uint32_t index) {
  tools::skygen::Image16 image = model.render(index);
  return core::Frame(std::move(image.rgb), image.width, image.height, core::SourceFormat::Raw);
}

void BM_MeasureFrameQuality(benchmark::State& state) {
  tools::skygen::SkyParams p;
  p.width = dry_run() ? 96 : 6000;
  p.height = dry_run() ? 64 : 4000;
  p.frames = 2;
  p.noise = tools::skygen::NoisePreset::Raw;
  auto model = tools::skygen::SkyModel::make(p);
  if (!model.ok()) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  const core::Frame first = sky_frame(model.value(), 0);
  const core::Frame second = sky_frame(model.value(), 1);
  // The first frame has no predecessor, hence nullopt. Its stars are found once, outside the timed
  // loop, and must outlive the span that each iteration takes over them.
  const auto previous = core::measure_frame_quality(first, std::nullopt, {}).stars;
  for (auto _ : state) {
    auto q = core::measure_frame_quality(second, std::span<const core::StarPoint>(previous), {});
    benchmark::DoNotOptimize(q);
  }
  // Throughput counts the bytes of one frame per iteration, since the first frame is measured
  // before timing starts.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(core::frame_bytes(p.width, p.height)));
}
BENCHMARK(BM_MeasureFrameQuality)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
