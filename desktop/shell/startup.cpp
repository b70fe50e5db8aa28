#include "desktop/shell/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/support/os_error.hpp"
#include "desktop/app/session_commands.hpp"
#include "desktop/jobs/timelapse_melt.hpp"
#include "desktop/platform/output_file.hpp"
#include "desktop/shell/app_config.hpp"

namespace lumivane::shell {
namespace {

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folders made here hold thumbnails of the user's photos: no one else
// may enter them (the mode the XDG base directories ask for).
constexpr mode_t kFolderMode = 0700;

// mkdir for one level; an existing directory counts as made.
Result<void, std::string> make_one(const std::string& path) {
  if (::mkdir(path.c_str(), kFolderMode) == 0) return Ok{};
  const int error = errno;
  if (error == EEXIST && is_directory(path)) return Ok{};
  return err(os_error_text(error));
}

}  // namespace

std::string process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

ShellOptions read_options(std::span<char* const> args, const EnvLookup& env) {
  ShellOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != nullptr && std::string_view(args[i]) == "--automation") {
      options.automation = true;
    }
  }
  options.test_hooks = env("LUMIVANE_TEST_HOOKS") == "1";
  options.devtools = env("LUMIVANE_DEVTOOLS") == "1";
  return options;
}

Result<std::string, std::string> thumbs_directory(const EnvLookup& env) {
  std::string cache = env("XDG_CACHE_HOME");
  if (cache.empty() || cache.front() != '/') {
    const std::string home = env("HOME");
    if (home.empty()) return err(std::string("unknown path"));
    cache = home + "/.cache";
  }
  return cache + "/" + std::string(kIdentifier) + "/thumbs";
}

// The whole path first; only when a parent is missing are the parents made,
// so the error is the one for the deepest step that failed.
Result<void, std::string> create_directories(const std::string& path) {
  std::string target = path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  if (target.empty() || target == "/") return Ok{};
  if (::mkdir(target.c_str(), kFolderMode) == 0) return Ok{};
  const int error = errno;
  if (error == EEXIST && is_directory(target)) return Ok{};
  if (error != ENOENT) return err(os_error_text(error));
  const std::size_t slash = target.rfind('/');
  if (slash == std::string::npos) return err(os_error_text(error));
  if (auto parent = create_directories(target.substr(0, slash)); !parent) return parent;
  return make_one(target);
}

void sweep_stale_temporaries() noexcept {
  jobs::sweep_melt_stores();
  app::sweep_session_leftovers();
}

std::string setup_failure_text(std::string_view error) {
  return "Failed to setup app: error encountered during setup hook: " + std::string(error);
}

long long milliseconds_since_start() {
  // Field 22 of /proc/self/stat: the start time in clock ticks since boot.
  std::ifstream stat_file("/proc/self/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return 0;
  const std::size_t end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(line.substr(end_of_name + 2));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return 0;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return now_ms - static_cast<long long>(start_ticks * 1000 / ticks_per_second);
}

void report_failure(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

void end_process(int code) {
  // No destructor runs after this: exports still writing lose their
  // temporaries here, and the files they would have replaced stay.
  platform::remove_pending_outputs();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace lumivane::shell
