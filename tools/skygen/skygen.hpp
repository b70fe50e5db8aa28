#pragma once
// The synthetic night-sky series: a fixed camera under stars that turn about
// the celestial pole, with a sky gradient, a dark ground, sensor noise, hot
// pixels and optional aircraft, satellites, beacons and meteors, rendered
// into upright 16-bit RGB buffers together with their ground truth. Files
// are written elsewhere (writers.hpp), so other outputs can reuse the model.
//
// Determinism: the same parameters give the same samples on every machine,
// with every compiler we build with, at every optimisation level and for
// every thread count or split of the rows. All pixel arithmetic uses IEEE-754
// basic operations only (of libm just sqrt, floor and ceil, which are exact
// or correctly rounded; sines come from fixed_math.hpp), the library is built
// with -ffp-contract=off, and every pixel's noise is keyed by (seed, frame,
// pixel index) rather than drawn from a shared sequence. File bytes are equal
// for equal versions of libjpeg-turbo, libpng/zlib and libtiff.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/support/result.hpp"
#include "tools/skygen/fixed_math.hpp"
#include "tools/skygen/truth.hpp"

namespace lumivane::tools::skygen {

struct Point {
  double x = 0;
  double y = 0;
};

/// Frames [first, last], both included.
struct FrameSpan {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// Moving objects travel at constant speed from `from` (at the start of the
// exposure of frames.first) to `to` (at the end of the exposure of
// frames.last); between exposures they keep moving unseen. Brightness is in
// 16-bit sample units added to the sky; widths and radii give the full extent
// of the light, which falls smoothly to 0 at its edge.

/// A plane or satellite: a continuous trail, optionally fading linearly to
/// `fade` × peak at `to`, optionally cut by `gaps` evenly spaced gaps.
struct Trail {
  Point from, to;
  FrameSpan frames;
  double width = 4;
  double peak = 20000;
  double fade = 1;
  std::uint32_t gaps = 0;
  double gap_px = 15;
};

/// A blinking light: `dots` instantaneous flashes evenly spaced in time over
/// the whole path; those between exposures are not seen.
struct Strobe {
  Point from, to;
  FrameSpan frames;
  std::uint32_t dots = 10;
  double radius = 2.5;
  double peak = 30000;
  double line = 0;        // brightness of the aircraft's faint steady light between the flashes
  double line_width = 2;  // its full width
};

/// A red beacon: one flash at the middle of each exposure, except every
/// `skip`-th frame of its span (counted from frames.first; 0 never skips).
/// One that moves less than kBeaconMinStepPx per frame is a light of the
/// scene (a tower's warning light, a slow red star), not an aircraft's.
inline constexpr double kBeaconMinStepPx = 6;
struct Beacon {
  Point from, to;
  FrameSpan frames;
  double radius = 4;
  double peak = 45000;
  std::uint32_t skip = 0;
};

/// A straight lit feature of the scene, the same in every frame.
struct StaticLine {
  Point from, to;
  double width = 3;
  double peak = 15000;
};

/// A light of the scene, the same in every frame; a blinking one (a window,
/// a warning light) is lit for `blink` frames, then dark for as many, from
/// frame 0, and is listed in the truth of the frames where it is lit.
struct StaticLight {
  Point at;
  double radius = 3;
  double peak = 40000;
  std::uint32_t blink = 0;  // 0: always lit
};

/// A row of conifers standing on the horizon, up to `height` pixels tall,
/// about one per `spacing` pixels, with gaps between some of them: stars
/// moving low over the ground set behind the trees and show again between
/// them.
struct TreeLine {
  double height = 60;
  double spacing = 28;
  double clearings = 0.2;  // share of the places left empty; 0 makes a closed forest edge
  double sway = 0;         // tops sway up to this far sideways, anew in every frame
};

/// Rolling hills instead of the default relief: `relief` pixels from the
/// lowest to the highest, with `trees` small round-crowned trees up to
/// `tree_height` pixels tall standing on them.
struct Hills {
  double relief = 80;
  std::uint32_t trees = 0;
  double tree_height = 14;
};

/// Flat-roofed buildings standing on the horizon, about `width` pixels wide
/// and up to `height` tall, their windows in rows; `lit` of the windows are
/// lit and `blink` of the lit ones go dark and light again every few frames.
/// The windows are scene lights, listed in the truth like --static-light's.
struct Buildings {
  std::uint32_t count = 3;
  double height = 90;
  double width = 70;
  double lit = 0.3;
  double blink = 0;
};

/// A broad dome of light added to the sky, `peak` at `at` and falling off
/// as 1 / (1 + (d / radius)²): a town's glow beyond the horizon, or the moon
/// above the frame.
struct SkyGlow {
  Point at;
  double peak = 4000;
  double radius = 1000;
};

/// The sky's own level in sample units, at the top row and the bottom row,
/// instead of the preset's (the noise model stays the preset's).
struct SkyLevel {
  double top = 5000;
  double bottom = 9000;
};

/// A thin cloud drifting across part of the frame: an uneven patch of about
/// rx × ry pixels whose centre travels from `from` (frames.first) to `to`
/// (frames.last). Under it the light of stars, trails and everything else
/// above the sky keeps 1 − dim of itself and the sky brightens by `glow`.
struct CloudBank {
  Point from, to;
  FrameSpan frames;
  double rx = 400;
  double ry = 150;
  double dim = 0.7;
  double glow = 1500;
};

/// A passing car's headlights: in these frames the ground, and nothing
/// above the horizon, is lit from column `x` at the bottom edge, `peak` there
/// and falling off over `reach` pixels.
struct Headlights {
  FrameSpan frames;
  std::optional<double> x;  // nothing: the middle column
  double peak = 9000;
  double reach = 400;
};

/// The Milky Way: a band `width` pixels across along the line from `from` to
/// `to` (frame-0 places; it turns with the sky), mottled with dark lanes,
/// `peak` at its brightest, holding `stars` extra faint stars per megapixel
/// of band.
struct MilkyWay {
  Point from, to;
  double width = 300;
  double peak = 2500;
  double stars = 3000;
};

/// What spoils one frame of a series; every field at its default leaves the
/// frame as it was.
struct FrameUpset {
  std::uint32_t frame = 0;
  double defocus = 1;     // factor on every star's radius; each star keeps its light
  Point wind;             // the camera sways this far during the exposure, smearing every star
  double cloud = 0;       // share of the starlight the cloud swallows, 0..1
  double cloud_glow = 0;  // sample units the lit cloud adds to the sky
};

/// The camera is knocked just before `frame`: from that frame on its stars
/// are seen moved by `by` (the ground stays where it was drawn).
struct Bump {
  std::uint32_t frame = 0;
  Point by;
};

/// A bright star put where it is seen `seconds` after the start of frame 0's
/// exposure; it turns with the sky like any other.
struct PlacedStar {
  Point at;
  double seconds = 0;
  double peak = 40000;
};

/// Sky levels and sensor noise: "jpeg" is an in-camera 8-bit look (brighter
/// sky, luminance-correlated noise, samples on 8-bit steps, i.e. multiples
/// of 257); "raw" is linear 16-bit (dark sky, independent shot and read
/// noise per channel).
enum class NoisePreset : std::uint8_t { Jpeg, Raw };

struct SkyParams {
  std::uint32_t width = 1200;
  std::uint32_t height = 800;
  std::uint32_t frames = 10;
  std::uint64_t seed = 1;
  std::optional<Point> pole;  // nothing: (width / 2, height / 4)
  double edge_motion_px = 5;  // arc per frame interval of the corner farthest from the pole
  double star_density = 400;  // stars per megapixel of sky
  double ground_fraction = 0.15;
  std::optional<TreeLine> tree_line;  // none: the bare horizon
  std::optional<Hills> hills;         // none: the default relief
  std::optional<Buildings> buildings;
  NoisePreset noise = NoisePreset::Jpeg;
  double noise_scale = 1;  // 0 renders the scene without noise
  double exposure_s = 20;
  double interval_s = 21;  // from the start of one exposure to the next
  std::uint32_t hot_pixels = 0;
  std::uint32_t flicker_pixels = 0;
  std::vector<Trail> trails;
  std::vector<Strobe> strobes;
  std::vector<Beacon> beacons;
  std::vector<StaticLine> static_lines;
  std::vector<StaticLight> static_lights;
  std::vector<std::uint32_t> meteors;  // the frame of each meteor; its path comes from the seed
  bool flat_sky = false;  // the sky at the preset's top level everywhere: no gradient or glow
  double dawn = 0;        // the sky brightens by this share of its level per frame
  std::vector<FrameUpset> upsets;  // at most one per frame
  std::vector<Bump> bumps;
  std::vector<PlacedStar> placed_stars;  // added to the random catalogue
  std::optional<SkyLevel> sky_level;     // none: the preset's levels
  std::vector<SkyGlow> glows;
  std::vector<CloudBank> cloud_banks;
  std::vector<Headlights> headlights;
  std::optional<MilkyWay> milky_way;
};

/// `per_trail` stars of `peak` on the path of every trail, each at the middle
/// of one exposure of the trail's span, where the trail passes during that
/// exposure: their arcs cross the trail. The stars stay when the trails are
/// left out, so the trail-free series holds the light a removal must keep.
std::vector<PlacedStar> stars_crossing_trails(const SkyParams& params, std::uint32_t per_trail,
                                              double peak);

/// Interleaved 16-bit R, G, B samples, rows top to bottom.
struct Image16 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> rgb;
};

/// A star of the catalogue, fixed on the sky; `at` is its place at the
/// start of frame 0's exposure.
struct Star {
  Point at;
  double peak = 0;    // peak of the still image, sample units above the sky
  double radius = 0;  // extent of its light
  float r = 1, g = 1, b = 1;
};

// The drawing primitives of a frame, in sample units; built by SkyModel.
struct Capsule {
  enum class Profile : std::uint8_t { Linear, Meteor };
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  float half_width = 1;
  float s1 = 0, s2 = 1;  // path parameter at the two ends, for the brightness profile
  float fade = 1;        // Linear: brightness factor at path parameter 1
  Profile profile = Profile::Linear;
  float r = 0, g = 0, b = 0;
};
struct Disc {
  float x = 0, y = 0;
  float radius = 1;
  float r = 0, g = 0, b = 0;
};
struct HotLight {
  std::uint64_t index = 0;  // y × width + x
  bool flickers = false;
  std::uint32_t id = 0;  // among the flickering ones
  float r = 0, g = 0, b = 0;
};

class FrameRenderer;

class SkyModel {
 public:
  /// Checks the parameters (sizes, spans inside the series, finite values in
  /// their ranges) and builds the catalogue and the truth; the error names
  /// the offending parameter.
  static Result<SkyModel> make(const SkyParams& params);

