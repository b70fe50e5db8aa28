/*
 * Builds the parameters of one sweep scene from a size, a horizon name, a sky name and a seed.
 * sweep_scene sets the size, pole and motion, lets set_horizon and set_sky fill in the stratum's
 * look, and then makes a model without objects to learn where the ground begins. Only then can
 * add_objects place the satellites, aircraft, meteor and upsets above that row, with path fitting
 * each straight track between two rows. The random draws come from generators keyed by the scene's
 * seed, so the same arguments give the same scene.
 */
#include "tools/skygen/sweep.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "tools/skygen/fixed_math.hpp"
#include "tools/skygen/scenarios.hpp"

namespace lumivane::tools::skygen {
namespace {

// add_objects uses this as it stands and sweep_scene with the lowest bit flipped, so the object
// draws and the pole draws are keyed apart under one seed.
constexpr std::uint64_t kSweepSalt = 0x7377656570ull;

// A name added here needs its branch in set_horizon, and one in kSkies its branch in set_sky;
// otherwise sweep_scene returns nothing for it.
constexpr std::array<std::string_view, 6> kHorizons = {"none",  "flat",   "hills",
                                                       "trees", "forest", "buildings"};
constexpr std::array<std::string_view, 8> kSkies = {"plain",     "dark",   "gradient", "moonlit",
                                                    "milky-way", "sparse", "noise2",   "noise3"};
constexpr std::array<SweepSize, 5> kSizes = {SweepSize{960, 640, 16}, SweepSize{1600, 1067, 40},
                                             SweepSize{3000, 2000, 30}, SweepSize{6000, 4000, 12},
                                             SweepSize{8256, 5504, 12}};

// The 8-bit look's sky at 6 to 8 of 255.
constexpr SkyLevel kDark8{1550, 2050};

bool set_horizon(SkyParams& p, std::string_view horizon) {
  const double h = p.height;
  const double scale = p.width / 1600.0;
  // Default for the horizons that set no share of their own; "none" and "hills" override it.
  p.ground_fraction = 0.15;
  if (horizon == "none") {
    p.ground_fraction = 0;
  } else if (horizon == "flat") {
    p.hills = Hills{0.01 * h, 0, 14};
  } else if (horizon == "hills") {
    p.ground_fraction = 0.2;
    p.hills = Hills{0.12 * h, p.width / 25, std::max(8.0, 0.02 * h)};
  } else if (horizon == "trees") {
    // Heights follow the frame's height, but the 28 grows only with the root of the width: 28 at
    // 1600 px, 56 at 6400.
    p.tree_line = TreeLine{0.05 * h, 28 * std::sqrt(scale), 0.2, 1.5};
  } else if (horizon == "forest") {
    p.tree_line = TreeLine{0.09 * h, 12 * std::sqrt(scale), 0, 0};
  } else if (horizon == "buildings") {
    // The count is cut to a whole number with a floor of 2: a width of 960 gives 2, one of 3000
    // gives 7.
    p.buildings =
        Buildings{std::max<std::uint32_t>(2, p.width / 400), 0.07 * h, 70 * scale, 0.3, 0.15};
    // A sagging power line between two poles, low over the roofs.
    const double y = h * (1 - p.ground_fraction) - 0.09 * h;
    const double x0 = 0.15 * p.width, x1 = 0.55 * p.width;
    const double mid = 0.5 * (x0 + x1);
    // Rows count downwards, so the larger middle row is the sag: at height 1000 the line runs from
    // row 760 to 780 and back to 760.
    p.static_lines.push_back({{x0, y}, {mid, y + 0.02 * h}, 2, 3000});
    p.static_lines.push_back({{mid, y + 0.02 * h}, {x1, y}, 2, 3000});
  } else {
    return false;
  }
  return true;
}

bool set_sky(SkyParams& p, std::string_view sky) {
  const double w = p.width, h = p.height;
  // Empty on purpose of the chain: the name is accepted and the default sky stays, whereas an
  // unknown name falls through to false.
  if (sky == "plain") {
  } else if (sky == "dark") {
    p.sky_level = kDark8;
  } else if (sky == "gradient") {
    p.glows.push_back({{0.7 * w, 1.05 * h}, 14000, 0.35 * h});
  } else if (sky == "moonlit") {
    p.sky_level = SkyLevel{11000, 14000};
    // The glow's centre lies outside the frame, beyond the top left corner, so the picture holds
    // its falloff and not its middle.
    p.glows.push_back({{-0.3 * w, -0.4 * h}, 9000, w});
    p.star_density = 250;
  } else if (sky == "milky-way") {
    p.sky_level = SkyLevel{1800, 2600};
    p.milky_way = MilkyWay{{0.15 * w, 1.1 * h}, {0.75 * w, -0.1 * h}, 0.2 * h, 3500, 4000};
  } else if (sky == "sparse") {
    p.star_density = 50;
  } else if (sky == "noise2") {
    p.noise_scale = 2;
  } else if (sky == "noise3") {
    p.noise_scale = 3;
  } else {
    return false;
  }
  return true;
}

// A straight path of `per_frame` px in each of `frames` exposures from
// frame `first`, at about `angle` radians, centred on `centre` as near as
// the rows [top, bottom] allow: it is flattened and moved until both ends
// lie between them.
Trail path(Point centre, double angle, double per_frame, std::uint32_t first, std::uint32_t frames,
           const SkyParams& p, double top, double bottom) {
  // The path runs on unseen between exposures.
  const double span = per_frame * ((frames - 1) * p.interval_s + p.exposure_s) / p.exposure_s;
  SinCos dir = fixed_sincos(angle);
  const double room = 0.9 * std::max(0.0, bottom - top);
  if (std::abs(dir.sin) * span > room) {
    // Only the slope changes, not the length, so the speed per frame holds. With 180 rows of room
    // and a span of 600 the sine becomes 0.3; copysign keeps the direction of travel.
    const double sin = std::copysign(std::min(1.0, room / span), dir.sin);
    dir = {sin, std::copysign(std::sqrt(1 - sin * sin), dir.cos)};
  }
  const double dx = dir.cos * span * 0.5;
  const double dy = dir.sin * span * 0.5;
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow. With no room at all the path lies flat on row `top`.
  centre.y =
      std::clamp(centre.y, top + std::abs(dy), std::max(top + std::abs(dy), bottom - std::abs(dy)));
  Trail t;
  t.from = {centre.x - dx, centre.y - dy};
  t.to = {centre.x + dx, centre.y + dy};
  t.frames = {first, first + frames - 1};
  return t;
}

// `sky_bottom`: the lowest row every object keeps above, clear of the
// highest tree or roof.
void add_objects(SweepScene& scene, std::uint64_t seed, double sky_bottom) {
  SkyParams& p = scene.sky;
  // The placements below share this generator, so adding, dropping or moving a draw changes the
  // later ones for the same seed.
  SplitMix rng(derive_key(seed, kSweepSalt));
  const double w = p.width, h = p.height;
  const std::uint32_t f = p.frames;
  const double reach = std::min(1.0, w / 1600.0);

  // A satellite across most of the frame, partly under a drifting cloud.
  const std::uint32_t sat_frames = std::max<std::uint32_t>(3, f / 5);
  // Needs f of at least 3, which sweep_scene's minimum of 6 ensures, or the unsigned difference
  // wraps. With 16 frames the satellite takes frames 4 to 6, with 40 frames 8 to 15.
  const std::uint32_t sat_first = std::min(f - sat_frames, (f + 4) / 5);
  const double sat_angle = (rng.uniform() - 0.5) * 0.5;
  const Point sat_centre{w * (0.4 + 0.2 * rng.uniform()),
                         h * 0.15 + (sky_bottom - h * 0.15) * (0.3 + 0.4 * rng.uniform())};
  Trail sat = path(sat_centre, sat_angle, 0.9 * w / sat_frames, sat_first, sat_frames, p, 0.05 * h,
                   sky_bottom);
  sat.width = 3.5;
  sat.peak = 6000 + 12000 * rng.uniform();
  p.trails.push_back(sat);
  // Pushed in step with p.trails, because the two lists are matched by index.
  scene.trails.push_back(SweepObject::Satellite);
  const double along = (rng.uniform() - 0.5) * 0.3 * w;
  const Point under{sat_centre.x + along * fixed_sincos(sat_angle).cos,
                    sat_centre.y + along * fixed_sincos(sat_angle).sin};
  p.cloud_banks.push_back({{under.x - 0.08 * w, under.y},
                           {under.x + 0.08 * w, under.y},
                           sat.frames,
                           0.16 * w,
                           0.09 * h,
                           0.6,
                           600});

  // A slow faint satellite in the dark top of the frame: about 15 of 255.
  const std::uint32_t slow_frames = std::min<std::uint32_t>(8, std::max<std::uint32_t>(3, f / 4));
  const std::uint32_t slow_first = std::min(f - slow_frames, (2 * f) / 5);
  const double dash = 90 + 50 * rng.uniform();
  const double slow_angle = (rng.uniform() - 0.5) * 0.5;
  const double slow_span = dash * slow_frames * 1.1;
  const Point slow_centre{slow_span * 0.5 + (w - slow_span) * rng.uniform(),
                          h * (0.03 + 0.15 * rng.uniform())};
  Trail slow = path(slow_centre, slow_angle, dash, slow_first, slow_frames, p, 0.02 * h, 0.25 * h);
  slow.width = 3;
  slow.peak = 4000;
  p.trails.push_back(slow);
  scene.trails.push_back(SweepObject::SlowSatellite);

  // A strobing aircraft over four frames: 3-px flashes about 25 px apart,
  // 60 of 255, and its steady light at 2 to 3 of 255 between them.
  const std::uint32_t strobe_first = std::min(f - 4, (13 * f) / 20);
  const double per_frame = (330 + 90 * rng.uniform()) * reach;
  const double strobe_angle = (rng.uniform() - 0.5) * 1.0 + (rng.uniform() < 0.5 ? 0 : 3.14159);
  // The same length path() works out for 4 frames, 3 intervals and one exposure. As path() keeps
  // the length when it flattens, the flashes stay about 25 px apart: 1000 px gives 40.
  const double strobe_span = per_frame * (3 * p.interval_s + p.exposure_s) / p.exposure_s;
  const Point strobe_centre{w * 0.5 + (rng.uniform() - 0.5) * std::max(0.0, w - strobe_span) * 0.8,
                            h * 0.2 + (sky_bottom - h * 0.2) * rng.uniform()};
  const Trail strobe_path =
      path(strobe_centre, strobe_angle, per_frame, strobe_first, 4, p, 0.08 * h, sky_bottom);
  Strobe strobe;
  strobe.from = strobe_path.from;
  strobe.to = strobe_path.to;
  strobe.frames = strobe_path.frames;
  strobe.dots = static_cast<std::uint32_t>(std::lround(strobe_span / 25));
  strobe.radius = 1.5;
  strobe.peak = 15400;
  strobe.line = 640;
  p.strobes.push_back(strobe);
  scene.strobes.push_back(SweepObject::Strobe);

  p.meteors.push_back(f - 3);
  // Gets p with the trails and strobes already in it, so it has to follow them.
  p.placed_stars = stars_crossing_trails(p, 3, 30000);

  if (f >= 8) {
    p.upsets.push_back({1, 1.8, {}, 0, 0});
    const double sway = 4 + 2 * rng.uniform();
    p.upsets.push_back({3, 1, {sway * std::sqrt(reach * 1.6), 1}, 0, 0});
    // From 8 frames up, f - 2 is 6 or more and cannot meet the upsets at 1 and 3; a frame takes
    // only one upset.
    p.upsets.push_back({f - 2, 1, {}, 0.5, 1500});
  }
  if (p.ground_fraction > 0 && f >= 6) {
    p.headlights.push_back({{f - 5, f - 4}, w * (0.2 + 0.6 * rng.uniform()), 6000, 0.3 * w});
  }
}

}  // namespace

std::span<const std::string_view> sweep_horizons() noexcept { return kHorizons; }
std::span<const std::string_view> sweep_skies() noexcept { return kSkies; }
std::span<const SweepSize> sweep_sizes() noexcept { return kSizes; }

std::string_view sweep_object_name(SweepObject object) noexcept {
  switch (object) {
    case SweepObject::Satellite: return "satellite";
    case SweepObject::SlowSatellite: return "slow";
    case SweepObject::Strobe: return "strobe";
  }
  return "unknown";
}

std::optional<SweepScene> sweep_scene(SweepSize size, std::string_view horizon,
                                      std::string_view sky, std::uint64_t seed,
                                      std::uint32_t frames) {
  SweepScene scene;
  SkyParams& p = scene.sky;
  p.width = size.width;
  p.height = size.height;
  // At least 6 frames, since add_objects counts back as far as f - 5.
  p.frames = std::max<std::uint32_t>(frames == 0 ? size.frames : frames, 6);
  // The width enters the seed, so seed 1 at width 960 becomes 8879 and differs from seed 1 at
  // other widths. Horizon and sky do not enter, so strata of one size share their draws.
  p.seed = seed * 7919 + size.width;
  SplitMix rng(derive_key(p.seed, kSweepSalt ^ 1));
  p.pole = Point{p.width * (0.3 + 0.4 * rng.uniform()), p.height * (-0.5 + 0.75 * rng.uniform())};
  p.edge_motion_px = 3 + 4 * rng.uniform();
  if (!set_horizon(p, horizon) || !set_sky(p, sky)) return std::nullopt;
  scene.stratum = std::to_string(size.width) + "x" + std::to_string(size.height) + "/" +
                  std::string(horizon) + "/" + std::string(sky);
  scene.name = scene.stratum + "/s" + std::to_string(seed);
  // Where the horizon's highest point lies, drawn without the objects.
  auto bare = SkyModel::make(p);
  if (!bare) return std::nullopt;
  // Keeps objects 3% of the height above the ground's top and no lower than 85% down: at height
  // 1000, a top at 800 gives 770 and one at 900 gives 850.
  add_objects(scene, p.seed, std::min(0.85 * p.height, bare->truth().ground_top - 0.03 * p.height));
  return scene;
}

SkyParams sweep_clean(const SkyParams& params) {
  SkyParams clean = params;
  // Saved before and put back after without_trails, so the meteors stay whatever it does to them.
  std::vector<std::uint32_t> meteors = params.meteors;
  clean = without_trails(std::move(clean));
  clean.meteors = std::move(meteors);
  return clean;
}

}  // namespace lumivane::tools::skygen
