#pragma once
// The trail searches of an analysis that need more than one frame, handed to
// the run as one object: the run decides what is called, in which order and
// with which inputs; the object does the image work. CoreDetectors binds every
// call to the analysis core; tests hand in their own to watch the run.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/analysis/dot_chains.hpp"
#include "core/analysis/star_point.hpp"
#include "core/analysis/track_planning.hpp"
#include "core/analysis/track_point.hpp"
#include "core/analysis/trail_records.hpp"
#include "core/analysis/trails.hpp"
#include "core/frame.hpp"

namespace lumivane::jobs {

/// The search over recent frames; push once per frame in series order.
class SeriesTrackWindow {
 public:
  virtual ~SeriesTrackWindow() = default;
  virtual void push(std::optional<core::TrackFeatures> features) = 0;
  /// One point list per pushed frame, in push order; called once, at the end.
  virtual std::vector<std::vector<core::TrackPoint>> finish() = 0;
  /// Features of frames the window is done with, for later frames' features
  /// to reuse; none by default.
  virtual std::vector<core::TrackFeatures> take_spent() { return {}; }
};

/// Every call finds nothing by default, so a fake overrides only what it
/// watches. Per-frame calls and the tail tests come from the pool's threads
/// at once; the others from the run's thread.
class SeriesDetectors {
 public:
  virtual ~SeriesDetectors() = default;

  // Per frame, any thread. `spare` lends the buffers of spent features.
  virtual std::optional<core::TrackFeatures> track_frame_features(const core::Frame& frame,
                                                                  core::TrackFeatures spare) const;
  virtual std::vector<core::BeaconPoint> detect_beacon_points(const core::Frame& frame,
                                                              std::uint64_t tag) const;

  // The run's thread, in series order.
  virtual std::unique_ptr<SeriesTrackWindow> track_window(float min_excess) const;
  virtual std::vector<core::StarPoint> find_transient_points(
      std::span<const core::StarPoint> spots,
      std::span<const core::ReferenceSpots> references) const;
  virtual std::vector<core::FittedChain> detect_dot_chains(
      std::span<const core::StarPoint> transients, std::uint64_t frame,
      const core::TrailParams& params) const;
  virtual std::vector<core::DotChain> detect_star_lines(std::span<const core::StarPoint> stars,
                                                        std::uint64_t frame) const;

  // The series steps, on the run's thread.
  virtual std::vector<core::FittedChain> detect_passing_chains(
      std::span<const core::FrameTransients> window, std::uint64_t frame,
      std::span<const core::Segment> found, const core::TrailParams& params) const;
  virtual std::vector<core::ConfirmedChain> confirm_dot_chains(
      std::span<const core::ChainCandidate> candidates, const core::TrailParams& params) const;
  /// The default runs one round that plans nothing.
  virtual core::PlanningOutcome run_planning_rounds(
      std::vector<std::vector<core::Segment>> lists,
      std::vector<std::vector<core::TaggedSegment>>& tagged, std::uint32_t width,
      std::uint32_t height, const core::TrailParams& params,
      const core::TailTester& test_tails) const;
  virtual std::vector<core::FoundTrack> search_tracks(
      std::span<const std::vector<core::TrackPoint>> lists, std::uint32_t width,
      std::uint32_t height, const core::TrailParams& params) const;
  virtual std::vector<std::vector<core::Segment>> assign_track_segments(
      std::span<const core::FoundTrack> tracks, std::uint64_t frame_count) const;
  virtual std::vector<std::vector<core::Segment>> pair_beacon_flashes(
      std::span<const std::vector<core::BeaconPoint>> lists) const;

  // The tail tests: pool threads, several at once.
  virtual std::optional<core::Segment> analyze_segment_profile(
      const core::Frame& frame, const core::Segment& stretch, float expected_len,
      const core::TrailParams& params) const;
  virtual bool tail_is_transient(const core::Frame& frame, std::span<const core::Frame> neighbours,
                                 const core::Segment& piece, float dot_transient_delta) const;
};

/// The analysis core's detectors; what a run uses unless it is handed others.
class CoreDetectors : public SeriesDetectors {
 public:
  std::optional<core::TrackFeatures> track_frame_features(const core::Frame& frame,
                                                          core::TrackFeatures spare) const override;
  std::vector<core::BeaconPoint> detect_beacon_points(const core::Frame& frame,
                                                      std::uint64_t tag) const override;
  std::unique_ptr<SeriesTrackWindow> track_window(float min_excess) const override;
  std::vector<core::StarPoint> find_transient_points(
      std::span<const core::StarPoint> spots,
      std::span<const core::ReferenceSpots> references) const override;
  std::vector<core::FittedChain> detect_dot_chains(std::span<const core::StarPoint> transients,
                                                   std::uint64_t frame,
                                                   const core::TrailParams& params) const override;
  std::vector<core::DotChain> detect_star_lines(std::span<const core::StarPoint> stars,
                                                std::uint64_t frame) const override;
  std::vector<core::FittedChain> detect_passing_chains(
      std::span<const core::FrameTransients> window, std::uint64_t frame,
      std::span<const core::Segment> found, const core::TrailParams& params) const override;
  std::vector<core::ConfirmedChain> confirm_dot_chains(
      std::span<const core::ChainCandidate> candidates,
      const core::TrailParams& params) const override;
  core::PlanningOutcome run_planning_rounds(std::vector<std::vector<core::Segment>> lists,
                                            std::vector<std::vector<core::TaggedSegment>>& tagged,
                                            std::uint32_t width, std::uint32_t height,
                                            const core::TrailParams& params,
                                            const core::TailTester& test_tails) const override;
  std::vector<core::FoundTrack> search_tracks(std::span<const std::vector<core::TrackPoint>> lists,
                                              std::uint32_t width, std::uint32_t height,
                                              const core::TrailParams& params) const override;
  std::vector<std::vector<core::Segment>> assign_track_segments(
      std::span<const core::FoundTrack> tracks, std::uint64_t frame_count) const override;
  std::vector<std::vector<core::Segment>> pair_beacon_flashes(
      std::span<const std::vector<core::BeaconPoint>> lists) const override;
  std::optional<core::Segment> analyze_segment_profile(
      const core::Frame& frame, const core::Segment& stretch, float expected_len,
      const core::TrailParams& params) const override;
  bool tail_is_transient(const core::Frame& frame, std::span<const core::Frame> neighbours,
                         const core::Segment& piece, float dot_transient_delta) const override;
};

}  // namespace lumivane::jobs
