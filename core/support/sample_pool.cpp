#include "core/support/sample_pool.hpp"

#include <utility>

namespace lumivane {
namespace {

// A kept buffer of `kept` (the pool's lock held) with capacity for at least
// `samples` and not much more; else an empty buffer.
template <class Buffer>
Buffer take_kept(std::vector<Buffer>& kept, std::size_t samples) noexcept {
  Buffer found;
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    const std::size_t capacity = it->capacity();
    // A much larger buffer would hold memory the frame does not need.
    if (capacity >= samples && capacity - samples <= samples / 8) {
      found = std::move(*it);
      kept.erase(it);
      break;
    }
  }
  return found;
}

// Adds `buffer` to `kept` (the pool's lock held) while fewer than `limit`
// are kept; else leaves it with the caller, who frees it.
template <class Buffer>
void keep(std::vector<Buffer>& kept, Buffer& buffer, std::size_t limit) noexcept {
  if (kept.size() >= limit) return;
  try {
    kept.push_back(std::move(buffer));
  } catch (...) {
    // Out of memory for the list itself: the buffer is simply freed.
  }
}

}  // namespace

SamplePool& SamplePool::shared() noexcept {
  static SamplePool pool;
  return pool;
}

std::vector<std::uint16_t> SamplePool::take(std::size_t samples) noexcept {
  if (samples < kMinSamples) return {};
  const std::lock_guard lock(mutex_);
  return take_kept(kept_, samples);
}

void SamplePool::give(std::vector<std::uint16_t>&& buffer) noexcept {
  std::vector<std::uint16_t> dropped = std::move(buffer);
  if (dropped.capacity() < kMinSamples) return;
  // A buffer that is not kept is freed on return, after the lock is released.
  const std::lock_guard lock(mutex_);
  keep(kept_, dropped, kMaxKept);
}

void SamplePool::release() noexcept {
  std::vector<std::vector<std::uint16_t>> freed;
  std::vector<std::vector<std::uint8_t>> freed_rgb8;
  {
    const std::lock_guard lock(mutex_);
    freed.swap(kept_);
    freed_rgb8.swap(kept_rgb8_);
  }
}

std::size_t SamplePool::kept() const noexcept {
  const std::lock_guard lock(mutex_);
  return kept_.size();
}

std::vector<std::uint8_t> SamplePool::take_rgb8(std::size_t samples) noexcept {
  if (samples < kMinSamples) return {};
  const std::lock_guard lock(mutex_);
  return take_kept(kept_rgb8_, samples);
}

void SamplePool::give(std::vector<std::uint8_t>&& buffer) noexcept {
  std::vector<std::uint8_t> dropped = std::move(buffer);
  if (dropped.capacity() < kMinSamples) return;
  const std::lock_guard lock(mutex_);
  keep(kept_rgb8_, dropped, kMaxKept);
}

std::size_t SamplePool::kept_rgb8() const noexcept {
  const std::lock_guard lock(mutex_);
  return kept_rgb8_.size();
}

}  // namespace lumivane
