#include "desktop/platform/output_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "core/support/os_error.hpp"
#include "desktop/platform/folders.hpp"

namespace lumivane::platform {
namespace {

// Names already taken are skipped; after this many the folder is not ours to fill.
constexpr int kNameAttempts = 16;
// Links are followed this far, as the system does when it opens a path.
constexpr int kLinkHops = 40;
// A leftover this old can belong to no save still running.
constexpr std::time_t kLeftoverAgeSeconds = 60;
constexpr std::string_view kTempPrefix = ".lumivane-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempHexDigits = 16;
constexpr const char* kClosingText = "the program is closing";

// The temporaries of outputs in progress, for the exit path. Creating,
// placing and removing a temporary all happen under the lock, so the exit
// path never misses one and never races a rename.
struct PendingOutputs {
  std::mutex mutex;
  std::vector<std::string> paths;
  bool closing = false;
};

PendingOutputs& pending() {
  static PendingOutputs outputs;
  return outputs;
}

void forget(std::vector<std::string>& paths, const std::string& path) noexcept {
  const auto it = std::find(paths.begin(), paths.end(), path);
  if (it != paths.end()) paths.erase(it);
}

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
    return bits;
  }
  // Without the kernel's randomness the name is only unlikely; O_EXCL still
  // keeps it from ever taking another file.
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ull + counter.fetch_add(1) +
         static_cast<std::uint64_t>(::getpid());
}

// Hidden from file listings, and not to be guessed before it exists.
std::string temp_name() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kTempPrefix);
  std::uint64_t bits = random_bits();
  for (std::size_t i = 0; i < kTempHexDigits; ++i, bits >>= 4) name.push_back(kHex[bits & 15]);
  return name + std::string(kTempSuffix);
}

bool is_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempHexDigits + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view hex = name.substr(kTempPrefix.size(), kTempHexDigits);
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// The path a write through `target` lands on: a symbolic link (a chain of
// them, a dangling one too) is followed to the file it names, so that the
// rename replaces that file and the link stays.
Result<std::filesystem::path, std::string> through_links(const std::filesystem::path& target) {
  std::filesystem::path resolved = target;
  for (int hop = 0; hop < kLinkHops; ++hop) {
    struct stat info {};
    if (::lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return resolved;
    std::error_code error;
    std::filesystem::path next = std::filesystem::read_symlink(resolved, error);
    if (error) return err(os_error_text(error.value()));
    resolved = next.is_absolute() ? next : resolved.parent_path() / next;
  }
  return err(os_error_text(ELOOP));
}

// The name a file without one can be opened or linked by while its
// descriptor is open.
std::filesystem::path descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A file in `folder` that has no name until it is linked in: only where the
// file system makes one and the descriptor can be named for the link.
UniqueFd open_unnamed(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (fd && ::access(descriptor_path(fd.get()).c_str(), F_OK) != 0) return UniqueFd();
  return fd;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Renames `from` to `to`; with Keep only while `to` has no file. Answers 0
// or the errno of the failed step.
int place(const std::filesystem::path& from, const std::filesystem::path& to,
          ExistingFile existing) {
  if (existing == ExistingFile::Replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link is refused just the same
  // when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  (void)::unlink(from.c_str());
  return 0;
}

// The rename lasts only once the folder is synced; some file systems
// cannot sync a folder, which costs nothing but that.
void sync_folder(const std::filesystem::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

std::string not_regular_file_text(const std::filesystem::path& path) {
  return "not a regular file: " + path.string();
}

std::string output_is_input_text(const std::filesystem::path& path) {
  return "output is one of the inputs: " + path.string();
}

std::string already_exists_text(const std::filesystem::path& path) {
  return "already exists: " + path.string();
}

Result<void, std::string> check_path_text(const std::filesystem::path& path) {
  if (has_nul(path)) return err(std::string(kPathHasNulText));
  return Ok{};
}

Result<void, std::string> check_output_path(
    const std::filesystem::path& target,
    std::initializer_list<std::span<const std::string>> inputs) {
  if (auto text = check_path_text(target); !text) return text;
  struct stat out {};
  if (::stat(target.c_str(), &out) != 0) return Ok{};
  if (!S_ISREG(out.st_mode)) return err(not_regular_file_text(target));
  for (const std::span<const std::string> list : inputs) {
    for (const std::string& input : list) {
      struct stat in {};
      if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        return err(output_is_input_text(target));
      }
    }
  }
  return Ok{};
}

Result<OutputFile, std::string> OutputFile::create(const std::filesystem::path& asked,
                                                   ExistingFile existing) {
  if (auto text = check_path_text(asked); !text) return err(std::move(text).error());
  auto resolved = through_links(asked);
  if (!resolved) return err(std::move(resolved).error());
  const std::filesystem::path& target = *resolved;
  struct stat info {};
  const bool exists = ::stat(target.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) return err(not_regular_file_text(asked));
  struct stat link {};
  if (existing == ExistingFile::Keep &&
      (::lstat(asked.c_str(), &link) == 0 || ::lstat(target.c_str(), &link) == 0)) {
    return err(already_exists_text(asked));
  }
  // A file the user may not write stays refused, as writing it in place was.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return err(os_error_text(errno));
  }

  const std::filesystem::path folder = folder_of(target);
  PendingOutputs& outputs = pending();
  const std::lock_guard lock(outputs.mutex);
  if (outputs.closing) return err(std::string(kClosingText));
  // Without a name nothing is left in the folder however the process ends.
  UniqueFd fd = open_unnamed(folder);
  std::filesystem::path temp;
  const bool named = !fd;
  int error = 0;
  for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
    temp = folder / temp_name();
    fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    error = fd ? 0 : errno;
    if (error != EEXIST) break;
  }
  if (!fd) return err(os_error_text(error));
  // The replaced file's permissions, not the umask's: a private file stays private.
  if (exists) (void)::fchmod(fd.get(), info.st_mode & 0777);
  if (named) {
    outputs.paths.push_back(temp.native());
  } else {
    temp = descriptor_path(fd.get());
  }
  return OutputFile(std::move(fd), std::move(temp), target, existing, named);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      temp_(std::exchange(other.temp_, {})),
      target_(std::move(other.target_)),
      existing_(other.existing_),
      named_(other.named_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    temp_ = std::exchange(other.temp_, {});
    target_ = std::move(other.target_);
    existing_ = other.existing_;
    named_ = other.named_;
  }
  return *this;
}

Result<UniqueFd, std::string> OutputFile::writer_fd() const {
  UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return err(os_error_text(errno));
  return fd;
}

// Gives the file without a name one: the target itself with Keep (a link
// is refused when the name is taken), else a private name beside it that
// is renamed over the target at once. Under the lock of the pending
// outputs, so the exit path sees the name while it exists. Answers 0 or
// the errno of the failed step.
int OutputFile::link_unnamed(std::vector<std::string>& pending_paths) {
  const std::filesystem::path source = descriptor_path(fd_.get());
  if (existing_ == ExistingFile::Keep) {
    return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0
               ? 0
               : errno;
  }
  const std::filesystem::path folder = folder_of(target_);
  int error = 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::filesystem::path name = folder / temp_name();
    error = ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0
                ? 0
                : errno;
    if (error == EEXIST) continue;
    if (error != 0) return error;
    pending_paths.push_back(name.native());
    error = place(name, target_, existing_);
    if (error != 0) (void)::unlink(name.c_str());
    forget(pending_paths, name.native());
    return error;
  }
  return error;
}

