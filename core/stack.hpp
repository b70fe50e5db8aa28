#pragma once
// The stacking engine: decodes frames on a few loader threads of its own while
// the calling thread folds them, one at a time, into the running stack.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/stack_records.hpp"
#include "core/support/result.hpp"

namespace lumivane::core {

/// What the engine asks of the platform. Tests replace it to run the
/// throttle and loader rules without waiting on real time.
struct EngineEnv {
  /// A monotonic clock, read on the calling thread only.
  std::function<std::chrono::steady_clock::time_point()> now;
  /// Sleeps a loader thread (the start stagger and the window wait).
  std::function<void(std::chrono::milliseconds)> sleep;
  /// How many threads can run in parallel; nothing when unknown.
  std::function<std::optional<unsigned>()> processors;

  /// The real clock, sleep and processor count.
  static const EngineEnv& system();
};

struct SizeCount {
  Size size;
  std::uint64_t count = 0;
};

/// The size with the largest count; ties go to the larger area, then the
/// larger width, then the larger height. `counts` must not be empty.
Size pick_reference_size(std::span<const SizeCount> counts);

/// Counts one frame of `size` into `counts`, a size first seen at its end;
/// a size with a zero side is not counted.
void count_size(std::vector<SizeCount>& counts, Size size);

/// The most loader threads a run starts.
inline constexpr std::uint32_t kMostLoaders = 4;

/// Loader threads for a source of n frames: 1 on one processor, one fewer
/// than the processors up to kMostLoaders, 3 when unknown; never more than n.
std::uint32_t loader_count(std::optional<unsigned> processors, std::uint64_t n) noexcept;

/// The most frames a run of `loaders` holds decoded and not yet folded: one
/// per loader and the one being folded, and by position one more per loader
/// waiting for an earlier frame (the window and the frame folded). A loader
/// waits for a fold before it loads beyond that, however long the fold takes.
std::uint64_t frames_in_flight(std::uint32_t loaders, bool by_position) noexcept;

/// What a run holds apart from its loaders (the running stack with its
/// snapshot and dark brush sums, and the frame being folded), what each
/// loader adds (one load at its peak, and by position a frame waiting), and
/// what the loaders keep together: shared[k] for k + 1 loaders, more loaders
/// never less.
struct MemoryNeed {
  std::uint64_t fixed = 0;
  std::uint64_t per_loader = 0;
  std::array<std::uint64_t, kMostLoaders> shared{};
  bool operator==(const MemoryNeed&) const = default;
};

/// What a run of `loaders` loaders holds at most; nothing when that
/// overflows. More loaders than kMostLoaders keep what that many share.
std::optional<std::uint64_t> memory_of(const MemoryNeed& need, std::uint32_t loaders) noexcept;

/// The need of a run of `reference` frames whose largest load holds `load`
/// bytes, `extra` bytes (snapshot, dark brush sums) held beside the stack:
/// what the frames_in_flight cap lets it hold. Saturates; never fails.
MemoryNeed run_memory_need(StackMode mode, bool by_position, Size reference, std::uint64_t load,
                           std::uint64_t extra) noexcept;

/// The budget a run of `frame`-byte frames works with: never below two
/// frames; 0 (no bound) stays 0.
std::uint64_t working_budget(std::uint64_t budget, std::uint64_t frame) noexcept;

/// The loaders of the engine's latest run in this process and the memory
/// its plan counts for them (memory_of); zero before the first run. For
/// measurements beside the run's peak.
struct RunPlanNote {
  std::uint32_t loaders = 0;
  std::uint64_t need = 0;
  bool operator==(const RunPlanNote&) const = default;
};
RunPlanNote last_run_plan() noexcept;

/// The most loaders, at most `wish`, whose run fits `budget` (0: no bound);
/// when not even one does, one that fits `limit` (0: the budget) alone runs;
/// 0 when not even that one fits.
std::uint32_t loaders_within_budget(std::uint32_t wish, MemoryNeed need, std::uint64_t budget,
                                    std::uint64_t limit = 0) noexcept;

/// An earlier stack in the representation of `mode`; a converted stack
/// weighs as one frame in a later average.
Accumulator convert_accumulator(Accumulator earlier, StackMode mode);

/// The engine. Blocks until every loader thread has ended. Observer and sink
/// are called on the calling thread only; `source.load` from the loaders.
/// Fails with Empty, Cancelled, ZeroReference, OverBudget (before any load,
/// when no frame of the reference size fits the options' memory limit with
/// one loader) or AllSkipped; frames that do not load or have another size
/// are skips, never errors. Frames whose probe reports another size than
/// the reference are skipped without a load and take no part in the
/// memory need; one of the reference size that alone needs more than the
/// limit is skipped as LoadFailed with the over-budget text. A budget
/// smaller than the loaders' window means fewer loaders, down to one.
Result<StackResult, StackError> stack_frames(const FrameSource& source, StackOptions options,
                                             StackObserver& observer, const RunFlags& flags,
                                             std::optional<StackResult> earlier, StateSink* sink,
                                             std::span<const Stroke> dark_brush_strokes,
                                             const EngineEnv& env = EngineEnv::system());

/// The stacking job's entry: no state sink; an earlier result resumes.
Result<StackResult, StackError> run_stack(const FrameSource& source, StackOptions options,
                                          StackObserver& observer, const RunFlags& flags,
                                          std::optional<StackResult> earlier,
                                          std::span<const Stroke> dark_brush_strokes);

/// The cumulative time-lapse's entry: every state goes to `sink`; no earlier
/// result, no dark brush strokes.
Result<StackResult, StackError> run_stack_with_sink(const FrameSource& source, StackOptions options,
                                                    StackObserver& observer, const RunFlags& flags,
                                                    StateSink& sink);

}  // namespace lumivane::core
