#include "core/stack.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/dark_brush.hpp"
#include "core/stack_kernels.hpp"
#include "core/support/fresh_samples.hpp"
#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "core/support/sample_pool.hpp"

namespace lumivane::core {
namespace {

using Clock = std::chrono::steady_clock;
using LoadResult = Result<Frame, std::string>;

constexpr std::chrono::milliseconds kLoaderStagger{200};
constexpr std::chrono::milliseconds kWindowPoll{2};
constexpr std::chrono::milliseconds kPreviewInterval{250};

// The frames decoded and not yet folded. Each takes a slot before its load
// and gives it back once its buffer is back in the sample pool (or freed),
// so a run holds no more frames than its memory need counts, however slowly
// it folds: a loader that finds every slot taken waits for a fold instead of
// decoding into fresh pages.
class FrameSlots {
 public:
  explicit FrameSlots(std::uint64_t slots) : free_(slots) {}

  // Waits for a slot; false when `stop` answers true first.
  template <class Stop>
  bool acquire(const Stop& stop) {
    std::unique_lock lock(mutex_);
    while (free_ == 0) {
      if (stop()) return false;
      // Timed: a cancel sets its flag without waking anyone.
      freed_.wait_for(lock, kWindowPoll);
    }
    --free_;
    return true;
  }

  void release() noexcept {
    {
      const std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t free_;  // guarded by mutex_
};

// A slot taken, given back when released or dropped.
class SlotHold {
 public:
  SlotHold() = default;
  explicit SlotHold(FrameSlots& slots) noexcept : slots_(&slots) {}
  SlotHold(SlotHold&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
  SlotHold& operator=(SlotHold&& other) noexcept {
    if (this != &other) {
      release();
      slots_ = std::exchange(other.slots_, nullptr);
    }
    return *this;
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { release(); }

  void release() noexcept {
    if (slots_ != nullptr) std::exchange(slots_, nullptr)->release();
  }

 private:
  FrameSlots* slots_ = nullptr;
};

struct LoaderMessage {
  // First, so that it is given back last: after a dropped frame is freed.
  SlotHold slot;
  std::uint64_t position;
  std::uint64_t index;
  LoadResult result;
  std::optional<SkipReason> verdict;  // set: skipped before it was loaded
};

// The bounded channel from the loaders to the calling thread. A loader blocks
// while it is full; once the receiver is gone every send fails at once.
class LoadChannel {
 public:
  LoadChannel(std::size_t capacity, std::size_t senders) : capacity_(capacity), senders_(senders) {}

  bool send(LoaderMessage message) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return queue_.size() < capacity_ || receiver_gone_; });
    if (receiver_gone_) return false;
    queue_.push_back(std::move(message));
    not_empty_.notify_one();
    return true;
  }

  // The next message, or nothing once every sender has ended and the queue is empty.
  std::optional<LoaderMessage> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    LoaderMessage message = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return message;
  }

  void sender_done() {
    std::lock_guard lock(mutex_);
    --senders_;
    not_empty_.notify_all();
  }

  // Drops what is queued and makes every later send fail.
  void close_receiver() {
    std::deque<LoaderMessage> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      receiver_gone_flag_.store(true, std::memory_order_relaxed);
      dropped.swap(queue_);
    }
    not_full_.notify_all();
  }

