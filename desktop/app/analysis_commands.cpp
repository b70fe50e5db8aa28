/*
 * Binds the quality analysis to the app's shared state and to the page's event channel. Starting a
 * run gathers settings and cell handles into one input, hands it to the pool and answers null;
 * results come later through two adapters, one turning reports into channel events, the other
 * storing records in the shared cells. Regrading starts no run: it grades the metrics of the last
 * published analysis again with another sensitivity.
 */
#include "desktop/app/analysis_commands.hpp"

#include <string>
#include <utility>

#include "core/support/parallel.hpp"
#include "desktop/app/messages.hpp"

namespace lumivane::app {
namespace {

constexpr const char* kNoAnalysis = "no analysis has been run yet";

class ChannelReport final : public jobs::AnalysisReport {
 public:
  explicit ChannelReport(platform::Channel& channel) : channel_(channel) {}

  void progress(std::uint64_t done, std::uint64_t total) override {
    send(channel_, QaEvent{QaProgress{done, total}});
  }
  void stage(std::string_view stage) override {
    send(channel_, QaEvent{QaStage{std::string(stage)}});
  }
  void done(std::vector<jobs::QaRow> rows) override {
    send(channel_, QaEvent{QaDone{std::move(rows)}});
  }
  void failed(std::string message) override {
    send(channel_, QaEvent{QaFailed{std::move(message)}});
  }

 private:
  // Borrowed: the shared_ptr in the job's input keeps the channel alive while this report is in
  // use.
  platform::Channel& channel_;
};

// Each record replaces the earlier one under its own lock, never two at once.
class StateRecords final : public jobs::AnalysisRecords {
 public:
  explicit StateRecords(const AnalysisJobInput& in) : in_(in) {}

  void publish_trails(std::shared_ptr<const TrailAnalysis> analysis) override {
    *in_.trail_analysis->lock() = std::move(analysis);
  }
  void publish_star_rows(std::shared_ptr<const StarRows> rows) override {
    *in_.star_rows->lock() = std::move(rows);
  }
  void publish_last(std::shared_ptr<const LastAnalysis> last) override {
    *in_.last_analysis->lock() = std::move(last);
  }

 private:
  // Only the cell handles are read through this, so it stays usable after `run` has been moved out
  // of the same input.
  const AnalysisJobInput& in_;
};

BodyResult analyze_frames(const AppContext& c, const AnalyzeFramesArgs& args) {
  AnalysisJobInput input;
  jobs::AnalysisRun& run = input.run;
  // The run takes its own number here and the counter cell below, so a later call that advances
  // the counter can be told apart from this one.
  run.generation = advance_generation(*c.state->analysis_generation);
  // Settings are copied now; a change made after this call does not reach the run.
  run.params = *c.state->trail_params->lock();
  run.knobs = *c.state->trail_knobs->lock();
  run.beacon = c.state->beacon_detect->load();
  run.paths = args.paths;
  run.generation_cell = c.state->analysis_generation;
  run.sensitivity = args.sensitivity;
  run.with_trails = args.with_trails;
  run.processors = logical_processors();
  run.memory_budget = c.state->memory_budget.load();
  input.channel = args.on_event.channel;
  input.trail_analysis = c.state->trail_analysis;
  input.star_rows = c.state->star_rows;
  input.last_analysis = c.state->last_analysis;
  // The closure owns all it needs, since `c` and `args` are only borrowed for this call. It is
  // mutable so that the input can be moved out.
  c.pool->spawn([input = std::move(input)]() mutable { analysis_job_task(std::move(input)); });
  return json_null();
}

BodyResult reevaluate_qa(const AppContext& c, const ReevaluateQaArgs& args) {
  // Held until the return: `stored` points into the record, and publish_last has to wait for the
  // same lock.
  auto last = c.state->last_analysis->lock();
  if (*last == nullptr) return err(std::string(kNoAnalysis));
  const LastAnalysis& stored = **last;
  return qa_results_json(jobs::grade_qa_metrics(stored.paths, stored.metrics, args.sensitivity,
                                                stored.decode_errors, stored.sizes));
}

}  // namespace

void analysis_job_task(AnalysisJobInput input) noexcept {
  // Both adapters refer into `input`, so it must outlive them; only its `run` part is moved on.
  ChannelReport report(*input.channel);
  StateRecords records(input);
  jobs::analysis_job_task(std::move(input.run), report, records);
}

void add_analysis_commands(BodyTable& table) {
  table.insert(table.end(), {
                                body<"analyze_frames", analyze_frames>(),
                                body<"reevaluate_qa", reevaluate_qa>(),
                            });
}

}  // namespace lumivane::app
