/*
 * Takes a snapshot of a stacked job's trail debug data from the app state, hands it to the export
 * task and prints one timed line naming both output paths. The clock starts before the snapshot,
 * so ms covers both steps; if either fails, no line is printed.
 */
#include "bench/lumivane_bench/debug_export.hpp"

#include <utility>

#include "bench/lumivane_bench/common.hpp"
#include "desktop/app/trail_debug.hpp"
#include "desktop/jobs/debug_export.hpp"

namespace lumivane::bench {

Result<Ok, std::string> run_debug_export(app::testing::AppHarness& app, std::uint32_t job,
                                         const std::string& path) {
  const auto start = Clock::now();
  auto snapshot = app::take_trail_debug_snapshot(app.state(), job, path);
  if (!snapshot) return err("export_streak_debug: " + std::move(snapshot).error());
  auto written = jobs::export_trail_debug_task(*snapshot);
  if (!written) return err("export_streak_debug: " + std::move(written).error());
  app::JsonWriter out = phase_line("debug_export", ms_since(start));
  out.key("path").string(path).key("masks").string(jobs::debug_segments_path(path)).end_object();
  print_line(std::move(out));
  return Ok{};
}

}  // namespace lumivane::bench
