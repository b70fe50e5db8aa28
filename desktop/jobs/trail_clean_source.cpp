#include "desktop/jobs/trail_clean_source.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "core/analysis/trail_brush.hpp"
#include "core/support/invariant.hpp"
#include "core/support/sample_pool.hpp"

namespace lumivane::jobs {
namespace {

constexpr std::size_t kNeighbours = kNeighboursPerFrame;
constexpr std::uint64_t kFarthestNeighbour = 4;

// A decoded neighbour that hands its samples to the shared pool when the
// cache and the last loader let it go, so a later decode writes into memory
// that is already faulted in instead of fresh pages.
struct PooledFrame {
  PooledFrame(core::Frame decoded, std::shared_ptr<const std::atomic<bool>> when)
      : frame(std::move(decoded)), pooling(std::move(when)) {}
  ~PooledFrame() {
    if (pooling->load()) SamplePool::shared().give(std::move(frame).take_rgb());
  }
  PooledFrame(const PooledFrame&) = delete;
  PooledFrame& operator=(const PooledFrame&) = delete;

  core::Frame frame;
  std::shared_ptr<const std::atomic<bool>> pooling;
};

std::shared_ptr<const core::Frame> pooled(core::Frame frame,
                                          std::shared_ptr<const std::atomic<bool>> pooling) {
  auto holder = std::make_shared<PooledFrame>(std::move(frame), std::move(pooling));
  return {holder, &holder->frame};
}

// Probes that report no size are tried: their decode tells.
bool same_size(const core::ImageProbe& a, const core::ImageProbe& b) {
  if (a.width == 0 || a.height == 0 || b.width == 0 || b.height == 0) return true;
  return a.width == b.width && a.height == b.height;
}

}  // namespace

std::size_t neighbour_cache_frames(std::uint32_t loaders) noexcept {
  const std::size_t wanted = std::size_t{std::max<std::uint32_t>(loaders, 1)} * kNeighboursPerFrame;
  return std::min(wanted, kNeighbourCacheFrames);
}

TrailSteps TrailSteps::core_steps() { return {core::segments_from_strokes, core::remove_trails}; }

TrailCleanSource::TrailCleanSource(std::vector<std::vector<core::Segment>> segments,
                                   std::vector<core::Stroke> strokes,
                                   std::shared_ptr<RemovalLog> removal_log,
                                   std::vector<std::uint64_t> job_indices,
                                   std::unique_ptr<core::FrameSource> inner,
                                   core::TrailParams params, TrailSteps steps)
    : segments_(std::move(segments)),
      strokes_(std::move(strokes)),
      removal_log_(std::move(removal_log)),
      job_indices_(std::move(job_indices)),
      inner_(std::move(inner)),
      params_(params),
      steps_(std::move(steps)) {
  invariant(inner_ != nullptr && removal_log_ != nullptr,
            "a trail-removal source needs its inner source and the job's log");
}

// The engine has released its pool by now; frames given to it would sit idle.
TrailCleanSource::~TrailCleanSource() { pooling_->store(false); }

std::vector<std::uint64_t> TrailCleanSource::neighbour_candidates(std::uint64_t index,
                                                                  std::uint64_t len) {
  std::vector<std::uint64_t> candidates;
  candidates.reserve(2 * kFarthestNeighbour);
  for (std::uint64_t d = 1; d <= kFarthestNeighbour; ++d) {
    if (d <= index) candidates.push_back(index - d);
    if (index + d < len) candidates.push_back(index + d);
  }
  return candidates;
}

bool TrailCleanSource::cleans(std::uint64_t index) const {
  invariant(index < segments_.size(), "frame index outside the run's trail segments");
  return !segments_[index].empty() || !strokes_.empty();
}

std::uint64_t TrailCleanSource::job_index(std::uint64_t position) const {
  return position < job_indices_.size() ? job_indices_[position] : position;
}

// The neighbours of one frame: their run positions and frames, in the order
// they were found, with the plain pointers the analysis steps take.
struct TrailCleanSource::Neighbours {
  std::array<std::uint64_t, kNeighbours> positions{};
  std::array<std::shared_ptr<const core::Frame>, kNeighbours> frames;
  std::array<const core::Frame*, kNeighbours> pointers{};
  std::size_t count = 0;

