/*
 * Checks median master darks against a plain sorted reference, whether the image is worked through
 * in row bands or with all darks held at once. MemoryDarks acts as the loader: it hands out darks
 * from memory, counts requests, and can fail, answer with a wrong length or set the cancel flag.
 * The tests compare the returned master or error, then read the counters to see which darks were
 * asked for and how often. The counters must be sized to the number of darks before a run.
 */
#include "core/master_dark.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/support/parallel.hpp"
#include "core/tests/print_stack_error.hpp"

namespace lumivane::core {

namespace master_dark_tests {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Darks held in memory. Counts every load and can misbehave on cue.
struct MemoryDarks {
  std::vector<std::vector<std::uint16_t>> darks;
  std::vector<std::uint64_t> loads;    ///< one counter per dark
  RunFlags* cancel_on_load = nullptr;  ///< set during the first load
  std::optional<std::uint64_t> failing;
  std::optional<std::uint64_t> misfit;  ///< answered with misfit_by samples more
  std::ptrdiff_t misfit_by = 0;

  // The counter goes up before anything can fail, so a failed request still counts as a load.
  // Failure is tested before misfit, and an empty optional equals no index, so by default the
  // darks come back unchanged. at() throws for an index outside loads or darks.
  Result<std::vector<std::uint16_t>, StackError> operator()(std::uint64_t i) {
    ++loads.at(i);
    if (cancel_on_load != nullptr) cancel_on_load->cancel();
    if (failing == i) return err(StackError::dark_frame(i, "cannot decode"));
    // A copy, so that resizing the answer leaves the stored dark whole for later loads and for
    // naive_median.
    auto d = darks.at(i);
    if (misfit == i)
      d.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(d.size()) + misfit_by));
    return d;
  }
  std::uint64_t total_loads() const {
    std::uint64_t n = 0;
    for (auto l : loads) n += l;
    return n;
  }
};

MemoryDarks random_darks(std::size_t count, std::size_t samples, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u16(0, 65535);
  std::vector<std::vector<std::uint16_t>> darks(count, std::vector<std::uint16_t>(samples));
  for (auto& d : darks) {
    for (auto& s : d) s = static_cast<std::uint16_t>(u16(rng));
  }
  MemoryDarks m;
  m.darks = std::move(darks);
  m.loads.assign(count, 0);
  return m;
}

// The plain definition: sort every position's values, take the middle.
std::vector<std::uint16_t> naive_median(const MemoryDarks& m) {
  // The length comes from the first dark, so there must be at least one, and no other may be
  // shorter.
  std::vector<std::uint16_t> out(m.darks[0].size());
  for (std::size_t p = 0; p < out.size(); ++p) {
    std::vector<std::uint32_t> v;
    for (const auto& d : m.darks) v.push_back(d[p]);
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An odd count has one middle value; an even count takes the mean of the two middle ones,
    // rounded down: 1, 4, 6, 9 gives (4 + 6) / 2 = 5. The 32-bit values hold the largest sum,
    // 131070.
    out[p] = static_cast<std::uint16_t>(n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
  }
  return out;
}

// The dark count comes from m, while height times row_length must match the samples in each dark,
// or the build answers with a dark frame error.
Result<std::vector<std::uint16_t>, StackError> run(MemoryDarks& m, std::uint64_t height,
                                                   std::uint64_t row_length, std::uint64_t budget,
                                                   const RunFlags& flags) {
  return median_master_dark(m.darks.size(), height, row_length, budget, flags, m);
}

TEST(MedianMasterDark, MedianOfOneTwoAndThreeDarks) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> values;  ///< one per dark, at every position
    std::uint16_t want;
  };
  // Every position holds the same values, so one number describes the whole master. Means round
  // down: (0 + 65535) / 2 = 32767. The full-scale pair sums to 131070, which 16 bits would wrap to
  // 65534 and halve to 32767.
  const Case cases[] = {
      {"one dark is the master", {1234}, 1234},
      {"two: floor of the mean", {100, 201}, 150},
      {"two at full scale do not overflow", {65535, 65535}, 65535},
      {"two at the extremes", {0, 65535}, 32767},
      {"three: the middle", {5, 900, 7}, 7},
      {"four: mean of the middle two", {9, 1, 4, 6}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDarks m;
    for (const auto v : c.values) m.darks.emplace_back(2 * 6, v);
    m.loads.assign(m.darks.size(), 0);
    RunFlags flags;
    const auto master = run(m, 2, 6, 512 * kMiB, flags);
    ASSERT_TRUE(master.ok()) << master.error().text();
    EXPECT_EQ(*master, std::vector<std::uint16_t>(2 * 6, c.want));
  }
}

TEST(MedianMasterDark, ManyDarksEqualTheSortedReference) {
  // Up to 20 darks take the insertion sort, more the general one.
  for (const std::size_t count : std::array<std::size_t, 6>{2, 7, 20, 21, 25, 64}) {
    SCOPED_TRACE(count);
    MemoryDarks m = random_darks(count, 5 * 7, static_cast<std::uint32_t>(count));
    RunFlags flags;
    const auto master = run(m, 5, 7, 512 * kMiB, flags);
    ASSERT_TRUE(master.ok()) << master.error().text();
    EXPECT_EQ(*master, naive_median(m));
  }
}

