/*
 * Builds error text from the number passed in, not the current errno.
 */
#include "core/support/os_error.hpp"

#include <system_error>

namespace lumivane {

std::string os_error_text(int errnum) {
  return std::system_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace lumivane
