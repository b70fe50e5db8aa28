#pragma once
// Broken invariants: programming errors with fixed messages. They are thrown,
// not returned, and caught only at loader threads, job boundaries and the raw
// decoder guard, which turn them into their texts.

#include <stdexcept>
#include <string>

namespace lumivane {

class InvariantError : public std::logic_error {
 public:
  explicit InvariantError(const std::string& message) : std::logic_error(message) {}
};

/// Throws InvariantError(message) when `condition` is false.
inline void invariant(bool condition, const char* message) {
  if (!condition) throw InvariantError(message);
}

}  // namespace lumivane
