#include "raw/darkless.hpp"

#include <algorithm>

#include "core/neighbourhood.hpp"
#include "core/support/flood_fill.hpp"
#include "raw/hot_map.hpp"

namespace lumivane::raw {
namespace {

// One byte per photosite: a candidate stays marked until its group is taken.
enum Mark : std::uint8_t { kPlain = 0, kCandidate = 1, kTaken = 2 };

struct Box {
  std::uint64_t min_x, max_x, min_y, max_y;
};

// Marks the candidates; answers whether there is any. Each row task writes
// only its own row of marks.
bool mark_candidates(std::span<const std::uint16_t> samples, std::uint64_t width,
                     std::uint64_t height, const CellLevels& white, float threshold,
                     std::vector<std::uint8_t>& marks) {
  std::vector<std::uint8_t> row_marked(height, 0);
  for_each_raised_photosite(samples, width, height, white, threshold,
                            [&](std::uint64_t i, std::size_t y) {
                              marks[i] = kCandidate;
                              row_marked[y] = 1;
                            });
  return std::find(row_marked.begin(), row_marked.end(), 1) != row_marked.end();
}

// The 8-connected group of candidates around `seed`, by an explicit stack so
// that a large bright region cannot exhaust the call stack.
Box take_group(std::uint32_t seed, std::uint64_t width, std::uint64_t height,
               std::vector<std::uint8_t>& marks, std::vector<std::uint32_t>& stack,
               std::vector<std::uint32_t>& group) {
  group.clear();
  marks[seed] = kTaken;
  Box box{seed % width, seed % width, seed / width, seed / width};
  core::flood_fill(
      seed, stack,
      [&](std::uint32_t p, auto&& f) { core::for_each_cell_around(p, width, height, f); },
      [&](std::uint32_t n) {
        if (marks[n] != kCandidate) return false;
        marks[n] = kTaken;
        return true;
      },
      [&](std::uint32_t p) {
        group.push_back(p);
        const std::uint64_t x = p % width;
        const std::uint64_t y = p / width;
        box = {std::min(box.min_x, x), std::max(box.max_x, x), std::min(box.min_y, y),
               std::max(box.max_y, y)};
      });
  return box;
}

}  // namespace

std::vector<std::uint32_t> find_darkless_hot_photosites(std::span<const std::uint16_t> samples,
                                                        std::uint64_t width, std::uint64_t height,
                                                        const CellLevels& white,
                                                        std::uint64_t max_span,
                                                        float sigma_factor) {
  const float threshold = noise_sigma(samples, width, height, white) * sigma_factor;
  std::vector<std::uint8_t> marks(samples.size(), kPlain);
  if (!mark_candidates(samples, width, height, white, threshold, marks)) return {};
  std::vector<std::uint32_t> found;
  std::vector<std::uint32_t> stack;
  std::vector<std::uint32_t> group;
  for (std::uint64_t i = 0; i < marks.size(); ++i) {
    if (marks[i] != kCandidate) continue;
    const Box box = take_group(static_cast<std::uint32_t>(i), width, height, marks, stack, group);
    // A group this wide or tall is a star or another extended object.
    if (box.max_x - box.min_x >= max_span || box.max_y - box.min_y >= max_span) continue;
    found.insert(found.end(), group.begin(), group.end());
  }
  core::sort_small(found.data(), found.size());
  return found;
}

}  // namespace lumivane::raw
