/*
 * Holds the threshold table to the transfer formula, sample for sample. The floats from 0 to 2 are
 * compared one by one by walking their bit patterns over the pool; negatives and non-finite values
 * are listed, and larger values are taken at a stride. The last test pins the formula itself to
 * known samples, since a table built from it would agree with a wrong curve too.
 */
#include "raw/transfer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/support/parallel.hpp"

namespace lumivane::raw {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The first float in [lo, hi] (as bit patterns) whose table sample differs
// from the formula's, or nothing; the range is spread over the pool.
std::uint32_t first_mismatch(std::uint32_t lo, std::uint32_t hi) {
  const TransferTable& table = TransferTable::shared();
  constexpr std::uint64_t kChunk = 1u << 20;
  // Both ends are included: 0 to 2.0f spans 1024 × 2^20 patterns and one more, so 1025 chunks, the
  // last holding 2.0f alone.
  const std::uint64_t chunks = (std::uint64_t{hi} - lo) / kChunk + 1;
  std::atomic<std::uint32_t> found{UINT32_MAX};
  parallel_rows(chunks, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      const std::uint64_t from = lo + c * kChunk;
      const std::uint64_t to = std::min<std::uint64_t>(from + kChunk - 1, hi);
      // Non-negative floats sort like their bit patterns, so this visits them in ascending order.
      for (std::uint64_t bits = from; bits <= to; ++bits) {
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        if (table(v) == transfer_sample(v)) continue;
        std::uint32_t seen = found.load();
        // Lowers `found` only to a smaller pattern. A failed exchange reloads `seen`, so the loop
        // ends once another thread has stored a lower one.
        while (bits < seen &&
               !found.compare_exchange_weak(seen, static_cast<std::uint32_t>(bits))) {
        }
        // Later patterns of this chunk are larger; the other chunks go on, as a lower one may
        // still hold an earlier mismatch.
        break;
      }
    }
  });
  return found.load();
}

TEST(TransferTable, EverySampleEqualsTheFormulaForEveryFloatFromZeroToTwo) {
  // Above 1 the transfer exceeds 1 and every sample is 65535; 2 leaves room.
  const std::uint32_t mismatch =
      first_mismatch(std::bit_cast<std::uint32_t>(0.0f), std::bit_cast<std::uint32_t>(2.0f));
  // UINT32_MAX is the pattern of a NaN, outside the range searched, so it can stand for no
  // mismatch.
  EXPECT_EQ(mismatch, UINT32_MAX) << "first differing value " << std::bit_cast<float>(mismatch);
}

TEST(TransferTable, NegativesLargeValuesAndNonNumbers) {
  const TransferTable& table = TransferTable::shared();
  const float cases[] = {-0.0f,
                         -std::numeric_limits<float>::denorm_min(),
                         -1e-7f,
                         -0.5f,
                         -1e30f,
                         -kInf,
                         std::numeric_limits<float>::quiet_NaN(),
                         -std::numeric_limits<float>::quiet_NaN(),
                         2.5f,
                         1e30f,
                         std::numeric_limits<float>::max(),
                         kInf};
  for (float v : cases) {
    SCOPED_TRACE(v);
    EXPECT_EQ(table(v), transfer_sample(v));
  }
  // Above 2, one float in 4096 up to the largest.
  for (std::uint32_t bits = std::bit_cast<std::uint32_t>(2.0f);
       bits < std::bit_cast<std::uint32_t>(kInf); bits += 4096) {
    const float v = std::bit_cast<float>(bits);
    ASSERT_EQ(table(v), transfer_sample(v)) << v;
  }
}

TEST(TransferSample, TheCurveRoundedToSixteenBits) {
  struct Case {
    float linear;
    std::uint16_t sample;
  };
  const Case cases[] = {
      {0.0f, 0},
      {-1.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      // 12.92 × 0.00304 × 65535 = 2573.99: the last value of the linear branch.
      {0.00304f, 2574},
      {0.5f, static_cast<std::uint16_t>(
                 std::floor(static_cast<double>(srgb_transfer(0.5f) * 65535.0f) + 0.5))},
      {1.0f, 65535},
      {4.0f, 65535},
      {kInf, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linear);
    EXPECT_EQ(transfer_sample(c.linear), c.sample);
  }
}

}  // namespace
}  // namespace lumivane::raw
