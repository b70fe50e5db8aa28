/*
 * Finds photosites that stand above their same-colour neighbours in at least half of the sampled
 * lights, and measures by how much. The work takes two passes over the same files: the first lets
 * each light vote for its raised photosites, and the second reads the excess at the sites the
 * votes selected. Lights are loaded one at a time, so what grows with their number is one row of
 * excesses per light, not whole mosaics. Both passes rely on samples being in row order, index = y
 * * width + x, at the size probed from the first light.
 */
#include "raw/hot_map.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/hot_map.hpp"
#include "core/neighbourhood.hpp"
#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"
#include "raw/mosaic.hpp"
#include "raw/pipeline.hpp"
#include "raw/probe.hpp"

namespace lumivane::raw {
namespace {

// The noise is read from one photosite in this many.
constexpr std::uint64_t kNoiseStride = 97;
// A photosite counts as raised in a light above this many noise levels.
constexpr float kCountSigmas = 1.5f;

// The product is checked for overflow first, as a wrapped one could match the sample count by
// chance. The second bound lets the last index be exactly UINT32_MAX, the largest that a site's
// 32-bit index can hold.
void check_size(std::span<const std::uint16_t> samples, std::uint64_t width, std::uint64_t height) {
  std::uint64_t n = 0;
  invariant(!__builtin_mul_overflow(width, height, &n) && n == samples.size(),
            "mosaic samples do not match the sensor size");
  invariant(n <= std::uint64_t{UINT32_MAX} + 1, "sensor too large for 32-bit indices");
}

// The sampled lights as mosaics of the probed size, one at a time; a light
// that cannot be read or has another size is passed over.
class SampledLights {
 public:
  // Keeps a view of the paths, not a copy, so the caller's list must outlive this object. The
  // indices are chosen once, which gives both passes the same lights.
  SampledLights(std::span<const std::filesystem::path> lights, const RawMosaicInfo& sensor)
      : lights_(lights), sensor_(sensor), indices_(sample_frame_indices(lights.size())) {}

  std::size_t size() const noexcept { return indices_.size(); }

  std::optional<RawImage> load(std::size_t i) const {
    auto raw = load_raw_mosaic(lights_[indices_[i]]);
    if (!raw || raw->width != sensor_.width || raw->height != sensor_.height) return std::nullopt;
    return std::move(raw).value();
  }

 private:
  std::span<const std::filesystem::path> lights_;
  RawMosaicInfo sensor_;
  std::vector<std::uint64_t> indices_;
};

RawError cancelled() { return RawError::hot_map("cancelled"); }
RawError none_read() { return RawError::hot_map("no frames could be read"); }

// Per site the excess at position ⌊m/2⌋ over the m lights of the level pass;
// `excesses` holds m rows of one value per site.
std::vector<std::uint16_t> median_levels(const std::vector<std::uint16_t>& excesses,
                                         std::size_t sites, std::size_t lights) {
  std::vector<std::uint16_t> levels(sites, 0);
  parallel_rows(sites, [&](std::size_t first, std::size_t last) {
    std::vector<std::uint16_t> values(lights);
    for (std::size_t s = first; s < last; ++s) {
      // Row j holds light j: with 3 sites, site 1 of light 2 is at 2 * 3 + 1 = 7. Every slot is
      // refilled for each site, so the scratch vector can be reused.
      for (std::size_t j = 0; j < lights; ++j) values[j] = excesses[j * sites + s];
      levels[s] = core::upper_median(values);
    }
  });
  return levels;
}

}  // namespace

// Takes the median of the absolute differences between sampled photosites and their neighbour
// estimates, which a few hot photosites hardly move, and scales it to a sigma. Returns 0 when no
// sampled photosite is usable.
float noise_sigma(std::span<const std::uint16_t> samples, std::uint64_t width, std::uint64_t height,
                  const CellLevels& white) {
  check_size(samples, width, height);
  std::vector<float> residuals;
  residuals.reserve(samples.size() / kNoiseStride + 1);
  // The stride is odd, so on an even width successive samples alternate between even and odd
  // columns: 0, 97, 194 and so on.
  for (std::uint64_t i = 0; i < samples.size(); i += kNoiseStride) {
    const std::uint64_t x = i % width;
    const std::uint64_t y = i / width;
    const float clip = white[cfa_cell(y, x)];
    const auto value = static_cast<float>(samples[i]);
    // A clipped value, or an estimate that touches the clip level, would show the cut-off rather
    // than the noise.
    if (value >= clip) continue;
    const auto e = neighbour_estimate(samples, width, height, x, y, clip);
    if (!e || e->touches_clip) continue;
    residuals.push_back(std::fabs(value - static_cast<float>(e->estimate)));
  }
  if (residuals.empty()) return 0.0f;
  return core::robust_sigma(core::upper_median(residuals));
}

// Adds one light's votes to `counts`, which the caller zeroes before the first light. The
// threshold follows each light's own noise: a sigma of 10 asks for 15 above the neighbours.
void count_hot_photosites(std::span<const std::uint16_t> samples, std::uint64_t width,
                          std::uint64_t height, const CellLevels& white,
                          std::span<std::uint8_t> counts) {
  check_size(samples, width, height);
  invariant(counts.size() == samples.size(), "one count per photosite");
  const float t = kCountSigmas * noise_sigma(samples, width, height, white);
  for_each_raised_photosite(samples, width, height, white, t, [&](std::uint64_t i, std::size_t) {
    // Stops at 255, since wrapping to 0 would lose the site; hot_count_needed never asks for more
    // than 255.
    if (counts[i] < 255) ++counts[i];
  });
}

// Half the frames, rounded up: 5 need 3, 4 need 2, and 600 are held to 255. The lower bound of 1
// keeps photosites without a vote from passing.
std::uint8_t hot_count_needed(std::uint64_t frames) noexcept {
  const std::uint64_t half = frames / 2 + frames % 2;
  return static_cast<std::uint8_t>(std::clamp<std::uint64_t>(half, 1, 255));
}

std::vector<std::uint32_t> select_hot_sites(std::span<const std::uint8_t> counts,
                                            std::uint64_t width, std::uint64_t height,
                                            std::uint8_t need) {
  invariant(counts.size() == width * height, "one count per photosite");
  // One list per row lets the threads append without sharing a vector, and joining the lists in
  // row order leaves the sites ascending whatever order the threads finish in.
  std::vector<std::vector<std::uint32_t>> rows(height);
  parallel_rows(height, [&](std::size_t first, std::size_t last) {
    for (std::size_t y = first; y < last; ++y) {
      for (std::uint64_t x = 0; x < width; ++x) {
        if (counts[y * width + x] < need) continue;
        // A larger flagged cluster is a lit feature of the scene, not a site.
        int raised = 0;
        // The window is cut at the sensor's edges; y - 1 at row 0 would wrap, the type being
        // unsigned.
        for (std::uint64_t ny = y == 0 ? 0 : y - 1; ny <= std::min(y + 1, height - 1); ++ny) {
          for (std::uint64_t nx = x == 0 ? 0 : x - 1; nx <= std::min(x + 1, width - 1); ++nx) {
            if ((nx != x || ny != y) && counts[ny * width + nx] >= need) ++raised;
          }
        }
        // One flagged neighbour of the eight, of whatever colour, is allowed, so an adjacent pair
        // is kept whole. In a 2 x 2 block each photosite has three and all four are dropped.
        if (raised <= 1) rows[y].push_back(static_cast<std::uint32_t>(y * width + x));
      }
    }
  });
  std::vector<std::uint32_t> sites;
  for (const auto& row : rows) sites.insert(sites.end(), row.begin(), row.end());
  return sites;
}

// Writes one value per site, in the order of `sites`, so the ranges given to different threads
// never share a slot.
void site_excesses(std::span<const std::uint16_t> samples, std::uint64_t width,
                   std::uint64_t height, const CellLevels& white,
                   std::span<const std::uint32_t> sites, std::span<std::uint16_t> out) {
  check_size(samples, width, height);
  invariant(out.size() == sites.size(), "one excess per site");
  parallel_rows(sites.size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t s = first; s < last; ++s) {
      const std::uint32_t i = sites[s];
      invariant(i < samples.size(), "hot site outside the sensor");
      const std::uint64_t x = i % width;
      const std::uint64_t y = i / width;
      const auto e = neighbour_estimate(samples, width, height, x, y, white[cfa_cell(y, x)]);
      // A site without a usable estimate gets 0. The difference is signed because a site can lie
      // below its neighbours in some light: 500 against 620 gives -120, stored as 0, where a bare
      // cast would give 65416.
      const std::int32_t excess = e ? std::int32_t{samples[i]} - e->estimate : 0;
      out[s] = static_cast<std::uint16_t>(std::max(excess, 0));
    }
  });
}

