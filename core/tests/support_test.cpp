#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/support/debug_text.hpp"
#include "core/support/flood_fill.hpp"
#include "core/support/fresh_samples.hpp"
#include "core/support/medians.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "core/support/result.hpp"
#include "core/support/sample_pool.hpp"
#include "core/support/utf8.hpp"

namespace lumivane {
namespace support_tests {

// The free huge pages the kernel lists: order 9 blocks count once, order 10
// twice, over every zone and node; lines that are not zones, and the counts
// of smaller blocks, add nothing.
TEST(FreeHugeBlocks, CountsTheHugePagesOfEveryFreeBlockOfOrderNineAndUp) {
  const struct {
    const char* text;
    std::uint64_t blocks;
  } cases[] = {
      {"", 0},
      {"Node 0, zone      DMA      0      0      0      0      0      0      0      0      1      1"
       "      3 \n",
       7},
      {"Node 0, zone   Normal  12548   3286    573    682    480    209     77     18     17      2"
       "      1 \n",
       4},
      {"Node 0, zone    DMA32   4698   3211   1454    881    599    386    218    108     61    216"
       "    170 \n"
       "Node 0, zone   Normal 118857  43881   6984   1981    804    269     43      1      1    645"
       "    127 \n"
       "Node 1, zone   Normal 5 5 5 5 5 5 5 5 5 10\n",
       216 + 2 * 170 + 645 + 2 * 127 + 10},
      // Fewer orders than a 2 MiB block: no huge pages at all.
      {"Node 0, zone Normal 100 200 300\n", 0},
      {"something else 1 2 3 4 5 6 7 8 9 10 11\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(free_huge_blocks(c.text), c.blocks) << c.text;
}

TEST(SaturatingCast, NanIsZeroAndBoundsSaturate) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(saturating_cast<std::uint16_t>(std::nanf("")), 0);
  EXPECT_EQ(saturating_cast<std::int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturating_cast<std::uint16_t>(-1.5f), 0);
  EXPECT_EQ(saturating_cast<std::uint16_t>(65535.9f), 65535);
  EXPECT_EQ(saturating_cast<std::uint16_t>(65536.0f), 65535);
  EXPECT_EQ(saturating_cast<std::uint16_t>(inf), 65535);
  EXPECT_EQ(saturating_cast<std::int32_t>(-inf), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483648.0), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.9), -2);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967295.0), 4294967295u);
}

TEST(RoundToU16, HalvesGoUpAndNearHalvesDoNot) {
  EXPECT_EQ(round_to_u16(0.5f), 1);
  EXPECT_EQ(round_to_u16(0.49999997f), 0);
  EXPECT_EQ(round_to_u16(65535.6f), 65535);
  EXPECT_EQ(round_to_u16(-3.0f), 0);
  EXPECT_EQ(round_to_u16(std::nanf("")), 0);
}

// The analysis rounds every pixel position with round_half_away; it must
// give what std::round and the saturating cast give, over the whole float
// range (past 2^63 the float-only arithmetic would overflow).
TEST(RoundHalfAway, IsTheSaturatedStdRoundForEveryFloat) {
  const float inf = std::numeric_limits<float>::infinity();
  const float cases[] = {0.0f,     -0.0f,       0.5f,         -0.5f,          1.5f,       2.5f,
                         -2.5f,    0.49999997f, -0.49999997f, 8388607.5f,     8388609.0f, 0x1p62f,
                         -0x1p62f, 0x1p63f,     -0x1p63f,     0x1.000002p63f, 1e30f,      -1e30f,
                         inf,      -inf,        std::nanf("")};
  for (const float v : cases) {
    EXPECT_EQ(round_half_away(v), saturating_cast<std::int64_t>(std::round(v))) << v;
  }
}

