// lumivane-bench quality: the analysis quality sweep. Renders the sweep's
// scenes, runs each through the real analysis job with trails and beacons,
// cleans and stacks its frames, scores it against its truth and prints one
// row per stratum (size × horizon × sky) and the worst. A measurement, not a
// test: it prints and never fails on a figure.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/lumivane_bench/common.hpp"
#include "bench/lumivane_bench/subcommands.hpp"
#include "core/support/parallel.hpp"
#include "desktop/app/testing/quality_sweep.hpp"
#include "tools/skygen/sweep.hpp"

namespace lumivane::bench {
namespace {

namespace sg = tools::skygen;
using app::testing::SweepScore;

constexpr const char* kQualityUsage =
    "usage: lumivane-bench quality [--sizes WxH,...|all] [--horizons H,...] [--skies S,...]\n"
    "                              [--full] [--seeds N] [--first-seed N] [--frames N]\n"
    "                              [--jobs N] [--no-removal] [--folder DIR] [--list]\n"
    "  --sizes      frame sizes: 960x640, 1600x1067, 3000x2000, 6000x4000, 8256x5504,\n"
    "               or all (960x640)\n"
    "  --horizons   none, flat, hills, trees, forest, buildings (all)\n"
    "  --skies      plain, dark, gradient, moonlit, milky-way, sparse, noise2, noise3 (all)\n"
    "  --full       every horizon with every sky; without it each horizon under the\n"
    "               dark sky and each sky over the tree line\n"
    "  --seeds N    scenes per stratum, seeds first-seed.. (2); --first-seed (1)\n"
    "  --frames N   frames per scene instead of the size's own (16, 40, 30, 12, 12)\n"
    "  --jobs N     scenes at once, the machine's threads shared among them (2)\n"
    "  --no-removal skip the cleaned stacks (left%, lost%, arc% then read 0, 0, 100)\n"
    "  --folder DIR where the scenes' files are written and removed (the temp folder)\n"
    "  --list       print the scenes and stop\n"
    "Each scene's row goes to stderr as it finishes; stdout gets the table: per stratum\n"
    "the scenes and frames, pieces found of the true pieces of at least 3000 (meteors\n"
    "excepted; also by object: satellite, slow satellite, strobe chain), false segments\n"
    "per 100 trail-free frames, trail-free frames graded streak, each flag as\n"
    "right-missed-wrong frames, reported over true HFD (lowest-highest), trail light\n"
    "left, star light lost and arc light kept in the lighten stack (worst scene), the\n"
    "seconds spent and the goals missed.\n";

// Without --full, strata pairs each horizon with this sky and each sky with the horizon below, as
// long as the selection contains them; otherwise the first selected name stands in.
constexpr std::string_view kCrossSky = "dark";
constexpr std::string_view kCrossHorizon = "trees";

// What one sweep runs. The three lists start empty and parse_options fills them before it reads
// the arguments; strata relies on horizons and skies having a first element. Zero frames stands
// for the size's own count.
struct Options {
  std::vector<sg::SweepSize> sizes;
  std::vector<std::string> horizons;
  std::vector<std::string> skies;
  bool full = false;
  std::uint32_t seeds = 2;
  std::uint32_t first_seed = 1;
  std::uint32_t frames = 0;
  std::uint32_t jobs = 2;
  bool removal = true;
  bool list = false;
  std::filesystem::path folder = std::filesystem::temp_directory_path();
};

// Splits at commas and drops empty pieces, so "a,,b," gives a and b, and an empty text gives an
// empty list, which the callers refuse. With no comma left, find's npos is cut to the text's size
// and the loop ends after that piece.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

bool known(std::span<const std::string_view> names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Replaces the default sizes with those named. The inner loop runs on after a match, which is how
// "all" collects every size. On false the list may be partly filled, so the caller must not use
// it.
bool parse_sizes(std::string_view text, std::vector<sg::SweepSize>& sizes) {
  sizes.clear();
  for (const std::string& s : split_list(text)) {
    bool found = false;
    for (const sg::SweepSize& size : sg::sweep_sizes()) {
      const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
      if (s == "all" || s == name) {
        sizes.push_back(size);
        found = true;
      }
    }
    if (!found) return false;
  }
  return !sizes.empty();
}

// Fills in the defaults, then lets each argument replace them. The flags are tested before the
// check for a following value, so a flag may come last; any other option in last place is refused.
bool parse_options(std::span<const std::string_view> args, Options& o) {
  o.sizes = {sg::sweep_sizes().front()};
  for (std::string_view h : sg::sweep_horizons()) o.horizons.emplace_back(h);
  for (std::string_view s : sg::sweep_skies()) o.skies.emplace_back(s);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--full") {
      o.full = true;
    } else if (arg == "--no-removal") {
      o.removal = false;
    } else if (arg == "--list") {
      o.list = true;
    } else if (!has_value) {
      return false;
    } else if (arg == "--sizes") {
      if (!parse_sizes(args[++i], o.sizes)) return false;
    } else if (arg == "--horizons" || arg == "--skies") {
      std::vector<std::string> names = split_list(args[++i]);
      const auto table = arg == "--horizons" ? sg::sweep_horizons() : sg::sweep_skies();
      for (const std::string& n : names) {
        if (!known(table, n)) return false;
      }
      // A value made only of commas passes the loop above without a name; strata would then read
      // element 0 of an empty list.
      if (names.empty()) return false;
      (arg == "--horizons" ? o.horizons : o.skies) = std::move(names);
    } else if (arg == "--folder") {
      o.folder = std::string(args[++i]);
    } else {
      const auto v = parse_u32(args[++i]);
      if (!v) return false;
      // Zero fails this test and the one for --jobs and falls through to the refusal: no seeds
      // would give no scenes, and run divides by jobs. --first-seed and --frames do take zero.
      if (arg == "--seeds" && *v > 0) {
        o.seeds = *v;
      } else if (arg == "--first-seed") {
        o.first_seed = *v;
      } else if (arg == "--frames") {
        o.frames = *v;
      } else if (arg == "--jobs" && *v > 0) {
        o.jobs = *v;
      } else {
        return false;
      }
    }
  }
  return true;
}

// The strata's horizon and sky pairs, in table order.
std::vector<std::pair<std::string, std::string>> strata(const Options& o) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto add = [&](const std::string& h, const std::string& s) {
    // The cross pair turns up in both loops below and is kept once, at its first place. With the
    // six horizons and eight skies of the usage that makes 6 + 8 - 1 = 13 strata, against 48 with
    // --full.
    if (std::find(out.begin(), out.end(), std::pair{h, s}) == out.end()) out.emplace_back(h, s);
  };
  if (o.full) {
    for (const std::string& h : o.horizons) {
      for (const std::string& s : o.skies) add(h, s);
    }
    return out;
  }
  const bool cross_sky = std::find(o.skies.begin(), o.skies.end(), kCrossSky) != o.skies.end();
  const bool cross_horizon =
      std::find(o.horizons.begin(), o.horizons.end(), kCrossHorizon) != o.horizons.end();
  for (const std::string& h : o.horizons) add(h, cross_sky ? std::string(kCrossSky) : o.skies[0]);
  for (const std::string& s : o.skies) {
    add(cross_horizon ? std::string(kCrossHorizon) : o.horizons[0], s);
  }
  return out;
}