// Cancellation is looked at before each light in both passes, so a light already being processed
// is finished first.
Result<RawHotMap, RawError> hot_map_from_files(std::span<const std::filesystem::path> lights,
                                               const core::RunFlags& cancel) {
  if (lights.empty()) return err(RawError::hot_map("no frames"));
  auto probe = probe_raw_mosaic(lights.front());
  if (!probe) return err(std::move(probe).error());
  if (!probe->is_bayer) {
    return err(RawError::hot_map(
        "this sensor is not a Bayer mosaic; hot photosites are found by same-colour neighbours"));
  }
  const std::uint64_t width = probe->width;
  const std::uint64_t height = probe->height;
  const SampledLights sampled(lights, *probe);

  std::vector<std::uint8_t> counts(width * height, 0);
  // Counts the lights that voted, not those sampled: if 3 of 10 cannot be used, a site needs 4
  // votes of 7.
  std::uint64_t counted = 0;
  for (std::size_t i = 0; i < sampled.size(); ++i) {
    if (cancel.is_cancelled()) return err(cancelled());
    auto raw = sampled.load(i);
    if (!raw) continue;
    count_hot_photosites(raw->samples, width, height, raw->white_levels, counts);
    ++counted;
  }
  if (counted == 0) return err(none_read());
  RawHotMap map;
  map.sites = select_hot_sites(counts, width, height, hot_count_needed(counted));
  counts = {};

  std::vector<std::uint16_t> excesses;
  std::uint64_t levelled = 0;
  for (std::size_t i = 0; i < sampled.size(); ++i) {
    if (cancel.is_cancelled()) return err(cancelled());
    auto raw = sampled.load(i);
    if (!raw) continue;
    // The row is added only after the light has loaded, so a skipped light leaves no gap and the
    // rows stay as median_levels expects.
    excesses.resize(excesses.size() + map.sites.size());
    site_excesses(raw->samples, width, height, raw->white_levels, map.sites,
                  std::span(excesses).last(map.sites.size()));
    ++levelled;
  }
  // The files are read afresh in this pass and may fail now even if they loaded before;
  // median_levels needs at least one row.
  if (levelled == 0) return err(none_read());
  // levels[k] belongs to sites[k]; the two vectors must keep the same order and length.
  map.levels = median_levels(excesses, map.sites.size(), levelled);
  map.width = width;
  map.height = height;
  map.frames = counted;
  return map;
}

}  // namespace lumivane::raw
