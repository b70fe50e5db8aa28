#pragma once
// The values a stacking run shares with its callers: options, flags,
// callbacks, dark brush sums, results, previews and errors.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/frame.hpp"
#include "core/support/result.hpp"

namespace lumivane::core {

/// A width and height in pixels.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

/// A point of a painted polyline in image pixels; x right, y down.
struct StrokePoint {
  float x = 0;
  float y = 0;
  bool operator==(const StrokePoint&) const = default;
};

/// One painted polyline in full-resolution pixel coordinates (dark brush strokes
/// and trail-brush strokes). No points or a radius ≤ 0 marks nothing.
struct Stroke {
  std::vector<StrokePoint> points;
  float radius = 0;
  bool operator==(const Stroke&) const = default;
};

/// The dark brush mask of a run with its per-pixel sums. Exists only when at least
/// one pixel is masked.
struct DarkBrushState {
  std::vector<std::uint32_t> pixels;  ///< y × width + x of each masked pixel, increasing
  std::vector<std::uint8_t> weights;  ///< 1..255 per masked pixel; 255 replaces fully
  std::vector<std::uint32_t> sums;    ///< R, G, B sums per masked pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames = 0;  ///< frames added to the sums
  bool operator==(const DarkBrushState&) const = default;
};

enum class StackMode : std::uint8_t { Lighten = 0, Comet = 1, Average = 2 };

struct StackOptions {
  StackMode mode = StackMode::Lighten;
  bool reverse = false;           ///< comet only: fold the last frame first
  std::uint32_t tail_frames = 0;  ///< comet tail in frames; 0 counts as 1
  /// Bytes the run's loaders and running sums may hold side by side; it
  /// sets how many loaders run at once. 0: no bound.
  std::uint64_t memory_budget = 0;
  /// Bytes one loader beside the running sums may never exceed: a frame
  /// that alone needs more is skipped, and a run none of whose frames fits
  /// is refused. 0: the budget.
  std::uint64_t memory_limit = 0;
};

/// The cancel flag of one run. Once set it stays set.
class RunFlags {
 public:
  void cancel() noexcept { cancel_.store(true, std::memory_order_relaxed); }
  bool is_cancelled() const noexcept { return cancel_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancel_{false};
};

struct DimensionMismatch {
  Size expected;  ///< the run's reference size
  Size got;       ///< the frame's size
  bool operator==(const DimensionMismatch&) const = default;
};

struct LoadFailed {
  std::string text;  ///< the load error, or "frame loader panicked"
  bool operator==(const LoadFailed&) const = default;
};

/// Why a frame of the source was not folded.
using SkipReason = std::variant<DimensionMismatch, LoadFailed>;

/// The diagnostic text sent to the front end unchanged:
/// DimensionMismatch { expected: (6000, 4000), got: (4000, 6000) } or
/// LoadFailed("…").
std::string skip_reason_text(const SkipReason& reason);

struct SkippedFrame {
  std::uint64_t index = 0;  ///< position in the frame source
  SkipReason reason;
  bool operator==(const SkippedFrame&) const = default;
};

/// Largest sample folded so far.
struct LightenValues {
  std::vector<std::uint16_t> values;
  bool operator==(const LightenValues&) const = default;
};
/// Decaying maximum on the 16-bit scale, not clamped while folding.
struct CometValues {
  std::vector<float> values;
  bool operator==(const CometValues&) const = default;
};
/// Sums of the folded samples and how many frames they hold (a stack
/// converted on resume counts as one).
struct AverageSums {
  std::vector<std::uint32_t> sums;
  std::uint32_t frames = 0;
  bool operator==(const AverageSums&) const = default;
};

/// The running stack of one mode, laid out like a frame's samples.
using Accumulator = std::variant<LightenValues, CometValues, AverageSums>;

StackMode accumulator_mode(const Accumulator& acc) noexcept;

/// The outcome of a run. Exists only when at least one frame was folded
/// (carried frames included); a cancelled result is a usable partial stack.
struct StackResult {
  std::vector<std::uint64_t> frames;  ///< source indices folded by this run, in fold order
  std::vector<SkippedFrame> skipped;  ///< this run's skips, in the order met
  std::optional<DarkBrushState> dark_brush;
  Accumulator accumulator;
  std::uint64_t frames_stacked = 0;  ///< including frames carried from a resumed result
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool cancelled = false;
};

/// A small 8-bit picture of a stack.
struct StackPreview {
  std::vector<std::uint8_t> rgb;
  std::uint64_t frames_stacked = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// "frames of 12000x12000 need 3.3 GiB of memory, more than the memory budget
/// of 2.0 GiB": work on frames of that size that cannot fit the budget.
std::string over_budget_text(Size frame, std::uint64_t needed, std::uint64_t budget);

/// The error of a stacking run and of the calibration steps.
class StackError {
 public:
  enum class Kind {
    Empty,
    ZeroReference,
    AllSkipped,
    Cancelled,
    DarkFrame,
    CalibrationSize,
    OverBudget
  };

