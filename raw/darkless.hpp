#pragma once
// Single-frame flashes (cosmic-ray hits, photosites that fire once) found on
// one light's mosaic without darks. A flash lights one photosite or a small
// clump; a star spreads over photosites of every colour, so only small
// connected groups of photosites far above their same-colour estimate count.

#include <cstdint>
#include <span>
#include <vector>

#include "raw/master_dark.hpp"

namespace lumivane::raw {

/// The photosites more than `sigma_factor` × noise_sigma above an estimate
/// clear of the clip, kept when their 8-connected group spans fewer than
/// `max_span` columns and rows from first to last; sensor indices,
/// increasing. The mosaic is only read; the candidate search runs on the
/// shared pool, the grouping on the calling thread without recursion.
std::vector<std::uint32_t> find_darkless_hot_photosites(std::span<const std::uint16_t> samples,
                                                        std::uint64_t width, std::uint64_t height,
                                                        const CellLevels& white,
                                                        std::uint64_t max_span, float sigma_factor);

}  // namespace lumivane::raw
