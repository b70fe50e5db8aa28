// The track features (brightest channel and two dilations) of a 24-megapixel
// synthetic night frame, and the window pass over four such frames, on one
// thread and on the whole pool, next to the djpeg tool decoding the same
// frame as a JPEG: trail searching runs both for every frame of a series.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/decode_bench.hpp"
#include "core/analysis/track_window.hpp"
#include "core/support/parallel.hpp"
#include "tools/skygen/skygen.hpp"
#include "tools/skygen/writers.hpp"

namespace {

using namespace lumivane;
using namespace lumivane::bench;
namespace sky = lumivane::tools::skygen;

constexpr std::uint32_t kFrames = 4;

// Four frames of a turning sky with a satellite crossing in the first.
std::vector<sky::Image16> bench_images() {
  sky::SkyParams p;
  p.width = bench_width();
  p.height = bench_height();
  p.frames = kFrames;
  p.seed = 5;
  p.hot_pixels = 2000;
  const double w = p.width;
  const double h = p.height;
  p.trails.push_back(sky::Trail{{0.05 * w, 0.1 * h}, {0.9 * w, 0.5 * h}, {0, 0}, 3, 9000});
  auto model = sky::SkyModel::make(p);
  std::vector<sky::Image16> images;
  if (!model.ok()) return images;
  for (std::uint32_t k = 0; k < kFrames; ++k) images.push_back(model->render(k));
  return images;
}

const std::vector<sky::Image16>& images() {
  static const std::vector<sky::Image16> imgs = bench_images();
  return imgs;
}

core::Frame frame_of(const sky::Image16& img) {
  return core::Frame(img.rgb, img.width, img.height, core::SourceFormat::Jpeg);
}

// The first frame as a JPEG, written once per process.
const std::filesystem::path& jpeg_file() {
  static const std::filesystem::path path = [] {
    const auto p = std::filesystem::temp_directory_path() /
                   ("lumivane-track-bench-" + std::to_string(getpid()) + ".jpg");
    if (!images().empty()) {
      (void)sky::write_image(p, images().front(), sky::CaptureData{}, sky::WriteOptions{});
    }
    return p;
  }();
  return path;
}

std::size_t pool_threads(const benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  return threads == 0 ? global_pool_size(logical_processors()) : threads;
}

// Argument: pool threads, 0 for the machine's default.
void BM_TrackFrameFeatures(benchmark::State& state) {
  if (images().empty()) {
    state.SkipWithError("skygen parameters rejected");
    return;
  }
  // Made once, so that each run of the benchmark does not pay for its pages.
  static const core::Frame frame = frame_of(images().front());
  GlobalPool pool(pool_threads(state));
  for (auto _ : state) {
    const auto features = core::track_frame_features(frame);
    benchmark::DoNotOptimize(features->max_r16.data());
  }
  set_pixels(state);
}
BENCHMARK(BM_TrackFrameFeatures)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four frames through the window: four passes (the first against frames 1
// and 3); the copies of the features handed in are not timed.
void BM_TrackWindowPasses(benchmark::State& state) {
  if (images().empty()) {
    state.SkipWithError("skygen parameters rejected");
    return;
  }
  static const std::vector<core::TrackFeatures> features = [] {
    std::vector<core::TrackFeatures> v;
    for (const auto& img : images()) v.push_back(*core::track_frame_features(frame_of(img)));
    return v;
  }();
  GlobalPool pool(pool_threads(state));
  std::size_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<core::TrackFeatures> copies = features;
    core::TrackWindow window(500);
    state.ResumeTiming();
    for (auto& f : copies) window.push(std::move(f));
    const auto lists = std::move(window).finish();
    points = lists.front().size();
    benchmark::DoNotOptimize(lists.data());
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["MP/s"] = benchmark::Counter(double(bench_width()) * bench_height() * kFrames *
                                                  1e-6 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrackWindowPasses)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The djpeg tool on the first frame's JPEG, output discarded.
void BM_DjpegProcess(benchmark::State& state) { run_djpeg(state, jpeg_file()); }
BENCHMARK(BM_DjpegProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_benchmarks(argc, argv, jpeg_file); }
