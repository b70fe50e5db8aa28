// skygen: writes a synthetic night-sky series and its ground truth.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/support/numeric.hpp"
#include "core/support/result.hpp"
#include "tools/skygen/dng_frames.hpp"
#include "tools/skygen/scenarios.hpp"
#include "tools/skygen/skygen.hpp"
#include "tools/skygen/star_truth.hpp"
#include "tools/skygen/sweep.hpp"
#include "tools/skygen/truth.hpp"
#include "tools/skygen/writers.hpp"

namespace sg = lumivane::tools::skygen;
using lumivane::err;
using lumivane::Ok;
using lumivane::Result;

namespace {

// Printed verbatim by main for --help. The defaults shown in it are typed by hand, so changing one
// in code, such as quality = 92 or crossing_peak = 40000 in Options, means changing it here too,
// and a new flag needs an entry here as well as a branch in apply_flag. The raw string ends at the
// first closing parenthesis directly followed by a double quote, so that pair must not occur
// inside the text.
constexpr const char* kHelp = R"(usage: skygen --out DIR [options]

Writes DIR/frame_NNNN.EXT (one file per frame, from 0000), DIR/dark_NNNN.EXT
(dark frames, from 0001) and DIR/truth.json, the ground truth of every drawn
object. The same options give the same bytes.

truth.json holds the scene (size, pole, rotation per frame in radians, exposure,
interval, ground_top: the highest horizon row), the capture data, "hot_pixels"
and "flicker_pixels" (with the frames where each is lit), "static" features,
and per frame its file, taken_at, "segments" (trail pieces, meteors, strobe
chains as dotted segments: centre line x1,y1-x2,y2, full width, and peak1 and
peak2, the brightness at the two ends) and "points" (beacon flashes, strobe
dots and lit blinking scene lights: centre and radius), each with its kind and
the object's index among those of its kind, and "stars": the median true
half-flux diameter (hfd, pixels) and elongation of the brightest unclipped
stars that stand alone in the sky (count of them), from their noiseless
light. "darks" lists the dark frames' files and times; a dng series adds
capture.raw (cfa, black, white, margin, preview). Coordinates are upright
pixels, which for dng are the photosites of the active area (and default
crop) turned by the orientation.

Series
  --out DIR             output folder (created when missing)
  --preset NAME         start from a fixed test scene, 960 x 640, in its
                        format; later options change it. NAME is one of
                        quiet, quiet-jpeg8, satellite, aircraft, gap,
                        beacons, scene, meteor, dawn
  --sweep-scene WxH/HORIZON/SKY/sSEED
                        start from a scene of lumivane-bench quality's sweep,
                        e.g. 1600x1067/trees/dark/s1 (JPEG); later options
                        change it
  --no-trails           leave out the trails, strobes, moving beacons and
                        meteors; everything else is drawn as it would be
                        with them
  --frames N            number of frames (10)
  --width W --height H  upright frame size in pixels (1200 x 800)
  --format F            jpeg | png | tiff8 | tiff16 | bmp | dng (jpeg)
  --seed S              seed of every random choice (1)
  --quality Q           JPEG quality 1..100 (92), also of a DNG's JPEG preview
  --darks N             also write N dark frames of the same camera: no sky,
                        the fixed hot pixels, the noise; their capture times
                        follow the last frame's at the same interval (0)

Camera raw (--format dng): the linear render sampled into a Bayer mosaic,
each photosite its CFA colour's sample plus the black level, clipped at white
  --cfa P               RGGB | BGGR | GRBG | GBRG, from the active area's
                        corner (RGGB)
  --black N[,N,N,N]     black level, or one per 2 x 2 cell row by row (512)
  --white N             white level 1..65535 (65535)
  --margin N            masked photosites on every side of the active area,
                        0..1000 (0)
  --preview P           rgb | jpeg | none: the embedded preview (rgb)

Sky
  --pole X,Y            celestial pole in pixels, inside or outside the frame
                        (W/2,H/4)
  --motion PX           arc per frame of the frame corner farthest from the
                        pole, 0..50 (5); stars blur along it while exposed
  --stars D             stars per megapixel of sky, 0..5000 (400)
  --ground F            share of the height under the horizon, 0..0.9 (0.15)
  --tree-line H[,spacing=28][,clearings=0.2][,sway=0]
                        conifers up to H pixels tall on the horizon, about
                        one per spacing pixels, that share of the places
                        left as clearings (0: a closed forest edge); sway=PX
                        leans every tree top up to PX sideways, anew in each
                        frame
  --hills RELIEF[,trees=0][,tree-height=14]
                        rolling hills RELIEF pixels from low to high instead
                        of the default relief, with that many small round
                        trees on them
  --buildings N[,height=90][,width=70][,lit=0.3][,blink=0]
                        N flat-roofed buildings on the horizon, about width
                        wide and up to height tall, with rows of windows of
                        which the share lit is lit and the share blink of
                        those goes dark and light every few frames (scene
                        lights in the truth)
  --sky-level TOP[,BOTTOM]
                        the sky's level in 16-bit units at the top and
                        bottom rows instead of the preset's (jpeg: 5000,9000;
                        raw: 1800,3500); BOTTOM defaults to 1.8 x TOP. An
                        8-bit dark sky at 6 to 8 of 255: 1550,2050
  --sky-glow X,Y[,peak=4000][,radius=1000]
                        a broad dome of light added to the sky, peak at X,Y,
                        falling off as 1 / (1 + (d / radius)^2): a town's
                        light pollution below the horizon, or the moon above
                        the frame (repeatable)
  --milky-way X1,Y1,X2,Y2[,width=300][,peak=2500][,stars=3000]
                        a mottled band along that line (frame-0 places; it
                        turns with the sky), peak at its brightest, holding
                        that many extra faint stars per megapixel of band
  --noise P             jpeg (8-bit look) | raw (linear 16-bit); default jpeg,
                        raw for tiff16 and dng
  --noise-scale K       the sensor noise times K, 0..10; 0 renders without
                        noise (1)
  --hot N               fixed hot pixels
  --flicker N           hot pixels lit in about half the frames

Objects (repeatable; coordinates in upright pixels, pixel centres at whole
numbers; brightness in 16-bit units above the sky; widths and radii give the
full extent of the light). A moving object travels at constant speed from
X1,Y1 at the start of its first exposure to X2,Y2 at the end of its last one;
frames=A or frames=A-B sets its span (frame 0).
  --trail X1,Y1,X2,Y2[,frames=A-B][,width=4][,peak=20000][,fade=1][,gaps=0][,gap=15]
                        plane or satellite streak; fade is the brightness at
                        the end relative to the start; gaps cuts it
  --strobe X1,Y1,X2,Y2[,frames=A-B][,dots=10][,radius=2.5][,peak=30000][,line=0][,line-width=2]
                        a chain of flashes evenly spaced in time; line draws
                        the aircraft's faint steady light between them at
                        that brightness (a segment of kind strobe, not dotted)
  --beacon X1,Y1,X2,Y2[,frames=A-B][,radius=4][,peak=45000][,skip=0]
                        a red flash in the middle of every exposure, left out
                        in every skip-th frame of its span
  --static-line X1,Y1,X2,Y2[,width=3][,peak=15000]
  --static-light X,Y[,radius=3][,peak=40000][,blink=0]
                        scene features, the same in every frame; a light
                        with blink=N is lit N frames, then dark N frames
  --meteor FRAME        a one-frame meteor; its path comes from the seed
  --crossing-stars N[,peak=40000]
                        N bright stars on every trail's path, spread over
                        its frames, whose arcs cross it; kept by --no-trails

