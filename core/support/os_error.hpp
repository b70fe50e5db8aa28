#pragma once
// The text of an operating-system error as the program shows it everywhere:
// the system's message, then " (os error N)".

#include <string>

namespace lumivane {

/// "No such file or directory (os error 2)". Throws std::bad_alloc only;
/// any thread.
std::string os_error_text(int errnum);

}  // namespace lumivane
