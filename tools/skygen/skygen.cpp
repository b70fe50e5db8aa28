/*
 * Turns a SkyParams description into a repeatable series of synthetic night-sky frames and a
 * record of what was drawn in them. SkyModel::make checks the parameters, then ModelBuilder fills
 * one model in a fixed order: stars, ground outline, moving objects, static lights, hot pixels,
 * frame conditions. Rendering reads that model without changing it: a FrameRenderer plans one
 * frame in its constructor and then computes rows independently, so they can be split over
 * threads. Random values come from keys derived from the seed, and drawn objects and their truth
 * share the same narrowed coordinates. Changing the order of build steps or random draws changes
 * the series a seed gives.
 */
#include "tools/skygen/skygen.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "tools/skygen/fixed_math.hpp"

namespace lumivane::tools::skygen {
namespace {

// One salt per random stream, so that a change in one part of the scene never
// shifts the draws of another.
constexpr std::uint64_t kStarSalt = 0x7374617273ull;
constexpr std::uint64_t kGroundSalt = 0x67726f756e64ull;
constexpr std::uint64_t kTreeSalt = 0x7472656573ull;
constexpr std::uint64_t kMeteorSalt = 0x6d6574656f72ull;
constexpr std::uint64_t kHotSalt = 0x686f74ull;
constexpr std::uint64_t kFlickerSalt = 0x666c69636b6572ull;
constexpr std::uint64_t kNoiseSalt = 0x6e6f697365ull;
constexpr std::uint64_t kDarkSalt = 0x6461726bull;
constexpr std::uint64_t kHillTreeSalt = 0x68696c6cull;
constexpr std::uint64_t kSwaySalt = 0x73776179ull;
constexpr std::uint64_t kBuildingSalt = 0x6275696c64ull;
constexpr std::uint64_t kMilkySalt = 0x6d696c6b79ull;
constexpr std::uint64_t kCloudSalt = 0x636c6f7564ull;

constexpr std::uint32_t kMaxSide = 65500;  // what every writer, JPEG included, accepts
// Six bytes per pixel make this 715827882 pixels. The side limit alone would not hold it, since
// 65500 × 65500 is about 4.29 billion pixels.
constexpr std::uint64_t kMaxPixels = (std::uint64_t{4} << 30) / 6;  // 4 GiB of 16-bit RGB
constexpr std::uint32_t kMaxFrames = 100000;
// Capsules and discs narrow their coordinates to float, which still tells whole pixels apart at
// 1e7; that ends above 2^24, about 16.8 million.
constexpr double kMaxCoord = 1e7;
constexpr double kMaxStarPeak = 120000;  // the brightest stars saturate
constexpr double kMinStarRadius = 1.8;
constexpr double kMaxStarRadius = 4.5;
constexpr std::uint64_t kMaxStars = 2000000;
constexpr double kBlurStepPx = 0.35;  // spacing of the motion-blur samples at the far corner
constexpr std::uint32_t kBand = 16;   // rows per bucket of star traces

// Brightness and noise constants in 16-bit sample units. A channel's noise variance is read_sigma²
// + shot_gain × signal, before noise_scale is applied in finish_row.
struct Levels {
  double sky_top;  // sample units at the top row, before the colour tint
  double sky_bottom;
  double ground;
  double read_sigma;
  double shot_gain;    // variance per sample unit of signal
  double correlation;  // share of the noise common to the three channels
  bool eight_bit;
};

// The braces fill Levels by position, so their order must follow its fields. With the first set a
// signal of 5000 has variance 90000 + 10000 and a sigma of about 316; with the second, a signal of
// 1800 has variance 900 + 900 and a sigma of about 42.
Levels preset_levels(NoisePreset preset) {
  if (preset == NoisePreset::Jpeg) return {5000, 9000, 1300, 300, 2.0, 0.75, true};
  return {1800, 3500, 500, 30, 0.5, 0.0, false};
}

// The preset's levels with the sky's own level, when set; the ground stays
// darker than a darker sky.
Levels sky_levels(const SkyParams& p) {
  Levels l = preset_levels(p.noise);
  if (!p.sky_level) return l;
  // Needs the preset's own sky_top, so it must run before the next line replaces it. With the raw
  // preset a top of 900 halves the ground from 500 to 250, while a top of 3600 leaves it at 500.
  l.ground *= std::min(1.0, p.sky_level->top / l.sky_top);
  l.sky_top = p.sky_level->top;
  l.sky_bottom = p.sky_level->bottom;
  return l;
}

// Smooth noise in 0..1 over the plane, one lattice value per whole (x, y),
// eased between them: the mottling of the Milky Way and of clouds.
double lattice(std::uint64_t key, double x, double y) {
  // Floor, not a plain cast, keeps tx and ty in 0..1 left of and above the origin too: x = -0.25
  // gives cell -1 and tx = 0.75.
  const auto ix = static_cast<std::int64_t>(std::floor(x));
  const auto iy = static_cast<std::int64_t>(std::floor(y));
  const double tx = x - static_cast<double>(ix);
  const double ty = y - static_cast<double>(iy);
  const auto at = [&](std::int64_t i, std::int64_t j) {
    // Negative indices wrap to large unsigned values, which still gives each lattice point one
    // repeatable key. The top 53 bits, scaled by 2^-53, become a value from 0 up to but not
    // including 1.
    const std::uint64_t k =
        derive_key(derive_key(key, static_cast<std::uint64_t>(i)), static_cast<std::uint64_t>(j));
    return static_cast<double>(k >> 11) * 0x1.0p-53;
  };
  // The easing 3t² − 2t³ has zero slope at both ends, so no crease shows along the lattice lines.
  // At t = 0.25 it gives about 0.156.
  const double sx = tx * tx * (3 - 2 * tx);
  const double sy = ty * ty * (3 - 2 * ty);
  const double top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * sx;
  const double bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * sx;
  return top + (bottom - top) * sy;
}

Point lerp(Point a, Point b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

// Where a cloud bank's centre is in `frame` (inside its span).
Point cloud_centre(const CloudBank& b, std::uint32_t frame) {
  // The unsigned differences rely on the frame lying inside the span. A bank over one frame has no
  // span to divide by and stays at its start; over frames 2-6, frame 3 gives t = 0.25.
  const double span = static_cast<double>(b.frames.last - b.frames.first);
  const double t = span > 0 ? static_cast<double>(frame - b.frames.first) / span : 0;
  return lerp(b.from, b.to, t);
}

double distance(Point a, Point b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Counter-clockwise as displayed (y grows downwards).
Point rotate(Point v, SinCos r) { return {v.x * r.cos + v.y * r.sin, -v.x * r.sin + v.y * r.cos}; }

std::string number_text(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

bool in_range(double v, double lo, double hi) { return v >= lo && v <= hi; }  // false for NaN

// Collects the first parameter fault, phrased for the person who set it.
class Checker {
 public:
  // Once a fault is stored, later checks leave it alone, so the order of calls in check_params
  // decides which fault gets reported.
  void range(double v, double lo, double hi, const std::string& what) {
    if (!error_.empty() || in_range(v, lo, hi)) return;
    error_ = what + " must be between " + number_text(lo) + " and " + number_text(hi) + " (got " +
             number_text(v) + ")";
  }
  // Written as the negation of the accepted case, so a NaN, which fails both comparisons, ends up
  // as a fault too.
  void positive(double v, double hi, const std::string& what) {
    if (!error_.empty() || (v > 0 && v <= hi)) return;
    error_ =
        what + " must be above 0 and at most " + number_text(hi) + " (got " + number_text(v) + ")";
  }
  void point(Point p, const std::string& what) {
    range(p.x, -kMaxCoord, kMaxCoord, what + " x");
    range(p.y, -kMaxCoord, kMaxCoord, what + " y");
  }
  // Both ends of a span are inclusive. Passing this check is what lets the builder compute last −
  // first + 1 without wrapping and index the per-frame lists without further tests.
  void span(FrameSpan s, std::uint32_t frames, const std::string& what) {
    if (!error_.empty() || (s.first <= s.last && s.last < frames)) return;
    error_ = what + ": frames " + std::to_string(s.first) + "-" + std::to_string(s.last) +
             " do not lie inside the series of " + std::to_string(frames) + " frames";
  }
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

// Returns the first fault's text, or an empty string when the parameters can be built. The builder
// and renderer divide by many of these values and index by these frames without checking again, so
// a new parameter needs its limits here.
std::string check_params(const SkyParams& p) {
  Checker c;
  if (p.width == 0 || p.height == 0 || p.width > kMaxSide || p.height > kMaxSide) {
    c.fail("width and height must be between 1 and " + std::to_string(kMaxSide));
  } else if (std::uint64_t{p.width} * p.height > kMaxPixels) {
    c.fail("the frame is too large: at most " + std::to_string(kMaxPixels) + " pixels");
  }
  // At least one frame is required because star_region computes frames − 1 in unsigned arithmetic.
  c.range(p.frames, 1, kMaxFrames, "frames");
  if (p.pole) c.point(*p.pole, "pole");
  c.range(p.edge_motion_px, 0, 50, "motion");
  c.range(p.star_density, 0, 5000, "star density");
  c.range(p.ground_fraction, 0, 0.9, "ground");
  if (p.tree_line) {
    c.range(p.tree_line->height, 1, 1000, "tree height");
    c.range(p.tree_line->spacing, 4, 10000, "tree spacing");
    c.range(p.tree_line->clearings, 0, 1, "tree clearings");
    c.range(p.tree_line->sway, 0, 100, "tree sway");
  }
  if (p.hills) {
    c.range(p.hills->relief, 0, 5000, "hill relief");
    c.range(p.hills->trees, 0, 100000, "hill trees");
    c.range(p.hills->tree_height, 2, 1000, "hill tree height");
  }
  if (p.buildings) {
    c.range(p.buildings->count, 1, 1000, "buildings");
    c.range(p.buildings->height, 10, 5000, "building height");
    c.range(p.buildings->width, 10, 10000, "building width");
    c.range(p.buildings->lit, 0, 1, "buildings lit");
    c.range(p.buildings->blink, 0, 1, "buildings blink");
  }
  if (p.sky_level) {
    c.range(p.sky_level->top, 0, 60000, "sky level top");
    c.range(p.sky_level->bottom, 0, 60000, "sky level bottom");
  }
  for (std::size_t i = 0; i < p.glows.size(); ++i) {
    const std::string name = "sky glow " + std::to_string(i);
    c.point(p.glows[i].at, name);
    c.range(p.glows[i].peak, 0, 60000, name + " peak");
    c.positive(p.glows[i].radius, 1e6, name + " radius");
  }
  for (std::size_t i = 0; i < p.cloud_banks.size(); ++i) {
    const CloudBank& b = p.cloud_banks[i];
    const std::string name = "cloud bank " + std::to_string(i);
    c.point(b.from, name + " start");
    c.point(b.to, name + " end");
    c.span(b.frames, p.frames, name);
    c.positive(b.rx, 1e5, name + " rx");
    c.positive(b.ry, 1e5, name + " ry");
    c.range(b.dim, 0, 1, name + " dim");
    c.range(b.glow, 0, 60000, name + " glow");
  }
  for (std::size_t i = 0; i < p.headlights.size(); ++i) {
    const Headlights& h = p.headlights[i];
    const std::string name = "headlights " + std::to_string(i);
    c.span(h.frames, p.frames, name);
    if (h.x) c.range(*h.x, -kMaxCoord, kMaxCoord, name + " x");
    c.range(h.peak, 0, 60000, name + " peak");
    c.positive(h.reach, 1e6, name + " reach");
  }
  if (p.milky_way) {
    const MilkyWay& mw = *p.milky_way;
    c.point(mw.from, "milky way start");
    c.point(mw.to, "milky way end");
    // The distance between the ends is a divisor in add_milky_way_stars and sky_extra, so equal
    // ends must stop here.
    if (!(distance(mw.from, mw.to) > 0)) c.fail("the milky way needs two different ends");
    c.positive(mw.width, 1e5, "milky way width");
    c.range(mw.peak, 0, 60000, "milky way peak");
    c.range(mw.stars, 0, 20000, "milky way stars");
  }
  c.range(p.noise_scale, 0, 10, "noise scale");
  c.positive(p.exposure_s, 1e5, "exposure");
  // An interval no shorter than the exposure means exposures do not overlap, so a moment belongs
  // to one frame at most; add_strobe relies on that. With the exposure checked above as positive,
  // the interval is also a valid divisor.
  c.range(p.interval_s, p.exposure_s, 1e6, "interval");
  const std::uint64_t pixels = std::uint64_t{p.width} * p.height;
  // add_hot_pixels redraws a position until it finds a free one. With at most a quarter of the
  // frame taken, a redraw rarely repeats and the loop ends quickly; a 960 × 640 frame allows
  // 153600 such pixels. The sum is made in 64 bits so that it cannot wrap before the comparison.
  if (std::uint64_t{p.hot_pixels} + p.flicker_pixels > pixels / 4) {
    c.fail("hot and flickering pixels together may cover at most a quarter of the frame");
  }
  // The truth stores a list of lit frames for each flickering pixel, so this product bounds its
  // size.
  if (std::uint64_t{p.flicker_pixels} * p.frames > 10000000) {
    c.fail("flickering pixels times frames must stay below 10000000");
  }
  for (std::size_t i = 0; i < p.trails.size(); ++i) {
    const Trail& t = p.trails[i];
    const std::string name = "trail " + std::to_string(i);
    c.point(t.from, name + " start");
    c.point(t.to, name + " end");
    c.span(t.frames, p.frames, name);
    c.positive(t.width, 1000, name + " width");
    c.range(t.peak, 0, 1e6, name + " peak");
    c.range(t.fade, 0, 10, name + " fade");
    c.range(t.gaps, 0, 1000, name + " gaps");
    c.positive(t.gap_px, 1e5, name + " gap");
  }
  for (std::size_t i = 0; i < p.strobes.size(); ++i) {
    const Strobe& s = p.strobes[i];
    const std::string name = "strobe " + std::to_string(i);
    c.point(s.from, name + " start");
    c.point(s.to, name + " end");
    c.span(s.frames, p.frames, name);
    c.range(s.dots, 1, 100000, name + " dots");
    c.positive(s.radius, 1000, name + " radius");
    c.range(s.peak, 0, 1e6, name + " peak");
    c.range(s.line, 0, 1e6, name + " line");
    c.positive(s.line_width, 1000, name + " line width");
  }
  for (std::size_t i = 0; i < p.beacons.size(); ++i) {
    const Beacon& b = p.beacons[i];
    const std::string name = "beacon " + std::to_string(i);
    c.point(b.from, name + " start");
    c.point(b.to, name + " end");
    c.span(b.frames, p.frames, name);
    c.positive(b.radius, 1000, name + " radius");
    c.range(b.peak, 0, 1e6, name + " peak");
    // A skip of 1 would drop every flash, since any number modulo 1 equals 1 − 1. Zero means no
    // flash is skipped.
    if (b.skip == 1 || b.skip > 1000) c.fail(name + " skip must be 0 or between 2 and 1000");
  }
  for (std::size_t i = 0; i < p.static_lines.size(); ++i) {
    const StaticLine& l = p.static_lines[i];
    const std::string name = "static line " + std::to_string(i);
    c.point(l.from, name + " start");
    c.point(l.to, name + " end");
    c.positive(l.width, 1000, name + " width");
    c.range(l.peak, 0, 1e6, name + " peak");
  }
  for (std::size_t i = 0; i < p.static_lights.size(); ++i) {
    const StaticLight& l = p.static_lights[i];
    const std::string name = "static light " + std::to_string(i);
    c.point(l.at, name);
    c.positive(l.radius, 1000, name + " radius");
    c.range(l.peak, 0, 1e6, name + " peak");
    c.range(l.blink, 0, kMaxFrames, name + " blink");
  }
  for (std::size_t i = 0; i < p.meteors.size(); ++i) {
    c.span({p.meteors[i], p.meteors[i]}, p.frames, "meteor " + std::to_string(i));
  }
  c.range(p.dawn, 0, 1, "dawn");
  // One upset per frame: plan_upset would keep the last of several, while sky_brightest would add
  // up their cloud glows, and the two must agree.
  std::unordered_set<std::uint32_t> upset_frames;
  for (std::size_t i = 0; i < p.upsets.size(); ++i) {
    const FrameUpset& u = p.upsets[i];
    const std::string name = "upset " + std::to_string(i);
    c.span({u.frame, u.frame}, p.frames, name);
    // The lower limit keeps defocus away from zero; add_trace divides a star's light by its
    // square.
    c.range(u.defocus, 0.25, 8, name + " defocus");
    c.range(u.wind.x, -100, 100, name + " wind x");
    c.range(u.wind.y, -100, 100, name + " wind y");
    c.range(u.cloud, 0, 1, name + " cloud");
    c.range(u.cloud_glow, 0, 60000, name + " cloud glow");
    if (!upset_frames.insert(u.frame).second) c.fail(name + ": its frame has an upset already");
  }
  // Several bumps may share a frame, unlike upsets, because plan_upset adds them together.
  for (std::size_t i = 0; i < p.bumps.size(); ++i) {
    const Bump& b = p.bumps[i];
    const std::string name = "bump " + std::to_string(i);
    c.span({b.frame, b.frame}, p.frames, name);
    c.range(b.by.x, -10000, 10000, name + " x");
    c.range(b.by.y, -10000, 10000, name + " y");
  }
  return c.error();
}

// The time window of a moving object: from the start of its first exposure
// to the end of its last.
struct PathTiming {
  // Seconds since the start of frame 0. The duration is above zero even for a one-frame span,
  // which still lasts one exposure, so path_at can divide by it.
  double start;
  double duration;
};

}  // namespace

// Depends on the seed, pixel id and frame alone. add_hot_pixels asks it for the truth and add_hot
// for the picture, so both name the same lit frames whatever order the frames are rendered in.
bool flicker_lit(std::uint64_t seed, std::uint32_t id, std::uint32_t frame) noexcept {
  return (derive_key(derive_key(seed ^ kFlickerSalt, id), frame) >> 63) == 0;
}

// Returns sky places with the second at which a star should stand there, in the form
// add_placed_stars turns back to frame 0. A trail's stars go round its frames in turn, so
// per_trail below the frame count leaves the last frames without one.
std::vector<PlacedStar> stars_crossing_trails(const SkyParams& params, std::uint32_t per_trail,
                                              double peak) {
  std::vector<PlacedStar> out;
  for (const Trail& t : params.trails) {
    const std::uint32_t frames = t.frames.last - t.frames.first + 1;
    const double start = t.frames.first * params.interval_s;
    const double duration = (frames - 1) * params.interval_s + params.exposure_s;
    for (std::uint32_t k = 0; k < per_trail; ++k) {
      // Spread over the span's frames, each star at mid-exposure of its frame
      // and at a fresh place along that frame's stretch.
      const std::uint32_t f = t.frames.first + k % frames;
      // k / frames counts the completed rounds over the span. For frames 2-4 and five stars, k = 0
      // lands in frame 2 with share 0.5 / 2 = 0.25, and k = 3 returns to frame 2 with share 1.5 /
      // 2 = 0.75.
      const double share = (static_cast<double>(k / frames) + 0.5) /
                           std::ceil(static_cast<double>(per_trail) / frames);
      const double seconds = f * params.interval_s + params.exposure_s * share;
      // The same path parameter as the builder's timing and path_at give: 0 when the first
      // exposure starts, 1 when the last one ends. Both must change together, or the stars miss
      // the trail at their moment.
      const double s = (seconds - start) / duration;
      out.push_back({{t.from.x + (t.to.x - t.from.x) * s, t.from.y + (t.to.y - t.from.y) * s},
                     seconds,
                     peak});
    }
  }
  return out;
}

// Star positions are kept as of second 0 and turned about the pole at a constant rate. Negative
// seconds turn them back, which add_placed_stars uses.
Point SkyModel::sky_position(Point at, double seconds) const noexcept {
  const Point v{at.x - pole_.x, at.y - pole_.y};
  const Point r = rotate(v, fixed_sincos(omega_ * seconds));
  return {pole_.x + r.x, pole_.y + r.y};
}

// Builds everything a model holds, in a fixed order of random streams.
struct ModelBuilder {
  // The methods write straight into this model and read what earlier ones left there, so their
  // order in build() matters.
  SkyModel& m;

  // Distance from the pole to the farthest frame corner, with corners on the outer pixel edges,
  // half a pixel beyond the pixel centres. For 960 × 640 and the default pole at (480, 160) that
  // is about 678.8 px.
  double r_max() const {
    const SkyParams& p = m.params_;
    const double xs[2] = {-0.5, p.width - 0.5};
    const double ys[2] = {-0.5, p.height - 0.5};
    double best = 0;
    for (double x : xs) {
      for (double y : ys) best = std::max(best, distance(m.pole_, {x, y}));
    }
    // build() divides by this radius. A 1 × 1 frame with its pole at (0, 0) would otherwise give
    // only about 0.71.
    return std::max(best, 1.0);
  }

  // The frame-0 region that holds every star seen during the series: the
  // frame turned back through the series' whole rotation, as a box.
  struct Box {
    double x0, y0, x1, y1;
  };
  Box star_region(double rmax) const {
    const SkyParams& p = m.params_;
    // Room for the largest star radius plus 1.5 px, 6 px in all, so that stars centred just
    // outside the frame still reach in with their edge.
    const double margin = kMaxStarRadius + 1.5;
    const Box disc{m.pole_.x - rmax - margin, m.pole_.y - rmax - margin, m.pole_.x + rmax + margin,
                   m.pole_.y + rmax + margin};
    const double total = m.omega_ * ((p.frames - 1) * p.interval_s + p.exposure_s);
    // From a quarter turn on, the whole square around the pole is used instead of tracing the
    // corners.
    if (total >= 1.5707963267948966) return disc;
    // Steps short enough that the corner arcs bulge at most 0.5 px between them.
    const double step = std::min(0.05, std::sqrt(4.0 / rmax));
    // An arc of radius r over an angle a bulges by about r·a²/8, so a = sqrt(4 / rmax) gives the
    // 0.5 px. The added 1 keeps the division by steps below valid when the sky does not turn and
    // total is 0.
    const std::uint32_t steps = saturating_cast<std::uint32_t>(std::ceil(total / step)) + 1;
    const Point corners[4] = {{-0.5, -0.5},
                              {p.width - 0.5, -0.5},
                              {-0.5, p.height - 0.5},
                              {p.width - 0.5, p.height - 0.5}};
    Box box{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
            std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    for (std::uint32_t i = 0; i <= steps; ++i) {
      // Backwards, because star positions refer to frame 0: what shows at the frame's edge late in
      // the series started out turned back by that much. The four corners are enough, as a turned
      // rectangle's extremes lie at its corners.
      const SinCos back = fixed_sincos(-total * i / steps);
      for (Point c : corners) {
        const Point r = rotate({c.x - m.pole_.x, c.y - m.pole_.y}, back);
        box.x0 = std::min(box.x0, m.pole_.x + r.x);
        box.y0 = std::min(box.y0, m.pole_.y + r.y);
        box.x1 = std::max(box.x1, m.pole_.x + r.x);
        box.y1 = std::max(box.y1, m.pole_.y + r.y);
      }
    }
    // Cutting the box to the disc's square drops area that can never turn into view, and with it
    // stars that would be drawn for nothing.
    return {std::max(box.x0 - margin, disc.x0), std::max(box.y0 - margin, disc.y0),
            std::min(box.x1 + margin, disc.x1), std::min(box.y1 + margin, disc.y1)};
  }

  // Returns an error text, or an empty string on success. The count depends on the swept area, not
  // just the frame, so it can be checked only after the rotation rate is known.
  std::string build_stars(double rmax) {
    const SkyParams& p = m.params_;
    const Box box = star_region(rmax);
    const double area = (box.x1 - box.x0) * (box.y1 - box.y0);
    // Density is stars per million pixels of the swept box. With no motion a 960 × 640 frame gives
    // a box of 972 × 652 = 633744 px, so a density of 1000 makes 634 stars before the disc test
    // below.
    const std::uint64_t count = round_half_up<std::uint64_t>(p.star_density * area / 1e6);
    if (count > kMaxStars) {
      return "the sky swept by the series needs " + std::to_string(count) + " stars (at most " +
             std::to_string(kMaxStars) +
             "): lower the star density, the motion or the number of frames";
    }
    SplitMix rng(derive_key(p.seed, kStarSalt));
    const double reach = rmax + kMaxStarRadius + 1.5;
    for (std::uint64_t i = 0; i < count; ++i) {
      // Braces evaluate from left to right, so x takes its random draw before y. Parentheses would
      // leave that order to the compiler and could change the sky.
      const Point at{box.x0 + rng.uniform() * (box.x1 - box.x0),
                     box.y0 + rng.uniform() * (box.y1 - box.y0)};
      const double u = rng.uniform();
      const double tint = rng.uniform();
      // Tested after all four draws, so a rejected star uses up as many as a kept one and the
      // position of each star's draws depends on its index alone.
      if (distance(at, m.pole_) > reach) continue;  // never turns into view
      Star s;
      s.at = at;
      // Many faint stars, few bright ones.
      s.peak = kMaxStarPeak * (u * u * u * u * u);
      // Peak sets the radius, so bright stars are also wider. For u = 0.5 the peak is 120000 / 32
      // = 3750 and the radius 1.8 + 2.7 × sqrt(1/32), about 2.28 px.
      s.radius =
          kMinStarRadius + (kMaxStarRadius - kMinStarRadius) * std::sqrt(s.peak / kMaxStarPeak);
      // Blue-white through white to yellow-orange; R − max(G, B) stays far
      // below what the program takes for a red beacon.
      if (tint < 0.5) {
        const double t = tint * 2;
        s.r = static_cast<float>(0.80 + 0.20 * t);
        s.g = static_cast<float>(0.90 + 0.10 * t);
        s.b = 1.0f;
      } else {
        // Both branches meet at pure white for tint = 0.5. At the warm end the colour is (1.0,
        // 0.88, 0.72), so red exceeds the larger of the others by at most 0.12 of the peak.
        const double t = tint * 2 - 1;
        s.r = 1.0f;
        s.g = static_cast<float>(1.0 - 0.12 * t);
        s.b = static_cast<float>(1.0 - 0.28 * t);
      }
      m.stars_.push_back(s);
    }
    // Placed stars go in before the Milky Way's, so they count towards the limit checked there.
    add_placed_stars();
    return add_milky_way_stars();
  }

  // Many faint stars scattered over the band, thickest along its middle.
  std::string add_milky_way_stars() {
    const SkyParams& p = m.params_;
    if (!p.milky_way || p.milky_way->stars <= 0) return {};
    const MilkyWay& mw = *p.milky_way;
    const double length = distance(mw.from, mw.to);
    // The band's own density, per million pixels of length × width: 1000 px by 300 px at 5000
    // stars gives 1500. The sum check that follows includes the stars already in the sky.
    const std::uint64_t count = round_half_up<std::uint64_t>(mw.stars * length * mw.width / 1e6);
    if (count + m.stars_.size() > kMaxStars) {
      return "the milky way needs " + std::to_string(count) + " stars more than the " +
             std::to_string(kMaxStars) + " a sky may hold: lower its stars or width";
    }
    const Point u{(mw.to.x - mw.from.x) / length, (mw.to.y - mw.from.y) / length};
    SplitMix rng(derive_key(p.seed, kMilkySalt));
    for (std::uint64_t i = 0; i < count; ++i) {
      const double along = rng.uniform() * length;
      // The sum of two uniform draws peaks at 1 and thins out evenly to 0 and 2. Shifted and
      // scaled, it spans half the width to either side with most stars near the middle line.
      const double across = (rng.uniform() + rng.uniform() - 1) * 0.5 * mw.width;
      const double v = rng.uniform();
      Star s;
      // (−u.y, u.x) is the band's unit direction turned by a right angle, so `across` moves a star
      // sideways from the middle line. The result is a frame-0 position that turns with the other
      // stars.
      s.at = {mw.from.x + u.x * along - u.y * across, mw.from.y + u.y * along + u.x * across};
      // The cube favours faint stars within 2500 to 11500: v = 0.5 gives 3625.
      s.peak = 2500 + 9000 * v * v * v;
      s.radius =
          kMinStarRadius + (kMaxStarRadius - kMinStarRadius) * std::sqrt(s.peak / kMaxStarPeak);
      m.stars_.push_back(s);
    }
    return {};
  }

  void add_placed_stars() {
    for (const PlacedStar& placed : m.params_.placed_stars) {
      Star s;
      // Turned back by the given seconds, so the sky's later rotation brings the star to the
      // requested place at exactly that time.
      s.at = m.sky_position(placed.at, -placed.seconds);
      s.peak = placed.peak;
      // The cap holds the radius at 4.5 px for peaks above 120000; the peak itself is kept as
      // given.
      s.radius = kMinStarRadius + (kMaxStarRadius - kMinStarRadius) *
                                      std::sqrt(std::min(placed.peak, kMaxStarPeak) / kMaxStarPeak);
      m.stars_.push_back(s);
    }
  }

  // A jagged horizon: coarse hills with a finer ragged edge (trees, rocks).
  void build_horizon() {
    const SkyParams& p = m.params_;
    // Each column holds the row where its ground begins. The largest float means no ground at all:
    // the cover computed in blend_ground then clamps to 0 in every row, so rendering needs no
    // special case.
    m.horizon_.assign(p.width, std::numeric_limits<float>::max());
    m.truth_.ground_top = p.height;
    if (p.ground_fraction <= 0) return;
    SplitMix rng(derive_key(p.seed, kGroundSalt));
    // The whole height range of the coarse hills, half above and half below the base line. Without
    // hill settings, a ground of 0.2 on 640 rows gives about 90 px, or 45 px either way.
    const double relief = p.hills ? p.hills->relief : 0.7 * p.ground_fraction * p.height;
    constexpr std::uint32_t kCoarse = 12;
    constexpr std::uint32_t kFineStep = 6;
    std::vector<double> coarse(kCoarse + 1);
    for (double& c : coarse) c = (rng.uniform() - 0.5) * relief;
    // Two spare entries, because the last column reads fine[fi + 1] and that index can be one past
    // width / 6.
    std::vector<double> fine(p.width / kFineStep + 2);
    for (double& f : fine) f = (rng.uniform() - 0.5) * 3.0;
    const double base = p.height * (1.0 - p.ground_fraction);
    double top = p.height;
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const double cx = p.width > 1 ? static_cast<double>(x) * kCoarse / (p.width - 1) : 0;
      // The last column maps to exactly 12, which would read one past the end at ci + 1. Capped,
      // it uses piece 11 with ct = 1, which is the final coarse value.
      const std::uint32_t ci =
          std::min<std::uint32_t>(saturating_cast<std::uint32_t>(cx), kCoarse - 1);
      const double ct = cx - ci;
      const std::uint32_t fi = x / kFineStep;
      const double ft = static_cast<double>(x % kFineStep) / kFineStep;
      const double h = base + coarse[ci] + (coarse[ci + 1] - coarse[ci]) * ct + fine[fi] +
                       (fine[fi + 1] - fine[fi]) * ft;
      // Row 1 is the highest the ground may reach, so the top row stays sky. A value equal to the
      // height leaves its column without ground.
      const double clamped = std::clamp(h, 1.0, static_cast<double>(p.height));
      m.horizon_[x] = static_cast<float>(clamped);
      top = std::min(top, clamped);
    }
    m.truth_.ground_top = top;
    if (p.hills) plant_hill_trees();
  }

  // Small round-crowned trees on a trunk, standing here and there on the hills.
  void plant_hill_trees() {
    const SkyParams& p = m.params_;
    SplitMix rng(derive_key(p.seed, kHillTreeSalt));
    // A copy of the bare hills, so each tree stands on the ground and not on the crown of one
    // planted before it.
    std::vector<float> ground = m.horizon_;
    for (std::uint32_t i = 0; i < p.hills->trees; ++i) {
      const double cx = rng.uniform() * p.width;
      const double h = p.hills->tree_height * (0.5 + 0.5 * rng.uniform());
      const double r = h * (0.3 + 0.15 * rng.uniform());
      const auto foot = std::clamp<std::int64_t>(static_cast<std::int64_t>(cx), 0, p.width - 1);
      const double base = ground[static_cast<std::size_t>(foot)];
      const auto lo = static_cast<std::int64_t>(std::floor(cx - r));
      const auto hi = static_cast<std::int64_t>(std::ceil(cx + r));
      for (std::int64_t x = std::max<std::int64_t>(lo, 0);
           x <= std::min<std::int64_t>(hi, std::int64_t{p.width} - 1); ++x) {
        const double dx = static_cast<double>(x) - cx;
        double rise = std::abs(dx) <= 1 ? h - r : 0;  // the trunk
        // The upper half of a circle of radius r whose top is h above the foot. With h = 20 and r
        // = 7 the crown rises 20 px in the middle and about 16.6 px at 6 px to the side. A column
        // has one ground row, so what lies under the crown is filled as well.
        if (std::abs(dx) < r) rise = h - r + std::sqrt(r * r - dx * dx);
        const auto top = static_cast<float>(std::max(1.0, base - rise));
        m.horizon_[static_cast<std::size_t>(x)] =
            std::min(m.horizon_[static_cast<std::size_t>(x)], top);
      }
    }
    for (float h : m.horizon_) m.truth_.ground_top = std::min<double>(m.truth_.ground_top, h);
  }

  // Conifers on the horizon: each a narrow spire whose branches stick out
  // in ragged tiers, some close together, some with sky between them. The
  // ground covers whatever lies below the highest tree at a column.
  void raise_tree_line() {
    const SkyParams& p = m.params_;
    if (!p.tree_line || p.ground_fraction <= 0) return;
    const TreeLine& t = *p.tree_line;
    SplitMix rng(derive_key(p.seed, kTreeSalt));
    std::vector<float> rise(p.width, 0.0f);
    // lean_trees builds its own outline for each frame from the ground without these trees, so the
    // outline must be saved before the loop at the end raises it.
    if (t.sway > 0) m.bare_horizon_ = m.horizon_;
    // Gaps run from 0.5 to 1.5 times the spacing. A clearing skips a tree through `continue`,
    // which still performs this step and its draw, so the walk goes on past it.
    for (double cx = rng.uniform() * t.spacing; cx < p.width;
         cx += t.spacing * (0.5 + rng.uniform())) {
      if (rng.uniform() < t.clearings) continue;
      const double h = t.height * (0.35 + 0.65 * rng.uniform());
      const double half = h * (0.12 + 0.12 * rng.uniform());
      const double tier = 4 + 4 * rng.uniform();
      const auto lo = static_cast<std::int64_t>(std::floor(cx - half));
      const auto hi = static_cast<std::int64_t>(std::ceil(cx + half));
      SkyModel::TreeShape shape;
      shape.x0 = std::max<std::int64_t>(lo, 0);
      shape.height = h;
      for (std::int64_t x = std::max<std::int64_t>(lo, 0);
           x <= std::min<std::int64_t>(hi, std::int64_t{p.width} - 1); ++x) {
        const double off = std::abs(static_cast<double>(x) - cx) / half;
        // A zero goes in before the width test, so that entry k keeps standing for column x0 + k
        // even where the tree has no branch; lean_trees depends on that.
        if (t.sway > 0) shape.rise.push_back(0.0f);
        if (off > 1) continue;
        // The crown narrows upwards; tiers of branches notch its outline.
        const double crown = h * (1 - off);
        // The notch grows from nothing at the stem to 0.8 tier at the rim, before its random
        // factor of 0.5 to 1. For a 100 px tree halfway out, the crown is 50 px and a tier of 6
        // cuts 1.2 to 2.4 px.
        const double notch = tier * (off * 0.8) * (0.5 + 0.5 * rng.uniform());
        const auto r = static_cast<float>(std::max(0.0, crown - notch));
        rise[static_cast<std::size_t>(x)] = std::max(rise[static_cast<std::size_t>(x)], r);
        if (t.sway > 0) shape.rise.back() = r;
      }
      if (t.sway > 0 && !shape.rise.empty()) m.swaying_.push_back(std::move(shape));
    }
    double top = m.truth_.ground_top;
    for (std::uint32_t x = 0; x < p.width; ++x) {
      // Trees push the ground upwards, which means towards smaller row numbers, again no higher
      // than row 1.
      const float h = std::max(1.0f, m.horizon_[x] - rise[x]);
      m.horizon_[x] = h;
      top = std::min(top, static_cast<double>(h));
    }
    m.truth_.ground_top = top;
  }

  // Flat-roofed blocks on the horizon with rows of windows on their faces,
  // some lit, a few of those blinking.
  void raise_buildings() {
    const SkyParams& p = m.params_;
    if (!p.buildings || p.ground_fraction <= 0) return;
    const Buildings& b = *p.buildings;
    SplitMix rng(derive_key(p.seed, kBuildingSalt));
    // One block per equal slot of the width, its centre between 0.2 and 0.8 of the slot. With 960
    // px and 8 blocks the third one's centre lies between 264 and 336. Wide blocks may overlap
    // their neighbours.
    const double slot = static_cast<double>(p.width) / b.count;
    for (std::uint32_t i = 0; i < b.count; ++i) {
      const double cx = slot * (i + 0.2 + 0.6 * rng.uniform());
      const double w = b.width * (0.6 + 0.8 * rng.uniform());
      const double h = b.height * (0.5 + 0.5 * rng.uniform());
      const auto x0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(cx - w / 2)));
      const auto x1 =
          std::min<std::int64_t>(p.width - 1, static_cast<std::int64_t>(std::ceil(cx + w / 2)));
      if (x0 > x1) continue;
      // It stands on the lowest ground it covers.
      double base = 0;
      for (std::int64_t x = x0; x <= x1; ++x) {
        // Rows grow downwards, so the largest row is the lowest ground. Standing there, the block
        // leaves no sky showing under its walls on a slope.
        base = std::max<double>(base, m.horizon_[static_cast<std::size_t>(x)]);
      }
      const double roof = std::max(1.0, base - h);
      for (std::int64_t x = x0; x <= x1; ++x) {
        float& top = m.horizon_[static_cast<std::size_t>(x)];
        top = std::min(top, static_cast<float>(roof));
        if (m.bare_horizon_.empty()) continue;  // no swaying trees
        // The outline without trees needs the block too. Frames with swaying trees are drawn from
        // this copy, and the buildings would vanish from them otherwise.
        float& bare = m.bare_horizon_[static_cast<std::size_t>(x)];
        bare = std::min(bare, static_cast<float>(roof));
      }
      for (double y = roof + 8; y < base - 6; y += 12) {
        for (double x = static_cast<double>(x0) + 6; x < static_cast<double>(x1) - 5; x += 10) {
          // All three draws are made for every window before any is judged, so changing the lit or
          // blinking share keeps the other windows' draws in place.
          const double lit = rng.uniform();
          const double blinks = rng.uniform();
          const double period = rng.uniform();
          if (lit >= b.lit) continue;
          StaticLight l;
          l.at = {x, y};
          l.radius = 2.5;
          l.peak = 14000;
          // The draw is below 1, so the period comes out as 2, 3, 4 or 5 frames; add_statics keeps
          // the window lit for that many frames and then dark for as many.
          if (blinks < b.blink) l.blink = 2 + static_cast<std::uint32_t>(period * 4);
          m.windows_.push_back(l);
        }
      }
      m.truth_.ground_top = std::min(m.truth_.ground_top, roof);
    }
  }

  PathTiming timing(FrameSpan span) const {
    const double start = span.first * m.params_.interval_s;
    return {start, span.last * m.params_.interval_s + m.params_.exposure_s - start};
  }
  // Share of the whole path covered at a given second. With an interval of 10, an exposure of 8
  // and frames 2-4, the path runs from second 20 to 48, and frame 3 covers about 0.357 to 0.643.
  // The stretch between exposures is travelled but not drawn.
  double path_at(const PathTiming& t, double seconds) const {
    return (seconds - t.start) / t.duration;
  }

  // A linear trail's brightness factor at path parameter s, as the renderer
  // computes it (in single precision).
  static double fade_at(double fade, float s) {
    // The fade is the factor reached at the path's end: 1 keeps the trail even, and 0.5 gives 0.75
    // halfway.
    const float f = static_cast<float>(fade);
    return 1.0f + (f - 1.0f) * s;
  }

  // The one place where a capsule's values narrow from double to float. Truth entries copy the
  // coordinates from the returned capsule, so they name exactly what is drawn. s1 and s2 are path
  // parameters at the two ends; callers set fade or profile afterwards if needed.
  static Capsule capsule(Point a, Point b, double half_width, double s1, double s2, double rgb[3]) {
    Capsule c;
    c.x1 = static_cast<float>(a.x);
    c.y1 = static_cast<float>(a.y);
    c.x2 = static_cast<float>(b.x);
    c.y2 = static_cast<float>(b.y);
    c.half_width = static_cast<float>(half_width);
    c.s1 = static_cast<float>(s1);
    c.s2 = static_cast<float>(s2);
    c.r = static_cast<float>(rgb[0]);
    c.g = static_cast<float>(rgb[1]);
    c.b = static_cast<float>(rgb[2]);
    return c;
  }
  static Disc disc(Point at, double radius, double rgb[3]) {
    return {static_cast<float>(at.x),   static_cast<float>(at.y),   static_cast<float>(radius),
            static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2])};
  }