Spoilt frames (repeatable, one per frame)
  --upset FRAME[,defocus=1][,wind-x=0][,wind-y=0][,cloud=0][,glow=0]
                        defocus widens every star by that factor, keeping its
                        light; wind-x, wind-y sway the camera that far during
                        the exposure; cloud swallows that share of the
                        starlight, 0..1; glow is what the lit cloud adds to
                        the sky, in 16-bit units
  --cloud-bank X1,Y1,X2,Y2[,frames=A-B][,rx=400][,ry=150][,dim=0.7][,glow=1500]
                        a thin cloud of about rx x ry pixels drifting from
                        X1,Y1 to X2,Y2 over its frames: under it the stars,
                        trails and other lights keep 1 - dim of their light
                        and the sky brightens by glow (repeatable)
  --headlights A[-B][,x=W/2][,peak=9000][,reach=400]
                        in frames A to B a car's lights brighten the ground
                        only, from column x at the bottom edge (repeatable)

A frame's "conditions" in truth.json say what was done to it: defocus,
wind_px, cloud, cloud_glow, cloud_bank (share of the sky at least half
covered), headlights, sway_px, and "spoilt": the quality flags a grading
should raise ("focus", "wind", "cloud"); a frame with none is sharp and
clear. "horizon" (hills or buildings) and "milky_way" are written when
drawn.

Capture data (EXIF; BMP carries none)
  --start "YYYY:MM:DD HH:MM:SS"  DateTimeOriginal of frame 0 (2024:08:12 22:30:00)
  --exposure S          exposure time, as N/D or decimal seconds (20)
  --interval S          seconds from one exposure start to the next
                        (exposure + 1)
  --iso N               ISO speed 1..65535 (1600)
  --fnumber F           f-number, decimal (2.8)
  --orientation CODE    EXIF orientation 1..8 (1); pixels are stored so that
                        applying it shows the upright frame

  --help                this text
)";

// Holds the parsed command line. apply_flag fills it one flag at a time in the order given, so a
// value that depends on another flag can't be settled there; parse_args does that after its loop.
// From then on run and write_one read it as const.
struct Options {
  // --preset and --sweep-scene replace this whole struct, so a flag that writes into it has effect
  // only when it comes after them. Its noise, exposure_s and interval_s are filled in last by
  // parse_args, from the fields below.
  sg::SkyParams sky;
  std::filesystem::path out;
  sg::FileFormat format = sg::FileFormat::Jpeg;
  // Empty until --noise, --preset or --sweep-scene sets it. It is kept apart from sky.noise so
  // that parse_args can tell "not chosen" from a choice and let the file format decide in the
  // first case.
  std::optional<sg::NoisePreset> noise;
  sg::CaptureData capture;
  // Empty means exposure + 1. That sum has to wait until all flags are read, because --exposure
  // may come after any other flag.
  std::optional<double> interval;
  int quality = 92;
  std::uint32_t darks = 0;
  sg::RawOptions raw;
  std::string raw_flag;  // the first camera-raw option given, for its check
  bool help = false;
  bool no_trails = false;
  // Stays a plain number until parse_args has seen every flag: the stars are placed on the trails,
  // and more --trail flags may still follow. Not being part of sky, it also survives a later
  // --preset.
  std::uint32_t crossing_stars = 0;
  double crossing_peak = 40000;
};

// Cuts at every sep and keeps empty parts, so there is one more part than there are separators:
// "a,,b" gives three parts and "" gives one empty part. The result is therefore never empty, which
// callers rely on when they take front() or parts[0]. The parts are views into text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final part in the
  // same way a separator does.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Accepts text only when the whole of it is a number that fits T. from_chars skips no leading
// blanks and takes no leading plus sign, so " 5" and "+5" are refused, and its result doesn't
// depend on the locale.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use and still reports success, so the end
  // pointer has to be compared as well; without that, "12px" would pass as 12. A value too large
  // for T, such as 70000 for 16 bits, shows up in ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars reads "inf" and "nan" as valid floating-point values, so they are turned away here
  // and number() hands out finite values only.
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  return value;
}

Result<double> number(std::string_view text, std::string_view what) {
  if (auto v = parse_number<double>(text)) return *v;
  return err("expected a number for " + std::string(what) + ", got \"" + std::string(text) + "\"");
}

// T sets the accepted range. An unsigned T refuses "-1", since from_chars takes no minus sign for
// it, while the int used by --quality lets negative numbers through to the range check in
// parse_args. A number too large for T gets the same message as text that is no number.
template <class T>
Result<T> count(std::string_view text, std::string_view what) {
  if (auto v = parse_number<T>(text)) return *v;
  return err("expected a whole number for " + std::string(what) + ", got \"" + std::string(text) +
             "\"");
}

// Puts no bounds on the coordinates: negative values and places beyond the frame pass, as a pole
// or the end of a trail may lie outside the picture.
Result<sg::Point> point(std::string_view x, std::string_view y, std::string_view what) {
  auto px = number(x, what);
  if (!px) return err(std::move(px).error());
  auto py = number(y, what);
  if (!py) return err(std::move(py).error());
  return sg::Point{*px, *py};
}

// Reads "5" as the span 5 to 5, because with a single part front() and back() are the same
// element, and "3-7" as 3 to 7. The dash is the separator, so "-3" splits into "" and "3" and
// fails on the empty first part.
Result<sg::FrameSpan> frame_span(std::string_view text, std::string_view what) {
  const std::vector<std::string_view> ends = split(text, '-');
  if (ends.size() > 2) return err("expected frames=A or frames=A-B for " + std::string(what));
  auto first = count<std::uint32_t>(ends.front(), what);
  if (!first) return err(std::move(first).error());
  auto last = count<std::uint32_t>(ends.back(), what);
  if (!last) return err(std::move(last).error());
  return sg::FrameSpan{*first, *last};
}

