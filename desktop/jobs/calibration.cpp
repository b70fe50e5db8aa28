#include "desktop/jobs/calibration.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/hot_map.hpp"
#include "core/master_dark.hpp"
#include "desktop/jobs/dark_frames.hpp"
#include "desktop/jobs/decode.hpp"
#include "formats/read.hpp"
#include "raw/extensions.hpp"
#include "raw/pipeline.hpp"
#include "raw/probe.hpp"

namespace lumivane::jobs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMixedDarks = "master dark: darks mix raw and non-raw files";
constexpr const char* kRawDarksNeedRawLights =
    "master dark: raw darks can only calibrate raw lights";
constexpr const char* kMasterDarkPanicked = "master dark: raw decoder panicked";
constexpr const char* kHotMapNeedsRawLights =
    "hot map: raw lights only — darkless hot repair needs the mosaic";
constexpr const char* kHotMapPanicked = "hot map: raw decoder panicked";

using Key = std::vector<FileFingerprint>;

struct Dimensions {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool operator==(const Dimensions&) const = default;
};

std::string master_dark_error(const std::string& text) { return "master dark: " + text; }

std::string size_error(Dimensions darks, Dimensions lights) {
  return "master dark: darks are " + std::to_string(darks.width) + "x" +
         std::to_string(darks.height) + ", lights are " + std::to_string(lights.width) + "x" +
         std::to_string(lights.height) + " — another camera or mode";
}

bool all_raw_lights(std::span<const core::ImageProbe> lights) {
  return std::all_of(lights.begin(), lights.end(),
                     [](const core::ImageProbe& p) { return raw::is_raw_extension(p.path); });
}

std::vector<fs::path> light_paths(std::span<const core::ImageProbe> lights) {
  std::vector<fs::path> paths;
  paths.reserve(lights.size());
  for (const core::ImageProbe& probe : lights) paths.push_back(probe.path);
  return paths;
}

// --- the cell ---------------------------------------------------------------

// The cached calibration when the cell holds one for exactly these files,
// read the same way and built for the same purpose. Without a key nothing
// is looked up.
std::optional<Calibration> cached(CalibrationCell& cell, CalibrationPurpose purpose,
                                  const std::optional<Key>& key, std::uint8_t orientation) {
  if (!key) return std::nullopt;
  auto entry = cell.lock();
  const CalibrationCache* held = entry->get();
  if (held == nullptr || held->purpose != purpose || held->orientation != orientation ||
      held->key != *key) {
    return std::nullopt;
  }
  return held->calibration;
}

// A miss drops the old content before the build, so a build that fails
// leaves the cell empty.
void forget(CalibrationCell& cell) { cell.lock()->reset(); }

void store(CalibrationCell& cell, CalibrationPurpose purpose, Key key, std::uint8_t orientation,
           const Calibration& calibration) {
  auto entry = std::make_shared<CalibrationCache>(
      CalibrationCache{purpose, std::move(key), orientation, calibration});
  *cell.lock() = std::move(entry);
}

// --- master dark ------------------------------------------------------------

// The code the lights are read with: that of the first light of the series'
// size, so the darks line up with the frames that are stacked.
std::uint8_t reference_orientation(std::span<const core::ImageProbe> lights) {
  if (lights.empty()) return 0;
  const auto size = series_size(lights);
  const core::ImageProbe* reference = &lights.front();
  if (size) {
    const auto it = std::find_if(lights.begin(), lights.end(), [&](const core::ImageProbe& p) {
      return p.width == size->first && p.height == size->second;
    });
    if (it != lights.end()) reference = &*it;
  }
  if (!raw::is_raw_extension(reference->path)) {
    return static_cast<std::uint8_t>(formats::read_orientation(reference->path));
  }
  auto code = raw_guarded(kRawDecoderPanicked, [&]() -> Result<std::uint8_t, std::string> {
    auto read = raw::read_raw_orientation(reference->path);
    if (!read) return err(read.error().text());
    return static_cast<std::uint8_t>(*read);
  });
  return code ? *code : std::uint8_t{0};
}

