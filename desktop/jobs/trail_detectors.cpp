/*
 * Gives the run's detector interface its two sets of bodies: defaults that ignore the image data
 * and find nothing, and core versions that forward their arguments to the analysis core and return
 * its answer. Neither detector class holds data. What has to be remembered from frame to frame
 * lives in the window object that track_window creates, which takes one push per frame and is then
 * finished once. Defaults that answer per frame still return one list for each frame, so callers
 * can index them by frame position.
 */
#include "desktop/jobs/trail_detectors.hpp"

#include <utility>

#include "core/analysis/beacons.hpp"
#include "core/analysis/chain_confirmation.hpp"
#include "core/analysis/tail_profile.hpp"
#include "core/analysis/track_search.hpp"
#include "core/analysis/track_segments.hpp"
#include "core/analysis/track_window.hpp"

namespace lumivane::jobs {
namespace {

// Counts the frames and finds no point in any of them.
class EmptyTrackWindow final : public SeriesTrackWindow {
 public:
  // A frame without features counts too; skipping it would shift the lists of later frames against
  // their positions.
  void push(std::optional<core::TrackFeatures> /*features*/) override { ++pushed_; }
  std::vector<std::vector<core::TrackPoint>> finish() override {
    // Three pushes give three empty lists, and no push gives an empty outer vector.
    return std::vector<std::vector<core::TrackPoint>>(pushed_);
  }

 private:
  std::size_t pushed_ = 0;
};

// Puts the core's window behind the interface, so the run pushes and finishes it the same way as
// the empty one.
class CoreTrackWindow final : public SeriesTrackWindow {
 public:
  explicit CoreTrackWindow(float min_excess) : window_(min_excess) {}
  void push(std::optional<core::TrackFeatures> features) override {
    window_.push(std::move(features));
  }
  std::vector<std::vector<core::TrackPoint>> finish() override {
    // The core window is finished as an rvalue and may give up its contents, so nothing should be
    // pushed to this object afterwards.
    return std::move(window_).finish();
  }
  // Replaces the interface's empty answer, so that buffers the core window has let go can come
  // back as `spare` for later frames.
  std::vector<core::TrackFeatures> take_spent() override { return window_.take_spent(); }