  // Draws one trail as a separate set of capsules per frame and records the same pieces as truth.
  // The index ties the truth back to its entry in the parameters.
  void add_trail(std::uint32_t index, const Trail& t) {
    const double length = distance(t.from, t.to);
    const PathTiming tm = timing(t.frames);
    double white[3] = {t.peak, t.peak, t.peak};
    for (std::uint32_t f = t.frames.first; f <= t.frames.last; ++f) {
      const double s0 = path_at(tm, f * m.params_.interval_s);
      const double s1 = path_at(tm, f * m.params_.interval_s + m.params_.exposure_s);
      // The exposure's stretch of the path, minus the gaps.
      std::vector<std::pair<double, double>> pieces;
      double cur = s0;
      for (std::uint32_t g = 0; g < t.gaps && length > 0; ++g) {
        // Gaps sit evenly along the whole path, not along each exposure, so one gap may be cut by
        // a frame's edge. One 40 px gap on an 800 px trail removes 0.475 to 0.525.
        const double centre = static_cast<double>(g + 1) / (t.gaps + 1);
        const double half = t.gap_px * 0.5 / length;
        if (centre + half <= cur) continue;
        if (centre - half >= s1) break;
        if (centre - half > cur) pieces.emplace_back(cur, centre - half);
        // `cur` is the end of what has been handled so far. Taking the maximum lets overlapping
        // gaps merge without ever stepping back, and the rising centres make the early break above
        // valid.
        cur = std::max(cur, centre + half);
      }
      if (cur < s1) pieces.emplace_back(cur, s1);
      for (const auto& [a, b] : pieces) {
        // Dropped from picture and truth alike, so the truth lists no piece that was not drawn. A
        // trail whose two ends coincide has no length and disappears here entirely.
        if ((b - a) * length < 1.0) continue;  // too short to be a trail
        Capsule c =
            capsule(lerp(t.from, t.to, a), lerp(t.from, t.to, b), t.width * 0.5, a, b, white);
        // a and b are shares of the whole path, so the fade runs on smoothly across gaps and
        // frames.
        c.fade = static_cast<float>(t.fade);
        m.moving_capsules_[f].push_back(c);
        m.truth_.frames[f].segments.push_back({ObjectKind::Trail, index, c.x1, c.y1, c.x2, c.y2,
                                               t.width, false, t.peak * fade_at(t.fade, c.s1),
                                               t.peak * fade_at(t.fade, c.s2)});
      }
    }
  }