  void add(std::uint64_t position, std::shared_ptr<const core::Frame> frame) {
    positions[count] = position;
    pointers[count] = frame.get();
    frames[count] = std::move(frame);
    ++count;
  }
  bool full() const { return count == kNeighbours; }
  std::span<const core::Frame* const> view() const { return {pointers.data(), count}; }
};

// One neighbour asked of the cache: its frame, ready or still decoding, and
// the claim to decode it when this loader asked first. A claim an exception
// leaves unsettled fails its waiters and leaves the cache.
struct TrailCleanSource::Request {
  Request(const TrailCleanSource& from, std::uint64_t at) : source(&from), position(at) {}
  Request(Request&& other) noexcept
      : source(other.source),
        position(other.position),
        serial(other.serial),
        frame(std::move(other.frame)),
        claim(std::move(other.claim)) {
    other.claim.reset();
  }
  Request& operator=(Request&&) = delete;
  ~Request() {
    if (!claim) return;
    try {
      claim->set_exception(std::make_exception_ptr(std::runtime_error(kAbandoned)));
      source->settle(serial, false);
    } catch (...) {
      // The cache is poisoned: the run fails already.
    }
  }

  static constexpr const char* kAbandoned = "a neighbour's decode was abandoned";

  const TrailCleanSource* source;
  std::uint64_t position;
  std::uint64_t serial = 0;
  std::shared_future<SharedFrame> frame;
  std::optional<std::promise<SharedFrame>> claim;
};

Result<core::Frame, std::string> TrailCleanSource::load(std::uint64_t index) const {
  const bool cleaning = cleans(index);
  // Decoded here, never taken from the cache: the frame is changed in place.
  auto loaded = inner_->load(index);
  if (!loaded || !cleaning) return loaded;
  core::Frame frame = std::move(loaded).value();

  const Neighbours neighbours = gather(index);

  FrameRemovalRecord done;
  if (!strokes_.empty()) {
    done.brush_segments = steps_.find_brush_segments(frame, neighbours.view(), strokes_, params_);
  }
  std::vector<core::Segment> segments = segments_[index];
  segments.insert(segments.end(), done.brush_segments.begin(), done.brush_segments.end());
  if (segments.empty()) return frame;

  done.stats = steps_.remove(frame, segments, neighbours.view(), params_);
  done.neighbours.reserve(neighbours.count);
  for (std::size_t k = 0; k < neighbours.count; ++k) {
    done.neighbours.push_back(job_index(neighbours.positions[k]));
  }
  record(index, std::move(done));
  return frame;
}

std::uint64_t TrailCleanSource::shared_bytes(std::uint32_t loaders, core::Size reference) const {
  const std::uint64_t n = inner_->len();
  std::vector<bool> asked(n, false);
  std::uint64_t cleaning = 0;
  std::uint64_t distinct = 0;
  std::uint64_t extra = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!cleans(i)) continue;
    const core::ImageProbe& own = inner_->info(i);
    const bool unread = own.width == 0 || own.height == 0;
    if (!unread && (own.width != reference.width || own.height != reference.height)) continue;
    ++cleaning;
    // A loader decodes the neighbours it claimed one at a time, each into the
    // cache, beside its own frame.
    const std::uint64_t bytes = inner_->load_bytes(i);
    extra = std::max(extra, bytes - std::min(bytes, core::frame_bytes(own.width, own.height)));
    // The neighbours a frame asks for when all of them load; one that fails
    // gives way to the next, which the cache's size still bounds.
    std::size_t found = 0;
    for (const std::uint64_t c : neighbour_candidates(i, n)) {
      if (found == kNeighbours) break;
      if (!same_size(own, inner_->info(c))) continue;
      ++found;
      if (!asked[c]) ++distinct;
      asked[c] = true;
    }
  }
  const std::uint64_t cached = std::min<std::uint64_t>(distinct, neighbour_cache_frames(loaders));
  const std::uint64_t extras = std::min<std::uint64_t>(loaders, cleaning);
  std::uint64_t cache_bytes = 0;
  std::uint64_t extra_bytes = 0;
  std::uint64_t total = 0;
  // Sizes no machine holds count as all memory rather than wrap round.
  if (__builtin_mul_overflow(cached, core::frame_bytes(reference.width, reference.height),
                             &cache_bytes) ||
      __builtin_mul_overflow(extras, extra, &extra_bytes) ||
      __builtin_add_overflow(cache_bytes, extra_bytes, &total)) {
    return ~std::uint64_t{0};
  }
  return total;
}

