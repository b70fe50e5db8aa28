#pragma once
// Hot photosites found in the raw lights themselves, without darks: a hot
// photosite stands above its same-colour neighbours in most frames, while
// stars move and noise does not repeat. Also the robust noise level of a
// mosaic that the repairs and the flash search scale their thresholds by.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/stack_records.hpp"
#include "core/support/parallel.hpp"
#include "core/support/result.hpp"
#include "raw/calibration.hpp"
#include "raw/error.hpp"
#include "raw/master_dark.hpp"

namespace lumivane::raw {

/// 1.4826 × the median residual against neighbour_estimate of every 97th
/// photosite that is neither clipped nor next to a clipped neighbour; 0 when
/// none is usable. Any thread.
float noise_sigma(std::span<const std::uint16_t> samples, std::uint64_t width, std::uint64_t height,
                  const CellLevels& white);

/// Calls raised(index, row) for every photosite 2 or more from every border
/// that stands more than `threshold` above an estimate clear of the clip.
/// Rows run on the shared pool, so `raised` may write only what belongs to
/// its own photosite or row. Inline: the searches run it over every photosite
/// of a light.
template <class Raised>
void for_each_raised_photosite(std::span<const std::uint16_t> samples, std::uint64_t width,
                               std::uint64_t height, const CellLevels& white, float threshold,
                               Raised raised) {
  parallel_rows(height, [&](std::size_t first, std::size_t last) {
    for (std::size_t y = first; y < last; ++y) {
      if (y < 2 || y + 2 >= height) continue;
      const float clips[2] = {white[cfa_cell(y, 0)], white[cfa_cell(y, 1)]};
      for (std::uint64_t x = 2; x + 2 < width; ++x) {
        const std::uint64_t i = y * width + x;
        const std::int32_t value = samples[i];
        if (static_cast<float>(value - neighbour_floor(&samples[i], width)) <= threshold) continue;
        const auto e = neighbour_estimate(samples, width, height, x, y, clips[x & 1]);
        if (!e || e->touches_clip) continue;
        if (static_cast<float>(value - e->estimate) > threshold) raised(i, y);
      }
    }
  });
}

/// Adds 1 (saturating at 255) to the count of every photosite that stands
/// more than 1.5 × noise_sigma above an estimate clear of the clip. Rows run
/// on the shared pool.
void count_hot_photosites(std::span<const std::uint16_t> samples, std::uint64_t width,
                          std::uint64_t height, const CellLevels& white,
                          std::span<std::uint8_t> counts);

/// The count a photosite needs to be hot: ⌈frames × 0.5⌉ within 1 … 255.
std::uint8_t hot_count_needed(std::uint64_t frames) noexcept;

/// The photosites whose count reaches `need` and of whose 8 neighbours at
/// most one does, increasing.
std::vector<std::uint32_t> select_hot_sites(std::span<const std::uint8_t> counts,
                                            std::uint64_t width, std::uint64_t height,
                                            std::uint8_t need);

/// Each site's excess over its estimate in this light, held to 0 … 65535; 0
/// for a site without an estimate. Sites run on the shared pool.
void site_excesses(std::span<const std::uint16_t> samples, std::uint64_t width,
                   std::uint64_t height, const CellLevels& white,
                   std::span<const std::uint32_t> sites, std::span<std::uint16_t> out);

/// The map from the lights at sample_frame_indices: HotMap for no lights, a
/// first light that is not a Bayer mosaic, a cancel before a light is read,
/// or no light readable; the first light's probe error unchanged. Lights that
/// fail or differ in size are skipped. Reads each sampled light twice, on the
/// calling thread.
Result<RawHotMap, RawError> hot_map_from_files(std::span<const std::filesystem::path> lights,
                                               const core::RunFlags& cancel);

}  // namespace lumivane::raw
