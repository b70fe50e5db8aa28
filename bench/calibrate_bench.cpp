// Calibration of a 24-megapixel light next to a plain subtraction loop, the
// noise estimate alone, and a median master dark of 16 darks of 6000 × 4000
// under the 512 MiB band budget, with the darks handed out from memory so
// that the banding and the medians are what is measured; and the whole
// master dark of 5 such darks held at once, medians, thresholds and hot
// pixels, apart from the loads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/calibrate.hpp"
#include "core/hot_map.hpp"
#include "core/master_dark.hpp"

namespace {

using namespace lumivane::core;

bool dry_run() { return std::getenv("LUMIVANE_BENCH_DRY_RUN") != nullptr; }
std::uint32_t bench_width() { return dry_run() ? 64 : 6000; }
std::uint32_t bench_height() { return dry_run() ? 48 : 4000; }

// Sky-like samples: a level plus a little noise, never the full range, so the
// subtraction both saturates and does not.
std::vector<std::uint16_t> noisy_samples(std::size_t n, std::uint16_t level, std::uint32_t spread,
                                         std::uint32_t seed) {
  std::vector<std::uint16_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& s : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s = static_cast<std::uint16_t>(level + x % spread);
  }
  return v;
}

// About one pixel in 5000 is hot, as in a warm sensor's dark.
RgbCalibration bench_calibration(std::uint32_t w, std::uint32_t h) {
  RgbCalibration cal;
  cal.master_dark = noisy_samples(std::size_t{w} * h * 3, 200, 100, 7);
  const std::uint64_t pixels = std::uint64_t{w} * h;
  for (std::uint64_t p = 4999 % pixels; p < pixels; p += 5000) {
    cal.hot_pixels.push_back(static_cast<std::uint32_t>(p));
  }
  cal.width = w;
  cal.height = h;
  return cal;
}

void BM_CalibrateFrame(benchmark::State& state) {
  const std::uint32_t w = bench_width();
  const std::uint32_t h = bench_height();
  const RgbCalibration cal = bench_calibration(w, h);
  const auto light = noisy_samples(std::size_t{w} * h * 3, 250, 3000, 3);
  for (auto _ : state) {
    state.PauseTiming();
    Frame frame(light, w, h, SourceFormat::Jpeg);
    state.ResumeTiming();
    const auto r = calibrate_frame(frame, cal);
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(frame.rgb().data());
  }
  state.counters["hot_pixels"] = static_cast<double>(cal.hot_pixels.size());
}

void BM_SubtractNaive(benchmark::State& state) {
  const std::uint32_t w = bench_width();
  const std::uint32_t h = bench_height();
  const RgbCalibration cal = bench_calibration(w, h);
  const auto light = noisy_samples(std::size_t{w} * h * 3, 250, 3000, 3);
  std::vector<std::uint16_t> frame;
  for (auto _ : state) {
    state.PauseTiming();
    frame = light;
    state.ResumeTiming();
    for (std::size_t i = 0; i < frame.size(); ++i) {
      const std::uint16_t d = cal.master_dark[i];
      frame[i] = static_cast<std::uint16_t>(frame[i] > d ? frame[i] - d : 0);
    }
    benchmark::DoNotOptimize(frame.data());
  }
}