// "1/250", "20" or "2.8" as a rational, decimals over a power of ten as
// cameras write them (2.8 → 28/10).
Result<sg::Rational> rational(std::string_view text, std::string_view what) {
  // Built up front because several checks below return this same message.
  const std::string bad = "expected N/D or a decimal number for " + std::string(what) + ", got \"" +
                          std::string(text) + "\"";
  const std::vector<std::string_view> parts = split(text, '/');
  // Both halves must be whole and above zero: "1/250" gives 1 over 250 as typed, without reducing
  // it, and "1/2.5" is refused. The denominator can't be zero, which matters because parse_args
  // divides by it to get exposure_s.
  if (parts.size() == 2) {
    const auto num = parse_number<std::uint32_t>(parts[0]);
    const auto den = parse_number<std::uint32_t>(parts[1]);
    if (!num || !den || *num == 0 || *den == 0) return err(bad);
    return sg::Rational{*num, *den};
  }
  const std::vector<std::string_view> decimal = split(text, '.');
  // Refuses a second slash, a second point and more than six decimals. Six decimals keep den at
  // 1000000 or less, so the multiplication below can't overflow 32 bits.
  if (parts.size() != 1 || decimal.size() > 2 || (decimal.size() == 2 && decimal[1].size() > 6)) {
    return err(bad);
  }
  // Leaving out the point gives the numerator: "2.8" becomes "28", and "0.004" becomes "0004",
  // read as 4 over 1000. The joined text still has to pass parse_number, so stray signs or letters
  // fail there, as does "4294.967296", whose digits exceed 32 bits.
  const std::string digits =
      std::string(decimal[0]) + std::string(decimal.size() == 2 ? decimal[1] : "");
  const auto num = parse_number<std::uint32_t>(digits);
  if (!num || *num == 0) return err(bad);
  std::uint32_t den = 1;
  // One factor of ten for each decimal place. Without a point the loop doesn't run, so "20" stays
  // 20 over 1.
  for (std::size_t i = 0; decimal.size() == 2 && i < decimal[1].size(); ++i) den *= 10;
  return sg::Rational{*num, den};
}

// The "X1,Y1,X2,Y2[,key=value...]" form of the object flags.
struct ObjectFlag {
  std::vector<sg::Point> points;
  // Views into the argument text, which is argv's own storage and lives as long as the program.
  // The order typed is kept, so when a key is repeated the reader functions apply both and the
  // later value stays.
  std::vector<std::pair<std::string_view, std::string_view>> keys;
};

// Takes the given number of X,Y pairs from the front and treats the remaining parts as settings.
// "10,20,300,40,width=6" with two points gives (10,20), (300,40) and the pair width / 6. Which
// keys make sense is left to the caller, as this function knows nothing of the object.
Result<ObjectFlag> parse_object_flag(std::string_view text, std::size_t points,
                                     std::string_view flag) {
  const std::vector<std::string_view> parts = split(text, ',');
  // With points = 0 this can't fail. Flags that start with a number of their own cut that off
  // first and pass just the rest, to have their settings parsed here.
  if (parts.size() < points * 2) {
    return err(std::string(flag) + " needs " + (points == 2 ? "X1,Y1,X2,Y2" : "X,Y") + ", got \"" +
               std::string(text) + "\"");
  }
  ObjectFlag parsed;
  for (std::size_t i = 0; i < points; ++i) {
    auto p = point(parts[2 * i], parts[2 * i + 1], flag);
    if (!p) return err(std::move(p).error());
    parsed.points.push_back(*p);
  }
  for (std::size_t i = points * 2; i < parts.size(); ++i) {
    // Splits at the first equals sign. A part without one is an error, which catches a fifth
    // coordinate as well as the empty part left by a trailing comma.
    const std::size_t eq = parts[i].find('=');
    if (eq == std::string_view::npos) {
      return err(std::string(flag) + ": expected key=value, got \"" + std::string(parts[i]) + "\"");
    }
    parsed.keys.emplace_back(parts[i].substr(0, eq), parts[i].substr(eq + 1));
  }
  return parsed;
}

std::string unknown_key(std::string_view flag, std::string_view key) {
  return std::string(flag) + ": unknown setting \"" + std::string(key) + "\"";
}

// Reads one key=value of an object into the matching field; false when the
// key is none of the object's.
struct KeyReader {
  std::string_view flag;
  // Stays empty until a read fails. The callers look at it after each key and stop at the first
  // failure, so it never has to hold more than one message.
  std::string error;
  // Returns true even when the value is bad, because the result answers "is this key known?" and
  // not "did it parse?". A bad value leaves field as it was and puts the reason in error. Callers
  // therefore check the result first and error second; dropping the second check would silently
  // keep the default.
  bool real(std::string_view value, double& field) {
    auto v = number(value, flag);
    if (!v)
      error = std::move(v).error();
    else
      field = *v;
    return true;
  }
  // Same contract as real, for whole numbers from 0 up: gaps=2.5 or gaps=-1 sets error and leaves
  // the field alone.
  bool whole(std::string_view value, std::uint32_t& field) {
    auto v = count<std::uint32_t>(value, flag);
    if (!v)
      error = std::move(v).error();
    else
      field = *v;
    return true;
  }
  // Same contract as real, for the A or A-B form. The value may hold a dash but no comma, since
  // the flag's text has already been cut at the commas.
  bool span(std::string_view value, sg::FrameSpan& field) {
    auto v = frame_span(value, flag);
    if (!v)
      error = std::move(v).error();
    else
      field = *v;
    return true;
  }
};

// The pattern shared by the object flags: parse the points and settings, start from the struct's
// own defaults, overwrite the fields whose keys were given, and append the object once everything
// has parsed. Repeating the flag adds another trail.
Result<void> add_trail(Options& o, std::string_view text) {
  auto parsed = parse_object_flag(text, 2, "--trail");
  if (!parsed) return err(std::move(parsed).error());
  sg::Trail t;
  t.from = parsed->points[0];
  t.to = parsed->points[1];
  KeyReader r{"--trail", {}};
  for (const auto& [key, value] : parsed->keys) {
    // The chain stops at the first matching key, so exactly one reader runs, or none for an
    // unknown key. A new setting needs a line here, a field in the struct and an entry in kHelp.
    const bool known = key == "frames"  ? r.span(value, t.frames)
                       : key == "width" ? r.real(value, t.width)
                       : key == "peak"  ? r.real(value, t.peak)
                       : key == "fade"  ? r.real(value, t.fade)
                       : key == "gaps"  ? r.whole(value, t.gaps)
                       : key == "gap"   ? r.real(value, t.gap_px)
                                        : false;
    // This test has to come before the one on r.error: an unknown key runs no reader and so leaves
    // error empty.
    if (!known) return err(unknown_key("--trail", key));
    if (!r.error.empty()) return err(r.error);
  }
  o.sky.trails.push_back(t);
  return Ok{};
}