  const SkyParams& params() const noexcept { return params_; }
  Point pole() const noexcept { return pole_; }
  /// Turn of the sky from one frame to the next, radians, counter-clockwise
  /// as displayed.
  double rotation_per_frame() const noexcept { return truth_.rotation_per_frame; }
  const std::vector<Star>& stars() const noexcept { return stars_; }
  /// Where a sky point at `at` (frame-0 place) is `seconds` after the start
  /// of frame 0's exposure.
  Point sky_position(Point at, double seconds) const noexcept;
  const SeriesTruth& truth() const noexcept { return truth_; }
  /// The sky's brightest channel at pixel `at` of frame `frame`, in sample
  /// units before noise: what a star there adds its light to.
  double sky_brightest(std::uint32_t frame, Point at) const noexcept;

  /// Renders one frame (0 ≤ frame < frames) on the shared pool. Pure: the
  /// result depends only on the parameters and the frame index.
  Image16 render(std::uint32_t frame) const;
  /// The same into `image`, reusing its buffer: a series of large frames
  /// then pays for allocating and first touching the memory only once.
  void render_into(std::uint32_t frame, Image16& image) const;
  /// A dark frame of the same camera (any index): no sky, stars, objects or
  /// ground, only the fixed hot pixels at their levels under the preset's
  /// noise, which is drawn apart from the lights' noise. Flickering hot
  /// pixels stay dark.
  void render_dark_into(std::uint32_t index, Image16& image) const;

