#pragma once
// Files the program writes for the user (exported images and videos) never
// replace what is at their path until they are whole: the bytes go to a
// temporary sibling with a private name, which is synced and then renamed
// over the target. A failed, stopped or abandoned export removes its
// temporary, so the file that was there before stays as it was.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>

#include "core/support/result.hpp"
#include "desktop/platform/temp_files.hpp"

namespace lumivane::platform {

/// "not a regular file: {path}".
std::string not_regular_file_text(const std::filesystem::path& path);
/// "output is one of the inputs: {path}".
std::string output_is_input_text(const std::filesystem::path& path);
/// "already exists: {path}".
std::string already_exists_text(const std::filesystem::path& path);

/// Refuses an output before anything is opened: one that exists and is not a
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
  /// A new empty temporary in the target's folder (O_EXCL, O_NOFOLLOW, a
  /// random hidden name), with the permissions of the file it will replace
  /// when there is one. Refuses an existing target that is not a regular
  /// file, and with Keep any existing target, before creating anything.
  /// Fails with those texts or the system's. Any thread.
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
  /// The temporary's name, for writers that open their file by name.
  const std::filesystem::path& temp_path() const noexcept { return temp_; }
  const std::filesystem::path& target() const noexcept { return target_; }

  /// Syncs the temporary and renames it over the target (with Keep: only
  /// while nothing has the target's name). On failure the temporary is
  /// removed and the target is left as it was. Spent afterwards either way.
  /// Fails with the system's text or already_exists_text. Blocking.
  Result<void, std::string> commit();

  /// Removes the temporary; does nothing once spent. Never fails.
  void discard() noexcept;

 private:
  OutputFile(UniqueFd fd, std::filesystem::path temp, std::filesystem::path target,
             ExistingFile existing)
      : fd_(std::move(fd)),
        temp_(std::move(temp)),
        target_(std::move(target)),
        existing_(existing) {}

  UniqueFd fd_;
  std::filesystem::path temp_;  ///< empty once spent
  std::filesystem::path target_;
  ExistingFile existing_ = ExistingFile::Replace;
};

/// `bytes` as the whole file at `target`, through an OutputFile. Fails with
/// its texts or the system's text of a failed write. Blocking; any thread.
Result<void, std::string> write_output_file(const std::filesystem::path& target,
                                            std::span<const std::uint8_t> bytes);

/// Removes the temporary of every output neither committed nor discarded and
/// refuses new ones: the exit path calls it just before the process ends,
/// which runs no destructor. Any thread; never fails.
void remove_pending_outputs() noexcept;

}  // namespace lumivane::platform