TEST(RobustSigma, ScalesTheMedianAbsoluteDeviation) {
  EXPECT_EQ(core::robust_sigma(0.0f), 0.0f);
  EXPECT_EQ(core::robust_sigma(1.0f), 1.4826f);
  EXPECT_EQ(core::robust_sigma(100.0f), 1.4826f * 100.0f);
}

TEST(FloatFloors, TheFloorHoldsWhenTheOtherSideIsNan) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = inf * 0.0f;  // k = inf times noise = 0
  EXPECT_EQ(at_least(nan, 2.5f), 2.5f);
  EXPECT_EQ(at_most(nan, 1.0f), 1.0f);
  EXPECT_EQ(clamp_between(nan, 0.0f, 1.0f), 0.0f);
  EXPECT_EQ(at_least(1.0f, 2.5f), 2.5f);
  EXPECT_EQ(clamp_between(7.0f, 0.0f, 1.0f), 1.0f);
  EXPECT_EQ(clamp_between(0.25f, 0.0f, 1.0f), 0.25f);
}

TEST(DebugQuote, EscapesAsTheDebugForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"l1\nl2\tx\r", "\"l1\\nl2\\tx\\r\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"esc\x1b[0m", "\"esc\\u{1b}[0m\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"c1\xc2\x85", "\"c1\\u{85}\""},
      {"bad\xff", "\"bad\\u{fffd}\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(debug_quote(c.in), c.out);
  }
}

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return err(std::string("not a digit: ") + c);
  return c - '0';
}

TEST(Utf8, OnlyWellFormedTextIsValid) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"/sky/a.jpg", true},
      {"/ph\xC3\xB6tos/\xE6\x98\x9F \xF0\x9F\x8C\x99.tif", true},
      {"caf\xFF.jpg", false},          // never a UTF-8 byte
      {"n\xE9/in.jpg", false},         // Latin-1
      {"\xE2\x82", false},             // cut short at the end
      {"\xC0\xAF", false},             // overlong "/"
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a character; callers refuse it themselves
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(ResultType, CarriesValueOrText) {
  const auto ok = parse_digit('7');
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  const auto bad = parse_digit('x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit: x");
  EXPECT_THROW((void)bad.value(), InvariantError);
  const Result<std::string, std::string> same_types = Err{std::string("e")};
  EXPECT_FALSE(same_types.ok());
  const Result<void> done = Ok{};
  EXPECT_TRUE(done.ok());
}

TEST(GlobalPoolSize, OneFewerThanProcessors) {
  EXPECT_EQ(global_pool_size(std::nullopt), 3u);
  EXPECT_EQ(global_pool_size(0u), 3u);
  EXPECT_EQ(global_pool_size(1u), 1u);
  EXPECT_EQ(global_pool_size(2u), 1u);
  EXPECT_EQ(global_pool_size(8u), 7u);
}

TEST(ParallelRows, CoversEveryRowOnce) {
  for (std::size_t rows : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> hits(rows);
    parallel_rows(rows, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) hits[r].fetch_add(1);
    });
    for (std::size_t r = 0; r < rows; ++r)
      ASSERT_EQ(hits[r].load(), 1) << rows << " rows, row " << r;
  }
}

// What a block throws reaches the caller, after every other block has ended,
// wherever the throwing row lies.
TEST(ParallelRows, AThrowingBlockReachesTheCaller) {
  for (const std::size_t rows : {std::size_t{2}, std::size_t{100}}) {
    for (const std::size_t failing : {std::size_t{0}, rows - 1}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, row " + std::to_string(failing));
      std::atomic<std::size_t> running{0};
      EXPECT_THROW(parallel_rows(rows,
                                 [&](std::size_t b, std::size_t e) {
                                   if (b <= failing && failing < e) {
                                     throw std::runtime_error("block failed");
                                   }
                                   running.fetch_add(1);
                                   for (int i = 0; i < 100; ++i) std::this_thread::yield();
                                   running.fetch_sub(1);
                                 }),
                   std::runtime_error);
      EXPECT_EQ(running.load(), 0u);
    }
  }
}

