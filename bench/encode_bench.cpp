// Lanczos3 resizing of a 24-megapixel frame on one thread and on all of
// them, next to a plain double-precision separable loop; JPEG encoding of
// the same frame at quality 90; its 16-bit TIFF and PNG. The TIFF and PNG
// benchmarks take a real stack result instead of the synthetic frame when
// LUMIVANE_BENCH_EXPORT_IMAGE names one (a 16-bit TIFF or PNG): noise and a
// smooth sky compress very differently. The export phase of PNG and TIFF
// renders from a stack result and writes a real file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <vector>

#include "core/stack_kernels.hpp"
#include "core/support/parallel.hpp"
#include "formats/encode/jpeg.hpp"
#include "formats/encode/png.hpp"
#include "formats/encode/tiff.hpp"
#include "formats/read.hpp"
#include "formats/resize.hpp"

namespace {

using namespace lumivane;
using namespace lumivane::formats;

bool dry_run() { return std::getenv("LUMIVANE_BENCH_DRY_RUN") != nullptr; }
std::uint32_t src_width() { return dry_run() ? 120 : 6000; }
std::uint32_t src_height() { return dry_run() ? 80 : 4000; }
std::uint32_t edge(std::uint32_t full) { return dry_run() ? full / 50 : full; }

template <class T>
std::vector<T> sky(std::uint32_t w, std::uint32_t h) {
  std::vector<T> v(std::size_t{w} * h * 3);
  const unsigned top = std::numeric_limits<T>::max();
  std::uint32_t x = 7;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t c = 0; c < w * 3; ++c) {
      x = x * 1664525u + 1013904223u;
      const unsigned base = top / 8 + top / 4 * y / h;
      v[std::size_t{y} * w * 3 + c] = static_cast<T>(std::min(top, base + (x >> 24) * top / 2048));
    }
  }
  return v;
}

std::size_t all_threads() { return global_pool_size(logical_processors()) + 1; }