  void add_strobe(std::uint32_t index, const Strobe& s) {
    const PathTiming tm = timing(s.frames);
    const SkyParams& p = m.params_;
    double white[3] = {s.peak, s.peak, s.peak};
    std::vector<std::vector<Point>> dots(s.frames.last - s.frames.first + 1);
    for (std::uint32_t i = 0; i < s.dots; ++i) {
      // Flashes sit in the middle of equal shares of the path, so none falls exactly on an end.
      const double along = (i + 0.5) / s.dots;
      const double when = tm.start + along * tm.duration;
      // A flash's time decides its frame. With an interval of 10, an exposure of 8 and frames 2-4,
      // a flash at 0.5 falls at second 34, 4 s into frame 3, and is kept; one at 0.32 falls 8.96 s
      // into frame 2, after the shutter closed, and is lost.
      const std::uint32_t f = saturating_cast<std::uint32_t>(std::floor(when / p.interval_s));
      if (f < s.frames.first || f > s.frames.last) continue;
      if (when - f * p.interval_s > p.exposure_s) continue;  // between exposures
      dots[f - s.frames.first].push_back(lerp(s.from, s.to, along));
    }
    for (std::uint32_t k = 0; k < dots.size(); ++k) {
      const std::vector<Point>& in_frame = dots[k];
      FrameTruth& truth = m.truth_.frames[s.frames.first + k];
      for (Point d : in_frame) {
        const Disc disc_ = disc(d, s.radius, white);
        m.moving_discs_[s.frames.first + k].push_back(disc_);
        truth.points.push_back({ObjectKind::Strobe, index, disc_.x, disc_.y, s.radius});
      }
      // A chain needs two dots to have a direction. A frame with a single flash gets its point and
      // no flash segment.
      if (in_frame.size() >= 2) {
        const Disc a = disc(in_frame.front(), s.radius, white);
        const Disc b = disc(in_frame.back(), s.radius, white);
        truth.segments.push_back(
            {ObjectKind::Strobe, index, a.x, a.y, b.x, b.y, 2 * s.radius, true, s.peak, s.peak});
      }
    }
    if (s.line <= 0) return;
    // The steady light between the flashes, over each exposure's stretch.
    double faint[3] = {s.line, s.line, s.line};
    for (std::uint32_t f = s.frames.first; f <= s.frames.last; ++f) {
      const double a = path_at(tm, f * p.interval_s);
      const double b = path_at(tm, f * p.interval_s + p.exposure_s);
      const Capsule c =
          capsule(lerp(s.from, s.to, a), lerp(s.from, s.to, b), s.line_width * 0.5, a, b, faint);
      m.moving_capsules_[f].push_back(c);
      m.truth_.frames[f].segments.push_back(
          {ObjectKind::Strobe, index, c.x1, c.y1, c.x2, c.y2, s.line_width, false, s.line, s.line});
    }
  }

