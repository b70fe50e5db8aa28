// The default decode budget and the gate that keeps concurrent work within
// a budget: refusals, waiting, order, and the bound under many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/test_files.hpp"
#include "desktop/platform/memory.hpp"

namespace lumivane::platform {
namespace memory_tests {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(MemoryBudget, AQuarterOfThePhysicalMemory) {
  struct Case {
    std::optional<std::uint64_t> physical;
    std::uint64_t budget;
  };
  const Case cases[] = {
      {16 * kGiB, 4 * kGiB},
      {6 * kGiB, 6 * kGiB / 4},
      {std::nullopt, kFallbackMemoryBudget},
      {0, kFallbackMemoryBudget},
      {3, 1},  // never 0, which would mean no bound at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_memory_budget(c.physical), c.budget)
        << (c.physical ? std::to_string(*c.physical) : "unknown");
  }
  const std::optional<std::uint64_t> physical = physical_memory();
  ASSERT_TRUE(physical.has_value());
  EXPECT_EQ(system_memory_budget(), default_memory_budget(process_memory()));
  EXPECT_LE(system_memory_budget(), *physical / 4);
}

// One file of a fake cgroup tree: its path under the root and its text.
struct CgroupFile {
  const char* path;
  const char* text;
};

void write_cgroup_files(const core::testing::TempDir& root, std::span<const CgroupFile> files) {
  for (const CgroupFile& f : files) {
    std::filesystem::create_directories((root / f.path).parent_path());
    std::ofstream(root / f.path) << f.text;
  }
}

// The limits of fake cgroup trees, v1 and v2 alike: the smallest up the
// hierarchy counts, "max" and v1's no-limit value mean none, and what cannot
// be read is no limit rather than a small one.
TEST(CgroupMemoryLimit, TheSmallestLimitUpTheHierarchyOfEitherVersion) {
  constexpr const char* kV1NoLimit = "9223372036854771712\n";
  struct Case {
    const char* name;
    std::vector<CgroupFile> files;
    const char* self;
    std::optional<std::uint64_t> limit;
  };
  const std::vector<Case> cases = {
      {"v2 own group", {{"app/run/memory.max", "1073741824\n"}}, "0::/app/run\n", kGiB},
      {"v2 max means none", {{"app/run/memory.max", "max\n"}}, "0::/app/run\n", std::nullopt},
      {"v2 parent's limit when the own is max",
       {{"app/memory.max", "2147483648\n"}, {"app/run/memory.max", "max\n"}},
       "0::/app/run\n",
       2 * kGiB},
      {"v2 parent smaller than the own group",
       {{"app/memory.max", "536870912\n"}, {"app/run/memory.max", "1073741824\n"}},
       "0::/app/run\n",
       kGiB / 2},
      {"v2 namespaced: the group is the root", {{"memory.max", "1073741824\n"}}, "0::/\n", kGiB},
      {"v2 no files", {}, "0::/app/run\n", std::nullopt},
      {"v2 junk", {{"app/memory.max", "lots\n"}}, "0::/app\n", std::nullopt},
      {"v2 empty", {{"app/memory.max", ""}}, "0::/app\n", std::nullopt},
      {"v1 own group",
       {{"memory/docker/abc/memory.limit_in_bytes", "1073741824\n"}},
       "4:memory:/docker/abc\n",
       kGiB},
      {"v1 no-limit value means none",
       {{"memory/docker/abc/memory.limit_in_bytes", kV1NoLimit},
        {"memory/memory.limit_in_bytes", kV1NoLimit}},
       "4:memory:/docker/abc\n",
       std::nullopt},
      {"v1 parent's limit",
       {{"memory/docker/memory.limit_in_bytes", "3221225472\n"},
        {"memory/docker/abc/memory.limit_in_bytes", kV1NoLimit}},
       "4:memory:/docker/abc\n",
       3 * kGiB},
      {"v1 controller among others",
       {{"memory/grp/memory.limit_in_bytes", "1073741824\n"}},
       "5:cpu,memory:/grp\n",
       kGiB},
      {"v1 line of another controller only",
       {{"memory/grp/memory.limit_in_bytes", "1073741824\n"}},
       "3:cpuset:/grp\n",
       std::nullopt},
      {"hybrid: the v1 memory line counts, v2 has no memory files",
       {{"memory/s/memory.limit_in_bytes", "1073741824\n"}},
       "9:name=systemd:/s\n4:memory:/s\n0::/s\n",
       kGiB},
      {"both versions limit: the smaller",
       {{"memory/s/memory.limit_in_bytes", "2147483648\n"}, {"s/memory.max", "1073741824\n"}},
       "4:memory:/s\n0::/s",
       kGiB},
      {"a path outside the mount reads nothing",
       {{"memory.max", "1073741824\n"}},
       "0::/../../etc\n",
       std::nullopt},
      {"no cgroup lines", {{"memory.max", "1073741824\n"}}, "", std::nullopt},
      {"zero is a limit", {{"g/memory.max", "0\n"}}, "0::/g\n", 0},
  };
  for (const Case& c : cases) {
    const core::testing::TempDir root;
    write_cgroup_files(root, c.files);
    EXPECT_EQ(cgroup_memory_limit(root.path(), c.self), c.limit) << c.name;
  }
}

TEST(CgroupMemoryLimit, TheSmallerOfTheGroupAndThePhysicalMemoryDecides) {
  struct Case {
    std::optional<std::uint64_t> physical;
    std::optional<std::uint64_t> cgroup;
    std::optional<std::uint64_t> usable;
  };
  const Case cases[] = {
      {24 * kGiB, kGiB, kGiB},
      {2 * kGiB, 8 * kGiB, 2 * kGiB},
      {24 * kGiB, std::nullopt, 24 * kGiB},
      {std::nullopt, kGiB, kGiB},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(usable_memory(c.physical, c.cgroup), c.usable);
  // The window's runs leave room for its page and previews, but keep at
  // least half of what there is.
  const Case window[] = {
      {24 * kGiB, std::nullopt, 24 * kGiB - kWindowReserve},
      {2 * kGiB, std::nullopt, 2 * kGiB - kWindowReserve},
      {kGiB, std::nullopt, kGiB / 2},
      {kGiB / 4, std::nullopt, kGiB / 8},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : window) EXPECT_EQ(window_run_memory(c.physical), c.usable);
  // Under a 1 GiB group a 24 GiB machine plans with a quarter of the group.
  EXPECT_EQ(default_memory_budget(usable_memory(24 * kGiB, kGiB)), kGiB / 4);
  EXPECT_EQ(default_memory_limit(usable_memory(24 * kGiB, kGiB)), kGiB / 4 * 3);
}

TEST(MemoryGate, RefusesWhatItCouldNeverGrantAndCountsLeases) {
  MemoryGate gate(100);
  EXPECT_FALSE(gate.take(101).has_value());
  {
    std::optional<MemoryGate::Lease> all = gate.take(100);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->bytes(), 100u);
    EXPECT_EQ(gate.held(), 100u);
    // A moved lease gives its bytes back once.
    MemoryGate::Lease moved = std::move(*all);
    all.reset();
    EXPECT_EQ(gate.held(), 100u);
  }
  EXPECT_EQ(gate.held(), 0u);
  EXPECT_TRUE(gate.take(0).has_value());
}

TEST(MemoryBudget, ThreeQuartersOfThePhysicalMemoryForOneAlone) {
  struct Case {
    std::optional<std::uint64_t> physical;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {16 * kGiB, 12 * kGiB},
      {6 * kGiB, 6 * kGiB / 4 * 3},
      {7, 5},
      {std::nullopt, 3 * kFallbackMemoryBudget},
      {0, 3 * kFallbackMemoryBudget},
      {1, 1},  // never 0, which would mean no bound at all
      {~std::uint64_t{0}, ~std::uint64_t{0} / 4 * 3 + 2},  // no overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_memory_limit(c.physical), c.limit)
        << (c.physical ? std::to_string(*c.physical) : "unknown");
  }
  const std::optional<std::uint64_t> physical = physical_memory();
  ASSERT_TRUE(physical.has_value());
  EXPECT_EQ(system_memory_limit(), default_memory_limit(process_memory()));
  EXPECT_GE(system_memory_limit(), 3 * system_memory_budget());
}

void wait_for_waiting(const MemoryGate& gate, std::uint64_t count) {
  while (gate.waiting() != count) std::this_thread::yield();
}

// Above the capacity but within the limit, a request waits until nothing
// else is held and then holds the gate alone; what comes after it waits.
TEST(MemoryGate, GrantsARequestAboveTheCapacityAloneWithinTheLimit) {
  MemoryGate gate(100, 300);
  EXPECT_EQ(gate.limit(), 300u);
  EXPECT_FALSE(gate.take(301).has_value());
  std::optional<MemoryGate::Lease> small = gate.take(10);
  std::atomic<bool> released{false};
  std::atomic<bool> after_done{false};
  std::thread alone([&] {
    const auto lease = gate.take(250);
    ASSERT_TRUE(lease.has_value());
    EXPECT_TRUE(released.load()) << "granted only once the small lease went";
    EXPECT_EQ(gate.held(), 250u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(after_done.load()) << "nothing is granted beside it";
  });
  wait_for_waiting(gate, 1);
  std::thread after([&] {
    const auto lease = gate.take(1);
    ASSERT_TRUE(lease.has_value());
    after_done = true;
  });
  wait_for_waiting(gate, 2);
  released = true;
  small.reset();
  alone.join();
  after.join();
  EXPECT_EQ(gate.held(), 0u);
  // Without a limit the capacity is the most ever granted.
  MemoryGate plain(100);
  EXPECT_EQ(plain.limit(), 100u);
  EXPECT_FALSE(plain.take(101).has_value());
}

TEST(MemoryGate, WaitsForBytesAndServesRequestsInOrder) {
  MemoryGate gate(100);
  std::optional<MemoryGate::Lease> first = gate.take(60);
  std::atomic<bool> released{false};
  std::atomic<bool> finished{false};
  // The large request waits for the first lease and then keeps its own.
  std::thread large([&] {
    const auto lease = gate.take(50);
    EXPECT_TRUE(released.load()) << "granted beside the first lease";
    while (!finished.load()) std::this_thread::yield();
  });
  wait_for_waiting(gate, 1);
  // The small request after it would fit at once but keeps its turn: when it
  // is granted, the large one already holds its bytes.
  std::thread small([&] {
    const auto lease = gate.take(10);
    EXPECT_TRUE(released.load()) << "granted beside the first lease";
    EXPECT_EQ(gate.held(), 60u) << "granted before the request ahead of it";
  });
  wait_for_waiting(gate, 2);
  EXPECT_EQ(gate.held(), 60u);
  released = true;
  first.reset();
  small.join();
  finished = true;
  large.join();
  EXPECT_EQ(gate.held(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(MemoryGate, ManyThreadsNeverHoldMoreThanTheCapacity) {
  constexpr std::uint64_t kCapacity = 1000;
  MemoryGate gate(kCapacity);
  std::atomic<std::uint64_t> inside{0};
  std::atomic<std::uint64_t> most{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t + 1);
      for (int i = 0; i < 200; ++i) {
        const std::uint64_t bytes = rng() % (kCapacity + 1);
        const auto lease = gate.take(bytes);
        ASSERT_TRUE(lease.has_value());
        const std::uint64_t now = inside.fetch_add(bytes) + bytes;
        std::uint64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        inside.fetch_sub(bytes);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), kCapacity);
  EXPECT_EQ(gate.held(), 0u);
}

}  // namespace memory_tests
}  // namespace lumivane::platform