template <class T>
void lanczos(benchmark::State& state, std::uint32_t long_side,
             ResizeLoops loops = ResizeLoops::Fastest) {
  const std::uint32_t w = src_width(), h = src_height();
  const auto src = sky<T>(w, h);
  const ImageSize dst = fit_within(w, h, edge(long_side));
  const auto threads = static_cast<std::size_t>(state.range(0));
  GlobalPool pool(threads == 0 ? all_threads() : threads);
  for (auto _ : state) {
    auto out = lanczos3_resize<T>(src, w, h, dst.width, dst.height, loops);
    benchmark::DoNotOptimize(out.value().data());
  }
  state.counters["threads"] = static_cast<double>(pool.threads());
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(w) * h / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_Lanczos3Rgb8To1600(benchmark::State& state) { lanczos<std::uint8_t>(state, 1600); }
void BM_Lanczos3Rgb16To1920(benchmark::State& state) { lanczos<std::uint16_t>(state, 1920); }
// A 1080p time-lapse frame: JPEG frames decode at full size for it.
void BM_Lanczos3Rgb8To1920(benchmark::State& state) { lanczos<std::uint8_t>(state, 1920); }
// The same with the loops of AVX2 processors, and with those every processor runs.
void BM_Lanczos3Rgb8To1920Avx2(benchmark::State& state) {
  lanczos<std::uint8_t>(state, 1920, ResizeLoops::Avx2);
}
void BM_Lanczos3Rgb8To1920Portable(benchmark::State& state) {
  lanczos<std::uint8_t>(state, 1920, ResizeLoops::Portable);
}

// The plain version: separable, double precision, one thread, a whole
// intermediate image between the passes.
double kernel(double x) {
  if (x == 0) return 1;
  if (std::abs(x) >= 3) return 0;
  const double p = std::numbers::pi * x;
  return 3 * std::sin(p) * std::sin(p / 3) / (p * p);
}

void naive_pass(const std::vector<double>& in, std::size_t lines, std::size_t src_len,
                std::size_t src_step, std::size_t line_step, std::size_t dst_len,
                std::vector<double>& out, std::size_t out_step, std::size_t out_line_step) {
  const double scale = double(src_len) / double(dst_len);
  const double fs = std::max(scale, 1.0);
  for (std::size_t i = 0; i < dst_len; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::size_t>(std::max(0.0, std::floor(center - 3 * fs + 0.5)));
    const auto hi = std::min(src_len, static_cast<std::size_t>(std::floor(center + 3 * fs + 0.5)));
    std::vector<double> w;
    double total = 0;
    for (std::size_t j = lo; j < hi; ++j) total += w.emplace_back(kernel((j + 0.5 - center) / fs));
    for (std::size_t line = 0; line < lines; ++line) {
      for (std::size_t c = 0; c < 3; ++c) {
        double v = 0;
        for (std::size_t j = lo; j < hi; ++j) {
          v += w[j - lo] * in[line * line_step + j * src_step + c];
        }
        out[line * out_line_step + i * out_step + c] = v / total;
      }
    }
  }
}

void BM_Lanczos3Rgb8To1600Naive(benchmark::State& state) {
  const std::uint32_t w = src_width(), h = src_height();
  const auto src8 = sky<std::uint8_t>(w, h);
  const ImageSize dst = fit_within(w, h, edge(1600));
  for (auto _ : state) {
    const std::vector<double> src(src8.begin(), src8.end());
    std::vector<double> mid(std::size_t{dst.width} * h * 3);
    naive_pass(src, h, w, 3, std::size_t{w} * 3, dst.width, mid, 3, std::size_t{dst.width} * 3);
    std::vector<double> out(std::size_t{dst.width} * dst.height * 3);
    naive_pass(mid, dst.width, h, std::size_t{dst.width} * 3, 3, dst.height, out,
               std::size_t{dst.width} * 3, 3);
    std::vector<std::uint8_t> bytes(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(std::clamp(std::floor(out[i] + 0.5), 0.0, 255.0));
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(w) * h / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_EncodeJpegQ90(benchmark::State& state) {
  const std::uint32_t w = src_width(), h = src_height();
  const auto rgb = sky<std::uint8_t>(w, h);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = encode_jpeg(rgb, w, h, 90);
    bytes = jpeg.value().size();
    benchmark::DoNotOptimize(jpeg.value().data());
  }
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(w) * h / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["file MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_EncodeJpegRgb16Q90(benchmark::State& state) {
  const std::uint32_t w = src_width(), h = src_height();
  const auto samples = sky<std::uint16_t>(w, h);
  for (auto _ : state) {
    auto jpeg = encode_jpeg_rgb16(samples, w, h, 90);
    benchmark::DoNotOptimize(jpeg.value().data());
  }
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(w) * h / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The image the export benchmarks write: the named file, else the sky.
struct ExportImage {
  std::vector<std::uint16_t> samples;
  std::uint32_t width = 0, height = 0;
  const char* error = nullptr;
};

ExportImage export_image() {
  const char* path = std::getenv("LUMIVANE_BENCH_EXPORT_IMAGE");
  if (path == nullptr || dry_run()) {
    return {sky<std::uint16_t>(src_width(), src_height()), src_width(), src_height()};
  }
  auto frame = load_frame(path, Orientation::Identity);
  if (!frame) return {{}, 0, 0, "LUMIVANE_BENCH_EXPORT_IMAGE cannot be read"};
  const std::uint32_t w = frame->width(), h = frame->height();
  return {std::move(*frame).take_rgb(), w, h};
}

// 16-bit TIFF (Deflate) and PNG of the 24-megapixel frame, the stack
// export's two lossless forms, on one thread and on all of them.
void BM_EncodeTiff16Deflate(benchmark::State& state) {
  const ExportImage image = export_image();
  if (image.error != nullptr) return state.SkipWithError(image.error);
  const std::uint32_t w = image.width, h = image.height;
  const auto& samples = image.samples;
  const auto threads = static_cast<std::size_t>(state.range(0));
  GlobalPool pool(threads == 0 ? all_threads() : threads);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto tiff = encode_tiff(samples, w, h, true, TiffCompression::Deflate);
    bytes = tiff.value().size();
    benchmark::DoNotOptimize(tiff.value().data());
  }
  state.counters["threads"] = static_cast<double>(pool.threads());
  state.counters["file MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_WritePng16(benchmark::State& state) {
  const ExportImage image = export_image();
  if (image.error != nullptr) return state.SkipWithError(image.error);
  const std::uint32_t w = image.width, h = image.height;
  const auto& samples = image.samples;
  const auto threads = static_cast<std::size_t>(state.range(0));
  GlobalPool pool(threads == 0 ? all_threads() : threads);
  for (auto _ : state) {
    FilePtr out(std::fopen("/dev/null", "wb"));
    auto written = write_png(std::move(out), samples, w, h, true);
    benchmark::DoNotOptimize(written.ok());
  }
  state.counters["threads"] = static_cast<double>(pool.threads());
}

// The export phase of a lighten stack without the look: each PNG piece and
// TIFF strip renders its rows from the result, and the file goes to disk (to
// LUMIVANE_BENCH_EXPORT_DIR, else the system's temporary folder) as it is
// made, as the application writes it.
core::StackResult lighten_result(const ExportImage& image) {
  core::StackResult result;  // the rendering needs no frame count
  result.accumulator = core::LightenValues{image.samples};
  result.width = image.width;
  result.height = image.height;
  return result;
}

std::filesystem::path export_path(const char* name) {
  const char* dir = std::getenv("LUMIVANE_BENCH_EXPORT_DIR");
  return std::filesystem::path(dir != nullptr ? dir : std::filesystem::temp_directory_path()) /
         name;
}

template <class Write>
void export_phase(benchmark::State& state, const char* name, Write write) {
  const ExportImage image = export_image();
  if (image.error != nullptr) return state.SkipWithError(image.error);
  const core::StackResult result = lighten_result(image);
  const core::ResultRows rows(result, nullptr);
  const auto render = [&](std::uint32_t y0, std::uint32_t y1, std::span<std::uint16_t> out) {
    rows.render(y0, y1, out);
  };
  const Rgb16Rows source{image.width, image.height, render};
  const std::filesystem::path path = export_path(name);
  GlobalPool pool(all_threads());
  for (auto _ : state) {
    FilePtr out(std::fopen(path.c_str(), "wb"));
    if (!out) return state.SkipWithError("the export file cannot be created");
    std::setvbuf(out.get(), nullptr, _IOFBF, 8192);
    const auto written = write(std::move(out), source);
    if (!written) return state.SkipWithError(written.error().text().c_str());
  }
  state.counters["file MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::filesystem::remove(path);
}

void BM_ExportPng16(benchmark::State& state) {
  export_phase(state, "encode_bench_export.png", [](FilePtr out, const Rgb16Rows& rows) {
    return write_png(std::move(out), rows, true);
  });
}

// Quality 92 keeps every chroma sample, 80 halves them both ways.
void BM_ExportJpeg(benchmark::State& state) {
  const auto quality = static_cast<std::uint8_t>(state.range(0));
  export_phase(state, "encode_bench_export.jpg", [&](FilePtr out, const Rgb16Rows& rows) {
    return write_jpeg_rgb16(std::move(out), rows, quality, {}, nullptr);
  });
}

void BM_ExportTiff16(benchmark::State& state) {
  export_phase(state, "encode_bench_export.tif", [](FilePtr out, const Rgb16Rows& rows) {
    return write_tiff(std::move(out), rows, true, TiffCompression::Deflate);
  });
}

// Thread count 0 stands for all threads.
BENCHMARK(BM_Lanczos3Rgb8To1600)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lanczos3Rgb8To1600Naive)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Lanczos3Rgb16To1920)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lanczos3Rgb8To1920)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lanczos3Rgb8To1920Avx2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lanczos3Rgb8To1920Portable)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeJpegQ90)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJpegRgb16Q90)->Unit(benchmark::kMillisecond);
// The processor time of every thread, so that a loaded machine's wall times
// can be told from the work itself.
BENCHMARK(BM_EncodeTiff16Deflate)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_WritePng16)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ExportPng16)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ExportJpeg)
    ->Arg(92)
    ->Arg(80)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ExportTiff16)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
