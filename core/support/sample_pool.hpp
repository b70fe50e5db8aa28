#pragma once
// Large 16-bit sample buffers kept for reuse between the frames of a run.
// The first touch of fresh memory costs the kernel a zeroed page per page,
// and for a series of 24-megapixel frames that zeroing outweighed the whole
// decode: a frame that was folded hands its buffer to the next decode here.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace lumivane {

class SamplePool {
 public:
  /// Buffers below this size are cheap to allocate and are not kept.
  static constexpr std::size_t kMinSamples = std::size_t{1} << 21;
  /// At most this many buffers are kept at once.
  static constexpr std::size_t kMaxKept = 8;

  /// The pool shared by the decoders and the stacking engine.
  static SamplePool& shared() noexcept;

  /// A kept buffer with capacity for at least `samples` (and not much more),
  /// still holding the samples of its last frame, so a caller that writes
  /// every sample need not clear it; else an empty buffer without capacity.
  /// One set aside for the calling thread comes first; the thread's other
  /// set-aside buffers go back to every thread. Any thread.
  std::vector<std::uint16_t> take(std::size_t samples) noexcept;
  /// Keeps the buffer's memory for a later take; small buffers and buffers
  /// beyond kMaxKept are freed. Any thread.
  void give(std::vector<std::uint16_t>&& buffer) noexcept;
  /// The number of 16-bit buffers give has kept so far; it only grows. Any
  /// thread.
  std::uint64_t handed_back() const noexcept {
    return handed_back_.load(std::memory_order_relaxed);
  }
  /// Makes sure a 16-bit buffer for `samples` is kept: when none fits, one of
  /// exactly that size is made with its pages faulted in by the shared
  /// pool's threads, and kept. A decode that takes it writes its rows in
  /// place, also from several threads, where a fresh buffer would have its
  /// pages faulted in by the decoding thread alone. Out of memory it does
  /// nothing. Any thread.
  void stock(std::size_t samples) noexcept;
  /// Sets a 16-bit buffer for `samples` aside for the calling thread's next
  /// take, which no other thread's take gets: one set aside before, else a
  /// kept one, else one handed back within `wait`, else one made as stock
  /// makes it. Two decodes that each made sure of a buffer with stock could
  /// both find the same one, and the second then got fresh pages after all.
  /// A buffer its thread never takes stays kept until release or
  /// unset_aside. Out of memory it does nothing. Any thread.
  void set_aside(std::size_t samples,
                 std::chrono::milliseconds wait = std::chrono::milliseconds{0}) noexcept;
  /// set_aside for an 8-bit buffer. Any thread.
  void set_aside_rgb8(std::size_t samples) noexcept;
  /// Hands the buffers set aside for the calling thread back to every
  /// thread, for a decode that failed before it took its own; 16-bit and
  /// 8-bit ones alike. Any thread.
  void unset_aside() noexcept;
  /// Frees every kept buffer. Any thread.
  void release() noexcept;
  /// The number of buffers kept now. Any thread.
  std::size_t kept() const noexcept;

  /// take, give and kept for 8-bit buffers (frames decoded straight to 8
  /// bits), which are kept apart from the 16-bit ones, up to kMaxKept of
  /// them. Any thread.
  std::vector<std::uint8_t> take_rgb8(std::size_t samples) noexcept;
  void give(std::vector<std::uint8_t>&& buffer) noexcept;
  std::size_t kept_rgb8() const noexcept;

 private:
  /// A kept buffer and the thread it is set aside for (none: any thread).
  template <class Buffer>
  struct Kept {
    Buffer buffer;
    std::thread::id owner;
  };

  mutable std::mutex mutex_;
  std::condition_variable given_;  // a 16-bit buffer became free for any thread
  std::atomic<std::uint64_t> handed_back_{0};
  std::vector<Kept<std::vector<std::uint16_t>>> kept_;      // guarded by mutex_
  std::vector<Kept<std::vector<std::uint8_t>>> kept_rgb8_;  // guarded by mutex_
};

/// Releases the shared pool when it goes out of scope, so a run leaves no
/// idle frames behind on any exit path.
class SamplePoolScope {
 public:
  SamplePoolScope() = default;
  ~SamplePoolScope() { SamplePool::shared().release(); }
  SamplePoolScope(const SamplePoolScope&) = delete;
  SamplePoolScope& operator=(const SamplePoolScope&) = delete;
};

}  // namespace lumivane
