/*
 * Subtracts a master dark from a light in place and puts the light's black level back. The plain
 * form subtracts the dark as it is; the Bayer form scales the excess of the dark's outliers by a
 * table that dark_scale_table measures from the same light, which must happen before the
 * subtraction. Clipped samples are left alone throughout. Rows and outlier groups are worked in
 * parallel, each writing only its own part.
 */
#include "raw/subtract.hpp"

#include <algorithm>
#include <cmath>

#include "core/neighbourhood.hpp"
#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::raw {
namespace {

// A group's median ratio is trusted from this many entries on.
constexpr std::size_t kMinRatios = 128;
// A group whose median ratio lies outside this range gives no table entry at all.
constexpr float kMinRatio = 0.25f;
constexpr float kMaxRatio = 4.0f;
constexpr std::int64_t kMaxSample = 65535;

// Takes 64 bits so that the sum of sample, black and negated dark can go below 0 or above 65535
// before it is cut.
std::uint16_t clamp_sample(std::int64_t v) noexcept {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, kMaxSample));
}

// Rows of whole sensor width; a width of 0 goes with no samples at all.
std::size_t rows_of(std::span<const std::uint16_t> samples, std::uint64_t width) {
  if (width == 0) {
    invariant(samples.empty(), "mosaic rows need a width");
    return 0;
  }
  invariant(samples.size() % width == 0, "mosaic does not hold whole rows");
  return samples.size() / width;
}

// The share of a group's dark excess that shows in the light, or nothing.
std::optional<DarkScale> group_scale(std::span<const std::uint16_t> light, std::uint64_t width,
                                     std::uint64_t height, const CellLevels& white,
                                     const std::array<std::uint32_t, 4>& clip,
                                     const RawMasterDark& master, std::size_t g,
                                     std::vector<float>& ratios) {
  const std::vector<DarkOutlier>& bin = master.bins[g];
  if (bin.size() < kMinRatios) return std::nullopt;
  ratios.clear();
  for (const DarkOutlier& o : bin) {
    const std::uint64_t x = o.index % width;
    const std::uint64_t y = o.index / width;
    const std::uint32_t cell = cfa_cell(y, x);
    const std::uint16_t value = light[o.index];
    // A clipped value hides how large its excess was and would pull the ratio down. The same goes
    // for an estimate that touches clipped neighbours, which is skipped below.
    if (value >= clip[cell]) continue;
    const auto e = neighbour_estimate(light, width, height, x, y, white[cell]);
    if (!e || e->touches_clip) continue;
    const float light_excess = static_cast<float>(value) - static_cast<float>(e->estimate);
    const float dark_excess =
        static_cast<float>(master.dark[o.index]) - static_cast<float>(o.estimate);
    // A light at 1300 over an estimate of 1000 and a dark at 2600 over 2000 give 300 / 600 = 0.5.
    ratios.push_back(light_excess / dark_excess);
  }
  // Counted again, because skipped outliers may have left too few ratios for a steady median.
  if (ratios.size() < kMinRatios) return std::nullopt;
  const float ratio = core::upper_median(ratios);
  if (!(ratio >= kMinRatio && ratio <= kMaxRatio)) return std::nullopt;
  return DarkScale{master.bin_medians[g], ratio};
}

}  // namespace

std::array<std::int64_t, 4> black_offsets(const CellLevels& black) noexcept {
  std::array<std::int64_t, 4> offsets{};
  for (std::size_t k = 0; k < 4; ++k) {
    // Rounds to whole sample steps: 512.4 becomes 512, and a negative level becomes 0.
    const auto rounded = saturating_cast<std::int64_t>(std::round(double{black[k]}));
    offsets[k] = std::clamp<std::int64_t>(rounded, 0, kMaxSample);
  }
  return offsets;
}

// Turns each white level into the smallest whole sample that counts as clipped, so the loops can
// compare integers. A level of 4095.5 gives 4096: 4095 is still usable, 4096 is not.
std::array<std::uint32_t, 4> clip_thresholds(const CellLevels& white) noexcept {
  std::array<std::uint32_t, 4> clip{};
  for (std::size_t k = 0; k < 4; ++k) {
    const float w = white[k];
    if (w != w || w > 65535.0f) {
      // One above the largest sample, so with a NaN or larger white level nothing counts as
      // clipped.
      clip[k] = 65536;
    } else if (w <= 0.0f) {
      // Here every sample counts as clipped, and the subtraction leaves the cell unchanged.
      clip[k] = 0;
    } else {
      clip[k] = static_cast<std::uint32_t>(std::ceil(w));
    }
  }
  return clip;
}

std::optional<DarkScaleTable> dark_scale_table(std::span<const std::uint16_t> light,
                                               std::uint64_t width, std::uint64_t height,
                                               const CellLevels& white,
                                               const RawMasterDark& master) {
  invariant(light.size() == width * height && master.dark.size() == light.size(),
            "light and master dark differ in size");
  // A master dark without its full set of groups yields no table, and the caller subtracts it
  // unscaled.
  if (master.bins.size() != kOutlierBins || master.bin_medians.size() != kOutlierBins) {
    return std::nullopt;
  }
  const auto clip = clip_thresholds(white);
  std::array<std::optional<DarkScale>, kOutlierBins> scales;
  parallel_rows(kOutlierBins, [&](std::size_t first, std::size_t last) {
    std::vector<float> ratios;
    for (std::size_t g = first; g < last; ++g) {
      scales[g] = group_scale(light, width, height, white, clip, master, g, ratios);
    }
  });
  DarkScaleTable table;
  // Gathered in group order after the parallel part, so the table does not depend on scheduling.
  // scale_for_excess searches it by excess and needs that to ascend.
  for (const auto& s : scales) {
    if (s) table.push_back(*s);
  }
  if (table.empty()) return std::nullopt;
  return table;
}