// Records the wish only; parse_args turns it into stars. Repeating the flag replaces the count,
// but a peak given earlier stays unless it is given again, because crossing_peak is not reset
// here.
Result<void> set_crossing_stars(Options& o, std::string_view text) {
  // Without a comma this is npos, and substr(0, npos) is the whole text, so "5" and "5,peak=30000"
  // both yield "5" as the count.
  const std::size_t comma = text.find(',');
  auto n = count<std::uint32_t>(text.substr(0, comma), "--crossing-stars");
  if (!n) return err(std::move(n).error());
  o.crossing_stars = *n;
  if (comma == std::string_view::npos) return Ok{};
  auto keys = parse_object_flag(text.substr(comma + 1), 0, "--crossing-stars");
  if (!keys) return err(std::move(keys).error());
  KeyReader r{"--crossing-stars", {}};
  for (const auto& [key, value] : keys->keys) {
    // r.real returns true whatever the value, so this branch is taken for a wrong key only. A bad
    // number is caught by the next line.
    if (key != "peak" || !r.real(value, o.crossing_peak))
      return err(unknown_key("--crossing-stars", key));
    if (!r.error.empty()) return err(r.error);
  }
  if (!(o.crossing_peak > 0 && o.crossing_peak <= 65535))
    return err(std::string("--crossing-stars peak must be in 1..65535"));
  return Ok{};
}

// Follows add_trail's pattern. dots is a whole number, the other settings but frames are real
// numbers, and a second --strobe adds a second chain.
Result<void> add_strobe(Options& o, std::string_view text) {
  auto parsed = parse_object_flag(text, 2, "--strobe");
  if (!parsed) return err(std::move(parsed).error());
  sg::Strobe s;
  s.from = parsed->points[0];
  s.to = parsed->points[1];
  KeyReader r{"--strobe", {}};
  for (const auto& [key, value] : parsed->keys) {
    const bool known = key == "frames"       ? r.span(value, s.frames)
                       : key == "dots"       ? r.whole(value, s.dots)
                       : key == "radius"     ? r.real(value, s.radius)
                       : key == "peak"       ? r.real(value, s.peak)
                       : key == "line"       ? r.real(value, s.line)
                       : key == "line-width" ? r.real(value, s.line_width)
                                             : false;
    if (!known) return err(unknown_key("--strobe", key));
    if (!r.error.empty()) return err(r.error);
  }
  o.sky.strobes.push_back(s);
  return Ok{};
}

// Follows add_trail's pattern. skip is read as a whole number, and leaving it out keeps the
// struct's default.
Result<void> add_beacon(Options& o, std::string_view text) {
  auto parsed = parse_object_flag(text, 2, "--beacon");
  if (!parsed) return err(std::move(parsed).error());
  sg::Beacon b;
  b.from = parsed->points[0];
  b.to = parsed->points[1];
  KeyReader r{"--beacon", {}};
  for (const auto& [key, value] : parsed->keys) {
    const bool known = key == "frames"   ? r.span(value, b.frames)
                       : key == "radius" ? r.real(value, b.radius)
                       : key == "peak"   ? r.real(value, b.peak)
                       : key == "skip"   ? r.whole(value, b.skip)
                                         : false;
    if (!known) return err(unknown_key("--beacon", key));
    if (!r.error.empty()) return err(r.error);
  }
  o.sky.beacons.push_back(b);
  return Ok{};
}

// Follows add_trail's pattern, but there is no frames key: the line is part of the scene and has
// no span of its own, so frames=0-3 is refused as an unknown setting.
Result<void> add_static_line(Options& o, std::string_view text) {
  auto parsed = parse_object_flag(text, 2, "--static-line");
  if (!parsed) return err(std::move(parsed).error());
  sg::StaticLine l;
  l.from = parsed->points[0];
  l.to = parsed->points[1];
  KeyReader r{"--static-line", {}};
  for (const auto& [key, value] : parsed->keys) {
    const bool known = key == "width"  ? r.real(value, l.width)
                       : key == "peak" ? r.real(value, l.peak)
                                       : false;
    if (!known) return err(unknown_key("--static-line", key));
    if (!r.error.empty()) return err(r.error);
  }
  o.sky.static_lines.push_back(l);
  return Ok{};
}

// Takes one point instead of two, so the settings start at the third part: "100,200,blink=3" gives
// the place (100,200) and blink 3.
Result<void> add_static_light(Options& o, std::string_view text) {
  auto parsed = parse_object_flag(text, 1, "--static-light");
  if (!parsed) return err(std::move(parsed).error());
  sg::StaticLight l;
  l.at = parsed->points[0];
  KeyReader r{"--static-light", {}};
  for (const auto& [key, value] : parsed->keys) {
    const bool known = key == "radius"  ? r.real(value, l.radius)
                       : key == "peak"  ? r.real(value, l.peak)
                       : key == "blink" ? r.whole(value, l.blink)
                                        : false;
    if (!known) return err(unknown_key("--static-light", key));
    if (!r.error.empty()) return err(r.error);
  }
  o.sky.static_lights.push_back(l);
  return Ok{};
}

// Replaces the tree line as a whole. Giving the flag after a preset, or twice, drops earlier
// spacing, clearings and sway too, and settings not named go back to the struct's defaults.
Result<void> set_tree_line(Options& o, std::string_view text) {
  const std::size_t comma = text.find(',');
  auto height = number(text.substr(0, comma), "--tree-line");
  if (!height) return err(std::move(height).error());
  sg::TreeLine t;
  t.height = *height;
  if (comma != std::string_view::npos) {
    // The height has been cut off already, so zero points are asked for and every remaining part
    // must be key=value.
    auto keys = parse_object_flag(text.substr(comma + 1), 0, "--tree-line");
    if (!keys) return err(std::move(keys).error());
    KeyReader r{"--tree-line", {}};
    for (const auto& [key, value] : keys->keys) {
      const bool known = key == "spacing"     ? r.real(value, t.spacing)
                         : key == "clearings" ? r.real(value, t.clearings)
                         : key == "sway"      ? r.real(value, t.sway)
                                              : false;
      if (!known) return err(unknown_key("--tree-line", key));
      if (!r.error.empty()) return err(r.error);
    }
  }
  o.sky.tree_line = t;
  return Ok{};
}

// "N[,key=value...]": a leading number and an object's settings.
struct Leading {
  // Left as text because its meaning differs by flag: a real number for --hills, a count for
  // --buildings, a frame span for --headlights.
  std::string_view head;
  ObjectFlag keys;
};
// Cuts the text at the first comma. "40,trees=12" gives the head "40" and the pair trees / 12;
// "40" alone gives the head and no settings. The head isn't checked here, so an empty one comes to
// light when the caller parses it.
Result<Leading> leading(std::string_view text, std::string_view flag) {
  const std::size_t comma = text.find(',');
  Leading out{text.substr(0, comma), {}};
  if (comma == std::string_view::npos) return out;
  auto keys = parse_object_flag(text.substr(comma + 1), 0, flag);
  if (!keys) return err(std::move(keys).error());
  out.keys = std::move(*keys);
  return out;
}

