/*
 * Spreads bytes over the full 16-bit range.
 */
#include "core/support/narrow_samples.hpp"

#include "core/support/wide_loops.hpp"

namespace lumivane {

LUMIVANE_WIDE_LOOP
void widen_narrow(const std::uint8_t* __restrict in, std::uint16_t* __restrict out,
                  std::size_t n) noexcept {
  // The byte fills both halves: 0xAB becomes 0xABAB, 255 becomes 65535.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint16_t>(in[i] * 257);
}

}  // namespace lumivane
