#include "desktop/app/export_commands.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/look.hpp"
#include "desktop/app/previews.hpp"
#include "desktop/app/stack_job.hpp"
#include "desktop/app/trail_debug.hpp"
#include "desktop/jobs/debug_export.hpp"
#include "desktop/jobs/export.hpp"

namespace lumivane::app {
namespace {

constexpr const char* kNoResult = "stack result not found";

jobs::ExportKind export_kind(ExportKind kind) {
  switch (kind) {
    case ExportKind::Jpeg: return jobs::ExportKind::Jpeg;
    case ExportKind::Png: return jobs::ExportKind::Png;
    case ExportKind::Tiff: return jobs::ExportKind::Tiff;
    case ExportKind::Psd: return jobs::ExportKind::Psd;
  }
  throw InvariantError("export kind is out of range");
}

// The job's first input (for the capture data), its mode, and its lights and
// darks, which the export may not write over; a job without a record exports
// with neither source nor mode beyond "lighten".
void take_job_facts(const AppState& state, JobId job, jobs::ExportJob& out) {
  const auto records = state.job_states->lock();
  const auto it = records->find(job);
  if (it == records->end() || !it->second) return;
  const JobState& record = *it->second;
  if (!record.paths.empty()) out.source_path = record.paths.front();
  out.mode = record.options.mode;
  out.inputs = record.paths;
  out.inputs.insert(out.inputs.end(), record.darks.begin(), record.darks.end());
}

// The result is immutable and shared, so its handle is taken under the table
// locks and the rendering runs after they are released: holding them for a
// full-size render would stall every other user of the tables, the main
// thread's commands among them. The task is already on the blocking pool.
BodyResult export_image(const AppContext& c, const ExportImageArgs& args) {
  const JobId job = args.job;
  const ExportFormat& format = args.format;

  const std::shared_ptr<const core::LookLuts> look = current_look_of(c.state->current_look);
  const std::shared_ptr<const core::StackResult> result =
      find_job_result(c.state->filled_results, c.state->stack_results, job);
  if (!result) return err(std::string(kNoResult));

  jobs::ExportJob task;
  task.path = args.path;
  task.kind = export_kind(format.kind);
  task.level = format.kind == ExportKind::Jpeg ? format.quality : format.depth;
  // Rendered as the encoder asks, a band at a time: PNG and TIFF never hold
  // the whole 16-bit image.
  const core::ResultRows rows = core::look_rows(*result, look.get());
  task.rows = [&rows](std::uint32_t y0, std::uint32_t y1, std::span<std::uint16_t> out) {
    rows.render(y0, y1, out);
  };
  task.width = result->width;
  task.height = result->height;
  task.frames_stacked = result->frames_stacked;
  take_job_facts(*c.state, job, task);

  auto written = jobs::export_image_task(task);
  if (!written) return err(std::move(written).error());
  return json_null();
}

// The task already runs on the blocking pool: the snapshot is taken here
// and the files are written after every lock is released.
BodyResult export_streak_debug(const AppContext& c, const ExportTrailDebugArgs& args) {
  auto snapshot = take_trail_debug_snapshot(*c.state, args.job, args.path);
  if (!snapshot) return err(std::move(snapshot).error());
  if (auto written = jobs::export_trail_debug_task(*snapshot); !written) {
    return err(std::move(written).error());
  }
  return json_null();
}

}  // namespace

void add_export_commands(BodyTable& table) {
  table.push_back(body<"export_image", export_image>());
  table.push_back(body<"export_streak_debug", export_streak_debug>());
}

}  // namespace lumivane::app