// Like --tree-line, this replaces any earlier hills with a fresh struct, so trees and tree-height
// from a previous --hills or a preset are not carried over.
Result<void> set_hills(Options& o, std::string_view text) {
  auto parsed = leading(text, "--hills");
  if (!parsed) return err(std::move(parsed).error());
  auto relief = number(parsed->head, "--hills");
  if (!relief) return err(std::move(relief).error());
  sg::Hills h;
  h.relief = *relief;
  KeyReader r{"--hills", {}};
  for (const auto& [key, value] : parsed->keys.keys) {
    const bool known = key == "trees"         ? r.whole(value, h.trees)
                       : key == "tree-height" ? r.real(value, h.tree_height)
                                              : false;
    if (!known) return err(unknown_key("--hills", key));
    if (!r.error.empty()) return err(r.error);
  }
  o.sky.hills = h;
  return Ok{};
}

// The count is whole, while lit and blink are shares read as real numbers. No range is checked
// here, and a second --buildings replaces the first.
Result<void> set_buildings(Options& o, std::string_view text) {
  auto parsed = leading(text, "--buildings");
  if (!parsed) return err(std::move(parsed).error());
  auto n = count<std::uint32_t>(parsed->head, "--buildings");
  if (!n) return err(std::move(n).error());
  sg::Buildings b;
  b.count = *n;
  KeyReader r{"--buildings", {}};
  for (const auto& [key, value] : parsed->keys.keys) {
    const bool known = key == "height"  ? r.real(value, b.height)
                       : key == "width" ? r.real(value, b.width)
                       : key == "lit"   ? r.real(value, b.lit)
                       : key == "blink" ? r.real(value, b.blink)
                                        : false;
    if (!known) return err(unknown_key("--buildings", key));
    if (!r.error.empty()) return err(r.error);
  }
  o.sky.buildings = b;
  return Ok{};
}

// Takes bare numbers instead of key=value settings, hence the plain split. "5000" alone gives 5000
// at the top and 5000 x 1.8 = 9000 at the bottom; "1550,2050" sets both.
Result<void> set_sky_level(Options& o, std::string_view text) {
  const std::vector<std::string_view> parts = split(text, ',');
  if (parts.size() > 2) return err(std::string("--sky-level needs TOP or TOP,BOTTOM"));
  auto top = number(parts[0], "--sky-level");
  if (!top) return err(std::move(top).error());
  sg::SkyLevel l{*top, *top * 1.8};
  if (parts.size() == 2) {
    auto bottom = number(parts[1], "--sky-level");
    if (!bottom) return err(std::move(bottom).error());
    l.bottom = *bottom;
  }
  o.sky.sky_level = l;
  return Ok{};
}

// One point followed by settings. Glows are collected in a list, so a town and a moon can be given
// as two flags.
Result<void> add_sky_glow(Options& o, std::string_view text) {
  auto parsed = parse_object_flag(text, 1, "--sky-glow");
  if (!parsed) return err(std::move(parsed).error());
  sg::SkyGlow g;
  g.at = parsed->points[0];
  KeyReader r{"--sky-glow", {}};
  for (const auto& [key, value] : parsed->keys) {
    const bool known = key == "peak"     ? r.real(value, g.peak)
                       : key == "radius" ? r.real(value, g.radius)
                                         : false;
    if (!known) return err(unknown_key("--sky-glow", key));
    if (!r.error.empty()) return err(r.error);
  }
  o.sky.glows.push_back(g);
  return Ok{};
}

// Parses two points as --trail does, but assigns instead of appending: there is one band at most,
// and a later flag replaces the earlier one with its settings.
Result<void> set_milky_way(Options& o, std::string_view text) {
  auto parsed = parse_object_flag(text, 2, "--milky-way");
  if (!parsed) return err(std::move(parsed).error());
  sg::MilkyWay mw;
  mw.from = parsed->points[0];
  mw.to = parsed->points[1];
  KeyReader r{"--milky-way", {}};
  for (const auto& [key, value] : parsed->keys) {
    const bool known = key == "width"   ? r.real(value, mw.width)
                       : key == "peak"  ? r.real(value, mw.peak)
                       : key == "stars" ? r.real(value, mw.stars)
                                        : false;
    if (!known) return err(unknown_key("--milky-way", key));
    if (!r.error.empty()) return err(r.error);
  }
  o.sky.milky_way = mw;
  return Ok{};
}

// Follows add_trail's pattern, with rx and ry as the cloud's two sizes. Repeating the flag adds
// another bank, which can cover the same frames.
Result<void> add_cloud_bank(Options& o, std::string_view text) {
  auto parsed = parse_object_flag(text, 2, "--cloud-bank");
  if (!parsed) return err(std::move(parsed).error());
  sg::CloudBank c;
  c.from = parsed->points[0];
  c.to = parsed->points[1];
  KeyReader r{"--cloud-bank", {}};
  for (const auto& [key, value] : parsed->keys) {
    const bool known = key == "frames" ? r.span(value, c.frames)
                       : key == "rx"   ? r.real(value, c.rx)
                       : key == "ry"   ? r.real(value, c.ry)
                       : key == "dim"  ? r.real(value, c.dim)
                       : key == "glow" ? r.real(value, c.glow)
                                       : false;
    if (!known) return err(unknown_key("--cloud-bank", key));
    if (!r.error.empty()) return err(r.error);
  }
  o.sky.cloud_banks.push_back(c);
  return Ok{};
}

// The leading part is a span, not a number: "3-5,peak=6000" lights frames 3 to 5, and "3" lights
// that frame alone.
Result<void> add_headlights(Options& o, std::string_view text) {
  auto parsed = leading(text, "--headlights");
  if (!parsed) return err(std::move(parsed).error());
  sg::Headlights h;
  auto span = frame_span(parsed->head, "--headlights");
  if (!span) return err(std::move(span).error());
  h.frames = *span;
  KeyReader r{"--headlights", {}};
  for (const auto& [key, value] : parsed->keys.keys) {
    // x is read into a local and copied once it has parsed, so that h.x is touched only when the
    // key was given. Without it h.x keeps its initial state, which stands for the default column.
    double x = 0;
    const bool known = key == "x"       ? r.real(value, x)
                       : key == "peak"  ? r.real(value, h.peak)
                       : key == "reach" ? r.real(value, h.reach)
                                        : false;
    if (!known) return err(unknown_key("--headlights", key));
    if (!r.error.empty()) return err(r.error);
    if (key == "x") h.x = x;
  }
  o.sky.headlights.push_back(h);
  return Ok{};
}

// "FRAME[,key=value...]": what spoils one frame.
Result<void> add_upset(Options& o, std::string_view text) {
  // The frame number is the part before the first comma. "4" alone is accepted and adds an entry
  // for frame 4 with the struct's default settings.
  const std::size_t comma = text.find(',');
  auto frame = count<std::uint32_t>(text.substr(0, comma), "--upset");
  if (!frame) return err(std::move(frame).error());
  ObjectFlag parsed;
  if (comma != std::string_view::npos) {
    auto keys = parse_object_flag(text.substr(comma + 1), 0, "--upset");
    if (!keys) return err(std::move(keys).error());
    parsed = std::move(*keys);
  }
  sg::FrameUpset u;
  u.frame = *frame;
  KeyReader r{"--upset", {}};
  for (const auto& [key, value] : parsed.keys) {
    // wind-x and wind-y write into the two halves of one vector, so giving just one of them leaves
    // the other at its default.
    const bool known = key == "defocus"  ? r.real(value, u.defocus)
                       : key == "wind-x" ? r.real(value, u.wind.x)
                       : key == "wind-y" ? r.real(value, u.wind.y)
                       : key == "cloud"  ? r.real(value, u.cloud)
                       : key == "glow"   ? r.real(value, u.cloud_glow)
                                         : false;
    if (!known) return err(unknown_key("--upset", key));
    if (!r.error.empty()) return err(r.error);
  }
  o.sky.upsets.push_back(u);
  return Ok{};
}

