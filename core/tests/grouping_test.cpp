// The grouping kit: disjoint sets with their stated leader, and the flood
// fill over a dense grid and over a sparse pixel list.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/support/disjoint_sets.hpp"
#include "core/support/flood_fill.hpp"

namespace lumivane::core {
namespace grouping_tests {

TEST(DisjointSets, AJoinMakesTheSecondsRootTheRootOfBoth) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> joins;
    std::vector<std::size_t> roots;  // of 0 … 5 afterwards
  };
  const Case cases[] = {
      {"none", {}, {0, 1, 2, 3, 4, 5}},
      {"one pair", {{1, 4}}, {0, 4, 2, 3, 4, 5}},
      {"the other way round", {{4, 1}}, {0, 1, 2, 3, 1, 5}},
      {"a chain leads to its last", {{0, 1}, {1, 2}, {2, 3}}, {3, 3, 3, 3, 4, 5}},
      {"joining into a member leads to its root", {{0, 1}, {5, 0}}, {1, 1, 2, 3, 4, 1}},
      {"a repeated join changes nothing", {{2, 3}, {2, 3}, {3, 2}}, {0, 1, 3, 3, 4, 5}},
      {"two sets merged", {{0, 1}, {2, 3}, {1, 2}}, {3, 3, 3, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    DisjointSets sets(6);
    for (const auto& [a, b] : c.joins) sets.join(a, b);
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < sets.size(); ++i) roots.push_back(sets.root(i));
    EXPECT_EQ(roots, c.roots) << c.name;
  }
}

// Grid cells marked '#' in rows of text, visited from `seed`.
struct Grid {
  std::vector<std::string> rows;
  std::size_t width() const { return rows[0].size(); }
  std::size_t height() const { return rows.size(); }
  bool lit(std::size_t i) const { return rows[i / width()][i % width()] == '#'; }
};

TEST(FloodFill8, VisitsDepthFirstWithTheNeighboursPushedFromTheRowAbove) {
  struct Case {
    const char* name;
    Grid grid;
    std::size_t seed;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {"one cell", {{"...", ".#.", "..."}}, 4, {4}},
      // From the centre: pushed 0, 1, 2, 3, 5, 6, 7, 8, so 8 comes first.
      {"a full block", {{"###", "###", "###"}}, 4, {4, 8, 7, 6, 5, 3, 2, 1, 0}},
      {"a diagonal joins", {{"#..", ".#.", "..#"}}, 0, {0, 4, 8}},
      {"a gap ends it", {{"#.#", "...", "..."}}, 0, {0}},
      {"the edges clip the block", {{"##", "##"}}, 3, {3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> taken(c.grid.width() * c.grid.height(), 0);
    std::vector<std::size_t> stack;
    std::vector<std::size_t> order;
    flood_fill_8(
        c.seed, c.grid.width(), c.grid.height(), taken, stack,
        [&](std::size_t i) { return c.grid.lit(i); }, [&](std::size_t i) { order.push_back(i); });
    EXPECT_EQ(order, c.order) << c.name;
    for (const std::size_t i : order) EXPECT_EQ(taken[i], 1) << c.name;
  }
}

TEST(FloodFill, OverASparseLookupGoesAsOverTheDenseGrid) {
  // The lit cells of a 7 × 5 grid also as a sparse map from (x, y) to their
  // number in a list, the way the removal keeps its bands.
  const Grid grid{{"##....#", ".#...##", "..#..#.", "...##..", "#......"}};
  std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> numbers;
  std::vector<std::pair<std::int64_t, std::int64_t>> cells;
  for (std::size_t i = 0; i < grid.width() * grid.height(); ++i) {
    if (!grid.lit(i)) continue;
    const auto xy = std::pair<std::int64_t, std::int64_t>(i % grid.width(), i / grid.width());
    numbers[xy] = cells.size();
    cells.push_back(xy);
  }
  std::vector<std::uint8_t> taken(grid.width() * grid.height(), 0);
  std::vector<std::size_t> stack;
  std::vector<std::size_t> dense;
  flood_fill_8(
      0, grid.width(), grid.height(), taken, stack, [&](std::size_t i) { return grid.lit(i); },
      [&](std::size_t i) { dense.push_back(i); });

  std::vector<std::uint8_t> sparse_taken(cells.size(), 0);
  std::vector<std::size_t> sparse;
  sparse_taken[0] = 1;
  flood_fill(
      std::size_t{0}, stack,
      [&](std::size_t n, auto&& f) {
        const auto [x, y] = cells[n];
        for (std::int64_t ny = y - 1; ny <= y + 1; ++ny) {
          for (std::int64_t nx = x - 1; nx <= x + 1; ++nx) {
            if (const auto found = numbers.find({nx, ny}); found != numbers.end()) f(found->second);
          }
        }
      },
      [&](std::size_t n) {
        if (sparse_taken[n] != 0) return false;
        sparse_taken[n] = 1;
        return true;
      },
      [&](std::size_t n) {
        const auto [x, y] = cells[n];
        sparse.push_back(static_cast<std::size_t>(y) * grid.width() + static_cast<std::size_t>(x));
      });

  EXPECT_EQ(sparse, dense);
  EXPECT_EQ(dense.size(), 10u);  // the snake from the corner; the lone cell below stays out
}

}  // namespace grouping_tests
}  // namespace lumivane::core
