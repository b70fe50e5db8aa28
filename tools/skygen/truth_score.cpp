/*
 * Compares the segments an analysis found with the true objects of each frame and counts what was
 * covered and what was false. Shares of a line are measured by sampling it at small steps and
 * testing each point's distance to the other line. score_segments first decides from the whole
 * series which beacons move, then goes through each frame twice: over the true pieces for recall,
 * and over the found segments for falseness. Only the first pass applies the brightness floor, so
 * a segment on a faint piece can be true although that piece does not count for recall.
 */
#include "tools/skygen/truth_score.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tools/skygen/skygen.hpp"

namespace lumivane::tools::skygen {
namespace {

struct Vec {
  double x = 0, y = 0;
};

// Distance from p to the straight piece a–b (a point when a = b).
double distance_to(Vec p, Vec a, Vec b) {
  const double ux = b.x - a.x;
  const double uy = b.y - a.y;
  const double len2 = ux * ux + uy * uy;
  double t = len2 > 0 ? ((p.x - a.x) * ux + (p.y - a.y) * uy) / len2 : 0;
  // Clamping makes the ends round. For a = (0, 0), b = (10, 0) and p = (13, 4), t is 1.3 and
  // becomes 1, so the distance is that to b: hypot(3, 4) = 5.
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * ux), p.y - (a.y + t * uy));
}

// Sample count along a–b for points at most 1 px apart.
std::uint64_t sample_count(Vec a, Vec b) {
  const double len = std::hypot(b.x - a.x, b.y - a.y);
  // Written as a negation so that a NaN length also yields a single sample.
  if (!(len > 0)) return 1;
  // The extra one counts both ends: a length of 2.5 gives 4 points, about 0.83 px apart. The cap
  // bounds the loops and keeps the cast in range; beyond it the points lie more than 1 px apart.
  return static_cast<std::uint64_t>(std::ceil(std::min(len, 1e7))) + 1;
}

Vec along(Vec a, Vec b, double s) { return {a.x + (b.x - a.x) * s, a.y + (b.y - a.y) * s}; }

Vec first_end(const core::Segment& s) { return {s.x1, s.y1}; }
Vec second_end(const core::Segment& s) { return {s.x2, s.y2}; }
Vec first_end(const TruthSegment& s) { return {s.x1, s.y1}; }
Vec second_end(const TruthSegment& s) { return {s.x2, s.y2}; }

bool in_band(const core::Segment& s, Vec p) {
  return distance_to(p, first_end(s), second_end(s)) <= 0.5 * static_cast<double>(s.width);
}

// Centre-line brightness of a piece at path share t (0 at its first end).
double brightness(const TruthSegment& piece, double t) {
  // The factor is 1 at both ends and 1 + 12 × 0.25 = 4 in the middle, so a peak1 of 300 reaches
  // 1200 there. peak2 plays no part for a meteor.
  if (piece.kind == ObjectKind::Meteor) return piece.peak1 * (1 + 12 * t * (1 - t));
  return piece.peak1 + (piece.peak2 - piece.peak1) * t;
}

bool is_piece(const TruthSegment& s) {
  return s.kind == ObjectKind::Trail || s.kind == ObjectKind::Strobe ||
         s.kind == ObjectKind::Meteor;
}

// Strobe dots count whatever `moving` says. A beacon index beyond the vector counts as not moving,
// and a static light is never a true point.
bool is_true_point(const TruthPoint& p, const std::vector<bool>& moving) {
  if (p.kind == ObjectKind::Strobe) return true;
  return p.kind == ObjectKind::Beacon && p.object < moving.size() && moving[p.object];
}

// Uses the same two tests as segment_is_true, so every segment found in a trail-free frame is
// false.
bool trail_free(const FrameTruth& frame, const std::vector<bool>& moving) {
  for (const TruthSegment& s : frame.segments) {
    if (is_piece(s)) return false;
  }
  for (const TruthPoint& p : frame.points) {
    if (is_true_point(p, moving)) return false;
  }
  return true;
}

// Whether more than half of the segment's axis lies near the piece's centre line.
bool lies_on(const core::Segment& s, const TruthSegment& piece) {
  const double reach = 0.5 * std::max(static_cast<double>(s.width), piece.width);
  const Vec a = first_end(s);
  const Vec b = second_end(s);
  const std::uint64_t n = sample_count(a, b);
  std::uint64_t near = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    // The last k gives exactly 1, so both ends are sampled. A single sample would divide 0 by 0,
    // hence the separate case.
    const double t = n > 1 ? static_cast<double>(k) / static_cast<double>(n - 1) : 0;
    if (distance_to(along(a, b, t), first_end(piece), second_end(piece)) <= reach) ++near;
  }
  // A strict majority in whole numbers: 2 of 4 points are not enough, 3 are.
  return 2 * near > n;
}

// The points of a piece's centre line, at most 1 px apart, that are at
// least min_peak bright, and of those the ones in `band` when given.
struct Samples {
  std::uint64_t bright = 0;
  std::uint64_t inside = 0;
};
Samples sample_piece(const TruthSegment& piece, double min_peak, const core::Segment* band) {
  const Vec a = first_end(piece);
  const Vec b = second_end(piece);
  const std::uint64_t n = sample_count(a, b);
  Samples out;
  for (std::uint64_t k = 0; k < n; ++k) {
    const double t = n > 1 ? static_cast<double>(k) / static_cast<double>(n - 1) : 0;
    // The negated form also skips points whose brightness is NaN.
    if (!(brightness(piece, t) >= min_peak)) continue;
    ++out.bright;
    if (band != nullptr && in_band(*band, along(a, b, t))) ++out.inside;
  }
  return out;
}

