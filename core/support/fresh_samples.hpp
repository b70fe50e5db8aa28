#pragma once
// Large sample buffers that are first written by the loops that fill them.
// The first touch of fresh memory costs a zeroed page per page; a vector's
// own zero fill pays that on one thread, and then the fill writes everything
// a second time. Elements made without a value here stay uninitialised, so a
// buffer filled on the pool is faulted in by all of the pool's threads.
//
// Each page fault has a fixed cost as well, and on a virtual machine it can
// exceed the zeroing: a 144 MB frame faulted in 4 KiB pages spent longer in
// faults than in its decode. Big buffers therefore start on a 2 MiB boundary
// and span whole 2 MiB pages that are advised as huge before anything
// touches them, so the kernel faults them in a few dozen times.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivane {

/// The size of a huge page, the alignment of big buffers.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
/// Buffers from this size up are placed on whole huge pages; below it the
/// rounding up to a whole page would waste too large a share.
inline constexpr std::size_t kHugeBufferBytes = std::size_t{8} << 20;

/// Uninitialised room for `bytes`, aligned for any type; from
/// kHugeBufferBytes up aligned to kHugePageBytes and rounded up to whole huge
/// pages that carry the huge-page advice. Throws std::bad_alloc. Any thread.
void* allocate_fresh(std::size_t bytes);
/// Frees what allocate_fresh(bytes) returned, given the same `bytes`.
void free_fresh(void* data, std::size_t bytes) noexcept;

/// std::allocator, except that constructing without arguments
/// default-initialises: `resize` leaves trivial elements unwritten.
template <class T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  using value_type = T;
  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// DefaultInitAllocator whose memory comes from allocate_fresh, so big
/// buffers sit on huge pages.
template <class T>
class UninitAllocator : public DefaultInitAllocator<T> {
 public:
  using value_type = T;
  UninitAllocator() noexcept = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_fresh(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_fresh(p, n * sizeof(T)); }
};

/// 16-bit samples whose new elements hold no value until written: every
/// element must be written before it is read.
using FreshSamples16 = std::vector<std::uint16_t, UninitAllocator<std::uint16_t>>;

/// Asks the kernel for huge pages over the whole 2 MiB pages inside the
/// range, before its first touch: tens of thousands of page faults become a
/// few dozen. A hint; a refusal changes nothing. Any thread.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

/// The free 2 MiB blocks /proc/buddyinfo lists, counting a free block of a
/// higher order as the huge pages it holds.
std::uint64_t free_huge_blocks(std::string_view buddyinfo) noexcept;

/// Whether the kernel holds free blocks enough for `bytes` of huge pages
/// (and as much again): asked for huge pages it finds none for, the kernel
/// compacts memory inside the fault, which on a busy machine cost a frame
/// hundreds of milliseconds more than the plain pages' faults. True when
/// the kernel does not tell. Any thread.
bool huge_pages_at_hand(std::size_t bytes) noexcept;

/// Faults in the pages of a fresh range from the shared pool's threads, so
/// that the kernel's zeroing of them is not left to the first writer alone.
/// Leaves the contents as they are; a kernel without the advice changes
/// nothing. Any thread.
void prefault_on_pool(const void* data, std::size_t bytes) noexcept;

/// Reserves room for `n` elements in `v` and, where the kernel has huge
/// pages at hand, advises them over it before anything touches the memory.
/// Leaves the size as it was. Throws std::bad_alloc.
template <class T, class A>
void reserve_huge(std::vector<T, A>& v, std::size_t n) {
  v.reserve(n);
  if (huge_pages_at_hand(n * sizeof(T))) advise_huge_pages(v.data(), n * sizeof(T));
}

/// reserve_huge, then the reserved pages faulted in on the pool: for a big
/// buffer that one thread fills first, or that the vector's own resize
/// fills with zeros on one thread.
template <class T, class A>
void reserve_prefaulted(std::vector<T, A>& v, std::size_t n) {
  reserve_huge(v, n);
  prefault_on_pool(v.data(), n * sizeof(T));
}

}  // namespace lumivane