Result<Calibration, std::string> build_raw_dark(std::span<const std::string> darks,
                                                const core::RunFlags& cancel) {
  const std::vector<fs::path> paths(darks.begin(), darks.end());
  return raw_guarded(kMasterDarkPanicked, [&]() -> Result<Calibration, std::string> {
    auto built = raw::build_raw_master_dark(paths, cancel);
    if (!built) return err(master_dark_error(built.error().text()));
    return Calibration{
        Calibration::RawDark{std::make_shared<const raw::RawMasterDark>(std::move(built).value())}};
  });
}

// The darks of a master dark of still images, and the budget its median
// reads them within. Darks that fit the budget together are read straight
// from their files, each decoded once; more are read band by band, half of
// the budget (at most the median's own) for the bands and the other half
// (at most the cache's own) for a cache that keeps the first darks, so
// those are decoded once and the others once per band.
struct DarkReading {
  std::unique_ptr<const core::FrameSource> source;
  std::uint64_t band_budget = 0;
};

DarkReading dark_reading(std::vector<core::ImageProbe> probes, formats::Orientation code,
                         std::uint64_t budget) {
  const std::uint32_t width = probes.empty() ? 0 : probes.front().width;
  const std::uint32_t height = probes.empty() ? 0 : probes.front().height;
  const std::uint64_t count = std::min<std::uint64_t>(probes.size(), core::kMaxDarks);
  auto files = std::make_unique<const DarkFileSource>(std::move(probes), code);
  if (core::darks_fit_at_once(count, height, std::uint64_t{width} * 3, budget)) {
    return {std::move(files), budget};
  }
  const std::uint64_t half = budget / 2;
  const std::uint64_t frame = std::max<std::uint64_t>(std::uint64_t{width} * height * 6, 1);
  const std::uint64_t capacity =
      std::min(dark_cache_capacity(width, height), std::max<std::uint64_t>(half / frame, 1));
  return {std::make_unique<const DarkFrameCache>(std::move(files), capacity),
          std::max<std::uint64_t>(std::min(half, core::kHotMapBudget), 1)};
}

Result<Calibration, std::string> build_rgb_dark(std::span<const std::string> darks,
                                                std::uint8_t orientation,
                                                const core::RunFlags& cancel,
                                                std::uint64_t budget) {
  const auto code = static_cast<formats::Orientation>(orientation);
  std::vector<core::ImageProbe> probes;
  probes.reserve(darks.size());
  for (const std::string& path : darks) {
    auto probe = formats::probe_image_oriented(path, code);
    probes.push_back(probe ? std::move(probe).value() : unreadable_probe(path));
  }
  const DarkReading reading = dark_reading(std::move(probes), code, budget);
  auto built = core::build_hot_map(*reading.source, cancel, reading.band_budget);
  if (!built) return err(master_dark_error(built.error().text()));
  return Calibration{
      Calibration::Rgb{std::make_shared<const core::RgbCalibration>(std::move(built).value())}};
}

// Raw darks: the sensor of the first light; a light the raw pipeline cannot
// read is left to fail in its own load.
std::optional<Dimensions> raw_light_sensor(std::span<const core::ImageProbe> lights) {
  if (lights.empty()) return std::nullopt;
  auto sensor = raw_guarded(kRawDecoderPanicked, [&]() -> Result<Dimensions, std::string> {
    auto info = raw::raw_sensor_info(lights.front().path);
    if (!info) return err(info.error().text());
    return Dimensions{info->first, info->second};
  });
  if (!sensor) return std::nullopt;
  return *sensor;
}

// Darks and lights of different sizes: a dark of another camera or mode
// would otherwise make every light fail on its own.
Result<Ok, std::string> check_size(const Calibration& calibration,
                                   std::span<const core::ImageProbe> lights) {
  if (const auto* rgb = std::get_if<Calibration::Rgb>(&calibration.value)) {
    const auto size = series_size(lights);
    const Dimensions darks{rgb->dark->width, rgb->dark->height};
    if (size && Dimensions{size->first, size->second} != darks) {
      return err(size_error(darks, {size->first, size->second}));
    }
  } else if (const auto* raw_dark = std::get_if<Calibration::RawDark>(&calibration.value)) {
    const auto sensor = raw_light_sensor(lights);
    const Dimensions darks{raw_dark->dark->width, raw_dark->dark->height};
    if (sensor && *sensor != darks) return err(size_error(darks, *sensor));
  }
  return Ok{};
}

