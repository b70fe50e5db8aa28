// Decoding a 24-megapixel JPEG (quality 90, 4:2:0) into a 16-bit frame, next
// to libjpeg's plain 8-bit decode of the same file in this process and to the
// djpeg tool on the same file. The widening and the orientation happen per
// row inside our decode, so it should stay close to the plain decode; so
// should the CPU of a decode in bands, whose Huffman decoding runs once.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/decode_bench.hpp"
#include "core/support/sample_pool.hpp"
#include "formats/read.hpp"

namespace {

using namespace lumivane::bench;
using namespace lumivane::formats;

// A night-sky-like picture: a dark gradient with sensor noise and stars, so
// the entropy decoder has realistic work.
std::vector<std::uint8_t> sky(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  std::uint32_t s = 12345;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      const int noise = static_cast<int>(s >> 28) - 8;
      const bool star = (s >> 8 & 0x3ff) == 0;
      const int base = 12 + static_cast<int>(y * 30 / h);
      for (int c = 0; c < 3; ++c) {
        const int v = star ? 250 : base + noise + c * 3;
        rgb[(std::size_t{y} * w + x) * 3 + c] = static_cast<std::uint8_t>(v < 0     ? 0
                                                                          : v > 255 ? 255
                                                                                    : v);
      }
    }
  }
  return rgb;
}

std::vector<std::uint8_t> encode_q90_420(const std::vector<std::uint8_t>& rgb, std::uint32_t w,
                                         std::uint32_t h) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < h) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + std::size_t{cinfo.next_scanline} * w * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// The benchmark file, made once per process.
const std::filesystem::path& jpeg_file() {
  static const std::filesystem::path path = [] {
    const auto p = std::filesystem::temp_directory_path() /
                   ("lumivane-read-bench-" + std::to_string(getpid()) + ".jpg");
    const auto bytes =
        encode_q90_420(sky(bench_width(), bench_height()), bench_width(), bench_height());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }();
  return path;
}

void BM_LoadFrameJpeg(benchmark::State& state) {
  const auto& path = jpeg_file();
  for (auto _ : state) {
    auto frame = load_frame_oriented(path, static_cast<Orientation>(state.range(0)));
    if (!frame.ok()) state.SkipWithError(frame.error().text().c_str());
    benchmark::DoNotOptimize(frame);
  }
  set_pixels(state);
}
BENCHMARK(BM_LoadFrameJpeg)
    ->Arg(static_cast<int>(Orientation::Identity))
    ->Arg(static_cast<int>(Orientation::Rotate180))
    ->Arg(static_cast<int>(Orientation::Rotate90))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Seconds of CPU the whole process has spent, on every thread.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The frame decoded in bands on the pool (1: the plain load), into the
// reused buffer a stack's loader gets; "cpu_ms" is the CPU of every thread
// per decode, to set against the plain decode's.
void BM_LoadFrameJpegBanded(benchmark::State& state) {
  const auto& path = jpeg_file();
  const auto bands = static_cast<std::uint32_t>(state.range(0));
  const lumivane::SamplePoolScope pool;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    auto frame = bands > 1 ? load_frame_banded(path, bands) : load_frame_auto(path);
    if (!frame.ok()) {
      state.SkipWithError(frame.error().text().c_str());
      break;
    }
    lumivane::SamplePool::shared().give(std::move(frame).value().take_rgb());
  }
  state.counters["cpu_ms"] = (process_cpu_seconds() - cpu_before) * 1e3 /
                             static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  set_pixels(state);
}
BENCHMARK(BM_LoadFrameJpegBanded)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// libjpeg alone: the file decoded to 8-bit RGB into one reused buffer, as
// djpeg does before writing its output.
void BM_PlainLibjpegDecode(benchmark::State& state) {
  const auto& path = jpeg_file();
  std::vector<std::uint8_t> rgb(std::size_t{bench_width()} * bench_height() * 3);
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = rgb.data() + std::size_t{cinfo.output_scanline} * cinfo.output_width * 3;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    benchmark::DoNotOptimize(rgb.data());
  }
  set_pixels(state);
}
BENCHMARK(BM_PlainLibjpegDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The djpeg tool on the same file, output discarded.
void BM_DjpegProcess(benchmark::State& state) { run_djpeg(state, jpeg_file()); }
BENCHMARK(BM_DjpegProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_benchmarks(argc, argv, jpeg_file); }
