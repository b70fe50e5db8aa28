#pragma once
// The frame source that cuts trails out of a stacking run's frames before the
// engine folds them. The sky behind a trail comes from up to three frames
// taken just before and after, so each cleaned frame decodes its neighbours;
// a small cache shared by the engine's loaders keeps the neighbours that
// nearby frames ask for again.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/analysis/trail_removal.hpp"
#include "core/analysis/trails.hpp"
#include "core/stack_records.hpp"
#include "desktop/jobs/removal_log.hpp"
#include "desktop/platform/cell.hpp"

namespace lumivane::jobs {

/// The most decoded neighbours the loaders share, oldest first.
inline constexpr std::size_t kNeighbourCacheFrames = 12;
/// The neighbours one cleaned frame uses; the cache keeps this many for
/// each loader, up to kNeighbourCacheFrames.
inline constexpr std::size_t kNeighboursPerFrame = 3;

/// The neighbours cached for `loaders` loaders: three each, at most 12.
std::size_t neighbour_cache_frames(std::uint32_t loaders) noexcept;

/// The two steps of trail removal the source runs: the core's by default.
/// Tests put in their own to see what the source hands them.
struct TrailSteps {
  std::function<std::vector<core::Segment>(const core::Frame&, std::span<const core::Frame* const>,
                                           std::span<const core::Stroke>, const core::TrailParams&)>
      find_brush_segments;
  std::function<core::RemovalStats(core::Frame&, std::span<const core::Segment>,
                                   std::span<const core::Frame* const>, const core::TrailParams&)>
      remove;

  /// segments_from_strokes and remove_trails.
  static TrailSteps core_steps();
};

/// Wraps a run's source: frame k of the run is cleaned of segments[k] and of
/// what the trail brush finds under `strokes`, and what was done is recorded
/// in the job's removal log under job frame index job_indices[k]. The frame
/// to clean is always decoded afresh by the inner source and never shared,
/// so cleaning it in place cannot change a neighbour another loader uses.
class TrailCleanSource final : public core::FrameSource {
 public:
  TrailCleanSource(std::vector<std::vector<core::Segment>> segments,
                   std::vector<core::Stroke> strokes, std::shared_ptr<RemovalLog> removal_log,
                   std::vector<std::uint64_t> job_indices, std::unique_ptr<core::FrameSource> inner,
                   core::TrailParams params, TrailSteps steps = TrailSteps::core_steps());
  /// The neighbours still cached are freed, not kept for reuse: the run
  /// that decoded them is over.
  ~TrailCleanSource() override;
  TrailCleanSource(const TrailCleanSource&) = delete;
  TrailCleanSource& operator=(const TrailCleanSource&) = delete;

  std::uint64_t len() const override { return inner_->len(); }
  const core::ImageProbe& info(std::uint64_t index) const override { return inner_->info(index); }
  core::SkipReason skip_unloaded(std::uint64_t index, core::Size reference) const override {
    return inner_->skip_unloaded(index, reference);
  }
  /// The inner source's frame, cleaned when it has segments or the run has
  /// trail-brush strokes. The inner error text of the frame itself passes
  /// unchanged; a neighbour that fails, or whose probe reports another size
  /// than the frame's (it is not decoded), is replaced by the next one. An index
  /// outside `segments` or a poisoned cache or log is a broken invariant. Any
  /// loader thread, concurrently for different indices; a neighbour another
  /// loader is decoding is waited for, not decoded twice.
  Result<core::Frame, std::string> load(std::uint64_t index) const override;
  /// The inner source's: what a cleaned frame holds beyond that, its
  /// neighbours, the loaders share (shared_bytes).
  std::uint64_t load_bytes(std::uint64_t index) const override { return inner_->load_bytes(index); }
  /// The neighbours the series can fill the cache with: the distinct ones
  /// that the cleaned frames of `reference` size ask for first, up to
  /// neighbour_cache_frames(loaders), and for as many loaders as there are
  /// such frames what a neighbour's decode holds beyond the neighbour.
  std::uint64_t shared_bytes(std::uint32_t loaders, core::Size reference) const override;
  /// Sizes the neighbour cache for that many loaders.
  void plan_loaders(std::uint32_t loaders) const override;

  /// The run positions whose frames serve as neighbours of `index`, nearest
  /// first and the earlier one first at equal distance, up to four on each
  /// side. Pure.
  static std::vector<std::uint64_t> neighbour_candidates(std::uint64_t index, std::uint64_t len);

 private:
  using SharedFrame = std::shared_ptr<const core::Frame>;
  // A neighbour by run position; its frame is still decoding while the
  // future is not ready, so a second loader waits instead of decoding again.
  // The serial tells an entry from a later one of the same position.
  struct CachedFrame {
    std::uint64_t position = 0;
    std::uint64_t serial = 0;
    std::shared_future<SharedFrame> frame;
  };
  struct NeighbourCache {
    std::deque<CachedFrame> entries;  // oldest first
    std::uint64_t next_serial = 0;
  };

  bool cleans(std::uint64_t index) const;
  std::uint64_t job_index(std::uint64_t position) const;
  struct Request;
  struct Neighbours;
  Neighbours gather(std::uint64_t index) const;
  Request request(std::uint64_t position) const;
  void decode_claimed(Request& claimed) const;
  void settle(std::uint64_t serial, bool decoded) const;
  void record(std::uint64_t index, FrameRemovalRecord record) const;

  std::vector<std::vector<core::Segment>> segments_;
  std::vector<core::Stroke> strokes_;
  std::shared_ptr<RemovalLog> removal_log_;
  std::vector<std::uint64_t> job_indices_;
  std::unique_ptr<core::FrameSource> inner_;
  core::TrailParams params_;
  TrailSteps steps_;
  // Whether a neighbour that is let go hands its samples to the shared pool.
  std::shared_ptr<std::atomic<bool>> pooling_ = std::make_shared<std::atomic<bool>>(true);
  mutable platform::Mutexed<NeighbourCache> neighbour_cache_;
  mutable std::atomic<std::size_t> cache_frames_{kNeighbourCacheFrames};
};

}  // namespace lumivane::jobs
