#include "desktop/platform/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>

namespace lumivane::platform {

std::optional<std::uint64_t> physical_memory() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages),
                             static_cast<std::uint64_t>(page_size), &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

void keep_freed_heap_memory() noexcept {
  constexpr int kMappedFrom = 32 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kMappedFrom);
}

std::uint64_t default_memory_budget(std::optional<std::uint64_t> physical) noexcept {
  if (!physical || *physical == 0) return kFallbackMemoryBudget;
  return std::max<std::uint64_t>(*physical / 4, 1);
}

std::uint64_t system_memory_budget() noexcept {
  static const std::uint64_t budget = default_memory_budget(physical_memory());
  return budget;
}

std::uint64_t default_memory_limit(std::optional<std::uint64_t> physical) noexcept {
  if (!physical || *physical == 0) return 3 * kFallbackMemoryBudget;
  return std::max<std::uint64_t>(*physical / 4 * 3 + *physical % 4 * 3 / 4, 1);
}

std::uint64_t system_memory_limit() noexcept {
  static const std::uint64_t limit = default_memory_limit(physical_memory());
  return limit;
}

MemoryGate::Lease::~Lease() {
  if (gate_ != nullptr) gate_->give_back(bytes_);
}

MemoryGate::Lease& MemoryGate::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (gate_ != nullptr) gate_->give_back(bytes_);
    gate_ = std::exchange(other.gate_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

std::optional<MemoryGate::Lease> MemoryGate::take(std::uint64_t bytes) {
  if (bytes > limit_) return std::nullopt;
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] {
    if (serving_ != ticket) return false;
    if (bytes > capacity_) return held_ == 0;
    return held_ <= capacity_ && capacity_ - held_ >= bytes;
  });
  held_ += bytes;
  ++serving_;
  lock.unlock();
  // The next request in line may fit beside this one.
  changed_.notify_all();
  return Lease(*this, bytes);
}

std::uint64_t MemoryGate::held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t MemoryGate::waiting() const {
  const std::lock_guard lock(mutex_);
  return next_ticket_ - serving_;
}

void MemoryGate::give_back(std::uint64_t bytes) noexcept {
  {
    const std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  changed_.notify_all();
}

}  // namespace lumivane::platform