void BM_NoiseSigma(benchmark::State& state) {
  const std::uint32_t w = bench_width();
  const std::uint32_t h = bench_height();
  const auto light = noisy_samples(std::size_t{w} * h * 3, 250, 3000, 3);
  for (auto _ : state) benchmark::DoNotOptimize(rgb_noise_sigma(light, w, h));
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Four prepared darks stand for the 16: each load copies one into a fresh
// buffer, as a decoder would hand over its samples.
void BM_MedianMasterDark(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  const std::uint32_t w = bench_width();
  const std::uint32_t h = bench_height();
  const std::size_t samples = std::size_t{w} * h * 3;
  std::vector<std::vector<std::uint16_t>> prepared;
  for (std::uint32_t i = 0; i < 4; ++i) prepared.push_back(noisy_samples(samples, 200, 400, i + 1));
  std::uint64_t loads = 0;
  double load_ms = 0;
  const auto loader =
      [&](std::uint64_t i) -> lumivane::Result<std::vector<std::uint16_t>, StackError> {
    const auto start = std::chrono::steady_clock::now();
    ++loads;
    std::vector<std::uint16_t> dark = prepared[i % prepared.size()];
    load_ms += ms_since(start);
    return dark;
  };
  const double rss_before = peak_rss_mib();
  const DarkBands bands = dark_bands(count, h, std::uint64_t{w} * 3, kHotMapBudget);
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    RunFlags flags;
    auto master = median_master_dark(count, h, std::uint64_t{w} * 3, kHotMapBudget, flags, loader);
    if (!master.ok()) state.SkipWithError(master.error().text().c_str());
    benchmark::DoNotOptimize(master);
    total_ms += ms_since(start);
  }
  const auto runs = static_cast<double>(state.iterations());
  // The loads stand for the decoding; the rest is banding and medians.
  state.counters["load_ms_per_run"] = load_ms / runs;
  state.counters["own_ms_per_run"] = (total_ms - load_ms) / runs;
  state.counters["bands"] = static_cast<double>(bands.bands);
  state.counters["loads_per_run"] = static_cast<double>(loads) / runs;
  state.counters["peak_rss_growth_mib"] = peak_rss_mib() - rss_before;
}

// Darks in memory, handed out as copies of four prepared ones; counts the
// time the copies take, which stands for the decoding.
class PreparedDarks final : public FrameSource {
 public:
  PreparedDarks(std::uint64_t count, std::uint32_t w, std::uint32_t h) : count_(count) {
    probe_.width = w;
    probe_.height = h;
    for (std::uint32_t i = 0; i < 4; ++i) {
      prepared_.push_back(noisy_samples(std::size_t{w} * h * 3, 200, 400, i + 1));
    }
  }
  std::uint64_t len() const override { return count_; }
  const ImageProbe& info(std::uint64_t) const override { return probe_; }
  lumivane::Result<Frame, std::string> load(std::uint64_t i) const override {
    const auto start = std::chrono::steady_clock::now();
    Frame frame(prepared_[i % prepared_.size()], probe_.width, probe_.height, SourceFormat::Jpeg);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    load_us_.fetch_add(static_cast<std::uint64_t>(us.count()));
    return frame;
  }
  double load_ms() const { return static_cast<double>(load_us_.load()) / 1000.0; }

 private:
  std::uint64_t count_;
  ImageProbe probe_;
  std::vector<std::vector<std::uint16_t>> prepared_;
  mutable std::atomic<std::uint64_t> load_us_{0};
};

// The whole master dark of darks that fit the budget together, as a run
// builds it: each dark loaded once, side by side, then the medians, the
// thresholds and the hot pixels. What is not the loads is the master dark's
// own work, which a run adds to the decoding.
void BM_HotMapAtOnce(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  const PreparedDarks darks(count, bench_width(), bench_height());
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    RunFlags flags;
    auto built = build_hot_map(darks, flags, 0);
    if (!built.ok()) state.SkipWithError(built.error().text().c_str());
    benchmark::DoNotOptimize(built);
    total_ms += ms_since(start);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["load_ms_per_run"] = darks.load_ms() / runs;
  state.counters["own_ms_per_run"] = (total_ms - darks.load_ms()) / runs;
}

// What one load costs the master dark: a fresh buffer and the copy into it.
void BM_PreparedDarkCopy(benchmark::State& state) {
  const std::size_t samples = std::size_t{bench_width()} * bench_height() * 3;
  const auto prepared = noisy_samples(samples, 200, 400, 1);
  for (auto _ : state) {
    std::vector<std::uint16_t> copy = prepared;
    benchmark::DoNotOptimize(copy.data());
  }
}

BENCHMARK(BM_CalibrateFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SubtractNaive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NoiseSigma)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreparedDarkCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HotMapAtOnce)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MedianMasterDark)
    ->Arg(dry_run() ? 4 : 16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
