#pragma once
// A series that reaches every step of the trail analysis, for the tests of
// the analysis and of the job that runs it.

#include <cstdint>

#include "tools/skygen/skygen.hpp"

namespace lumivane::core::testing {

/// A trail over most frames, a strobe over three and a beacon over all, at
/// 960 × 640: dot chains are confirmed, tracks and beacon flashes found.
inline tools::skygen::SkyParams busy_sky(std::uint32_t frames) {
  namespace sky = tools::skygen;
  sky::SkyParams p;
  p.width = 960;
  p.height = 640;
  p.frames = frames;
  p.trails = {sky::Trail{{60, 80}, {900, 560}, {1, frames - 2}, 4, 20000, 0.3}};
  p.strobes = {sky::Strobe{{940, 40}, {40, 600}, {2, 4}, 60}};
  p.beacons = {sky::Beacon{{40, 300}, {920, 250}, {0, frames - 1}, 4, 45000, 4}};
  return p;
}

}  // namespace lumivane::core::testing
