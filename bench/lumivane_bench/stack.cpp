// lumivane-bench stack: scan → stack → export through the real command code
// (the dispatcher and its thread pool), timed per phase.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/lumivane_bench/common.hpp"
#include "bench/lumivane_bench/fill.hpp"
#include "bench/lumivane_bench/subcommands.hpp"
#include "desktop/jobs/dark_frames.hpp"

namespace lumivane::bench {
namespace {

using app::Json;
using app::JsonWriter;
using app::testing::AppHarness;

const std::string kUsage =
    std::string(
        "usage: lumivane-bench stack [--mode lighten|average|comet] [--tail N] [--reverse]\n"
        "                            [--export PATH --format jpeg|png|tiff|psd] [--depth 8|16]\n"
        "                            [--quality Q] [--self-hot] [--remove-sparks]\n") +
    kFillUsage +
    "                            [--memory-budget MIB] [--darks PATH...] PATH...\n"
    "PATHs are files or folders, scanned as the frame list scans them; --darks\n"
    "takes every following argument up to the next option as dark frames, scanned\n"
    "the same way. The comet tail spans every frame unless --tail is given; exports\n"
    "default to JPEG at quality 93, other formats to 16 bits. --memory-budget\n"
    "replaces the machine's default decode budget (a quarter of its memory).\n"
    "The fills run on the finished stack (the streak fill after an analysis of the\n"
    "frames), and an export then writes the filled result.\n";

constexpr std::uint64_t kScanChannel = 1;
constexpr std::uint64_t kStackChannel = 2;
constexpr std::uint64_t kDarkScanChannel = 3;

struct Options {
  std::string mode = "lighten";
  std::optional<std::uint32_t> tail;
  bool reverse = false;
  std::optional<std::string> export_path;
  std::string format = "jpeg";
  std::uint32_t depth = 16;
  std::uint32_t quality = 93;
  std::optional<std::uint32_t> budget_mib;
  bool self_hot = false;
  bool remove_sparks = false;
  std::vector<std::string> darks;
  std::vector<std::string> paths;
  FillOptions fill;
};

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

Result<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      o.paths.emplace_back(arg);
      continue;
    }
    auto fill_option = parse_fill_option(args, i, o.fill);
    if (!fill_option) return err(std::move(fill_option).error());
    if (*fill_option) continue;
    if (arg == "--reverse" || arg == "--self-hot" || arg == "--remove-sparks") {
      (arg == "--reverse" ? o.reverse : arg == "--self-hot" ? o.self_hot : o.remove_sparks) = true;
      continue;
    }
    if (arg == "--darks") {
      const std::size_t first = o.darks.size();
      while (i + 1 < args.size() && !args[i + 1].starts_with("--")) o.darks.emplace_back(args[++i]);
      if (o.darks.size() == first) return err(std::string("option --darks needs a value"));
      continue;
    }
    if (i + 1 == args.size()) return err("option " + std::string(arg) + " needs a value");
    const std::string_view value = args[++i];
    const std::string bad = "bad value for " + std::string(arg) + ": " + std::string(value);
    if (arg == "--mode") {
      if (!one_of(value, {"lighten", "average", "comet"})) return err(bad);
      o.mode = value;
    } else if (arg == "--format") {
      if (!one_of(value, {"jpeg", "png", "tiff", "psd"})) return err(bad);
      o.format = value;
    } else if (arg == "--export") {
      o.export_path = std::string(value);
    } else if (arg == "--tail" || arg == "--depth" || arg == "--quality" ||
               arg == "--memory-budget") {
      const auto number = parse_u32(value);
      if (!number) return err(bad);
      if (arg == "--tail") o.tail = *number;
      if (arg == "--depth") o.depth = *number;
      if (arg == "--quality") o.quality = *number;
      if (arg == "--memory-budget") o.budget_mib = *number;
    } else {
      return err("unknown option " + std::string(arg));
    }
  }
  if (o.paths.empty()) return err(std::string("no PATH given"));
  return o;
}

// When the calibration's "status" message and the message after it were seen.
struct CalibrationTiming {
  std::string phase;
  std::uint64_t count = 0;
  std::optional<Clock::time_point> began;
  std::optional<Clock::time_point> ended;
};

