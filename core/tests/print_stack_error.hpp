#pragma once
// Failures show a StackError's text, not its bytes. One definition for the
// test files a program compiles together.

#include <ostream>

#include "core/stack_records.hpp"

namespace lumivane::core {

inline void PrintTo(const StackError& e, std::ostream* os) { *os << e.text(); }

}  // namespace lumivane::core
