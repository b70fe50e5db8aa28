#include "desktop/app/stack_job.hpp"

#include <algorithm>
#include <utility>

#include "desktop/app/messages.hpp"

namespace lumivane::app {
namespace {

void retain_unprocessed(std::vector<std::uint64_t>& remaining, const std::vector<bool>& processed) {
  std::erase_if(remaining, [&](std::uint64_t i) { return i < processed.size() && processed[i]; });
}

// The run's reports as messages on the job's channel.
class ChannelReport final : public jobs::StackReport {
 public:
  explicit ChannelReport(platform::Channel& channel) : channel_(channel) {}

  void status(std::string_view phase, std::uint64_t count) override {
    send(channel_, StackEvent{StackStatus{std::string(phase), count}});
  }
  void progress(std::uint64_t done, std::uint64_t total, std::uint32_t ms) override {
    send(channel_, StackEvent{StackProgress{done, total, ms}});
  }
  void preview_ready(std::uint64_t version) override {
    send(channel_, StackEvent{PreviewReady{version}});
  }
  void skipped(std::uint64_t index, std::string reason) override {
    send(channel_, StackEvent{FrameSkipped{index, std::move(reason)}});
  }
  void done(const jobs::StackSummary& s) override {
    send(channel_, StackEvent{StackDone{s.stacked, s.skipped, s.cancelled, s.width, s.height}});
  }
  void cancelled() override { send(channel_, StackEvent{StackCancelled{}}); }
  void failed(const std::string& message) override {
    send(channel_, StackEvent{StackFailed{message}});
  }

 private:
  platform::Channel& channel_;
};

// The run's records in the shared state's cells. Made before the run's
// inputs move into the job, so it keeps its own share of the flags.
class StateRecords final : public jobs::StackRecords {
 public:
  explicit StateRecords(const StackJobInput& in) : in_(in), flags_(in.run.flags) {}

  void keep_calibration(const jobs::Calibration& calibration) override {
    auto states = in_.job_states->lock();
    const auto it = states->find(in_.job);
    if (it != states->end()) it->second->calibration = calibration;
  }

  // start_stack drops the job states before it empties the result tables,
  // and the result is stored while the job's state is held, so a superseded
  // run can never leave a result behind in the new job's tables.
  std::optional<std::uint64_t> store_result(std::shared_ptr<const core::StackResult> result,
                                            const std::vector<bool>& processed,
                                            std::uint64_t run_skips) override {
    auto states = in_.job_states->lock();
    const auto it = states->find(in_.job);
    if (it == states->end()) return std::nullopt;
    JobState& state = *it->second;
    retain_unprocessed(state.remaining, processed);
    state.skipped_total += run_skips;
    in_.stack_results->lock()->insert_or_assign(in_.job, std::move(result));
    return state.skipped_total;
  }

  void render_preview() override { render_job_preview(in_.preview_cells, *in_.previews, in_.job); }

  std::shared_ptr<const core::LookLuts> look() override {
    return current_look_of(in_.current_look);
  }

  std::uint64_t store_preview(std::shared_ptr<const std::vector<std::uint8_t>> jpeg,
                              std::uint64_t after) override {
    auto table = in_.previews->entries.write();
    PreviewEntry& entry = (*table)[in_.job];
    const std::uint64_t version = std::max(entry.version, after) + 1;
    entry = PreviewEntry{version, std::move(jpeg)};
    return version;
  }

  void release_flags() override { release_run_flags(in_.stack_cancels, in_.job, flags_); }

 private:
  const StackJobInput& in_;
  std::shared_ptr<core::RunFlags> flags_;
};

}  // namespace

void release_run_flags(const Cell<CancelTable>& cancels, JobId job,
                       const std::shared_ptr<core::RunFlags>& flags) {
  auto table = cancels->lock();
  const auto it = table->find(job);
  if (it != table->end() && it->second == flags) table->erase(it);
}

void stack_job_task(StackJobInput input) noexcept {
  ChannelReport report(*input.channel);
  StateRecords records(input);
  jobs::stack_job_task(std::move(input.run), report, records);
}

}  // namespace lumivane::app
