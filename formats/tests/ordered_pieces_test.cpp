// Pieces made side by side reach their user in order, each once, and a
// failure on either side stops the run where it happened.
#include "formats/encode/ordered_pieces.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/support/parallel.hpp"

namespace lumivane::formats {
namespace ordered_pieces_tests {

struct Outcome {
  std::vector<std::size_t> emitted;
  bool complete = false;
  bool emitted_unmade = false;
};

constexpr std::size_t kNever = static_cast<std::size_t>(-1);

// Pieces of uneven work, so that later ones often finish first.
Outcome run_pieces(std::size_t count, std::size_t fail_at, std::size_t refuse_at) {
  std::vector<std::uint64_t> made(count, 0);
  Outcome out;
  const auto emit = [&](std::size_t p) {
    if (made[p] == 0) out.emitted_unmade = true;
    out.emitted.push_back(p);
    return p != refuse_at;
  };
  OrderedPieces order(count, emit);
  order.run([&] {
    while (const std::optional<std::size_t> p = order.take()) {
      std::uint64_t x = *p + 1;
      for (std::size_t i = 0; i < (*p % 3 == 0 ? 200000u : 100u); ++i)
        x = x * 6364136223846793005u + 1;
      made[*p] = x | 1;
      order.made(*p, *p != fail_at);
    }
  });
  out.complete = order.complete();
  return out;
}

std::vector<std::size_t> first_pieces(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(OrderedPieces, EmitsEveryPieceOnceInOrderAndStopsAtAFailure) {
  struct Case {
    const char* name;
    std::size_t count, fail_at, refuse_at;
    // The pieces 0 .. emitted − 1, no others; after a failed piece the pieces
    // before it still being made when it failed are not emitted either.
    std::size_t emitted;
    bool complete;
  };
  const Case cases[] = {
      {"all made and emitted", 40, kNever, kNever, 40, true},
      {"a single piece", 1, kNever, kNever, 1, true},
      {"no pieces", 0, kNever, kNever, 0, true},
      {"a failed piece is never emitted, nor any after it", 40, 17, kNever, 17, false},
      {"the first piece failed", 40, 0, kNever, 0, false},
      {"a refused piece is the last emitted", 40, kNever, 9, 10, false},
      {"the last piece refused", 40, kNever, 39, 40, false},
  };
  for (const std::size_t threads : {1, 8}) {
    GlobalPool pool(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << threads << " threads");
      const Outcome out = run_pieces(c.count, c.fail_at, c.refuse_at);
      EXPECT_EQ(out.emitted, first_pieces(out.emitted.size()));
      if (c.fail_at == kNever) {
        EXPECT_EQ(out.emitted.size(), c.emitted);
      } else {
        EXPECT_LE(out.emitted.size(), c.emitted);
      }
      EXPECT_FALSE(out.emitted_unmade);
      EXPECT_EQ(out.complete, c.complete);
    }
  }
}

}  // namespace ordered_pieces_tests
}  // namespace lumivane::formats
