#pragma once
// The series track search: straight tracks that a moving light (an aircraft,
// a satellite) leaves as one dash per frame over a run of frames. A Hough
// transform over the candidate pixels of all frames finds the lines; each
// line is cut into one dash per frame, dashes that move steadily along it
// are joined into dash runs, extended into frames where they are faint, judged and grown
// towards their expected length.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/analysis/track_point.hpp"
#include "core/analysis/trail_records.hpp"
#include "core/analysis/trails.hpp"
#include "core/support/geometry.hpp"

namespace lumivane::core {

/// The tracks of a series, in the order they were accepted. `lists` holds
/// one point list per frame in frame order; width × height is the series
/// frame size. Points outside width × height (lists of frames of another
/// size) are ignored, as if they were not there. Fewer than two lists, an
/// empty size or no line that passes the tests give no tracks. Pure; the
/// votes are counted on the shared pool, and the result does not depend on
/// its size.
std::vector<FoundTrack> search_tracks(std::span<const std::vector<TrackPoint>> lists,
                                      std::uint32_t width, std::uint32_t height,
                                      const TrailParams& params);

/// The piece of a line found in one frame.
struct DashFit {
  std::uint64_t frame = 0;
  std::uint64_t points = 0;  ///< candidate points in the piece
  float along_start = 0;     ///< smallest along position
  float along_end = 0;       ///< largest along position
  float offset = 0;          ///< median lateral offset of its points
  float excess = 0;          ///< median excess of its points

  bool operator==(const DashFit&) const = default;
};

/// Along positions lo..hi, both included.
struct AlongRange {
  float lo = 0;
  float hi = 0;
};

/// The longest run of `points` near the line (lateral offset within
/// `tolerance` of `centre`, along position inside `range` when given) whose
/// points lie close together along it, when it spans at least `min_span`
/// and is dense and narrow enough; nothing with too few points near the
/// line. The limits are the kDash… numbers of track_search.cpp. Exposed for
/// the tests.
std::optional<DashFit> fit_track_dash(std::span<const TrackPoint> points, std::uint64_t frame,
                                      const Line2& line, float centre, float tolerance,
                                      std::optional<AlongRange> range, float min_span);

}  // namespace lumivane::core
