/*
 * Helpers for tests that drive the app through its harness. start_stack_args builds a request
 * bound to a channel, wait_for_end waits for that channel's final event, and
 * expect_one_terminal_last checks the events it returns. For pixels, lighten_of over decode_all
 * gives a separately computed picture to compare with stored_rgb16.
 */
#include "desktop/app/testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <utility>

#include "core/stack_kernels.hpp"
#include "desktop/jobs/decode.hpp"

namespace lumivane::app::testing {

std::vector<Json> events(AppHarness& app, std::uint64_t channel) {
  std::vector<Json> out;
  // An unknown channel gives an empty list, just like one without messages, so polling may start
  // before the channel exists.
  if (const auto recording = app.channels().channel(channel)) {
    for (const std::string& m : recording->messages()) out.push_back(Json::parse(m));
  }
  return out;
}

std::vector<Json> of_type(const std::vector<Json>& all, const std::string& type) {
  std::vector<Json> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [&](const Json& e) { return e["type"] == type; });
  return out;
}

std::vector<Json> wait_until(AppHarness& app, std::uint64_t channel,
                             const std::function<bool(const std::vector<Json>&)>& ready) {
  // There is no time limit: a condition that never holds keeps the test here for good. Each pass
  // parses all messages again, so `ready` sees the whole history and must cope with an empty list.
  for (;;) {
    std::vector<Json> all = events(app, channel);
    if (ready(all)) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Json status(const char* phase, std::uint64_t count) {
  return Json{{"type", "status"}, {"phase", phase}, {"count", count}};
}

bool is_terminal(const Json& e) {
  return e["type"] == "done" || e["type"] == "failed" || e["type"] == "cancelled";
}

void expect_one_terminal_last(const std::vector<Json>& all) {
  // Guards back() below, which is undefined on an empty vector. A failed ASSERT leaves this helper
  // only; the calling test runs on.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(std::count_if(all.begin(), all.end(), is_terminal), 1);
  EXPECT_TRUE(is_terminal(all.back())) << all.back().dump();
}

std::vector<Json> wait_for_end(AppHarness& app, std::uint64_t channel) {
  wait_until(app, channel, [](const std::vector<Json>& all) {
    return std::any_of(all.begin(), all.end(), is_terminal);
  });
  // The events are read again after this wait, so a message sent after the terminal one is in the
  // list and expect_one_terminal_last can catch it.
  app.wait_idle();
  return events(app, channel);
}

std::string start_stack_args(const std::vector<std::string>& paths, const StackStart& start,
                             std::uint64_t channel) {
  Json args;
  args["paths"] = paths;
  args["darks"] = start.darks;
  args["selfHot"] = start.self_hot;
  args["removeSparks"] = start.remove_sparks;
  // start.mode is itself JSON text; assigned unparsed, it would arrive as one quoted string.
  args["mode"] = Json::parse(start.mode);
  args["removeStreaks"] = start.remove_trails;
  args["onEvent"] = channel_arg(channel);
  return args.dump();
}

std::string job_args(std::uint32_t job, std::optional<std::uint64_t> channel) {
  Json args;
  args["job"] = job;
  if (channel) args["onEvent"] = channel_arg(*channel);
  return args.dump();
}

std::shared_ptr<const core::StackResult> stored(AppHarness& app, JobId job) {
  auto results = app.state().stack_results->lock();
  const auto it = results->find(job);
  // The returned handle keeps the result alive after the lock is released. Only stack_results is
  // searched, not filled_results.
  return it == results->end() ? nullptr : it->second;
}

std::vector<std::uint16_t> stored_rgb16(AppHarness& app, JobId job) {
  const auto result = stored(app, job);
  if (!result) return {};
  const FreshSamples16 rgb = core::result_to_rgb16(*result);
  return {rgb.begin(), rgb.end()};
}

void put_result(AppHarness& app, JobId job, std::shared_ptr<const core::StackResult> result) {
  (*app.state().stack_results->lock())[job] = std::move(result);
}

std::vector<core::Frame> decode_all(const std::vector<std::string>& paths) {
  std::vector<core::Frame> frames;
  for (const std::string& path : paths) {
    auto frame = jobs::decode_frame(path);
    // Records a failure but carries on, so the list can be shorter than `paths` and its indices
    // shift: if the second of three files fails, index 1 holds the third.
    EXPECT_TRUE(frame) << frame.error();
    if (frame) frames.push_back(std::move(frame).value());
  }
  return frames;
}

std::vector<std::uint16_t> lighten_of(const std::vector<core::Frame>& frames) {
  // Needs at least one frame, as front() on an empty vector is undefined. The first frame sets the
  // size, and later ones must have at least as many samples.
  std::vector<std::uint16_t> out(frames.front().rgb().size(), 0);
  for (const core::Frame& f : frames) {
    // Keeps the largest value per sample: 10, 300 and 20 across three frames give 300.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::max(out[i], f.rgb()[i]);
  }
  return out;
}

}  // namespace lumivane::app::testing
