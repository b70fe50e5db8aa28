#pragma once
// The arithmetic of a stack: the per-mode fold kernels, the 8-bit state for a
// state sink, and the conversions of a stack into images.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/stack_records.hpp"
#include "core/support/fresh_samples.hpp"

namespace lumivane::core {

/// The comet decay factor: 0.1 raised to 1 / max(tail_frames, 1), in float.
float comet_decay(std::uint32_t tail_frames) noexcept;

/// a ← max(a, x) per sample. Rows of row_len samples run on the shared pool;
/// only the rows both buffers hold are touched.
void fold_lighten(std::span<std::uint16_t> acc, std::span<const std::uint16_t> frame,
                  std::size_t row_len);
/// a ← max(a − x, 0) × decay + x in float, without fused multiply-add.
void fold_comet(std::span<float> acc, std::span<const std::uint16_t> frame, std::size_t row_len,
                float decay);
/// s ← s + x, wrapping. The caller counts the frame.
void fold_average(std::span<std::uint32_t> sums, std::span<const std::uint16_t> frame,
                  std::size_t row_len);

/// Clears `out` and fills it with the 8-bit state of the whole accumulator
/// (high bytes; the average's truncated mean). Reuses out's capacity.
void snapshot_rgb8(const Accumulator& acc, std::vector<std::uint8_t>& out);

/// The rounded mean (s + m/2) / m with m = max(frames, 1), per value.
std::vector<std::uint16_t> average_to_u16(std::span<const std::uint32_t> sums,
                                          std::uint32_t frames);

/// The running stack as the engine holds it during a run.
struct RunningStack {
  const Accumulator* accumulator = nullptr;  ///< null before the first fold
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frames_stacked = 0;
  const DarkBrushState* dark_brush = nullptr;
};

/// A sampled preview of at most 1600 pixels on the long side. Throws
/// InvariantError "preview is requested after the first fold" without an
/// accumulator.
StackPreview render_live_preview(const RunningStack& stack);

/// One 65536-entry table per channel (a look's lut16 tables).
using ChannelTables = std::array<std::span<const std::uint16_t>, 3>;

/// The rows of a result's full 16-bit image, dark brush means blended in, each
/// sample then mapped through its channel's table when tables are given:
/// rendered a band at a time, for an encoder that takes the image in pieces
/// without a whole copy of it. Keeps a reference to the result and copies of
/// the table spans; the result and the tables must outlive it. Throws
/// InvariantError for tables shorter than 65536 entries, an accumulator that
/// is not of height whole rows of pixels, or an inconsistent dark brush state.
class ResultRows {
 public:
  ResultRows(const StackResult& result, const ChannelTables* tables);

  /// Rows (at least 1) and samples per row of the image.
  std::size_t rows() const noexcept { return rows_; }
  std::size_t row_samples() const noexcept { return row_len_; }

  /// Rows [y0, y1) into `out`, which holds (y1 − y0) × row_samples()
  /// samples (else InvariantError). Any thread, concurrently.
  void render(std::size_t y0, std::size_t y1, std::span<std::uint16_t> out) const;

 private:
  const StackResult* result_;
  std::array<std::span<const std::uint16_t>, 3> tables_{};
  bool mapped_ = false;
  bool dark_brush_ = false;
  std::size_t rows_ = 1;
  std::size_t row_len_ = 0;
};

/// The full 16-bit image of a result, as ResultRows renders it. One pass on
/// the shared pool.
FreshSamples16 result_to_rgb16(const StackResult& result, const ChannelTables* tables = nullptr);

/// A sampled 8-bit preview of a result with long side at most `long_side`
/// (≥ 1), optionally mapped through per-channel tables.
StackPreview render_result_preview(const StackResult& result, std::uint32_t long_side,
                                   const ChannelTables* tables = nullptr);

}  // namespace lumivane::core
