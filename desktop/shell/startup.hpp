#pragma once
// Start-up pieces that need no window: the command line and switches, the
// thumbnail cache directory, the fixed failure texts, and the way the
// process ends.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/support/result.hpp"

namespace lumivane::shell {

/// Every fatal start-up failure ends the process with this code.
inline constexpr int kStartupFailure = 101;

struct ShellOptions {
  bool automation = false;  ///< --automation: driven by WebDriver
  bool test_hooks = false;  ///< LUMIVANE_TEST_HOOKS=1: the test-only commands exist
  bool devtools = false;    ///< LUMIVANE_DEVTOOLS=1: the web inspector may open
};

/// Reads an environment variable; empty when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

/// The environment of this process.
std::string process_env(std::string_view name);

/// The switches from the arguments (program name first) and the environment.
/// Unknown arguments are left to the toolkit. Throws std::bad_alloc only.
ShellOptions read_options(std::span<char* const> args, const EnvLookup& env);

/// $XDG_CACHE_HOME (when absolute), else $HOME/.cache, joined with the
/// identifier and "thumbs". Fails with "unknown path" when neither is set.
/// Throws std::bad_alloc only; any thread.
Result<std::string, std::string> thumbs_directory(const EnvLookup& env);

/// Creates `path` and any missing parents, each with mode 0700; an existing
/// directory is success and keeps its mode. Fails with the system's text, " (os error N)". Any
/// thread.
Result<void, std::string> create_directories(const std::string& path);

/// Removes the time-lapse melt stores that an earlier run which ended
/// abruptly left in this user's private temporary directory, and the
/// leftovers of its saves in the session folder. Never fails.
void sweep_stale_temporaries() noexcept;

/// "Failed to setup app: error encountered during setup hook: {error}".
std::string setup_failure_text(std::string_view error);

/// The line written when the window system cannot be reached.
inline constexpr std::string_view kNoDisplayText =
    "failed to run the application: cannot open the display";

/// Milliseconds since the process was started (0 when the system cannot
/// tell); for the start-up log line. Any thread.
long long milliseconds_since_start();

/// Writes `line` and a newline to standard error.
void report_failure(std::string_view line);

/// Removes the temporaries of unfinished exports, flushes standard output
/// and error, then ends the process at once with `code`: no static
/// destructors run while jobs may still work.
[[noreturn]] void end_process(int code);

}  // namespace lumivane::shell
