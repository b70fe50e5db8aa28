#pragma once
// Red flash spots of aircraft beacons: found one frame at a time, then linked
// across the series into flash runs whose flashes are cut out as small discs.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/analysis/trail_records.hpp"
#include "core/analysis/trails.hpp"
#include "core/frame.hpp"

namespace lumivane::core {

/// The strongly red spots of one frame (red excess R − max(G, B) above 12000,
/// 8..800 pixels, at most 48 pixels across), in the row order of each spot's
/// first pixel; every point's `frame` is `tag`. Rows run on the shared pool;
/// safe to call for many frames at once.
std::vector<BeaconPoint> detect_beacon_points(const Frame& frame, std::uint64_t tag);

/// The same, with the frame's brightest sample of every pixel at hand
/// (width × height values in row order, as the track features hold it): a
/// red sample 12000 above the others is its pixel's brightest, so the
/// samples are read only where the brightest is above 12000. Empty: as
/// without it; another size is a broken invariant.
std::vector<BeaconPoint> detect_beacon_points(const Frame& frame, std::uint64_t tag,
                                              std::span<const std::uint16_t> brightest);

/// The same with a narrow brightest image, as narrow track features hold
/// it: each byte b stands for the value 257 b, and the points are those
/// found with the wide image of those values.
std::vector<BeaconPoint> detect_beacon_points(const Frame& frame, std::uint64_t tag,
                                              std::span<const std::uint8_t> narrow_brightest);

/// How far across its frame an aircraft can move in a second, as a share of
/// the frame's long side: an airliner at 21 s a frame was measured at 0.94 %.
inline constexpr double kAircraftSweep = 0.015;

/// Frames without capture times count as this many seconds apart, a common
/// exposure of a star-trail series.
inline constexpr double kUntimedFrameInterval_s = 20;

/// The longest step of a flash run, in pixels a frame: what an aircraft
/// covers (kAircraftSweep of the long side a second) between frames
/// `interval_s` seconds apart (nothing or not above 0: untimed) in a frame
/// whose long side is `long_side` pixels; no bound without a frame size.
float beacon_step_limit(std::uint32_t long_side, std::optional<double> interval_s);

/// Links the spots of lists[0 .. n) (one list per frame, in frame order) into
/// flash runs that advance by a steady step (at least 6 px per frame, at most
/// `max_step`); every spot of a flash run of at least three becomes a dotted
/// disc in its frame's list. Returns n lists.
std::vector<std::vector<Segment>> pair_beacon_flashes(
    std::span<const std::vector<BeaconPoint>> lists,
    float max_step = std::numeric_limits<float>::infinity());

}  // namespace lumivane::core
