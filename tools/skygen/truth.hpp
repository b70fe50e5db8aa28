#pragma once
// The ground truth of a synthetic series: where every drawn object lies in
// every frame, and which pixels are hot. Coordinates are in upright
// (displayed) pixels: x grows to the right, y downwards, and pixel (x, y) has
// its centre at (x, y).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"

namespace lumivane::tools::skygen {

enum class ObjectKind : std::uint8_t { Trail, Strobe, Beacon, Meteor, StaticLine, StaticLight };

/// "trail", "strobe", "beacon", "meteor", "static_line" or "static_light".
std::string_view object_kind_name(ObjectKind kind) noexcept;

/// A straight lit piece: its centre line from (x1, y1) to (x2, y2) and the
/// full width of the lit band around it. A gapped trail gives one segment per
/// visible piece; a strobe chain gives one dotted segment through its dots.
/// `peak1` and `peak2` are the brightness on the centre line at the two ends
/// (sample units above the sky; a fading trail varies linearly between them,
/// a meteor is brightest in its middle).
struct TruthSegment {
  ObjectKind kind = ObjectKind::Trail;
  std::uint32_t object = 0;  // index of the object among those of its kind
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double width = 0;
  bool dotted = false;
  double peak1 = 0, peak2 = 0;
};

/// A lit disc (a beacon flash, a strobe dot, a static light).
struct TruthPoint {
  ObjectKind kind = ObjectKind::Beacon;
  std::uint32_t object = 0;
  double x = 0, y = 0;
  double radius = 0;
};

/// The true size and roundness of a frame's stars (star_truth.hpp): the
/// median half-flux diameter in pixels and elongation of the `stars` it
/// measured.
struct StarsTruth {
  double hfd = 0;
  double elongation = 0;
  std::uint32_t stars = 0;
};

/// What was done to a whole frame beyond its objects, as drawn; written as
/// "conditions" on the frames where any of it is set.
struct FrameConditions {
  double defocus = 1;       // factor on every star's radius
  double wind_px = 0;       // how far the camera swayed during the exposure
  double cloud = 0;         // share of the starlight a cloud over the whole frame swallowed
  double cloud_glow = 0;    // what that cloud added to the sky
  double cloud_bank = 0;    // share of the sky at least half covered by a drifting cloud bank
  bool headlights = false;  // the ground, and only the ground, lit by a passing car
  double sway_px = 0;       // how far the tree tops on the horizon may sway
  /// The quality flags a grading should raise for the frame, of "focus",
  /// "wind" and "cloud": what spoils it. A frame with none is sharp and
  /// clear, whatever else is set (a partial cloud bank is neither).
  std::vector<std::string> spoilt;

  bool any() const noexcept {
    return defocus != 1 || wind_px != 0 || cloud != 0 || cloud_glow != 0 || cloud_bank != 0 ||
           headlights || sway_px != 0 || !spoilt.empty();
  }
};

struct FrameTruth {
  std::vector<TruthSegment> segments;
  std::vector<TruthPoint> points;
  std::optional<StarsTruth> stars = std::nullopt;  // written as "stars" when measured
  FrameConditions conditions = {};
};

/// A hot pixel; `frames` lists where a flickering one is lit (empty for a
/// fixed one, which is lit in every frame).
struct HotPixel {
  std::uint32_t x = 0, y = 0;
  std::vector<std::uint32_t> frames;
};

struct SeriesTruth {
  std::uint32_t width = 0, height = 0, frame_count = 0;
  std::uint64_t seed = 0;
  double pole_x = 0, pole_y = 0;
  double rotation_per_frame = 0;  // radians, counter-clockwise as displayed
  double edge_motion_px = 0;      // arc per frame of the frame corner farthest from the pole
  double exposure_s = 0, interval_s = 0;
  double ground_top = 0;  // the highest row of the horizon; equals height when there is no ground
  /// The kind of horizon drawn: "none", "default", "hills", "trees" or
  /// "buildings" (written as "horizon" for hills and buildings, so series
  /// of the older options keep their bytes), and whether the Milky Way is
  /// drawn (written as "milky_way" when it is).
  std::string horizon = "default";
  bool milky_way = false;
  std::vector<FrameTruth> frames;
  FrameTruth statics;  // drawn identically in every frame
  std::vector<HotPixel> hot_pixels;
  std::vector<HotPixel> flicker_pixels;
};

/// How a series was written: one entry per frame, in frame order.
struct FrameFile {
  std::string file;
  std::string taken_at;
};
/// The sensor layout of a DNG series.
struct RawFacts {
  std::string cfa;                   // "RGGB", …
  std::vector<std::uint32_t> black;  // one level, or four per 2 × 2 cell
  std::uint32_t white = 0;
  std::uint32_t margin = 0;  // masked photosites on every side of the active area
  std::string preview;       // "rgb", "jpeg" or "none"
};
struct SeriesFiles {
  std::string format;
  std::uint16_t orientation = 1;
  std::string exposure;  // "N/D", as written into the files
  std::uint16_t iso = 0;
  std::string f_number;
  std::vector<FrameFile> frames;  // empty: the truth is written without file data
  std::vector<FrameFile> darks;   // the dark frames, when any were written
  std::optional<RawFacts> raw;    // DNG series only
};

/// The truth as a JSON document (keys in a fixed order, numbers in their
/// shortest round-trip form), so equal series give equal bytes.
std::string truth_json(const SeriesTruth& truth, const SeriesFiles& files);

/// The truth and file list read back from truth_json's document: the scene
/// size, the frames' segments and points, the statics and the frames'
/// files, and the frames' stars and conditions where listed (hot pixels and capture data
/// are not read). The error says what is
/// missing or malformed.
struct ReadTruth {
  SeriesTruth truth;
  std::vector<std::string> files;  // per frame; empty when the truth lists none
};
Result<ReadTruth> read_truth_json(std::string_view text);

}  // namespace lumivane::tools::skygen