// The calibration phase: from its "status" message to the next message of
// the run, usually the first "progress" (so one light's decode and fold are
// inside), with the darks the run decoded.
void print_calibration(const CalibrationTiming& timing, std::uint64_t darks_decoded) {
  if (!timing.began || !timing.ended) return;
  JsonWriter out = phase_line("calibration", ms_between(*timing.began, *timing.ended));
  out.key("build")
      .string(timing.phase)
      .key("files")
      .u64(timing.count)
      .key("dark_decodes")
      .u64(darks_decoded)
      .end_object();
  print_line(std::move(out));
}

Result<std::uint32_t, std::string> run_stack_phase(AppHarness& app, const Options& o,
                                                   const std::vector<std::string>& frames,
                                                   const std::vector<std::string>& darks) {
  const std::uint64_t decoded_before = jobs::dark_frames_decoded();
  const auto start = Clock::now();
  auto job = call(app, "start_stack",
                  Json{{"paths", frames},
                       {"darks", darks},
                       {"selfHot", o.self_hot},
                       {"removeSparks", o.remove_sparks},
                       {"mode", mode_argument(o.mode, o.tail, o.reverse, frames.size())},
                       {"removeStreaks", false},
                       {"onEvent", app::testing::channel_arg(kStackChannel)}});
  if (!job) return err(std::move(job).error());
  CalibrationTiming timing;
  auto done =
      wait_for_end(app, kStackChannel, RunEnd{"done", "failed", "cancelled", "stack"},
                   [&](const Json& message, const std::string& type, Clock::time_point seen) {
                     const std::string phase = type == "status" ? message.value("phase", "") : "";
                     if (phase == "master_dark" || phase == "hot_map") {
                       timing.phase = phase;
                       timing.count = message.value("count", std::uint64_t{0});
                       timing.began = seen;
                     } else if (timing.began && !timing.ended) {
                       timing.ended = seen;
                     }
                   });
  print_calibration(timing, jobs::dark_frames_decoded() - decoded_before);
  if (!done) return err(std::move(done).error());
  JsonWriter out = phase_line("stack", ms_since(start));
  out.key("mode")
      .string(o.mode)
      .key("stacked")
      .u64(done->value("stacked", std::uint64_t{0}))
      .key("skipped")
      .u64(done->value("skipped", std::uint64_t{0}))
      .key("width")
      .u64(done->value("width", std::uint64_t{0}))
      .key("height")
      .u64(done->value("height", std::uint64_t{0}))
      .end_object();
  print_line(std::move(out));
  return job->get<std::uint32_t>();
}

Result<Ok, std::string> run_export(AppHarness& app, const Options& o, std::uint32_t job) {
  const Json format = o.format == "jpeg" ? Json{{"format", "jpeg"}, {"quality", o.quality}}
                                         : Json{{"format", o.format}, {"depth", o.depth}};
  const auto start = Clock::now();
  auto answer =
      call(app, "export_image", Json{{"job", job}, {"path", *o.export_path}, {"format", format}});
  if (!answer) return err(std::move(answer).error());
  JsonWriter out = phase_line("export", ms_since(start));
  out.key("format").string(o.format).key("path").string(*o.export_path).end_object();
  print_line(std::move(out));
  return Ok{};
}

Result<Ok, std::string> run(const Options& o) {
  AppHarness app(AppHarness::PoolKind::Threads);
  if (o.budget_mib) app.state().memory_budget = std::uint64_t{*o.budget_mib} << 20;
  auto scan = run_scan(app, o.paths, kScanChannel, "scan");
  if (!scan) return err(std::move(scan).error());
  std::vector<std::string> darks;
  if (!o.darks.empty()) {
    auto dark_scan = run_scan(app, o.darks, kDarkScanChannel, "scan_darks");
    if (!dark_scan) return err(std::move(dark_scan).error());
    darks = std::move(*dark_scan);
  }
  auto job = run_stack_phase(app, o, *scan, darks);
  if (!job) return err(std::move(job).error());
  if (o.fill.any()) {
    auto filled = run_fill_phase(app, o.fill, *job, *scan);
    if (!filled) return filled;
  }
  if (o.export_path) {
    auto exported = run_export(app, o, *job);
    if (!exported) return exported;
  }
  print_peak_memory();
  return Ok{};
}

}  // namespace

int run_stack(std::span<const std::string_view> args) {
  return run_subcommand("stack", kUsage.c_str(), parse_options(args), run);
}

}  // namespace lumivane::bench
