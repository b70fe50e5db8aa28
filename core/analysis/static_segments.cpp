#include "core/analysis/static_segments.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/support/numeric.hpp"

namespace lumivane::core {
namespace {

constexpr std::uint64_t kMinLimit = 4;
constexpr float kLimitShare = 0.1f;

// The distance from p to segment s (whose length must not be 0), or NaN.
float distance_to(const Segment& s, float px, float py) noexcept {
  const float dx = s.x2 - s.x1;
  const float dy = s.y2 - s.y1;
  const float t =
      clamp_between(((px - s.x1) * dx + (py - s.y1) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
  const float ex = s.x1 + t * dx - px;
  const float ey = s.y1 + t * dy - py;
  return std::sqrt(ex * ex + ey * ey);
}

bool has_length(const Segment& s) noexcept {
  const float dx = s.x2 - s.x1;
  const float dy = s.y2 - s.y1;
  // Not a number counts as no length: its distances could not be compared.
  return dx * dx + dy * dy > 0.0f;
}

struct Entry {
  std::size_t frame;
  Segment segment;
};

// Whether segments of more than `limit` frames other than `frame` overlap s.
bool is_static(const Segment& s, std::size_t frame, const std::vector<Entry>& snapshot,
               std::uint64_t limit) {
  std::uint64_t count = 0;
  bool counted_any = false;
  std::size_t counted_last = 0;
  for (const Entry& e : snapshot) {
    // A frame's entries stand together, so each other frame counts once.
    if (e.frame == frame || (counted_any && e.frame == counted_last)) continue;
    if (!segments_overlap(s, e.segment)) continue;
    counted_any = true;
    counted_last = e.frame;
    if (++count > limit) return true;
  }
  return false;
}

}  // namespace

bool segments_overlap(const Segment& a, const Segment& b) {
  if (!has_length(a) || !has_length(b)) return false;
  // fmax keeps the answer the same both ways round, NaN widths included.
  const float w = at_least(a.width, b.width);
  if (!(distance_to(a, (b.x1 + b.x2) * 0.5f, (b.y1 + b.y2) * 0.5f) <= w)) return false;
  return distance_to(b, (a.x1 + a.x2) * 0.5f, (a.y1 + a.y2) * 0.5f) <= w;
}

void drop_static_segments(std::vector<std::vector<Segment>>& lists) {
  const std::size_t n = lists.size();
  if (n == 0) return;
  const std::uint64_t limit =
      std::max(kMinLimit, saturating_cast<std::uint64_t>(kLimitShare * static_cast<float>(n)));
  std::vector<Entry> snapshot;
  for (std::size_t f = 0; f < n; ++f) {
    for (const Segment& s : lists[f]) snapshot.push_back({f, s});
  }
  for (std::size_t f = 0; f < n; ++f) {
    std::erase_if(lists[f], [&](const Segment& s) { return is_static(s, f, snapshot, limit); });
  }
}

}  // namespace lumivane::core
