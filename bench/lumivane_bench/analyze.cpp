// lumivane-bench analyze: the quality analysis of a series through the real
// job, one line per graded frame and a summary with the wall time of each
// stage.

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/lumivane_bench/common.hpp"
#include "bench/lumivane_bench/subcommands.hpp"
#include "bench/lumivane_bench/truth_score.hpp"
#include "core/support/parallel.hpp"
#include "desktop/jobs/analysis.hpp"
#include "desktop/platform/memory.hpp"

namespace lumivane::bench {
namespace {

// Printed to standard error when parsing fails, and also handed to run_subcommand. The sensitivity
// default in parentheses repeats the initializer in Options, so the two must change together.
constexpr const char* kAnalyzeUsage =
    "usage: lumivane-bench analyze [--sensitivity S] [--streaks] [--beacons]\n"
    "                              [--knobs DETECT,SCOPE,PROTECT] [--truth FILE]\n"
    "                              [--memory-budget MIB] PATH...\n"
    "  --sensitivity S  grading sensitivity, 0.25..4 (1)\n"
    "  --streaks        run the trail detectors\n"
    "  --beacons        pair the red flashes of aircraft beacons\n"
    "  --knobs D,S,P    the trail knobs, 0..100 each (50,50,50)\n"
    "  --truth FILE     score the segments against skygen's truth.json\n"
    "  --memory-budget MIB  replaces the machine's default budget (a quarter of\n"
    "                   its memory); the summary gives the frames in flight\n"
    "                   and the memory the plan counts on\n";

struct Options {
  float sensitivity = 1;
  bool trails = false;
  std::string truth;  // empty: no scoring
  bool beacons = false;
  core::TrailKnobs knobs;
  // In MiB as typed; run shifts it to bytes. Left unset, the platform's own budget applies.
  std::optional<std::uint64_t> budget_mib;
  std::vector<std::string> paths;
};

// Walks the arguments once. An option with a value takes it by advancing i itself, after checking
// that a next argument exists, so the loop never sees the value as a path. A missing or unreadable
// value, an unknown option or an empty path list gives false, and options may then be half filled,
// so the caller must drop it.
bool parse_options(std::span<const std::string_view> args, Options& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--sensitivity") {
      if (i + 1 >= args.size()) return false;
      try {
        // std::stof reports text that is no number, or one out of float's range, by throwing; both
        // become a plain false here.
        options.sensitivity = std::stof(std::string(args[++i]));
      } catch (const std::exception&) {
        return false;
      }
    } else if (arg == "--truth") {
      if (i + 1 >= args.size()) return false;
      options.truth = std::string(args[++i]);
    } else if (arg == "--memory-budget") {
      if (i + 1 >= args.size()) return false;
      const auto mib = parse_u32(args[++i]);
      if (!mib) return false;
      options.budget_mib = *mib;
    } else if (arg == "--streaks") {
      options.trails = true;
    } else if (arg == "--beacons") {
      options.beacons = true;
    } else if (arg == "--knobs") {
      // The bounds test must stay first: the short circuit keeps ++i from reading past the last
      // argument.
      if (i + 1 >= args.size() || !parse_knobs(args[++i], options.knobs)) return false;
    } else if (arg.starts_with("--")) {
      // Has to follow every known option, since it rejects whatever else starts with two dashes;
      // an argument with a single dash still goes on as a path.
      return false;
    } else {
      (void)add_path_argument(arg, options.paths);
    }
  }
  return !options.paths.empty();
}

// Keeps what the run reports and publishes, with the moments of its stages.
struct Recorder final : jobs::AnalysisReport, jobs::AnalysisRecords {
  std::mutex mutex;
  Clock::time_point last_progress;
  // Overwritten by each stage call, so the last one counts. run splits the wall time at this
  // moment into frames_ms and series_ms.
  Clock::time_point stage_seen;
  std::vector<jobs::QaRow> rows;
  std::optional<std::string> failure;
  std::shared_ptr<const jobs::TrailAnalysis> trails;
  std::shared_ptr<const jobs::LastAnalysis> last;

  void progress(std::uint64_t, std::uint64_t) override {
    const std::lock_guard lock(mutex);
    last_progress = Clock::now();
  }
  void stage(std::string_view) override { stage_seen = Clock::now(); }
  void done(std::vector<jobs::QaRow> r) override { rows = std::move(r); }
  void failed(std::string message) override { failure = std::move(message); }
  void publish_trails(std::shared_ptr<const jobs::TrailAnalysis> a) override {
    trails = std::move(a);
  }
  // Nothing in the output uses the star rows, so they are dropped.
  void publish_star_rows(std::shared_ptr<const jobs::StarRows>) override {}
  void publish_last(std::shared_ptr<const jobs::LastAnalysis> l) override { last = std::move(l); }
};

