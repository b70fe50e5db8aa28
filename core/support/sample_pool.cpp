#include "core/support/sample_pool.hpp"

#include <new>
#include <utility>

#include "core/support/fresh_samples.hpp"

namespace lumivane {
namespace {

// The pool's work on one of its lists, 16-bit or 8-bit, under its lock.

// Whether a buffer of this capacity may hold `samples`: a much larger one
// would hold memory the frame does not need.
bool fits(std::size_t capacity, std::size_t samples) noexcept {
  return capacity >= samples && capacity - samples <= samples / 8;
}

// A kept buffer with capacity for at least `samples` and not much more; else
// an empty buffer.
template <class Buffer>
Buffer take_kept(std::mutex& mutex, std::vector<Buffer>& kept, std::size_t samples) noexcept {
  Buffer found;
  if (samples < SamplePool::kMinSamples) return found;
  const std::lock_guard lock(mutex);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (fits(it->capacity(), samples)) {
      found = std::move(*it);
      kept.erase(it);
      break;
    }
  }
  return found;
}

// Whether the buffer was kept.
template <class Buffer>
bool keep(std::mutex& mutex, std::vector<Buffer>& kept, Buffer&& buffer) noexcept {
  Buffer dropped = std::move(buffer);
  if (dropped.capacity() < SamplePool::kMinSamples) return false;
  const std::lock_guard lock(mutex);
  // A buffer that is not kept is freed on return, after the lock is released.
  if (kept.size() >= SamplePool::kMaxKept) return false;
  try {
    kept.push_back(std::move(dropped));
    return true;
  } catch (...) {
    // Out of memory for the list itself: the buffer is simply freed.
    return false;
  }
}

template <class Buffer>
bool any_fits(const std::vector<Buffer>& kept, std::size_t samples) noexcept {
  for (const auto& buffer : kept) {
    if (fits(buffer.capacity(), samples)) return true;
  }
  return false;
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
  if (!keep(mutex_, kept_, std::move(buffer))) return;
  handed_back_.fetch_add(1, std::memory_order_relaxed);
  given_.notify_all();
}

bool SamplePool::wait_for(std::size_t samples, std::chrono::milliseconds limit) noexcept {
  if (samples < kMinSamples) return false;
  std::unique_lock lock(mutex_);
  return given_.wait_for(lock, limit, [&] { return any_fits(kept_, samples); });
}

void SamplePool::stock(std::size_t samples) noexcept {
  if (samples < kMinSamples) return;
  {
    const std::lock_guard lock(mutex_);
    if (any_fits(kept_, samples)) return;
  }
  try {
    std::vector<std::uint16_t> fresh;
    fresh.reserve(samples);
    const std::size_t bytes = samples * sizeof(std::uint16_t);
    advise_huge_pages(fresh.data(), bytes);
    prefault_on_pool(fresh.data(), bytes);
    // The pages are in already: this only writes zeros over them.
    fresh.resize(samples);
    // Not a buffer handed back: handed_back() does not count it.
    keep(mutex_, kept_, std::move(fresh));
    given_.notify_all();
  } catch (const std::bad_alloc&) {
    // The decode then makes its own buffer, or fails as it would have.
  }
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
