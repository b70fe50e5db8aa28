#pragma once
// How much memory decoding may take: the memory the process may use (the
// machine's physical memory, or less under a cgroup's limit), the default
// budget drawn from it, and a gate that keeps concurrent decodes within a
// budget together.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace lumivane::platform {

/// The machine's physical memory in bytes, or nothing when the system does
/// not tell. Any thread.
std::optional<std::uint64_t> physical_memory() noexcept;

/// The memory limit of the control group that `self_cgroup` (the text of
/// /proc/self/cgroup) names, read from the cgroup file systems mounted under
/// `root` (/sys/fs/cgroup): the v2 group's memory.max at root/PATH, the v1
/// memory controller's memory.limit_in_bytes at root/memory/PATH. Every
/// group from the process's own up to the root is read and the smallest
/// limit wins, since each of them bounds the process. "max", v1's no-limit
/// value and files that are missing or unreadable mean no limit; nothing
/// when no group has one. Never fails; any thread.
std::optional<std::uint64_t> cgroup_memory_limit(const std::filesystem::path& root,
                                                 std::string_view self_cgroup);

/// The memory the process may use: the smaller of the physical memory and
/// the cgroup limit, either of which may be unknown.
std::optional<std::uint64_t> usable_memory(std::optional<std::uint64_t> physical,
                                           std::optional<std::uint64_t> cgroup_limit) noexcept;

/// usable_memory of this process: the physical memory and the limit of its
/// own cgroup. Any thread.
std::optional<std::uint64_t> process_memory() noexcept;

/// Fixes the allocator's thresholds before any thread starts: blocks up to
/// 32 MiB come from its heaps, each heap keeping up to 64 MiB of what was
/// freed, and larger ones (frames, feature images) are mapped and unmapped
/// one by one. Every frame of a series asks for the same buffers of a few
/// megabytes (a file read whole, a frame's lit pixels and their links);
/// with glibc's own thresholds, which rise only as buffers are freed, those
/// were mapped afresh or handed back to the kernel and faulted in again,
/// frame after frame. The program's start calls it.
void keep_freed_heap_memory() noexcept;

/// What the window keeps beside its runs: its web page, a process of its own
/// in the same cgroup, and the previews of the results it shows; an estimate
/// on the safe side.
inline constexpr std::uint64_t kWindowReserve = std::uint64_t{512} << 20;

/// The memory the window's runs may plan with: `usable` less the window's
/// reserve, but at least half of it; nothing when it is unknown.
std::optional<std::uint64_t> window_run_memory(std::optional<std::uint64_t> usable) noexcept;

/// Used when the physical memory is unknown.
inline constexpr std::uint64_t kFallbackMemoryBudget = std::uint64_t{2} << 30;

/// A quarter of the physical memory (never 0, which would mean no bound);
/// the fallback when it is unknown.
std::uint64_t default_memory_budget(std::optional<std::uint64_t> physical) noexcept;

/// default_memory_budget of process_memory, read once. Any thread.
std::uint64_t system_memory_budget() noexcept;

/// Three quarters of the physical memory: what one piece of work may take
/// when the budget cannot hold it beside others (never 0); three times the
/// fallback budget when the memory is unknown.
std::uint64_t default_memory_limit(std::optional<std::uint64_t> physical) noexcept;

/// default_memory_limit of process_memory, read once. Any thread.
std::uint64_t system_memory_limit() noexcept;

/// Bytes shared by concurrent pieces of work: each takes what it will hold
/// before it starts and gives it back when it ends, so together they never
/// hold more than the capacity. Requests are granted in the order they come,
/// so a large one is not starved by small ones.
class MemoryGate {
 public:
  /// What one piece of work holds; given back when the lease goes.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), bytes_(other.bytes_) {}
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    std::uint64_t bytes() const noexcept { return bytes_; }

   private:
    friend class MemoryGate;
    Lease(MemoryGate& gate, std::uint64_t bytes) noexcept : gate_(&gate), bytes_(bytes) {}

    MemoryGate* gate_;
    std::uint64_t bytes_;
  };

  /// A request above `capacity` but within `limit` (0: the capacity) is
  /// granted alone, once nothing else is held.
  explicit MemoryGate(std::uint64_t capacity, std::uint64_t limit = 0) noexcept
      : capacity_(capacity), limit_(std::max(capacity, limit)) {}
  MemoryGate(const MemoryGate&) = delete;
  MemoryGate& operator=(const MemoryGate&) = delete;

  /// Waits until `bytes` are free (the whole gate for a request above the
  /// capacity) and the requests before this one are served, then holds
  /// them; nothing at once when `bytes` exceed the limit, which could never
  /// be granted. Any thread.
  std::optional<Lease> take(std::uint64_t bytes);

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t limit() const noexcept { return limit_; }
  /// The bytes held by leases now. Any thread.
  std::uint64_t held() const;
  /// The requests waiting for their bytes now. Any thread.
  std::uint64_t waiting() const;

 private:
  void give_back(std::uint64_t bytes) noexcept;

  const std::uint64_t capacity_;
  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t held_ = 0;         // guarded by mutex_
  std::uint64_t next_ticket_ = 0;  // guarded by mutex_
  std::uint64_t serving_ = 0;      // guarded by mutex_: the ticket granted next
};

}  // namespace lumivane::platform
