#include "desktop/platform/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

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

namespace {

// cgroup v1 writes "no limit" as the largest count of pages it keeps,
// LONG_MAX rounded down to its page size; nothing near it is a real limit.
constexpr std::uint64_t kV1NoLimitFrom = std::uint64_t{1} << 62;

// The limit a memory.max or memory.limit_in_bytes file states: a decimal
// number of bytes, the whole file (less its line end); "max", v1's no-limit
// value, anything else and a missing file say none.
std::optional<std::uint64_t> read_limit_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  std::uint64_t bytes = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (bytes >= kV1NoLimitFrom) return std::nullopt;
  return bytes;
}

// The smallest limit of the group at `path` (absolute, as /proc/self/cgroup
// gives it) and of every group above it, read as root/PATH/file.
std::optional<std::uint64_t> smallest_limit_up(const std::filesystem::path& root,
                                               std::string_view path, const char* file) {
  std::optional<std::uint64_t> smallest;
  std::filesystem::path group = std::filesystem::path(path).relative_path().lexically_normal();
  for (;;) {
    // A path that climbs out of the mount reads nothing.
    if (!group.empty() && *group.begin() == "..") break;
    const auto limit = read_limit_file(root / group / file);
    if (limit && (!smallest || *limit < *smallest)) smallest = limit;
    if (group.empty() || group == ".") break;
    group = group.parent_path();
  }
  return smallest;
}

std::optional<std::uint64_t> smaller(std::optional<std::uint64_t> a,
                                     std::optional<std::uint64_t> b) noexcept {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Whether the comma-separated controllers of a v1 line name "memory".
bool names_memory(std::string_view controllers) {
  for (std::size_t start = 0; start <= controllers.size();) {
    const std::size_t comma = std::min(controllers.find(',', start), controllers.size());
    if (controllers.substr(start, comma - start) == "memory") return true;
    start = comma + 1;
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> cgroup_memory_limit(const std::filesystem::path& root,
                                                 std::string_view self_cgroup) {
  std::optional<std::uint64_t> limit;
  // Lines "ID:CONTROLLERS:PATH"; v2's is "0::PATH", a hybrid system has both.
  for (std::size_t start = 0; start < self_cgroup.size();) {
    const std::size_t end = std::min(self_cgroup.find('\n', start), self_cgroup.size());
    const std::string_view line = self_cgroup.substr(start, end - start);
    start = end + 1;
    const std::size_t first = line.find(':');
    const std::size_t second = first == line.npos ? line.npos : line.find(':', first + 1);
    if (second == line.npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      limit = smaller(limit, smallest_limit_up(root, path, "memory.max"));
    } else if (names_memory(controllers)) {
      limit = smaller(limit, smallest_limit_up(root / "memory", path, "memory.limit_in_bytes"));
    }
  }
  return limit;
}

std::optional<std::uint64_t> usable_memory(std::optional<std::uint64_t> physical,
                                           std::optional<std::uint64_t> cgroup_limit) noexcept {
  return smaller(physical, cgroup_limit);
}

std::optional<std::uint64_t> process_memory() noexcept {
  try {
    std::ifstream in("/proc/self/cgroup");
    const std::string self((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return usable_memory(physical_memory(), cgroup_memory_limit("/sys/fs/cgroup", self));
  } catch (const std::exception&) {
    // Out of memory reading a few lines: the machine's own figure.
    return physical_memory();
  }
}

std::optional<std::uint64_t> window_run_memory(std::optional<std::uint64_t> usable) noexcept {
  if (!usable) return std::nullopt;
  return std::max(*usable - std::min(*usable, kWindowReserve), *usable / 2);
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
  static const std::uint64_t budget = default_memory_budget(process_memory());
  return budget;
}

std::uint64_t default_memory_limit(std::optional<std::uint64_t> physical) noexcept {
  if (!physical || *physical == 0) return 3 * kFallbackMemoryBudget;
  return std::max<std::uint64_t>(*physical / 4 * 3 + *physical % 4 * 3 / 4, 1);
}

std::uint64_t system_memory_limit() noexcept {
  static const std::uint64_t limit = default_memory_limit(process_memory());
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
