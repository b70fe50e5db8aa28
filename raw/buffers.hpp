#pragma once
// Large sample buffers of the development. A 24-megapixel frame passes
// through several hundred megabytes of fresh memory per decode; faulting it
// in 4 KiB pages costs as much as the arithmetic, so big buffers ask for huge
// pages, and the float mosaic skips the zero-fill its first writer makes
// redundant.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumivane::raw {

/// An allocator whose value-initialisation leaves trivial elements
/// uninitialised, so resize() does not write the whole buffer once more.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

/// Asks the kernel for huge pages over the whole 2 MiB pages inside the range;
/// a refusal changes nothing. Never fails.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

/// Reserves room for n elements and advises huge pages over it before
/// anything touches the memory.
template <class T, class A>
void reserve_huge(std::vector<T, A>& v, std::size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
}

}  // namespace lumivane::raw
