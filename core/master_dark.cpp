#include "core/master_dark.hpp"

#include <algorithm>
#include <limits>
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

std::uint16_t median_of(std::uint16_t* v, std::uint64_t n) {
  sort_small(v, n);
  if (n % 2 == 1) return v[n / 2];
  // Summed in 32 bits: 65535 + 65535 must not wrap.
  return static_cast<std::uint16_t>((std::uint32_t{v[n / 2 - 1]} + v[n / 2]) / 2);
}

// The darks' band buffers, each band_len samples apart; one task per row.
// Every row is computed on its own, so the pool's split cannot change it.
void median_band(const std::vector<std::uint16_t>& band, std::uint64_t count,
                 std::uint64_t band_len, std::uint64_t rows, std::uint64_t row_length,
                 std::uint16_t* out) {
  const std::uint16_t* const darks = band.data();
  parallel_rows(rows, [&](std::size_t first, std::size_t last) {
    std::vector<std::uint16_t> scratch(count);
    for (std::size_t r = first; r < last; ++r) {
      const std::uint64_t row = r * row_length;
      for (std::uint64_t p = 0; p < row_length; ++p) {
        for (std::uint64_t i = 0; i < count; ++i) scratch[i] = darks[i * band_len + row + p];
        out[row + p] = median_of(scratch.data(), count);
      }
    }
  });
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
  for (std::uint64_t t = 0; t < height; t += bands.rows_per_band) {
    if (cancel.is_cancelled()) return err(StackError::cancelled());
    const std::uint64_t rows = std::min(bands.rows_per_band, height - t);
    if (band.empty()) band.resize(checked_product(count, band_len));
    for (std::uint64_t i = 0; i < count; ++i) {
      auto dark = loader(i);
      if (!dark.ok()) return err(std::move(dark).error());
      if (dark->size() != samples) {
        return err(StackError::dark_frame(i, "buffer holds " + std::to_string(dark->size()) +
                                                 " values, expected " + std::to_string(samples)));
      }
      std::copy_n(dark->data() + t * row_length, rows * row_length, band.data() + i * band_len);
    }
    median_band(band, count, band_len, rows, row_length, master.data() + t * row_length);
  }
  return master;
}

}  // namespace lumivane::core
