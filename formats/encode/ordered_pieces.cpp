#include "formats/encode/ordered_pieces.hpp"

#include "core/support/parallel.hpp"

namespace lumivane::formats {

OrderedPieces::OrderedPieces(std::size_t count, FunctionRef<bool(std::size_t)> emit)
    : emit_(emit), ready_(count, 0) {}

void OrderedPieces::run(FunctionRef<void()> worker) {
  const std::size_t workers = logical_processors().value_or(4);
  parallel_rows(workers, [&](std::size_t first, std::size_t last) {
    for (std::size_t w = first; w < last; ++w) worker();
  });
}

std::optional<std::size_t> OrderedPieces::take() {
  const std::lock_guard lock(mutex_);
  if (stopped_ || taken_ == ready_.size()) return std::nullopt;
  return taken_++;
}

void OrderedPieces::made(std::size_t piece, bool ok) {
  std::unique_lock lock(mutex_);
  if (!ok) stopped_ = true;
  if (stopped_) return;
  ready_[piece] = 1;
  // One worker emits at a time; the others leave their pieces to it. It
  // looks at the next piece under the lock before it gives the role up, so
  // a piece made meanwhile is never left behind.
  if (emitting_) return;
  emitting_ = true;
  while (!stopped_ && emitted_ < ready_.size() && ready_[emitted_] != 0) {
    const std::size_t next = emitted_;
    lock.unlock();
    const bool emitted = emit_(next);
    lock.lock();
    if (!emitted) stopped_ = true;
    ++emitted_;
  }
  emitting_ = false;
}

bool OrderedPieces::complete() {
  const std::lock_guard lock(mutex_);
  return !stopped_ && emitted_ == ready_.size();
}

}  // namespace lumivane::formats