  void add_beacon(std::uint32_t index, const Beacon& b) {
    const PathTiming tm = timing(b.frames);
    // Green and blue stay below a tenth of red, which makes the light strongly red.
    double red[3] = {b.peak, 0.08 * b.peak, 0.06 * b.peak};
    for (std::uint32_t f = b.frames.first; f <= b.frames.last; ++f) {
      // Leaves out the last of every `skip` frames, counted from the beacon's first. With frames
      // 1-8 and a skip of 3, frames 3 and 6 stay without a flash and without a truth point.
      if (b.skip > 0 && (f - b.frames.first) % b.skip == b.skip - 1) continue;
      // One flash per frame, placed where the path stands at mid-exposure.
      const double s = path_at(tm, f * m.params_.interval_s + m.params_.exposure_s * 0.5);
      const Disc d = disc(lerp(b.from, b.to, s), b.radius, red);
      m.moving_discs_[f].push_back(d);
      m.truth_.frames[f].points.push_back({ObjectKind::Beacon, index, d.x, d.y, b.radius});
    }
  }

  void add_meteor(std::uint32_t index, std::uint32_t frame) {
    const SkyParams& p = m.params_;
    // Each meteor has its own stream, so adding another to the list leaves the earlier ones as
    // they were.
    SplitMix rng(derive_key(derive_key(p.seed, kMeteorSalt), index));
    // Uses the highest ground found, so trees and buildings must already be standing. The 4 px
    // keep the meteor clear of the outline.
    const double sky_bottom = std::max(2.0, m.truth_.ground_top - 4);
    const Point start{
        p.width * (0.1 + 0.8 * rng.uniform()),
        p.height * 0.05 + rng.uniform() * std::max(0.0, sky_bottom * 0.6 - p.height * 0.05)};
    const SinCos dir = fixed_sincos(6.283185307179586 * rng.uniform());
    double length = std::min(p.width, p.height) * (0.15 + 0.2 * rng.uniform());
    // Shorten it until its end stays inside the sky.
    const double lo_x = 2;
    const double hi_x = std::max(2.0, p.width - 3.0);
    // Each limit is the distance to one border along the direction. From x = 900 with cos = 0.5
    // and a border at 957, at most 114 px fit. For negative components both terms are negative, so
    // the quotient is positive again.
    if (dir.cos > 0) length = std::min(length, (hi_x - start.x) / dir.cos);
    if (dir.cos < 0) length = std::min(length, (lo_x - start.x) / dir.cos);
    if (dir.sin > 0) length = std::min(length, (sky_bottom - start.y) / dir.sin);
    if (dir.sin < 0) length = std::min(length, (2.0 - start.y) / dir.sin);
    // In a very small frame the start can already lie beyond a border, which gives a negative
    // length; the meteor then shrinks to a spot.
    length = std::max(length, 0.0);
    const Point end{start.x + dir.cos * length, start.y + dir.sin * length};
    constexpr double kWidth = 6;
    double colour[3] = {0.85 * 50000, 50000, 0.92 * 50000};
    Capsule c = capsule(start, end, kWidth * 0.5, 0, 1, colour);
    c.profile = Capsule::Profile::Meteor;
    m.moving_capsules_[frame].push_back(c);
    // The meteor profile gives its ends a quarter of the middle's light.
    const double end_peak = 0.25 * colour[1];
    m.truth_.frames[frame].segments.push_back(
        {ObjectKind::Meteor, index, c.x1, c.y1, c.x2, c.y2, kWidth, false, end_peak, end_peak});
  }

