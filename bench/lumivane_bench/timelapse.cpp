// lumivane-bench timelapse: scan → time-lapse export through the real command
// code (the dispatcher and its thread pool), timed per phase.

#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/lumivane_bench/subcommands.hpp"
#include "core/support/result.hpp"
#include "desktop/app/json_read.hpp"
#include "desktop/app/json_writer.hpp"
#include "desktop/app/testing/harness.hpp"

namespace lumivane::bench {
namespace {

using app::Json;
using app::JsonWriter;
using app::testing::AppHarness;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: lumivane-bench timelapse [--cumulative] [--melt] [--mode lighten|average|comet]\n"
    "                                [--tail N] [--fps N] [--max-edge N] [--bitrate KBPS]\n"
    "                                --out PATH PATH...\n"
    "PATHs are files or folders, scanned as the frame list scans them, in the scan's\n"
    "order. Without --cumulative every photo is one video frame; --melt plays the\n"
    "cumulative states back newest first. Defaults: 30 fps, long side 1920, 12000\n"
    "kbit/s, lighten; the comet tail spans every frame unless --tail is given.\n";

constexpr std::uint64_t kScanChannel = 1;
constexpr std::uint64_t kVideoChannel = 2;

struct Options {
  bool cumulative = false;
  bool melt = false;
  std::string mode = "lighten";
  std::optional<std::uint32_t> tail;
  std::uint32_t fps = 30;
  std::uint32_t max_edge = 1920;
  std::uint32_t bitrate = 12000;
  std::string out;
  std::vector<std::string> paths;
};

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      o.paths.emplace_back(arg);
      continue;
    }
    if (arg == "--cumulative" || arg == "--melt") {
      (arg == "--melt" ? o.melt : o.cumulative) = true;
      continue;
    }
    if (i + 1 == args.size()) return err("option " + std::string(arg) + " needs a value");
    const std::string_view value = args[++i];
    const std::string bad = "bad value for " + std::string(arg) + ": " + std::string(value);
    if (arg == "--mode") {
      if (value != "lighten" && value != "average" && value != "comet") return err(bad);
      o.mode = value;
    } else if (arg == "--out") {
      o.out = value;
    } else if (arg == "--tail" || arg == "--fps" || arg == "--max-edge" || arg == "--bitrate") {
      const auto number = parse_u32(value);
      if (!number) return err(bad);
      if (arg == "--tail") o.tail = *number;
      if (arg == "--fps") o.fps = *number;
      if (arg == "--max-edge") o.max_edge = *number;
      if (arg == "--bitrate") o.bitrate = *number;
    } else {
      return err("unknown option " + std::string(arg));
    }
  }
  if (o.out.empty()) return err(std::string("no --out PATH given"));
  if (o.paths.empty()) return err(std::string("no PATH given"));
  if (o.melt && !o.cumulative) return err(std::string("--melt needs --cumulative"));
  return o;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void print_line(JsonWriter&& out) { std::puts(std::move(out).take().text.c_str()); }

JsonWriter phase_line(const char* phase, double ms) {
  JsonWriter out;
  out.begin_object().key("phase").string(phase).key("ms").f32(static_cast<float>(ms));
  return out;
}

Result<Json, std::string> call(AppHarness& app, std::string_view name, const Json& args) {
  const platform::Reply reply = app.invoke(name, args.dump());
  if (!reply.ok) return err(std::string(name) + ": " + reply.body);
  return Json::parse(reply.body);
}

Result<std::vector<std::string>, std::string> run_scan(AppHarness& app,
                                                       const std::vector<std::string>& paths) {
  const auto start = Clock::now();
  auto rows = call(app, "scan_paths",
                   Json{{"paths", paths}, {"onEvent", app::testing::channel_arg(kScanChannel)}});
  if (!rows) return err(std::move(rows).error());
  std::vector<std::string> frames;
  std::uint64_t errors = 0;
  for (const Json& row : *rows) {
    if (row.value("status", "") == "ok") {
      frames.push_back(row.at("path").get<std::string>());
    } else {
      ++errors;
    }
  }
  JsonWriter out = phase_line("scan", ms_between(start, Clock::now()));
  out.key("frames").u64(frames.size()).key("errors").u64(errors).end_object();
  print_line(std::move(out));
  return frames;
}

Json mode_argument(const Options& o, std::size_t frames) {
  if (o.mode != "comet") return Json{{"mode", o.mode}};
  const std::uint32_t tail = o.tail.value_or(static_cast<std::uint32_t>(frames));
  return Json{{"mode", "comet"}, {"tail_frames", tail}, {"reverse", false}};
}