  bool receiver_gone() const noexcept {
    return receiver_gone_flag_.load(std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<LoaderMessage> queue_;
  std::size_t capacity_;
  std::size_t senders_;
  bool receiver_gone_ = false;
  std::atomic<bool> receiver_gone_flag_{false};
};

// What the loaders share with the calling thread for one run.
struct LoadPlan {
  const FrameSource& source;
  const RunFlags& flags;
  const EngineEnv& env;
  const std::vector<std::uint64_t>& order;
  const std::vector<std::optional<SkipReason>>& verdicts;  // by index
  std::uint64_t window;
  std::atomic<std::uint64_t> claim{0};
  std::atomic<std::uint64_t> folded{0};
  FrameSlots slots;  // before the channel: the messages queued there hold slots
  LoadChannel channel;

  LoadPlan(const FrameSource& s, const RunFlags& f, const EngineEnv& e,
           const std::vector<std::uint64_t>& o, const std::vector<std::optional<SkipReason>>& v,
           std::uint32_t loaders, bool by_position)
      : source(s),
        flags(f),
        env(e),
        order(o),
        verdicts(v),
        window(2ull * loaders),
        slots(frames_in_flight(loaders, by_position)),
        channel(loaders, loaders) {}

  bool should_stop() const { return flags.is_cancelled() || channel.receiver_gone(); }
};

LoadResult load_guarded(const FrameSource& source, std::uint64_t index) {
  try {
    return source.load(index);
  } catch (...) {
    // A decoder that unwinds costs this frame only; the run goes on.
    return err(std::string("frame loader panicked"));
  }
}

void frame_loader(std::uint32_t number, LoadPlan& plan) {
  struct Done {
    LoadChannel& channel;
    ~Done() { channel.sender_done(); }
  } done{plan.channel};

  // The stagger spreads the first decodes; it is slept in short slices so a
  // stopped run does not wait for it, nor a run whose frames the loaders
  // before this one have all taken: this one would only end after it, and
  // the run waits for every loader to end.
  const std::uint64_t n = plan.order.size();
  const auto slices = kLoaderStagger.count() * number / kWindowPoll.count();
  for (std::int64_t s = 0; s < slices && !plan.should_stop() && plan.claim.load() < n; ++s) {
    plan.env.sleep(kWindowPoll);
  }

  for (;;) {
    if (plan.should_stop()) return;
    const std::uint64_t pos = plan.claim.fetch_add(1);
    if (pos >= n) return;
    while (pos >= plan.folded.load() + plan.window) {
      if (plan.should_stop()) return;
      plan.env.sleep(kWindowPoll);
    }
    const std::uint64_t index = plan.order[pos];
    if (const auto& verdict = plan.verdicts[index]) {
      if (!plan.channel.send({SlotHold(), pos, index, err(std::string()), verdict})) return;
      continue;
    }
    if (!plan.slots.acquire([&] { return plan.should_stop(); })) return;
    SlotHold slot(plan.slots);
    LoadResult result = load_guarded(plan.source, index);
    // A failed load holds no frame.
    if (!result.ok()) slot.release();
    if (!plan.channel.send({std::move(slot), pos, index, std::move(result), std::nullopt})) return;
  }
}

// The loader threads of one run. However the run ends, the receiver is
// closed first, so loaders blocked on a full channel end, and then all are
// joined: the engine never returns while a loader still runs.
class LoaderGroup {
 public:
  explicit LoaderGroup(LoadPlan& plan) : plan_(plan) {}
  ~LoaderGroup() { finish(); }
  LoaderGroup(const LoaderGroup&) = delete;
  LoaderGroup& operator=(const LoaderGroup&) = delete;

  void start(std::uint32_t loaders) {
    threads_.reserve(loaders);
    for (std::uint32_t k = 0; k < loaders; ++k) {
      try {
        threads_.emplace_back(frame_loader, k, std::ref(plan_));
      } catch (const std::system_error&) {
        // The threads not started still count as senders; release them.
        for (std::uint32_t rest = k; rest < loaders; ++rest) plan_.channel.sender_done();
        throw InvariantError("a frame loader thread could not be started");
      }
    }
  }

  void finish() {
    plan_.channel.close_receiver();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  LoadPlan& plan_;
  std::vector<std::thread> threads_;
};

std::uint32_t elapsed_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// The samples widened to a comet or average stack's type. The stack is
// hundreds of megabytes written once, on this thread: huge pages spare its
// first touch most of the page faults, which cost more than the copy.
template <class T>
std::vector<T> widened(const std::vector<std::uint16_t>& samples) {
  std::vector<T> out;
  out.reserve(samples.size());
  advise_huge_pages(out.data(), samples.size() * sizeof(T));
  out.assign(samples.begin(), samples.end());
  return out;
}

// The stack after its first frame. Folding a frame into a zero stack yields
// the frame itself in every mode (the comet's max(−x, 0) × decay is zero), so
// the stack starts as the frame: a lighten stack takes over its buffer, and
// no zero-filled stack is written on one thread first. Other modes leave the
// samples to the caller.
Accumulator first_accumulator(StackMode mode, std::vector<std::uint16_t>& samples) {
  switch (mode) {
    case StackMode::Comet: return CometValues{widened<float>(samples)};
    case StackMode::Average: return AverageSums{widened<std::uint32_t>(samples), 1};
    case StackMode::Lighten: break;
  }
  return LightenValues{std::move(samples)};
}

std::size_t accumulator_samples(const Accumulator& acc) {
  return std::visit(
      [](const auto& a) -> std::size_t {
        if constexpr (requires { a.values; }) {
          return a.values.size();
        } else {
          return a.sums.size();
        }
      },
      acc);
}

// The calling thread's side of a run.
class Folder {
 public:
  Folder(StackOptions options, StackObserver& observer, const RunFlags& flags, StateSink* sink,
         const EngineEnv& env, Size reference, std::uint64_t total)
      : options_(options),
        observer_(observer),
        flags_(flags),
        sink_(sink),
        env_(env),
        reference_(reference),
        total_(total),
        decay_(comet_decay(options.tail_frames)) {}

  void carry(Accumulator acc, std::uint64_t frames_stacked) {
    accumulator_ = std::move(acc);
    frames_stacked_ = frames_stacked;
  }
  void set_dark_brush(std::optional<DarkBrushState> dark_brush) {
    dark_brush_ = std::move(dark_brush);
  }

  void start_clock() {
    last_fold_ = env_.now();
    last_preview_ = last_fold_;
  }

  // Folds one loaded frame; answers whether the run goes on.
  bool fold(LoaderMessage& message) {
    if (flags_.is_cancelled()) {
      cancelled_ = true;
      return false;
    }
    if (message.verdict) {
      skip(message.index, std::move(*message.verdict));
      return true;
    }
    if (!message.result.ok()) {
      skip(message.index, LoadFailed{std::move(message.result).error()});
      return true;
    }
    Frame& frame = message.result.value();
    const Size got{frame.width(), frame.height()};
    if (got != reference_) {
      SamplePool::shared().give(std::move(frame).take_rgb());
      message.slot.release();
      skip(message.index, DimensionMismatch{reference_, got});
      return true;
    }
    if (dark_brush_) accumulate_dark_brush(*dark_brush_, frame);
    if (accumulator_) {
      // While its rows run, this thread takes no other task of the pool: a
      // loader's decode band would hold up the fold, and the buffer it hands
      // back, for as long as the band takes.
      isolated([&] { fold_into_accumulator(frame); });
      // The next decode writes into this frame's memory instead of fresh pages.
      SamplePool::shared().give(std::move(frame).take_rgb());
    } else {
      std::vector<std::uint16_t> samples = std::move(frame).take_rgb();
      accumulator_ = first_accumulator(options_.mode, samples);
      SamplePool::shared().give(std::move(samples));
    }
    // The buffer is back (or is the stack now): a waiting loader may go on
    // while the progress and the preview are made.
    message.slot.release();
    ++frames_stacked_;
    frames_.push_back(message.index);

    const auto now = env_.now();
    observer_.progress(message.index, total_, elapsed_ms(now - last_fold_));
    last_fold_ = now;

    if (sink_ != nullptr && !push_state()) return false;

    if (!preview_made_ || env_.now() - last_preview_ >= kPreviewInterval) {
      StackPreview preview;
      isolated([&] { preview = live_preview(); });
      observer_.preview(preview);
      last_preview_ = env_.now();
      preview_made_ = true;
    }
    return true;
  }

  // The end of a run: the final preview and the result, or the run's error.
  Result<StackResult, StackError> finish(bool cancelled_by_flag_only) {
    const bool cancelled = cancelled_ || cancelled_by_flag_only;
    if (frames_stacked_ == 0) {
      return err(cancelled ? StackError::cancelled() : StackError::all_skipped(total_));
    }
    invariant(accumulator_.has_value(), "frames_stacked > 0 implies accumulator");
    observer_.preview(live_preview());
    return StackResult{
        std::move(frames_), std::move(skipped_), std::move(dark_brush_), std::move(*accumulator_),
        frames_stacked_,    reference_.width,    reference_.height,      cancelled};
  }

  bool marked_cancelled() const noexcept { return cancelled_; }
  std::uint64_t met() const noexcept { return frames_.size() + skipped_.size(); }

 private:
  void skip(std::uint64_t index, SkipReason reason) {
    observer_.skip(index, reason);
    skipped_.push_back(SkippedFrame{index, std::move(reason)});
  }

  void fold_into_accumulator(const Frame& frame) {
    const std::size_t row = std::size_t{reference_.width} * 3;
    const auto samples = frame.rgb();
    std::visit(
        [&](auto& acc) {
          using T = std::decay_t<decltype(acc)>;
          if constexpr (std::is_same_v<T, LightenValues>) {
            fold_lighten(acc.values, samples, row);
          } else if constexpr (std::is_same_v<T, CometValues>) {
            fold_comet(acc.values, samples, row, decay_);
          } else {
            fold_average(acc.sums, samples, row);
            ++acc.frames;
          }
        },
        *accumulator_);
  }

  bool push_state() {
    invariant(accumulator_.has_value(), "state is emitted after fold");
    snapshot_rgb8(*accumulator_, snapshot_);
    if (dark_brush_) blend_dark_brush_rgb8(*dark_brush_, snapshot_);
    return sink_->push(snapshot_, reference_.width, reference_.height, frames_stacked_);
  }

  StackPreview live_preview() const {
    const RunningStack stack{accumulator_ ? &*accumulator_ : nullptr, reference_.width,
                             reference_.height, frames_stacked_,
                             dark_brush_ ? &*dark_brush_ : nullptr};
    return render_live_preview(stack);
  }

  StackOptions options_;
  StackObserver& observer_;
  const RunFlags& flags_;
  StateSink* sink_;
  const EngineEnv& env_;
  Size reference_;
  std::uint64_t total_;
  float decay_;

  std::optional<Accumulator> accumulator_;
  std::vector<std::uint8_t> snapshot_;
  std::vector<std::uint64_t> frames_;
  std::vector<SkippedFrame> skipped_;
  std::optional<DarkBrushState> dark_brush_;
  std::uint64_t frames_stacked_ = 0;
  bool cancelled_ = false;
  bool preview_made_ = false;
  Clock::time_point last_fold_{};
  Clock::time_point last_preview_{};
};

void receive_by_position(LoadPlan& plan, Folder& folder) {
  std::map<std::uint64_t, LoaderMessage> pending;
  std::uint64_t next = 0;
  while (auto message = plan.channel.receive()) {
    const std::uint64_t position = message->position;
    pending.emplace(position, std::move(*message));
    for (auto it = pending.find(next); it != pending.end(); it = pending.find(next)) {
      LoaderMessage due = std::move(it->second);
      pending.erase(it);
      plan.folded.store(next + 1);
      ++next;
      if (!folder.fold(due)) return;  // frames still pending are dropped unseen
    }
  }
}

void receive_in_arrival_order(LoadPlan& plan, Folder& folder) {
  while (auto message = plan.channel.receive()) {
    plan.folded.fetch_add(1);
    if (!folder.fold(*message)) return;
  }
}

std::vector<std::uint64_t> fold_order(std::uint64_t n, StackOptions options) {
  std::vector<std::uint64_t> order(n);
  const bool reverse = options.mode == StackMode::Comet && options.reverse;
  for (std::uint64_t p = 0; p < n; ++p) order[p] = reverse ? n - 1 - p : p;
  return order;
}

std::vector<SizeCount> size_census(const FrameSource& source, std::uint64_t n) {
  std::vector<SizeCount> counts;
  for (std::uint64_t i = 0; i < n; ++i) {
    const ImageProbe& probe = source.info(i);
    count_size(counts, Size{probe.width, probe.height});
  }
  return counts;
}

std::uint64_t saturated_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? ~std::uint64_t{0} : sum;
}

std::uint64_t saturated_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? ~std::uint64_t{0} : product;
}

std::uint64_t reference_frame_bytes(Size reference) noexcept {
  return saturated_mul(saturated_mul(reference.width, reference.height), 3 * sizeof(std::uint16_t));
}

std::uint64_t dark_brush_bytes(const std::optional<DarkBrushState>& dark_brush) {
  if (!dark_brush) return 0;
  return dark_brush->pixels.size() * sizeof(std::uint32_t) + dark_brush->weights.size() +
         dark_brush->sums.size() * sizeof(std::uint32_t);
}

// The latest run's plan, for last_run_plan.
std::mutex run_plan_mutex;
RunPlanNote run_plan_note;  // guarded by run_plan_mutex

void note_run_plan(RunPlanNote note) noexcept {
  const std::lock_guard lock(run_plan_mutex);
  run_plan_note = note;
}

// What the run settles before its loaders start: the frames it skips
// unloaded, the need of the frames that take part, and the refusal when
// none of the reference size fits the limit.
struct MemoryPlan {
  std::vector<std::optional<SkipReason>> verdicts;  // per index; set: skipped unloaded
  MemoryNeed need;
  std::optional<StackError> refused;
};

MemoryPlan plan_memory(const FrameSource& source, std::uint64_t n, Size reference,
                       StackOptions options, bool by_position, bool with_sink,
                       const std::optional<DarkBrushState>& dark_brush) {
  MemoryPlan plan;
  plan.verdicts.resize(n);
  const std::uint64_t snapshot =
      with_sink ? saturated_mul(saturated_mul(reference.width, reference.height), 3) : 0;
  const MemoryNeed base = run_memory_need(options.mode, by_position, reference, 0,
                                          snapshot + dark_brush_bytes(dark_brush));
  const std::uint64_t limit = std::max(options.memory_limit, options.memory_budget);
  for (std::uint32_t k = 0; k < kMostLoaders; ++k) {
    plan.need.shared[k] = source.shared_bytes(k + 1, reference);
  }
  // One loader holds its load beside what it keeps for the run.
  const std::uint64_t one_alone =
      saturated_add(saturated_add(base.fixed, base.per_loader), plan.need.shared[0]);
  std::uint64_t load = 0;
  std::uint64_t fitting = 0;
  std::uint64_t least_refused = ~std::uint64_t{0};
  for (std::uint64_t i = 0; i < n; ++i) {
    const ImageProbe& probe = source.info(i);
    const Size size{probe.width, probe.height};
    // An unreadable probe is loaded as before: its decode fails or its
    // size is checked at the fold.
    if (size.width == 0 || size.height == 0) continue;
    if (size != reference) {
      plan.verdicts[i] = source.skip_unloaded(i, reference);
      continue;
    }
    const std::uint64_t bytes = source.load_bytes(i);
    const std::uint64_t alone = saturated_add(one_alone, bytes);
    if (limit != 0 && alone > limit) {
      plan.verdicts[i] = LoadFailed{over_budget_text(size, alone, limit)};
      least_refused = std::min(least_refused, alone);
      continue;
    }
    load = std::max(load, bytes);
    ++fitting;
  }
  if (fitting == 0 && least_refused != ~std::uint64_t{0}) {
    plan.refused = StackError::over_budget(reference, least_refused, limit);
  }
  plan.need.fixed = base.fixed;
  plan.need.per_loader = saturated_add(base.per_loader, load);
  return plan;
}

std::vector<std::uint16_t> comet_to_u16(const std::vector<float>& values) {
  std::vector<std::uint16_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = round_to_u16(values[i]);
  return out;
}

std::vector<std::uint16_t> to_u16(Accumulator acc) {
  if (auto* l = std::get_if<LightenValues>(&acc)) return std::move(l->values);
  if (auto* c = std::get_if<CometValues>(&acc)) return comet_to_u16(c->values);
  const auto& a = std::get<AverageSums>(acc);
  return average_to_u16(a.sums, a.frames);
}

}  // namespace

const EngineEnv& EngineEnv::system() {
  static const EngineEnv env{[] { return Clock::now(); },
                             [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                             [] { return logical_processors(); }};
  return env;
}

RunPlanNote last_run_plan() noexcept {
  const std::lock_guard lock(run_plan_mutex);
  return run_plan_note;
}

void count_size(std::vector<SizeCount>& counts, Size size) {
  if (size.width == 0 || size.height == 0) return;
  const auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const SizeCount& c) { return c.size == size; });
  if (it == counts.end()) {
    counts.push_back({size, 1});
  } else {
    ++it->count;
  }
}

