#pragma once
// The tail test: whether a faint continuation of a planned track really
// lies in a stretch of one frame. A brightness profile along the stretch
// must hold a significant bright run, and that run must be new in the frame
// rather than a star or a fixed light the neighbouring frames show as well.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/analysis/trails.hpp"
#include "core/frame.hpp"

namespace lumivane::core {

/// The bright run along `stretch` in `frame`, as a dotted segment of the
/// stretch's width reaching 3 px beyond its first and last lit sample (so
/// possibly beyond the stretch); nothing when the stretch is shorter than
/// 8 px or not finite, the sky is too noisy, or no run is significant
/// (`faint_sum_k`) and long enough for the window that found it. Pure; any
/// thread.
std::optional<Segment> analyze_segment_profile(const Frame& frame, const Segment& stretch,
                                               float expected_len, const TrailParams& params);

/// The test of tail_is_transient with the neighbouring frames taken in one
/// at a time, so that each can be let go before the next is decoded: the
/// piece's samples in its frame, and the brightest each neighbour showed
/// around them. One object per thread.
class TransientTest {
 public:
  TransientTest(const Frame& frame, const Segment& piece, float dot_transient_delta);
  /// Takes in one neighbouring frame; one of another size than the piece's
  /// frame is ignored. The frame may go once this returns.
  void compare(const Frame& neighbour);
  /// tail_is_transient's answer against the neighbours compared so far.
  bool transient() const;

 private:
  struct Sample {
    float core;   // the brightest across the piece in its own frame
    float level;  // the brightest around it in a neighbour; −1: none yet
    std::int64_t x;
    std::int64_t y;
    bool near;  // whether a neighbour's window can reach the image
  };
  std::uint32_t width_;
  std::uint32_t height_;
  float delta_;
  bool measurable_ = false;  // at least 1 px long, and finite
  bool compared_ = false;    // with a neighbour of the frame's size
  std::vector<Sample> samples_;
};

/// Whether `piece` is brighter in `frame` than in the neighbouring frames by
/// more than `dot_transient_delta` along at least 40 % of its length.
/// Neighbours of another size are ignored; without any the piece passes. A
/// piece shorter than 1 px (or not finite) fails. Pure; any thread.
bool tail_is_transient(const Frame& frame, std::span<const Frame> neighbours, const Segment& piece,
                       float dot_transient_delta);

}  // namespace lumivane::core
