#include "core/support/sample_pool.hpp"

#include <utility>

namespace lumivane {

SamplePool& SamplePool::shared() noexcept {
  static SamplePool pool;
  return pool;
}

std::vector<std::uint16_t> SamplePool::take(std::size_t samples) noexcept {
  std::vector<std::uint16_t> found;
  if (samples < kMinSamples) return found;
  const std::lock_guard lock(mutex_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    const std::size_t capacity = it->capacity();
    // A much larger buffer would hold memory the frame does not need.
    if (capacity >= samples && capacity - samples <= samples / 8) {
      found = std::move(*it);
      kept_.erase(it);
      break;
    }
  }
  return found;
}

void SamplePool::give(std::vector<std::uint16_t>&& buffer) noexcept {
  std::vector<std::uint16_t> dropped = std::move(buffer);
  if (dropped.capacity() < kMinSamples) return;
  const std::lock_guard lock(mutex_);
  // A buffer that is not kept is freed on return, after the lock is released.
  if (kept_.size() >= kMaxKept) return;
  try {
    kept_.push_back(std::move(dropped));
  } catch (...) {
    // Out of memory for the list itself: the buffer is simply freed.
  }
}

void SamplePool::release() noexcept {
  std::vector<std::vector<std::uint16_t>> freed;
  {
    const std::lock_guard lock(mutex_);
    freed.swap(kept_);
  }
}

std::size_t SamplePool::kept() const noexcept {
  const std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace lumivane
