// The fold kernels on a full 24-megapixel frame, next to plain single-thread
// loops, and an engine run whose frame source hands out prepared frames, so
// that the fold path is what is measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/stack.hpp"
#include "core/stack_kernels.hpp"
#include "core/support/parallel.hpp"

namespace {

using namespace lumivane::core;

// Shrinks the frames to 64 × 48 and the engine run to 5 frames when the variable exists, whatever
// its value.
bool dry_run() { return std::getenv("LUMIVANE_BENCH_DRY_RUN") != nullptr; }
std::uint32_t bench_width() { return dry_run() ? 64 : 6000; }
std::uint32_t bench_height() { return dry_run() ? 48 : 4000; }

// Repeatable pseudo-random samples: the same n and seed give the same data in every run, and
// different seeds give unrelated accumulators and frames.
std::vector<std::uint16_t> test_samples(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint16_t> v(n);
  // A xorshift generator whose state is zero stays at zero for ever; the + 1 gives seed 0 a
  // starting state of 1.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& s : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // The cast keeps the low 16 bits of the state, so samples cover the whole 16-bit range.
    s = static_cast<std::uint16_t>(x);
  }
  return v;
}

// Bytes moved per fold: the accumulator read and written, the frame read.
template <class Acc>
void set_traffic(benchmark::State& state, std::size_t samples) {
  // Per sample this is 2 * 2 + 2 = 6 bytes for a 16-bit accumulator and 2 * 4 + 2 = 10 for float
  // or 32-bit sums.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(samples * (2 * sizeof(Acc) + 2)));
}

void BM_FoldLighten(benchmark::State& state) {
  // Row length in samples, not pixels: 6000 pixels of three channels make 18000.
  const std::size_t row = std::size_t{bench_width()} * 3;
  const std::size_t n = row * bench_height();
  auto acc = test_samples(n, 1);
  const auto frame = test_samples(n, 2);
  for (auto _ : state) {
    fold_lighten(acc, frame, row);
    benchmark::DoNotOptimize(acc.data());
  }
  set_traffic<std::uint16_t>(state, n);
}

// The single-thread reference for BM_FoldLighten, with the same seeds and sizes, so the two
// timings can be set side by side. The accumulator is not reset between iterations: after the
// first pass it already holds the maxima and later passes leave its values unchanged.
void BM_FoldLightenNaive(benchmark::State& state) {
  const std::size_t n = std::size_t{bench_width()} * 3 * bench_height();
  auto acc = test_samples(n, 1);
  const auto frame = test_samples(n, 2);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = std::max(acc[i], frame[i]);
    benchmark::DoNotOptimize(acc.data());
  }
  set_traffic<std::uint16_t>(state, n);
}

void BM_FoldComet(benchmark::State& state) {
  const std::size_t row = std::size_t{bench_width()} * 3;
  const std::size_t n = row * bench_height();
  const auto init = test_samples(n, 1);
  // The comet accumulator is float; it starts from 16-bit samples converted one for one, without
  // rescaling.
  std::vector<float> acc(init.begin(), init.end());
  const auto frame = test_samples(n, 2);
  // Worked out once, outside the timed loop, so only the fold itself is measured.
  const float d = comet_decay(10);
  for (auto _ : state) {
    fold_comet(acc, frame, row, d);
    benchmark::DoNotOptimize(acc.data());
  }
  set_traffic<float>(state, n);
}

void BM_FoldAverage(benchmark::State& state) {
  const std::size_t row = std::size_t{bench_width()} * 3;
  const std::size_t n = row * bench_height();
  // The sums carry on across iterations. A 32-bit sum has room for 65537 additions of the largest
  // sample, 65535.
  std::vector<std::uint32_t> sums(n, 0);
  const auto frame = test_samples(n, 2);
  for (auto _ : state) {
    fold_average(sums, frame, row);
    benchmark::DoNotOptimize(sums.data());
  }
  set_traffic<std::uint32_t>(state, n);
}

