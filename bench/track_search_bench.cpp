// The series track search on the candidate points of 60 frames of 6000 ×
// 4000: three lights crossing the field as thick dashes, scattered single
// points in every frame and hot pixels that flicker on and off. The Hough
// votes and the peak scans over the 42 MB accumulator are what it measures.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/decode_bench.hpp"
#include "core/analysis/track_search.hpp"

namespace {

using namespace lumivane;
using namespace lumivane::bench;

using Lists = std::vector<std::vector<core::TrackPoint>>;

std::size_t bench_frames() { return dry_run() ? 12 : 60; }

core::TrackPoint point(double x, double y, std::uint16_t excess) {
  return {static_cast<std::uint16_t>(std::lround(x)), static_cast<std::uint16_t>(std::lround(y)),
          excess};
}

// A light from (x, y) along the angle a: a dash `len` long and 3 px thick per
// frame, `step` px further each frame, from frame `first` while it is inside.
void plant_light(Lists& lists, double x, double y, double a, double step, double len,
                 std::size_t first) {
  const double w = bench_width();
  const double h = bench_height();
  const double scale = w / 6000.0;
  for (std::size_t f = first; f < lists.size(); ++f) {
    const double s0 = static_cast<double>(f - first) * step * scale;
    for (double s = 0; s <= len * scale; s += 1.0) {
      for (const double across : {-1.0, 0.0, 1.0}) {
        const double px = x * scale + (s0 + s) * std::cos(a) - across * std::sin(a);
        const double py = y * scale + (s0 + s) * std::sin(a) + across * std::cos(a);
        if (px < 0 || py < 0 || px > w - 1 || py > h - 1) continue;
        lists[f].push_back(point(px, py, 6000));
      }
    }
  }
}

Lists bench_lists() {
  Lists lists(bench_frames());
  plant_light(lists, 200, 300, 0.35, 160, 120, 2);
  plant_light(lists, 5500, 400, 2.2, 120, 90, 10);
  plant_light(lists, 300, 3600, -0.6, 200, 150, 25);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> xs(0, static_cast<int>(bench_width()) - 1);
  std::uniform_int_distribution<int> ys(0, static_cast<int>(bench_height()) - 1);
  const std::size_t noise = dry_run() ? 30 : 3000;
  for (auto& list : lists) {
    for (std::size_t i = 0; i < noise; ++i) list.push_back(point(xs(rng), ys(rng), 3000));
  }
  // Hot pixels lit in every fifth frame.
  std::vector<core::TrackPoint> hot;
  for (std::size_t i = 0; i < noise / 6; ++i) hot.push_back(point(xs(rng), ys(rng), 4000));
  for (std::size_t f = 0; f < lists.size(); f += 5) {
    lists[f].insert(lists[f].end(), hot.begin(), hot.end());
  }
  return lists;
}

void BM_PlanTracks(benchmark::State& state) {
  static const Lists lists = bench_lists();
  std::size_t tracks = 0;
  std::size_t dashes = 0;
  for (auto _ : state) {
    const auto found = core::search_tracks(lists, bench_width(), bench_height(), {});
    tracks = found.size();
    dashes = 0;
    for (const auto& t : found) dashes += t.dashes.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["tracks"] = static_cast<double>(tracks);
  state.counters["dashes"] = static_cast<double>(dashes);
}
BENCHMARK(BM_PlanTracks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
