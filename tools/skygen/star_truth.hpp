#pragma once
// The true size and roundness of a frame's stars, as rendered: what a
// focus measurement should find. Measured on the noiseless light of each
// star alone, so neither noise, sky nor neighbours enter it.

#include <cstdint>

#include "tools/skygen/skygen.hpp"
#include "tools/skygen/truth.hpp"

namespace lumivane::tools::skygen {

/// The median half-flux diameter (twice the radius that holds half the
/// star's light) and elongation (1 − minor / major axis of the light's
/// second moments) of frame `frame`'s brightest stars that lie inside the
/// sky, away from the frame's edges, stay below clipping and have no
/// bright neighbour, among the 100 brightest (further down while fewer than
/// 25 of those qualify, as in a large frame, where the brightest all clip);
/// the same kind of stars a focus measurement takes.
StarsTruth measure_star_truth(const SkyModel& model, std::uint32_t frame);

/// `truth` with every frame's stars measured.
void add_star_truth(const SkyModel& model, SeriesTruth& truth);

}  // namespace lumivane::tools::skygen
