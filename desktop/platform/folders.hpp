#pragma once
// Reading a folder's entries through a descriptor the caller already holds,
// so the folder that was checked is the one that is listed.

#include <dirent.h>

#include <memory>

namespace lumivane::platform {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

/// An open folder listing, closed when dropped.
using DirPtr = std::unique_ptr<DIR, DirCloser>;

/// A listing of the folder open as `dir_fd`, on a descriptor of its own:
/// `dir_fd` stays the caller's and stays open. Null when the listing cannot
/// be opened. Any thread.
DirPtr open_listing(int dir_fd) noexcept;

}  // namespace lumivane::platform
