#pragma once
// The master dark subtracted from a raw light on the sensor mosaic, in place.
// The black level is kept (the development removes it later) and clipped
// photosites are left alone. On Bayer sensors the dark's hot signal is scaled
// to the light: per excess level the light measures how strongly the dark's
// outliers show in it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "raw/calibration.hpp"
#include "raw/master_dark.hpp"

namespace lumivane::raw {

/// One measured point of a light: the dark's excess level and the share of
/// it that shows in the light.
struct DarkScale {
  float excess = 0;
  float scale = 1;
  bool operator==(const DarkScale&) const = default;
};

/// The points of one light in increasing excess level; never empty.
using DarkScaleTable = std::vector<DarkScale>;

/// Per cell the black level as the integer offset the subtraction adds back:
/// rounded (halves away from zero) and held to 0 … 65535 (NaN gives 0), so
/// an absurd level cannot overflow the arithmetic.
std::array<std::int64_t, 4> black_offsets(const CellLevels& black) noexcept;

/// Per cell the least integer sample that counts as clipped (value ≥ white
/// level); 65536 when no 16-bit sample does (a NaN or huge white level).
std::array<std::uint32_t, 4> clip_thresholds(const CellLevels& white) noexcept;

/// The light's table from the master dark's outlier groups, or nothing when
/// no group has 128 usable entries with a median ratio within 0.25 … 4. The
/// light is only read; the groups are evaluated on the shared pool.
std::optional<DarkScaleTable> dark_scale_table(std::span<const std::uint16_t> light,
                                               std::uint64_t width, std::uint64_t height,
                                               const CellLevels& white,
                                               const RawMasterDark& master);

/// light + black − dark per photosite, held to 0 … 65535, clipped photosites
/// unchanged. Both hold whole rows of `width`; rows run on the shared pool.
/// Throws InvariantError when the sizes differ.
void subtract_master_dark(std::span<std::uint16_t> light, std::uint64_t width,
                          std::span<const std::uint16_t> dark, const CellLevels& black,
                          const CellLevels& white);

/// The same, except that each outlier of the master dark loses the dark's
/// local background in full and the dark's excess scaled by the table.
void subtract_master_dark_bayer(std::span<std::uint16_t> light, std::uint64_t width,
                                const RawMasterDark& master, const DarkScaleTable& table,
                                const CellLevels& black, const CellLevels& white);

/// The scale for a dark excess: 1 below half the threshold, the end points'
/// scales outside the table, interpolated on a logarithmic axis between.
float scale_for_excess(const DarkScaleTable& table, float excess, float threshold) noexcept;

}  // namespace lumivane::raw
