/*
 * Decodes one camera raw file into a frame, with an optional calibration done on the mosaic before
 * development. The public decode functions all go through decode_raw, which hands
 * decode_raw_staged a callback that first calibrates the samples in place and then, when a search
 * is asked for, looks for hot photosites in the result. Calibration is nothing, a master dark or a
 * hot map, and the last two demand the same sensor size as the light. Failures travel up as
 * RawError values.
 */
#include "raw/pipeline.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/support/invariant.hpp"
#include "raw/darkless.hpp"
#include "raw/decoder.hpp"
#include "raw/demosaic.hpp"
#include "raw/hot_map.hpp"
#include "raw/master_dark.hpp"
#include "raw/probe.hpp"
#include "raw/repair.hpp"
#include "raw/subtract.hpp"

namespace lumivane::raw {
namespace {

std::string size_text(std::uint64_t w, std::uint64_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

// The master dark subtracted (its outliers scaled to this light on a Bayer
// pattern when the light measures a table), then its hot photosites repaired.
Result<void, RawError> apply_master_dark(RawImage& raw, const RawMasterDark& dark,
                                         HotRepair repair) {
  if (auto mosaic = check_mosaic(raw); !mosaic) return mosaic;
  // The dark is applied index by index, so an equal sample count is not enough: a 6000 x 4000
  // light with a 4000 x 6000 dark would pair the wrong photosites.
  if (raw.width != dark.width || raw.height != dark.height) {
    return err(RawError::darks("sensor " + size_text(raw.width, raw.height) +
                               " does not match the darks' " + size_text(dark.width, dark.height)));
  }
  invariant(raw.photometric == Photometric::Cfa, "check_mosaic accepts colour mosaics only");
  const std::span<std::uint16_t> samples(raw.samples);
  std::optional<DarkScaleTable> table;
  if (is_bayer_cfa(raw.cfa)) {
    // The table compares the light's own excess with the dark's, so it has to be measured before
    // the subtraction below overwrites the samples. It stays empty when no outlier group gives a
    // usable ratio.
    table = dark_scale_table(samples, raw.width, raw.height, raw.white_levels, dark);
  }
  if (table) {
    subtract_master_dark_bayer(samples, raw.width, dark, *table, raw.black_levels,
                               raw.white_levels);
  } else {
    // Without a table the whole dark is subtracted, which equals a scale of 1 for its outliers.
    subtract_master_dark(samples, raw.width, dark.dark, raw.black_levels, raw.white_levels);
  }
  // Repair follows subtraction, so the neighbours it copies or clamps to are already
  // dark-corrected. Passing whether a table was used makes the Bayer repair leave structured
  // neighbourhoods as they are.
  repair_hot_photosites({samples, raw.width, raw.height}, dark.hot, raw.cfa, raw.white_levels,
                        table.has_value(), kSpreadFactor, kStrengthFactor, repair);
  return Ok{};
}

Result<void, RawError> apply_map(RawImage& raw, const RawHotMap& map) {
  if (auto mosaic = check_mosaic(raw); !mosaic) return mosaic;
  // Map sites are flat indices, and with another width the same index means another row and
  // column.
  if (raw.width != map.width || raw.height != map.height) {
    return err(RawError::hot_map("sensor " + size_text(raw.width, raw.height) +
                                 " does not match the map's " + size_text(map.width, map.height)));
  }
  apply_hot_map({raw.samples, raw.width, raw.height}, map.sites, map.levels, raw.white_levels);
  return Ok{};
}

// With std::monostate neither get_if matches and the samples stay untouched, so an uncalibrated
// decode runs through the same stage.
Result<void, RawError> calibrate(RawImage& raw, const RawCalibration& calibration,
                                 HotRepair repair) {
  if (const auto* dark = std::get_if<std::reference_wrapper<const RawMasterDark>>(&calibration)) {
    return apply_master_dark(raw, dark->get(), repair);
  }
  if (const auto* map = std::get_if<std::reference_wrapper<const RawHotMap>>(&calibration)) {
    return apply_map(raw, map->get());
  }
  return Ok{};
}

}  // namespace

Result<RawDecodeResult, RawError> decode_raw(const std::filesystem::path& path,
                                             RawCalibration calibration, HotRepair repair,
                                             Development development,
                                             const DarklessOptions& darkless,
                                             FunctionRef<void()> while_unpacking) {
  // Works on the samples in place and returns the indices the search found. The search comes
  // second, so it sees the corrected samples.
  const auto stage = [&](RawImage& raw) -> Result<std::vector<std::uint32_t>, RawError> {
    if (auto calibrated = calibrate(raw, calibration, repair); !calibrated) {
      return err(std::move(calibrated).error());
    }
    if (!darkless) return std::vector<std::uint32_t>{};
    // calibrate checks the mosaic only for a dark or a map, so a search without calibration needs
    // this check of its own.
    if (auto mosaic = check_mosaic(raw); !mosaic) return err(std::move(mosaic).error());
    return find_darkless_hot_photosites(raw.samples, raw.width, raw.height, raw.white_levels,
                                        darkless->max_span, darkless->sigma_factor);
  };
  return decode_raw_staged(path, development, stage, while_unpacking);
}

Result<core::ImageProbe, RawError> probe_raw(const std::filesystem::path& path) {
  auto decoder = RawDecoder::open(path);
  if (!decoder) return err(std::move(decoder).error());
  auto raw = decoder->describe();
  if (!raw) return err(std::move(raw).error());
  // The probe reports the size of the output rectangle, not of the full sensor; raw_image_probe
  // then turns it for display.
  auto rect = output_rect(*raw);
  if (!rect) return err(std::move(rect).error());
  return raw_image_probe(path, decoder->metadata(), *rect);
}

Result<core::Frame, RawError> decode_raw_frame(const std::filesystem::path& path,
                                               FunctionRef<void()> while_unpacking) {
  // The repair method has no effect here, because calibrate reads it only for a master dark.
  auto decoded = decode_raw(path, std::monostate{}, HotRepair::Clamp, Development::MalvarClamped,
                            {}, while_unpacking);
  if (!decoded) return err(std::move(decoded).error());
  return std::move(decoded->frame);
}

Result<core::Frame, RawError> decode_raw_with_dark(const std::filesystem::path& path,
                                                   const RawMasterDark& dark, HotRepair repair) {
  auto decoded = decode_raw(path, std::cref(dark), repair, Development::MalvarClamped, {});
  if (!decoded) return err(std::move(decoded).error());
  return std::move(decoded->frame);
}

Result<core::Frame, RawError> decode_raw_with_hot_map(const std::filesystem::path& path,
                                                      const RawHotMap& map) {
  auto decoded = decode_raw(path, std::cref(map), HotRepair::Bayer, Development::MalvarClamped, {});
  if (!decoded) return err(std::move(decoded).error());
  return std::move(decoded->frame);
}

// The calibration is passed by value but holds a reference, so the caller's dark or map has to
// outlive the call.
Result<DarklessFrame, RawError> decode_raw_darkless(const std::filesystem::path& path,
                                                    RawCalibration calibration,
                                                    FlashSearch search) {
  auto decoded =
      decode_raw(path, calibration, HotRepair::Bayer, Development::MalvarClamped, search);
  if (!decoded) return err(std::move(decoded).error());
  return DarklessFrame{std::move(decoded->frame), std::move(decoded->hot_sites)};
}

Result<RawMasterDark, RawError> build_raw_master_dark(std::span<const std::filesystem::path> darks,
                                                      const core::RunFlags& cancel) {
  return master_dark_from_files(darks, cancel, kRawDarkBudget);
}

Result<RawHotMap, RawError> hot_map_from_lights(std::span<const std::filesystem::path> lights,
                                                const core::RunFlags& cancel) {
  return hot_map_from_files(lights, cancel);
}

std::vector<std::uint64_t> sample_frame_indices(std::uint64_t n) {
  constexpr std::uint64_t kMaxSamples = 24;
  // For n = 1 the divisor k − 1 below would be 0. An n of 0 gives an empty list, an n of 1 the
  // single index 0.
  if (n <= 1) return std::vector<std::uint64_t>(n, 0);
  const std::uint64_t k = std::min(n, kMaxSamples);
  // With n = 100, k is 24 and index i is i × 99 / 23 rounded down: 0, 4, 8 and so on up to 99. As
  // n − 1 is never below k − 1, no index repeats, and up to 24 frames each one is taken.
  std::vector<std::uint64_t> indices(k);
  // i × (n − 1) stays far below 2^64 for any count a run can hold.
  for (std::uint64_t i = 0; i < k; ++i) indices[i] = i * (n - 1) / (k - 1);
  return indices;
}

}  // namespace lumivane::raw
