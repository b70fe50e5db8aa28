#include "core/support/parallel.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <thread>

namespace lumivane {

void parallel_rows(std::size_t rows, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (rows == 0) return;
  if (rows == 1) {
    body(0, 1);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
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