// When each phase of the export was first and last seen; the channel is
// polled every millisecond, so every moment is that late at most.
struct Timeline {
  std::optional<Clock::time_point> first_frame, last_frame, first_melt, last_melt;
};

// Waits for the export's last message, noting its phases on the way.
Result<Json, std::string> wait_for_end(AppHarness& app, Timeline& timeline) {
  std::size_t seen = 0;
  for (;;) {
    if (const auto channel = app.channels().channel(kVideoChannel)) {
      const std::vector<std::string> messages = channel->messages();
      const auto now = Clock::now();
      for (; seen < messages.size(); ++seen) {
        Json message = Json::parse(messages[seen]);
        const std::string type = message.value("type", "");
        if (type == "videoProgress") {
          const bool melt = message.value("phase", "") == "melt";
          auto& first = melt ? timeline.first_melt : timeline.first_frame;
          if (!first) first = now;
          (melt ? timeline.last_melt : timeline.last_frame) = now;
        }
        if (type == "videoDone") return message;
        if (type == "videoFailed") return err("timelapse: " + message.value("message", ""));
        if (type == "videoCancelled") return err(std::string("timelapse: cancelled"));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void print_phase(const char* phase, double ms) {
  JsonWriter out = phase_line(phase, ms);
  out.end_object();
  print_line(std::move(out));
}

void print_phases(Clock::time_point start, const Timeline& t) {
  if (t.first_frame) print_phase("first_frame", ms_between(start, *t.first_frame));
  if (t.first_frame && t.last_frame) {
    print_phase("frames", ms_between(*t.first_frame, *t.last_frame));
  }
  if (t.first_melt && t.last_melt && t.last_frame) {
    print_phase("melt", ms_between(*t.last_frame, *t.last_melt));
  }
}

Result<Ok, std::string> run_export(AppHarness& app, const Options& o,
                                   const std::vector<std::string>& frames) {
  const auto start = Clock::now();
  auto answer = call(app, "export_timelapse",
                     Json{{"paths", frames},
                          {"darks", Json::array()},
                          {"selfHot", false},
                          {"mode", mode_argument(o, frames.size())},
                          {"cumulative", o.cumulative},
                          {"melt", o.melt},
                          {"reverse", false},
                          {"outPath", o.out},
                          {"fps", o.fps},
                          {"maxEdge", o.max_edge},
                          {"bitrateKbps", o.bitrate},
                          {"exposureEv", 0},
                          {"contrast", 0},
                          {"warmth", 0},
                          {"tint", 0},
                          {"onEvent", app::testing::channel_arg(kVideoChannel)}});
  if (!answer) return err(std::move(answer).error());
  Timeline timeline;
  auto done = wait_for_end(app, timeline);
  const auto end = Clock::now();
  if (!done) return err(std::move(done).error());
  print_phases(start, timeline);

  const double ms = ms_between(start, end);
  const std::uint64_t written = done->value("frames", std::uint64_t{0});
  const char* kind = o.melt ? "melt" : o.cumulative ? "cumulative" : "plain";
  JsonWriter out = phase_line("timelapse", ms);
  out.key("kind")
      .string(kind)
      .key("frames")
      .u64(written)
      .key("frames_per_second")
      .f32(ms > 0 ? static_cast<float>(written * 1000.0 / ms) : 0.0f)
      .key("path")
      .string(done->value("path", ""))
      .end_object();
  print_line(std::move(out));
  return Ok{};
}

void print_peak_memory() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  JsonWriter out;
  out.begin_object()
      .key("peak_rss_kib")
      .u64(static_cast<std::uint64_t>(usage.ru_maxrss))
      .end_object();
  print_line(std::move(out));
}

Result<Ok, std::string> run(const Options& o) {
  AppHarness app(AppHarness::PoolKind::Threads);
  auto frames = run_scan(app, o.paths);
  if (!frames) return err(std::move(frames).error());
  auto exported = run_export(app, o, *frames);
  if (!exported) return exported;
  print_peak_memory();
  return Ok{};
}

}  // namespace

int run_timelapse(std::span<const std::string_view> args) {
  const auto options = parse_options(args);
  if (!options) {
    std::fprintf(stderr, "lumivane-bench timelapse: %s\n%s", options.error().c_str(), kUsage);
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
    std::fprintf(stderr, "lumivane-bench timelapse: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace lumivane::bench
