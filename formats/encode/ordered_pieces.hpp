#pragma once
// The pieces of one output file made side by side on the shared pool and
// written in file order as soon as they are ready, so that writing overlaps
// compressing instead of waiting for a whole wave of pieces.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/support/function_ref.hpp"

namespace lumivane::formats {

/// Pieces [0, count) are taken in increasing order by the workers of run();
/// each piece made is handed to `emit` in order, one at a time, by whichever
/// worker finished the piece that the next emission waited for. A failed
/// piece or a refused emission stops the run: nothing is taken or emitted
/// after it. Every piece is emitted at most once, never before the ones
/// before it.
class OrderedPieces {
 public:
  /// `emit(p)` uses piece p (writes it out); false stops the run. Only
  /// referred to: it must outlive the run.
  OrderedPieces(std::size_t count, FunctionRef<bool(std::size_t)> emit);

  /// Runs `worker` side by side on the shared pool, once per thread it may
  /// use, and returns when all have returned. A worker makes the pieces
  /// take() answers, reporting each to made().
  void run(FunctionRef<void()> worker);

  /// The next piece to make; nothing once all are taken or the run stopped.
  std::optional<std::size_t> take();

  /// Piece p is made (`ok`) or failed; emits what is ready in order.
  void made(std::size_t piece, bool ok);

  /// Whether every piece was made and emitted. After run().
  bool complete();

 private:
  FunctionRef<bool(std::size_t)> emit_;
  std::mutex mutex_;
  std::vector<std::uint8_t> ready_;  // 1 once made, per piece
  std::size_t taken_ = 0;
  std::size_t emitted_ = 0;
  bool emitting_ = false;  // a worker is emitting, outside the lock
  bool stopped_ = false;
};

}  // namespace lumivane::formats
