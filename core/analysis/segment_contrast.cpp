#include "core/analysis/segment_contrast.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/support/medians.hpp"
#include "core/support/numeric.hpp"

namespace lumivane::core {
namespace {

constexpr int kSamples = 65;
constexpr float kStep = 0.015625f;  // 1 / 64 of the length
constexpr float kMinHalfWindow = 2.0f;
constexpr float kSideGap = 6.0f;
constexpr float kContrastFloor = 40.0f;
constexpr float kStandOutFactor = 2.0f;

// The brightness of the pixel under (x, y), added to `sum` with `count`
// raised, when the point lies inside the frame. NaN coordinates fail every
// comparison and so count as outside.
void add_point(const Frame& frame, float x, float y, float& sum, int& count) noexcept {
  if (!(x >= 0.0f && y >= 0.0f && x < static_cast<float>(frame.width()) &&
        y < static_cast<float>(frame.height()))) {
    return;
  }
  const auto ix = saturating_cast<std::size_t>(x);
  const auto iy = saturating_cast<std::size_t>(y);
  const std::uint16_t* px = frame.rgb().data() + (iy * frame.width() + ix) * 3;
  sum += static_cast<float>(std::max({px[0], px[1], px[2]}));
  ++count;
}

// The mean brightness of the three points around P + s·n, if any lies inside.
std::optional<float> position_value(const Frame& frame, Vec2 p, Vec2 n, float s) noexcept {
  float sum = 0.0f;
  int count = 0;
  for (const float k : {s - 1.0f, s, s + 1.0f})
    add_point(frame, p.x + k * n.x, p.y + k * n.y, sum, count);
  if (count == 0) return std::nullopt;
  return sum / static_cast<float>(count);
}

// The mean of the two sides, or the one that lies inside.
std::optional<float> side_level(const Frame& frame, Vec2 p, Vec2 n, float h, float d) {
  const std::optional<float> plus = band_peak(frame, p, n, h, d);
  const std::optional<float> minus = band_peak(frame, p, n, h, -d);
  if (plus && minus) return (*plus + *minus) * 0.5f;
  return plus ? plus : minus;
}

}  // namespace

std::optional<float> band_peak(const Frame& frame, Vec2 p, Vec2 n, float h, float offset) {
  std::optional<float> best;
  const float last = offset + h;
  float s = offset - h;
  // The first position is always taken; the loop also ends where adding 1
  // no longer moves s (infinite or huge windows), so it cannot run forever.
  while (true) {
    const std::optional<float> value = position_value(frame, p, n, s);
    if (value && (!best || *value > *best)) best = value;
    const float next = s + 1.0f;
    if (!(next > s) || !(next <= last)) break;
    s = next;
  }
  return best;
}

float segment_contrast(const Frame& frame, const Segment& segment) {
  const float dx = segment.x2 - segment.x1;
  const float dy = segment.y2 - segment.y1;
  const float len2 = dx * dx + dy * dy;
  if (len2 == 0.0f) return 0.0f;
  const float len = std::sqrt(len2);
  const Vec2 u{dx / len, dy / len};
  const Vec2 n{-u.y, u.x};
  const float h = at_least(segment.width / 2.0f, kMinHalfWindow);
  const float d = segment.width + kSideGap;
  std::vector<float> differences;
  differences.reserve(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    const float t = static_cast<float>(i) * len * kStep;
    const Vec2 p{segment.x1 + u.x * t, segment.y1 + u.y * t};
    const std::optional<float> line = band_peak(frame, p, n, h, 0.0f);
    if (!line) continue;
    const std::optional<float> side = side_level(frame, p, n, h, d);
    if (!side) continue;
    differences.push_back(*line - *side);
  }
  if (differences.empty()) return 0.0f;
  return upper_median(differences);
}

bool segment_stands_out(const Frame& frame, const Segment& segment,
                        std::span<const Frame* const> neighbours) {
  if (segment.dotted || neighbours.empty()) return false;
  const float c = segment_contrast(frame, segment);
  if (!(c > 0.0f)) return false;
  std::vector<float> theirs;
  theirs.reserve(neighbours.size());
  for (const Frame* neighbour : neighbours) theirs.push_back(segment_contrast(*neighbour, segment));
  const float m = upper_median(theirs);
  return c > kStandOutFactor * at_least(m, kContrastFloor);
}

}  // namespace lumivane::core
