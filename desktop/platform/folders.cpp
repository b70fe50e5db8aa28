/*
 * Lists through a duplicate, because closedir also closes the descriptor its stream owns.
 */
#include "desktop/platform/folders.hpp"

#include <unistd.h>

namespace lumivane::platform {

DirPtr open_listing(int dir_fd) noexcept {
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return nullptr;
  DirPtr listing(::fdopendir(listing_fd));
  // fdopendir takes ownership only when it succeeds.
  if (!listing) ::close(listing_fd);
  return listing;
}

}  // namespace lumivane::platform
