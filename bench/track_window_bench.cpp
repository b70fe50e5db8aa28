// The track features (brightest channel and two dilations) of a 24-megapixel
// synthetic night frame, and the window pass over four such frames, on one
// thread and on the whole pool, as a JPEG's 8-bit values (narrow dilations)
// and as 16-bit ones, next to the djpeg tool decoding the same frame as a
// JPEG: trail searching runs both for every frame of a series.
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

// `jpeg`: the samples rounded to 8 bits and widened, as a JPEG's decode
// gives them; else the 16-bit samples of a TIFF.
core::Frame frame_of(const sky::Image16& img, bool jpeg) {
  if (!jpeg) return core::Frame(img.rgb, img.width, img.height, core::SourceFormat::Tiff);
  std::vector<std::uint16_t> rgb(img.rgb.size());
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    rgb[i] = static_cast<std::uint16_t>((img.rgb[i] + 128u) / 257u * 257u);
  }
  return core::Frame(std::move(rgb), img.width, img.height, core::SourceFormat::Jpeg);
}

// Arguments: pool threads, 0 for the machine's default; 1 for JPEG frames,
// 0 for TIFF ones.
void frame_args(benchmark::internal::Benchmark* b) {
  for (const int jpeg : {1, 0}) {
    for (const int threads : {1, 0}) b->Args({threads, jpeg});
  }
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

void BM_TrackFrameFeatures(benchmark::State& state) {
  if (images().empty()) {
    state.SkipWithError("skygen parameters rejected");
    return;
  }
  // Made once, so that each run of the benchmark does not pay for its pages.
  static const core::Frame frames[] = {frame_of(images().front(), false),
                                       frame_of(images().front(), true)};
  const core::Frame& frame = frames[state.range(1) != 0 ? 1 : 0];
  GlobalPool pool(pool_threads(state));
  for (auto _ : state) {
    const auto features = core::track_frame_features(frame);
    benchmark::DoNotOptimize(features->max_r16.data());
  }
  set_pixels(state);
}
BENCHMARK(BM_TrackFrameFeatures)->Apply(frame_args)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four frames through the window: four passes (the first against frames 1
// and 3); the copies of the features handed in are not timed.
void BM_TrackWindowPasses(benchmark::State& state) {
  if (images().empty()) {
    state.SkipWithError("skygen parameters rejected");
    return;
  }
  static const std::vector<core::TrackFeatures> kinds[] = {
      [] {
        std::vector<core::TrackFeatures> v;
        for (const auto& img : images())
          v.push_back(*core::track_frame_features(frame_of(img, false)));
        return v;
      }(),
      [] {
        std::vector<core::TrackFeatures> v;
        for (const auto& img : images())
          v.push_back(*core::track_frame_features(frame_of(img, true)));
        return v;
      }()};
  const std::vector<core::TrackFeatures>& features = kinds[state.range(1) != 0 ? 1 : 0];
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
BENCHMARK(BM_TrackWindowPasses)->Apply(frame_args)->Unit(benchmark::kMillisecond)->UseRealTime();

// The djpeg tool on the first frame's JPEG, output discarded.
void BM_DjpegProcess(benchmark::State& state) { run_djpeg(state, jpeg_file()); }
BENCHMARK(BM_DjpegProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_benchmarks(argc, argv, jpeg_file); }
