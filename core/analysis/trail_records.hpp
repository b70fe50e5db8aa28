#pragma once
// The records the trail detectors across frames hand each other and the
// analysis job: dot chains and their candidates, tail candidates, track
// features, tracks and beacon flashes. Plain values, compared field by field.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/analysis/trails.hpp"
#include "core/support/fresh_samples.hpp"
#include "core/support/geometry.hpp"

namespace lumivane::core {

/// Points found on one straight line in one frame, sorted along the line.
struct DotChain {
  std::vector<Vec2> points;
  std::uint64_t frame = 0;

  bool operator==(const DotChain&) const = default;
};

/// A dot chain of one frame waiting to be confirmed by a nearby frame.
struct ChainCandidate {
  Segment segment;
  std::uint64_t frame = 0;
  std::uint64_t dots = 0;

  bool operator==(const ChainCandidate&) const = default;
};

/// A candidate that another frame supports.
struct ConfirmedChain {
  std::uint64_t frame = 0;
  Segment segment;

  bool operator==(const ConfirmedChain&) const = default;
};

/// The stretch of a frame beyond a planned track's end where its faint
/// continuation is looked for.
struct TailCandidate {
  std::uint64_t frame = 0;
  float expected_len = 0;  ///< the planned track's median piece length
  Segment segment;         ///< not dotted

  bool operator==(const TailCandidate&) const = default;
};

/// One image of a frame's track features: its values are unset when made,
/// every one is written before it is read, so fresh room costs no zero fill
/// on top of the kernel's.
using FeatureImage = std::vector<std::uint16_t, DefaultInitAllocator<std::uint16_t>>;

/// One frame reduced to what the track window compares: the brightest
/// sample of every pixel and two running-maximum dilations of it.
/// When every brightest sample is a multiple of 257 (a JPEG's 8-bit values
/// widened), the frame is `narrow`: each of its three images holds every
/// value / 257 in one byte, the bytes in pixel order packed two to a word of
/// their buffers, which hold half the words. The buffers stay 16-bit so that
/// any of them can take any image of a later frame.
struct TrackFeatures {
  FeatureImage channel_max;
  FeatureImage max_r6;
  FeatureImage max_r16;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool narrow = false;

  /// The words an image's buffer holds for `pixels` pixels.
  static std::size_t image_words(std::size_t pixels, bool narrow) {
    return narrow ? (pixels + 1) / 2 : pixels;
  }
  /// A narrow image's bytes.
  static const std::uint8_t* bytes_of(const FeatureImage& image) {
    return reinterpret_cast<const std::uint8_t*>(image.data());
  }
  static std::uint8_t* bytes_of(FeatureImage& image) {
    return reinterpret_cast<std::uint8_t*>(image.data());
  }
  /// Pixel i of an image in 16-bit units, narrow or not.
  std::uint16_t value_of(const FeatureImage& image, std::size_t i) const {
    return narrow ? static_cast<std::uint16_t>(bytes_of(image)[i] * 257) : image[i];
  }
};

/// The piece of a found track in one frame.
struct TrackDash {
  std::uint64_t frame = 0;
  std::uint64_t points = 0;
  float x1 = 0;  ///< end at the smallest along position
  float y1 = 0;
  float x2 = 0;  ///< end at the largest along position
  float y2 = 0;
  float excess = 0;

  bool operator==(const TrackDash&) const = default;
};

/// A straight track across the series, one dash per frame it lit.
struct FoundTrack {
  std::vector<TrackDash> dashes;  ///< in frame order
  float excess = 0;               ///< the median excess that admitted it

  bool operator==(const FoundTrack&) const = default;
};

/// A red flash spot of one frame.
struct BeaconPoint {
  std::uint64_t frame = 0;
  float x = 0;       ///< mean column of its pixels
  float y = 0;       ///< mean row of its pixels
  float radius = 0;  ///< half its extent
  float peak = 0;    ///< largest red excess of its pixels

  bool operator==(const BeaconPoint&) const = default;
};

}  // namespace lumivane::core