// Lists scenes by size, then stratum, then seed. run prints strata in the order they first appear
// here, so this nesting sets the order of the table.
std::vector<sg::SweepScene> scenes(const Options& o) {
  std::vector<sg::SweepScene> out;
  for (const sg::SweepSize& size : o.sizes) {
    for (const auto& [h, s] : strata(o)) {
      for (std::uint32_t k = 0; k < o.seeds; ++k) {
        if (auto scene = sg::sweep_scene(size, h, s, o.first_seed + k, o.frames)) {
          out.push_back(std::move(*scene));
        }
      }
    }
  }
  return out;
}

// The stratum that misses the most goals, then finds the fewest pieces,
// then has the most false segments.
bool worse(const SweepScore& a, const SweepScore& b) {
  const std::size_t ma = app::testing::missed_goals(a).size();
  const std::size_t mb = app::testing::missed_goals(b).size();
  if (ma != mb) return ma > mb;
  if (a.recall() != b.recall()) return a.recall() < b.recall();
  // Strict, so a tie answers false and run keeps the earlier stratum as the worst.
  return a.false_per_100() > b.false_per_100();
}

// Column by column the worst of the strata: the counts of the stratum that
// finds the least of each object, has the highest false rate, and so on.
SweepScore worst_of(const std::vector<SweepScore>& rows) {
  SweepScore w;
  if (rows.empty()) return w;
  w = rows.front();
  // An object with no pieces in a stratum counts as fully found, so that stratum cannot displace
  // one that has pieces and missed some.
  const auto share = [](std::uint64_t found, std::uint64_t pieces) {
    return pieces == 0 ? 1.0 : static_cast<double>(found) / static_cast<double>(pieces);
  };
  for (const SweepScore& r : rows) {
    // Each object's column from the stratum that finds the least of it; the
    // found column adds those up.
    for (std::size_t k = 0; k < w.pieces.size(); ++k) {
      // Both counts move together so the pair stays a real ratio: 3 of 4 (0.75) replaces 8 of 10
      // (0.8).
      if (share(r.found[k], r.pieces[k]) < share(w.found[k], w.pieces[k])) {
        w.pieces[k] = r.pieces[k];
        w.found[k] = r.found[k];
      }
    }
    if (r.false_per_100() > w.false_per_100()) {
      w.false_segments = r.false_segments;
      w.trail_free_frames = r.trail_free_frames;
    }
    w.scene_streaks = std::max(w.scene_streaks, r.scene_streaks);
    for (std::size_t k = 0; k < w.flags.size(); ++k) {
      // Each figure is taken by itself, so the three may come from different strata and need not
      // add up to a frame count.
      w.flags[k].missed = std::max(w.flags[k].missed, r.flags[k].missed);
      w.flags[k].wrong = std::max(w.flags[k].wrong, r.flags[k].wrong);
      w.flags[k].right = std::min(w.flags[k].right, r.flags[k].right);
    }
    // A zero hfd_high is taken as no measurement; without this test its zero could become the
    // lowest value. Starting from none, 0.9 to 1.1 and then 0.8 to 1.0 gives 0.8 to 1.1.
    if (r.hfd_high > 0) {
      w.hfd_low = w.hfd_high > 0 ? std::min(w.hfd_low, r.hfd_low) : r.hfd_low;
      w.hfd_high = std::max(w.hfd_high, r.hfd_high);
    }
    w.residual = std::max(w.residual, r.residual);
    w.star_loss = std::max(w.star_loss, r.star_loss);
    w.arc_kept = std::min(w.arc_kept, r.arc_kept);
    w.seconds = std::max(w.seconds, r.seconds);
  }
  w.scenes = 0;
  w.frames = 0;
  return w;
}

