/*
 * Answers two questions about a faint line in a frame: whether a significant bright run lies along
 * a stretch, and whether a piece is brighter than the same place in neighbouring frames. The first
 * samples core minus sky once per pixel, smooths the profile, scores windows of it by prefix sums
 * and trims the best one to its lit samples. The second stores the piece's samples from its own
 * frame, raises each sample's level with every neighbour compared, and counts the samples that
 * stand out when asked. In both, −1 stands for a brightness outside the image, below what any real
 * pixel can give.
 */
#include "core/analysis/tail_profile.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/support/geometry.hpp"
#include "core/support/medians.hpp"
#include "core/support/numeric.hpp"

namespace lumivane::core {
namespace {

constexpr float kMinStretch = 8.0f;
constexpr int kCoreReach = 3;       // px across the stretch on either side
constexpr float kSkyGap = 6.0f;     // px between the band's edge and the sky
constexpr std::size_t kSmooth = 2;  // samples on either side
constexpr float kQuartileToSigma = 0.6745f;
constexpr float kNoiseFloor = 1.0f;
constexpr float kMaxNoise = 2800.0f;
constexpr float kMinFirstWindow = 20.0f;
constexpr std::size_t kMinSecondWindow = 16;
constexpr float kMinLitSpan = 8.0f;
constexpr float kMinLitShare = 0.4f;
constexpr float kOverhang = 3.0f;
constexpr std::int64_t kLevelReach = 4;  // the 9 × 9 neighbour window
constexpr float kMinPiece = 1.0f;
constexpr float kMinTransientShare = 0.4f;

// The largest of a pixel's three samples; x and y must lie inside.
float brightness(const Frame& frame, std::uint64_t x, std::uint64_t y) noexcept {
  const std::uint16_t* px = frame.rgb().data() + (y * frame.width() + x) * 3;
  return static_cast<float>(std::max({px[0], px[1], px[2]}));
}

// The brightness of pixel (⌊x⌋, ⌊y⌋), or −1 when the point lies outside.
float brightness_below(const Frame& frame, float x, float y) noexcept {
  // Written as a negated test so that NaN coordinates are refused too, before they reach the
  // casts.
  if (!(x >= 0.0f && y >= 0.0f)) return -1.0f;
  const auto ix = saturating_cast<std::uint64_t>(x);
  const auto iy = saturating_cast<std::uint64_t>(y);
  if (ix >= frame.width() || iy >= frame.height()) return -1.0f;
  return brightness(frame, ix, iy);
}

// The brightness of pixel (ix, iy), or −1 when it lies outside.
float brightness_at(const Frame& frame, std::int64_t ix, std::int64_t iy) noexcept {
  if (ix < 0 || iy < 0) return -1.0f;
  const auto ux = static_cast<std::uint64_t>(ix);
  const auto uy = static_cast<std::uint64_t>(iy);
  if (ux >= frame.width() || uy >= frame.height()) return -1.0f;
  return brightness(frame, ux, uy);
}

// Core minus the sky beside it at p, or 0 when either is not in the image.
float profile_value(const Frame& frame, Vec2 p, Vec2 v, float width) {
  float core = -1.0f;
  // (v.y, −v.x) is perpendicular to the unit vector v, so the seven samples lie across the stretch
  // and a line up to 3 px beside it still gives its full brightness.
  for (int j = kCoreReach; j >= -kCoreReach; --j) {
    const auto jf = static_cast<float>(j);
    core = std::max(core, brightness_below(frame, p.x + jf * v.y, p.y + jf * -v.x));
  }
  // A width of 4 puts the two sky samples 10 px from the centre line, one on either side.
  const float reach = kSkyGap + width;
  const Vec2 h{reach * -v.y, reach * v.x};
  float sky = 0.0f;
  int skies = 0;
  for (const float side : {1.0f, -1.0f}) {
    const float b = brightness_below(frame, p.x + side * h.x, p.y + side * h.y);
    if (b >= 0.0f) {
      sky += b;
      ++skies;
    }
  }
  // One sky sample is enough, so a stretch along the image border is still measured. The 0
  // returned here is what the caller's nonzero count leaves out.
  if (core < 0.0f || skies == 0) return 0.0f;
  return core - sky / static_cast<float>(skies);
}

// Each value replaced by the mean of those within kSmooth samples.
std::vector<float> smoothed(const std::vector<float>& raw) {
  const std::size_t n = raw.size();
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    // The window shrinks at the ends instead of wrapping below 0: sample 0 becomes the mean of
    // samples 0 to 2, divided by 3.
    const std::size_t lo = k >= kSmooth ? k - kSmooth : 0;
    const std::size_t hi = std::min(n - 1, k + kSmooth);
    float sum = 0.0f;
    for (std::size_t i = lo; i <= hi; ++i) sum += raw[i];
    out[k] = sum / static_cast<float>(hi - lo + 1);
  }
  return out;
}

// The score starts at minus infinity so that the first window scanned with a finite score replaces
// it, even a negative one.
struct Window {
  float score = -std::numeric_limits<float>::infinity();
  std::size_t start = 0;
  std::size_t length = 0;
};

// Keeps the best of `best` and every window of `length`; a later window
// must score strictly higher to win, so the earliest of equals stays.
void scan_windows(const std::vector<float>& prefix, std::size_t length, float sigma, Window& best) {
  const std::size_t n = prefix.size() - 1;
  // sigma is that of the smoothed samples, and neighbours among them share raw values. For
  // independent noise the sum of L such samples therefore spreads by about sigma × √(5L), not
  // sigma × √L. With length 20 and sigma 1 the scale is 10, so a window sum of 50 scores 5.
  const float scale = sigma * std::sqrt(static_cast<float>(5 * length));
  for (std::size_t s = 0; s + length <= n; ++s) {
    const float score = (prefix[s + length] - prefix[s]) / scale;
    if (score > best.score) best = {score, s, length};
  }
}

}  // namespace