  void add_statics() {
    const SkyParams& p = m.params_;
    for (std::uint32_t i = 0; i < p.static_lines.size(); ++i) {
      const StaticLine& l = p.static_lines[i];
      double colour[3] = {l.peak, 0.92 * l.peak, 0.80 * l.peak};
      const Capsule c = capsule(l.from, l.to, l.width * 0.5, 0, 1, colour);
      m.static_capsules_.push_back(c);
      m.truth_.statics.segments.push_back(
          {ObjectKind::StaticLine, i, c.x1, c.y1, c.x2, c.y2, l.width, false, l.peak, l.peak});
    }
    std::vector<StaticLight> lights = p.static_lights;
    // Windows go after the lights from the parameters, so a truth index below static_lights.size()
    // still names that entry.
    lights.insert(lights.end(), m.windows_.begin(), m.windows_.end());
    for (std::uint32_t i = 0; i < lights.size(); ++i) {
      const StaticLight& l = lights[i];
      double colour[3] = {l.peak, 0.90 * l.peak, 0.80 * l.peak};
      const Disc d = disc(l.at, l.radius, colour);
      if (l.blink == 0) {
        m.static_discs_.push_back(d);
        m.truth_.statics.points.push_back({ObjectKind::StaticLight, i, d.x, d.y, l.radius});
        continue;
      }
      for (std::uint32_t f = 0; f < p.frames; ++f) {
        // Lit for `blink` frames, then dark for as many, starting lit: a value of 2 lights frames
        // 0 and 1 and leaves 2 and 3 dark. Truth points are stored per frame because they differ
        // from frame to frame.
        if ((f / l.blink) % 2 != 0) continue;
        m.blinking_discs_[f].push_back(d);
        m.truth_.frames[f].points.push_back({ObjectKind::StaticLight, i, d.x, d.y, l.radius});
      }
    }
  }

  void add_hot_pixels() {
    const SkyParams& p = m.params_;
    const std::uint64_t pixels = std::uint64_t{p.width} * p.height;
    SplitMix rng(derive_key(p.seed, kHotSalt));
    std::unordered_set<std::uint64_t> taken;
    const std::uint32_t total = p.hot_pixels + p.flicker_pixels;
    for (std::uint32_t i = 0; i < total; ++i) {
      // A pixel number in row order. It is drawn again while taken, so a pixel is either hot or
      // flickering and its light is added once.
      std::uint64_t index = rng.next() % pixels;
      while (!taken.insert(index).second) index = rng.next() % pixels;
      HotLight h;
      h.index = index;
      h.flickers = i >= p.hot_pixels;
      // Flickering pixels count from 0 on their own. flicker_lit is keyed by this id, which
      // sorting does not change.
      h.id = h.flickers ? i - p.hot_pixels : i;
      const double level = 25000 + 40000 * rng.uniform();
      h.r = static_cast<float>(level * (0.7 + 0.3 * rng.uniform()));
      h.g = static_cast<float>(level * (0.7 + 0.3 * rng.uniform()));
      h.b = static_cast<float>(level * (0.7 + 0.3 * rng.uniform()));
      m.hot_lights_.push_back(h);
    }
    // add_hot finds a row's pixels by binary search, which needs this order. The truth lists
    // follow the same order.
    std::sort(m.hot_lights_.begin(), m.hot_lights_.end(),
              [](const HotLight& a, const HotLight& b) { return a.index < b.index; });
    for (const HotLight& h : m.hot_lights_) {
      HotPixel truth{static_cast<std::uint32_t>(h.index % p.width),
                     static_cast<std::uint32_t>(h.index / p.width),
                     {}};
      if (!h.flickers) {
        m.truth_.hot_pixels.push_back(std::move(truth));
        continue;
      }
      for (std::uint32_t f = 0; f < p.frames; ++f) {
        if (flicker_lit(p.seed, h.id, f)) truth.frames.push_back(f);
      }
      m.truth_.flicker_pixels.push_back(std::move(truth));
    }
  }

  std::string build() {
    const SkyParams& p = m.params_;
    m.pole_ = p.pole.value_or(Point{p.width * 0.5, p.height * 0.25});
    const double rmax = r_max();
    // Radians per second, chosen so the farthest corner moves edge_motion_px along its arc in one
    // interval. With 3 px and a radius of 678.8 that is about 0.0044 radians per frame.
    m.omega_ = p.edge_motion_px / (rmax * p.interval_s);
    SeriesTruth& t = m.truth_;
    t.width = p.width;
    t.height = p.height;
    t.frame_count = p.frames;
    t.seed = p.seed;
    t.pole_x = m.pole_.x;
    t.pole_y = m.pole_.y;
    t.rotation_per_frame = m.omega_ * p.interval_s;
    t.edge_motion_px = p.edge_motion_px;
    t.exposure_s = p.exposure_s;
    t.interval_s = p.interval_s;
    // The methods below write truth by frame number, so the entries must exist before the first of
    // them runs.
    t.frames.resize(p.frames);
    if (std::string e = build_stars(rmax); !e.empty()) return e;
    // Trees save the outline they stand on, then buildings raise both that copy and the full one.
    // Meteors, window lights and cloud shares read the results, so these three calls come before
    // them and in this order.
    build_horizon();
    raise_tree_line();
    raise_buildings();
    // Names a single kind even when several are combined, in the order buildings, trees, hills.
    t.horizon = p.ground_fraction <= 0 ? "none"
                : p.buildings          ? "buildings"
                : p.tree_line          ? "trees"
                : p.hills              ? "hills"
                                       : "default";
    t.milky_way = p.milky_way.has_value();
    // The renderer indexes these lists by frame without a test, so every frame gets an entry, even
    // an empty one.
    m.moving_capsules_.resize(p.frames);
    m.moving_discs_.resize(p.frames);
    m.blinking_discs_.resize(p.frames);
    for (std::uint32_t i = 0; i < p.trails.size(); ++i) add_trail(i, p.trails[i]);
    for (std::uint32_t i = 0; i < p.strobes.size(); ++i) add_strobe(i, p.strobes[i]);
    for (std::uint32_t i = 0; i < p.beacons.size(); ++i) add_beacon(i, p.beacons[i]);
    for (std::uint32_t i = 0; i < p.meteors.size(); ++i) add_meteor(i, p.meteors[i]);
    add_statics();
    add_hot_pixels();
    add_conditions();
    return {};
  }

  // What each frame's upset, cloud bank, headlights and swaying trees did.
  void add_conditions() {
    const SkyParams& p = m.params_;
    for (const FrameUpset& u : p.upsets) {
      FrameConditions& c = m.truth_.frames[u.frame].conditions;
      c.defocus = u.defocus;
      c.wind_px = distance({0, 0}, u.wind);
      c.cloud = u.cloud;
      c.cloud_glow = u.cloud_glow;
      // Exact comparison is intended: 1 for defocus and 0 for wind and cloud are the values that
      // change nothing, so any other value names the frame as spoilt.
      if (u.defocus != 1) c.spoilt.push_back("focus");
      if (c.wind_px != 0) c.spoilt.push_back("wind");
      if (u.cloud != 0 || u.cloud_glow != 0) c.spoilt.push_back("cloud");
    }
    for (std::size_t i = 0; i < p.cloud_banks.size(); ++i) {
      const CloudBank& b = p.cloud_banks[i];
      for (std::uint32_t f = b.frames.first; f <= b.frames.last; ++f) {
        // The largest single bank counts. Adding the shares would count sky under two overlapping
        // banks twice.
        m.truth_.frames[f].conditions.cloud_bank =
            std::max(m.truth_.frames[f].conditions.cloud_bank, cloud_share(b, i, f));
      }
    }
    for (const Headlights& h : p.headlights) {
      for (std::uint32_t f = h.frames.first; f <= h.frames.last; ++f) {
        m.truth_.frames[f].conditions.headlights = true;
      }
    }
    if (p.tree_line && p.tree_line->sway > 0 && !m.swaying_.empty()) {
      // The sway setting itself, the same in each frame; how far a single tree leans in a frame is
      // drawn in lean_trees and not recorded.
      for (FrameTruth& f : m.truth_.frames) f.conditions.sway_px = p.tree_line->sway;
    }
  }

  // The share of the sky's pixels (on a 4-px grid) the bank covers by half
  // or more in `frame`.
  double cloud_share(const CloudBank& b, std::size_t index, std::uint32_t frame) const {
    // Asks the same cloud_cover that the renderer draws with. Every fourth row and column means
    // one pixel in sixteen, 38400 for a 960 × 640 frame. If no sampled pixel is sky, the share is
    // 0.
    const SkyParams& p = m.params_;
    const Point centre = cloud_centre(b, frame);
    std::uint64_t sky = 0, covered = 0;
    for (std::uint32_t y = 0; y < p.height; y += 4) {
      for (std::uint32_t x = 0; x < p.width; x += 4) {
        if (static_cast<double>(y) >= m.horizon_[x]) continue;
        ++sky;
        if (m.cloud_cover(b, index, centre, x, y) >= 0.5) ++covered;
      }
    }
    return sky == 0 ? 0 : static_cast<double>(covered) / static_cast<double>(sky);
  }
};

// The model takes its own copy of the parameters before building, since the builder and later the
// renderer read them from there. After a fault the half-built model is dropped and the text is
// returned.
Result<SkyModel> SkyModel::make(const SkyParams& params) {
  if (std::string e = check_params(params); !e.empty()) return err(std::move(e));
  SkyModel model;
  model.params_ = params;
  ModelBuilder builder{model};
  if (std::string e = builder.build(); !e.empty()) return err(std::move(e));
  return model;
}

// One frame's drawing plan: the star traces binned by rows, then the rows
// themselves. Every pixel is computed from the plan alone, in a fixed order
// of operations, so how the rows are split over threads cannot matter.
class FrameRenderer {
 public:
  enum class Kind : std::uint8_t { Light, Dark };

