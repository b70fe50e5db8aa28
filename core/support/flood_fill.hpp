#pragma once
// One flood fill for every detector that groups cells into 8-connected
// components, over a dense grid or a sparse set of pixels. Which cell is
// visited when decides float sums, "the first N cells" caps and ties, so the
// order is fixed here once: depth first with an explicit stack, a cell marked
// taken when pushed, the neighbours pushed row by row from the row above,
// left to right.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lumivane::core {

/// Grows the component of `seed`, which the caller has marked taken, over
/// any neighbour lookup: `neighbours(i, f)` calls f(n) for every neighbour n
/// of cell i in the fixed order above (i itself may be among them);
/// `take(n)` says whether n belongs to the component and was not taken yet,
/// and marks it taken when it does; `visit(i)` is called for every cell of
/// the component in the order taken from the stack, the seed first. `stack`
/// is scratch, kept by the caller so a scan allocates it once.
template <class Index, class Neighbours, class Take, class Visit>
void flood_fill(Index seed, std::vector<Index>& stack, Neighbours&& neighbours, Take&& take,
                Visit&& visit) {
  stack.clear();
  stack.push_back(seed);
  while (!stack.empty()) {
    const Index i = stack.back();
    stack.pop_back();
    visit(i);
    neighbours(i, [&](Index n) {
      if (take(n)) stack.push_back(n);
    });
  }
}

/// Calls f(n) for the cells n of the 3 × 3 block around cell i of a
/// width × height grid (index y × width + x) that lie inside it, i itself
/// included, row by row from the row above, left to right.
template <class Index, class F>
void for_each_cell_around(Index i, std::size_t width, std::size_t height, F&& f) {
  const std::size_t x = static_cast<std::size_t>(i) % width;
  const std::size_t y = static_cast<std::size_t>(i) / width;
  const std::size_t y_lo = y > 0 ? y - 1 : 0;
  const std::size_t y_hi = y + 1 < height ? y + 1 : y;
  const std::size_t x_lo = x > 0 ? x - 1 : 0;
  const std::size_t x_hi = x + 1 < width ? x + 1 : x;
  for (std::size_t ny = y_lo; ny <= y_hi; ++ny) {
    for (std::size_t nx = x_lo; nx <= x_hi; ++nx) f(static_cast<Index>(ny * width + nx));
  }
}

/// The first cell at or after `from` that is not taken, or taken.size(): the
/// seeds of a scan over a mostly taken grid, found by memchr many bytes at a
/// time rather than one comparison a byte.
inline std::size_t next_untaken(const std::vector<std::uint8_t>& taken, std::size_t from) noexcept {
  const std::size_t n = taken.size();
  const std::size_t start = from < n ? from : n;
  const void* at = n == start ? nullptr : std::memchr(taken.data() + start, 0, n - start);
  if (at == nullptr) return n;
  return static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - taken.data());
}

/// Grows the component of `seed` in a width × height grid (index y × width +
/// x). `admit(i)` says whether cell i belongs to the kind being grouped;
/// `taken` (one byte per cell, nonzero once taken) is read and updated;
/// `visit(i)` is called for every cell of the component in the order taken
/// from the stack, the seed first. The seed must be admitted and not taken.
/// `stack` is scratch, kept by the caller so a scan allocates it once.
template <class Admit, class Visit>
void flood_fill_8(std::size_t seed, std::size_t width, std::size_t height,
                  std::vector<std::uint8_t>& taken, std::vector<std::size_t>& stack, Admit&& admit,
                  Visit&& visit) {
  taken[seed] = 1;
  flood_fill(
      seed, stack, [&](std::size_t i, auto&& f) { for_each_cell_around(i, width, height, f); },
      [&](std::size_t n) {
        if (taken[n] != 0 || !admit(n)) return false;
        taken[n] = 1;
        return true;
      },
      visit);
}

}  // namespace lumivane::core
