#pragma once
// The median master dark of a set of dark frames, in bands of whole rows so
// that memory stays near a budget however many darks there are.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/stack_records.hpp"
#include "core/support/function_ref.hpp"
#include "core/support/result.hpp"

namespace lumivane::core {

/// Hands over the samples of dark i (0 to count − 1), decoded and checked
/// against the caller's reference size, or its error. Borrowed for one call;
/// asked for the same dark once per band.
using DarkLoader = FunctionRef<Result<std::vector<std::uint16_t>, StackError>(std::uint64_t index)>;

/// How an image is cut into bands for a master dark.
struct DarkBands {
  std::uint64_t rows_per_band = 0;
  std::uint64_t bands = 0;
  bool operator==(const DarkBands&) const = default;
};

/// The rows whose samples of all darks fit into the budget, at least 16 and
/// at most the whole image, and how many bands of that height cover it.
DarkBands dark_bands(std::uint64_t count, std::uint64_t height, std::uint64_t row_length,
                     std::uint64_t budget) noexcept;

/// Whether the samples of all darks fit into the budget at once (0: no
/// bound), so that median_master_dark_at_once may hold them.
bool darks_fit_at_once(std::uint64_t count, std::uint64_t height, std::uint64_t row_length,
                       std::uint64_t budget) noexcept;

/// The per-sample median of darks 0 to count − 1 (the mean of the two middle
/// values, rounded down, for an even count), in the darks' own layout of
/// height rows of row_length samples. Fails with Empty for no darks,
/// Cancelled when the flag is set as a band begins, the loader's error
/// unchanged, or DarkFrame for a dark of the wrong length. The loader runs on
/// the calling thread, the band medians on the shared pool.
Result<std::vector<std::uint16_t>, StackError> median_master_dark(
    std::uint64_t count, std::uint64_t height, std::uint64_t row_length, std::uint64_t budget,
    const RunFlags& cancel, DarkLoader loader);

/// The compare-exchange pairs (i < j) of Batcher's odd-even merge sort of
/// `count` values: applied in order, each
/// putting the smaller of values i and j at i, they sort any values. The
/// master dark sorts a block of samples of every dark at once by them.
/// Exposed for the tests.
std::vector<std::pair<std::uint32_t, std::uint32_t>> sorting_network(std::uint64_t count);

/// The median of `n` values (at least 1) as the master dark takes it, the
/// plain way: sorted in place, the middle one, or the mean of the two middle
/// ones rounded down. What the medians by network must give. Exposed for
/// the tests.
std::uint16_t median_of(std::uint16_t* v, std::uint64_t n);

/// The same master dark of darks that all fit in memory at once: each dark
/// is loaded once, several side by side on the shared pool (so `loader` must
/// take calls from any thread at once), and kept until the medians are
/// taken. The same failures as median_master_dark; when several darks fail,
/// the lowest index's. A cancel is seen before each load.
Result<std::vector<std::uint16_t>, StackError> median_master_dark_at_once(std::uint64_t count,
                                                                          std::uint64_t height,
                                                                          std::uint64_t row_length,
                                                                          const RunFlags& cancel,
                                                                          DarkLoader loader);

}  // namespace lumivane::core