using lumivane::tools::dng::PreviewEncoding;

// --preview's values, also the names truth.json gives them.
struct PreviewName {
  std::string_view name;
  PreviewEncoding encoding;
};
// Read in both directions: apply_raw_flag goes from name to encoding and preview_name from
// encoding to name. A new encoding needs a row here, or it can't be chosen and preview_name falls
// back to "none" for it.
constexpr PreviewName kPreviewNames[] = {{"rgb", PreviewEncoding::Rgb},
                                         {"jpeg", PreviewEncoding::Jpeg},
                                         {"none", PreviewEncoding::None}};

std::string preview_name(PreviewEncoding encoding) {
  for (const PreviewName& p : kPreviewNames) {
    if (p.encoding == encoding) return std::string(p.name);
  }
  return "none";
}

// Expects one of the five camera-raw flags that apply_flag passes on; after the three named ones,
// what remains is --white or --margin. Values are parsed here but not checked against each other,
// as parse_args calls check_raw_options once the format is known.
Result<void> apply_raw_flag(sg::RawOptions& raw, std::string_view flag, std::string_view value) {
  if (flag == "--cfa") {
    const auto cfa = lumivane::tools::dng::parse_cfa(value);
    if (!cfa) return err(std::string("--cfa must be RGGB, BGGR, GRBG or GBRG"));
    raw.cfa = *cfa;
    return Ok{};
  }
  if (flag == "--black") {
    // Emptied first so that the flag replaces the default or an earlier --black instead of adding
    // to it. "512" leaves one level and "512,513,512,514" four, in the order typed; the number of
    // levels is not checked here.
    raw.black.clear();
    for (std::string_view part : split(value, ',')) {
      auto v = count<std::uint32_t>(part, flag);
      if (!v) return err(std::move(v).error());
      raw.black.push_back(*v);
    }
    return Ok{};
  }
  if (flag == "--preview") {
    for (const PreviewName& p : kPreviewNames) {
      if (p.name != value) continue;
      raw.preview = p.encoding;
      return Ok{};
    }
    return err(std::string("--preview must be rgb, jpeg or none"));
  }
  // Shared by --white and --margin, both 32-bit counts. The conditional picks the field to assign
  // to, so a flag other than --white ends up in margin.
  auto v = count<std::uint32_t>(value, flag);
  if (!v) return err(std::move(v).error());
  (flag == "--white" ? raw.white : raw.margin) = *v;
  return Ok{};
}

// "WxH/HORIZON/SKY/sSEED", as lumivane-bench quality names its scenes.
Result<void> set_sweep_scene(Options& o, std::string_view text) {
  const std::vector<std::string_view> parts = split(text, '/');
  const std::string bad =
      "--sweep-scene needs WxH/HORIZON/SKY/sSEED, got \"" + std::string(text) + "\"";
  // The seed part needs its leading s: in "1600x1067/trees/dark/s1" the fourth part is "s1", and
  // substr(1) leaves "1" to be parsed.
  if (parts.size() != 4 || !parts[3].starts_with("s")) return err(bad);
  const auto seed = parse_number<std::uint64_t>(parts[3].substr(1));
  if (!seed) return err(bad);
  for (const sg::SweepSize& size : sg::sweep_sizes()) {
    // Compares text with text instead of parsing the numbers, so the size must be spelled just as
    // the list gives it: "1600x1067" can match, "01600x1067" can't.
    if (parts[0] != std::to_string(size.width) + "x" + std::to_string(size.height)) continue;
    auto scene = sg::sweep_scene(size, parts[1], parts[2], *seed);
    if (!scene)
      return err("--sweep-scene: unknown horizon or sky in \"" + std::string(text) + "\"");
    // Overwrites the whole sky, including frames, size, seed and any objects from earlier flags.
    // Options outside sky, such as --exposure or --darks, stay as they were.
    o.sky = scene->sky;
    o.format = sg::FileFormat::Jpeg;
    // Copied out because parse_args sets sky.noise from o.noise at the end; without this line the
    // scene's own noise would be replaced by the format's default.
    o.noise = scene->sky.noise;
    return Ok{};
  }
  return err("--sweep-scene: the sweep has no size " + std::string(parts[0]));
}

