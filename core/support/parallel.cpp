#include "core/support/parallel.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace lumivane {

void parallel_rows(std::size_t rows, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (rows == 0) return;
  if (rows == 1) {
    body(0, 1);
    return;
  }
#if defined(__SANITIZE_THREAD__)
  // libtbb is not instrumented, so ThreadSanitizer cannot see the ordering its
  // scheduler provides and reports races that are not there. Under TSan the
  // rows are split over plain threads instead, which it fully understands;
  // the bodies still run concurrently, so real races in them still show.
  // As with TBB, a body that throws has its exception reach the caller once
  // every part has ended.
  const std::size_t parts = std::min<std::size_t>(rows, 4);
  std::vector<std::exception_ptr> failures(parts);
  const auto part = [&](std::size_t p) {
    try {
      body(rows * p / parts, rows * (p + 1) / parts);
    } catch (...) {
      failures[p] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  for (std::size_t p = 1; p < parts; ++p) threads.emplace_back(part, p);
  part(0);
  for (auto& t : threads) t.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
#else
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
#endif
}

void isolated(FunctionRef<void()> work) {
#if defined(__SANITIZE_THREAD__)
  // parallel_rows takes no pool task under TSan (above), so there is nothing
  // to isolate from, and TBB's own bookkeeping for it would look like races.
  work();
#else
  tbb::this_task_arena::isolate([&] { work(); });
#endif
}

std::size_t global_pool_size(std::optional<unsigned> logical) {
  if (!logical || *logical == 0) return 3;
  return std::max<std::size_t>(1, *logical - 1);
}

std::optional<unsigned> logical_processors() {
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return std::nullopt;
  return n;
}

struct GlobalPool::Control {
  explicit Control(std::size_t threads)
      : limit(tbb::global_control::max_allowed_parallelism, threads) {}
  tbb::global_control limit;
};

GlobalPool::GlobalPool(std::size_t threads)
    : control_(std::make_unique<Control>(threads)), threads_(threads) {}

GlobalPool::~GlobalPool() = default;

}  // namespace lumivane
