// Trail removal of one 24-megapixel synthetic night frame against three
// neighbours, as each loader thread of a stacking run does for every frame
// with trails: a satellite across the frame and a strobe chain. The copy of
// the frame each run starts from is not timed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/decode_bench.hpp"
#include "core/analysis/trail_removal.hpp"
#include "core/analysis/trails.hpp"
#include "core/frame.hpp"
#include "tools/skygen/skygen.hpp"

namespace {

using namespace lumivane;
using namespace lumivane::bench;
namespace sky = lumivane::tools::skygen;

struct Scene {
  std::vector<core::Frame> frames;  // the frame with trails first, then its neighbours
  std::vector<core::Segment> segments;
};

Scene make_scene() {
  sky::SkyParams p;
  p.width = bench_width();
  p.height = bench_height();
  p.frames = 4;
  p.seed = 7;
  const double w = p.width;
  const double h = p.height;
  p.trails.push_back(sky::Trail{{0.05 * w, 0.1 * h}, {0.9 * w, 0.8 * h}, {0, 0}, 4, 12000});
  p.strobes.push_back(sky::Strobe{{0.9 * w, 0.1 * h}, {0.2 * w, 0.6 * h}, {0, 0}, 30, 2.5, 20000});
  Scene scene;
  auto model = sky::SkyModel::make(p);
  if (!model.ok()) return scene;
  for (std::uint32_t k = 0; k < p.frames; ++k) {
    sky::Image16 img = model->render(k);
    scene.frames.emplace_back(std::move(img.rgb), img.width, img.height, core::SourceFormat::Tiff);
  }
  for (const sky::TruthSegment& t : model->truth().frames[0].segments) {
    scene.segments.push_back({static_cast<float>(t.x1), static_cast<float>(t.y1),
                              static_cast<float>(t.x2), static_cast<float>(t.y2),
                              static_cast<float>(t.width + 2), t.dotted});
  }
  return scene;
}

void BM_RemoveTrails(benchmark::State& state) {
  static const Scene scene = make_scene();
  if (scene.frames.empty()) {
    state.SkipWithError("skygen parameters rejected");
    return;
  }
  const std::vector<const core::Frame*> neighbours{&scene.frames[1], &scene.frames[2],
                                                   &scene.frames[3]};
  core::RemovalStats stats;
  for (auto _ : state) {
    state.PauseTiming();
    core::Frame frame = scene.frames[0];
    state.ResumeTiming();
    stats = core::remove_trails(frame, scene.segments, neighbours, core::TrailParams{});
    benchmark::DoNotOptimize(frame.rgb().data());
  }
  state.counters["mask"] = static_cast<double>(stats.segment_pixels);
  state.counters["replaced"] = static_cast<double>(stats.replaced);
}
BENCHMARK(BM_RemoveTrails)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