  // A dark has its own noise stream per index, apart from the lights'.
  FrameRenderer(const SkyModel& model, std::uint32_t index, Kind kind)
      : m_(model),
        p_(model.params_),
        frame_(index),
        dark_(kind == Kind::Dark),
        levels_(sky_levels(p_)) {
    noise_key_ = derive_key(derive_key(p_.seed, dark_ ? kDarkSalt : kNoiseSalt), index);
    if (dark_) return;
    // The upset and bumps come first because plan_stars uses them for blur, position and
    // brightness. A dark returns before this, so its traces, bands and sky factors stay empty and
    // must not be read.
    plan_upset();
    plan_sky();
    plan_stars();
    plan_scene();
  }

  // `out` is the start of the whole image, not of the block, and just the rows from y_begin to
  // y_end are written. The row buffers are local, so several threads can call this on one
  // renderer.
  void render_rows(std::size_t y_begin, std::size_t y_end, std::uint16_t* out) const {
    if (dark_) {
      render_dark_rows(y_begin, y_end, out);
      return;
    }
    const std::size_t w = p_.width;
    std::vector<float> r(w), g(w), b(w);
    std::vector<float> sr, sg, sb;  // the bare sky, under a cloud bank
    std::vector<NearSample> near;
    for (std::size_t y = y_begin; y < y_end; ++y) {
      const auto fy = static_cast<float>(y);
      fill_sky(y, r, g, b);
      // veil needs the sky as it was before stars and trails, to tell their light from the
      // background.
      if (!clouds_.empty()) {
        sr.assign(r.begin(), r.end());
        sg.assign(g.begin(), g.end());
        sb.assign(b.begin(), b.end());
      }
      draw_stars(y, fy, near, r, g, b);
      for (const Capsule& c : m_.moving_capsules_[frame_]) draw_capsule(c, fy, r, g, b);
      for (const Disc& d : m_.moving_discs_[frame_]) draw_disc(d, fy, r, g, b);
      if (!clouds_.empty()) veil(y, sr, sg, sb, r, g, b);
      // The ground goes over stars, trails and clouds, which hides them below the horizon. Static
      // lines and lights are drawn afterwards and so stay visible in front of it.
      blend_ground(fy, r, g, b);
      for (const Capsule& c : m_.static_capsules_) draw_capsule(c, fy, r, g, b);
      for (const Disc& d : m_.static_discs_) draw_disc(d, fy, r, g, b);
      for (const Disc& d : m_.blinking_discs_[frame_]) draw_disc(d, fy, r, g, b);
      add_hot(y, r, g, b);
      finish_row(y, r, g, b, out + y * w * 3);
    }
  }

 private:
  void render_dark_rows(std::size_t y_begin, std::size_t y_end, std::uint16_t* out) const {
    const std::size_t w = p_.width;
    std::vector<float> r(w), g(w), b(w);
    // A dark starts from zero signal and gets the steady hot pixels and its noise. It skips sky,
    // objects and ground.
    for (std::size_t y = y_begin; y < y_end; ++y) {
      std::fill(r.begin(), r.end(), 0.0f);
      std::fill(g.begin(), g.end(), 0.0f);
      std::fill(b.begin(), b.end(), 0.0f);
      add_hot(y, r, g, b);
      finish_row(y, r, g, b, out + y * w * 3);
    }
  }

  struct Trace {
    std::int64_t x_lo, x_hi, y_lo, y_hi;  // pixels the trace may light
    float r2, inv_r2;
    float r, g, b;  // per sample: peak × colour / samples
    // Index of this trace's first entry in sx_ and sy_; the next samples_ entries belong to it.
    std::uint32_t first;
  };
  // A blur sample close enough to the current row, with its squared vertical distance worked out
  // once for all the row's pixels.
  struct NearSample {
    float x, dy2;
  };

  // The defaults (factors 1, offsets 0) leave every value exactly as it was.
  void plan_upset() {
    for (const FrameUpset& u : p_.upsets) {
      if (u.frame == frame_) upset_ = u;
    }
    for (const Bump& b : p_.bumps) {
      // A bump lasts: it shifts its own frame and every later one, so the offsets up to this frame
      // are summed.
      if (b.frame > frame_) continue;
      offset_.x += b.by.x;
      offset_.y += b.by.y;
    }
  }

  // The cloud banks, headlights and tree tops of this frame, and how far its
  // sky has turned for the Milky Way.
  void plan_scene() {
    for (std::size_t i = 0; i < p_.cloud_banks.size(); ++i) {
      const CloudBank& c = p_.cloud_banks[i];
      if (frame_ < c.frames.first || frame_ > c.frames.last) continue;
      clouds_.push_back({i, cloud_centre(c, frame_)});
    }
    for (const Headlights& h : p_.headlights) {
      if (frame_ >= h.frames.first && frame_ <= h.frames.last) headlights_.push_back(h);
    }
    // Most of a plain sky's cost would be the per-pixel extra light, so fill_sky takes a shorter
    // way when there is neither a glow nor a Milky Way.
    extra_sky_ = !p_.glows.empty() || p_.milky_way.has_value();
    // The angle is negative because sky_extra asks where a pixel's sky stood in frame 0.
    // Mid-exposure stands for the whole exposure, so the band is not smeared.
    back_ = fixed_sincos(-m_.omega_ * (frame_ * p_.interval_s + 0.5 * p_.exposure_s));
    if (!m_.swaying_.empty()) lean_trees();
  }

  // Each tree leans its own way this frame, the more the higher up: every
  // point z above the tree's foot moves sideways by lean × (z / height)².
  void lean_trees() {
    const std::size_t w = p_.width;
    std::vector<float> rise(w, 0.0f);
    const double sway = p_.tree_line->sway;
    for (std::size_t t = 0; t < m_.swaying_.size(); ++t) {
      const SkyModel::TreeShape& tree = m_.swaying_[t];
      // Keyed by tree and frame, so a lean depends neither on the other trees nor on which frames
      // were rendered before.
      SplitMix rng(derive_key(derive_key(p_.seed ^ kSwaySalt, t), frame_));
      const double lean = sway * (2 * rng.uniform() - 1);
      for (std::size_t k = 0; k < tree.rise.size(); ++k) {
        const double top = tree.rise[k];
        // Climbs one pixel at a time, with a shorter last step to meet the top. For a top of 10.5
        // it visits 0 to 10 and then 10.5. The smallest step of 0.25 makes sure the loop ends when
        // z is just under the top.
        for (double z = 0; z <= top; z += std::min(1.0, std::max(top - z, 0.25))) {
          const double share = z / tree.height;
          // With a lean of 4 px and a height of 100, a point 50 px up moves 1 px and the tip 4 px.
          // Adding 0.5 before the floor picks the nearest column; points leaving the frame are
          // dropped.
          const auto x = static_cast<std::int64_t>(std::floor(
              static_cast<double>(tree.x0) + static_cast<double>(k) + lean * share * share + 0.5));
          if (x >= 0 && x < static_cast<std::int64_t>(w)) {
            float& r = rise[static_cast<std::size_t>(x)];
            r = std::max(r, static_cast<float>(z));
          }
          if (z >= top) break;
        }
      }
    }
    own_horizon_.resize(w);
    for (std::size_t x = 0; x < w; ++x) {
      // Starts from the outline without swaying trees, which already contains the buildings, and
      // applies the same limit of row 1.
      own_horizon_[x] = std::max(1.0f, m_.bare_horizon_[x] - rise[x]);
    }
  }

  const std::vector<float>& horizon() const {
    return own_horizon_.empty() ? m_.horizon_ : own_horizon_;
  }

  // Under a cloud bank the light above the bare sky dims and the sky brightens.
  void veil(std::size_t y, const std::vector<float>& sr, const std::vector<float>& sg,
            const std::vector<float>& sb, std::vector<float>& r, std::vector<float>& g,
            std::vector<float>& b) const {
    const auto fy = static_cast<double>(y);
    for (const CloudAt& c : clouds_) {
      const CloudBank& bank = p_.cloud_banks[c.index];
      // cloud_cover is zero once q reaches 1.4, about 1.18 radii out, so 1.5 radii take in the
      // whole bank.
      const double reach = 1.5 * std::max(bank.rx, bank.ry);
      if (std::abs(fy - c.centre.y) > reach) continue;
      const auto [x_lo, x_hi] =
          columns(static_cast<float>(c.centre.x - reach), static_cast<float>(c.centre.x + reach));
      for (std::int64_t x = x_lo; x <= x_hi; ++x) {
        const double cover = m_.cloud_cover(bank, c.index, c.centre, static_cast<double>(x), fy);
        if (cover <= 0) continue;
        const auto i = static_cast<std::size_t>(x);
        const auto keep = static_cast<float>(1 - bank.dim * cover);
        const auto glow = static_cast<float>(bank.glow * cover);
        // Dims what lies above the bare sky and then adds the bank's own light. Over a sky of
        // 3000, a pixel of 7000 under full cover with dim 0.5 becomes 5000 plus the glow. Banks
        // apply in turn, so a later one also dims the glow of an earlier one.
        r[i] = sr[i] + (r[i] - sr[i]) * keep + glow * 0.95f;
        g[i] = sg[i] + (g[i] - sg[i]) * keep + glow * 0.97f;
        b[i] = sb[i] + (b[i] - sb[i]) * keep + glow;
      }
    }
  }

  void plan_sky() {
    const std::uint32_t w = p_.width;
    glow_.resize(w);
    if (p_.flat_sky) {
      std::fill(glow_.begin(), glow_.end(), 1.0f);
      return;
    }
    // A faint glow towards the right, as from a town beyond the horizon.
    for (std::uint32_t x = 0; x < w; ++x) {
      // Runs from 0 at the left to 1 at the right, which makes the factor 0.9 to 1.1. A frame one
      // pixel wide gets 0.9 instead of a division by zero.
      const double t = w > 1 ? static_cast<double>(x) / (w - 1) : 0;
      glow_[x] = static_cast<float>(1.0 + 0.2 * (t - 0.5));
    }
  }

  void plan_stars() {
    const double wind = distance({0, 0}, upset_.wind);
    const double blur_at_edge = p_.edge_motion_px * p_.exposure_s / p_.interval_s + wind;
    // Enough samples that neighbours are at most 0.35 px apart where the blur is longest. 3 px of
    // motion per interval with 8 of 10 s exposed gives 2.4 px, so 7 steps and 8 samples. Every
    // star uses this count, since the traces share one layout.
    samples_ = blur_at_edge > 0
                   ? saturating_cast<std::uint32_t>(std::ceil(blur_at_edge / kBlurStepPx)) + 1
                   : 1;
    std::vector<SinCos> turns(samples_);
    sway_.resize(samples_);
    const double start = frame_ * p_.interval_s;
    for (std::uint32_t j = 0; j < samples_; ++j) {
      // Runs from 0 to 1 with both ends included, so the blur covers the exposure from opening to
      // closing.
      const double frac = samples_ > 1 ? static_cast<double>(j) / (samples_ - 1) : 0;
      turns[j] = fixed_sincos(m_.omega_ * (start + p_.exposure_s * frac));
      // Centred on the exposure's middle, so the sway smears without moving.
      sway_[j] = {offset_.x + upset_.wind.x * (frac - 0.5),
                  offset_.y + upset_.wind.y * (frac - 0.5)};
    }
    const double blur_angle = m_.omega_ * p_.exposure_s;
    const double w = p_.width;
    const double h = p_.height;
    // Rounded up, so a last band with fewer than 16 rows still has its bucket; 640 rows make 40.
    bands_.assign((p_.height + kBand - 1) / kBand, {});
    const Point pole = m_.pole_;
    for (const Star& s : m_.stars_) {
      const Point v{s.at.x - pole.x, s.at.y - pole.y};
      // Star radius, half the wind's smear and half the arc's length: an upper bound on how far
      // light reaches from either end of the arc. It lets stars far outside be skipped before
      // their samples are computed.
      const double reach = s.radius * upset_.defocus + 0.5 * wind +
                           0.5 * blur_angle * std::sqrt(v.x * v.x + v.y * v.y);
      // Every point of the arc lies within half its length of an end.
      Point a = rotate(v, turns.front());
      Point e = rotate(v, turns.back());
      a = {a.x + offset_.x, a.y + offset_.y};
      e = {e.x + offset_.x, e.y + offset_.y};
      if (std::max(a.x, e.x) + pole.x + reach < 0 || std::min(a.x, e.x) + pole.x - reach > w - 1 ||
          std::max(a.y, e.y) + pole.y + reach < 0 || std::min(a.y, e.y) + pole.y - reach > h - 1) {
        continue;
      }
      add_trace(s, v, turns);
    }
  }

