#include "core/support/parallel.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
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

void ordered_pipeline(std::size_t items, std::size_t in_flight, FunctionRef<void(std::size_t)> work,
                      FunctionRef<bool(std::size_t)> in_order) {
  in_flight = std::max<std::size_t>(in_flight, 1);
#if defined(__SANITIZE_THREAD__)
  // As parallel_rows under TSan: groups of items worked on plain threads,
  // each group's in_order after it, which keeps the contract.
  for (std::size_t first = 0; first < items; first += in_flight) {
    const std::size_t count = std::min(in_flight, items - first);
    parallel_rows(count, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = first + b; i < first + e; ++i) work(i);
    });
    for (std::size_t i = first; i < first + count; ++i) {
      if (!in_order(i)) return;
    }
  }
#else
  std::size_t next = 0;
  std::atomic<bool> stopped{false};
  tbb::parallel_pipeline(in_flight,
                         tbb::make_filter<void, std::size_t>(
                             tbb::filter_mode::serial_in_order,
                             [&](tbb::flow_control& fc) -> std::size_t {
                               if (next == items || stopped.load(std::memory_order_relaxed)) {
                                 fc.stop();
                                 return 0;
                               }
                               return next++;
                             }) &
                             tbb::make_filter<std::size_t, std::size_t>(tbb::filter_mode::parallel,
                                                                        [&](std::size_t i) {
                                                                          work(i);
                                                                          return i;
                                                                        }) &
                             tbb::make_filter<std::size_t, void>(
                                 tbb::filter_mode::serial_in_order, [&](std::size_t i) {
                                   if (stopped.load(std::memory_order_relaxed)) return;
                                   if (!in_order(i)) stopped.store(true);
                                 }));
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
