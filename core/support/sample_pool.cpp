#include "core/support/sample_pool.hpp"

#include <algorithm>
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

// Whether a kept entry may go to `thread`: its own, or one for any thread.
template <class Entry>
bool free_for(const Entry& entry, std::thread::id thread) noexcept {
  return entry.owner == std::thread::id{} || entry.owner == thread;
}

// Hands every buffer set aside for `thread` but `except` back to all
// threads.
template <class Entry>
void unset_owned(std::vector<Entry>& kept, std::thread::id thread,
                 typename std::vector<Entry>::iterator except) noexcept {
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it != except && it->owner == thread) it->owner = std::thread::id{};
  }
}

// The calling thread's set-aside buffer that fits, else one for any thread;
// else an empty buffer. The thread's other set-aside buffers go back to all.
template <class Entry>
auto take_kept(std::mutex& mutex, std::vector<Entry>& kept, std::size_t samples) noexcept {
  decltype(Entry::buffer) found;
  if (samples < SamplePool::kMinSamples) return found;
  const std::thread::id me = std::this_thread::get_id();
  const std::lock_guard lock(mutex);
  auto chosen = kept.end();
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (!fits(it->buffer.capacity(), samples) || !free_for(*it, me)) continue;
    if (chosen == kept.end() || it->owner == me) chosen = it;
    if (it->owner == me) break;
  }
  unset_owned(kept, me, chosen);
  if (chosen != kept.end()) {
    found = std::move(chosen->buffer);
    kept.erase(chosen);
  }
  return found;
}

// Whether the buffer was kept, for `owner` (none: any thread).
template <class Entry, class Buffer>
bool keep(std::mutex& mutex, std::vector<Entry>& kept, Buffer&& buffer,
          std::thread::id owner = {}) noexcept {
  Buffer dropped = std::move(buffer);
  if (dropped.capacity() < SamplePool::kMinSamples) return false;
  const std::lock_guard lock(mutex);
  // A buffer that is not kept is freed on return, after the lock is released.
  if (kept.size() >= SamplePool::kMaxKept) return false;
  try {
    kept.push_back(Entry{std::move(dropped), owner});
    return true;
  } catch (...) {
    // Out of memory for the list itself: the buffer is simply freed.
    return false;
  }
}

// The first kept entry for any thread that fits, or the end.
template <class Entry>
auto unowned_fit(std::vector<Entry>& kept, std::size_t samples) noexcept {
  return std::find_if(kept.begin(), kept.end(), [&](const Entry& entry) {
    return entry.owner == std::thread::id{} && fits(entry.buffer.capacity(), samples);
  });
}

template <class Entry>
std::size_t count_kept(std::mutex& mutex, const std::vector<Entry>& kept) noexcept {
  const std::lock_guard lock(mutex);
  return kept.size();
}

// A buffer of exactly `samples` whose pages the shared pool's threads faulted
// in. Throws std::bad_alloc.
template <class T>
std::vector<T> faulted_in(std::size_t samples) {
  std::vector<T> fresh;
  reserve_prefaulted(fresh, samples);
  // The pages are in already: this only writes zeros over them.
  fresh.resize(samples);
  return fresh;
}

// set_aside on one of the lists; `given` (none: no wait) is told of every
// buffer that becomes free for any thread.
template <class T, class Entry>
void set_aside_in(std::mutex& mutex, std::vector<Entry>& kept, std::size_t samples,
                  std::condition_variable* given, std::chrono::milliseconds wait) noexcept {
  if (samples < SamplePool::kMinSamples) return;
  const std::thread::id me = std::this_thread::get_id();
  {
    std::unique_lock lock(mutex);
    const auto own = std::find_if(kept.begin(), kept.end(), [&](const auto& entry) {
      return entry.owner == me && fits(entry.buffer.capacity(), samples);
    });
    if (own != kept.end()) return;
    if (given != nullptr && wait.count() > 0) {
      given->wait_for(lock, wait, [&] { return unowned_fit(kept, samples) != kept.end(); });
    }
    const auto found = unowned_fit(kept, samples);
    if (found != kept.end()) {
      found->owner = me;
      return;
    }
  }
  try {
    keep(mutex, kept, faulted_in<T>(samples), me);
  } catch (const std::bad_alloc&) {
    // The decode then makes its own buffer, or fails as it would have.
  }
}

}  // namespace

SamplePool& SamplePool::shared() noexcept {
  static SamplePool pool;
  return pool;
}

std::vector<std::uint16_t> SamplePool::take(std::size_t samples) noexcept {
  return take_kept(mutex_, kept_, samples);
}

void SamplePool::unset_aside() noexcept {
  {
    const std::lock_guard lock(mutex_);
    unset_owned(kept_, std::this_thread::get_id(), kept_.end());
    unset_owned(kept_rgb8_, std::this_thread::get_id(), kept_rgb8_.end());
  }
  given_.notify_all();
}

void SamplePool::give(std::vector<std::uint16_t>&& buffer) noexcept {
  if (!keep(mutex_, kept_, std::move(buffer))) return;
  handed_back_.fetch_add(1, std::memory_order_relaxed);
  given_.notify_all();
}

void SamplePool::stock(std::size_t samples) noexcept {
  if (samples < kMinSamples) return;
  {
    const std::lock_guard lock(mutex_);
    if (unowned_fit(kept_, samples) != kept_.end()) return;
  }
  try {
    // Not a buffer handed back: handed_back() does not count it.
    if (keep(mutex_, kept_, faulted_in<std::uint16_t>(samples))) given_.notify_all();
  } catch (const std::bad_alloc&) {
    // The decode then makes its own buffer, or fails as it would have.
  }
}

void SamplePool::set_aside(std::size_t samples, std::chrono::milliseconds wait) noexcept {
  set_aside_in<std::uint16_t>(mutex_, kept_, samples, &given_, wait);
}

void SamplePool::set_aside_rgb8(std::size_t samples) noexcept {
  set_aside_in<std::uint8_t>(mutex_, kept_rgb8_, samples, nullptr, std::chrono::milliseconds{0});
}

void SamplePool::release() noexcept {
  std::vector<Kept<std::vector<std::uint16_t>>> freed;
  std::vector<Kept<std::vector<std::uint8_t>>> freed_rgb8;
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
