#pragma once
// The text of an operating-system error as the program shows it everywhere:
// the system's message, then " (os error N)". Inline, so that the video
// module, which links none of the program's libraries, says it the same way.

#include <string>
#include <system_error>

namespace lumivane {

/// "No such file or directory (os error 2)". Throws std::bad_alloc only;
/// any thread.
inline std::string os_error_text(int errnum) {
  return std::system_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace lumivane
