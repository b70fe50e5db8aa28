#pragma once
// Red flash spots of aircraft beacons: found one frame at a time, then linked
// across the series into flash runs whose flashes are cut out as small discs.

#include <cstdint>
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

/// Links the spots of lists[0 .. n) (one list per frame, in frame order) into
/// flash runs that advance by a steady step (at least 6 px per frame, as far as
/// the frame allows); every spot of a flash run of at least
/// three becomes a dotted disc in its frame's list. Returns n lists.
std::vector<std::vector<Segment>> pair_beacon_flashes(
    std::span<const std::vector<BeaconPoint>> lists);

}  // namespace lumivane::core
