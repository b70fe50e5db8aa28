#pragma once
// Temporary files that no other user can see, replace or plant: a private
// directory per user, and files in it that have no name on disk, so nothing
// is left behind when the process ends, however it ends.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/support/result.hpp"

namespace lumivane::platform {

/// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  /// Hands the descriptor over; this one is empty afterwards.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

/// Reads an environment variable; empty when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

/// Where the private directory goes: "lumivane-{uid}" below $XDG_RUNTIME_DIR,
/// else below $TMPDIR, else below "/tmp"; a variable that is not an
/// absolute path counts as unset. Creates nothing. Any thread.
std::filesystem::path private_temp_location(const EnvLookup& env, unsigned uid);

/// Makes sure `dir` is a directory that only this user can enter: created
/// with mode 0700 when missing; an existing one must be a real directory
/// (not a link) owned by this user, and loses any group or other permission.
/// Fails with the system's text, or "{dir} is not a private directory" when
/// it belongs to someone else. Any thread.
Result<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

/// private_temp_location of this process and user, made sure of as above.
/// Any thread.
Result<std::filesystem::path, std::string> private_temp_dir();

/// A new read-write file in `dir` (which should be private) with mode 0600
/// and no name: O_TMPFILE where the file system has it; elsewhere created
/// under a name from `next_name` with O_EXCL and O_NOFOLLOW (a taken name
/// gets another) and unlinked at once. The file goes away with its last
/// descriptor. Fails with the system's text. Any thread.
Result<UniqueFd, std::string> create_unnamed_file(const std::filesystem::path& dir,
                                                  const std::function<std::string()>& next_name);

/// The named half of create_unnamed_file: `dir`/`name` created with O_EXCL and
/// O_NOFOLLOW, mode 0600, and unlinked before it is handed back. Fails with
/// the system's text (EEXIST when anything, a link included, has the name).
/// Any thread.
Result<UniqueFd, std::string> create_unlinked_file(const std::filesystem::path& dir,
                                                   std::string_view name);

}  // namespace lumivane::platform