Size pick_reference_size(std::span<const SizeCount> counts) {
  invariant(!counts.empty(), "a reference size needs at least one counted size");
  auto better = [](const SizeCount& a, const SizeCount& b) {
    const std::uint64_t area_a = std::uint64_t{a.size.width} * a.size.height;
    const std::uint64_t area_b = std::uint64_t{b.size.width} * b.size.height;
    if (a.count != b.count) return a.count > b.count;
    if (area_a != area_b) return area_a > area_b;
    if (a.size.width != b.size.width) return a.size.width > b.size.width;
    return a.size.height > b.size.height;
  };
  const SizeCount* best = &counts.front();
  for (const SizeCount& c : counts) {
    if (better(c, *best)) best = &c;
  }
  return best->size;
}

std::uint32_t loader_count(std::optional<unsigned> processors, std::uint64_t n) noexcept {
  std::uint64_t wish = 3;
  if (processors) {
    wish = *processors <= 1 ? 1 : std::min<std::uint64_t>(*processors - 1, kMostLoaders);
  }
  return static_cast<std::uint32_t>(std::min(wish, n));
}

std::uint64_t frames_in_flight(std::uint32_t loaders, bool by_position) noexcept {
  // By position a frame claimed early waits for every one before it, up to
  // the whole window; a lower cap could leave the next frame to fold
  // without a slot. In arrival order any frame folds next.
  const std::uint64_t waiting = by_position ? loaders : 0;
  return std::uint64_t{loaders} + waiting + 1;
}