// Writes one JSON object on one line. The metrics object and the segments array are opened and
// closed inside it, so a new key must go in before the end call of the level it belongs to.
void print_frame(std::size_t i, const jobs::QaRow& row, const core::QaMetrics& m,
                 const std::vector<core::TaggedSegment>& segments) {
  app::JsonWriter w;
  w.begin_object().key("frame").u64(i).key("path").string(row.path).key("flags").begin_array();
  for (const core::QaFlag f : row.flags) w.string(core::qa_flag_name(f));
  w.end_array().key("score").f32(row.score).key("message").optional_string(row.message);
  w.key("metrics").begin_object();
  w.key("star_count").u64(m.star_count).key("hfd").f32(m.hfd);
  w.key("elongation").f32(m.elongation).key("background").f32(m.background);
  w.key("shift_valid").boolean(m.shift_valid != 0).key("shift_dx").f32(m.shift_dx);
  w.key("shift_dy").f32(m.shift_dy).end_object().key("segments").begin_array();
  for (const core::TaggedSegment& t : segments) {
    const core::Segment& s = t.segment;
    w.begin_object().key("x1").f32(s.x1).key("y1").f32(s.y1).key("x2").f32(s.x2);
    w.key("y2").f32(s.y2).key("width").f32(s.width).key("dotted").boolean(s.dotted);
    w.key("origin").string(core::segment_origin_name(t.origin)).end_object();
  }
  w.end_array().end_object();
  print_line(std::move(w));
}

// Runs the job to its end, then prints one line per frame and after them the summary. The end time
// is taken before any printing, so output does not count in the timings.
Result<Ok, std::string> run(const Options& o) {
  jobs::AnalysisRun in;
  in.paths = o.paths;
  // The cell and the run's own generation start equal, and nothing in this function changes
  // either.
  in.generation_cell = std::make_shared<std::atomic<std::uint64_t>>(1);
  in.generation = 1;
  in.sensitivity = o.sensitivity;
  in.with_trails = o.trails;
  in.beacon = o.beacons;
  in.knobs = o.knobs;
  in.params = core::knobs_to_params(o.knobs);
  in.processors = logical_processors();
  // The MiB value is held in 64 bits, so the shift cannot overflow: 4096 MiB becomes 4294967296
  // bytes, one more than 32 bits hold.
  in.memory_budget = o.budget_mib ? *o.budget_mib << 20 : platform::system_memory_budget();
  Recorder r;
  const Clock::time_point start = Clock::now();
  // One recorder serves as both the report and the records interface. Its fields are read right
  // after the call, which therefore has to return only when the work is finished.
  jobs::analysis_job_task(in, r, r);
  const Clock::time_point end = Clock::now();
  if (r.failure) return err("analyze: " + *r.failure);
  // The loop and the summary below dereference both pointers, so this check must come before them.
  if (!r.last || !r.trails) return err(std::string("analyze: the run published nothing"));
  // Rows, metrics and trail frames are matched by index alone, so the three lists must share one
  // order and length.
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    print_frame(i, r.rows[i], r.last->metrics[i], r.trails->frames[i]);
  }
  app::JsonWriter out = phase_line("analyze", ms_between(start, end));
  // With the stage seen 900 ms after the start and the end at 1200 ms, this gives 900 and
  // series_ms gives 300.
  out.key("frames_ms").f32(static_cast<float>(ms_between(start, r.stage_seen)));
  out.key("series_ms").f32(static_cast<float>(ms_between(r.stage_seen, end)));
  const jobs::AnalysisSummary& s = r.trails->summary;
  out.key("chainsCandidates")
      .u64(s.chains_candidates)
      .key("chainsConfirmed")
      .u64(s.chains_confirmed);
  out.key("planRounds").u64(s.plan_rounds).key("tailsFound").u64(s.tails_found);
  out.key("tracksFound").u64(s.tracks_found).key("trackDashes").u64(s.track_dashes);
  out.key("beaconFlashes").u64(s.beacon_flashes);
  // The plan is worked out again from the inputs the job was given, not read back from the job, so
  // these figures hold only while both use the same paths, trail setting, processors and budget.
  const std::uint64_t frame_bytes = jobs::analysis_frame_bytes(o.paths, o.trails, in.memory_budget);
  const jobs::AnalysisPlan plan =
      jobs::analysis_plan(frame_bytes, in.processors, in.memory_budget, o.trails);
  out.key("budget_kib").u64(in.memory_budget >> 10).key("frames_in_flight").u64(plan.frames);
  out.key("estimate_kib").u64(jobs::analysis_memory_need(frame_bytes, plan, o.trails) >> 10);
  // The scores go into the summary object while it is still open. If scoring fails, the error
  // returns before the summary is printed, though the frame lines are already out.
  if (!o.truth.empty()) {
    if (auto scored = add_truth_scores(out, o.truth, o.paths, *r.trails); !scored) return scored;
  }
  out.end_object();
  print_line(std::move(out));
  print_peak_memory();
  return Ok{};
}

}  // namespace

int run_analyze(std::span<const std::string_view> args) {
  Options options;
  if (!parse_options(args, options)) {
    std::fputs(kAnalyzeUsage, stderr);
    return 2;
  }
  // Parsing has already succeeded here, so the options are wrapped as a successful result, the
  // form in which run_subcommand is given them along with run.
  return run_subcommand("analyze", kAnalyzeUsage, Result<Options, std::string>(options), run);
}

}  // namespace lumivane::bench
