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
  const std::uint16_t* in = samples.data();
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i < out.size(); ++i) o[i] = static_cast<std::uint8_t>(in[i] >> 8);
  return out;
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