Result<void, std::string> OutputFile::commit() {
  if (temp_.empty()) return err(os_error_text(EBADF));
  // Synced before the rename, so a crash leaves the old file or the whole new one.
  if (::fsync(fd_.get()) != 0 || (named_ && ::close(fd_.release()) != 0)) {
    const int error = errno;
    discard();
    return err(os_error_text(error));
  }
  PendingOutputs& outputs = pending();
  int error = 0;
  {
    const std::lock_guard lock(outputs.mutex);
    // The exit path has removed the temporary already.
    if (outputs.closing) {
      temp_.clear();
      fd_ = UniqueFd();
      return err(std::string(kClosingText));
    }
    if (named_) {
      error = place(temp_, target_, existing_);
      if (error != 0) (void)::unlink(temp_.c_str());
      forget(outputs.paths, temp_.native());
    } else {
      error = link_unnamed(outputs.paths);
    }
    temp_.clear();
  }
  // Synced already: what close could still report has reached the disk.
  fd_ = UniqueFd();
  if (error == EEXIST && existing_ == ExistingFile::Keep) return err(already_exists_text(target_));
  if (error != 0) return err(os_error_text(error));
  sync_folder(folder_of(target_));
  return Ok{};
}

void OutputFile::discard() noexcept {
  if (temp_.empty()) return;
  fd_ = UniqueFd();
  if (!named_) {
    temp_.clear();
    return;
  }
  PendingOutputs& outputs = pending();
  const std::lock_guard lock(outputs.mutex);
  if (!outputs.closing) {
    (void)::unlink(temp_.c_str());
    forget(outputs.paths, temp_.native());
  }
  temp_.clear();
}

Result<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return err(os_error_text(errno));
    if (written == 0) return err(os_error_text(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return Ok{};
}

Result<void, std::string> write_output_file(const std::filesystem::path& target,
                                            std::span<const std::uint8_t> bytes) {
  auto out = OutputFile::create(target);
  if (!out) return err(std::move(out).error());
  if (auto written = write_all(out->fd(), bytes); !written) return written;
  return out->commit();
}

void ignore_file_size_signal() noexcept { (void)std::signal(SIGXFSZ, SIG_IGN); }

void sweep_output_leftovers(const std::filesystem::path& folder) noexcept {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  const DirPtr listing = open_listing(fd.get());
  if (!listing) return;
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_temp_name(entry->d_name)) continue;
    struct stat info {};
    // Only our own files: never a folder, a link's target or another user's file, and none
    // that a save running now may still rename.
    if (::fstatat(fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (now - info.st_mtime < kLeftoverAgeSeconds) continue;
    (void)::unlinkat(fd.get(), entry->d_name, 0);
  }
}

void remove_pending_outputs() noexcept {
  PendingOutputs& outputs = pending();
  const std::lock_guard lock(outputs.mutex);
  for (const std::string& path : outputs.paths) (void)::unlink(path.c_str());
  outputs.paths.clear();
  outputs.closing = true;
}

}  // namespace lumivane::platform
