#include "core/master_dark.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/neighbourhood.hpp"
#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::core {
namespace {

constexpr std::uint64_t kMinBandRows = 16;

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  invariant(!__builtin_mul_overflow(a, b, &p), "master dark size overflows");
  return p;
}

// Samples the medians take at a time from each dark: a fixed length, so the
// network's loops over them vectorise.
constexpr std::size_t kMedianBlock = 256;

// Sorts the columns of `count` rows of kMedianBlock samples by the network.
void sort_columns(std::uint16_t* rows,
                  std::span<const std::pair<std::uint32_t, std::uint32_t>> network) {
  for (const auto& [i, j] : network) {
    std::uint16_t* a = rows + std::size_t{i} * kMedianBlock;
    std::uint16_t* b = rows + std::size_t{j} * kMedianBlock;
    for (std::size_t s = 0; s < kMedianBlock; ++s) {
      const std::uint16_t lo = std::min(a[s], b[s]);
      const std::uint16_t hi = std::max(a[s], b[s]);
      a[s] = lo;
      b[s] = hi;
    }
  }
}

// The medians of `samples` samples: darks[i] is where dark i's first one
// starts, and the samples run on contiguously in each. Each block of samples
// is copied out of the darks before its medians are written, so `out` may be
// one of the darks. Every sample is computed on its own, so the pool's split
// cannot change it; the values are median_of's.
void median_rows(std::span<const std::uint16_t* const> darks, std::uint64_t samples,
                 std::uint16_t* out) {
  const std::uint64_t count = darks.size();
  const auto network = sorting_network(count);
  const std::uint64_t blocks = samples / kMedianBlock + (samples % kMedianBlock != 0 ? 1 : 0);
  parallel_rows(blocks, [&](std::size_t first, std::size_t last) {
    std::vector<std::uint16_t> rows(count * kMedianBlock, 0);
    for (std::size_t b = first; b < last; ++b) {
      const std::uint64_t at = b * kMedianBlock;
      const std::uint64_t len = std::min<std::uint64_t>(kMedianBlock, samples - at);
      for (std::uint64_t i = 0; i < count; ++i) {
        std::copy_n(darks[i] + at, len, rows.data() + i * kMedianBlock);
      }
      sort_columns(rows.data(), network);
      const std::uint16_t* upper = rows.data() + count / 2 * kMedianBlock;
      if (count % 2 == 1) {
        std::copy_n(upper, len, out + at);
        continue;
      }
      // Summed in 32 bits: 65535 + 65535 must not wrap.
      const std::uint16_t* lower = upper - kMedianBlock;
      for (std::uint64_t s = 0; s < len; ++s) {
        out[at + s] = static_cast<std::uint16_t>((std::uint32_t{lower[s]} + upper[s]) / 2);
      }
    }
  });
}

// A dark of the wrong length.
StackError wrong_length(std::uint64_t index, std::uint64_t size, std::uint64_t samples) {
  return StackError::dark_frame(index, "buffer holds " + std::to_string(size) +
                                           " values, expected " + std::to_string(samples));
}

}  // namespace

DarkBands dark_bands(std::uint64_t count, std::uint64_t height, std::uint64_t row_length,
                     std::uint64_t budget) noexcept {
  std::uint64_t per_row = 0;
  if (__builtin_mul_overflow(count, row_length, &per_row) ||
      __builtin_mul_overflow(per_row, std::uint64_t{2}, &per_row)) {
    per_row = std::numeric_limits<std::uint64_t>::max();
  }
  const std::uint64_t fit = budget / std::max<std::uint64_t>(per_row, 1);
  const std::uint64_t rows = std::min(height, std::max(kMinBandRows, fit));
  const std::uint64_t bands = rows == 0 ? 0 : height / rows + (height % rows != 0 ? 1 : 0);
  return {rows, bands};
}