MemoryNeed run_memory_need(StackMode mode, bool by_position, Size reference, std::uint64_t load,
                           std::uint64_t extra) noexcept {
  const std::uint64_t frame = reference_frame_bytes(reference);
  const std::uint64_t samples = saturated_mul(saturated_mul(reference.width, reference.height), 3);
  const std::uint64_t stack =
      saturated_mul(samples, mode == StackMode::Lighten ? sizeof(std::uint16_t) : sizeof(float));
  // What frames_in_flight lets the run hold: the frame being folded, each
  // loader's load, and by position a frame per loader waiting.
  MemoryNeed need;
  need.fixed = saturated_add(saturated_add(stack, extra), frame);
  need.per_loader = saturated_add(load, by_position ? frame : 0);
  return need;
}

std::uint64_t working_budget(std::uint64_t budget, std::uint64_t frame) noexcept {
  if (budget == 0) return 0;
  return std::max(budget, saturated_mul(frame, 2));
}

std::optional<std::uint64_t> memory_of(const MemoryNeed& need, std::uint32_t loaders) noexcept {
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(need.per_loader, std::uint64_t{loaders}, &total) ||
      __builtin_add_overflow(total, need.fixed, &total)) {
    return std::nullopt;
  }
  if (loaders == 0) return total;
  const std::uint64_t shared = need.shared[std::min(loaders, kMostLoaders) - 1];
  if (__builtin_add_overflow(total, shared, &total)) return std::nullopt;
  return total;
}

