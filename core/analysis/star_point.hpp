#pragma once
// A point source: the quality measurement's stars and the line finder's
// spots share this record, and the trail detectors take both.

namespace lumivane::core {

/// Position in full-resolution pixel coordinates (pixel column i has
/// coordinate i) and the summed brightness above the sky. Lists of these are
/// ordered by flux, brightest first.
struct StarPoint {
  float x = 0.0f;
  float y = 0.0f;
  float flux = 0.0f;

  friend bool operator==(const StarPoint&, const StarPoint&) = default;
};

}  // namespace lumivane::core
