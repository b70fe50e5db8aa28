#pragma once
// The calibration payloads of camera raw lights, applied on the sensor mosaic
// while a frame is decoded. They are built once per run and shared read-only
// by every load; their contents come with the raw calibration code.

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "core/frame.hpp"

namespace lumivane::raw {

/// The median dark of a series of raw darks, on the mosaic.
struct RawMasterDark {};

/// The hot photosites found in the raw lights themselves.
struct RawHotMap {};

/// How hot photosites are repaired on the mosaic.
enum class RepairMethod : std::uint8_t { Bayer };

/// The calibration a darkless decode applies before its flash search.
using DarklessCalibration =
    std::variant<std::monostate, std::reference_wrapper<const RawMasterDark>,
                 std::reference_wrapper<const RawHotMap>>;

/// The flash search of a darkless decode: candidates above `factor` times
/// the noise level; a cluster spanning `max_span` rows or columns or more is
/// taken for a star and left out.
struct FlashSearch {
  std::uint32_t max_span = 4;
  float factor = 8.0f;
};

/// A decoded frame with the flashes found in it (y × width + x of the
/// returned frame); the frame itself is not repaired at those pixels.
struct DarklessFrame {
  core::Frame frame;
  std::vector<std::uint32_t> sparks;
};

}  // namespace lumivane::raw
