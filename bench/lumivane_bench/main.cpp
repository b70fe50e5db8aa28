// lumivane-bench: the real job code on real files, without a window, timed
// per phase. A developer tool, not part of the program.

#include <cstdio>
#include <string_view>
#include <vector>

#include "bench/lumivane_bench/subcommands.hpp"
#include "desktop/platform/memory.hpp"
#include "desktop/platform/output_file.hpp"

namespace {

constexpr const char* kUsage =
    "usage: lumivane-bench analyze [options] PATH...\n"
    "       lumivane-bench stack [options] PATH...\n"
    "       lumivane-bench quality [options]\n"
    "       lumivane-bench thumbs [options] PATH...\n"
    "       lumivane-bench timelapse [options] --out PATH PATH...\n";

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  lumivane::platform::ignore_file_size_signal();
  // As the program sets them: the figures are the app's.
  lumivane::platform::keep_freed_heap_memory();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string_view command = args.front();
  const std::span<const std::string_view> rest(args.data() + 1, args.size() - 1);
  if (command == "analyze") return lumivane::bench::run_analyze(rest);
  if (command == "quality") return lumivane::bench::run_quality(rest);
  if (command == "stack") return lumivane::bench::run_stack(rest);
  if (command == "thumbs") return lumivane::bench::run_thumbs(rest);
  if (command == "timelapse") return lumivane::bench::run_timelapse(rest);
  std::fputs(kUsage, stderr);
  return 2;
}
