#include "desktop/platform/temp_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/support/os_error.hpp"

namespace lumivane::platform {
namespace {

// Names already taken are skipped; after this many the directory is not
// ours to fill.
constexpr int kNameAttempts = 16;

std::filesystem::path absolute_or_empty(const std::string& value) {
  if (value.empty() || value.front() != '/') return {};
  return value;
}

// Creates the file only if nothing has its name, and removes the name at
// once; answers 0 or the errno of the failed step.
int open_unlinked(const std::filesystem::path& path, UniqueFd& out) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  // Should the name stay (the unlink failing), the start-up sweep takes it.
  if (::unlink(path.c_str()) != 0) return errno;
  out = std::move(fd);
  return 0;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::filesystem::path private_temp_location(const EnvLookup& env, unsigned uid) {
  std::filesystem::path base = absolute_or_empty(env("XDG_RUNTIME_DIR"));
  if (base.empty()) base = absolute_or_empty(env("TMPDIR"));
  if (base.empty()) base = "/tmp";
  return base / ("lumivane-" + std::to_string(uid));
}

Result<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error_text(errno));
  // Checked through a descriptor of the directory itself, so nothing can be
  // swapped in between the check and the repair; a link is refused (ENOTDIR).
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return err(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return err(os_error_text(errno));
  if (info.st_uid != ::geteuid()) return err(dir.string() + " is not a private directory");
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return err(os_error_text(errno));
  return Ok{};
}

Result<std::filesystem::path, std::string> private_temp_dir() {
  const auto env = [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string() : std::string(value);
  };
  std::filesystem::path dir = private_temp_location(env, ::geteuid());
  if (auto made = ensure_private_dir(dir); !made) return err(std::move(made).error());
  return dir;
}

Result<UniqueFd, std::string> create_unlinked_file(const std::filesystem::path& dir,
                                                   std::string_view name) {
  UniqueFd fd;
  if (const int error = open_unlinked(dir / std::string(name), fd); error != 0)
    return err(os_error_text(error));
  return fd;
}

Result<UniqueFd, std::string> create_unnamed_file(const std::filesystem::path& dir,
                                                  const std::function<std::string()>& next_name) {
  // O_EXCL keeps the file from ever being linked into the directory.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (fd) return fd;
  // Kernels and file systems without O_TMPFILE answer one of these.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return err(os_error_text(errno));
  int error = 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    error = open_unlinked(dir / next_name(), fd);
    if (error != EEXIST) break;
  }
  if (error != 0) return err(os_error_text(error));
  return fd;
}

}  // namespace lumivane::platform