// Every item is worked once and taken in order, its work ended, with never
// more than `in_flight` between the start of their work and the end of
// their turn, so slot i % in_flight is never overwritten before its turn;
// a turn answering false ends the run there.
TEST(OrderedPipeline, TakesEveryItemInOrderWithinTheItemsInFlight) {
  struct Case {
    std::size_t items;
    std::size_t in_flight;
    std::size_t stop_at;  // the turn answering false; items: none
  };
  const Case cases[] = {{0, 3, 0},   {1, 1, 1},   {40, 1, 40}, {40, 3, 40},
                        {40, 8, 40}, {40, 0, 40}, {40, 3, 10}, {40, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " items, " + std::to_string(c.in_flight) +
                 " in flight, stop at " + std::to_string(c.stop_at));
    const std::size_t slots_count = std::max<std::size_t>(c.in_flight, 1);
    std::vector<std::atomic<std::size_t>> slots(slots_count);
    std::vector<std::atomic<int>> worked(c.items);
    std::atomic<std::size_t> flying{0};
    std::atomic<std::size_t> most{0};
    std::vector<std::size_t> turns;
    ordered_pipeline(
        c.items, c.in_flight,
        [&](std::size_t i) {
          const std::size_t now = flying.fetch_add(1) + 1;
          for (std::size_t m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          for (int k = 0; k < 200; ++k) std::this_thread::yield();
          slots[i % slots_count].store(i);
          worked[i].fetch_add(1);
        },
        [&](std::size_t i) {
          EXPECT_EQ(slots[i % slots_count].load(), i);
          EXPECT_EQ(worked[i].load(), 1);
          turns.push_back(i);
          flying.fetch_sub(1);
          return i != c.stop_at;
        });
    const std::size_t taken = std::min(c.items, c.stop_at + 1);
    ASSERT_EQ(turns.size(), taken);
    for (std::size_t i = 0; i < taken; ++i) EXPECT_EQ(turns[i], i);
    EXPECT_LE(most.load(), slots_count);
    for (std::size_t i = 0; i < c.items; ++i) EXPECT_LE(worked[i].load(), 1) << i;
  }
}

// The pool keeps 16-bit and 8-bit buffers by the same rules, each width in
// a list of its own.
template <class T>
struct PoolWidth;
template <>
struct PoolWidth<std::uint16_t> {
  static std::vector<std::uint16_t> take(SamplePool& p, std::size_t n) { return p.take(n); }
  static void set_aside(SamplePool& p, std::size_t n) { p.set_aside(n); }
  static std::size_t kept(const SamplePool& p) { return p.kept(); }
  static std::size_t kept_other(const SamplePool& p) { return p.kept_rgb8(); }
};
template <>
struct PoolWidth<std::uint8_t> {
  static std::vector<std::uint8_t> take(SamplePool& p, std::size_t n) { return p.take_rgb8(n); }
  static void set_aside(SamplePool& p, std::size_t n) { p.set_aside_rgb8(n); }
  static std::size_t kept(const SamplePool& p) { return p.kept_rgb8(); }
  static std::size_t kept_other(const SamplePool& p) { return p.kept(); }
};

template <class T>
class SamplePoolOf : public ::testing::Test {};
using SampleWidths = ::testing::Types<std::uint16_t, std::uint8_t>;
TYPED_TEST_SUITE(SamplePoolOf, SampleWidths);

TYPED_TEST(SamplePoolOf, HandsBackKeptMemoryOfAFittingSize) {
  using Width = PoolWidth<TypeParam>;
  SamplePool pool;
  const std::size_t n = SamplePool::kMinSamples * 3;
  std::vector<TypeParam> frame(n, 7);
  const TypeParam* memory = frame.data();
  pool.give(std::move(frame));
  EXPECT_EQ(Width::kept(pool), 1u);
  EXPECT_EQ(Width::kept_other(pool), 0u);

  // Too small a request would waste the buffer; too large does not fit.
  EXPECT_EQ(Width::take(pool, n / 2).capacity(), 0u);
  EXPECT_EQ(Width::take(pool, n + 1).capacity(), 0u);
  std::vector<TypeParam> again = Width::take(pool, n);
  EXPECT_EQ(again.data(), memory);
  EXPECT_EQ(again.size(), n);  // the old samples stay: the caller overwrites them
  EXPECT_EQ(Width::kept(pool), 0u);
}

TYPED_TEST(SamplePoolOf, KeepsNeitherSmallBuffersNorMoreThanItsLimit) {
  using Width = PoolWidth<TypeParam>;
  SamplePool pool;
  pool.give(std::vector<TypeParam>(SamplePool::kMinSamples - 1));
  EXPECT_EQ(Width::kept(pool), 0u);
  EXPECT_EQ(Width::take(pool, SamplePool::kMinSamples - 1).capacity(), 0u);
  for (std::size_t i = 0; i < SamplePool::kMaxKept + 2; ++i) {
    pool.give(std::vector<TypeParam>(SamplePool::kMinSamples));
  }
  EXPECT_EQ(Width::kept(pool), SamplePool::kMaxKept);
  EXPECT_EQ(Width::kept_other(pool), 0u);
  pool.release();
  EXPECT_EQ(Width::kept(pool), 0u);
}

// Each width has its own list and its own limit; release frees both.
TEST(SamplePool, KeepsEightBitBuffersApart) {
  SamplePool pool;
  const std::size_t n = SamplePool::kMinSamples;
  for (std::size_t i = 0; i < SamplePool::kMaxKept; ++i) pool.give(std::vector<std::uint16_t>(n));
  pool.give(std::vector<std::uint8_t>(n));
  EXPECT_EQ(pool.kept(), SamplePool::kMaxKept);
  EXPECT_EQ(pool.kept_rgb8(), 1u);
  EXPECT_EQ(pool.take_rgb8(n).size(), n);
  EXPECT_EQ(pool.take_rgb8(n).capacity(), 0u);  // the 16-bit buffers are not handed out
  EXPECT_EQ(pool.kept(), SamplePool::kMaxKept);
  pool.give(std::vector<std::uint8_t>(n));
  pool.release();
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_EQ(pool.kept_rgb8(), 0u);
}

// A stocked buffer is exactly the size asked for and handed out like a kept
// one; it is made only when no kept buffer fits, and it is not counted as a
// buffer handed back.
TEST(SamplePool, StocksABufferOnlyWhenNoneFits) {
  SamplePool pool;
  const std::size_t n = SamplePool::kMinSamples * 2;
  pool.stock(SamplePool::kMinSamples - 1);
  EXPECT_EQ(pool.kept(), 0u);
  pool.stock(n);
  EXPECT_EQ(pool.kept(), 1u);
  pool.stock(n);
  EXPECT_EQ(pool.kept(), 1u);
  EXPECT_EQ(pool.handed_back(), 0u);
  EXPECT_EQ(pool.kept_rgb8(), 0u);
  const std::vector<std::uint16_t> stocked = pool.take(n);
  EXPECT_EQ(stocked.size(), n);
  // Only a buffer that fits counts: a much smaller request gets a new one.
  pool.give(std::vector<std::uint16_t>(n * 2));
  EXPECT_EQ(pool.handed_back(), 1u);
  pool.stock(n);
  EXPECT_EQ(pool.kept(), 2u);
  EXPECT_EQ(pool.take(n).size(), n);
  // Buffers the pool does not keep are not counted either.
  pool.give(std::vector<std::uint16_t>(SamplePool::kMinSamples - 1));
  EXPECT_EQ(pool.handed_back(), 1u);
}

// The take of another thread, run to its end.
template <class T = std::uint16_t>
std::vector<T> take_elsewhere(SamplePool& pool, std::size_t n) {
  std::vector<T> got;
  std::thread other([&] { got = PoolWidth<T>::take(pool, n); });
  other.join();
  return got;
}

// A buffer set aside goes to the setting thread's next take and to no other
// thread's: a kept one when one fits, else one made for it. Each width sets
// aside from its own list; unset_aside hands back both.
TYPED_TEST(SamplePoolOf, SetsABufferAsideForTheCallingThread) {
  using Width = PoolWidth<TypeParam>;
  SamplePool pool;
  const std::size_t n = SamplePool::kMinSamples;
  std::vector<TypeParam> handed(n, 5);
  const TypeParam* memory = handed.data();
  pool.give(std::move(handed));
  const std::uint64_t handed_back = pool.handed_back();
  Width::set_aside(pool, n);
  EXPECT_EQ(Width::kept(pool), 1u);
  EXPECT_EQ(Width::kept_other(pool), 0u);
  EXPECT_EQ(take_elsewhere<TypeParam>(pool, n).capacity(), 0u);
  Width::set_aside(pool, n);  // already set aside: nothing new
  EXPECT_EQ(Width::kept(pool), 1u);
  const std::vector<TypeParam> mine = Width::take(pool, n);
  EXPECT_EQ(mine.data(), memory);
  EXPECT_EQ(Width::kept(pool), 0u);

  // Without a kept one a buffer of exactly the size is made, not counted as
  // handed back; a small request sets nothing aside.
  Width::set_aside(pool, SamplePool::kMinSamples - 1);
  EXPECT_EQ(Width::kept(pool), 0u);
  Width::set_aside(pool, n * 2);
  EXPECT_EQ(Width::kept(pool), 1u);
  EXPECT_EQ(pool.handed_back(), handed_back);
  EXPECT_EQ(take_elsewhere<TypeParam>(pool, n * 2).capacity(), 0u);
  EXPECT_EQ(Width::take(pool, n * 2).size(), n * 2);

  Width::set_aside(pool, n);
  pool.unset_aside();
  EXPECT_EQ(take_elsewhere<TypeParam>(pool, n).size(), n);
}

// A take of another size by the setting thread hands its set-aside buffer
// back to every thread, so a decode that did not use it holds no memory.
TEST(SamplePool, ReturnsASetAsideBufferOnTheOwnersNextTake) {
  SamplePool pool;
  const std::size_t n = SamplePool::kMinSamples;
  pool.give(std::vector<std::uint16_t>(n));
  pool.set_aside(n);
  EXPECT_EQ(pool.take(n * 4).capacity(), 0u);
  EXPECT_EQ(take_elsewhere(pool, n).size(), n);
  pool.set_aside(n);
  pool.release();
  EXPECT_EQ(pool.kept(), 0u);
}

// A decode that failed before it took its set-aside buffer hands it back to
// every thread.
TEST(SamplePool, UnsetsTheCallingThreadsSetAsideBuffers) {
  SamplePool pool;
  const std::size_t n = SamplePool::kMinSamples;
  std::vector<std::uint16_t> handed(n);
  const std::uint16_t* memory = handed.data();
  pool.give(std::move(handed));
  pool.set_aside(n);
  EXPECT_EQ(take_elsewhere(pool, n).capacity(), 0u);
  std::vector<std::uint16_t> got;
  std::thread other([&] {
    pool.unset_aside();  // none set aside for this thread: nothing changes
    got = pool.take(n);
  });
  other.join();
  EXPECT_EQ(got.capacity(), 0u);
  pool.unset_aside();
  EXPECT_EQ(take_elsewhere(pool, n).data(), memory);
  EXPECT_EQ(pool.kept(), 0u);
}

// Two decodes that start together on one handed-back buffer: the first gets
// it, the other makes its own rather than counting on the same one.
TEST(SamplePool, SetsAsideAHandedBackBufferForOneDecodeOnly) {
  SamplePool pool;
  const std::size_t n = SamplePool::kMinSamples;
  std::vector<std::uint16_t> handed(n);
  const std::uint16_t* memory = handed.data();
  pool.give(std::move(handed));
  std::vector<std::uint16_t> first;
  std::vector<std::uint16_t> second;
  std::thread one([&] {
    pool.set_aside(n);
    std::thread two([&] {
      pool.set_aside(n);
      second = pool.take(n);
    });
    two.join();
    first = pool.take(n);
  });
  one.join();
  EXPECT_EQ(first.data(), memory);
  EXPECT_EQ(second.size(), n);
  EXPECT_NE(second.data(), memory);
}

// A decode whose frame is due back from the fold waits for that buffer
// rather than fault in a fresh one; one handed back while it waits ends the
// wait (a ten-minute wait would otherwise time the test out), and a wait
// that nothing ends, or no wait, makes a fresh buffer.
TEST(SamplePool, SetsAsideABufferHandedBackWithinTheWait) {
  const std::size_t n = SamplePool::kMinSamples;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds wait;
    bool handed_back;
    bool reused;
  };
  const Case cases[] = {
      {"handed back while waiting", std::chrono::minutes(10), true, true},
      {"nothing handed back", milliseconds(5), false, false},
      {"no wait", milliseconds(0), true, false},
  };
  for (const Case& c : cases) {
    SamplePool pool;
    std::vector<std::uint16_t> handed(n);
    const std::uint16_t* memory = handed.data();
    std::atomic<bool> waiting{false};
    std::vector<std::uint16_t> got;
    std::thread decode([&] {
      waiting.store(true);
      pool.set_aside(n, c.wait);
      got = pool.take(n);
    });
    while (!waiting.load()) std::this_thread::yield();
    if (c.wait.count() == 0) decode.join();
    if (c.handed_back) pool.give(std::move(handed));
    if (decode.joinable()) decode.join();
    EXPECT_EQ(got.size(), n) << c.name;
    EXPECT_EQ(got.data() == memory, c.reused) << c.name;
  }
}

