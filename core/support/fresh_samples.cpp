#include "core/support/fresh_samples.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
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

std::uint64_t free_huge_blocks(std::string_view buddyinfo) noexcept {
  // Each line: "Node N, zone NAME" and the free blocks of order 0, 1, … .
  constexpr std::size_t kHugeOrder = 9;  // 2 MiB of 4 KiB pages
  std::uint64_t blocks = 0;
  while (!buddyinfo.empty()) {
    const std::size_t end = buddyinfo.find('\n');
    std::string_view line = buddyinfo.substr(0, end);
    buddyinfo = end == std::string_view::npos ? std::string_view{} : buddyinfo.substr(end + 1);
    const std::size_t zone = line.find("zone");
    if (zone == std::string_view::npos) continue;
    line.remove_prefix(zone + 4);
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    line.remove_prefix(std::min(line.find(' '), line.size()));  // the zone's name
    for (std::size_t order = 0;; ++order) {
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      std::uint64_t count = 0;
      const auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), count);
      if (ec != std::errc{}) break;
      line.remove_prefix(static_cast<std::size_t>(next - line.data()));
      // A free block of a higher order holds 2^(order - 9) huge pages.
      if (order >= kHugeOrder && order - kHugeOrder < 32) blocks += count << (order - kHugeOrder);
    }
  }
  return blocks;
}

bool huge_pages_at_hand(std::size_t bytes) noexcept {
  const int fd = ::open("/proc/buddyinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // nothing to go by: ask, as without the check
  std::array<char, 16384> text{};
  std::size_t size = 0;
  for (;;) {
    const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
    if (size == text.size()) break;
  }
  ::close(fd);
  if (size == 0) return true;
  // Other buffers are being faulted in at the same moment; twice the need
  // leaves room for them.
  const std::uint64_t wanted = 2 * (bytes / kHugePageBytes);
  return free_huge_blocks(std::string_view(text.data(), size)) >= wanted;
}

}  // namespace lumivane
