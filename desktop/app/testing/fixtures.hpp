#pragma once
// Helpers of the tests that run commands and jobs through the harness: the
// messages of a channel, the arguments and stored results of stacking runs,
// and references built from the decoded frames.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/frame.hpp"
#include "core/stack_records.hpp"
#include "desktop/app/json_read.hpp"
#include "desktop/app/state.hpp"
#include "desktop/app/testing/harness.hpp"
#include "desktop/jobs/calibration.hpp"

namespace lumivane::app::testing {

// ---- channel messages ----

/// The messages sent on `channel` so far, parsed; none when no call named it.
std::vector<Json> events(AppHarness& app, std::uint64_t channel);
/// The messages of one type, in the order they arrived.
std::vector<Json> of_type(const std::vector<Json>& all, const std::string& type);
/// Polls the channel until `ready` holds and answers the messages then; a
/// hang ends at the test's time limit.
std::vector<Json> wait_until(AppHarness& app, std::uint64_t channel,
                             const std::function<bool(const std::vector<Json>&)>& ready);

// ---- stacking runs ----

/// A run's status message.
Json status(const char* phase, std::uint64_t count);
/// "done", "failed" or "cancelled": the message that ends a run.
bool is_terminal(const Json& e);
/// Every run ends with exactly one terminal message, as its last.
void expect_one_terminal_last(const std::vector<Json>& all);
/// Waits for the run's last message and for the pool to be idle, then
/// answers every message of the run.
std::vector<Json> wait_for_end(AppHarness& app, std::uint64_t channel);

/// The choices of start_stack but the paths and the channel.
struct StackStart {
  std::vector<std::string> darks;
  bool self_hot = false;
  bool remove_sparks = false;
  const char* mode = R"({"mode": "lighten"})";
  bool remove_trails = false;
};
std::string start_stack_args(const std::vector<std::string>& paths, const StackStart& start,
                             std::uint64_t channel);
/// {"job": job}, with "onEvent" when a channel is given.
std::string job_args(std::uint32_t job, std::optional<std::uint64_t> channel = std::nullopt);

/// The job's stored stack, or null.
std::shared_ptr<const core::StackResult> stored(AppHarness& app, JobId job);
/// The same as 16-bit samples; empty without a result.
std::vector<std::uint16_t> stored_rgb16(AppHarness& app, JobId job);
void put_result(AppHarness& app, JobId job, std::shared_ptr<const core::StackResult> result);

/// Holds the calibration cache, which every preparation without a cached
/// calibration locks: the run waits there until release.
class PreparationHold {
 public:
  explicit PreparationHold(AppHarness& app) { guard_.emplace(*app.state().calibration_cache); }
  void release() { guard_.reset(); }

 private:
  std::optional<jobs::CalibrationCell::Guard> guard_;
};

// ---- references ----

std::vector<core::Frame> decode_all(const std::vector<std::string>& paths);
/// The per-sample maximum of the frames.
std::vector<std::uint16_t> lighten_of(const std::vector<core::Frame>& frames);

}  // namespace lumivane::app::testing
