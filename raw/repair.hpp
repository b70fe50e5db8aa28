#pragma once
// Repairs of hot photosites on the mosaic, in place, before development: the
// photosites a master dark showed to be hot, by the method the caller picks,
// and the sites of a hot map found in the lights, which first lose the
// excess the map predicts for them.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "raw/master_dark.hpp"
#include "raw/mosaic.hpp"

namespace lumivane::raw {

/// A neighbour's position relative to a photosite; x right, y down.
struct MosaicOffset {
  int dx = 0;
  int dy = 0;
};

/// The same-colour neighbours of a Bayer photosite, in the order the Bayer
/// repair gathers them: left and right first.
inline constexpr std::array<MosaicOffset, 8> BAYER_OFFSETS = {{
    {-2, 0},
    {2, 0},
    {0, -2},
    {0, 2},
    {-2, -2},
    {2, -2},
    {-2, 2},
    {2, 2},
}};

/// The factors the decode passes: a neighbourhood whose spread exceeds
/// 2 noise levels is structured; a left neighbour more than 5 above the
/// median is not copied.
inline constexpr float kSpreadFactor = 2.0f;
inline constexpr float kStrengthFactor = 5.0f;

/// A mosaic being repaired: width × height samples in row order.
struct MosaicView {
  std::span<std::uint16_t> samples;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

/// Fills `values` with the photosites of the 5 × 5 neighbourhood inside the
/// sensor that have the colour of photosite `index` and are not listed
/// (`listed` increasing), sorted ascending.
void same_colour_neighbours(const MosaicView& mosaic, std::span<const std::uint32_t> listed,
                            std::uint32_t index, const CfaPattern& pattern,
                            std::vector<std::uint16_t>& values);

/// Each listed photosite becomes the median of its same-colour neighbours.
void repair_by_median(const MosaicView& mosaic, std::span<const std::uint32_t> listed,
                      const CfaPattern& pattern);

/// Each listed photosite is held between its second-smallest and
/// second-largest same-colour neighbour (smallest and largest below four).
void repair_by_clamp(const MosaicView& mosaic, std::span<const std::uint32_t> listed,
                     const CfaPattern& pattern);

/// The Bayer repair: in a flat neighbourhood the photosite takes its left
/// (else right) same-colour neighbour; in a structured one it stays
/// (`keep_structured`) or is clamped into the neighbours' inner range.
void repair_hot_bayer(const MosaicView& mosaic, std::span<const std::uint32_t> listed,
                      const CellLevels& white, float spread, float strength, bool keep_structured);

/// The listed photosites repaired by `method`; Bayer falls back to the median
/// on other patterns and keeps structured neighbourhoods when a dark scale
/// table was used. Throws InvariantError for a list that is not increasing
/// or leaves the sensor. Calling thread; in list order.
void repair_hot_photosites(const MosaicView& mosaic, std::span<const std::uint32_t> listed,
                           const CfaPattern& pattern, const CellLevels& white, bool used_table,
                           float spread, float strength, HotRepair method);

/// The group (0 … 39) of a map level for its scale: a quarter octave per
/// group above 128.
std::uint32_t level_group(std::uint16_t level) noexcept;

/// Each site loses its measured excess over its estimate, at most its level
/// scaled to this light (clipped sites lose all of it); sites that still
/// stand out are repaired by the Bayer repair, keeping structure, with both
/// bars scaled by the noise level of the light as it came.
void apply_hot_map(const MosaicView& mosaic, std::span<const std::uint32_t> sites,
                   std::span<const std::uint16_t> levels, const CellLevels& white);

}  // namespace lumivane::raw
