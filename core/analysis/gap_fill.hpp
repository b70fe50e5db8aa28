#pragma once
// Closing the gaps between the dashes of star arcs in a finished stack. In a
// lighten stack every star draws its arc as one dash per frame; the fill
// estimates the direction of the arcs per 16 × 16 tile and raises bright
// pixels towards the brightest sample along that direction. It never darkens.

#include <cstdint>
#include <span>
#include <vector>

#include "core/stack_records.hpp"

namespace lumivane::core {

struct GapFillOptions {
  float threshold = 0;          ///< luminance floor as a fraction of full scale; clamped to 0..1
  float amount = 0;             ///< blend weight towards the brightest sample; clamped to 0..1
  std::uint32_t length_px = 0;  ///< look-ahead on each side; 0 counts as 1, above 64 as 64
};

/// The arc direction of one tile: a unit vector along the arcs and how
/// parallel the tile's structure is (0 isotropic or flat, 1 perfectly parallel).
struct TileDirection {
  float dx = 0;
  float dy = 0;
  float confidence = 0;
};

/// What every row of the fill reads; nothing of it changes while rows run.
struct GapFillInputs {
  std::span<const std::uint16_t> image;  ///< interleaved RGB, width × height × 3
  std::span<const float> luminance;      ///< width × height
  std::span<const TileDirection> tiles;  ///< ceil(width / 16) × ceil(height / 16), row-major
  float threshold = 0;                   ///< on the 16-bit scale, already clamped
  float amount = 0;                      ///< already clamped to 0..1
  std::uint32_t length = 1;              ///< already in 1..64
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// The options as the fill uses them: threshold scaled to 0..65535, amount
/// in 0..1 (NaN counts as 0 for both), length in 1..64. The rest of `out` is
/// left alone. Exposed for the tests.
void clamp_gap_fill_options(const GapFillOptions& options, GapFillInputs& out) noexcept;

/// Writes output row `y` (width × 3 samples) of the fill. Exposed for the tests.
void fill_gaps_row(std::uint32_t y, std::span<std::uint16_t> out_row, const GapFillInputs& in);

/// A new lighten result holding the filled image of `result` (dark brush means
/// blended in, no dark brush state of its own); frames, skips, counts, size and
/// the cancelled flag are copied. Rows and tile rows run on the shared pool;
/// the output does not depend on the thread count. Throws InvariantError
/// when the accumulator does not hold width × height × 3 samples.
StackResult fill_gaps(const StackResult& result, const GapFillOptions& options);

/// A fill's outcome: a lighten result holding `image`, with no dark brush state
/// (its means are in the image already) and the frames, skips, counts, size
/// and cancelled flag of `plain`.
StackResult filled_result_like(const StackResult& plain, std::vector<std::uint16_t> image);

}  // namespace lumivane::core
