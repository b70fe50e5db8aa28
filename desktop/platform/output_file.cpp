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
#include <mutex>
#include <utility>
#include <vector>

#include "core/support/os_error.hpp"

namespace lumivane::platform {
namespace {

// Names already taken are skipped; after this many the folder is not ours to fill.
constexpr int kNameAttempts = 16;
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
  std::string name = ".lumivane-";
  std::uint64_t bits = random_bits();
  for (int i = 0; i < 16; ++i, bits >>= 4) name.push_back(kHex[bits & 15]);
  return name + ".tmp";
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

Result<void, std::string> check_output_path(
    const std::filesystem::path& target,
    std::initializer_list<std::span<const std::string>> inputs) {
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

Result<OutputFile, std::string> OutputFile::create(const std::filesystem::path& target,
                                                   ExistingFile existing) {
  struct stat info {};
  const bool exists = ::stat(target.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) return err(not_regular_file_text(target));
  struct stat link {};
  if (existing == ExistingFile::Keep && ::lstat(target.c_str(), &link) == 0) {
    return err(already_exists_text(target));
  }
  // A file the user may not write stays refused, as writing it in place was.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return err(os_error_text(errno));
  }

  const std::filesystem::path folder = folder_of(target);
  PendingOutputs& outputs = pending();
  const std::lock_guard lock(outputs.mutex);
  if (outputs.closing) return err(std::string(kClosingText));
  std::filesystem::path temp;
  UniqueFd fd;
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
  outputs.paths.push_back(temp.native());
  return OutputFile(std::move(fd), std::move(temp), target, existing);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      temp_(std::exchange(other.temp_, {})),
      target_(std::move(other.target_)),
      existing_(other.existing_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    temp_ = std::exchange(other.temp_, {});
    target_ = std::move(other.target_);
    existing_ = other.existing_;
  }
  return *this;
}

Result<UniqueFd, std::string> OutputFile::writer_fd() const {
  UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return err(os_error_text(errno));
  return fd;
}

Result<void, std::string> OutputFile::commit() {
  if (temp_.empty()) return err(os_error_text(EBADF));
  // Synced before the rename, so a crash leaves the old file or the whole new one.
  if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0) {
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
      return err(std::string(kClosingText));
    }
    error = place(temp_, target_, existing_);
    if (error != 0) (void)::unlink(temp_.c_str());
    forget(outputs.paths, temp_.native());
    temp_.clear();
  }
  if (error == EEXIST && existing_ == ExistingFile::Keep) return err(already_exists_text(target_));
  if (error != 0) return err(os_error_text(error));
  sync_folder(folder_of(target_));
  return Ok{};
}

void OutputFile::discard() noexcept {
  if (temp_.empty()) return;
  fd_ = UniqueFd();
  PendingOutputs& outputs = pending();
  const std::lock_guard lock(outputs.mutex);
  if (!outputs.closing) {
    (void)::unlink(temp_.c_str());
    forget(outputs.paths, temp_.native());
  }
  temp_.clear();
}

Result<void, std::string> write_output_file(const std::filesystem::path& target,
                                            std::span<const std::uint8_t> bytes) {
  auto out = OutputFile::create(target);
  if (!out) return err(std::move(out).error());
  while (!bytes.empty()) {
    const ssize_t written = ::write(out->fd(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return err(os_error_text(errno));
    if (written == 0) return err(os_error_text(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return out->commit();
}

void remove_pending_outputs() noexcept {
  PendingOutputs& outputs = pending();
  const std::lock_guard lock(outputs.mutex);
  for (const std::string& path : outputs.paths) (void)::unlink(path.c_str());
  outputs.paths.clear();
  outputs.closing = true;
}

}  // namespace lumivane::platform