// The memory-speed yardstick for the folds: a plain parallel copy of a frame's
// samples, reading 2 and writing 2 bytes per sample.
void BM_CopyBaseline(benchmark::State& state) {
  const std::size_t row = std::size_t{bench_width()} * 3;
  const std::size_t n = row * bench_height();
  std::vector<std::uint16_t> out(n);
  const auto frame = test_samples(n, 2);
  for (auto _ : state) {
    // Each call gets a half-open range of rows, turned into sample offsets by multiplying with the
    // row length: rows 0 to 100 of a 6000-pixel frame are samples 0 to 1800000. Input and output
    // use the same offset, so every row lands in its own place.
    lumivane::parallel_rows(bench_height(), [&](std::size_t first, std::size_t last) {
      std::copy(frame.begin() + static_cast<std::ptrdiff_t>(first * row),
                frame.begin() + static_cast<std::ptrdiff_t>(last * row),
                out.begin() + static_cast<std::ptrdiff_t>(first * row));
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n * 4));
}

// A frame source with no decoding: every index yields the same picture, built once in the
// constructor. After that its members are only read, through const methods.
class PreparedSource final : public FrameSource {
 public:
  PreparedSource(std::uint64_t frames, std::uint32_t w, std::uint32_t h)
      : frames_(frames), frame_(test_samples(std::size_t{w} * h * 3, 3), w, h, SourceFormat::Jpeg) {
    probe_.width = w;
    probe_.height = h;
  }
  std::uint64_t len() const override { return frames_; }
  // Hands out a reference to a member, so it is valid only as long as the source lives.
  const ImageProbe& info(std::uint64_t) const override { return probe_; }
  // The engine owns what load returns, so the prepared frame is copied; the
  // copy runs on the loader threads, beside the folds.
  lumivane::Result<Frame, std::string> load(std::uint64_t) const override { return frame_; }

 private:
  std::uint64_t frames_;
  Frame frame_;
  ImageProbe probe_;
};

// Discards the engine's reports, so that a run is not charged for output.
class QuietObserver final : public StackObserver {
 public:
  void progress(std::uint64_t, std::uint64_t, std::uint32_t) override {}
  // Passing the pointer to DoNotOptimize keeps the compiler from treating the preview as unused.
  void preview(const StackPreview& p) override { benchmark::DoNotOptimize(p.rgb.data()); }
  void skip(std::uint64_t, const SkipReason&) override {}
};

// What one load of the prepared source costs a loader: a fresh 16-bit frame
// buffer (page faults included) and the copy into it.
void BM_PreparedLoad(benchmark::State& state) {
  // Built before the loop, so generating the samples is not part of the measured load.
  const PreparedSource source(1, bench_width(), bench_height());
  for (auto _ : state) {
    auto frame = source.load(0);
    benchmark::DoNotOptimize(frame);
  }
}

// Times whole run_stack calls for one stack mode. The source is prepared beforehand, and each run
// gets fresh flags and leaves the source unchanged, so runs do not affect one another.
void BM_EngineRun(benchmark::State& state) {
  const auto mode = static_cast<StackMode>(state.range(0));
  const std::uint64_t frames = dry_run() ? 5 : 100;
  const PreparedSource source(frames, bench_width(), bench_height());
  QuietObserver observer;
  // A separate wall-clock sum is kept because the per-frame counter needs the elapsed time inside
  // the benchmark body.
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    RunFlags flags;
    auto result =
        run_stack(source, StackOptions{mode, false, 10}, observer, flags, std::nullopt, {});
    if (!result.ok()) state.SkipWithError(result.error().text().c_str());
    benchmark::DoNotOptimize(result);
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  // Spreads the total over all folded frames: one iteration of 100 frames taking 2500 ms gives 25
  // ms per frame.
  state.counters["ms_per_frame"] = total_ms / static_cast<double>(state.iterations() * frames);
}

// Real time is chosen because the default CPU time covers the main thread only and would miss work
// done on other threads.
BENCHMARK(BM_FoldLighten)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FoldLightenNaive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FoldComet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FoldAverage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreparedLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
// The modes travel as integers and are cast back in the body. One iteration is enough, as a single
// run already folds 100 frames.
BENCHMARK(BM_EngineRun)
    ->Arg(static_cast<int>(StackMode::Lighten))
    ->Arg(static_cast<int>(StackMode::Comet))
    ->Arg(static_cast<int>(StackMode::Average))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
