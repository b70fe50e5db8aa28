// lumivane-bench thumbs: every file's thumbnail through the real cache and
// pool, once cold (built and stored) and once warm (from the cache).

#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/lumivane_bench/common.hpp"
#include "bench/lumivane_bench/subcommands.hpp"
#include "core/support/parallel.hpp"
#include "desktop/jobs/thumbs.hpp"

namespace lumivane::bench {
namespace {

namespace fs = std::filesystem;

// Times the thumbnails of the given files in two passes over one pool and one cache folder, so the
// second pass can find what the first stored. The passes fill two timing arrays indexed like the
// paths, which lets the printing pair a file's cold and warm numbers. A line with the totals
// follows the file lines. The passes must run one after the other, since the warm numbers mean
// nothing before the cold pass is complete.
constexpr const char* kThumbsUsage =
    "usage: lumivane-bench thumbs [--edge N] [--cache DIR] PATH...\n"
    "  --edge N     long side of the thumbnails, 64..16384 (320)\n"
    "  --cache DIR  the cache folder (a fresh temporary one, removed afterwards)\n";

struct Options {
  std::uint32_t edge = 320;
  std::string cache;
  std::vector<std::string> paths;
};

struct Timing {
  int status = 0;
  std::size_t bytes = 0;
  double ms = 0;
};

// Five digits at most, leading zeros included.
bool parse_edge(std::string_view text, std::uint32_t& edge) {
  const auto value = text.size() <= 5 ? parse_u32(text) : std::nullopt;
  // Both bounds are allowed: 64 and 16384 pass, 63 and 16385 don't. edge is written only after
  // this test, so a refused value leaves it unchanged.
  if (!value || *value < 64 || *value > 16384) return false;
  edge = *value;
  return true;
}

bool parse_options(std::span<const std::string_view> args, Options& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--edge") {
      // has_value is tested first, so ++i can't step past the last argument.
      if (!has_value || !parse_edge(args[++i], options.edge)) return false;
    } else if (arg == "--cache") {
      if (!has_value) return false;
      options.cache = std::string(args[++i]);
    } else if (arg.starts_with("--")) {
      return false;
    } else {
      (void)add_path_argument(arg, options.paths);
    }
  }
  return !options.paths.empty();
}

// Every file through the pool at once, as the grid asks for them; answers
// the wall time until the last one was answered.
double run_pass(jobs::ThumbPool& pool, const Options& options, std::vector<Timing>& timings) {
  // The tasks use these locals by reference, so the function may not return before the last task
  // has counted itself off.
  std::mutex mutex;
  std::condition_variable done;
  std::size_t left = options.paths.size();
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < options.paths.size(); ++i) {
    // i is captured by value because the loop moves on before the task runs.
    pool.spawn([&, i] {
      // The clock starts inside the task, so a file's time leaves out its wait in the pool's
      // queue.
      const Clock::time_point begun = Clock::now();
      const platform::SchemeAnswer response =
          jobs::serve_thumb(options.cache, options.paths[i], options.edge);
      // Each task writes only its own slot and needs no lock for it. The count taken under the
      // mutex afterwards makes the write visible to the waiting thread.
      timings[i] = Timing{response.status, response.body.size(), ms_since(begun)};
      // Held through the notify, so the waiter can't return and destroy the condition variable
      // while it is still in use.
      const std::lock_guard lock(mutex);
      if (--left == 0) done.notify_one();
    });
  }
  std::unique_lock lock(mutex);
  // The predicate also covers a last task that finished before the wait began.
  done.wait(lock, [&] { return left == 0; });
  return ms_since(start);
}

void print_file(const std::string& path, const Timing& cold, const Timing& warm) {
  app::JsonWriter w;
  // The printed status is the cold pass's; the warm pass shows by its time and size.
  w.begin_object().key("path").string(path).key("status").u64(
      static_cast<std::uint64_t>(cold.status));
  w.key("bytes").u64(cold.bytes).key("cold_ms").f32(static_cast<float>(cold.ms));
  w.key("warm_ms").f32(static_cast<float>(warm.ms)).key("warm_bytes").u64(warm.bytes);
  w.end_object();
  print_line(std::move(w));
}

}  // namespace

int run_thumbs(std::span<const std::string_view> args) {
  Options options;
  if (!parse_options(args, options)) {
    std::fputs(kThumbsUsage, stderr);
    return 2;
  }
  std::string temporary;
  if (options.cache.empty()) {
    // mkdtemp replaces the six X in place, so the string must be writable and holds the real
    // folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "lumivane-bench-thumbs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("lumivane-bench thumbs: temporary cache folder");
      return 1;
    }
    temporary = options.cache = pattern;
  }
  std::error_code ec;
  fs::create_directories(options.cache, ec);

  const std::size_t threads = jobs::thumb_pool_size(logical_processors());
  std::vector<Timing> cold(options.paths.size());
  std::vector<Timing> warm(options.paths.size());
  double cold_wall = 0;
  double warm_wall = 0;
  {
    jobs::ThumbPool pool(threads);
    cold_wall = run_pass(pool, options, cold);
    warm_wall = run_pass(pool, options, warm);
  }
  for (std::size_t i = 0; i < options.paths.size(); ++i) {
    print_file(options.paths[i], cold[i], warm[i]);
  }
  app::JsonWriter w;
  w.begin_object().key("files").u64(options.paths.size()).key("threads").u64(threads);
  w.key("edge").u64(options.edge).key("cold_wall_ms").f32(static_cast<float>(cold_wall));
  w.key("warm_wall_ms").f32(static_cast<float>(warm_wall));
  w.key("total_ms").f32(static_cast<float>(cold_wall + warm_wall)).end_object();
  print_line(std::move(w));

  // temporary is empty when --cache named a folder, so a cache the user chose is kept.
  if (!temporary.empty()) fs::remove_all(temporary, ec);
  return 0;
}

}  // namespace lumivane::bench