 private:
  core::TrackWindow window_;
};

}  // namespace

// --- finding nothing ------------------------------------------------------

std::optional<core::TrackFeatures> SeriesDetectors::track_frame_features(
    const core::Frame& /*frame*/, core::TrackFeatures /*spare*/) const {
  // No value, rather than an empty feature set. `spare` was taken by value, so buffers lent to
  // this call are freed with it and do not return to the caller.
  return std::nullopt;
}

std::vector<core::BeaconPoint> SeriesDetectors::detect_beacon_points(const core::Frame& /*frame*/,
                                                                     std::uint64_t /*tag*/) const {
  return {};
}

std::unique_ptr<SeriesTrackWindow> SeriesDetectors::track_window(float /*min_excess*/) const {
  // A real window rather than null, so the caller can push and finish without a check.
  return std::make_unique<EmptyTrackWindow>();
}

std::vector<core::StarPoint> SeriesDetectors::find_transient_points(
    std::span<const core::StarPoint> /*spots*/,
    std::span<const core::ReferenceSpots> /*references*/) const {
  return {};
}

std::vector<core::FittedChain> SeriesDetectors::detect_dot_chains(
    std::span<const core::StarPoint> /*transients*/, std::uint64_t /*frame*/,
    const core::TrailParams& /*params*/) const {
  return {};
}

std::vector<core::FittedChain> SeriesDetectors::detect_passing_chains(
    std::span<const core::FrameTransients> /*window*/, std::uint64_t /*frame*/,
    std::span<const core::Segment> /*found*/, const core::TrailParams& /*params*/) const {
  return {};
}

std::vector<core::DotChain> SeriesDetectors::detect_star_lines(
    std::span<const core::StarPoint> /*stars*/, std::uint64_t /*frame*/) const {
  return {};
}

std::vector<core::ConfirmedChain> SeriesDetectors::confirm_dot_chains(
    std::span<const core::ChainCandidate> /*candidates*/,
    const core::TrailParams& /*params*/) const {
  return {};
}

core::PlanningOutcome SeriesDetectors::run_planning_rounds(
    std::vector<std::vector<core::Segment>> lists,
    std::vector<std::vector<core::TaggedSegment>>& /*tagged*/, std::uint32_t /*width*/,
    std::uint32_t /*height*/, const core::TrailParams& /*params*/,
    const core::TailTester& /*test_tails*/) const {
  // The lists come back as they went in, moved rather than copied, with the 1 and 0 standing for
  // one round that planned nothing. `tagged` stays untouched and the tail tester is not called.
  return {std::move(lists), 1, 0};
}

std::vector<core::FoundTrack> SeriesDetectors::search_tracks(
    std::span<const std::vector<core::TrackPoint>> /*lists*/, std::uint32_t /*width*/,
    std::uint32_t /*height*/, const core::TrailParams& /*params*/) const {
  return {};
}

std::vector<std::vector<core::Segment>> SeriesDetectors::assign_track_segments(
    std::span<const core::FoundTrack> /*tracks*/, std::uint64_t frame_count) const {
  // The length comes from frame_count, not from the tracks: five frames give five empty lists even
  // when no track was found.
  return std::vector<std::vector<core::Segment>>(frame_count);
}

std::vector<std::vector<core::Segment>> SeriesDetectors::pair_beacon_flashes(
    std::span<const std::vector<core::BeaconPoint>> lists) const {
  // One empty list per input list, so four frames of beacon points give four results.
  return std::vector<std::vector<core::Segment>>(lists.size());
}

std::optional<core::Segment> SeriesDetectors::analyze_segment_profile(
    const core::Frame& /*frame*/, const core::Segment& /*stretch*/, float /*expected_len*/,
    const core::TrailParams& /*params*/) const {
  return std::nullopt;
}

bool SeriesDetectors::tail_is_transient(const core::Frame& /*frame*/,
                                        std::span<const core::Frame> /*neighbours*/,
                                        const core::Segment& /*piece*/,
                                        float /*dot_transient_delta*/) const {
  // Every piece is answered as not transient, so a fake that needs the other answer must override
  // this.
  return false;
}

// --- the analysis core ----------------------------------------------------

std::optional<core::TrackFeatures> CoreDetectors::track_frame_features(
    const core::Frame& frame, core::TrackFeatures spare) const {
  // The move passes the lent buffers on without copying them. The core:: prefix is needed here and
  // in the forwards below: without it the name would find this member first and the call would
  // recurse.
  return core::track_frame_features(frame, std::move(spare));
}

std::vector<core::BeaconPoint> CoreDetectors::detect_beacon_points(const core::Frame& frame,
                                                                   std::uint64_t tag) const {
  return core::detect_beacon_points(frame, tag);
}

std::unique_ptr<SeriesTrackWindow> CoreDetectors::track_window(float min_excess) const {
  // Each call makes a fresh window owned by the caller, so two searches do not mix their frames.
  return std::make_unique<CoreTrackWindow>(min_excess);
}

std::vector<core::StarPoint> CoreDetectors::find_transient_points(
    std::span<const core::StarPoint> spots,
    std::span<const core::ReferenceSpots> references) const {
  return core::find_transient_points(spots, references);
}

std::vector<core::FittedChain> CoreDetectors::detect_dot_chains(
    std::span<const core::StarPoint> transients, std::uint64_t frame,
    const core::TrailParams& params) const {
  return core::detect_dot_chains(transients, frame, params);
}

std::vector<core::FittedChain> CoreDetectors::detect_passing_chains(
    std::span<const core::FrameTransients> window, std::uint64_t frame,
    std::span<const core::Segment> found, const core::TrailParams& params) const {
  return core::detect_passing_chains(window, frame, found, params);
}

std::vector<core::DotChain> CoreDetectors::detect_star_lines(std::span<const core::StarPoint> stars,
                                                             std::uint64_t frame) const {
  return core::detect_star_lines(stars, frame);
}

std::vector<core::ConfirmedChain> CoreDetectors::confirm_dot_chains(
    std::span<const core::ChainCandidate> candidates, const core::TrailParams& params) const {
  return core::confirm_dot_chains(candidates, params);
}

core::PlanningOutcome CoreDetectors::run_planning_rounds(
    std::vector<std::vector<core::Segment>> lists,
    std::vector<std::vector<core::TaggedSegment>>& tagged, std::uint32_t width,
    std::uint32_t height, const core::TrailParams& params,
    const core::TailTester& test_tails) const {
  // `lists` is handed over and comes back only through the outcome, while `tagged` is the caller's
  // own object, so whatever the core changes in it is seen by the caller.
  return core::run_planning_rounds(std::move(lists), tagged, width, height, params, test_tails);
}

std::vector<core::FoundTrack> CoreDetectors::search_tracks(
    std::span<const std::vector<core::TrackPoint>> lists, std::uint32_t width, std::uint32_t height,
    const core::TrailParams& params) const {
  // Width and height share a type and sit side by side; swapping them would still compile.
  return core::search_tracks(lists, width, height, params);
}

std::vector<std::vector<core::Segment>> CoreDetectors::assign_track_segments(
    std::span<const core::FoundTrack> tracks, std::uint64_t frame_count) const {
  // The frame count has to travel along, because an empty span of tracks says nothing about how
  // long the series is.
  return core::assign_track_segments(tracks, frame_count);
}

std::vector<std::vector<core::Segment>> CoreDetectors::pair_beacon_flashes(
    std::span<const std::vector<core::BeaconPoint>> lists) const {
  return core::pair_beacon_flashes(lists);
}

std::optional<core::Segment> CoreDetectors::analyze_segment_profile(
    const core::Frame& frame, const core::Segment& stretch, float expected_len,
    const core::TrailParams& params) const {
  // There is no lock or member data here, so pool threads run this side by side; any state added
  // to the class would need its own synchronisation.
  return core::analyze_segment_profile(frame, stretch, expected_len, params);
}

bool CoreDetectors::tail_is_transient(const core::Frame& frame,
                                      std::span<const core::Frame> neighbours,
                                      const core::Segment& piece, float dot_transient_delta) const {
  // The span only views the neighbour frames, so the caller must keep them alive and unchanged
  // until the call returns.
  return core::tail_is_transient(frame, neighbours, piece, dot_transient_delta);
}

}  // namespace lumivane::jobs