// Whether the mapping that holds [begin, end) is one region of this process
// with the huge-page advice ("hg" among its VmFlags).
bool advised_huge(std::uintptr_t begin, std::uintptr_t end) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t first = 0;
    std::uintptr_t last = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> first >> dash >> last && dash == '-') {
      inside = first <= begin && end <= last;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

// Big buffers must start on a huge page and lie, rounded up to whole huge
// pages, inside one advised mapping; small ones are plain allocations. Every
// size keeps what was written through growth and shrinking, and frees with
// the size it was made with (the sanitizers check the sized delete).
TEST(FreshSamples, BigBuffersSitOnWholeAdvisedHugePages) {
  constexpr std::size_t kBig = kHugeBufferBytes / sizeof(std::uint16_t);
  constexpr std::size_t kPage = kHugePageBytes / sizeof(std::uint16_t);
  const bool kernel_has_huge_pages = std::filesystem::exists("/sys/kernel/mm/transparent_hugepage");
  const struct {
    std::size_t samples;
    bool huge;
  } cases[] = {
      {1, false},           {1000, false},    {kBig - 1, false},
      {kBig, true},         {kBig + 3, true}, {kBig + kPage - 1, true},
      {5 * kBig + 7, true},
  };
  for (const auto& c : cases) {
    FreshSamples16 samples;
    samples.resize(c.samples);
    const auto at = reinterpret_cast<std::uintptr_t>(samples.data());
    for (std::size_t i = 0; i < c.samples; i += 4093) samples[i] = static_cast<std::uint16_t>(i);
    samples.back() = 0xbeef;
    if (c.huge) {
      EXPECT_EQ(at % kHugePageBytes, 0u) << c.samples;
      const std::size_t pages = (c.samples + kPage - 1) / kPage;
      if (kernel_has_huge_pages) {
        EXPECT_TRUE(advised_huge(at, at + pages * kHugePageBytes)) << c.samples;
      }
    } else {
      EXPECT_EQ(at % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u) << c.samples;
    }
    // Growing past the threshold and shrinking below it moves the samples
    // between the two kinds of allocation.
    samples.reserve(c.samples * 2 + kBig);
    samples.shrink_to_fit();
    ASSERT_EQ(samples.size(), c.samples);
    EXPECT_EQ(samples.back(), 0xbeef) << c.samples;
    samples.pop_back();
    samples.shrink_to_fit();
    for (std::size_t i = 0; i < samples.size(); i += 4093)
      ASSERT_EQ(samples[i], static_cast<std::uint16_t>(i)) << c.samples << " at " << i;
  }
}

TEST(FreshSamples, SizesPastTheAddressSpaceThrowInsteadOfWrapping) {
  UninitAllocator<std::uint16_t> alloc;
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  EXPECT_THROW((void)alloc.allocate(max / 2 + 1), std::bad_array_new_length);
  EXPECT_THROW((void)allocate_fresh(max - 1), std::bad_alloc);
}

// The three medians differ only in the middle they take; each is pinned on
// odd and even counts so that one can never stand in for another.
TEST(Medians, EachFlavourTakesItsOwnMiddle) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> values;
    float middle_mean;  // mean of the two middle values, total order
    float upper;        // element ⌊n / 2⌋
    float quartile;     // element ⌊n / 4⌋
  };
  const Case cases[] = {
      {{7}, 7, 7, 7},
      {{3, 1, 2}, 2, 2, 1},
      {{4, 1, 3, 2}, 2.5f, 3, 2},
      {{5, 9, 1, 7, 3, 8, 2, 6}, 5.5f, 6, 3},
      {{10, 1, 9, 2, 8, 3, 7}, 7, 7, 2},
      {{-1, -5, 2, -3}, -2, -1, -3},
  };
  for (const Case& c : cases) {
    std::vector<float> a = c.values, b = c.values, d = c.values;
    EXPECT_EQ(core::middle_mean_median(a), c.middle_mean);
    EXPECT_EQ(core::upper_median(b), c.upper);
    EXPECT_EQ(core::lower_quartile(d), c.quartile);
  }
  std::vector<float> none;
  EXPECT_EQ(core::middle_mean_median(none), 0.0f);
  // The total order puts NaN above +inf and −inf below all, so a NaN never
  // breaks the selection: −inf, 1, 2, NaN.
  std::vector<float> with_nan = {nan, 1, -inf, 2};
  EXPECT_EQ(core::middle_mean_median(with_nan), 1.5f);
  EXPECT_TRUE(core::total_order_less(-0.0f, 0.0f));
  EXPECT_TRUE(core::total_order_less(inf, nan));
  EXPECT_TRUE(core::total_order_less(-nan, -inf));
}

// The seeds of a scan: every untaken cell in order, also past a long run of
// taken ones and at either end, and none from past the grid.
TEST(NextUntaken, FindsEveryUntakenCellInOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> taken;
    std::vector<std::size_t> seeds;
  };
  std::vector<std::uint8_t> long_run(1000, 1);
  long_run[0] = 0;
  long_run[517] = 0;
  long_run[999] = 0;
  const Case cases[] = {
      {"empty grid", {}, {}},
      {"all taken", {1, 1, 1, 2}, {}},
      {"none taken", {0, 0, 0}, {0, 1, 2}},
      {"mixed", {1, 0, 3, 0, 1}, {1, 3}},
      {"ends of a long run", long_run, {0, 517, 999}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> seeds;
    for (std::size_t i = core::next_untaken(c.taken, 0); i < c.taken.size();
         i = core::next_untaken(c.taken, i + 1)) {
      seeds.push_back(i);
    }
    EXPECT_EQ(seeds, c.seeds) << c.name;
    EXPECT_EQ(core::next_untaken(c.taken, c.taken.size() + 5), c.taken.size()) << c.name;
  }
}

}  // namespace support_tests
}  // namespace lumivane
