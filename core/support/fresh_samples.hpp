#pragma once
// Large sample buffers that are first written by the loops that fill them.
// The first touch of fresh memory costs a zeroed page per page; a vector's
// own zero fill pays that on one thread, and then the fill writes everything
// a second time. Elements made without a value here stay uninitialised, so a
// buffer filled on the pool is faulted in by all of the pool's threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace lumivane {

/// std::allocator, except that constructing without arguments
/// default-initialises: `resize` leaves trivial elements unwritten.
template <class T>
class UninitAllocator : public std::allocator<T> {
 public:
  using value_type = T;
  UninitAllocator() noexcept = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// 16-bit samples whose new elements hold no value until written: every
/// element must be written before it is read.
using FreshSamples16 = std::vector<std::uint16_t, UninitAllocator<std::uint16_t>>;

/// Asks the kernel for huge pages over the whole 2 MiB pages inside the
/// range, before its first touch: tens of thousands of page faults become a
/// few dozen. A hint; a refusal changes nothing. Any thread.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

/// Faults in the pages of a fresh range from the shared pool's threads, so
/// that the kernel's zeroing of them is not left to the first writer alone.
/// Leaves the contents as they are; a kernel without the advice changes
/// nothing. Any thread.
void prefault_on_pool(const void* data, std::size_t bytes) noexcept;

}  // namespace lumivane
