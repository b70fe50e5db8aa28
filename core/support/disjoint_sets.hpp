#pragma once
// Disjoint sets over the indices 0 … n − 1, for the detectors that group
// pieces pairwise. Which index ends up a set's root decides the order in
// which some callers take the groups, so the rule is fixed here once: a join
// makes the second argument's root the root of both.

#include <cstddef>
#include <numeric>
#include <vector>

namespace lumivane::core {

class DisjointSets {
 public:
  /// n sets of one index each.
  explicit DisjointSets(std::size_t n) : parent_(n) {
    std::iota(parent_.begin(), parent_.end(), std::size_t{0});
  }

  std::size_t size() const noexcept { return parent_.size(); }

  /// The root of i's set. Path halving: every index visited is re-pointed
  /// to its grandparent.
  std::size_t root(std::size_t i) noexcept {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }

  /// Merges the sets of a and b; b's root becomes the root of both.
  void join(std::size_t a, std::size_t b) noexcept {
    const std::size_t ra = root(a);
    const std::size_t rb = root(b);
    if (ra != rb) parent_[ra] = rb;
  }

 private:
  std::vector<std::size_t> parent_;
};

}  // namespace lumivane::core
