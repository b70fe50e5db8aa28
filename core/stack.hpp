#pragma once
// The stacking engine: decodes frames on a few loader threads of its own while
// the calling thread folds them, one at a time, into the running stack.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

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

/// Loader threads for a source of n frames: 1 on one processor, one fewer
/// than the processors up to 4, 3 when unknown; never more than n.
std::uint32_t loader_count(std::optional<unsigned> processors, std::uint64_t n) noexcept;

/// What a run holds apart from its loaders (the running stack with its
/// snapshot and calm sums, and the frame being folded), and what each loader
/// adds: one load at its peak and one more decoded frame in the window.
struct MemoryNeed {
  std::uint64_t fixed = 0;
  std::uint64_t per_loader = 0;
};

/// The most loaders, at most `wish`, whose run fits `budget` (0: no bound);
/// 0 when not even one does.
std::uint32_t loaders_within_budget(std::uint32_t wish, MemoryNeed need,
                                    std::uint64_t budget) noexcept;

/// An earlier stack in the representation of `mode`; a converted stack
/// weighs as one frame in a later average.
Accumulator convert_accumulator(Accumulator earlier, StackMode mode);

/// The engine. Blocks until every loader thread has ended. Observer and sink
/// are called on the calling thread only; `source.load` from the loaders.
/// Fails with Empty, Cancelled, ZeroReference, OverBudget (before any load,
/// when not even one loader fits the options' memory budget) or AllSkipped;
/// frames that do not load or have another size are skips, never errors.
/// A budget smaller than the loaders' window means fewer loaders.
Result<StackResult, StackError> stack_frames(const FrameSource& source, StackOptions options,
                                             StackObserver& observer, const RunFlags& flags,
                                             std::optional<StackResult> earlier, StateSink* sink,
                                             std::span<const Stroke> calm_strokes,
                                             const EngineEnv& env = EngineEnv::system());

/// The stacking job's entry: no state sink; an earlier result resumes.
Result<StackResult, StackError> run_stack(const FrameSource& source, StackOptions options,
                                          StackObserver& observer, const RunFlags& flags,
                                          std::optional<StackResult> earlier,
                                          std::span<const Stroke> calm_strokes);

/// The cumulative time-lapse's entry: every state goes to `sink`; no earlier
/// result, no calm strokes.
Result<StackResult, StackError> run_stack_with_sink(const FrameSource& source, StackOptions options,
                                                    StackObserver& observer, const RunFlags& flags,
                                                    StateSink& sink);

}  // namespace lumivane::core