std::optional<Segment> analyze_segment_profile(const Frame& frame, const Segment& stretch,
                                               float expected_len, const TrailParams& params) {
  const Vec2 a{stretch.x1, stretch.y1};
  const float dx = stretch.x2 - stretch.x1;
  const float dy = stretch.y2 - stretch.y1;
  const float length = std::sqrt(dx * dx + dy * dy);
  // An unbounded stretch would ask for an unbounded profile.
  if (!(length >= kMinStretch) || !std::isfinite(length)) return std::nullopt;
  const Vec2 v{dx / length, dy / length};
  // A length of 8.9 gives 9 samples, at 0 to 8 px, so the last one does not pass the end of the
  // stretch.
  const std::size_t n = saturating_cast<std::size_t>(length) + 1;

  std::vector<float> raw(n);
  std::size_t nonzero = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const auto kf = static_cast<float>(k);
    raw[k] = profile_value(frame, {a.x + kf * v.x, a.y + kf * v.y}, v, stretch.width);
    if (raw[k] != 0.0f) ++nonzero;
  }
  const std::vector<float> smooth = smoothed(raw);

  std::vector<float> sorted = smooth;
  const float median = upper_median(sorted);
  const float quartile = lower_quartile(sorted);
  // The spread is taken below the median, where a bright run disturbs it least. The floor of 1
  // keeps a perfectly even sky from making the score divide by zero.
  const float sigma = at_least((median - quartile) / kQuartileToSigma, kNoiseFloor);
  if (sigma > kMaxNoise) return std::nullopt;

  std::vector<float> prefix(n + 1, 0.0f);
  // After this, prefix[b] − prefix[a] is the sum of samples a to b − 1 above the median, so each
  // window costs one subtraction.
  for (std::size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + (smooth[k] - median);

  const std::size_t lit_bound = std::max<std::size_t>(nonzero, 1);
  // The first window is no longer than the number of measured samples, which may take it below 20.
  // With 101 samples, all nonzero, an expected length of 60 gives windows of 60 and 30, and one of
  // 10 gives 20 and 16.
  const std::size_t w1 = std::min(
      {lit_bound, n, saturating_cast<std::size_t>(at_least(expected_len, kMinFirstWindow))});
  const std::size_t w2 = std::min(n, std::max(w1 / 2, kMinSecondWindow));
  Window best;
  // Both scans share one best, so on equal scores the window of the first length stays.
  scan_windows(prefix, w1, sigma, best);
  scan_windows(prefix, w2, sigma, best);
  if (!(best.score > params.faint_sum_k)) return std::nullopt;

  const float lit_level = median + sigma;
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t lit = 0;
  // Dark samples inside the run are passed over here; their number is limited further down through
  // the lit share.
  for (std::size_t k = best.start; k < best.start + best.length; ++k) {
    if (!(smooth[k] > lit_level)) continue;
    if (lit == 0) first = k;
    last = k;
    ++lit;
  }
  if (lit == 0) return std::nullopt;
  // The run must be long for the window that found it: measured against
  // the first window alone, a short tail that wins in the half-length
  // window could never pass.
  const auto span = static_cast<float>(last - first);
  // A best window of 40 asks for a span of 20. Lit samples from 10 to 30 just meet it, and of
  // those 21 samples at least 9 must be lit, as 0.4 × 21 is 8.4.
  const float min_span = at_least(0.5f * static_cast<float>(best.length), kMinLitSpan);
  if (span < min_span) return std::nullopt;
  if (static_cast<float>(lit) < kMinLitShare * (span + 1.0f)) return std::nullopt;

  const float from = static_cast<float>(first) - kOverhang;
  const float to = static_cast<float>(last) + kOverhang;
  return Segment{a.x + from * v.x, a.y + from * v.y, a.x + to * v.x,
                 a.y + to * v.y,   stretch.width,    true};
}

