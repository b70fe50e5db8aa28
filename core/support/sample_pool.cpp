#include "core/support/sample_pool.hpp"

#include <utility>

namespace lumivane {
namespace {

// The pool's work on one of its lists, 16-bit or 8-bit, under its lock.

// A kept buffer with capacity for at least `samples` and not much more; else
// an empty buffer.
template <class Buffer>
Buffer take_kept(std::mutex& mutex, std::vector<Buffer>& kept, std::size_t samples) noexcept {
  Buffer found;
  if (samples < SamplePool::kMinSamples) return found;
  const std::lock_guard lock(mutex);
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

template <class Buffer>
void keep(std::mutex& mutex, std::vector<Buffer>& kept, Buffer&& buffer) noexcept {
  Buffer dropped = std::move(buffer);
  if (dropped.capacity() < SamplePool::kMinSamples) return;
  const std::lock_guard lock(mutex);
  // A buffer that is not kept is freed on return, after the lock is released.
  if (kept.size() >= SamplePool::kMaxKept) return;
  try {
    kept.push_back(std::move(dropped));
  } catch (...) {
    // Out of memory for the list itself: the buffer is simply freed.
  }
}

template <class Buffer>
std::size_t count_kept(std::mutex& mutex, const std::vector<Buffer>& kept) noexcept {
  const std::lock_guard lock(mutex);
  return kept.size();
}

}  // namespace

SamplePool& SamplePool::shared() noexcept {
  static SamplePool pool;
  return pool;
}

std::vector<std::uint16_t> SamplePool::take(std::size_t samples) noexcept {
  return take_kept(mutex_, kept_, samples);
}

void SamplePool::give(std::vector<std::uint16_t>&& buffer) noexcept {
  keep(mutex_, kept_, std::move(buffer));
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

std::size_t SamplePool::kept() const noexcept { return count_kept(mutex_, kept_); }

std::vector<std::uint8_t> SamplePool::take_rgb8(std::size_t samples) noexcept {
  return take_kept(mutex_, kept_rgb8_, samples);
}

void SamplePool::give(std::vector<std::uint8_t>&& buffer) noexcept {
  keep(mutex_, kept_rgb8_, std::move(buffer));
}

std::size_t SamplePool::kept_rgb8() const noexcept { return count_kept(mutex_, kept_rgb8_); }

}  // namespace lumivane
