// Calibration of a 24-megapixel light next to a plain subtraction loop, the
// noise estimate alone, and a median master dark of 16 darks of 6000 × 4000
// under the 512 MiB band budget, with the darks handed out from memory so
// that the banding and the medians are what is measured.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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
BENCHMARK(BM_MedianMasterDark)
    ->Arg(dry_run() ? 4 : 16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
