// lumivane-bench stack: scan → stack → export through the real command code
// (the dispatcher and its thread pool), timed per phase.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/lumivane_bench/common.hpp"
#include "bench/lumivane_bench/debug_export.hpp"
#include "bench/lumivane_bench/fill.hpp"
#include "bench/lumivane_bench/subcommands.hpp"
#include "core/analysis/trail_removal.hpp"
#include "core/stack.hpp"
#include "desktop/app/stack_job.hpp"
#include "desktop/app/testing/fixtures.hpp"
#include "desktop/app/testing/removal_measure.hpp"
#include "desktop/jobs/dark_frames.hpp"
#include "desktop/jobs/removal_log.hpp"

namespace lumivane::bench {
namespace {

using app::Json;
using app::JsonWriter;
using app::testing::AppHarness;

// Runs one app instance through a scan, an optional dark scan and trail analysis, the stack, then
// fills, export, debug document and truth comparison as the options ask. The phase functions send
// a command to the app, print JSON lines with their timings and hand back a Result, so the first
// error ends the run and later phases don't start. The job number answered by the stack phase ties
// the later steps to the stored result. Phases that report by messages wait on a channel of their
// own. The options are parsed in full before the app is created.
const std::string kUsage =
    std::string(
        "usage: lumivane-bench stack [--mode lighten|average|comet] [--tail N] [--reverse]\n"
        "                            [--export PATH --format jpeg|png|tiff|psd] [--depth 8|16]\n"
        "                            [--quality Q] [--self-hot] [--remove-sparks]\n") +
    kFillUsage +
    "                            [--memory-budget MIB] [--darks PATH...]\n"
    "                            [--remove-streaks [--beacons] [--knobs D,S,P]\n"
    "                             [--truth-clean DIR]]\n"
    "                            [--debug-export PATH.json]  (trail debug document)\n"
    "                            PATH...\n"
    "PATHs are files or folders, scanned as the frame list scans them; --darks\n"
    "takes every following argument up to the next option as dark frames, scanned\n"
    "the same way. The comet tail spans every frame unless --tail is given; exports\n"
    "default to JPEG at quality 93, other formats to 16 bits. --memory-budget\n"
    "replaces the machine's default decode budget (a quarter of its memory).\n"
    "\n"
    "--remove-streaks analyses the frames with the trail detectors first, as the\n"
    "page does (--beacons pairs beacon flashes, --knobs sets the trail knobs,\n"
    "0..100 each), then stacks with trail removal and prints the removal's\n"
    "counters summed over the frames it cleaned. --truth-clean DIR takes the same\n"
    "series rendered without its trails (skygen --no-trails), stacks it and the\n"
    "PATHs without removal, and prints, over every sample of the three stacks:\n"
    "  residual   trail light left: sum max(0, removed - clean) over\n"
    "             sum max(0, plain - clean)\n"
    "  star_loss  star light lost outside the trails: sum max(0, clean - removed)\n"
    "             over sum clean, both over the samples where plain - clean <= 256\n"
    "             and clean lies more than 1024 above the sky (the upper median\n"
    "             of the clean stack)\n"
    "  arc_kept   star light kept where a trail crossed an arc: over the trail\n"
    "             samples (plain - clean > 256) whose clean value lies more than\n"
    "             1024 above the sky, sum clamp(removed - sky, 0, clean - sky)\n"
    "             over sum (clean - sky)\n"
    "  arc_notched the share of those samples that kept under half their light\n"
    "Each stack line gives wall time, user and system processor time, the\n"
    "engine's loaders and memory estimate and the peak resident memory of that\n"
    "stack alone.\n"
    "\n"
    "The fills run on the finished stack (the streak fill after an analysis of the\n"
    "frames), and an export then writes the filled result.\n";

// Scans, stacks and the analysis each listen on their own number, so a message left over from an
// earlier phase isn't taken for one of a later phase. The truth comparison makes three stacks in
// one run, which is why there are three stack channels: 2, 6 and 7. A new phase needs a number not
// used here.
constexpr std::uint64_t kScanChannel = 1;
constexpr std::uint64_t kStackChannel = 2;
constexpr std::uint64_t kDarkScanChannel = 3;
constexpr std::uint64_t kAnalysisChannel = 4;
constexpr std::uint64_t kCleanScanChannel = 5;
constexpr std::uint64_t kCleanStackChannel = 6;
constexpr std::uint64_t kPlainStackChannel = 7;

struct Options {
  std::string mode = "lighten";
  // Empty means the option wasn't given, which no number could say: mode_argument gets it together
  // with the frame count.
  std::optional<std::uint32_t> tail;
  bool reverse = false;
  std::optional<std::string> export_path;
  std::string format = "jpeg";
  // Sent for PNG, TIFF and PSD only. With the default JPEG format run_export sends the quality
  // instead, so --depth then has no effect, just as --quality has none on the others.
  std::uint32_t depth = 16;
  std::uint32_t quality = 93;
  std::optional<std::uint32_t> budget_mib;
  std::optional<std::string> debug_export;
  bool self_hot = false;
  bool remove_sparks = false;
  bool remove_trails = false;
  bool beacons = false;
  std::optional<core::TrailKnobs> knobs;
  std::optional<std::string> truth_clean;
  PathArguments darks;
  PathArguments paths;
  FillOptions fill;
};

// The match is exact and case-sensitive: "jpeg" passes and "JPEG" is refused.
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// Walks the arguments once, moving i past each value it consumes. The order of the tests matters:
// plain paths, fill options, switches, the greedy --darks, and whatever remains is taken as an
// option with one value. Paths and darks add up over the command line, while a repeated --mode or
// --tail overwrites the earlier one. Rules that link several options wait until after the loop, so
// the options may come in any order.
Result<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      o.paths.add(arg);
      continue;
    }
    // There are three outcomes: an error ends the parse, true means the argument was a fill option
    // and is dealt with, and false leaves it to the tests below.
    auto fill_option = parse_fill_option(args, i, o.fill);
    if (!fill_option) return err(std::move(fill_option).error());
    if (*fill_option) continue;
    // The chain selects a reference to the matching flag and the assignment goes through it. Its
    // last arm has no test and stands for --beacons, so a new switch must be added to the
    // condition and to the chain; added to the condition alone, it would turn beacons on.
    if (arg == "--reverse" || arg == "--self-hot" || arg == "--remove-sparks" ||
        arg == "--remove-streaks" || arg == "--beacons") {
      (arg == "--reverse"          ? o.reverse
       : arg == "--self-hot"       ? o.self_hot
       : arg == "--remove-sparks"  ? o.remove_sparks
       : arg == "--remove-streaks" ? o.remove_trails
                                   : o.beacons) = true;
      continue;
    }
    if (arg == "--darks") {
      // Names kept and names left out are both counted, so a dark that was given but left out
      // still counts as a value. With two darks from an earlier --darks, first is 2; one more
      // argument makes 3 and passes, while "--darks --reverse" stays at 2 and is refused.
      const std::size_t first = o.darks.names.size() + o.darks.left_out;
      while (i + 1 < args.size() && !args[i + 1].starts_with("--")) o.darks.add(args[++i]);
      if (o.darks.names.size() + o.darks.left_out == first) {
        return err(std::string("option --darks needs a value"));
      }
      continue;
    }
    // From here on an option needs one value, and the next argument is taken as that value
    // whatever it looks like: "--export --reverse" exports to a file named --reverse. An unknown
    // option at the very end is reported as lacking a value, because its name is tested later.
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
    } else if (arg == "--truth-clean") {
      o.truth_clean = std::string(value);
    } else if (arg == "--knobs") {
      // Parsed into a local first, so o.knobs is set only from a value parse_knobs accepted.
      // run_analysis sends the knobs only when they are set.
      core::TrailKnobs knobs;
      if (!parse_knobs(value, knobs)) return err(bad);
      o.knobs = knobs;
    } else if (arg == "--debug-export") {
      o.debug_export = std::string(value);
    } else if (arg == "--tail" || arg == "--depth" || arg == "--quality" ||
               arg == "--memory-budget") {
      // The four numeric options share one parse, and a value that isn't a number is refused here.
      // The number itself goes on unchanged, so --depth 12 reaches the export command as 12.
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
  if (o.paths.names.empty()) return err(std::string("no PATH given"));
  // Only run_analysis reads the beacon switch and the knobs in this code, and it runs only with
  // removal on. The truth comparison likewise needs a stack with trails removed to measure. The
  // options are refused without it rather than silently ignored.
  if ((o.beacons || o.knobs || o.truth_clean) && !o.remove_trails) {
    return err(std::string("--beacons, --knobs and --truth-clean need --remove-streaks"));
  }
  return o;
}