Result<std::vector<std::uint16_t>, StackError> median_master_dark(
    std::uint64_t count, std::uint64_t height, std::uint64_t row_length, std::uint64_t budget,
    const RunFlags& cancel, DarkLoader loader) {
  if (count == 0) return err(StackError::empty());
  const std::uint64_t samples = checked_product(height, row_length);
  const DarkBands bands = dark_bands(count, height, row_length, budget);
  const std::uint64_t band_len = bands.rows_per_band * row_length;
  std::vector<std::uint16_t> master(samples, 0);
  // One buffer for all darks' bands, allocated at the first band and reused:
  // the budget bounds it, and it is never rebuilt per band or per dark.
  std::vector<std::uint16_t> band;
  std::vector<const std::uint16_t*> starts(count);
  for (std::uint64_t t = 0; t < height; t += bands.rows_per_band) {
    if (cancel.is_cancelled()) return err(StackError::cancelled());
    const std::uint64_t rows = std::min(bands.rows_per_band, height - t);
    if (band.empty()) band.resize(checked_product(count, band_len));
    for (std::uint64_t i = 0; i < count; ++i) {
      auto dark = loader(i);
      if (!dark.ok()) return err(std::move(dark).error());
      if (dark->size() != samples) return err(wrong_length(i, dark->size(), samples));
      std::copy_n(dark->data() + t * row_length, rows * row_length, band.data() + i * band_len);
    }
    for (std::uint64_t i = 0; i < count; ++i) starts[i] = band.data() + i * band_len;
    median_rows(starts, rows * row_length, master.data() + t * row_length);
  }
  return master;
}

bool darks_fit_at_once(std::uint64_t count, std::uint64_t height, std::uint64_t row_length,
                       std::uint64_t budget) noexcept {
  if (budget == 0) return true;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, height, &bytes) ||
      __builtin_mul_overflow(bytes, row_length, &bytes) ||
      __builtin_mul_overflow(bytes, std::uint64_t{2}, &bytes)) {
    return false;
  }
  return bytes <= budget;
}

Result<std::vector<std::uint16_t>, StackError> median_master_dark_at_once(std::uint64_t count,
                                                                          std::uint64_t height,
                                                                          std::uint64_t row_length,
                                                                          const RunFlags& cancel,
                                                                          DarkLoader loader) {
  if (count == 0) return err(StackError::empty());
  const std::uint64_t samples = checked_product(height, row_length);
  if (cancel.is_cancelled()) return err(StackError::cancelled());
  // Each dark in its own buffer, as its loader hands it over: nothing is
  // copied, and every dark is decoded once.
  std::vector<std::optional<Result<std::vector<std::uint16_t>, StackError>>> darks(count);
  std::optional<StackError> failed;
  ordered_pipeline(
      count, count,
      [&](std::size_t i) {
        if (cancel.is_cancelled()) {
          darks[i].emplace(err(StackError::cancelled()));
        } else {
          darks[i].emplace(loader(i));
        }
      },
      [&](std::size_t i) {
        Result<std::vector<std::uint16_t>, StackError>& dark = *darks[i];
        if (!dark.ok()) {
          failed = std::move(dark).error();
        } else if (dark->size() != samples) {
          failed = wrong_length(i, dark->size(), samples);
        }
        return !failed;
      });
  if (failed) return err(std::move(*failed));
  std::vector<const std::uint16_t*> starts(count);
  for (std::uint64_t i = 0; i < count; ++i) starts[i] = (*darks[i])->data();
  // The medians go into dark 0's own buffer, read before it is written: the
  // master takes no memory of its own.
  std::vector<std::uint16_t> master = std::move(*darks[0]).value();
  median_rows(starts, samples, master.data());
  return master;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> sorting_network(std::uint64_t count) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  invariant(count <= std::numeric_limits<std::uint32_t>::max() / 2, "too many values to sort");
  const auto n = static_cast<std::uint32_t>(count);
  for (std::uint32_t p = 1; p < n; p *= 2) {
    for (std::uint32_t k = p; k >= 1; k /= 2) {
      for (std::uint32_t j = k % p; j + k < n; j += 2 * k) {
        for (std::uint32_t i = 0; i < std::min(k, n - j - k); ++i) {
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) pairs.emplace_back(i + j, i + j + k);
        }
      }
    }
  }
  return pairs;
}

std::uint16_t median_of(std::uint16_t* v, std::uint64_t n) {
  sort_small(v, n);
  if (n % 2 == 1) return v[n / 2];
  // Summed in 32 bits: 65535 + 65535 must not wrap.
  return static_cast<std::uint16_t>((std::uint32_t{v[n / 2 - 1]} + v[n / 2]) / 2);
}

}  // namespace lumivane::core
