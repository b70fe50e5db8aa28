#include "desktop/platform/boundary.hpp"

#include <climits>
#include <cstdio>

namespace lumivane::platform {
namespace {

int printable_length(std::string_view text) noexcept {
  return text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
}

}  // namespace

// One fprintf: stderr is unbuffered and locked per call, so lines from
// several threads do not interleave, and nothing is allocated for them.
void log_boundary_failure(std::string_view boundary, std::string_view what) noexcept {
  std::fprintf(stderr, "lumivane: %.*s: %.*s\n", printable_length(boundary), boundary.data(),
               printable_length(what), what.data());
}

}  // namespace lumivane::platform