void TrailCleanSource::plan_loaders(std::uint32_t loaders) const {
  cache_frames_.store(neighbour_cache_frames(loaders));
}

// The first three candidates that load, nearest first. Asked a few at a
// time: this loader decodes what it claimed before it waits for what others
// are decoding, so loaders never wait on each other in a circle, and one
// loader's neighbours decode alongside another's instead of after them.
TrailCleanSource::Neighbours TrailCleanSource::gather(std::uint64_t index) const {
  Neighbours neighbours;
  const std::vector<std::uint64_t> candidates = neighbour_candidates(index, inner_->len());
  std::size_t next = 0;
  std::vector<Request> round;
  round.reserve(kNeighbours);
  const core::ImageProbe& own = inner_->info(index);
  while (!neighbours.full() && next < candidates.size()) {
    round.clear();
    while (neighbours.count + round.size() < kNeighbours && next < candidates.size()) {
      const std::uint64_t c = candidates[next++];
      // The removal uses neighbours of the frame's size only; another size
      // would be decoded for nothing, and may not fit beside the others.
      if (!same_size(own, inner_->info(c))) continue;
      round.push_back(request(c));
    }
    for (Request& r : round) {
      if (r.claim) decode_claimed(r);
    }
    for (const Request& r : round) {
      if (SharedFrame found = r.frame.get()) neighbours.add(r.position, std::move(found));
    }
  }
  return neighbours;
}

// The cached entry, ready or pending, or a claim on a new pending entry. A
// hit does not move the entry.
TrailCleanSource::Request TrailCleanSource::request(std::uint64_t position) const {
  Request asked(*this, position);
  auto cache = neighbour_cache_.lock();
  const auto it = std::find_if(cache->entries.begin(), cache->entries.end(),
                               [&](const CachedFrame& e) { return e.position == position; });
  if (it != cache->entries.end()) {
    asked.frame = it->frame;
    return asked;
  }
  asked.claim.emplace();
  asked.frame = asked.claim->get_future().share();
  asked.serial = cache->next_serial++;
  cache->entries.push_back({position, asked.serial, asked.frame});
  return asked;
}

// Decodes outside the lock; the waiting loaders get the frame, or null when
// it cannot be loaded, which is not cached.
void TrailCleanSource::decode_claimed(Request& claimed) const {
  SharedFrame frame;
  auto loaded = inner_->load(claimed.position);
  if (loaded) frame = pooled(std::move(loaded).value(), pooling_);
  claimed.claim->set_value(frame);
  claimed.claim.reset();
  settle(claimed.serial, frame != nullptr);
}

// A decoded entry stays and the oldest beyond the cache's size go, freed
// after the lock; a failed one goes.
void TrailCleanSource::settle(std::uint64_t serial, bool decoded) const {
  std::vector<CachedFrame> evicted;
  evicted.reserve(kNeighbourCacheFrames);  // no allocation under the lock
  const std::size_t capacity = cache_frames_.load();
  auto cache = neighbour_cache_.lock();
  std::deque<CachedFrame>& entries = cache->entries;
  if (!decoded) {
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const CachedFrame& e) { return e.serial == serial; });
    if (it != entries.end()) {
      evicted.push_back(std::move(*it));
      entries.erase(it);
    }
    return;
  }
  while (entries.size() > capacity) {
    evicted.push_back(std::move(entries.front()));
    entries.pop_front();
  }
}

void TrailCleanSource::record(std::uint64_t index, FrameRemovalRecord record) const {
  auto log = removal_log_->lock();
  (*log)[job_index(index)] = std::move(record);
}

}  // namespace lumivane::jobs
