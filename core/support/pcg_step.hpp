#pragma once
// The one random source of the trail analysis: a 64-bit state stepped like
// PCG32's state (multiplier and increment below) and seeded from the frame
// index, so a frame always draws the same sequence. Unsigned arithmetic wraps,
// which is the point: a signed type here would overflow.

#include <cstdint>

namespace lumivane {

inline constexpr std::uint64_t kPcgMultiplier = 0x5851f42d4c957f2dULL;
inline constexpr std::uint64_t kPcgIncrement = 0x14057b7ef767814fULL;

/// The starting state for the draws of one frame.
constexpr std::uint64_t pcg_seed_for_frame(std::uint64_t frame) noexcept {
  return (frame * 0xa24baed4963ee407ULL) ^ 0x9e3779b97f4a7c15ULL;
}

/// One step of the state.
constexpr std::uint64_t pcg_step(std::uint64_t state) noexcept {
  return state * kPcgMultiplier + kPcgIncrement;
}

/// A running sequence of 31-bit draws: each draw steps the state and yields
/// the new state's top 31 bits.
class PcgDraws {
 public:
  constexpr explicit PcgDraws(std::uint64_t seed) noexcept : state_(seed) {}

  constexpr std::uint32_t next() noexcept {
    state_ = pcg_step(state_);
    return static_cast<std::uint32_t>(state_ >> 33);
  }

  /// A draw reduced to an index below `n`, which must not be 0.
  constexpr std::uint64_t next_below(std::uint64_t n) noexcept { return next() % n; }

 private:
  std::uint64_t state_;
};

}  // namespace lumivane