void subtract_master_dark(std::span<std::uint16_t> light, std::uint64_t width,
                          std::span<const std::uint16_t> dark, const CellLevels& black,
                          const CellLevels& white) {
  invariant(light.size() == dark.size(), "light and master dark differ in size");
  const std::size_t rows = rows_of(light, width);
  const auto offsets = black_offsets(black);
  const auto clip = clip_thresholds(white);
  parallel_rows(rows, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      std::uint16_t* out = light.data() + r * width;
      const std::uint16_t* d = dark.data() + r * width;
      // Within a row the 2 × 2 cell only alternates between two positions, so both are looked up
      // once and picked by the column's lowest bit.
      const std::uint32_t clips[2] = {clip[cfa_cell(r, 0)], clip[cfa_cell(r, 1)]};
      const std::int64_t blacks[2] = {offsets[cfa_cell(r, 0)], offsets[cfa_cell(r, 1)]};
      for (std::uint64_t c = 0; c < width; ++c) {
        const std::uint16_t v = out[c];
        // Subtracting here could move a clipped sample below the white level, where it would no
        // longer be recognised as clipped.
        if (v >= clips[c & 1]) continue;
        // A sample of 3000 with black 512 and dark 530 becomes 2982.
        out[c] = clamp_sample(std::int64_t{v} + blacks[c & 1] - d[c]);
      }
    }
  });
}

void subtract_master_dark_bayer(std::span<std::uint16_t> light, std::uint64_t width,
                                const RawMasterDark& master, const DarkScaleTable& table,
                                const CellLevels& black, const CellLevels& white) {
  invariant(light.size() == master.dark.size(), "light and master dark differ in size");
  const std::size_t rows = rows_of(light, width);
  const auto offsets = black_offsets(black);
  const auto clip = clip_thresholds(white);
  const std::vector<DarkOutlier>& outliers = master.outliers;
  parallel_rows(rows, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      const std::uint64_t start = r * width;
      std::uint16_t* out = light.data() + start;
      const std::uint16_t* d = master.dark.data() + start;
      const std::uint32_t clips[2] = {clip[cfa_cell(r, 0)], clip[cfa_cell(r, 1)]};
      const std::int64_t blacks[2] = {offsets[cfa_cell(r, 0)], offsets[cfa_cell(r, 1)]};
      // Each row finds its own first outlier, so rows do not depend on each other. The outliers
      // must be sorted by index, both for this search and for the walk along the row.
      auto next = std::lower_bound(
          outliers.begin(), outliers.end(), start,
          [](const DarkOutlier& o, std::uint64_t index) { return o.index < index; });
      for (std::uint64_t c = 0; c < width; ++c) {
        const bool outlier = next != outliers.end() && next->index == start + c;
        // The cursor moves on before the clip test. If a clipped outlier did not advance it, the
        // later outliers of the row would never match and would be subtracted unscaled.
        const DarkOutlier* o = outlier ? &*next++ : nullptr;
        const std::uint16_t v = out[c];
        if (v >= clips[c & 1]) continue;
        if (o == nullptr) {
          out[c] = clamp_sample(std::int64_t{v} + blacks[c & 1] - d[c]);
          continue;
        }
        const auto excess = static_cast<float>(std::int32_t{d[c]} - o->estimate);
        const float w = scale_for_excess(table, excess, master.threshold);
        // The estimate is removed in full and only the excess is scaled. With a dark of 2600, an
        // estimate of 600 and w = 0.5, a sample of 1800 keeps 1800 − (1000 + 600) = 200.
        const float kept = static_cast<float>(v) - (w * excess + static_cast<float>(o->estimate));
        // Black is added before the cut at 0, so a slightly negative rest survives as a value just
        // under black.
        out[c] = clamp_sample(std::int64_t{saturating_cast<std::int32_t>(std::round(kept))} +
                              blacks[c & 1]);
      }
    }
  });
}

float scale_for_excess(const DarkScaleTable& table, float excess, float threshold) noexcept {
  // An excess below half the threshold is subtracted in full. The empty test also guards the front
  // and back reads below.
  if (excess < threshold * 0.5f || table.empty()) return 1.0f;
  if (excess <= table.front().excess) return table.front().scale;
  if (excess >= table.back().excess) return table.back().scale;
  // x0 ≤ excess < x1, so the logarithm's denominator is not 0.
  const auto hi = std::upper_bound(table.begin(), table.end(), excess,
                                   [](float e, const DarkScale& s) { return e < s.excess; });
  // The excess lies strictly between the first and last entries, so hi is neither the beginning
  // nor the end and has an entry before it.
  const auto lo = hi - 1;
  // Interpolates along the logarithm of the excess. Between entries 100 at 0.5 and 400 at 0.9, an
  // excess of 200 is halfway and gives 0.7.
  return lo->scale + (hi->scale - lo->scale) * std::log(excess / lo->excess) /
                         std::log(hi->excess / lo->excess);
}

}  // namespace lumivane::raw
