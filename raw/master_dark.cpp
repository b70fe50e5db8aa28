/*
 * Combines raw darks into one median frame and finds the photosites that stand out in it. The
 * first dark's probe fixes the sensor size, the core's median pulls frames through a loader, and
 * the result goes to analyze_master_dark. Two searches run there over the same samples: one
 * compares photosites with a level for their CFA cell, the other, on Bayer sensors alone, with an
 * estimate from same-colour neighbours. The outliers of the second are grouped by excess, thinned
 * and given a median per group. The size checks come first because the index arithmetic relies on
 * them.
 */
#include "raw/master_dark.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/hot_map.hpp"
#include "core/master_dark.hpp"
#include "core/neighbourhood.hpp"
#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "raw/mosaic.hpp"
#include "raw/probe.hpp"

namespace lumivane::raw {
namespace {

constexpr float kLevelFactor = 5.0f;
constexpr std::uint32_t kLevelFloor = 16;
// The residual spread is read from one photosite in this many.
constexpr std::uint64_t kSpreadStride = 31;
// The largest 16-bit value: hot_photosites compares with a strict greater-than, so no sample can
// pass this level.
constexpr std::uint16_t kNoCellLevel = 65535;

// The level above which a photosite of cell k is hot: the larger of median
// + 5 robust sigmas and median + 16.
std::uint16_t cell_level(std::span<const std::uint16_t> dark, std::uint64_t width,
                         std::uint64_t height, std::uint32_t k) {
  const std::uint64_t row0 = k / 2;
  const std::uint64_t col0 = k % 2;
  // A sensor one photosite high or wide lacks some cells; leaving here also keeps the unsigned
  // subtractions below from wrapping.
  if (height <= row0 || width <= col0) return kNoCellLevel;
  // Counts exactly what the loops visit, rounding odd sizes up: at width 5, column 0 gives (5 + 1)
  // / 2 = 3 photosites and column 1 gives (4 + 1) / 2 = 2.
  const std::uint64_t n = ((height - row0 + 1) / 2) * ((width - col0 + 1) / 2);
  const auto spread = core::median_spread(n, [&](auto add) {
    for (std::uint64_t r = row0; r < height; r += 2) {
      const std::uint16_t* row = dark.data() + r * width;
      for (std::uint64_t c = col0; c < width; c += 2) add(row[c]);
    }
  });
  return core::hot_level(spread, kLevelFactor, kLevelFloor);
}

std::vector<std::uint32_t> hot_photosites(std::span<const std::uint16_t> dark, std::uint64_t width,
                                          std::uint64_t height) {
  std::array<std::uint16_t, 4> levels{};
  for (std::uint32_t k = 0; k < 4; ++k) levels[k] = cell_level(dark, width, height, k);
  std::vector<std::uint32_t> hot;
  for (std::uint64_t r = 0; r < height; ++r) {
    const std::uint16_t* row = dark.data() + r * width;
    for (std::uint64_t c = 0; c < width; ++c) {
      if (row[c] > levels[cfa_cell(r, c)]) hot.push_back(static_cast<std::uint32_t>(r * width + c));
    }
  }
  return hot;
}

// max(2 × sigma, 32), sigma from the median residual of every 31st photosite.
float outlier_threshold(std::span<const std::uint16_t> dark, std::uint64_t width,
                        std::uint64_t height) {
  constexpr float kNoClip = std::numeric_limits<float>::max();
  std::vector<float> residuals;
  residuals.reserve(dark.size() / kSpreadStride + 1);
  // The odd stride alternates between even and odd columns along a row, so both contribute. An
  // empty dark never enters the loop, which keeps the division by width from seeing zero.
  for (std::uint64_t i = 0; i < dark.size(); i += kSpreadStride) {
    const auto e = neighbour_estimate(dark, width, height, i % width, i / width, kNoClip);
    if (!e) continue;
    residuals.push_back(std::fabs(static_cast<float>(dark[i]) - static_cast<float>(e->estimate)));
  }
  // Without a photosite two or more away from every border, as on sensors under 5 × 5, there is no
  // residual to take a median of.
  if (residuals.empty()) return kMinOutlierThreshold;
  return std::max(2.0f * core::robust_sigma(core::upper_median(residuals)), kMinOutlierThreshold);
}

// Every photosite at least half the threshold above its estimate, in index
// order: rows are searched in parallel, each into its own list.
std::vector<DarkOutlier> find_outliers(std::span<const std::uint16_t> dark, std::uint64_t width,
                                       std::uint64_t height, float threshold) {
  constexpr float kNoClip = std::numeric_limits<float>::max();
  const float half = threshold * 0.5f;
  // One list per row lets the threads append without a lock, and joining the lists by row gives
  // the same order however the rows were split.
  std::vector<std::vector<DarkOutlier>> rows(height);
  parallel_rows(height, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      const std::uint16_t* row = dark.data() + r * width;
      for (std::uint64_t c = 0; c < width; ++c) {
        const auto e = neighbour_estimate(dark, width, height, c, r, kNoClip);
        if (!e) continue;
        // Signed, as a photosite may lie below its estimate; half the threshold is at least 16, so
        // such a one is never listed.
        const auto excess = static_cast<float>(std::int32_t{row[c]} - e->estimate);
        if (excess >= half) {
          rows[r].push_back({static_cast<std::uint32_t>(r * width + c), e->estimate});
        }
      }
    }
  });
  std::size_t total = 0;
  for (const auto& row : rows) total += row.size();
  std::vector<DarkOutlier> outliers;
  outliers.reserve(total);
  for (const auto& row : rows) outliers.insert(outliers.end(), row.begin(), row.end());
  return outliers;
}

