/*
 * Links each thread's live scopes into a stack, whose top alone is asked.
 */
#include "raw/cancel.hpp"

#include <utility>

namespace lumivane::raw {
namespace {

thread_local const CancelScope* innermost = nullptr;

}  // namespace

CancelScope::CancelScope(FunctionRef<bool()> cancelled) noexcept
    : cancelled_(cancelled), outer_(std::exchange(innermost, this)) {}

// Scopes must end innermost first, on the thread that made them.
CancelScope::~CancelScope() { innermost = outer_; }

bool cancel_requested() { return innermost != nullptr && innermost->cancelled_(); }

}  // namespace lumivane::raw
