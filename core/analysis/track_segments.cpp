/*
 * Turns the dashes of each track into the segments that cover it, sorted into one list per frame.
 * A track's dashes are copied and ordered by frame, then three passes over that copy add the
 * dashes themselves, the short gaps between them and a step past either end. The gap and end
 * passes read neighbouring dashes, so they rely on that order. All passes write into one shared
 * collector, which drops frames out of range.
 */
#include "core/analysis/track_segments.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/support/numeric.hpp"

namespace lumivane::core {
namespace {

constexpr float kWidth = 14.0f;
constexpr float kDashMargin = 6.0f;    // added at each end of a dash
constexpr float kGuessMargin = 12.0f;  // added at each end where the track is guessed

struct Point {
  float x = 0;
  float y = 0;
};

float norm(Point v) { return std::sqrt(v.x * v.x + v.y * v.y); }

Point centre(const TrackDash& d) { return {(d.x1 + d.x2) / 2.0f, (d.y1 + d.y2) / 2.0f}; }

float dash_length(const TrackDash& d) { return at_least(norm({d.x2 - d.x1, d.y2 - d.y1}), 0.001f); }

// The segment of half length h around m along the direction of v.
Segment along(Point m, Point v, float h) {
  // The floor keeps the division finite for a zero v; the direction is then zero too and both ends
  // fall on m, whatever h is.
  const float len = at_least(norm(v), 0.001f);
  const Point a{v.x / len, v.y / len};
  return {m.x - h * a.x, m.y - h * a.y, m.x + h * a.x, m.y + h * a.y, kWidth, true};
}

class FrameLists {
 public:
  explicit FrameLists(std::uint64_t frames) : lists_(frames) {}

  void push(std::uint64_t frame, const Segment& s) {
    if (frame < lists_.size()) lists_[frame].push_back(s);
  }

  std::vector<std::vector<Segment>> take() && { return std::move(lists_); }

 private:
  std::vector<std::vector<Segment>> lists_;
};

void push_dashes(std::span<const TrackDash> dashes, FrameLists& out) {
  for (const TrackDash& d : dashes) {
    const float len = dash_length(d);
    // A dash 20 long gets a half length of 10 + 6 = 16, so its segment is 32 long.
    out.push(d.frame, along(centre(d), {d.x2 - d.x1, d.y2 - d.y1}, len * 0.5f + kDashMargin));
  }
}

// One or two frames skipped between two dashes: the track passed there at
// the interpolated place.
void push_bridges(std::span<const TrackDash> dashes, FrameLists& out) {
  for (std::size_t i = 1; i < dashes.size(); ++i) {
    const TrackDash& a = dashes[i - 1];
    const TrackDash& b = dashes[i];
    // Unsigned, so the dashes must be in frame order or this wraps. Dashes in the same frame (0)
    // or in adjacent frames (1) need no bridge.
    const std::uint64_t gap = b.frame - a.frame;
    if (gap != 2 && gap != 3) continue;
    const Point g = centre(a);
    const Point cb = centre(b);
    const Point h{cb.x - g.x, cb.y - g.y};
    const float half = at_least(dash_length(a), dash_length(b)) * 0.5f + kGuessMargin;
    for (std::uint64_t k = 1; k < gap; ++k) {
      // Dashes in frames 10 and 13 fill 11 and 12, at one and two thirds of the way between their
      // centres.
      const float share = static_cast<float>(k) / static_cast<float>(gap);
      out.push(a.frame + k, along({g.x + h.x * share, g.y + h.y * share}, h, half));
    }
  }
}

// The frame beyond `end`, one step further from `neighbour`.
Segment beyond(const TrackDash& end, const TrackDash& neighbour) {
  // The neighbour may lie on either side in time; subtracting the smaller frame avoids wrapping.
  const std::uint64_t frames =
      end.frame > neighbour.frame ? end.frame - neighbour.frame : neighbour.frame - end.frame;
  // Two dashes of the same frame count as one step, which avoids dividing by zero.
  const auto steps = static_cast<float>(std::max<std::uint64_t>(frames, 1));
  const Point c = centre(end);
  const Point n = centre(neighbour);
  const Point e{(c.x - n.x) / steps, (c.y - n.y) / steps};
  return along({c.x + e.x, c.y + e.y}, e, dash_length(end) * 0.5f + kGuessMargin);
}

void push_ends(std::span<const TrackDash> dashes, std::uint64_t frame_count, FrameLists& out) {
  if (dashes.size() < 2) return;
  const TrackDash& first = dashes.front();
  const TrackDash& last = dashes.back();
  if (first.frame >= 1) out.push(first.frame - 1, beyond(first, dashes[1]));
  // The first test keeps the + 1 in the second from wrapping to 0.
  if (last.frame < frame_count && last.frame + 1 < frame_count) {
    out.push(last.frame + 1, beyond(last, dashes[dashes.size() - 2]));
  }
}

}  // namespace

std::vector<std::vector<Segment>> assign_track_segments(std::span<const FoundTrack> tracks,
                                                        std::uint64_t frame_count) {
  FrameLists out(frame_count);
  std::vector<TrackDash> dashes;
  for (const FoundTrack& track : tracks) {
    dashes = track.dashes;
    // Stable, so dashes sharing a frame keep the track's order.
    std::stable_sort(dashes.begin(), dashes.end(),
                     [](const TrackDash& a, const TrackDash& b) { return a.frame < b.frame; });
    push_dashes(dashes, out);
    push_bridges(dashes, out);
    push_ends(dashes, frame_count, out);
  }
  return std::move(out).take();
}

}  // namespace lumivane::core