 private:
  SkyModel() = default;
  friend struct ModelBuilder;
  friend class FrameRenderer;
  void render_with(const FrameRenderer& renderer, Image16& image) const;

  SkyParams params_;
  Point pole_;
  double omega_ = 0;  // radians per second
  std::vector<Star> stars_;
  std::vector<float> horizon_;  // per column; the ground lies below it
  // Trees whose tops sway: the ground below them and each tree's rise over
  // it by column, so a frame can lean them anew.
  struct TreeShape {
    std::int64_t x0 = 0;      // column of rise[0]
    double height = 0;        // tallest rise
    std::vector<float> rise;  // per column from x0
  };
  std::vector<float> bare_horizon_;
  std::vector<TreeShape> swaying_;
  std::vector<StaticLight> windows_;  // the buildings' lit windows
  /// Sky light beyond the gradient at pixel (x, y) of a frame whose sky has
  /// turned by `back` since frame 0 (the glows and the Milky Way), in sample
  /// units.
  double sky_extra(SinCos back, double x, double y) const noexcept;
  /// How much of a cloud bank centred at `centre` covers (x, y), 0..1.
  double cloud_cover(const CloudBank& c, std::size_t index, Point centre, double x,
                     double y) const noexcept;
  std::vector<std::vector<Capsule>> moving_capsules_;  // per frame
  std::vector<std::vector<Disc>> moving_discs_;        // per frame
  std::vector<Capsule> static_capsules_;
  std::vector<Disc> static_discs_;
  std::vector<std::vector<Disc>> blinking_discs_;  // per frame; scene lights, over the ground
  std::vector<HotLight> hot_lights_;               // by pixel index
  SeriesTruth truth_;
};

/// Whether flickering hot pixel `id` is lit in `frame` (about half the frames).
bool flicker_lit(std::uint64_t seed, std::uint32_t id, std::uint32_t frame) noexcept;

}  // namespace lumivane::tools::skygen
