#pragma once
// The scenes of the analysis quality sweep: series across frame sizes,
// horizons and skies, each holding the objects and upsets an ordinary night
// shows (a satellite partly under a drifting cloud, a slow faint satellite
// in the dark top of the frame, a strobing aircraft with its faint steady
// light, a meteor, a defocused, a windy and a clouded frame, headlights on
// the ground), placed by the seed. A stratum is one size × horizon × sky;
// its scenes differ by seed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/skygen/skygen.hpp"

namespace lumivane::tools::skygen {

/// "none", "flat", "hills", "trees" (swaying conifers), "forest" (a closed
/// tall edge) and "buildings" (lit and blinking windows, a power line).
std::span<const std::string_view> sweep_horizons() noexcept;
/// "plain" (the 8-bit look's default sky), "dark" (8-bit at 6–8 of 255),
/// "gradient" (light pollution from the horizon), "moonlit", "milky-way",
/// "sparse" (about 50 stars per megapixel), "noise2" and "noise3" (the
/// plain sky at twice and three times the noise).
std::span<const std::string_view> sweep_skies() noexcept;

struct SweepSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames = 0;  // the default frame count at this size
};
/// 960 × 640 × 16, 1600 × 1067 × 40, 3000 × 2000 × 30, 6000 × 4000 × 12
/// and 8256 × 5504 × 12.
std::span<const SweepSize> sweep_sizes() noexcept;

/// The trail objects of a sweep scene, by trail or strobe index: what each
/// true piece is, for recall by kind.
enum class SweepObject : std::uint8_t { Satellite, SlowSatellite, Strobe };
/// "satellite", "slow", "strobe".
std::string_view sweep_object_name(SweepObject object) noexcept;

struct SweepScene {
  std::string stratum;  // "WxH/horizon/sky"
  std::string name;     // stratum + "/s" + seed
  SkyParams sky;
  std::vector<SweepObject> trails;   // by trail index
  std::vector<SweepObject> strobes;  // by strobe index
};

/// The scene of that stratum and seed; `frames` 0 takes the size's default.
/// Nothing for an unknown horizon or sky.
std::optional<SweepScene> sweep_scene(SweepSize size, std::string_view horizon,
                                      std::string_view sky, std::uint64_t seed,
                                      std::uint32_t frames = 0);

/// The sky of a scene with its moving objects left out and everything else
/// (meteors included, which a removal keeps) drawn as before: what a perfect
/// removal leaves.
SkyParams sweep_clean(const SkyParams& params);

}  // namespace lumivane::tools::skygen
