/*
 * Replaces or corrects listed photosites in place, using neighbours of the same colour. The median
 * and clamp repairs share one loop over a pattern-driven 5 × 5 window, while the Bayer repair uses
 * fixed offsets and judges each neighbourhood against the noise level. apply_hot_map first
 * measures each site's excess on the untouched light, then removes what the map predicts and sends
 * the sites that still stand out to the Bayer repair. Listed photosites never serve as neighbours,
 * so the list must be sorted for the binary search and the order of repairs does not change the
 * result.
 */
#include "raw/repair.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "core/neighbourhood.hpp"
#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "raw/demosaic.hpp"
#include "raw/hot_map.hpp"

namespace lumivane::raw {
namespace {

// A site on a sensor edge has exactly five Bayer neighbours and can be repaired if none is listed;
// a corner site has three and stays as it is.
constexpr std::size_t kMinBayerNeighbours = 5;
constexpr std::uint32_t kLevelGroups = 40;
// Map levels up to this show too little of the excess to measure a scale.
constexpr std::uint16_t kMeasurableLevel = 127;
constexpr std::size_t kRatioStride = 8;
constexpr std::size_t kMinRatios = 128;
// Ratios outside this range are dropped, not clamped, so they cannot pull a median towards the
// limits.
constexpr float kMinRatio = 0.25f;
constexpr float kMaxRatio = 4.0f;
// A corrected site still this many noise levels above its estimate is repaired.
constexpr float kStandOutSigmas = 4.0f;

// Needs an increasing list. The comparison is done in 64 bits, so a large index is not cut down to
// 32.
bool is_listed(std::span<const std::uint32_t> listed, std::uint64_t index) {
  return std::binary_search(listed.begin(), listed.end(), index,
                            [](std::uint64_t a, std::uint64_t b) { return a < b; });
}

void check_mosaic_view(const MosaicView& m) {
  std::uint64_t n = 0;
  // The overflow test keeps a wrapped product from matching the sample count by chance.
  invariant(!__builtin_mul_overflow(m.width, m.height, &n) && n == m.samples.size(),
            "mosaic samples do not match the sensor size");
}

void check_list(const MosaicView& m, std::span<const std::uint32_t> listed) {
  check_mosaic_view(m);
  // greater_equal finds equal pairs too, so duplicates fail as well as falling indices. In an
  // increasing list the last index is the largest, and the check after this one therefore bounds
  // them all.
  invariant(
      std::adjacent_find(listed.begin(), listed.end(), std::greater_equal<>()) == listed.end(),
      "repair list must be increasing");
  invariant(listed.empty() || listed.back() < m.samples.size(), "repair list leaves the sensor");
}

// The same-colour Bayer neighbours inside the sensor and off the list, in
// BAYER_OFFSETS order.
void bayer_neighbours(const MosaicView& m, std::span<const std::uint32_t> listed,
                      std::uint32_t index, std::vector<std::uint16_t>& values) {
  values.clear();
  const auto x = static_cast<std::int64_t>(index % m.width);
  const auto y = static_cast<std::int64_t>(index / m.width);
  const auto w = static_cast<std::int64_t>(m.width);
  const auto h = static_cast<std::int64_t>(m.height);
  for (const MosaicOffset& o : BAYER_OFFSETS) {
    // Signed coordinates let a neighbour left of or above the sensor show as negative instead of
    // wrapping round.
    const std::int64_t nx = x + o.dx;
    const std::int64_t ny = y + o.dy;
    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
    const auto n = static_cast<std::uint64_t>(ny * w + nx);
    if (!is_listed(listed, n)) values.push_back(m.samples[n]);
  }
}

// `sigma` is the light's noise level the spread and strength bars scale by.
void repair_hot_bayer_unchecked(const MosaicView& m, std::span<const std::uint32_t> listed,
                                float sigma, float spread, float strength, bool keep_structured) {
  const float spread_limit = spread * sigma;
  const float strength_limit = strength * sigma;
  std::vector<std::uint16_t> v;
  v.reserve(BAYER_OFFSETS.size());
  for (const std::uint32_t index : listed) {
    bayer_neighbours(m, listed, index, v);
    const std::size_t j = v.size();
    if (j < kMinBayerNeighbours) continue;
    // Read before the sort, while the values are still in offset order. These are the first two
    // neighbours that exist and are unlisted: at x = 0 they are normally the right one and the one
    // above.
    const std::uint16_t first = v[0];
    const std::uint16_t second = v[1];
    core::sort_small(v.data(), j);
    const auto median = static_cast<float>(v[j / 2]);
    // The second-smallest and second-largest values, so a single outlier on either side does not
    // make the neighbourhood look structured.
    const std::uint16_t lo = v[1];
    const std::uint16_t hi = v[j - 2];
    std::uint16_t& value = m.samples[index];
    // With sigma 10 and a spread of 2 the limit is 20. Sorted neighbours 100, 104, 110, 118, 135
    // have the median 110 and inner values 104 and 118, so they count as flat; an inner value of
    // 140 would make them structured.
    if (static_cast<float>(hi) - median > spread_limit ||
        median - static_cast<float>(lo) > spread_limit) {
      if (!keep_structured) value = std::clamp(value, lo, hi);
      continue;
    }
    // With sigma 10 and a strength of 5, a first neighbour of 170 over a median of 110 exceeds the
    // limit of 50, so the second is copied. Copying a real sample instead of the median keeps the
    // grain of the light.
    value = static_cast<float>(first) - median > strength_limit ? second : first;
  }
}

// Per level group the median ratio of excess to level over every 8th site,
// gaps filled from the nearest measured group, lower first; groups with no
// measured neighbour at all take the median over every group.
std::array<float, kLevelGroups> group_scales(std::span<const float> excess,
                                             std::span<const std::uint16_t> levels) {
  std::array<std::vector<float>, kLevelGroups> ratios;
  std::vector<float> all;
  for (std::size_t s = 0; s < levels.size(); s += kRatioStride) {
    if (levels[s] <= kMeasurableLevel) continue;
    const float ratio = excess[s] / static_cast<float>(levels[s]);
    // Sites without an estimate keep an excess of 0 and drop out here through their ratio of 0.
    if (!(ratio >= kMinRatio && ratio <= kMaxRatio)) continue;
    ratios[level_group(levels[s])].push_back(ratio);
    all.push_back(ratio);
  }
  // As one site in eight is read, 128 ratios need at least 1017 sites. With fewer the fallback is
  // 1, which takes the map's levels as they are.
  const float global = all.size() >= kMinRatios ? core::upper_median(all) : 1.0f;
  std::array<std::optional<float>, kLevelGroups> own;
  for (std::uint32_t g = 0; g < kLevelGroups; ++g) {
    if (ratios[g].size() >= kMinRatios) own[g] = core::upper_median(ratios[g]);
  }
  std::array<float, kLevelGroups> scales{};
  for (std::uint32_t g = 0; g < kLevelGroups; ++g) {
    scales[g] = global;
    if (own[g]) {
      scales[g] = *own[g];
      continue;
    }
    // The search reads only measured groups, so a filled gap never spreads further. With groups 3
    // and 7 measured, group 5 takes 3 on the tie and group 6 takes 7.
    for (std::uint32_t d = 1; d < kLevelGroups; ++d) {
      if (g >= d && own[g - d]) {
        scales[g] = *own[g - d];
        break;
      }
      if (g + d < kLevelGroups && own[g + d]) {
        scales[g] = *own[g + d];
        break;
      }
    }
  }
  return scales;
}

// Each listed photosite with same-colour neighbours becomes
// repaired(value, neighbours sorted ascending); the others stay.
template <class Repaired>
void repair_each(const MosaicView& m, std::span<const std::uint32_t> listed,
                 const CfaPattern& pattern, Repaired repaired) {
  check_list(m, listed);
  std::vector<std::uint16_t> v;
  v.reserve(24);
  for (const std::uint32_t index : listed) {
    same_colour_neighbours(m, listed, index, pattern, v);
    if (!v.empty()) m.samples[index] = repaired(m.samples[index], v);
  }
}

}  // namespace

// Asks the pattern for each colour, so it also works for layouts other than Bayer. A green Bayer
// photosite gets up to 12 neighbours here, against 8 from the fixed offsets, because the diagonal
// greens count too.
void same_colour_neighbours(const MosaicView& m, std::span<const std::uint32_t> listed,
                            std::uint32_t index, const CfaPattern& pattern,
                            std::vector<std::uint16_t>& values) {
  values.clear();
  const std::uint64_t x = index % m.width;
  const std::uint64_t y = index / m.width;
  const std::uint8_t colour = pattern.at(y, x);
  const std::uint64_t last_row = std::min(y + 2, m.height - 1);
  const std::uint64_t last_col = std::min(x + 2, m.width - 1);
  // The start is tested before subtracting because the coordinates are unsigned and y − 2 would
  // wrap near the top edge.
  for (std::uint64_t r = y < 2 ? 0 : y - 2; r <= last_row; ++r) {
    for (std::uint64_t c = x < 2 ? 0 : x - 2; c <= last_col; ++c) {
      if ((r == y && c == x) || pattern.at(r, c) != colour) continue;
      const std::uint64_t n = r * m.width + c;
      if (!is_listed(listed, n)) values.push_back(m.samples[n]);
    }
  }
  core::sort_small(values.data(), values.size());
}

void repair_by_median(const MosaicView& m, std::span<const std::uint32_t> listed,
                      const CfaPattern& pattern) {
  // For an even count this is the upper of the two middle values: the third of four.
  repair_each(m, listed, pattern,
              [](std::uint16_t, const std::vector<std::uint16_t>& v) { return v[v.size() / 2]; });
}

void repair_by_clamp(const MosaicView& m, std::span<const std::uint32_t> listed,
                     const CfaPattern& pattern) {
  repair_each(m, listed, pattern, [](std::uint16_t value, const std::vector<std::uint16_t>& v) {
    const std::size_t n = v.size();
    // From four neighbours on, one outlier among them does not widen the range.
    const std::uint16_t lo = n < 4 ? v[0] : v[1];
    // Neighbours 90, 100, 105, 110, 400 hold a value of 900 to 110. Below four neighbours the full
    // range applies, as dropping both ends would leave one value or none.
    const std::uint16_t hi = n < 4 ? v[n - 1] : v[n - 2];
    return std::clamp(value, lo, hi);
  });
}

void repair_hot_bayer(const MosaicView& m, std::span<const std::uint32_t> listed,
                      const CellLevels& white, float spread, float strength, bool keep_structured) {
  check_list(m, listed);
  // The noise level is measured once, before the first repair changes a sample.
  repair_hot_bayer_unchecked(m, listed, noise_sigma(m.samples, m.width, m.height, white), spread,
                             strength, keep_structured);
}

void repair_hot_photosites(const MosaicView& m, std::span<const std::uint32_t> listed,
                           const CfaPattern& pattern, const CellLevels& white, bool used_table,
                           float spread, float strength, HotRepair method) {
  switch (method) {
    case HotRepair::Median: repair_by_median(m, listed, pattern); return;
    case HotRepair::Clamp: repair_by_clamp(m, listed, pattern); return;
    case HotRepair::Bayer:
      if (is_bayer_cfa(pattern)) {
        repair_hot_bayer(m, listed, white, spread, strength, used_table);
      } else {
        repair_by_median(m, listed, pattern);
      }
      return;
  }
  invariant(false, "unknown hot repair method");
}

std::uint32_t level_group(std::uint16_t level) noexcept {
  // Returning early keeps the logarithm's argument above 1, so the group below is never negative.
  if (level <= kMeasurableLevel) return 0;
  // The factor is 1/128. Level 256 is one octave up and lands in group 4; 65535 lands in group 35.
  const double octaves = std::log2(static_cast<double>(level) * 0.0078125);
  return std::min(saturating_cast<std::uint32_t>(std::floor(4.0 * octaves)), kLevelGroups - 1);
}

void apply_hot_map(const MosaicView& m, std::span<const std::uint32_t> sites,
                   std::span<const std::uint16_t> levels, const CellLevels& white) {
  check_list(m, sites);
  invariant(levels.size() == sites.size(), "one level per hot-map site");
  std::vector<float> excess(sites.size(), 0.0f);
  // All excesses are measured before any site is corrected, so hot neighbours are seen as they
  // came and the split into ranges does not matter. Each range writes only its own slots.
  parallel_rows(sites.size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t s = first; s < last; ++s) {
      const std::uint64_t x = sites[s] % m.width;
      const std::uint64_t y = sites[s] / m.width;
      const auto e = neighbour_estimate(m.samples, m.width, m.height, x, y, white[cfa_cell(y, x)]);
      if (e) {
        excess[s] = static_cast<float>(m.samples[sites[s]]) - static_cast<float>(e->estimate);
      }
    }
  });
  const std::array<float, kLevelGroups> scales = group_scales(excess, levels);
  const float sigma = noise_sigma(m.samples, m.width, m.height, white);
  std::vector<std::uint32_t> standing;
  for (std::size_t s = 0; s < sites.size(); ++s) {
    const std::uint32_t i = sites[s];
    const float cell_white = white[cfa_cell(i / m.width, i % m.width)];
    // A site darker than its estimate has nothing to lose and is not brightened either.
    float o = std::max(excess[s], 0.0f);
    // A clipped site shows no usable scale and loses its whole excess.
    if (static_cast<float>(m.samples[i]) < cell_white) {
      // Level 400 is in group 6. With a scale of 0.5 the map predicts 200, so a measured excess of
      // 260 loses 200 and keeps 60.
      o = std::min(o, static_cast<float>(levels[s]) * scales[level_group(levels[s])]);
    }
    const float corrected = static_cast<float>(m.samples[i]) - o;
    m.samples[i] = saturating_cast<std::uint16_t>(std::clamp(corrected, 0.0f, 65535.0f));
    // At sigma 10 a rest of 60 exceeds 40 and the site is listed. Clipped sites have no rest and
    // are never listed. Visiting sites in order keeps this list increasing, as the unchecked
    // repair needs.
    if (excess[s] - o > kStandOutSigmas * sigma) standing.push_back(i);
  }
  // The other sites, already corrected, may serve as neighbours here. The
  // neighbourhood is judged by the same noise level as the standing out: the
  // corrections just made would lower a fresh estimate (the residual median
  // moves in whole steps), and a plain sky would then pass for structure.
  repair_hot_bayer_unchecked(m, standing, sigma, kSpreadFactor, kStrengthFactor, true);
}

}  // namespace lumivane::raw
