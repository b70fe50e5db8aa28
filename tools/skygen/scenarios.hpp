#pragma once
// Fixed test scenes for the trail detectors: each name picks one series
// (about 960 × 640, a fixed seed) that shows one situation a detector must
// handle, so a run over it can be judged against its truth.
//
//   quiet        stars, a few hot and flickering pixels, no trail
//   quiet-jpeg8  the same sky with the 8-bit camera look, written as JPEG
//   satellite    a satellite bright in 8 frames, with faint ends two frames
//                long on either side (high-ISO noise, so those ends stay
//                under a single frame's line threshold; no ground)
//   aircraft     a strobe chain in 3 frames and, 6 px beside it, the faint
//                steady line of the same aircraft
//   gap          a satellite over 8 frames that all but vanishes in the
//                middle one (drawn at 40 units, so the truth still says
//                where it passed)
//   beacons      two aircraft with red beacons that skip every 3rd and 4th
//                flash, a blinking red tower light and a slow red star
//   scene        a sagging lit power line, a blinking window and steady
//                foreground lights
//   meteor       one meteor in one frame
//   dawn         the sky brightening from frame to frame

#include <optional>
#include <span>
#include <string_view>

#include "tools/skygen/skygen.hpp"
#include "tools/skygen/writers.hpp"

namespace lumivane::tools::skygen {

struct Scenario {
  std::string_view name;
  SkyParams sky;
  FileFormat format = FileFormat::Tiff16;
};

/// The scenario names, in the order above.
std::span<const std::string_view> scenario_names() noexcept;

/// The scenario of that name; nothing for an unknown name.
std::optional<Scenario> scenario_preset(std::string_view name);

/// The same series without its trails: no trails, strobes, moving beacons
/// or meteors, everything else (stars, noise, scene lights, beacons that
/// barely move, hot pixels) rendered as before, so the two series differ by
/// the trails alone.
SkyParams without_trails(SkyParams params);

}  // namespace lumivane::tools::skygen
