#include "core/support/fresh_samples.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "core/support/parallel.hpp"

namespace lumivane {
namespace {

// Whole huge pages for a big buffer; its size for a small one.
std::size_t placed_bytes(std::size_t bytes) noexcept {
  if (bytes < kHugeBufferBytes) return bytes;
  const std::size_t pages = bytes / kHugePageBytes + (bytes % kHugePageBytes != 0 ? 1 : 0);
  return pages * kHugePageBytes;
}

}  // namespace

void* allocate_fresh(std::size_t bytes) {
  if (bytes < kHugeBufferBytes) return ::operator new(bytes);
  const std::size_t placed = placed_bytes(bytes);
  if (placed < bytes) throw std::bad_alloc();  // rounded past the address space
  void* data = ::operator new (placed, std::align_val_t{kHugePageBytes});
  advise_huge_pages(data, placed);
  return data;
}

// Sized deletes let ASan check each buffer goes back with the size it was
// made with; clang only declares them with -fsized-deallocation.
void free_fresh(void* data, std::size_t bytes) noexcept {
#if defined(__cpp_sized_deallocation)
  if (bytes < kHugeBufferBytes) {
    ::operator delete(data, bytes);
    return;
  }
  ::operator delete (data, placed_bytes(bytes), std::align_val_t{kHugePageBytes});
#else
  if (bytes < kHugeBufferBytes) {
    ::operator delete(data);
    return;
  }
  ::operator delete (data, std::align_val_t{kHugePageBytes});
#endif
}

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = kHugePageBytes;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (data == nullptr || last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void prefault_on_pool(const void* data, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::uintptr_t kChunk = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kPage - 1);
  if (data == nullptr || last <= first) return;
  // Chunks end on huge-page boundaries: two threads faulting one huge page
  // would each zero one, and one of them for nothing.
  const std::uintptr_t base = first & ~(kChunk - 1);
  const std::size_t chunks = (last - base + kChunk - 1) / kChunk;
  parallel_rows(chunks, [&](std::size_t c0, std::size_t c1) {
    const std::uintptr_t from = std::max(first, base + c0 * kChunk);
    const std::uintptr_t to = std::min(last, base + c1 * kChunk);
    // A kernel without the advice refuses it; the pages then fault on first
    // write as before.
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  });
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace lumivane
