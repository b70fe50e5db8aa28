#pragma once
// Narrow samples: bytes b that stand for the 16-bit values 257 b, which is
// how a JPEG's 8-bit values are widened. Images of such values keep their
// bytes and are read back through here.

#include <cstddef>
#include <cstdint>

namespace lumivane {

/// out[i] = 257 × in[i] for i in [0, n): narrow samples as the values they
/// stand for. The ranges do not overlap. Any thread.
void widen_narrow(const std::uint8_t* in, std::uint16_t* out, std::size_t n) noexcept;

}  // namespace lumivane
