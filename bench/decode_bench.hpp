#pragma once
// What the file-decoding benchmarks share: the picture size (small on a dry
// run), the megapixel rate, and timing an outside tool on the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace lumivane::bench {

inline bool dry_run() { return std::getenv("LUMIVANE_BENCH_DRY_RUN") != nullptr; }
inline std::uint32_t bench_width() { return dry_run() ? 600 : 6000; }
inline std::uint32_t bench_height() { return dry_run() ? 400 : 4000; }

inline void set_pixels(benchmark::State& state) {
  const double pixels = double(bench_width()) * bench_height();
  state.counters["MP/s"] = benchmark::Counter(
      pixels * 1e-6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Runs the tool args[0] once per iteration, its standard output sent to
// /dev/null if asked; a missing or failing tool skips the benchmark.
inline void run_tool(benchmark::State& state, std::vector<std::string> args, bool discard_stdout) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (discard_stdout) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string missing = args[0] + " is not available";
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(missing.c_str());
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  set_pixels(state);
}

// The djpeg tool decoding `file`, output discarded.
inline void run_djpeg(benchmark::State& state, const std::filesystem::path& file) {
  run_tool(state, {"djpeg", "-outfile", "/dev/null", file.string()}, false);
}

// A benchmark binary's main: runs the benchmarks, then removes the test file
// the process made (`file` makes it when no benchmark did).
inline int run_benchmarks(int argc, char** argv, const std::filesystem::path& (*file)()) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove(file(), ec);
  return 0;
}

}  // namespace lumivane::bench
