#pragma once
// Large sample buffers of the development. A 24-megapixel frame passes
// through several hundred megabytes of fresh memory per decode; faulting it
// in 4 KiB pages costs as much as the arithmetic, so big buffers ask for huge
// pages, and the float mosaic skips the zero-fill its first writer makes
// redundant (UninitAllocator).

#include <cstddef>
#include <vector>

#include "core/support/fresh_samples.hpp"

namespace lumivane::raw {

/// Reserves room for n elements and advises huge pages over it before
/// anything touches the memory.
template <class T, class A>
void reserve_huge(std::vector<T, A>& v, std::size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
}

/// reserve_huge, then the reserved pages faulted in on the pool: for a
/// buffer that a single thread fills with zeros before the pool writes it.
template <class T, class A>
void reserve_prefaulted(std::vector<T, A>& v, std::size_t n) {
  reserve_huge(v, n);
  prefault_on_pool(v.data(), n * sizeof(T));
}

}  // namespace lumivane::raw