Result<Ok, std::string> run(const Options& o) {
  const std::vector<sg::SweepScene> all = scenes(o);
  if (o.list) {
    for (const sg::SweepScene& s : all) std::printf("%s\n", s.name.c_str());
    return Ok{};
  }
  const unsigned threads = std::max(1u, logical_processors().value_or(2));
  // Sixteen threads and two jobs give eight each; four threads and eight jobs would give zero,
  // raised to one.
  const unsigned per_job = std::max(1u, threads / o.jobs);
  // One slot per scene, sized before the threads start: results land by scene index whatever order
  // they finish in, and a slot left empty marks a scene that failed.
  std::vector<std::optional<SweepScore>> scores(all.size());
  std::vector<std::string> failures;
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  const auto worker = [&](std::uint32_t id) {
    // The atomic step gives each index to one worker only. A worker whose index is past the end
    // stops, so with more jobs than scenes the surplus threads finish at once.
    for (std::size_t i = next++; i < all.size(); i = next++) {
      app::testing::SweepRun run;
      // Process and worker number in the name keep workers, and sweeps run side by side, out of
      // each other's files.
      run.folder =
          o.folder / ("lumivane-quality-" + std::to_string(::getpid()) + "-" + std::to_string(id));
      run.processors = per_job;
      run.removal = o.removal;
      auto s = app::testing::score_sweep_scene(all[i], run);
      // Taken only after the scoring, so scenes run in parallel and just the failure list, the
      // slots and the stderr rows wait their turn.
      const std::lock_guard lock(mutex);
      if (!s) {
        failures.push_back(s.error());
        std::fprintf(stderr, "%s: %s\n", all[i].name.c_str(), s.error().c_str());
        continue;
      }
      std::fprintf(stderr, "%s\n", app::testing::sweep_table_row(all[i].name, *s).c_str());
      scores[i] = *s;
    }
  };
  std::vector<std::thread> pool;
  for (std::uint32_t j = 0; j < o.jobs; ++j) pool.emplace_back(worker, j);
  // After the joins, scores and failures are read without the lock.
  for (std::thread& t : pool) t.join();

  // The map below sorts by name, so this list keeps the strata as they first appeared.
  std::vector<std::string> order;
  std::map<std::string, SweepScore> rows;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!scores[i]) continue;
    if (!rows.contains(all[i].stratum)) order.push_back(all[i].stratum);
    rows[all[i].stratum].add(*scores[i]);
  }
  std::printf("%s\n", app::testing::sweep_table_header().c_str());
  std::vector<SweepScore> list;
  std::string worst_name;
  for (const std::string& name : order) {
    const SweepScore& r = rows[name];
    std::printf("%s\n", app::testing::sweep_table_row(name, r).c_str());
    if (worst_name.empty() || worse(r, rows[worst_name])) worst_name = name;
    list.push_back(r);
  }
  if (!list.empty()) {
    std::printf("%s\n",
                app::testing::sweep_table_row("worst of each column", worst_of(list)).c_str());
    std::printf("%s\n",
                app::testing::sweep_table_row("worst: " + worst_name, rows[worst_name]).c_str());
  }
  // Checked last, so the strata that did run are still printed before the error leads to exit
  // status 1.
  if (!failures.empty()) return err(std::to_string(failures.size()) + " scenes did not run");
  return Ok{};
}

}  // namespace

int run_quality(std::span<const std::string_view> args) {
  Options options;
  if (!parse_options(args, options)) {
    std::fputs(kQualityUsage, stderr);
    return 2;
  }
  // Bad options have already returned above, so this Result always holds a value and
  // run_subcommand only runs the sweep, catches exceptions and picks the exit status.
  return run_subcommand("quality", kQualityUsage, Result<Options, std::string>(options), run);
}

}  // namespace lumivane::bench