// Only copies of pixel values and positions are kept, so the piece's frame is not needed
// afterwards. An unmeasurable piece leaves the sample list empty.
TransientTest::TransientTest(const Frame& frame, const Segment& piece, float dot_transient_delta)
    : width_(frame.width()), height_(frame.height()), delta_(dot_transient_delta) {
  const float dx = piece.x2 - piece.x1;
  const float dy = piece.y2 - piece.y1;
  const float length = std::sqrt(dx * dx + dy * dy);
  if (!(length >= kMinPiece) || !std::isfinite(length)) return;
  measurable_ = true;
  const Vec2 u{dx / length, dy / length};
  for (std::uint64_t t = 0; static_cast<float>(t) <= length; ++t) {
    const auto tf = static_cast<float>(t);
    const Vec2 q{piece.x1 + tf * u.x, piece.y1 + tf * u.y};
    float core = -1.0f;
    for (int j = -kCoreReach; j <= kCoreReach; ++j) {
      const auto jf = static_cast<float>(j);
      core = std::max(core, brightness_at(frame, round_half_away(q.x + jf * -u.y),
                                          round_half_away(q.y + jf * u.x)));
    }
    // Points whose whole cross section lies outside the image are dropped, so they count neither
    // for nor against the piece in the final share.
    if (core < 0.0f) continue;
    const std::int64_t cx = round_half_away(q.x);
    const std::int64_t cy = round_half_away(q.y);
    // The window's corners stay clear of the saturated ends of int64.
    const bool near = cx >= -kLevelReach && cy >= -kLevelReach &&
                      cx <= std::int64_t{width_} + kLevelReach &&
                      cy <= std::int64_t{height_} + kLevelReach;
    samples_.push_back({core, -1.0f, cx, cy, near});
  }
}

// Levels only ever rise, so the order of the neighbours does not matter, and a light seen in just
// one of them is enough to hold a sample down.
void TransientTest::compare(const Frame& neighbour) {
  if (neighbour.width() != width_ || neighbour.height() != height_) return;
  compared_ = true;
  for (Sample& s : samples_) {
    if (!s.near) continue;
    // The window lets a star that has moved up to 4 px along either axis still match, so that its
    // drift is not taken for a new light.
    for (std::int64_t oy = -kLevelReach; oy <= kLevelReach; ++oy) {
      for (std::int64_t ox = -kLevelReach; ox <= kLevelReach; ++ox) {
        s.level = std::max(s.level, brightness_at(neighbour, s.x + ox, s.y + oy));
      }
    }
  }
}

bool TransientTest::transient() const {
  // This test comes first, so without a usable neighbour even an unmeasurable piece passes.
  if (!compared_) return true;
  if (!measurable_) return false;
  std::uint64_t transient = 0;
  for (const Sample& s : samples_) {
    // A level still at −1 means no neighbour showed a pixel there, which counts for the piece. Of
    // 10 samples, 4 must count.
    if (s.level < 0.0f || s.core - s.level > delta_) ++transient;
  }
  return !samples_.empty() &&
         static_cast<float>(transient) >= kMinTransientShare * static_cast<float>(samples_.size());
}

bool tail_is_transient(const Frame& frame, std::span<const Frame> neighbours, const Segment& piece,
                       float dot_transient_delta) {
  TransientTest test(frame, piece, dot_transient_delta);
  for (const Frame& other : neighbours) test.compare(other);
  return test.transient();
}

}  // namespace lumivane::core
