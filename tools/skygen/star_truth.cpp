/*
 * Picks a frame's usable stars and measures each from the model's own numbers, without rendering
 * an image. measure_star_truth keeps the stars that lie in open sky at mid-exposure and walks them
 * from bright to dim. It drops crowded ones, lays out the motion samples of the others, sums each
 * one's light over pixels and reads width and elongation from that sum. The medians go into the
 * frame's truth. Nothing is kept between calls, so frames can be measured in any order.
 */
#include "tools/skygen/star_truth.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "core/support/numeric.hpp"

namespace lumivane::tools::skygen {
namespace {

constexpr std::size_t kBrightest = 100;  // stars looked at per frame, brightest first;
constexpr std::size_t kEnough = 25;      // when fewer of them can be measured, the next
constexpr std::size_t kFurthest = 1000;  // ones down too, up to this many
constexpr double kEdgePx = 17;           // from the frame's sides and the highest horizon
constexpr double kLonePx = 16;           // no neighbour this near …
constexpr double kLoneShare = 0.1;       // … with this share of the star's peak
constexpr double kClip = 65000;          // a sample at or above it is clipped
constexpr double kStepPx = 0.25;         // spacing of the motion samples
constexpr int kSub = 4;                  // sub-pixels per pixel side for the curve of growth

// Where the star is during frame `frame`'s exposure: one place per motion
// sample, with the knocks so far and the sway of the frame's wind.
std::vector<Point> star_samples(const SkyModel& model, const Star& star, std::uint32_t frame,
                                const FrameUpset& upset) {
  const SkyParams& p = model.params();
  Point offset;
  // Knocks add up and last: one at frame 2 shifts frame 2 and those after it, not frame 1.
  for (const Bump& b : p.bumps) {
    if (b.frame > frame) continue;
    offset.x += b.by.x;
    offset.y += b.by.y;
  }
  const Point far = model.sky_position(star.at, 0);
  const double arm = std::hypot(far.x - model.pole().x, far.y - model.pole().y);
  // Only the exposed part of the interval blurs the star: 15 s of 20 s is three quarters of the
  // frame's turn. Multiplied by the distance to the pole, it gives the arc's length in pixels.
  const double turn = std::fabs(model.rotation_per_frame()) * p.exposure_s / p.interval_s;
  const double blur = arm * turn + std::hypot(upset.wind.x, upset.wind.y);
  // A blur of 1 px gives 4 + 1 = 5 samples, 0.25 px apart with both ends included. The + 1 leaves
  // a still star one sample; shape_of needs at least one, since it divides by their number.
  const auto count = saturating_cast<std::uint32_t>(std::ceil(blur / kStepPx)) + 1;
  std::vector<Point> out(count);
  const double start = frame * p.interval_s;
  for (std::uint32_t j = 0; j < count; ++j) {
    const double frac = count > 1 ? static_cast<double>(j) / (count - 1) : 0;
    const Point at = model.sky_position(star.at, start + p.exposure_s * frac);
    // The sway is centred: a wind of 3 px runs from -1.5 to +1.5, so it widens the star without
    // shifting its mean place.
    out[j] = {at.x + offset.x + upset.wind.x * (frac - 0.5),
              at.y + offset.y + upset.wind.y * (frac - 0.5)};
  }
  return out;
}

struct Shape {
  bool clipped = false;
  double hfd = 0;
  double elongation = 0;
};

// The star's noiseless light on the pixels it reaches, measured alone.
Shape shape_of(const SkyModel& model, std::uint32_t frame, const Star& star,
               const std::vector<Point>& samples, const FrameUpset& upset) {
  const double radius = star.radius * upset.defocus;
  // Defocus spreads the same light over a wider disc: at 2 the radius doubles, the area is four
  // times as large and the peak falls to a quarter.
  const double peak = star.peak * (1 - upset.cloud) / (upset.defocus * upset.defocus);
  double x0 = std::numeric_limits<double>::max(), y0 = x0;
  double x1 = std::numeric_limits<double>::lowest(), y1 = x1;
  for (const Point& s : samples) {
    x0 = std::min(x0, s.x);
    y0 = std::min(y0, s.y);
    x1 = std::max(x1, s.x);
    y1 = std::max(y1, s.y);
  }
  const auto cx0 = static_cast<long>(std::ceil(x0 - radius));
  const auto cy0 = static_cast<long>(std::ceil(y0 - radius));
  const auto cx1 = static_cast<long>(std::floor(x1 + radius));
  const auto cy1 = static_cast<long>(std::floor(y1 + radius));
  struct Lit {
    double x, y, v;
  };
  std::vector<Lit> lit;
  double total = 0, sx = 0, sy = 0, top = 0;
  for (long y = cy0; y <= cy1; ++y) {
    for (long x = cx0; x <= cx1; ++x) {
      double v = 0;
      for (const Point& s : samples) {
        const double q = ((x - s.x) * (x - s.x) + (y - s.y) * (y - s.y)) / (radius * radius);
        if (q < 1) v += (1 - q) * (1 - q) * (1 - q);
      }
      // Each sample carries an equal share of the light, so a longer path makes the star dimmer
      // per pixel, not brighter in sum.
      v *= peak / static_cast<double>(samples.size());
      if (v <= 0) continue;
      lit.push_back({static_cast<double>(x), static_cast<double>(y), v});
      total += v;
      sx += v * x;
      sy += v * y;
      top = std::max(top, v);
    }
  }
  Shape out;
  const double brightest = std::max({star.r, star.g, star.b});
  // Clipping is judged in the star's strongest colour with the sky added at its middle sample,
  // though the sky stays out of the measured light.
  out.clipped = top * brightest + model.sky_brightest(frame, samples[samples.size() / 2]) >= kClip;
  if (lit.empty() || out.clipped) return out;
  const double cx = sx / total;
  const double cy = sy / total;
  // Curve of growth over sub-pixels, each pixel's light spread evenly over it.
  std::vector<std::pair<double, double>> rings;
  rings.reserve(lit.size() * kSub * kSub);
  double mxx = 0, myy = 0, mxy = 0;
  for (const Lit& l : lit) {
    const double dx = l.x - cx;
    const double dy = l.y - cy;
    mxx += l.v * dx * dx;
    myy += l.v * dy * dy;
    mxy += l.v * dx * dy;
    for (int a = 0; a < kSub; ++a) {
      for (int b = 0; b < kSub; ++b) {
        // Sub-pixel centres lie at -0.375, -0.125, 0.125 and 0.375 from the pixel's centre. Whole
        // pixels would make the curve jump in coarse steps for small stars.
        const double ux = dx + (a + 0.5) / kSub - 0.5;
        const double uy = dy + (b + 0.5) / kSub - 0.5;
        rings.emplace_back(std::hypot(ux, uy), l.v / (kSub * kSub));
      }
    }
  }
  std::sort(rings.begin(), rings.end());
  double inside = 0, before = 0;
  for (const auto& [r, v] : rings) {
    if (inside + v >= 0.5 * total) {
      // Interpolates within the ring that crosses half the light: with total 10, inside 4 and v 2,
      // t is 0.5; between radii 1.0 and 1.2 that gives 1.1, a diameter of 2.2.
      const double t = (0.5 * total - inside) / v;
      out.hfd = 2 * (before + t * (r - before));
      break;
    }
    inside += v;
    before = r;
  }
  mxx /= total;
  myy /= total;
  mxy /= total;
  const double m = 0.5 * (mxx + myy);
  const double d = std::sqrt(mxy * mxy + 0.25 * (mxx - myy) * (mxx - myy));
  // m + d and m - d are the variances along the long and short axis. With mxx 4, myy 1 and mxy 0
  // they are 4 and 1, so the result is 1 - 0.5 = 0.5. Rounding can push m - d just below zero,
  // hence the max; a single lit pixel has no extent and gives 0.
  out.elongation = m + d > 0 ? 1 - std::sqrt(std::max(m - d, 0.0) / (m + d)) : 0;
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

bool stands_alone(const std::vector<Star>& stars, std::size_t i) {
  // Distances on the sky never change as it turns.
  const Star& s = stars[i];
  for (std::size_t j = 0; j < stars.size(); ++j) {
    const Star& o = stars[j];
    // Neighbours are sought among all stars, not just the ones in view. For a star with peak
    // 20000, those below 2000 are ignored.
    if (j == i || o.peak < kLoneShare * s.peak) continue;
    if (std::hypot(o.at.x - s.at.x, o.at.y - s.at.y) < kLonePx) return false;
  }
  return true;
}

}  // namespace

StarsTruth measure_star_truth(const SkyModel& model, std::uint32_t frame) {
  const SkyParams& p = model.params();
  FrameUpset upset;
  for (const FrameUpset& u : p.upsets) {
    if (u.frame == frame) upset = u;
  }
  const double middle = frame * p.interval_s + 0.5 * p.exposure_s;
  const double bottom = std::min<double>(p.height, model.truth().ground_top) - kEdgePx;
  const std::vector<Star>& stars = model.stars();
  std::vector<std::size_t> seen;
  for (std::size_t i = 0; i < stars.size(); ++i) {
    const Point at = model.sky_position(stars[i].at, middle);
    if (at.x >= kEdgePx && at.x <= p.width - 1 - kEdgePx && at.y >= kEdgePx && at.y <= bottom) {
      seen.push_back(i);
    }
  }
  // Stable, so stars of equal peak keep the model's order and the choice does not depend on the
  // library's sort.
  std::stable_sort(seen.begin(), seen.end(),
                   [&](std::size_t a, std::size_t b) { return stars[a].peak > stars[b].peak; });
  std::vector<double> hfd, elongation;
  for (std::size_t k = 0; k < seen.size() && k < kFurthest; ++k) {
    // The first 100 are tried even once 25 are measured; past them the walk ends as soon as 25 are
    // reached.
    if (k >= kBrightest && hfd.size() >= kEnough) break;
    const std::size_t i = seen[k];
    if (!stands_alone(stars, i)) continue;
    const Shape s =
        shape_of(model, frame, stars[i], star_samples(model, stars[i], frame, upset), upset);
    // A star too small to cover a pixel centre has no light here and comes back with hfd 0.
    if (s.clipped || !(s.hfd > 0)) continue;
    hfd.push_back(s.hfd);
    elongation.push_back(s.elongation);
  }
  StarsTruth out;
  out.stars = static_cast<std::uint32_t>(hfd.size());
  out.hfd = median(hfd);
  out.elongation = median(std::move(elongation));
  return out;
}

void add_star_truth(const SkyModel& model, SeriesTruth& truth) {
  // The index doubles as the frame number, so truth.frames must already be filled in frame order.
  for (std::uint32_t f = 0; f < truth.frames.size(); ++f) {
    truth.frames[f].stars = measure_star_truth(model, f);
  }
}

}  // namespace lumivane::tools::skygen