Result<Calibration, std::string> master_dark(std::span<const core::ImageProbe> lights,
                                             std::span<const std::string> darks, bool raw_darks,
                                             const core::RunFlags& cancel, CalibrationCell& cell,
                                             CalibrationStatus status, std::uint64_t budget) {
  const std::uint8_t orientation = raw_darks ? 0 : reference_orientation(lights);
  const std::optional<Key> key = dark_fingerprints(darks);
  std::optional<Calibration> calibration =
      cached(cell, CalibrationPurpose::MasterDark, key, orientation);
  if (!calibration) {
    forget(cell);
    status("master_dark", darks.size());
    auto built = raw_darks ? build_raw_dark(darks, cancel)
                           : build_rgb_dark(darks, orientation, cancel, budget);
    if (!built) return built;
    calibration = std::move(built).value();
    // Kept only when no dark changed while it was being read.
    if (key && dark_fingerprints(darks) == key) {
      store(cell, CalibrationPurpose::MasterDark, *key, orientation, *calibration);
    }
  }
  // Made on hits as well: the same darks may come with other lights. A
  // failed check leaves the calibration cached.
  auto fits = check_size(*calibration, lights);
  if (!fits) return err(std::move(fits).error());
  return std::move(*calibration);
}

// --- hot map from the lights ------------------------------------------------

Result<Calibration, std::string> light_hot_map(std::span<const core::ImageProbe> lights,
                                               const core::RunFlags& cancel, CalibrationCell& cell,
                                               CalibrationStatus status) {
  const std::vector<std::uint64_t> sampled = raw::sample_frame_indices(lights.size());
  std::vector<std::string> sampled_paths;
  sampled_paths.reserve(sampled.size());
  for (const std::uint64_t i : sampled) sampled_paths.push_back(lights[i].path.string());
  const std::optional<Key> key = dark_fingerprints(sampled_paths);
  if (auto hit = cached(cell, CalibrationPurpose::HotMap, key, 0)) return std::move(*hit);

  forget(cell);
  status("hot_map", sampled.size());
  const std::vector<fs::path> paths = light_paths(lights);
  auto built = raw_guarded(kHotMapPanicked, [&]() -> Result<Calibration, std::string> {
    auto map = raw::hot_map_from_lights(paths, cancel);
    if (!map) return err(map.error().text());
    return Calibration{
        Calibration::RawHot{std::make_shared<const raw::RawHotMap>(std::move(map).value())}};
  });
  if (built && key) store(cell, CalibrationPurpose::HotMap, *key, 0, *built);
  return built;
}

}  // namespace

Result<Calibration, std::string> build_calibration(std::span<const core::ImageProbe> lights,
                                                   std::span<const std::string> darks,
                                                   bool self_hot, const core::RunFlags& cancel,
                                                   CalibrationCell& cache, CalibrationStatus status,
                                                   std::uint64_t memory_budget) {
  if (darks.empty()) {
    if (!self_hot) {
      // A run without calibration forgets the last one, so a later run with
      // the same darks builds afresh.
      forget(cache);
      return Calibration{};
    }
    if (lights.empty() || !all_raw_lights(lights)) return err(std::string(kHotMapNeedsRawLights));
    return light_hot_map(lights, cancel, cache, status);
  }
  const auto raw_count = static_cast<std::size_t>(std::count_if(
      darks.begin(), darks.end(), [](const std::string& d) { return raw::is_raw_extension(d); }));
  if (raw_count != 0 && raw_count != darks.size()) return err(std::string(kMixedDarks));
  const bool raw_darks = raw_count != 0;
  if (raw_darks && !all_raw_lights(lights)) return err(std::string(kRawDarksNeedRawLights));
  return master_dark(lights, darks, raw_darks, cancel, cache, status, memory_budget);
}

}  // namespace lumivane::jobs
