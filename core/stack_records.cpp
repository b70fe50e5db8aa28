/*
 * Builds the user-facing and diagnostic text for a stacking run's errors and skips, and supplies
 * the behaviour a frame source inherits when it overrides nothing. Each StackError factory here
 * fills only the members its kind needs, and text() later switches on that kind and reads the same
 * members, so a factory and its case must change together. Byte counts stay exact inside the error
 * and are rounded only when the text is built.
 */
#include "core/stack_records.hpp"

#include <iterator>
#include <string>

#include "core/support/debug_text.hpp"

namespace lumivane::core {
namespace {

std::string pair_text(Size s) {
  return "(" + std::to_string(s.width) + ", " + std::to_string(s.height) + ")";
}

// A byte count in the largest unit it reaches, in tenths; a need rounds up
// and a budget down, so a need just over the budget never reads as equal.
std::string bytes_text(std::uint64_t bytes, bool round_up) {
  static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  std::uint64_t scale = 1;
  // The unit is chosen by whole division, so 1023 stays in bytes and 1024 becomes 1.0 KiB. The
  // bound on unit stops at TiB, and larger counts just show more digits.
  while (unit + 1 < std::size(kUnits) && bytes / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  if (unit == 0) return std::to_string(bytes) + " bytes";
  // Ten times a large 64-bit count could wrap, hence 128 bits. For 2500 bytes, 25000 / 1024 gives
  // 24 tenths with a remainder: a need reads 2.5 KiB, a budget 2.4 KiB.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 10;
  auto tenths = static_cast<std::uint64_t>(scaled / scale);
  if (round_up && scaled % scale != 0) ++tenths;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[unit];
}

// Joins the lambdas into one overload set for std::visit; a SkipReason alternative that no lambda
// accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string skip_reason_text(const SkipReason& reason) {
  return std::visit(
      Overloaded{[](const DimensionMismatch& m) {
                   return "DimensionMismatch { expected: " + pair_text(m.expected) +
                          ", got: " + pair_text(m.got) + " }";
                 },
                 [](const LoadFailed& f) { return "LoadFailed(" + debug_quote(f.text) + ")"; }},
      reason);
}

// Relies on the variant's alternatives standing in the order of the enum's values: CometValues has
// index 1, as does Comet. Reordering either one alone would mislabel stacks without a compile
// error.
StackMode accumulator_mode(const Accumulator& acc) noexcept {
  return static_cast<StackMode>(acc.index());
}

StackError StackError::all_skipped(std::uint64_t frames) {
  StackError e(Kind::AllSkipped);
  e.number_ = frames;
  return e;
}

StackError StackError::dark_frame(std::uint64_t index, std::string message) {
  StackError e(Kind::DarkFrame);
  e.number_ = index;
  e.detail_ = std::move(message);
  return e;
}

StackError StackError::calibration_size(Size calibration, Size frame) {
  StackError e(Kind::CalibrationSize);
  e.calibration_ = calibration;
  e.frame_ = frame;
  return e;
}

std::string over_budget_text(Size frame, std::uint64_t needed, std::uint64_t budget) {
  return "frames of " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
         " need " + bytes_text(needed, true) + " of memory, more than the memory budget of " +
         bytes_text(budget, false);
}

StackError StackError::over_budget(Size frame, std::uint64_t needed, std::uint64_t budget) {
  StackError e(Kind::OverBudget);
  e.frame_ = frame;
  e.number_ = needed;
  e.budget_ = budget;
  return e;
}

std::string StackError::text() const {
  switch (kind_) {
    case Kind::Empty: return "nothing to stack: the frame source is empty";
    case Kind::ZeroReference: return "reference frame reports zero dimensions";
    case Kind::AllSkipped:
      return "all " + std::to_string(number_) + " frames were skipped, nothing was stacked";
    case Kind::Cancelled: return "cancelled before any frame was stacked";
    case Kind::DarkFrame: return "dark frame " + std::to_string(number_) + ": " + detail_;
    case Kind::CalibrationSize:
      return "calibration size " + pair_text(calibration_) + " does not match frame " +
             pair_text(frame_);
    case Kind::OverBudget: return over_budget_text(frame_, number_, budget_);
  }
  // Reached only if kind_ holds a value outside the enum, since every enumerator returns above.
  return {};
}

std::uint64_t FrameSource::load_bytes(std::uint64_t index) const {
  const ImageProbe& probe = info(index);
  return frame_bytes(probe.width, probe.height);
}

// Does not compare the sizes itself: the caller has already found that they differ. An unreadable
// frame, probed as zero, reports got: (0, 0).
SkipReason FrameSource::skip_unloaded(std::uint64_t index, Size reference) const {
  const ImageProbe& probe = info(index);
  return DimensionMismatch{reference, {probe.width, probe.height}};
}

std::uint64_t FrameSource::shared_bytes(std::uint32_t, Size) const { return 0; }

void FrameSource::plan_loaders(std::uint32_t) const {}

}  // namespace lumivane::core
