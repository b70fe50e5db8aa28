#include "core/stack_records.hpp"

#include <string>

#include "core/support/debug_text.hpp"

namespace lumivane::core {
namespace {

std::string pair_text(Size s) {
  return "(" + std::to_string(s.width) + ", " + std::to_string(s.height) + ")";
}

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
  }
  return {};
}

}  // namespace lumivane::core
