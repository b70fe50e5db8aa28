#pragma once
// Files the program writes for the user (exported images and videos) never
// replace what is at their path until they are whole: the bytes go to a
// temporary in the target's folder, which is synced and then renamed over
// the target. Where the file system allows, the temporary has no name until
// it is whole, so a killed program leaves nothing behind; elsewhere it has a
// private hidden name. A failed, stopped or abandoned export removes its
// temporary, so the file that was there before stays as it was. A target
// that is a symbolic link is written beside the file the link names, and
// the link stays.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"
#include "desktop/platform/temp_files.hpp"

namespace lumivane::platform {

/// A path the system would cut short at its first NUL byte.
inline constexpr std::string_view kPathHasNulText = "the path contains a NUL character";

/// Refuses a path that holds a NUL byte with kPathHasNulText. Any thread.
Result<void, std::string> check_path_text(const std::filesystem::path& path);

/// "not a regular file: {path}".
std::string not_regular_file_text(const std::filesystem::path& path);
/// "output is one of the inputs: {path}".
std::string output_is_input_text(const std::filesystem::path& path);
/// "already exists: {path}".
std::string already_exists_text(const std::filesystem::path& path);

/// Refuses an output before anything is opened: a path with a NUL byte, one
/// that exists and is not a
/// regular file (links followed), or that is one of the files of `inputs`
/// (the same device and inode, so another spelling or a hard link counts
/// too). A path that cannot be examined passes: creating the file reports
/// why. Stats the inputs only when the output exists. Blocking; any thread.
Result<void, std::string> check_output_path(
    const std::filesystem::path& target,
    std::initializer_list<std::span<const std::string>> inputs);

/// What may happen to a file that already has the target's name.
enum class ExistingFile : std::uint8_t { Replace, Keep };

/// One output being written. Owned by one thread at a time; dropping it
/// before commit removes the temporary.
class OutputFile {
 public:
  /// A new empty temporary in the folder of the file the target names
  /// (links followed): without a name (O_TMPFILE) where the file system
  /// has it, else with a random hidden name (O_EXCL, O_NOFOLLOW). It has
  /// the permissions of the file it will replace when there is one.
  /// Refuses a path with a NUL byte, an existing target that is not a
  /// regular file, and with Keep any existing target, before creating
  /// anything. Fails with those texts or the system's. Any thread.
  static Result<OutputFile, std::string> create(const std::filesystem::path& target,
                                                ExistingFile existing = ExistingFile::Replace);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  /// The temporary's descriptor, open for writing.
  int fd() const noexcept { return fd_.get(); }
  /// A second descriptor of the temporary, for a writer that closes its own
  /// stream while this one stays open to be synced and placed. Fails with
  /// the system's text.
  Result<UniqueFd, std::string> writer_fd() const;
  /// A name of the temporary for writers that open their file by name
  /// (for one without a name of its own, its descriptor's name in /proc).
  const std::filesystem::path& temp_path() const noexcept { return temp_; }
  const std::filesystem::path& target() const noexcept { return target_; }

  /// Syncs the temporary and renames it over the target (with Keep: only
  /// while nothing has the target's name); one without a name is first
  /// linked in beside it. On failure the temporary is
  /// removed and the target is left as it was. Spent afterwards either way.
  /// Fails with the system's text or already_exists_text. Blocking.
  Result<void, std::string> commit();

  /// Removes the temporary; does nothing once spent. Never fails.
  void discard() noexcept;

 private:
  OutputFile(UniqueFd fd, std::filesystem::path temp, std::filesystem::path target,
             ExistingFile existing, bool named)
      : fd_(std::move(fd)),
        temp_(std::move(temp)),
        target_(std::move(target)),
        existing_(existing),
        named_(named) {}

  int link_unnamed(std::vector<std::string>& pending_paths);

  UniqueFd fd_;
  std::filesystem::path temp_;  ///< empty once spent
  std::filesystem::path target_;
  ExistingFile existing_ = ExistingFile::Replace;
  bool named_ = true;  ///< the temporary has a name in the folder
};

/// All of `bytes` to `fd`. Fails with the system's text. Blocking; any thread.
Result<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes);

/// `bytes` as the whole file at `target`, through an OutputFile. Fails with
/// its texts or the system's text of a failed write. Blocking; any thread.
Result<void, std::string> write_output_file(const std::filesystem::path& target,
                                            std::span<const std::uint8_t> bytes);

/// Makes a write past the process's file-size limit fail with EFBIG, as
/// on a full disk, where the system would otherwise end the process with
/// SIGXFSZ. The program's start calls it before any thread starts.
void ignore_file_size_signal() noexcept;

/// Removes the named temporaries ".lumivane-{16 hex}.tmp" that a killed
/// program left in `folder`: regular files of this user, untouched for a
/// minute (no save still running owns them). Never fails; any thread.
void sweep_output_leftovers(const std::filesystem::path& folder) noexcept;

/// Removes the temporary of every output neither committed nor discarded and
/// refuses new ones: the exit path calls it just before the process ends,
/// which runs no destructor. Any thread; never fails.
void remove_pending_outputs() noexcept;

}  // namespace lumivane::platform