  void add_trace(const Star& s, Point v, const std::vector<SinCos>& turns) {
    const auto first = static_cast<std::uint32_t>(sx_.size());
    double x0 = std::numeric_limits<double>::max(), x1 = std::numeric_limits<double>::lowest();
    double y0 = x0, y1 = x1;
    for (std::size_t j = 0; j < turns.size(); ++j) {
      const Point q = rotate(v, turns[j]);
      // The bounds below are taken from the narrowed floats, the same values draw_stars measures
      // against.
      const auto x = static_cast<float>(m_.pole_.x + q.x + sway_[j].x);
      const auto y = static_cast<float>(m_.pole_.y + q.y + sway_[j].y);
      sx_.push_back(x);
      sy_.push_back(y);
      x0 = std::min<double>(x0, x);
      x1 = std::max<double>(x1, x);
      y0 = std::min<double>(y0, y);
      y1 = std::max<double>(y1, y);
    }
    const double extent = s.radius * upset_.defocus;
    Trace t;
    // Pixel centres sit on whole coordinates, so rounding inwards keeps just those the trace can
    // reach. The limits are inclusive and clipped to the frame.
    t.x_lo = std::max<std::int64_t>(0, saturating_cast<std::int64_t>(std::ceil(x0 - extent)));
    t.x_hi = std::min<std::int64_t>(p_.width - 1,
                                    saturating_cast<std::int64_t>(std::floor(x1 + extent)));
    t.y_lo = std::max<std::int64_t>(0, saturating_cast<std::int64_t>(std::ceil(y0 - extent)));
    t.y_hi = std::min<std::int64_t>(p_.height - 1,
                                    saturating_cast<std::int64_t>(std::floor(y1 + extent)));
    // The test in plan_stars is generous, so some stars turn out to miss the frame here. Their
    // samples are taken off again, which leaves no unused entries in the arrays.
    if (t.x_lo > t.x_hi || t.y_lo > t.y_hi) {
      sx_.resize(first);
      sy_.resize(first);
      return;
    }
    const auto radius = static_cast<float>(extent);
    t.r2 = radius * radius;
    t.inv_r2 = 1.0f / t.r2;
    // A defocused star spreads the same light thinner; a cloud swallows some.
    const double peak = s.peak * (1 - upset_.cloud) / (upset_.defocus * upset_.defocus);
    // Dividing by the sample count keeps a star's total light the same however finely its blur is
    // split. A peak of 40000 at defocus 2 drops to 10000, and over 8 samples to 1250 each.
    const auto per_sample = static_cast<float>(peak / samples_);
    t.r = per_sample * s.r;
    t.g = per_sample * s.g;
    t.b = per_sample * s.b;
    t.first = first;
    const auto index = static_cast<std::uint32_t>(traces_.size());
    traces_.push_back(t);
    // A trace is entered in every band it touches: rows 14 to 33 go into bands 0, 1 and 2.
    for (std::int64_t band = t.y_lo / kBand; band <= t.y_hi / kBand; ++band) {
      bands_[static_cast<std::size_t>(band)].push_back(index);
    }
  }

  void fill_sky(std::size_t y, std::vector<float>& r, std::vector<float>& g,
                std::vector<float>& b) const {
    // 0 at the top row and 1 at the bottom. A flat sky keeps 0 everywhere, so it has the top level
    // and the top's tint throughout.
    const double t = p_.flat_sky || p_.height <= 1 ? 0 : static_cast<double>(y) / (p_.height - 1);
    // The square holds the sky dark for longer and brightens it near the horizon. With 1800 and
    // 3500, the middle of the frame gets 2225.
    double level = levels_.sky_top + (levels_.sky_bottom - levels_.sky_top) * t * t;
    // Grows linearly with the frame number: 0.08 makes frame 5 1.4 times as bright. The cloud glow
    // is added after it and so does not grow with the dawn.
    if (p_.dawn > 0) level *= 1 + p_.dawn * frame_;
    if (upset_.cloud_glow > 0) level += upset_.cloud_glow;
    // Bluish high up, warmer towards the horizon.
    const auto lr = static_cast<float>(level * (0.82 + 0.30 * t));
    const auto lg = static_cast<float>(level * (0.93 + 0.07 * t));
    const auto lb = static_cast<float>(level * (1.12 - 0.28 * t));
    if (extra_sky_) {
      for (std::size_t x = 0; x < r.size(); ++x) {
        // The extra light joins the level before the tint, so glows and the Milky Way take on the
        // sky's colour at their height. sky_brightest repeats this sum and must follow any change
        // here.
        const double extra = m_.sky_extra(back_, static_cast<double>(x), static_cast<double>(y));
        r[x] = static_cast<float>((level + extra) * (0.82 + 0.30 * t)) * glow_[x];
        g[x] = static_cast<float>((level + extra) * (0.93 + 0.07 * t)) * glow_[x];
        b[x] = static_cast<float>((level + extra) * (1.12 - 0.28 * t)) * glow_[x];
      }
      return;
    }
    for (std::size_t x = 0; x < r.size(); ++x) {
      r[x] = lr * glow_[x];
      g[x] = lg * glow_[x];
      b[x] = lb * glow_[x];
    }
  }

  void draw_stars(std::size_t y, float fy, std::vector<NearSample>& near, std::vector<float>& r,
                  std::vector<float>& g, std::vector<float>& b) const {
    const auto row = static_cast<std::int64_t>(y);
    for (std::uint32_t index : bands_[y / kBand]) {
      const Trace& t = traces_[index];
      // A band covers 16 rows, so a trace listed in it need not reach this one.
      if (row < t.y_lo || row > t.y_hi) continue;
      near.clear();
      for (std::uint32_t j = 0; j < samples_; ++j) {
        const float dy = fy - sy_[t.first + j];
        const float dy2 = dy * dy;
        // Sorting out distant samples once per row spares the inner loop, which runs for every
        // pixel of the trace.
        if (dy2 < t.r2) near.push_back({sx_[t.first + j], dy2});
      }
      if (near.empty()) continue;
      for (std::int64_t x = t.x_lo; x <= t.x_hi; ++x) {
        const auto fx = static_cast<float>(x);
        float sum = 0;
        for (const NearSample& n : near) {
          const float dx = fx - n.x;
          const float q = (dx * dx + n.dy2) * t.inv_r2;
          if (q < 1.0f) {
            const float u = 1.0f - q;
            // (1 − q)³ is 1 at the centre and falls smoothly to 0 at the radius; at half the
            // radius q is 0.25 and about 0.42 remains. The samples' shares add up to the smeared
            // star.
            sum += u * u * u;
          }
        }
        const auto i = static_cast<std::size_t>(x);
        r[i] += sum * t.r;
        g[i] += sum * t.g;
        b[i] += sum * t.b;
      }
    }
  }

  std::pair<std::int64_t, std::int64_t> columns(float lo, float hi) const {
    // First and last pixel column within the bounds, clipped to the frame. If nothing lies inside,
    // the first exceeds the last and the caller's loop does not run.
    return {std::max<std::int64_t>(0, saturating_cast<std::int64_t>(std::ceil(lo))),
            std::min<std::int64_t>(p_.width - 1, saturating_cast<std::int64_t>(std::floor(hi)))};
  }

  void draw_capsule(const Capsule& c, float fy, std::vector<float>& r, std::vector<float>& g,
                    std::vector<float>& b) const {
    const float hw = c.half_width;
    if (fy <= std::min(c.y1, c.y2) - hw || fy >= std::max(c.y1, c.y2) + hw) return;
    const auto [x_lo, x_hi] = columns(std::min(c.x1, c.x2) - hw, std::max(c.x1, c.x2) + hw);
    const float ux = c.x2 - c.x1;
    const float uy = c.y2 - c.y1;
    const float len2 = ux * ux + uy * uy;
    const float inv_hw2 = 1.0f / (hw * hw);
    for (std::int64_t x = x_lo; x <= x_hi; ++x) {
      const float px = static_cast<float>(x) - c.x1;
      const float py = fy - c.y1;
      // The nearest point on the line, as a share of its length. Clamping gives the capsule round
      // ends, and a line of zero length becomes a disc instead of a division by zero.
      float t = len2 > 0 ? (px * ux + py * uy) / len2 : 0.0f;
      t = std::clamp(t, 0.0f, 1.0f);
      const float dx = px - t * ux;
      const float dy = py - t * uy;
      const float q = (dx * dx + dy * dy) * inv_hw2;
      if (q >= 1.0f) continue;
      const float k = (1.0f - q) * (1.0f - q);
      // Turns the place within this piece into the place along the whole path, which is what the
      // fade is defined over.
      const float s = c.s1 + (c.s2 - c.s1) * t;
      // A linear trail goes from 1 to its fade. The other profile gives 0.25 at both ends and 1 in
      // the middle: 0.25 + 3 × 0.25. add_trail and add_meteor write these values into the truth
      // and must keep to the same formulas.
      const float f = c.profile == Capsule::Profile::Linear ? 1.0f + (c.fade - 1.0f) * s
                                                            : 0.25f + 3.0f * s * (1.0f - s);
      const auto i = static_cast<std::size_t>(x);
      r[i] += k * f * c.r;
      g[i] += k * f * c.g;
      b[i] += k * f * c.b;
    }
  }

  void draw_disc(const Disc& d, float fy, std::vector<float>& r, std::vector<float>& g,
                 std::vector<float>& b) const {
    const float dy = fy - d.y;
    const float r2 = d.radius * d.radius;
    if (dy * dy >= r2) return;
    const auto [x_lo, x_hi] = columns(d.x - d.radius, d.x + d.radius);
    const float inv_r2 = 1.0f / r2;
    for (std::int64_t x = x_lo; x <= x_hi; ++x) {
      const float dx = static_cast<float>(x) - d.x;
      const float q = (dx * dx + dy * dy) * inv_r2;
      if (q >= 1.0f) continue;
      // The same falloff as across a capsule: full light at the centre, 0.5625 at half the radius,
      // nothing at the rim.
      const float k = (1.0f - q) * (1.0f - q);
      const auto i = static_cast<std::size_t>(x);
      r[i] += k * d.r;
      g[i] += k * d.g;
      b[i] += k * d.b;
    }
  }

  void blend_ground(float fy, std::vector<float>& r, std::vector<float>& g,
                    std::vector<float>& b) const {
    const auto gr = static_cast<float>(levels_.ground * 0.95);
    const auto gg = static_cast<float>(levels_.ground * 0.90);
    const auto gb = static_cast<float>(levels_.ground * 0.85);
    const std::vector<float>& horizon_at = horizon();
    if (!headlights_.empty()) {
      lit_ground(fy, r, g, b);
      return;
    }
    for (std::size_t x = 0; x < r.size(); ++x) {
      // The share of the pixel [y − 0.5, y + 0.5] that lies below the horizon.
      const float cover = std::clamp(fy + 0.5f - horizon_at[x], 0.0f, 1.0f);
      if (cover <= 0) continue;
      // For a horizon at 500.2, row 500 has a cover of 0.3 and is mixed from 70% sky and 30%
      // ground, while row 501 is all ground. This smooths the outline without extra sampling.
      r[x] = r[x] * (1.0f - cover) + gr * cover;
      g[x] = g[x] * (1.0f - cover) + gg * cover;
      b[x] = b[x] * (1.0f - cover) + gb * cover;
    }
  }

