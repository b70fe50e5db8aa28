#pragma once
// Where work meets its caller (a job's thread, a pool's loop, a command's
// answer, a callback from the window), an exception must not end the process
// and must not vanish either: it is written to standard error with the
// place's name, and the place then gives its usual answer for a failure.

#include <exception>
#include <string_view>
#include <utility>

namespace lumivane::platform {

/// The text an exception without one stands for.
inline constexpr const char* kUnknownException = "unknown exception";

/// Writes "lumivane: <boundary>: <what>" as one line to standard error.
/// Allocates nothing and never fails; any thread.
void log_boundary_failure(std::string_view boundary, std::string_view what) noexcept;

/// Runs body(). An exception that leaves it is logged under `boundary`, and
/// on_failure(what), called with the exception's text, gives the answer
/// instead. What on_failure throws goes on to the caller.
template <class Body, class OnFailure>
auto guard_boundary(std::string_view boundary, Body&& body, OnFailure&& on_failure)
    -> decltype(std::forward<Body>(body)()) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    log_boundary_failure(boundary, e.what());
    return std::forward<OnFailure>(on_failure)(e.what());
  } catch (...) {
    log_boundary_failure(boundary, kUnknownException);
    return std::forward<OnFailure>(on_failure)(kUnknownException);
  }
}

/// The same for a place whose failure has nothing to answer beyond the log.
template <class Body>
void guard_boundary(std::string_view boundary, Body&& body) noexcept {
  guard_boundary(boundary, std::forward<Body>(body), [](const char*) {});
}

}  // namespace lumivane::platform
