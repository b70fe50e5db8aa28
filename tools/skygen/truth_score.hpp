#pragma once
// Scores a trail analysis against a series' truth: which true trail pieces
// its segments cover (recall) and which segments lie on nothing that moved
// (false segments).
//
// The words, as the scores use them:
// - A true object of a frame is a trail piece, a strobe chain or a meteor of
//   that frame, or a flash of a beacon that moves at least 6 px per frame
//   (the pairing's shortest step). Scene features, blinking scene lights and
//   beacons that stay nearly in place (a tower light, a red star) are not:
//   a segment on them is false.
// - A true piece counts for recall when its centre-line brightness reaches
//   `min_peak` somewhere; its bright part is the stretch where it does
//   (trails fade linearly between their ends, meteors peak in the middle).
// - A segment's band is every point within width / 2 of its axis, the
//   straight line between its end points (a capsule).
// - A segment covers a piece when more than half of the piece's bright part
//   lies in the segment's band, measured at points 1 px apart or closer.
// - A segment is true when it covers any true piece of its frame (its whole
//   length, whatever its brightness), when more than half of its own axis
//   lies within max(its width, the piece's width) / 2 of a true piece's
//   centre line, or when a true flash's centre lies in its band.
// - A trail-free frame has no true object at all.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/analysis/trails.hpp"
#include "tools/skygen/truth.hpp"

namespace lumivane::tools::skygen {

struct TruthScore {
  std::uint64_t frames = 0;
  std::uint64_t trail_free_frames = 0;
  std::uint64_t pieces = 0;  // true pieces that count for recall
  std::uint64_t pieces_covered = 0;
  std::uint64_t segments = 0;
  std::uint64_t false_segments = 0;
  std::uint64_t false_in_trail_free = 0;           // false segments of trail-free frames
  std::array<std::uint64_t, 7> false_by_origin{};  // indexed by the SegmentOrigin code

  /// pieces_covered / pieces; 1 without pieces.
  double recall() const noexcept;
  /// False segments per 100 frames of all frames, and of trail-free frames
  /// (their false segments over their count); 0 without such frames.
  double false_per_100_frames() const noexcept;
  double false_per_100_trail_free() const noexcept;
};

/// The share of `piece`'s part at least `min_peak` bright that lies in
/// `segment`'s band, 0..1; 0 when no part is that bright.
double covered_share(const core::Segment& segment, const TruthSegment& piece, double min_peak);

/// Whether `segment` is true in `frame` (see above); `moving` says, by
/// beacon object index, which beacons count as true objects.
bool segment_is_true(const core::Segment& segment, const FrameTruth& frame,
                     const std::vector<bool>& moving);

/// By beacon object index: whether it moves at least 6 px per frame between
/// its first and last flash (one with a single flash counts as moving).
std::vector<bool> moving_beacons(const SeriesTruth& truth);

/// Scores `frames` (one list per frame of the truth, in frame order; frames
/// beyond the shorter of the two are left out).
TruthScore score_segments(const SeriesTruth& truth,
                          std::span<const std::vector<core::TaggedSegment>> frames,
                          double min_peak = 3000);

}  // namespace lumivane::tools::skygen
