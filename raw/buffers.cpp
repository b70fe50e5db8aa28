#include "raw/buffers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace lumivane::raw {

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

}  // namespace lumivane::raw