// The network sorts whatever it is given, for every count a master dark
// can have, and median_of takes the middle of what it sorts.
TEST(SortingNetwork, SortsEveryCountAsTheSortDoes) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> u16(0, 65535);
  std::uniform_int_distribution<int> few(0, 3);  // many equal values too
  for (std::uint64_t count = 1; count <= 64; ++count) {
    SCOPED_TRACE(count);
    const auto network = sorting_network(count);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint16_t> v(count);
      // Even rounds draw from the full range, odd rounds from 0 to 3, where a count above 4 must
      // repeat values.
      for (auto& x : v) x = static_cast<std::uint16_t>(round % 2 == 0 ? u16(rng) : few(rng));
      std::vector<std::uint16_t> sorted = v;
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::uint16_t> by_network = v;
      for (const auto& [i, j] : network) {
        // The exchange puts the smaller value at i, so a reversed pair would move values the wrong
        // way, and a j at or beyond the count would reach outside the vector.
        ASSERT_LT(i, j);
        ASSERT_LT(j, count);
        if (by_network[i] > by_network[j]) std::swap(by_network[i], by_network[j]);
      }
      EXPECT_EQ(by_network, sorted);
      const std::uint16_t want = static_cast<std::uint16_t>(
          count % 2 == 1 ? sorted[count / 2]
                         : (std::uint32_t{sorted[count / 2 - 1]} + sorted[count / 2]) / 2);
      // median_of gets the unsorted values through a pointer it could write to. The expected value
      // comes from a copy made earlier, so changes to v cannot affect the comparison.
      EXPECT_EQ(median_of(v.data(), count), want);
    }
  }
}

// Darks held at once give the master the bands give, every dark loaded
// once, over a length that is no whole number of the medians' blocks.
TEST(MedianMasterDarkAtOnce, TheSameMasterWithEveryDarkLoadedOnce) {
  for (const std::size_t count : std::array<std::size_t, 8>{1, 2, 3, 5, 8, 20, 33, 64}) {
    SCOPED_TRACE(count);
    MemoryDarks banded = random_darks(count, 3 * 111, static_cast<std::uint32_t>(count) + 100);
    // Both builds start from equal darks but keep separate counters, so the loads checked below
    // belong to the second build alone.
    MemoryDarks at_once = banded;
    RunFlags flags;
    const auto want = run(banded, 3, 111, 1, flags);  // 16-row bands: the whole image
    ASSERT_TRUE(want.ok()) << want.error().text();
    const auto got = median_master_dark_at_once(count, 3, 111, flags, at_once);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, *want);
    // The independent reference catches an error that both builds might share.
    EXPECT_EQ(*got, naive_median(at_once));
    EXPECT_EQ(at_once.loads, std::vector<std::uint64_t>(count, 1));
  }
}

TEST(MedianMasterDarkAtOnce, FailsAsTheBandsDo) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> failing;
    std::optional<std::uint64_t> misfit;
    bool cancel;
    StackError want;
  };
  // In the second case dark 3 fails to load and dark 1 holds 13 samples instead of 2 × 6 = 12.
  // Dark 1 must be reported: the lowest index decides, not the kind of failure.
  const Case cases[] = {
      {"a dark that does not load", 2, std::nullopt, false,
       StackError::dark_frame(2, "cannot decode")},
      {"the lowest index of two failures", 3, 1, false,
       StackError::dark_frame(1, "buffer holds 13 values, expected 12")},
      {"cancelled before the first load", std::nullopt, std::nullopt, true,
       StackError::cancelled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDarks m = random_darks(5, 12, 3);
    m.failing = c.failing;
    m.misfit = c.misfit;
    m.misfit_by = 1;
    RunFlags flags;
    if (c.cancel) flags.cancel();
    const auto got = median_master_dark_at_once(5, 2, 6, flags, m);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want);
    if (c.cancel) {
      EXPECT_EQ(m.total_loads(), 0u);
    }
  }
  RunFlags flags;
  MemoryDarks none;
  // A count of 0 must end before any request: none has no counters, so a load would throw from
  // at().
  EXPECT_EQ(median_master_dark_at_once(0, 2, 6, flags, none).error(), StackError::empty());
}

