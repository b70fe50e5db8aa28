#include "tools/skygen/scenarios.hpp"

#include <array>
#include <cmath>
#include <vector>

namespace lumivane::tools::skygen {
namespace {

constexpr std::array<std::string_view, 9> kNames = {
    "quiet", "quiet-jpeg8", "satellite", "aircraft", "gap", "beacons", "scene", "meteor", "dawn"};

SkyParams base(std::uint32_t frames, std::uint64_t seed) {
  SkyParams p;
  p.width = 960;
  p.height = 640;
  p.frames = frames;
  p.seed = seed;
  p.noise = NoisePreset::Raw;
  return p;
}

// One stretch of a moving object's frames and its brightness there.
struct Stretch {
  FrameSpan frames;
  double peak;
};

// A trail moving at one speed from `from` (start of frames.first) to `to`
// (end of frames.last), drawn as one Trail per stretch so each stretch gets
// its own brightness without a jump in the motion.
void add_path(SkyParams& p, Point from, Point to, FrameSpan frames, double width,
              const std::vector<Stretch>& stretches) {
  const double t0 = frames.first * p.interval_s;
  const double duration = frames.last * p.interval_s + p.exposure_s - t0;
  auto at = [&](double seconds) {
    const double s = (seconds - t0) / duration;
    return Point{from.x + (to.x - from.x) * s, from.y + (to.y - from.y) * s};
  };
  for (const Stretch& s : stretches) {
    Trail t;
    t.from = at(s.frames.first * p.interval_s);
    t.to = at(s.frames.last * p.interval_s + p.exposure_s);
    t.frames = s.frames;
    t.width = width;
    t.peak = s.peak;
    p.trails.push_back(t);
  }
}

SkyParams quiet(NoisePreset noise) {
  SkyParams p = base(10, 1901);
  p.noise = noise;
  p.hot_pixels = 12;
  p.flicker_pixels = 4;
  return p;
}

SkyParams satellite() {
  SkyParams p = base(12, 1902);
  p.noise = NoisePreset::Jpeg;
  p.noise_scale = 2;
  // Sky only: in noise this strong the line finder takes the skyline for a line.
  p.ground_fraction = 0;
  constexpr double kFaint = 1700;
  add_path(p, {40, 60}, {920, 420}, {0, 11}, 4,
           {{{0, 1}, kFaint}, {{2, 9}, 12000}, {{10, 11}, kFaint}});
  return p;
}

SkyParams aircraft() {
  SkyParams p = base(8, 1903);
  const Point from{20, 60};
  const Point to{940, 460};
  p.strobes.push_back({from, to, {2, 4}, 37, 2.5, 30000});
  // The steady light 6 px to the side of the strobes, across the path.
  const double dx = to.x - from.x;
  const double dy = to.y - from.y;
  const double len = std::sqrt(dx * dx + dy * dy);
  const Point side{-dy / len * 6, dx / len * 6};
  Trail line;
  line.from = {from.x + side.x, from.y + side.y};
  line.to = {to.x + side.x, to.y + side.y};
  line.frames = {2, 4};
  line.width = 3;
  line.peak = 3500;
  p.trails.push_back(line);
  return p;
}

SkyParams gap() {
  SkyParams p = base(10, 1904);
  add_path(p, {60, 420}, {900, 80}, {1, 8}, 4, {{{1, 4}, 10000}, {{5, 5}, 40}, {{6, 8}, 10000}});
  return p;
}

SkyParams beacons() {
  SkyParams p = base(10, 1905);
  struct Plane {
    Point from, to;
    FrameSpan frames;
    std::uint32_t skip;
  };
  for (const Plane& a :
       {Plane{{60, 380}, {900, 140}, {1, 8}, 3}, Plane{{900, 60}, {100, 200}, {0, 9}, 4}}) {
    p.beacons.push_back({a.from, a.to, a.frames, 4, 45000, a.skip});
    add_path(p, a.from, a.to, a.frames, 3, {{a.frames, 4000}});
  }
  // The tower's top stands above the horizon, which hides every moving light.
  p.beacons.push_back({{820, 470}, {820, 470}, {0, 9}, 3, 40000, 2});  // tower light, blinking
  p.beacons.push_back({{480, 120}, {498, 124}, {0, 9}, 3, 20000, 0});  // a red star, slow
  return p;
}

SkyParams scene() {
  SkyParams p = base(10, 1906);
  // A power line sagging 30 px between the frame's sides, as connected
  // straight pieces: one bent component, never one straight line.
  constexpr int kPieces = 12;
  auto sag = [](double x) {
    const double u = 2 * x / 960 - 1;
    return 400 + 30 * (1 - u * u);
  };
  for (int i = 0; i < kPieces; ++i) {
    const double x0 = 960.0 * i / kPieces;
    const double x1 = 960.0 * (i + 1) / kPieces;
    p.static_lines.push_back({{x0, sag(x0)}, {x1, sag(x1)}, 3, 12000});
  }
  p.static_lights.push_back({{300, 590}, 3, 30000, 1});  // a window, lit every other frame
  for (const Point at : {Point{120, 610}, Point{520, 600}, Point{700, 620}, Point{860, 605}}) {
    p.static_lights.push_back({at, 3, 40000, 0});
  }
  return p;
}

SkyParams meteor() {
  SkyParams p = base(8, 1907);
  p.meteors.push_back(4);
  return p;
}

SkyParams dawn() {
  SkyParams p = base(10, 1908);
  p.dawn = 0.08;
  return p;
}

}  // namespace

std::span<const std::string_view> scenario_names() noexcept { return kNames; }

std::optional<Scenario> scenario_preset(std::string_view name) {
  if (name == "quiet") return Scenario{kNames[0], quiet(NoisePreset::Raw)};
  if (name == "quiet-jpeg8") return Scenario{kNames[1], quiet(NoisePreset::Jpeg), FileFormat::Jpeg};
  if (name == "satellite") return Scenario{kNames[2], satellite()};
  if (name == "aircraft") return Scenario{kNames[3], aircraft()};
  if (name == "gap") return Scenario{kNames[4], gap()};
  if (name == "beacons") return Scenario{kNames[5], beacons()};
  if (name == "scene") return Scenario{kNames[6], scene()};
  if (name == "meteor") return Scenario{kNames[7], meteor()};
  if (name == "dawn") return Scenario{kNames[8], dawn()};
  return std::nullopt;
}

SkyParams without_trails(SkyParams params) {
  params.trails.clear();
  params.strobes.clear();
  params.meteors.clear();
  // Lights that barely move belong to the scene and stay in a cleaned stack;
  // a beacon's path spans its frames' intervals and one more exposure at most.
  std::erase_if(params.beacons, [](const Beacon& b) {
    const double frames = static_cast<double>(b.frames.last - b.frames.first) + 1;
    return std::hypot(b.to.x - b.from.x, b.to.y - b.from.y) >= kBeaconMinStepPx * frames;
  });
  return params;
}

}  // namespace lumivane::tools::skygen