float excess_of(std::span<const std::uint16_t> dark, const DarkOutlier& o) noexcept {
  return static_cast<float>(std::int32_t{dark[o.index]} - o.estimate);
}

float median_excess(std::span<const std::uint16_t> dark, const std::vector<DarkOutlier>& bin) {
  // NaN marks an empty group, so that the medians keep the same positions as the groups.
  if (bin.empty()) return std::numeric_limits<float>::quiet_NaN();
  std::vector<float> excesses;
  excesses.reserve(bin.size());
  for (const DarkOutlier& o : bin) excesses.push_back(excess_of(dark, o));
  return core::upper_median(excesses);
}

}  // namespace

std::uint32_t outlier_bin(float excess, float threshold) noexcept {
  // The floor of 1 keeps the logarithm from going negative. With threshold 32, an excess of 16
  // gives ratio 1 and group 0, 20 gives 1.25 and group 1, and 32 gives 2 and group 4.
  const float ratio = std::max(excess / (threshold * 0.5f), 1.0f);
  // log2 in double is exact at the powers of two where the groups begin.
  const auto g = saturating_cast<std::uint32_t>(std::floor(4.0 * std::log2(double{ratio})));
  return std::min<std::uint32_t>(g, kOutlierBins - 1);
}

std::vector<DarkOutlier> thin_bin(std::vector<DarkOutlier> bin) {
  const std::size_t n = bin.size();
  // Rounded up so that the capacity is never exceeded: 10000 entries give step 3 and keep 3334.
  const std::size_t step = std::max<std::size_t>(1, (n + kBinCapacity - 1) / kBinCapacity);
  if (step == 1) return bin;
  std::size_t kept = 0;
  // Thins in place: the write position never passes the read position, and the survivors stay in
  // their order.
  for (std::size_t i = 0; i < n; i += step) bin[kept++] = bin[i];
  bin.resize(kept);
  return bin;
}

RawMasterDark analyze_master_dark(std::vector<std::uint16_t> dark, std::uint64_t width,
                                  std::uint64_t height, bool bayer) {
  std::uint64_t photosites = 0;
  invariant(!__builtin_mul_overflow(width, height, &photosites) && photosites == dark.size(),
            "master dark samples do not match the sensor size");
  // The highest index is one less than the count, so exactly 2^32 photosites still fit.
  invariant(photosites <= std::uint64_t{UINT32_MAX} + 1, "sensor too large for 32-bit indices");
  RawMasterDark master;
  master.width = width;
  master.height = height;
  master.hot = hot_photosites(dark, width, height);
  if (bayer) {
    master.threshold = outlier_threshold(dark, width, height);
    master.outliers = find_outliers(dark, width, height, master.threshold);
    master.bins.resize(kOutlierBins);
    for (const DarkOutlier& o : master.outliers) {
      master.bins[outlier_bin(excess_of(dark, o), master.threshold)].push_back(o);
    }
    master.bin_medians.reserve(kOutlierBins);
    // The medians describe the thinned groups, while the outlier list keeps every entry.
    for (auto& bin : master.bins) {
      bin = thin_bin(std::move(bin));
      master.bin_medians.push_back(median_excess(dark, bin));
    }
  }
  // Moved last, since every step above still reads the samples.
  master.dark = std::move(dark);
  return master;
}

Result<RawMasterDark, RawError> master_dark_from_files(std::span<const std::filesystem::path> darks,
                                                       const core::RunFlags& cancel,
                                                       std::uint64_t budget) {
  if (darks.empty()) return err(RawError::darks("no raw darks"));
  auto probe = probe_raw_mosaic(darks.front());
  if (!probe) return err(std::move(probe).error());
  const RawMosaicInfo sensor = *probe;
  // Checks each decoded frame against the probed size, because the median assumes equal frames. A
  // failure carries the dark's index and is wrapped as a Darks error below.
  const auto loader = [&](std::uint64_t i) -> Result<std::vector<std::uint16_t>, core::StackError> {
    auto raw = load_raw_mosaic(darks[i]);
    if (!raw) return err(core::StackError::dark_frame(i, raw.error().text()));
    if (raw->width != sensor.width || raw->height != sensor.height) {
      return err(core::StackError::dark_frame(
          i, "sensor " + std::to_string(raw->width) + "x" + std::to_string(raw->height) +
                 " does not match " + std::to_string(sensor.width) + "x" +
                 std::to_string(sensor.height)));
    }
    return std::vector<std::uint16_t>(raw->samples.begin(), raw->samples.end());
  };
  const std::uint64_t count = std::min<std::uint64_t>(darks.size(), kMaxRawDarks);
  auto master =
      core::median_master_dark(count, sensor.height, sensor.width, budget, cancel, loader);
  if (!master) return err(RawError::darks(master.error().text()));
  return analyze_master_dark(std::move(master).value(), sensor.width, sensor.height,
                             sensor.is_bayer);
}

}  // namespace lumivane::raw