double per_100(std::uint64_t count, std::uint64_t frames) {
  return frames == 0 ? 0 : 100.0 * static_cast<double>(count) / static_cast<double>(frames);
}

}  // namespace

double TruthScore::recall() const noexcept {
  return pieces == 0 ? 1 : static_cast<double>(pieces_covered) / static_cast<double>(pieces);
}
double TruthScore::false_per_100_frames() const noexcept { return per_100(false_segments, frames); }
double TruthScore::false_per_100_trail_free() const noexcept {
  return per_100(false_in_trail_free, trail_free_frames);
}

double covered_share(const core::Segment& segment, const TruthSegment& piece, double min_peak) {
  const Samples s = sample_piece(piece, min_peak, &segment);
  return s.bright == 0 ? 0 : static_cast<double>(s.inside) / static_cast<double>(s.bright);
}

bool segment_is_true(const core::Segment& segment, const FrameTruth& frame,
                     const std::vector<bool>& moving) {
  // With this floor every finite brightness passes, so a fading trail is measured over its whole
  // length.
  constexpr double kAnyBrightness = -std::numeric_limits<double>::infinity();
  for (const TruthSegment& piece : frame.segments) {
    if (!is_piece(piece)) continue;
    if (covered_share(segment, piece, kAnyBrightness) > 0.5) return true;
    // Catches short finds on long trails: a 50 px segment on a 400 px trail covers an eighth of
    // the piece, yet its own axis lies entirely on it.
    if (lies_on(segment, piece)) return true;
  }
  for (const TruthPoint& p : frame.points) {
    if (is_true_point(p, moving) && in_band(segment, {p.x, p.y})) return true;
  }
  return false;
}

std::vector<bool> moving_beacons(const SeriesTruth& truth) {
  struct Seen {
    bool any = false;
    std::size_t first_frame = 0, last_frame = 0;
    Vec first, last;
  };
  std::vector<Seen> seen;
  for (std::size_t f = 0; f < truth.frames.size(); ++f) {
    for (const TruthPoint& p : truth.frames[f].points) {
      if (p.kind != ObjectKind::Beacon) continue;
      // Objects may first appear in any order and with gaps. Widening before the addition keeps
      // the largest 32-bit index from wrapping to 0.
      if (p.object >= seen.size()) seen.resize(std::size_t{p.object} + 1);
      // Taken after the resize, which may move the elements.
      Seen& s = seen[p.object];
      if (!s.any) {
        s.any = true;
        s.first_frame = f;
        s.first = {p.x, p.y};
      }
      s.last_frame = f;
      s.last = {p.x, p.y};
    }
  }
  // Objects with a single flash keep this value. So do gaps in the numbering, which no flash
  // refers to.
  std::vector<bool> moving(seen.size(), true);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Seen& s = seen[i];
    // Also keeps the division below from having a zero divisor, as when all flashes of an object
    // fall in one frame.
    if (!s.any || s.last_frame == s.first_frame) continue;
    // Divides by the frames elapsed, not by the number of flashes: from (100, 100) in frame 2 to
    // (130, 140) in frame 7 is 50 px over 5 frames, or 10 px per frame.
    const double step = std::hypot(s.last.x - s.first.x, s.last.y - s.first.y) /
                        static_cast<double>(s.last_frame - s.first_frame);
    moving[i] = step >= kBeaconMinStepPx;
  }
  return moving;
}

TruthScore score_segments(const SeriesTruth& truth,
                          std::span<const std::vector<core::TaggedSegment>> frames,
                          double min_peak) {
  // Uses all frames of the truth, even when fewer lists of found segments are given.
  const std::vector<bool> moving = moving_beacons(truth);
  TruthScore score;
  const std::size_t n = std::min(truth.frames.size(), frames.size());
  for (std::size_t f = 0; f < n; ++f) {
    const FrameTruth& frame = truth.frames[f];
    const std::vector<core::TaggedSegment>& found = frames[f];
    const bool free = trail_free(frame, moving);
    ++score.frames;
    if (free) ++score.trail_free_frames;
    for (const TruthSegment& piece : frame.segments) {
      if (!is_piece(piece)) continue;
      if (sample_piece(piece, min_peak, nullptr).bright == 0) continue;
      ++score.pieces;
      // One segment has to cover the piece alone: two that cover 40 % each do not add up. The same
      // segment may cover several pieces.
      const bool covered = std::any_of(found.begin(), found.end(), [&](const auto& t) {
        return covered_share(t.segment, piece, min_peak) > 0.5;
      });
      if (covered) ++score.pieces_covered;
    }
    for (const core::TaggedSegment& t : found) {
      ++score.segments;
      if (segment_is_true(t.segment, frame, moving)) continue;
      ++score.false_segments;
      if (free) ++score.false_in_trail_free;
      const auto code = static_cast<std::size_t>(t.origin);
      // A code outside the array is still counted in false_segments, so the entries by origin can
      // add up to less than that total.
      if (code < score.false_by_origin.size()) ++score.false_by_origin[code];
    }
  }
  return score;
}

}  // namespace lumivane::tools::skygen