  static StackError empty() { return StackError(Kind::Empty); }
  static StackError zero_reference() { return StackError(Kind::ZeroReference); }
  static StackError all_skipped(std::uint64_t frames);
  static StackError cancelled() { return StackError(Kind::Cancelled); }
  static StackError dark_frame(std::uint64_t index, std::string message);
  static StackError calibration_size(Size calibration, Size frame);
  /// Frames of `frame` need `needed` bytes with a single loader, more than `budget`.
  static StackError over_budget(Size frame, std::uint64_t needed, std::uint64_t budget);

  Kind kind() const noexcept { return kind_; }
  /// The number of frames (AllSkipped), the dark's index (DarkFrame) or the
  /// bytes needed (OverBudget).
  std::uint64_t number() const noexcept { return number_; }
  /// The memory budget (OverBudget).
  std::uint64_t budget() const noexcept { return budget_; }
  const std::string& detail() const noexcept { return detail_; }
  Size calibration() const noexcept { return calibration_; }
  Size frame() const noexcept { return frame_; }

  /// The fixed English text shown to the user.
  std::string text() const;

  bool operator==(const StackError&) const = default;

 private:
  explicit StackError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t number_ = 0;
  std::uint64_t budget_ = 0;
  std::string detail_;
  Size calibration_;
  Size frame_;
};

/// The engine's view of a numbered list of frames. len and info are called on
/// the thread that starts the run; load from several loader threads at once,
/// each index at most once per run.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  /// What is known of the frame without decoding; zero size means unreadable.
  virtual const ImageProbe& info(std::uint64_t index) const = 0;
  /// Decodes and prepares the frame, or answers a human-readable error.
  virtual Result<Frame, std::string> load(std::uint64_t index) const = 0;
  /// The most memory one load of the frame holds at once, the frame it
  /// answers included, beside what the loaders keep together (shared_bytes);
  /// the engine sizes its loaders' window by it. Called where info is. This
  /// default counts the probed frame alone.
  virtual std::uint64_t load_bytes(std::uint64_t index) const;
  /// What `loaders` loaders of a run of `reference`-sized frames keep
  /// together beside their loads (a cache they share), counted once for the
  /// run; frames of another size are never loaded. Called where info is.
  /// Default: nothing.
  virtual std::uint64_t shared_bytes(std::uint32_t loaders, Size reference) const;
  /// The skip of a frame whose probe reports another size than the run's
  /// `reference`; such a frame is never loaded. Called where info is. This
  /// default: DimensionMismatch with the probed size.
  virtual SkipReason skip_unloaded(std::uint64_t index, Size reference) const;
  /// Told, where info is called and before any load, how many loaders the
  /// run starts, so that what the source keeps for them together (a cache
  /// they share) grows no larger than shared_bytes counted. Default: nothing.
  virtual void plan_loaders(std::uint32_t loaders) const;
};

/// Progress callbacks, all on the thread that started the run, in fold order.
class StackObserver {
 public:
  virtual ~StackObserver() = default;
  /// After each fold; ms since the previous fold (the first: since setup).
  virtual void progress(std::uint64_t index, std::uint64_t total, std::uint32_t ms) = 0;
  /// After the first fold, then at most every 250 ms, and once at the end.
  virtual void preview(const StackPreview& preview) = 0;
  /// Once per frame that is not folded, before it is recorded.
  virtual void skip(std::uint64_t index, const SkipReason& reason) = 0;
};

/// Takes an 8-bit snapshot of the whole stack after every fold, on the
/// calling thread; answering false ends the run after this fold.
class StateSink {
 public:
  virtual ~StateSink() = default;
  virtual bool push(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                    std::uint64_t frames_stacked) = 0;
};

}  // namespace lumivane::core