// Applies one flag and its value.
Result<void> apply_flag(Options& o, std::string_view flag, std::string_view value) {
  // Stores the value only when it has parsed, so a failed flag leaves the field as it was. The
  // flag's own name goes into the message.
  auto set_u32 = [&](std::uint32_t& field) -> Result<void> {
    auto v = count<std::uint32_t>(value, flag);
    if (!v) return err(std::move(v).error());
    field = *v;
    return Ok{};
  };
  auto set_real = [&](double& field) -> Result<void> {
    auto v = number(value, flag);
    if (!v) return err(std::move(v).error());
    field = *v;
    return Ok{};
  };
  if (flag == "--out") {
    o.out = std::filesystem::path(std::string(value));
    return Ok{};
  }
  // Replaces sky and format together, then copies the noise into o.noise for the same reason as
  // set_sweep_scene. Since that counts as a chosen noise, a later --format dng keeps the preset's
  // noise unless --noise changes it.
  if (flag == "--preset") {
    const auto scenario = sg::scenario_preset(value);
    if (!scenario) return err("unknown preset \"" + std::string(value) + "\"");
    o.sky = scenario->sky;
    o.format = scenario->format;
    o.noise = scenario->sky.noise;
    return Ok{};
  }
  if (flag == "--sweep-scene") return set_sweep_scene(o, value);
  if (flag == "--frames") return set_u32(o.sky.frames);
  if (flag == "--width") return set_u32(o.sky.width);
  if (flag == "--height") return set_u32(o.sky.height);
  if (flag == "--format") {
    const auto f = sg::parse_format(value);
    if (!f) return err("--format must be jpeg, png, tiff8, tiff16, bmp or dng");
    o.format = *f;
    return Ok{};
  }
  // Read as 64 bits and so not through set_u32, which would refuse seeds above 4294967295.
  if (flag == "--seed") {
    auto v = count<std::uint64_t>(value, flag);
    if (!v) return err(std::move(v).error());
    o.sky.seed = *v;
    return Ok{};
  }
  // Parsed as a plain int; the 1..100 limit is enforced in parse_args, after the last --quality
  // has been read.
  if (flag == "--quality") {
    auto v = count<int>(value, flag);
    if (!v) return err(std::move(v).error());
    o.quality = *v;
    return Ok{};
  }
  if (flag == "--pole") {
    // The split must give exactly two parts. Unlike the object flags, --pole takes no settings, so
    // a third part is an error.
    const std::vector<std::string_view> xy = split(value, ',');
    if (xy.size() != 2) return err(std::string("--pole needs X,Y"));
    auto p = point(xy[0], xy[1], flag);
    if (!p) return err(std::move(p).error());
    o.sky.pole = *p;
    return Ok{};
  }
  if (flag == "--motion") return set_real(o.sky.edge_motion_px);
  if (flag == "--stars") return set_real(o.sky.star_density);
  if (flag == "--ground") return set_real(o.sky.ground_fraction);
  if (flag == "--tree-line") return set_tree_line(o, value);
  if (flag == "--hills") return set_hills(o, value);
  if (flag == "--buildings") return set_buildings(o, value);
  if (flag == "--sky-level") return set_sky_level(o, value);
  if (flag == "--sky-glow") return add_sky_glow(o, value);
  if (flag == "--milky-way") return set_milky_way(o, value);
  if (flag == "--cloud-bank") return add_cloud_bank(o, value);
  if (flag == "--headlights") return add_headlights(o, value);
  if (flag == "--noise") {
    if (value == "jpeg")
      o.noise = sg::NoisePreset::Jpeg;
    else if (value == "raw")
      o.noise = sg::NoisePreset::Raw;
    else
      return err(std::string("--noise must be jpeg or raw"));
    return Ok{};
  }
  if (flag == "--noise-scale") return set_real(o.sky.noise_scale);
  if (flag == "--hot") return set_u32(o.sky.hot_pixels);
  if (flag == "--flicker") return set_u32(o.sky.flicker_pixels);
  if (flag == "--trail") return add_trail(o, value);
  if (flag == "--crossing-stars") return set_crossing_stars(o, value);
  if (flag == "--strobe") return add_strobe(o, value);
  if (flag == "--beacon") return add_beacon(o, value);
  if (flag == "--static-line") return add_static_line(o, value);
  if (flag == "--static-light") return add_static_light(o, value);
  if (flag == "--upset") return add_upset(o, value);
  // The value is a frame number, not a count: two --meteor flags put two entries in the list, even
  // when they name the same frame.
  if (flag == "--meteor") {
    std::uint32_t frame = 0;
    if (auto r = set_u32(frame); !r) return r;
    o.sky.meteors.push_back(frame);
    return Ok{};
  }
  // Stored as typed. parse_args tests the final text with capture_time, so a malformed date is
  // reported after the loop and not at this flag.
  if (flag == "--start") {
    o.capture.taken_at = std::string(value);
    return Ok{};
  }
  if (flag == "--exposure") {
    auto r = rational(value, flag);
    if (!r) return err(std::move(r).error());
    o.capture.exposure = *r;
    return Ok{};
  }
  if (flag == "--interval") {
    double v = 0;
    if (auto r = set_real(v); !r) return r;
    o.interval = v;
    return Ok{};
  }
  if (flag == "--iso") {
    // Reading into 16 bits sets the upper limit: 65536 doesn't fit and fails in count. Only zero
    // needs a test of its own, and both cases get the range message.
    auto v = count<std::uint16_t>(value, flag);
    if (!v || *v == 0) return err(std::string("--iso must be between 1 and 65535"));
    o.capture.iso = *v;
    return Ok{};
  }
  if (flag == "--fnumber") {
    auto r = rational(value, flag);
    if (!r) return err(std::move(r).error());
    o.capture.f_number = *r;
    return Ok{};
  }
  if (flag == "--darks") return set_u32(o.darks);
  if (flag == "--cfa" || flag == "--black" || flag == "--white" || flag == "--margin" ||
      flag == "--preview") {
    // Remembers the first such flag for the message in parse_args. Whether raw options are allowed
    // can't be decided yet, because --format dng may still follow.
    if (o.raw_flag.empty()) o.raw_flag = std::string(flag);
    return apply_raw_flag(o.raw, flag, value);
  }
  if (flag == "--orientation") {
    auto v = count<std::uint16_t>(value, flag);
    if (!v || *v < 1 || *v > 8) return err(std::string("--orientation must be between 1 and 8"));
    o.capture.orientation = *v;
    return Ok{};
  }
  return err("unknown option " + std::string(flag));
}

// Works in two stages: read all flags, then derive and check what depends on several of them. The
// steps after the loop build on one another, so their order matters. Any error returns before a
// file or folder has been made.
Result<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Returns at once and skips the checks below, so --help works without --out. Flags before it
    // have already been applied, and an error in one of them is reported instead of the help.
    if (flag == "--help" || flag == "-h") {
      o.help = true;
      return o;
    }
    // Tested here because it takes no value; the code below would swallow the next argument as its
    // value.
    if (flag == "--no-trails") {
      o.no_trails = true;
      continue;
    }
    if (i + 1 >= argc) return err(std::string(flag) + " needs a value");
    // ++i consumes the next argument whatever it looks like, which is what lets "--pole -50,-20"
    // through although the value starts with a dash.
    if (auto r = apply_flag(o, flag, argv[++i]); !r) return err(std::move(r).error());
  }
  if (o.out.empty()) return err(std::string("--out DIR is required"));
  // Placed after the loop so that the final trails, frame count and size are used, and before
  // --no-trails, which would otherwise have taken away the very trails the stars lie on. That way
  // a run with trails and one without get the same stars.
  for (const sg::PlacedStar& s :
       sg::stars_crossing_trails(o.sky, o.crossing_stars, o.crossing_peak))
    o.sky.placed_stars.push_back(s);
  if (o.no_trails) o.sky = sg::without_trails(std::move(o.sky));
  // These two formats store linear 16-bit data, so they default to the raw noise; the other
  // formats default to the 8-bit look.
  const bool linear = o.format == sg::FileFormat::Tiff16 || o.format == sg::FileFormat::Dng;
  o.sky.noise = o.noise.value_or(linear ? sg::NoisePreset::Raw : sg::NoisePreset::Jpeg);
  o.sky.exposure_s = static_cast<double>(o.capture.exposure.num) / o.capture.exposure.den;
  // Needs exposure_s from the line above. With the 20 s default this is 21 s; with --exposure
  // 1/250 it is 0.004 + 1 = 1.004 s.
  o.sky.interval_s = o.interval.value_or(o.sky.exposure_s + 1);
  // Computes the time of frame 0 only to see whether --start can be read, so that a bad date stops
  // the program here and not after rendering has begun.
  if (auto t = sg::capture_time(o.capture.taken_at, 0); !t) return err(std::move(t).error());
  if (o.quality < 1 || o.quality > 100)
    return err(std::string("--quality must be between 1 and 100"));
  if (o.format == sg::FileFormat::Bmp && o.capture.orientation != 1) {
    return err(std::string("bmp files carry no orientation: drop --orientation"));
  }
  if (o.darks > 100000) return err(std::string("--darks must be at most 100000"));
  // Must follow the loop, since the last --format or preset decides. The message names the first
  // raw flag typed, for example "--white applies to --format dng only".
  if (o.format != sg::FileFormat::Dng && !o.raw_flag.empty()) {
    return err(o.raw_flag + " applies to --format dng only");
  }
  if (o.format == sg::FileFormat::Dng) {
    // Looks at the raw options as a set, after the last flag that can change them. For other
    // formats it is skipped, because the test above has already made sure none was given.
    if (auto r = sg::check_raw_options(o.raw); !r) return err(std::move(r).error());
    if (o.sky.width < 22 || o.sky.height < 22) {
      return err(std::string("dng frames need at least 22 x 22 pixels"));
    }
  }
  return o;
}

