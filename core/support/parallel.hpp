#pragma once
// The shared data-parallel pool (oneTBB underneath). Pixel work is spread
// over it one block of rows at a time; results never depend on how the rows
// were split, because every row is computed on its own.

#include <cstddef>
#include <memory>
#include <optional>

#include "core/support/function_ref.hpp"

namespace lumivane {

/// Runs body(begin, end) over disjoint blocks that together cover [0, rows),
/// on the shared pool, and returns when every block is done. Safe to call
/// from any thread, also from inside another parallel_rows body.
void parallel_rows(std::size_t rows, FunctionRef<void(std::size_t, std::size_t)> body);

/// Runs work(i) for every i in [0, items) on the shared pool, several at
/// once, and in_order(i) after each, one at a time in the order of i; at
/// most `in_flight` (at least 1) items are between the start of their work
/// and the end of their in_order, so work(i) starts only once
/// in_order(i - in_flight) has ended, and a caller can keep each item's
/// result in slot i % in_flight. An in_order answering false stops the
/// run: no more work starts, and no later in_order runs. Returns when every
/// started item has ended, with a thrown exception reaching the caller
/// then. Safe to call from any thread.
void ordered_pipeline(std::size_t items, std::size_t in_flight, FunctionRef<void(std::size_t)> work,
                      FunctionRef<bool(std::size_t)> in_order);

/// Runs work() so that, while its parallel_rows calls wait for their blocks,
/// the calling thread takes no other task of the shared pool. For work done
/// while holding a lock: a waiting thread may otherwise steal a task that
/// wants the same lock, and then it waits on itself.
void isolated(FunctionRef<void()> work);

/// The size of the global pool for a machine with `logical` processors: one
/// fewer than the processors, at least 1, and 3 when the count is unknown.
std::size_t global_pool_size(std::optional<unsigned> logical);

/// The number of logical processors, or nothing when the platform cannot tell.
std::optional<unsigned> logical_processors();

/// Limits the shared pool to a number of threads while it lives; made once at
/// program start.
class GlobalPool {
 public:
  explicit GlobalPool(std::size_t threads);
  ~GlobalPool();
  GlobalPool(const GlobalPool&) = delete;
  GlobalPool& operator=(const GlobalPool&) = delete;

  std::size_t threads() const noexcept { return threads_; }

 private:
  struct Control;
  std::unique_ptr<Control> control_;
  std::size_t threads_;
};

}  // namespace lumivane