TEST(DarkBands, RowsFollowTheBudgetWithinSixteenAndTheImage) {
  struct Case {
    const char* name;
    std::uint64_t count, height, row_length, budget;
    DarkBands want;
  };
  // The expected rows are the budget divided by one row of all darks at two bytes a sample,
  // rounded down, then held to at least 16 and at most the height. In the first case such a row
  // takes 64 × 18000 × 2 = 2304000 bytes; 536870912 / 2304000 gives 233 rows, and 4000 rows need
  // 18 bands.
  const Case cases[] = {
      {"64 RGB darks of 6000 x 4000, 512 MiB", 64, 4000, 18000, 512 * kMiB, {233, 18}},
      {"64 mosaics of 6000 x 4000, 2 GiB", 64, 4000, 6000, 2048 * kMiB, {2796, 2}},
      {"16 RGB darks of 6000 x 4000, 512 MiB", 16, 4000, 18000, 512 * kMiB, {932, 5}},
      {"fewer than 16 rows: the whole image", 3, 10, 6, 1, {10, 1}},
      {"budget below one row of all darks: 16 rows", 3, 100, 6, 1, {16, 7}},
      {"everything fits: one band", 3, 100, 6, 512 * kMiB, {100, 1}},
      {"no rows: no band", 3, 0, 6, 512 * kMiB, {0, 0}},
      {"empty rows do not divide by zero", 3, 40, 0, 100, {40, 1}},
      {"a product beyond 64 bits counts as too wide",
       std::numeric_limits<std::uint64_t>::max(),
       100,
       6,
       512 * kMiB,
       {16, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dark_bands(c.count, c.height, c.row_length, c.budget), c.want);
  }
  // The last of the 18 bands holds what is left: 39 rows.
  const DarkBands b = dark_bands(64, 4000, 18000, 512 * kMiB);
  EXPECT_EQ(4000 - (b.bands - 1) * b.rows_per_band, 39u);
}

TEST(MedianMasterDark, BandingDoesNotChangeTheMaster) {
  // 40 rows: a 1-byte budget gives bands of 16, 16 and 8 rows, loading every
  // dark three times; a huge budget one band and one load each.
  const std::uint64_t height = 40;
  const std::uint64_t row = 30;
  MemoryDarks tiny = random_darks(5, height * row, 3);
  MemoryDarks huge = tiny;
  const auto want = naive_median(tiny);
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(threads);
    GlobalPool pool(threads);
    // Both passes reuse the same darks; without the reset the second would count 6 and 2 loads
    // instead of 3 and 1.
    tiny.loads.assign(5, 0);
    huge.loads.assign(5, 0);
    RunFlags flags;
    const auto banded = run(tiny, height, row, 1, flags);
    const auto whole = run(huge, height, row, 512 * kMiB, flags);
    ASSERT_TRUE(banded.ok() && whole.ok());
    EXPECT_EQ(*banded, want);
    EXPECT_EQ(*whole, want);
    EXPECT_EQ(tiny.loads, std::vector<std::uint64_t>(5, 3));
    EXPECT_EQ(huge.loads, std::vector<std::uint64_t>(5, 1));
  }
}

TEST(MedianMasterDark, CancelIsReadBeforeEveryBandAndNowhereElse) {
  struct Case {
    const char* name;
    bool set_before;
    std::uint64_t budget;  ///< 1: bands of 16, 16 and 8 rows; huge: one band
    bool ok;
    std::uint64_t loads;
  };
  // Four darks mean four loads a band, so 4 shows that a single band was read, where all three
  // would make 12. In the last case no further band follows, so the flag set during the loads goes
  // unread and the master is returned.
  const Case cases[] = {
      {"set before the call: no dark loaded", true, 1, false, 0},
      {"set during band 0: its loads finish, band 1 does not start", false, 1, false, 4},
      {"set during the only band: the master is finished", false, 512 * kMiB, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDarks m = random_darks(4, 40 * 3, 9);
    RunFlags flags;
    if (c.set_before) flags.cancel();
    m.cancel_on_load = &flags;
    const auto master = run(m, 40, 3, c.budget, flags);
    EXPECT_EQ(master.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(master.error(), StackError::cancelled());
    }
    EXPECT_EQ(m.total_loads(), c.loads);
  }
}

TEST(MedianMasterDark, ErrorsStopTheBuild) {
  struct Case {
    bool loader_error;
    std::ptrdiff_t misfit_by;
    std::string text;
  };
  // One sample short and one sample long are both refused: 4 × 6 = 24 is the only length accepted.
  const Case cases[] = {
      {true, 0, "dark frame 2: cannot decode"},
      {false, -1, "dark frame 2: buffer holds 23 values, expected 24"},
      {false, 1, "dark frame 2: buffer holds 25 values, expected 24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MemoryDarks m = random_darks(5, 4 * 6, 1);
    if (c.loader_error) {
      m.failing = 2;
    } else {
      m.misfit = 2;
      m.misfit_by = c.misfit_by;
    }
    RunFlags flags;
    const auto master = run(m, 4, 6, 512 * kMiB, flags);
    ASSERT_FALSE(master.ok());
    EXPECT_EQ(master.error().kind(), StackError::Kind::DarkFrame);
    EXPECT_EQ(master.error().number(), 2u);
    EXPECT_EQ(master.error().text(), c.text);
    // Darks after the broken one are never asked for.
    EXPECT_EQ(m.loads, (std::vector<std::uint64_t>{1, 1, 1, 0, 0}));
  }
  MemoryDarks none;
  RunFlags flags;
  const auto empty = run(none, 4, 6, 512 * kMiB, flags);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "nothing to stack: the frame source is empty");
}

}  // namespace master_dark_tests
}  // namespace lumivane::core
