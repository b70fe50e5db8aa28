#include "formats/convert.hpp"

#include <algorithm>

namespace lumivane::formats {
namespace {

// A 32-bit linear congruential generator (Numerical Recipes constants); one
// chain per call, so calls on different threads give the same bytes.
constexpr std::uint32_t kDitherSeed = 0x9E3779B9u;

inline std::uint32_t lcg_next(std::uint32_t s) noexcept { return s * 1664525u + 1013904223u; }
inline std::uint32_t noise_byte(std::uint32_t s) noexcept { return (s >> 16) & 0xFFu; }

}  // namespace

std::vector<std::uint8_t> to_rgb8(std::span<const std::uint16_t> samples) {
  std::vector<std::uint8_t> out(samples.size());
  to_rgb8(samples, out.data());
  return out;
}

// In blocks of 16 over non-aliasing pointers (bytes may alias anything
// otherwise), so the loop vectorises at -O2.
void to_rgb8(std::span<const std::uint16_t> samples, std::uint8_t* __restrict out) noexcept {
  constexpr std::size_t kLanes = 16;
  const std::uint16_t* __restrict in = samples.data();
  const std::size_t n = samples.size();
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) out[i + k] = static_cast<std::uint8_t>(in[i + k] >> 8);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] >> 8);
}

std::vector<std::uint8_t> to_rgb8_dithered(std::span<const std::uint16_t> samples) {
  std::vector<std::uint8_t> out(samples.size());
  std::uint32_t s = kDitherSeed;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Two uniform bytes sum to a triangular noise of mean 255; minus 127 the
    // mean offset is 128, half a step of the 8-bit output.
    s = lcg_next(s);
    const std::uint32_t r1 = noise_byte(s);
    s = lcg_next(s);
    const std::uint32_t r2 = noise_byte(s);
    const std::int32_t t = std::clamp<std::int32_t>(
        static_cast<std::int32_t>(samples[i]) + static_cast<std::int32_t>(r1 + r2) - 127, 0, 65535);
    out[i] = static_cast<std::uint8_t>(t >> 8);
  }
  return out;
}

}  // namespace lumivane::formats
