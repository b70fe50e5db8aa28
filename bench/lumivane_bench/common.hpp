#pragma once
// What the subcommands of lumivane-bench share: option numbers, timing, the
// JSON lines they print, calls through the harness and the exit status.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/trails.hpp"
#include "core/support/result.hpp"
#include "desktop/app/json_read.hpp"
#include "desktop/app/json_writer.hpp"
#include "desktop/app/testing/harness.hpp"

namespace lumivane::bench {

using Clock = std::chrono::steady_clock;

/// Adds a file name given as an argument to `paths`. The commands take
/// their paths as JSON text, which holds only UTF-8: a name that is not
/// gets an error line (its bytes escaped) and is left out. Answers whether
/// it was added.
bool add_path_argument(std::string_view name, std::vector<std::string>& paths);

/// File names given as arguments, and how many of them were left out for
/// not being UTF-8: the scan counts those among its errors, so its line
/// agrees with the error lines printed.
struct PathArguments {
  std::vector<std::string> names;
  std::uint64_t left_out = 0;

  void add(std::string_view name) {
    if (!add_path_argument(name, names)) ++left_out;
  }
};

/// A whole decimal number, or nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text);

/// Exactly three comma-separated numbers, the trail knobs D,S,P; false
/// leaves `knobs` as it was.
bool parse_knobs(std::string_view text, core::TrailKnobs& knobs);

double ms_between(Clock::time_point from, Clock::time_point to);
double ms_since(Clock::time_point start);

/// An open object with "phase" and "ms"; the caller adds fields and closes it.
app::JsonWriter phase_line(const char* phase, double ms);
void print_line(app::JsonWriter&& out);

/// The answer of one call, or its rejection text.
Result<app::Json, std::string> call(app::testing::AppHarness& app, std::string_view name,
                                    const app::Json& args);

/// The readable frames of a scan, in answer order; prints the phase line,
/// whose errors count the names left out before the scan as well.
Result<std::vector<std::string>, std::string> run_scan(app::testing::AppHarness& app,
                                                       const PathArguments& paths,
                                                       std::uint64_t channel, const char* phase);

/// The "mode" argument of a stack; the comet tail spans every frame unless given.
app::Json mode_argument(const std::string& mode, std::optional<std::uint32_t> tail, bool reverse,
                        std::size_t frames);

void print_peak_memory();

/// The processor time of the whole process so far, every thread counted.
struct CpuTime {
  double user_ms = 0;
  double sys_ms = 0;
};
CpuTime cpu_time();

/// Starts a new peak of the process's resident memory (Linux: the high-water
/// mark is reset to the current use); false where that cannot be done.
bool reset_peak_memory();
/// The peak resident memory since the last reset, or since the start; 0 when
/// it cannot be read.
std::uint64_t peak_memory_kib();

/// The message types that end a run on its channel, and the name its errors carry.
struct RunEnd {
  std::string_view done, failed, cancelled, name;
};

/// Every message of a run as it is seen: the message, its type, and when. The
/// channel is polled every millisecond, so that moment is that late at most.
using MessageNote =
    std::function<void(const app::Json& message, const std::string& type, Clock::time_point seen)>;

/// Waits for the run's last message: its done message, or the error of a
/// failed or cancelled run.
Result<app::Json, std::string> wait_for_end(app::testing::AppHarness& app, std::uint64_t channel,
                                            const RunEnd& end, const MessageNote& note);

/// Parses the options and runs: exit status 2 for bad options (with the
/// usage), 1 for a failed run, 0 otherwise.
template <typename Options>
int run_subcommand(const char* name, const char* usage, const Result<Options, std::string>& options,
                   Result<Ok, std::string> (*run)(const Options&)) {
  if (!options) {
    std::fprintf(stderr, "lumivane-bench %s: %s\n%s", name, options.error().c_str(), usage);
    return 2;
  }
  try {
    const auto outcome = run(*options);
    if (!outcome) {
      std::fprintf(stderr, "%s\n", outcome.error().c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    // A malformed answer or message is a fault of the code under test.
    std::fprintf(stderr, "lumivane-bench %s: %s\n", name, e.what());
    return 1;
  }
  return 0;
}

}  // namespace lumivane::bench