// When the calibration's "status" message and the message after it were seen.
struct CalibrationTiming {
  // Either "master_dark" or "hot_map", as the status message named it; if both arrive, the later
  // one stays.
  std::string phase;
  std::uint64_t count = 0;
  // If either time is empty, print_calibration stays silent: no calibration status came, or no
  // other message followed it.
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

// One stack of `frames` as the options say, printed as the `phase` line with
// its wall and processor times and its own peak memory.
struct StackPhase {
  // Only the pointer is kept, so the text must outlive the phase, as the string literals passed in
  // this code do.
  const char* phase = "stack";
  std::uint64_t channel = kStackChannel;
  // Kept apart from Options::remove_trails so that run_truth can stack under the same options with
  // removal off.
  bool remove_trails = false;
};

// Starts the stack, blocks until its end message and prints the phase line, after a calibration
// line if there was a calibration. The job number it answers comes from the reply to start_stack,
// not from the end message. Mode, hot pixel and spark settings come from the options, while the
// phase decides the channel, the printed name and whether trails are removed.
Result<std::uint32_t, std::string> run_stack_phase(AppHarness& app, const Options& o,
                                                   const std::vector<std::string>& frames,
                                                   const std::vector<std::string>& darks,
                                                   const StackPhase& phase) {
  // These readings must come before the command. The peak is reset so that an earlier phase's
  // memory isn't charged to this stack, and the dark and processor counters are running totals of
  // which only the difference belongs here: 40 darks decoded before and 60 after give 20.
  const bool peak_reset = reset_peak_memory();
  const std::uint64_t decoded_before = jobs::dark_frames_decoded();
  const CpuTime cpu_before = cpu_time();
  const auto start = Clock::now();
  auto job = call(app, "start_stack",
                  Json{{"paths", frames},
                       {"darks", darks},
                       {"selfHot", o.self_hot},
                       {"removeSparks", o.remove_sparks},
                       {"mode", mode_argument(o.mode, o.tail, o.reverse, frames.size())},
                       {"removeStreaks", phase.remove_trails},
                       {"onEvent", app::testing::channel_arg(phase.channel)}});
  if (!job) return err(std::move(job).error());
  CalibrationTiming timing;
  std::uint64_t trails = 0;
  // The callback only records what passes by while the wait runs; the end message itself comes
  // back in done and supplies the sizes and counts printed below.
  auto done =
      wait_for_end(app, phase.channel, RunEnd{"done", "failed", "cancelled", "stack"},
                   [&](const Json& message, const std::string& type, Clock::time_point seen) {
                     // Messages of other types get an empty name, so a progress message that
                     // carries a phase of its own can't match the tests below.
                     const std::string name = type == "status" ? message.value("phase", "") : "";
                     if (name == "streaks") trails = message.value("count", std::uint64_t{0});
                     // Of two calibration statuses in a row the second moves the start forward,
                     // since this branch is tested before the closing one. The first message that
                     // is neither closes the span, and later ones leave it alone. A status seen at
                     // 100 ms followed by progress at 350 ms gives 250 ms.
                     if (name == "master_dark" || name == "hot_map") {
                       timing.phase = name;
                       timing.count = message.value("count", std::uint64_t{0});
                       timing.began = seen;
                     } else if (timing.began && !timing.ended) {
                       timing.ended = seen;
                     }
                   });
  // Printed before the error check, so a stack that fails after its calibration still shows how
  // long the calibration took.
  print_calibration(timing, jobs::dark_frames_decoded() - decoded_before);
  if (!done) return err(std::move(done).error());
  // Counted from before the start command, so the calibration and any wait for the pool are inside
  // the wall time.
  const double wall = ms_since(start);
  const CpuTime cpu_after = cpu_time();
  JsonWriter out = phase_line(phase.phase, wall);
  out.key("user_ms")
      .f32(static_cast<float>(cpu_after.user_ms - cpu_before.user_ms))
      .key("sys_ms")
      .f32(static_cast<float>(cpu_after.sys_ms - cpu_before.sys_ms))
      .key("mode")
      .string(o.mode)
      .key("stacked")
      .u64(done->value("stacked", std::uint64_t{0}))
      .key("skipped")
      .u64(done->value("skipped", std::uint64_t{0}))
      .key("width")
      .u64(done->value("width", std::uint64_t{0}))
      .key("height")
      .u64(done->value("height", std::uint64_t{0}));
  // The key is left out when removal was off. A printed 0 therefore belongs to a stack with
  // removal that reported no trails or sent no "streaks" status.
  if (phase.remove_trails) out.key("streaks").u64(trails);
  // The engine's plan for this stack, to hold against its peak.
  const core::RunPlanNote plan = core::last_run_plan();
  // The shift by 10 turns bytes into KiB: 3145728 becomes 3072. The plan is that of the last run,
  // so it has to be read before another stack starts.
  out.key("loaders").u64(plan.loaders).key("estimate_kib").u64(plan.need >> 10);
  // Without a successful reset the peak would still include earlier phases, so the key is dropped
  // instead of showing a misleading number.
  if (peak_reset) out.key("peak_rss_kib").u64(peak_memory_kib());
  out.end_object();
  print_line(std::move(out));
  return job->get<std::uint32_t>();
}

// The analysis the page runs before a stack with trail removal: trails on,
// with the knobs and the beacon switch of the options.
Result<Ok, std::string> run_analysis(AppHarness& app, const Options& o,
                                     const std::vector<std::string>& frames) {
  // Knobs are sent only when given, which otherwise leaves the app's own in place. The beacon
  // switch below is sent each time, off included. Both go out before analyze_frames so that the
  // analysis runs under them.
  if (o.knobs) {
    auto set = call(app, "set_streak_knobs",
                    Json{{"knobs", Json{{"detect", o.knobs->detect},
                                        {"scope", o.knobs->scope},
                                        {"protect", o.knobs->protect}}}});
    if (!set) return err(std::move(set).error());
  }
  if (auto set = call(app, "set_beacon_detect", Json{{"on", o.beacons}}); !set) {
    return err(std::move(set).error());
  }
  // Taken after the settings commands, so their time stays out of the analysis line.
  const CpuTime cpu_before = cpu_time();
  const auto start = Clock::now();
  auto started = call(app, "analyze_frames",
                      Json{{"paths", frames},
                           {"sensitivity", 1},
                           {"withStreaks", true},
                           {"onEvent", app::testing::channel_arg(kAnalysisChannel)}});
  if (!started) return err(std::move(started).error());
  // qaDone is the one end message named here, where the stack also names a failed and a cancelled
  // one. The callback does nothing because no step in between is timed.
  auto done = wait_for_end(app, kAnalysisChannel, RunEnd{"qaDone", "", "", "analyze"},
                           [](const Json&, const std::string&, Clock::time_point) {});
  if (!done) return err(std::move(done).error());
  // Read before the segments are counted, so the counting isn't charged to the processor times.
  const CpuTime cpu_after = cpu_time();
  std::uint64_t with_segments = 0;
  std::uint64_t segments = 0;
  // The result is copied out and the lock is released at the end of this initialisation, so the
  // loop runs without it. If there is no result, both counts are printed as 0.
  if (const auto analysis = *app.state().trail_analysis->lock()) {
    for (const auto& frame : analysis->frames) {
      // A frame without segments adds to neither count: frames with 0, 3 and 2 segments give 2
      // frames and 5 segments.
      with_segments += frame.empty() ? 0 : 1;
      segments += frame.size();
    }
  }
  JsonWriter out = phase_line("analyze", ms_since(start));
  out.key("user_ms")
      .f32(static_cast<float>(cpu_after.user_ms - cpu_before.user_ms))
      .key("sys_ms")
      .f32(static_cast<float>(cpu_after.sys_ms - cpu_before.sys_ms))
      .key("frames_with_segments")
      .u64(with_segments)
      .key("segments")
      .u64(segments)
      .end_object();
  print_line(std::move(out));
  return Ok{};
}

// The removal's counters of the job, summed over the frames it cleaned.
void print_removal(AppHarness& app, std::uint32_t job) {
  // Keyed by frame, so a frame has at most one record and log.size() is the number of frames
  // cleaned.
  std::map<std::uint64_t, jobs::FrameRemovalRecord> log;
  {
    auto states = app.state().job_states->lock();
    const auto it = states->find(job);
    // An unknown job prints nothing, whereas a known job that cleaned no frame still prints a line
    // with frames_cleaned 0.
    if (it == states->end()) return;
    // Two locks are held here, first that of the job states and then the log's own. Copying the
    // log lets both go at the end of the scope, before the summing and printing.
    log = *it->second->removal_log->lock();
  }
  core::RemovalStats sum;
  std::uint64_t brush_segments = 0;
  for (const auto& [frame, record] : log) {
    const core::RemovalStats& s = record.stats;
    // The counters are added one by one, so a new field of RemovalStats shows up only once it is
    // added here and to the JSON below.
    sum.replaced += s.replaced;
    sum.segment_pixels += s.segment_pixels;
    sum.deep_pixels += s.deep_pixels;
    sum.deep_components += s.deep_components;
    sum.spared_components += s.spared_components;
    sum.spared_pixels += s.spared_pixels;
    sum.skipped_transient += s.skipped_transient;
    sum.skipped_star += s.skipped_star;
    sum.skipped_agree += s.skipped_agree;
    // Added up like the others, so the printed replacedMax is a total over the frames: 10 and 4
    // give 14.
    sum.replaced_max += s.replaced_max;
    sum.neighbours += s.neighbours;
    brush_segments += record.brush_segments.size();
  }
  // The keys don't all follow the field names: segment_pixels is printed as maskPixels.
  JsonWriter out;
  out.begin_object()
      .key("removal")
      .begin_object()
      .key("frames_cleaned")
      .u64(log.size())
      .key("replaced")
      .u64(sum.replaced)
      .key("maskPixels")
      .u64(sum.segment_pixels)
      .key("deepPixels")
      .u64(sum.deep_pixels)
      .key("deepComponents")
      .u64(sum.deep_components)
      .key("sparedComponents")
      .u64(sum.spared_components)
      .key("sparedPixels")
      .u64(sum.spared_pixels)
      .key("skippedTransient")
      .u64(sum.skipped_transient)
      .key("skippedStar")
      .u64(sum.skipped_star)
      .key("skippedAgree")
      .u64(sum.skipped_agree)
      .key("replacedMax")
      .u64(sum.replaced_max)
      .key("neighbours")
      .u64(sum.neighbours)
      .key("brushSegments")
      .u64(brush_segments)
      .end_object()
      .end_object();
  print_line(std::move(out));
}

// The stack of the trail-free series and the plain stack without removal,
// and how far the stack with removal came from the first.
Result<Ok, std::string> run_truth(AppHarness& app, const Options& o,
                                  const std::vector<std::string>& frames,
                                  const std::vector<std::string>& darks,
                                  std::vector<std::uint16_t> removed) {
  // The clean series goes through the same kind of scan and is stacked with the same options and
  // darks as the measured one. That leaves the frames themselves and the removal as the
  // differences between the two stacks.
  auto clean_frames =
      run_scan(app, PathArguments{{*o.truth_clean}}, kCleanScanChannel, "scan_clean");
  if (!clean_frames) return err(std::move(clean_frames).error());
  auto clean_job =
      run_stack_phase(app, o, *clean_frames, darks, {"stack_clean", kCleanStackChannel, false});
  if (!clean_job) return err(std::move(clean_job).error());
  // The samples are copied out straight after their stack, because the next one replaces the
  // stored result and a later read would come too late.
  const std::vector<std::uint16_t> clean = app::testing::stored_rgb16(app, *clean_job);
  // The original frames again, with removal off through the phase although the options still ask
  // for it. This stack shows how much trail light there was to remove.
  auto plain_job =
      run_stack_phase(app, o, frames, darks, {"stack_plain", kPlainStackChannel, false});
  if (!plain_job) return err(std::move(plain_job).error());
  const std::vector<std::uint16_t> plain = app::testing::stored_rgb16(app, *plain_job);
  // The three stacks are compared sample by sample, so their lengths must agree. A 100 by 50 RGB
  // stack holds 15000 samples; a clean series rendered at another size ends here with an error.
  if (clean.size() != removed.size() || plain.size() != removed.size()) {
    return err(std::string("truth: the stacks differ in size"));
  }
  // The three arguments have the same type, so a swapped pair would still compile and give wrong
  // ratios. The order is removed, plain, clean.
  const app::testing::RemovalMeasure m = app::testing::measure_removal(removed, plain, clean);
  JsonWriter out;
  out.begin_object()
      .key("truth")
      .begin_object()
      .key("residual")
      .f32(static_cast<float>(m.residual))
      .key("star_loss")
      .f32(static_cast<float>(m.star_loss))
      .key("trail_samples")
      .u64(m.trail_samples)
      .key("star_samples")
      .u64(m.star_samples)
      .key("arc_kept")
      .f32(static_cast<float>(m.arc_kept))
      .key("arc_notched")
      .f32(static_cast<float>(m.arc_notched))
      .key("crossing_samples")
      .u64(m.crossing_samples)
      .end_object()
      .end_object();
  print_line(std::move(out));
  return Ok{};
}

// Writes the job's stored result as it stands at the time of the call, so anything a fill changed
// is in the file. No channel is waited on: the command's answer marks the end of the export, and
// the wall time spans that one call.
Result<Ok, std::string> run_export(AppHarness& app, const Options& o, std::uint32_t job) {
  // JPEG is sent a quality and the other formats a depth, never both.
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
  // Converts MiB to bytes: 512 becomes 536870912. The value is widened to 64 bits before the
  // shift, since 4096 MiB and more would overflow 32 bits. It is set before the first command so
  // that the whole run works under it.
  if (o.budget_mib) app.state().memory_budget = std::uint64_t{*o.budget_mib} << 20;
  auto scan = run_scan(app, o.paths, kScanChannel, "scan");
  if (!scan) return err(std::move(scan).error());
  std::vector<std::string> darks;
  // left_out is tested too, so a --darks whose arguments were all left out still goes to the scan
  // instead of passing for a run without darks.
  if (!o.darks.names.empty() || o.darks.left_out != 0) {
    auto dark_scan = run_scan(app, o.darks, kDarkScanChannel, "scan_darks");
    if (!dark_scan) return err(std::move(dark_scan).error());
    darks = std::move(*dark_scan);
  }
  if (o.remove_trails) {
    if (auto analysed = run_analysis(app, o, *scan); !analysed) return analysed;
  }
  auto job = run_stack_phase(app, o, *scan, darks, {"stack", kStackChannel, o.remove_trails});
  if (!job) return err(std::move(job).error());
  if (o.remove_trails) print_removal(app, *job);
  if (o.fill.any()) {
    auto filled = run_fill_phase(app, o.fill, *job, *scan);
    if (!filled) return filled;
  }
  if (o.export_path) {
    auto exported = run_export(app, o, *job);
    if (!exported) return exported;
  }
  // The debug document reads this run's stored result, which the truth's own
  // stacks replace.
  if (o.debug_export) {
    auto written = run_debug_export(app, *job, *o.debug_export);
    if (!written) return written;
  }
  if (o.truth_clean) {
    // The samples are copied out as the argument, before run_truth starts the stacks that replace
    // them. If a fill ran, its changes are part of what gets measured.
    auto truth = run_truth(app, o, *scan, darks, app::testing::stored_rgb16(app, *job));
    if (!truth) return truth;
  }
  // Reached only when all the requested phases succeeded, as an error returns earlier.
  print_peak_memory();
  return Ok{};
}

}  // namespace

// The arguments are parsed before run_subcommand is entered; it receives the parse result, error
// or options, along with the function to run.
int run_stack(std::span<const std::string_view> args) {
  return run_subcommand("stack", kUsage.c_str(), parse_options(args), run);
}

}  // namespace lumivane::bench