std::uint32_t loaders_within_budget(std::uint32_t wish, MemoryNeed need, std::uint64_t budget,
                                    std::uint64_t limit) noexcept {
  if (budget == 0) return wish;
  const auto fits = [&](std::uint32_t loaders, std::uint64_t bound) {
    const std::optional<std::uint64_t> total = memory_of(need, loaders);
    return total && *total <= bound;
  };
  std::uint32_t loaders = 0;
  while (loaders < wish && fits(loaders + 1, budget)) ++loaders;
  if (loaders > 0 || wish == 0) return loaders;
  return fits(1, std::max(limit, budget)) ? 1 : 0;
}

Accumulator convert_accumulator(Accumulator earlier, StackMode mode) {
  if (accumulator_mode(earlier) == mode) return earlier;
  std::vector<std::uint16_t> image = to_u16(std::move(earlier));
  switch (mode) {
    case StackMode::Lighten: return LightenValues{std::move(image)};
    case StackMode::Comet: return CometValues{widened<float>(image)};
    case StackMode::Average: return AverageSums{widened<std::uint32_t>(image), 1};
  }
  return LightenValues{std::move(image)};
}

Result<StackResult, StackError> stack_frames(const FrameSource& source, StackOptions options,
                                             StackObserver& observer, const RunFlags& flags,
                                             std::optional<StackResult> earlier, StateSink* sink,
                                             std::span<const Stroke> dark_brush_strokes,
                                             const EngineEnv& env) {
  // Declared first, so it ends last: after the loaders are joined, the
  // buffers kept for this run's decodes are freed.
  const SamplePoolScope pooled_buffers;
  const std::uint64_t n = source.len();
  if (n == 0) return err(StackError::empty());
  if (flags.is_cancelled()) return err(StackError::cancelled());

  const std::vector<std::uint64_t> order = fold_order(n, options);
  const std::vector<SizeCount> census = size_census(source, n);
  Size reference;
  if (earlier) {
    reference = {earlier->width, earlier->height};
  } else if (census.empty()) {
    return err(StackError::zero_reference());
  } else {
    reference = pick_reference_size(census);
  }

  std::optional<DarkBrushState> dark_brush =
      earlier && earlier->dark_brush
          ? std::move(earlier->dark_brush)
          : rasterize_dark_brush_mask(dark_brush_strokes, reference.width, reference.height);

  // Only frames of the reference size count: the others are skipped
  // unloaded. Frames too large for the budget get fewer loaders, and so a
  // smaller window, down to one that may use the whole limit; a run none of
  // whose frames fits even that stops before it decodes.
  const bool by_position = sink != nullptr || options.mode == StackMode::Comet;
  MemoryPlan memory =
      plan_memory(source, n, reference, options, by_position, sink != nullptr, dark_brush);
  if (memory.refused) return err(std::move(*memory.refused));
  const std::uint32_t loaders =
      loaders_within_budget(loader_count(env.processors(), n), memory.need,
                            working_budget(options.memory_budget, reference_frame_bytes(reference)),
                            std::max(options.memory_limit, options.memory_budget));
  invariant(loaders > 0, "a run whose frames fit the limit has a loader");
  note_run_plan({loaders, memory_of(memory.need, loaders).value_or(~std::uint64_t{0})});
  source.plan_loaders(loaders);

  Folder folder(options, observer, flags, sink, env, reference, n);
  folder.set_dark_brush(std::move(dark_brush));
  if (earlier) {
    invariant(accumulator_samples(earlier->accumulator) ==
                  std::size_t{reference.width} * reference.height * 3,
              "an earlier result's stack must match its size");
    folder.carry(convert_accumulator(std::move(earlier->accumulator), options.mode),
                 earlier->frames_stacked);
    earlier.reset();
  }
  folder.start_clock();

  LoadPlan plan(source, flags, env, order, memory.verdicts, loaders, by_position);
  {
    LoaderGroup group(plan);
    group.start(loaders);
    if (by_position) {
      receive_by_position(plan, folder);
    } else {
      receive_in_arrival_order(plan, folder);
    }
  }
  // The loaders may see a cancel before a fold does; a run that stopped short
  // of its last frame that way counts as cancelled too.
  const bool short_by_cancel = flags.is_cancelled() && folder.met() < n;
  return folder.finish(short_by_cancel);
}

Result<StackResult, StackError> run_stack(const FrameSource& source, StackOptions options,
                                          StackObserver& observer, const RunFlags& flags,
                                          std::optional<StackResult> earlier,
                                          std::span<const Stroke> dark_brush_strokes) {
  return stack_frames(source, options, observer, flags, std::move(earlier), nullptr,
                      dark_brush_strokes);
}

Result<StackResult, StackError> run_stack_with_sink(const FrameSource& source, StackOptions options,
                                                    StackObserver& observer, const RunFlags& flags,
                                                    StateSink& sink) {
  return stack_frames(source, options, observer, flags, std::nullopt, &sink, {});
}

}  // namespace lumivane::core