  // The ground as blend_ground draws it, lit by the frame's headlights.
  void lit_ground(float fy, std::vector<float>& r, std::vector<float>& g,
                  std::vector<float>& b) const {
    const std::vector<float>& horizon_at = horizon();
    const double bottom = p_.height - 1.0;
    for (std::size_t x = 0; x < r.size(); ++x) {
      const float cover = std::clamp(fy + 0.5f - horizon_at[x], 0.0f, 1.0f);
      if (cover <= 0) continue;
      double light = 0;
      for (const Headlights& h : headlights_) {
        // Without a set position the lights stand at the middle of the bottom edge. Distance is
        // measured from that edge, so the ground fades upwards.
        const double dx = static_cast<double>(x) - h.x.value_or(0.5 * (p_.width - 1));
        const double dy = static_cast<double>(fy) - bottom;
        // Half the peak remains at a distance of `reach`, a fifth at twice that. Several
        // headlights add up, and the sky itself stays unlit.
        light += h.peak / (1 + (dx * dx + dy * dy) / (h.reach * h.reach));
      }
      const auto gr = static_cast<float>(levels_.ground * 0.95 + light);
      const auto gg = static_cast<float>(levels_.ground * 0.90 + light * 0.92);
      const auto gb = static_cast<float>(levels_.ground * 0.85 + light * 0.75);
      r[x] = r[x] * (1.0f - cover) + gr * cover;
      g[x] = g[x] * (1.0f - cover) + gg * cover;
      b[x] = b[x] * (1.0f - cover) + gb * cover;
    }
  }

  void add_hot(std::size_t y, std::vector<float>& r, std::vector<float>& g,
               std::vector<float>& b) const {
    const std::uint64_t row_start = std::uint64_t{y} * p_.width;
    const auto& hot = m_.hot_lights_;
    auto it = std::lower_bound(hot.begin(), hot.end(), row_start,
                               [](const HotLight& h, std::uint64_t v) { return h.index < v; });
    // Starts at the first pixel on or after this row and stops at the next one, which relies on
    // the list being sorted by index.
    for (; it != hot.end() && it->index < row_start + p_.width; ++it) {
      // Flickering pixels are lit by the lights' schedule only, never in darks.
      if (it->flickers && (dark_ || !flicker_lit(p_.seed, it->id, frame_))) continue;
      const auto x = static_cast<std::size_t>(it->index - row_start);
      r[x] += it->r;
      g[x] += it->g;
      b[x] += it->b;
    }
  }

  // round_half_up without its floor, which costs more than all the noise on
  // x86-64's baseline: for v ≥ 0, truncating v + 0.5 is the same floor.
  template <class Sample>
  static Sample nearest(double v) {
    // Noise can push a value below zero; the maximum turns it into 0 before rounding. The
    // saturating cast holds the upper end at the type's largest value.
    return saturating_cast<Sample>(std::max(v, 0.0) + 0.5);
  }

  void finish_row(std::size_t y, const std::vector<float>& r, const std::vector<float>& g,
                  const std::vector<float>& b, std::uint16_t* out) const {
    const bool noisy = p_.noise_scale > 0;
    const double common = levels_.correlation;
    // Keeps the total noise the same whatever share is common to the channels: 0.75² + 0.661² is
    // 1.
    const double own = std::sqrt(1.0 - common * common);
    const double read2 = levels_.read_sigma * levels_.read_sigma;
    const std::uint64_t row_start = std::uint64_t{y} * p_.width;
    for (std::size_t x = 0; x < r.size(); ++x) {
      double v[3] = {r[x], g[x], b[x]};
      if (noisy) {
        // Keyed by the pixel, so no draw depends on which thread ran before.
        SplitMix rng(derive_key(noise_key_, row_start + x));
        // With no common share the draw is left out altogether, not multiplied by zero, so the
        // first channel then uses the pixel's first draw.
        const double shared = common > 0 ? rng.normal() * common : 0.0;
        for (double& c : v) {
          // The noise grows with the clean signal. The lower limit of 0 keeps the root's argument
          // from going negative.
          const double sigma =
              std::sqrt(read2 + levels_.shot_gain * std::max(c, 0.0)) * p_.noise_scale;
          c += sigma * (shared + own * rng.normal());
        }
      }
      for (std::size_t c = 0; c < 3; ++c) {
        // Rounds to one of 256 steps and spreads it back over 16 bits: 10000 becomes step 39 and
        // then 10023. Step 255 gives exactly 65535.
        out[x * 3 + c] = levels_.eight_bit
                             ? static_cast<std::uint16_t>(nearest<std::uint8_t>(v[c] / 257.0) * 257)
                             : nearest<std::uint16_t>(v[c]);
      }
    }
  }

  // The renderer refers to the model and does not copy it, so it must not outlive it.
  const SkyModel& m_;
  // Has to stay declared before levels_, whose initial value is computed from it; members are
  // initialised in the order of declaration.
  const SkyParams& p_;
  std::uint32_t frame_;  // the dark's index for a dark
  bool dark_;
  Levels levels_;
  std::uint64_t noise_key_ = 0;
  std::uint32_t samples_ = 1;
  FrameUpset upset_;         // this frame's, or the default that changes nothing
  Point offset_;             // the bumps so far
  std::vector<Point> sway_;  // per star sample: the bumps plus the wind's share
  std::vector<float> glow_;
  std::vector<Trace> traces_;
  // Star sample coordinates of all traces one after another, samples_ for each, found through
  // Trace::first.
  std::vector<float> sx_, sy_;
  std::vector<std::vector<std::uint32_t>> bands_;
  struct CloudAt {
    std::size_t index;
    Point centre;
  };
  std::vector<CloudAt> clouds_;  // the banks over this frame
  std::vector<Headlights> headlights_;
  std::vector<float> own_horizon_;  // swaying tree tops; empty: the model's horizon
  bool extra_sky_ = false;
  SinCos back_{};  // the sky's turn since frame 0, backwards, at mid-exposure
};

double SkyModel::sky_extra(SinCos back, double x, double y) const noexcept {
  double extra = 0;
  for (const SkyGlow& g : params_.glows) {
    const double dx = x - g.at.x;
    const double dy = y - g.at.y;
    // Half the peak remains at one radius from the glow's centre. The tail never quite ends, so a
    // glow adds a little light to the whole sky.
    extra += g.peak / (1 + (dx * dx + dy * dy) / (g.radius * g.radius));
  }
  if (!params_.milky_way) return extra;
  const MilkyWay& mw = *params_.milky_way;
  // Where this pixel's sky was in frame 0, where the band is laid out.
  const Point at = {pole_.x + (x - pole_.x) * back.cos + (y - pole_.y) * back.sin,
                    pole_.y - (x - pole_.x) * back.sin + (y - pole_.y) * back.cos};
  const double length = distance(mw.from, mw.to);
  const double ux = (mw.to.x - mw.from.x) / length;
  const double uy = (mw.to.y - mw.from.y) / length;
  // Signed distance from the band's middle line. q is then −1 and 1 at the band's edges, where the
  // light has fallen to 0.
  const double across = (at.y - mw.from.y) * ux - (at.x - mw.from.x) * uy;
  const double q = across / (0.5 * mw.width);
  if (q * q >= 1) return extra;
  const double along = (at.x - mw.from.x) * ux + (at.y - mw.from.y) * uy;
  const std::uint64_t key = derive_key(params_.seed, kMilkySalt ^ 1);
  const double cell = mw.width / 3;
  // Two layers of noise: broad clumps in cells a third of the band's width, and finer lanes at 0.4
  // of that. Laid out in frame-0 coordinates, they turn with the stars.
  const double clumps = lattice(key, along / cell, across / cell);
  const double lanes = lattice(key ^ 2, along / (0.4 * cell), across / (0.4 * cell));
  // The product stays between about 0.19 and 1, so the band thins out in places but does not break
  // up.
  const double mottle = (0.35 + 0.65 * clumps) * (0.55 + 0.45 * lanes);
  return extra + mw.peak * (1 - q * q) * (1 - q * q) * mottle;
}

double SkyModel::cloud_cover(const CloudBank& c, std::size_t index, Point centre, double x,
                             double y) const noexcept {
  const double dx = (x - centre.x) / c.rx;
  const double dy = (y - centre.y) / c.ry;
  const double q = dx * dx + dy * dy;
  // The edge noise stays below 1, so the limit 0.6 + 0.8 × edge stays below 1.4 and nothing past
  // that can be covered. Leaving here saves the noise lookups.
  if (q >= 1.4) return 0;
  // The ragged edge and the thin places drift with the bank.
  const std::uint64_t key = derive_key(derive_key(params_.seed, kCloudSalt), index);
  const double cell = 0.5 * std::min(c.rx, c.ry);
  // Measured from the bank's centre, so the ragged shape travels with the bank and does not change
  // as it moves.
  const double edge = lattice(key, (x - centre.x) / cell, (y - centre.y) / cell);
  const double thin =
      lattice(key ^ 1, (x - centre.x) / (0.5 * cell), (y - centre.y) / (0.5 * cell));
  // Cover falls from 1 to 0 over 0.5 in q. With edge noise 0 it is full up to q = 0.1 and gone at
  // 0.6; with 0.5, full up to 0.5 and gone at 1.0.
  const double inside = std::clamp((0.6 + 0.8 * edge - q) / 0.5, 0.0, 1.0);
  return inside * (0.7 + 0.3 * thin);
}

void SkyModel::render_into(std::uint32_t frame, Image16& image) const {
  // The renderer uses this number to index the per-frame lists directly, so it has to be checked
  // first.
  invariant(frame < params_.frames, "frame index lies inside the series");
  render_with(FrameRenderer(*this, frame, FrameRenderer::Kind::Light), image);
}

// The index only selects a noise stream and reads no per-frame list, so there may be more darks
// than frames.
void SkyModel::render_dark_into(std::uint32_t index, Image16& image) const {
  render_with(FrameRenderer(*this, index, FrameRenderer::Kind::Dark), image);
}

void SkyModel::render_with(const FrameRenderer& renderer, Image16& image) const {
  image.width = params_.width;
  image.height = params_.height;
  // Three interleaved samples per pixel. The size is computed in size_t, and the data pointer must
  // be taken after the resize, which may move the buffer. An image passed in again can keep its
  // storage.
  image.rgb.resize(std::size_t{params_.width} * params_.height * 3);
  std::uint16_t* out = image.rgb.data();
  parallel_rows(params_.height,
                [&](std::size_t begin, std::size_t end) { renderer.render_rows(begin, end, out); });
}

// As fill_sky draws it, for one pixel.
double SkyModel::sky_brightest(std::uint32_t frame, Point at) const noexcept {
  const Levels levels = sky_levels(params_);
  const double h = params_.height;
  const double w = params_.width;
  // A point outside the frame takes the value of the nearest edge, here and for the sideways glow
  // below.
  const double t = params_.flat_sky || h <= 1 ? 0 : std::clamp(at.y / (h - 1), 0.0, 1.0);
  double level = levels.sky_top + (levels.sky_bottom - levels.sky_top) * t * t;
  if (params_.dawn > 0) level *= 1 + params_.dawn * frame;
  for (const FrameUpset& u : params_.upsets) {
    if (u.frame == frame) level += u.cloud_glow;
  }
  if (!params_.glows.empty() || params_.milky_way) {
    const SinCos back =
        fixed_sincos(-omega_ * (frame * params_.interval_s + 0.5 * params_.exposure_s));
    level += sky_extra(back, at.x, at.y);
  }
  const double across = w > 1 ? std::clamp(at.x / (w - 1), 0.0, 1.0) : 0;
  const double glow = params_.flat_sky ? 1.0 : 1.0 + 0.2 * (across - 0.5);
  // The brightest of the three channels: blue at the top and red at the bottom, both with a factor
  // of 1.12. Stars, cloud banks, ground and noise are not part of the result.
  const double tint = std::max({0.82 + 0.30 * t, 0.93 + 0.07 * t, 1.12 - 0.28 * t});
  return level * tint * glow;
}

Image16 SkyModel::render(std::uint32_t frame) const {
  Image16 image;
  render_into(frame, image);
  return image;
}

}  // namespace lumivane::tools::skygen
