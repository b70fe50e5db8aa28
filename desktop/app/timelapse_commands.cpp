/*
 * Starts and cancels time-lapse video exports. A start advances the shared generation, cancels the
 * flags of an earlier cumulative export, and builds either a cumulative or a plain job from the
 * request. The job goes to the pool together with a channel reporter and a turn that chains it
 * behind the export started before it. The command itself returns null at once; progress and the
 * outcome travel as messages on the request's channel.
 */
#include "desktop/app/timelapse_commands.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/look.hpp"
#include "desktop/app/messages.hpp"
#include "desktop/app/preview_commands.hpp"
#include "desktop/jobs/calibration.hpp"
#include "desktop/jobs/timelapse.hpp"
#include "desktop/platform/boundary.hpp"

namespace lumivane::app {
namespace {

// An export's reports as messages on its channel.
class ChannelVideoReport final : public jobs::VideoReport {
 public:
  explicit ChannelVideoReport(std::shared_ptr<platform::Channel> channel)
      : channel_(std::move(channel)) {}

  void progress(std::uint64_t done, std::uint64_t total, std::string_view phase) override {
    // The view is copied into a string, so the message does not depend on the caller's buffer.
    send(*channel_, VideoEvent{VideoProgress{done, total, std::string(phase)}});
  }
  void status(std::string_view phase, std::uint64_t count) override {
    send(*channel_, VideoEvent{VideoStatus{std::string(phase), count}});
  }
  void done(const std::string& path, std::uint64_t frames) override {
    send(*channel_, VideoEvent{VideoDone{path, frames}});
  }
  void cancelled() override { send(*channel_, VideoEvent{VideoCancelled{}}); }
  void failed(const std::string& message) override {
    send(*channel_, VideoEvent{VideoFailed{message}});
  }

 private:
  // Shared, because the report outlives the command call that created it.
  std::shared_ptr<platform::Channel> channel_;
};

// Stops a running cumulative export; the plain one stops on the generation.
void cancel_cumulative(AppState& state) {
  std::shared_ptr<core::RunFlags> flags;
  // The swap empties the slot, so a second cancel finds null and does nothing. The lock lasts only
  // for this statement; cancel() runs after it is released.
  state.timelapse_cancel->lock()->swap(flags);
  if (flags) flags->cancel();
}

// Each export follows the one started before it.
jobs::VideoTurn take_turn(AppState& state) {
  // Held until the return: reading the latest ending and replacing it must be one step, or two
  // starts could queue behind the same export. With A, B and C started in order, B waits on A's
  // ending and C on B's.
  auto latest = state.timelapse_end->lock();
  jobs::VideoTurn turn(*latest);
  *latest = turn.ending();
  return turn;
}

// The job's inputs are move-only, and the pool takes copyable work.
template <class Job>
struct ExportTask {
  Job job;
  std::shared_ptr<jobs::VideoReport> report;
  jobs::VideoTurn turn;
};

// A job that cannot get a thread never started; it still ends with one
// message, and its turn ends with the work the pool dropped.
template <class Job, class Run>
void spawn_export(const AppContext& c, std::shared_ptr<ExportTask<Job>> task, Run run) {
  // Copied out first, since the task has been moved into the closure by the time a failed spawn is
  // reported.
  const std::shared_ptr<jobs::VideoReport> report = task->report;
  platform::guard_boundary(
      "time-lapse start",
      [&] {
        // Copies of this closure share one task, and running it moves the contents out, so the
        // work can run only once.
        c.pool->spawn([task = std::move(task), run] {
          run(std::move(task->job), std::move(task->report), std::move(task->turn));
        });
      },
      [&](const char* what) { report->failed(what); });
}

BodyResult cancel_timelapse(const AppContext& c, const NoArgs&) {
  advance_generation(*c.state->timelapse_generation);
  cancel_cumulative(*c.state);
  return json_null();
}

BodyResult export_timelapse(const AppContext& c, const ExportTimelapseArgs& args) {
  return export_timelapse_with(c, args, TimelapseSeams{});
}

}  // namespace

BodyResult export_timelapse_with(const AppContext& c, const ExportTimelapseArgs& args,
                                 const TimelapseSeams& seams) {
  AppState& state = *c.state;
  // Advanced for both kinds, so starting a cumulative export also outdates a running plain one.
  const std::uint64_t generation = advance_generation(*state.timelapse_generation);
  // The export's own look; the current look is neither read nor changed.
  std::shared_ptr<const core::LookLuts> look = look_from_args(args);
  cancel_cumulative(state);

  std::vector<std::string> paths = args.paths;
  if (args.reverse) std::reverse(paths.begin(), paths.end());
  jobs::VideoOutput output{args.out_path,     args.fps,        args.max_edge,
                           args.bitrate_kbps, std::move(look), seams.open_h264};
  auto report = std::make_shared<ChannelVideoReport>(args.on_event.channel);

  if (args.cumulative) {
    // The job and the slot share these flags, stored before the spawn so that a cancel reaches an
    // export still waiting to run.
    auto flags = std::make_shared<core::RunFlags>();
    *state.timelapse_cancel->lock() = flags;
    core::StackOptions options = args.mode.options();
    options.reverse = false;  // the order is the path list's
    options.memory_budget = state.memory_budget.load();
    options.memory_limit = state.memory_limit.load();
    jobs::CumulativeTimelapse job{
        std::move(paths), args.darks,        args.self_hot,           options,
        args.melt,        std::move(output), state.calibration_cache, std::move(flags)};
    // The turn is taken here, not in the pool work, so exports queue in the order they were
    // started, whichever thread runs first.
    auto task = std::make_shared<ExportTask<jobs::CumulativeTimelapse>>(
        ExportTask<jobs::CumulativeTimelapse>{std::move(job), report, take_turn(state)});
    spawn_export(c, std::move(task), jobs::cumulative_timelapse_task);
  } else {
    // The job gets the live counter and this start's value, so it can tell when a later start or
    // cancel has moved on. The memory limits are read once, at the start.
    jobs::PlainTimelapse job{std::move(paths),           std::move(output),
                             state.timelapse_generation, generation,
                             state.memory_budget.load(), state.memory_limit.load()};
    auto task = std::make_shared<ExportTask<jobs::PlainTimelapse>>(
        ExportTask<jobs::PlainTimelapse>{std::move(job), report, take_turn(state)});
    spawn_export(c, std::move(task), jobs::export_timelapse_task);
  }
  return json_null();
}

void add_timelapse_commands(BodyTable& table) {
  table.insert(table.end(), {
                                body<"export_timelapse", export_timelapse>(),
                                body<"cancel_timelapse", cancel_timelapse>(),
                            });
}

}  // namespace lumivane::app