// frame_0000.jpg …, with more digits only for series of 10000 frames or more.
std::string file_name(std::string_view stem, std::uint32_t number, std::uint32_t last,
                      sg::FileFormat format) {
  // number must not have more digits than the wider of 4 and last's length, because width -
  // digits.size() is unsigned and would wrap round. write_one keeps to this by passing the highest
  // number of the same series as last.
  std::string digits = std::to_string(number);
  // The width comes from last, so names in a series are equally long and sort in numeric order.
  // With last = 9999, number 7 becomes 0007; with last = 10000 it becomes 00007.
  const std::size_t width = std::max<std::size_t>(4, std::to_string(last).size());
  digits.insert(0, width - digits.size(), '0');
  return std::string(stem) + digits + "." + std::string(sg::file_extension(format));
}

// Writes one light (index < frames) or dark (index ≥ frames: the darks
// continue the series' clock) and lists it.
Result<void> write_one(const Options& o, const sg::SkyModel& model, std::uint32_t index,
                       sg::Image16& image, sg::SeriesFiles& files) {
  // One index runs through both kinds. With 10 frames, indices 0 to 9 are lights and index 10 is
  // the first dark, rendered as dark 0 but named dark_0001, because dark names count from 1.
  const bool dark = index >= o.sky.frames;
  sg::CaptureData capture = o.capture;
  // Whole seconds are passed on, rounded down from the exact product, so a fractional interval
  // doesn't add up rounding errors: at 1.5 s, index 3 gives 4. The cast matters because --interval
  // has no upper limit in this file, and a plain cast of a double beyond the 64-bit range is
  // undefined.
  const auto offset = lumivane::saturating_cast<std::int64_t>(std::floor(index * o.sky.interval_s));
  auto when = sg::capture_time(o.capture.taken_at, offset);
  if (!when) return err(std::move(when).error());
  capture.taken_at = *when;
  const std::string name = dark ? file_name("dark_", index - o.sky.frames + 1, o.darks, o.format)
                                : file_name("frame_", index, o.sky.frames - 1, o.format);
  if (dark) {
    model.render_dark_into(index - o.sky.frames, image);
  } else {
    model.render_into(index, image);
  }
  const sg::WriteOptions write{o.format, o.quality, o.raw};
  // The file is entered in the list further down only after this has succeeded, so files holds
  // nothing that failed to be written. The options' own capture data stays untouched; the copy
  // carries this frame's time.
  if (auto w = sg::write_image(o.out / name, image, capture, write); !w) return w;
  (dark ? files.darks : files.frames).push_back({name, capture.taken_at});
  return Ok{};
}

// Opened in binary mode so that line ends are not translated and the same text gives the same
// bytes on every platform.
Result<void> write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing before the test is needed: text may still sit in the stream's buffer, and a full disk
  // can show up only when it is flushed. The one test below covers failures to open, to write and
  // to close, as the stream keeps its error state.
  file.close();
  if (!file) return err("cannot write " + path.string());
  return Ok{};
}

// Builds the model, writes the lights and then the darks, and writes truth.json last. The first
// error ends the run, and image files written before it stay on disk.
Result<void> run(const Options& o) {
  // Comes before the folder is created, so options the model refuses leave nothing behind on disk.
  auto model = sg::SkyModel::make(o.sky);
  if (!model) return err(std::move(model).error());
  std::error_code ec;
  // The overload with an error code reports failure without throwing. A folder that already exists
  // is no error, and files of the same name in it are written anew.
  std::filesystem::create_directories(o.out, ec);
  if (ec) return err("cannot create " + o.out.string() + ": " + ec.message());
  sg::SeriesFiles files;
  files.format = std::string(sg::format_name(o.format));
  files.orientation = o.capture.orientation;
  files.exposure = sg::rational_text(o.capture.exposure);
  files.iso = o.capture.iso;
  files.f_number = sg::rational_text(o.capture.f_number);
  // Filled for dng only, so for other formats files.raw stays in its initial state.
  if (o.format == sg::FileFormat::Dng) {
    files.raw = sg::RawFacts{std::string(lumivane::tools::dng::cfa_name(o.raw.cfa)), o.raw.black,
                             o.raw.white, o.raw.margin, preview_name(o.raw.preview)};
  }
  // One image is handed to every write_one call, so its memory can be used again for the next
  // frame.
  sg::Image16 image;
  // Added in 64 bits because two 32-bit counts can exceed 32 bits. The limit below also makes the
  // loop end: i is 32 bits wide and would wrap round to 0 before reaching a larger total.
  const std::uint64_t total = std::uint64_t{o.sky.frames} + o.darks;
  if (total > 0xFFFFFFFFu) return err(std::string("too many frames and darks"));
  for (std::uint32_t i = 0; i < total; ++i) {
    if (auto w = write_one(o, *model, i, image, files); !w) return w;
  }
  sg::SeriesTruth truth = model->truth();
  // Adds the star measurements to the truth that model->truth() returned, so it has to run before
  // truth_json turns that into text.
  sg::add_star_truth(*model, truth);
  return write_text(o.out / "truth.json", sg::truth_json(truth, files));
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering sends each finished line out at once, also when stdout is a pipe or a file. The
  // C library wants this call before anything else is done with the stream.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The exit code tells the two kinds of failure apart: 2 for a command line that can't be used, 1
  // for an error while rendering or writing. Messages go to stderr, while the help and the closing
  // summary go to stdout.
  auto options = parse_args(argc, argv);
  if (!options) {
    std::fprintf(stderr, "skygen: %s\nTry 'skygen --help'.\n", options.error().c_str());
    return 2;
  }
  // Tested before run because parse_args returns early for --help, with out possibly empty and the
  // derived values not yet set.
  if (options->help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (auto r = run(*options); !r) {
    std::fprintf(stderr, "skygen: %s\n", r.error().c_str());
    return 1;
  }
  if (options->darks > 0) {
    std::printf("skygen: wrote %u frames, %u darks and truth.json to %s\n", options->sky.frames,
                options->darks, options->out.c_str());
  } else {
    std::printf("skygen: wrote %u frames and truth.json to %s\n", options->sky.frames,
                options->out.c_str());
  }
  return 0;
}
