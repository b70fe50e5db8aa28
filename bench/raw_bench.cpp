// Decoding and developing a 24-megapixel DNG (6000 × 4000, uncompressed
// 16-bit RGGB, as cameras write it) into a frame, split into its stages, next
// to LibRaw's dcraw_emu default development of the same file, both as whole
// processes. The stages:
// LibRaw's unpack into our mosaic, the scaling to floats, the interpolation
// alone, with white balance, matrix and transfer, and with the rows placed
// turned a quarter (the file is a portrait shot). Beside the plain decode,
// the calibrated ones: with a master dark, with a hot map, with the flash
// search.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/decode_bench.hpp"
#include "core/support/parallel.hpp"
#include "raw/darkless.hpp"
#include "raw/decoder.hpp"
#include "raw/demosaic.hpp"
#include "raw/develop.hpp"
#include "raw/master_dark.hpp"
#include "raw/pipeline.hpp"
#include "raw/probe.hpp"
#include "raw/repair.hpp"
#include "raw/subtract.hpp"
#include "tools/dng/dng_writer.hpp"

namespace {

using namespace lumivane;
using namespace lumivane::bench;
using namespace lumivane::raw;
namespace dng = lumivane::tools::dng;

// The photosites sky_mosaic lights brightly, which the calibrations treat
// as hot.
bool lit(std::uint32_t s) { return (s >> 8 & 0x3ff) == 0; }

// A dark sky with noise and stars through an RGGB mosaic.
dng::DngImage sky_mosaic(std::uint32_t w, std::uint32_t h) {
  dng::DngImage image;
  image.width = w;
  image.height = h;
  image.samples.resize(std::size_t{w} * h);
  std::uint32_t s = 12345;
  for (std::size_t i = 0; i < image.samples.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    const bool star = lit(s);
    image.samples[i] = static_cast<std::uint16_t>(star ? 15000 : 600 + (s >> 24));
  }
  image.black_level = {512};
  image.white_level = 16383;
  image.active_area = dng::Rect{0, 0, w, h};
  image.color_matrices = {
      {dng::kIlluminantD65,
       {0.6722, -0.0635, -0.0963, -0.4287, 1.2460, 0.2028, -0.0908, 0.2162, 0.5668}}};
  image.as_shot_neutral = std::array<double, 3>{0.48, 1.0, 0.62};
  image.orientation = 6;
  image.preview.encoding = dng::PreviewEncoding::None;
  return image;
}

// A master dark of the same sensor: noise near 512 and the lit photosites of
// sky_mosaic hot in it.
const RawMasterDark& master_dark() {
  static const RawMasterDark master = [] {
    std::vector<std::uint16_t> dark(std::size_t{bench_width()} * bench_height());
    std::uint32_t s = 12345;
    for (auto& v : dark) {
      s = s * 1664525u + 1013904223u;
      v = static_cast<std::uint16_t>(lit(s) ? 13000 : 500 + (s >> 28));
    }
    return analyze_master_dark(std::move(dark), bench_width(), bench_height(), true);
  }();
  return master;
}

// A hot map with the lit photosites as sites.
const RawHotMap& hot_map() {
  static const RawHotMap map = [] {
    RawHotMap m;
    m.width = bench_width();
    m.height = bench_height();
    m.frames = 24;
    std::uint32_t s = 12345;
    for (std::uint32_t i = 0; i < bench_width() * bench_height(); ++i) {
      s = s * 1664525u + 1013904223u;
      if (!lit(s)) continue;
      m.sites.push_back(i);
      m.levels.push_back(14000);
    }
    return m;
  }();
  return map;
}

const std::filesystem::path& dng_file() {
  static const std::filesystem::path path = [] {
    const auto p = std::filesystem::temp_directory_path() /
                   ("lumivane-raw-bench-" + std::to_string(getpid()) + ".dng");
    if (!dng::write_dng(p, sky_mosaic(bench_width(), bench_height()))) std::abort();
    return p;
  }();
  return path;
}

RawImage unpacked() {
  auto decoder = RawDecoder::open(dng_file());
  if (!decoder) std::abort();
  auto raw = decoder->unpack();
  if (!raw) std::abort();
  return std::move(raw).value();
}

// The whole decode_raw_frame: open, unpack, develop, turn, frame.
void BM_DecodeRawFrame(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = decode_raw_frame(dng_file());
    if (!frame) state.SkipWithError(frame.error().text().c_str());
    benchmark::DoNotOptimize(frame);
  }
  set_pixels(state);
}
BENCHMARK(BM_DecodeRawFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the master dark subtracted and its hot photosites repaired.
void BM_DecodeRawWithDark(benchmark::State& state) {
  const RawMasterDark& master = master_dark();
  for (auto _ : state) {
    auto frame = decode_raw_with_dark(dng_file(), master, HotRepair::Bayer);
    if (!frame) state.SkipWithError(frame.error().text().c_str());
    benchmark::DoNotOptimize(frame);
  }
  set_pixels(state);
}
BENCHMARK(BM_DecodeRawWithDark)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeRawWithHotMap(benchmark::State& state) {
  const RawHotMap& map = hot_map();
  for (auto _ : state) {
    auto frame = decode_raw_with_hot_map(dng_file(), map);
    if (!frame) state.SkipWithError(frame.error().text().c_str());
    benchmark::DoNotOptimize(frame);
  }
  set_pixels(state);
}
BENCHMARK(BM_DecodeRawWithHotMap)->Unit(benchmark::kMillisecond)->UseRealTime();

// The flash search alone (0) and after the master dark (1).
void BM_DecodeRawDarkless(benchmark::State& state) {
  RawCalibration calibration;
  if (state.range(0) == 1) calibration = std::cref(master_dark());
  for (auto _ : state) {
    auto found = decode_raw_darkless(dng_file(), calibration, FlashSearch{4, 8.0f});
    if (!found) state.SkipWithError(found.error().text().c_str());
    benchmark::DoNotOptimize(found);
  }
  set_pixels(state);
}
BENCHMARK(BM_DecodeRawDarkless)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenAndUnpack(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(unpacked());
  set_pixels(state);
}
BENCHMARK(BM_OpenAndUnpack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScaleToUnit(benchmark::State& state) {
  const RawImage source = unpacked();
  for (auto _ : state) {
    state.PauseTiming();
    RawImage raw = source;
    state.ResumeTiming();
    scale_to_unit(raw);
    benchmark::DoNotOptimize(raw.float_samples.data());
  }
  set_pixels(state);
}
BENCHMARK(BM_ScaleToUnit)->Unit(benchmark::kMillisecond)->UseRealTime();

// Interpolation alone (0), with the colour work (1), and with the colour work
// placing its rows turned a quarter (2): the differences are the colour and
// orientation shares.
void BM_Demosaic(benchmark::State& state) {
  RawImage raw = unpacked();
  const auto params = colour_params(raw);
  scale_to_unit(raw);
  const Rect rect{0, 0, raw.width, raw.height};
  DemosaicInput in;
  in.mosaic = raw.float_samples;
  in.stride = raw.width;
  in.neighbourhood = rect;
  in.output = rect;
  in.pattern = &raw.cfa;
  in.mode = DemosaicMode::MalvarClamped;
  if (state.range(0) >= 1) in.colour = params;
  const auto code =
      state.range(0) == 2 ? formats::Orientation::Rotate90 : formats::Orientation::Identity;
  for (auto _ : state) benchmark::DoNotOptimize(demosaic_image(in, code));
  set_pixels(state);
}
BENCHMARK(BM_Demosaic)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The calibration stages alone on the unpacked mosaic, the share they add to
// a decode: the copy of the samples they work on (0), the master dark with
// its scale table, subtraction and Bayer repair (1), the hot map (2), the
// flash search (3).
void BM_MosaicStage(benchmark::State& state) {
  const RawImage source = unpacked();
  const RawMasterDark& master = master_dark();
  const RawHotMap& map = hot_map();
  RawImage raw = source;
  for (auto _ : state) {
    raw.samples = source.samples;
    const std::span<std::uint16_t> samples(raw.samples);
    const MosaicView view{samples, raw.width, raw.height};
    if (state.range(0) == 1) {
      const auto table = dark_scale_table(samples, raw.width, raw.height, raw.white_levels, master);
      if (table) {
        subtract_master_dark_bayer(samples, raw.width, master, *table, raw.black_levels,
                                   raw.white_levels);
      } else {
        subtract_master_dark(samples, raw.width, master.dark, raw.black_levels, raw.white_levels);
      }
      repair_hot_photosites(view, master.hot, raw.cfa, raw.white_levels, table.has_value(),
                            kSpreadFactor, kStrengthFactor, HotRepair::Bayer);
    } else if (state.range(0) == 2) {
      apply_hot_map(view, map.sites, map.levels, raw.white_levels);
    } else if (state.range(0) == 3) {
      benchmark::DoNotOptimize(
          find_darkless_hot_photosites(samples, raw.width, raw.height, raw.white_levels, 4, 8.0f));
    }
    benchmark::DoNotOptimize(raw.samples.data());
  }
  set_pixels(state);
}
BENCHMARK(BM_MosaicStage)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Whole processes side by side: this binary decoding the file into a frame
// as the program does (start-up, pool, decode, development, exit), and
// LibRaw's own tool with its defaults (AHD, 8-bit PPM), output discarded.
void BM_DecodeRawFrameProcess(benchmark::State& state) {
  run_tool(state, {"/proc/self/exe", "--develop", dng_file().string()}, true);
}
BENCHMARK(BM_DecodeRawFrameProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DcrawEmuProcess(benchmark::State& state) {
  run_tool(state, {"dcraw_emu", "-Z", "-", dng_file().string()}, true);
}
BENCHMARK(BM_DcrawEmuProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// `raw_bench --develop FILE`: one decode_raw_frame on the program's pool, the
// process the side-by-side benchmark times (also handy under hyperfine).
int develop_file(const char* path) {
  const GlobalPool pool(global_pool_size(logical_processors()));
  auto frame = decode_raw_frame(path);
  if (!frame) std::fprintf(stderr, "%s\n", frame.error().text().c_str());
  return frame ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--develop") return develop_file(argv[2]);
  benchmark::Initialize(&argc, argv);
  (void)dng_file();  // written before any timing starts
  (void)master_dark();
  (void)hot_map();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove(dng_file(), ec);
  return 0;
}
