// lumivane-bench timelapse: scan → time-lapse export through the real command
// code (the dispatcher and its thread pool), timed per phase.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/lumivane_bench/common.hpp"
#include "bench/lumivane_bench/subcommands.hpp"
#include "core/support/parallel.hpp"
#include "desktop/jobs/timelapse.hpp"

namespace lumivane::bench {
namespace {

using app::Json;
using app::JsonWriter;
using app::testing::AppHarness;

// Exports a time-lapse through the app's own command and times it from the progress messages, or,
// in hash mode, renders the photos without making a video and prints a hash for each. Both ways
// share the parse and the scan, whose order is the order of the frames. During an export the
// message callback fills a Timeline, and the phase lines are worked out from it once the wait is
// over. Hash mode calls the frame renderer directly from parallel tasks and prints only after they
// are done.
constexpr const char* kUsage =
    "usage: lumivane-bench timelapse [--cumulative] [--melt] [--mode lighten|average|comet]\n"
    "                                [--tail N] [--fps N] [--max-edge N] [--bitrate KBPS]\n"
    "                                --out PATH PATH...\n"
    "       lumivane-bench timelapse --hash-frames [--max-edge N] PATH...\n"
    "PATHs are files or folders, scanned as the frame list scans them, in the scan's\n"
    "order. Without --cumulative every photo is one video frame; --melt plays the\n"
    "cumulative states back newest first. Defaults: 30 fps, long side 1920, 12000\n"
    "kbit/s, lighten; the comet tail spans every frame unless --tail is given.\n"
    "--hash-frames writes no video: it renders every photo as the plain video's frame\n"
    "and prints its size and a hash of its RGB bytes, one line per photo in video\n"
    "order, so that two builds can be shown to hand the encoder the same frames.\n";

// Scan and export listen on separate channels, so a late scan message isn't taken for one of the
// video's.
constexpr std::uint64_t kScanChannel = 1;
constexpr std::uint64_t kVideoChannel = 2;

struct Options {
  bool hash_frames = false;
  bool cumulative = false;
  bool melt = false;
  std::string mode = "lighten";
  std::optional<std::uint32_t> tail;
  std::uint32_t fps = 30;
  std::uint32_t max_edge = 1920;
  std::uint32_t bitrate = 12000;
  // Empty stands for "not given", so an empty --out value is refused as missing.
  std::string out;
  PathArguments paths;
};

// Tests for paths first, then for the switches without a value; what remains takes the next
// argument as its value, even one that starts with "--". The rules between options are checked
// after the loop, so their order on the command line doesn't matter.
Result<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      o.paths.add(arg);
      continue;
    }
    if (arg == "--cumulative" || arg == "--melt") {
      (arg == "--melt" ? o.melt : o.cumulative) = true;
      continue;
    }
    if (arg == "--hash-frames") {
      o.hash_frames = true;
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
  if (o.paths.names.empty()) return err(std::string("no PATH given"));
  // Hash mode writes no file, so it returns before --out is required. Besides the paths it reads
  // only --max-edge; values given for the other options are accepted and have no effect.
  if (o.hash_frames) {
    if (o.cumulative || o.melt) return err(std::string("--hash-frames renders plain frames only"));
    return o;
  }
  if (o.out.empty()) return err(std::string("no --out PATH given"));
  if (o.melt && !o.cumulative) return err(std::string("--melt needs --cumulative"));
  return o;
}

// When each phase of the export was first and last seen.
struct Timeline {
  // The first times are set once and the last ones move with each progress message. All four stay
  // empty if no such message came.
  std::optional<Clock::time_point> first_frame, last_frame, first_melt, last_melt;
};

void print_phase(const char* phase, double ms) {
  JsonWriter out = phase_line(phase, ms);
  out.end_object();
  print_line(std::move(out));
}

// A line is printed only when the times it needs were seen. The melt is measured from the last
// frame rather than from its own first message, so the gap before that message counts as melt
// time. With frames seen at 200 and 1200 ms and the last melt message at 1500 ms, the lines read
// 200, 1000 and 300. A single progress message for the frames gives a span of 0.
void print_phases(Clock::time_point start, const Timeline& t) {
  if (t.first_frame) print_phase("first_frame", ms_between(start, *t.first_frame));
  if (t.first_frame && t.last_frame) {
    print_phase("frames", ms_between(*t.first_frame, *t.last_frame));
  }
  if (t.first_melt && t.last_melt && t.last_frame) {
    print_phase("melt", ms_between(*t.last_frame, *t.last_melt));
  }
}

// Sends the export command, waits for its end and prints the phases and the total. Settings this
// subcommand has no option for go out at fixed values: no darks, forward order and zero for the
// four look adjustments.
Result<Ok, std::string> run_export(AppHarness& app, const Options& o,
                                   const std::vector<std::string>& frames) {
  const auto start = Clock::now();
  auto answer = call(app, "export_timelapse",
                     Json{{"paths", frames},
                          {"darks", Json::array()},
                          {"selfHot", false},
                          {"mode", mode_argument(o.mode, o.tail, false, frames.size())},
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
  auto done = wait_for_end(
      app, kVideoChannel, RunEnd{"videoDone", "videoFailed", "videoCancelled", "timelapse"},
      [&](const Json& message, const std::string& type, Clock::time_point seen) {
        // Only progress messages move the marks; the end message would otherwise stretch the last
        // phase.
        if (type != "videoProgress") return;
        const bool melt = message.value("phase", "") == "melt";
        // A reference into the timeline, so the assignment below reaches the field itself and
        // happens only for the phase's first message.
        auto& first = melt ? timeline.first_melt : timeline.first_frame;
        if (!first) first = seen;
        (melt ? timeline.last_melt : timeline.last_frame) = seen;
      });
  // Read as soon as the wait returns, so printing the phase lines adds nothing to the total.
  const auto end = Clock::now();
  if (!done) return err(std::move(done).error());
  print_phases(start, timeline);

  const double ms = ms_between(start, end);
  // Taken from the end message rather than from the number of photos scanned, and 0 if the message
  // carries no count.
  const std::uint64_t written = done->value("frames", std::uint64_t{0});
  // melt is tested first because parse_options lets it through only together with cumulative; the
  // other way round, a melt would be labelled cumulative.
  const char* kind = o.melt ? "melt" : o.cumulative ? "cumulative" : "plain";
  // The rate covers the whole export: 300 frames in 12000 ms give 300 * 1000 / 12000 = 25 per
  // second. A time of 0 prints a rate of 0 instead of dividing by it.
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

// 64-bit FNV-1a: one changed byte changes the hash.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  // The byte is mixed in before the multiplication, which is what sets FNV-1a apart from FNV-1.
  // The product wraps at 64 bits, as unsigned arithmetic is defined to. Empty input returns the
  // starting value.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3u;
  }
  return hash;
}

struct FrameHash {
  // Stays false for a photo that couldn't be rendered. Its line is still printed, without size or
  // hash, so the numbers of the following frames don't shift.
  bool rendered = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t hash = 0;
};

// Each photo rendered on its own pool task and dropped once hashed, so only
// as many frames are held as the pool runs at once. No look: the export's
// neutral look is none.
void print_frame_hashes(const Options& o, const std::vector<std::string>& frames) {
  const auto start = Clock::now();
  std::vector<FrameHash> hashes(frames.size());
  // The vector has its full size beforehand and each task writes only the slots of its own range,
  // so no lock is needed. The loop that prints relies on this call returning after all ranges are
  // done.
  parallel_rows(frames.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto frame = jobs::render_video_frame(frames[i], nullptr, o.max_edge);
      if (!frame) continue;
      hashes[i] = FrameHash{true, frame->width, frame->height, fnv1a(frame->rgb)};
    }
  });
  const double ms = ms_since(start);
  // Printed in index order after the rendering, so the output of two runs can be compared line by
  // line whichever task finished first.
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const FrameHash& h = hashes[i];
    JsonWriter out;
    out.begin_object().key("frame").u64(i).key("rendered").boolean(h.rendered);
    if (h.rendered) {
      // Sixteen hex digits and the closing null. The zero padding gives each hash the same length,
      // and the cast matches the format where uint64_t is an unsigned long.
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.hash));
      out.key("width").u64(h.width).key("height").u64(h.height).key("fnv1a").string(hex);
    }
    out.end_object();
    print_line(std::move(out));
  }
  JsonWriter out = phase_line("hash_frames", ms);
  // Counts all the photos, including those that couldn't be rendered.
  out.key("frames").u64(frames.size()).end_object();
  print_line(std::move(out));
}

Result<Ok, std::string> run(const Options& o) {
  AppHarness app(AppHarness::PoolKind::Threads);
  auto frames = run_scan(app, o.paths, kScanChannel, "scan");
  if (!frames) return err(std::move(frames).error());
  if (o.hash_frames) {
    print_frame_hashes(o, *frames);
    print_peak_memory();
    return Ok{};
  }
  auto exported = run_export(app, o, *frames);
  if (!exported) return exported;
  print_peak_memory();
  return Ok{};
}

}  // namespace

// A parse error travels in the same Result as the options, so run is written for valid options
// only.
int run_timelapse(std::span<const std::string_view> args) {
  return run_subcommand("timelapse", kUsage, parse_options(args), run);
}

}  // namespace lumivane::bench
