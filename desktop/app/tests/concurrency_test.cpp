// Thread tests of the application core; CI runs them under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app/dispatcher.hpp"
#include "desktop/app/messages.hpp"
#include "desktop/app/testing/harness.hpp"

namespace lumivane::app {
namespace concurrency_tests {

using testing::AppHarness;
using testing::channel_arg;

// Eight threads send 200 messages each, so exactly 1600 must be recorded.
TEST(ChannelThreads, ManySendersOnOneChannelLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  testing::RecordingChannel channel;
  {
    // Holds the threads back until all have started, so that their sends overlap. It is declared
    // before the threads because they use it until they are joined, which happens when the vector
    // is destroyed at the end of this block.
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          // Odd threads send one event type and even threads another, so two kinds of message mix
          // on the channel.
          if (t % 2) {
            send(channel, QaEvent{QaProgress{static_cast<std::uint64_t>(i), kEach}});
          } else {
            send(channel,
                 VideoEvent{VideoProgress{static_cast<std::uint64_t>(i), kEach, "frames"}});
          }
        }
      });
    }
  }
  const auto messages = channel.messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const std::string& m : messages) {
    const Json j = Json::parse(m);  // every message arrives whole
    EXPECT_TRUE(j["type"] == "qaProgress" || j["type"] == "videoProgress") << m;
  }
}

// Sends from the pool after it has answered, the way jobs report.
BodyResult job_that_reports(const AppContext& c, const AnalyzeFramesArgs& args) {
  // The task holds its own copy of the channel handle, because args is a reference that need not
  // outlive this call.
  auto channel = args.on_event.channel;
  c.pool->spawn([channel] {
    for (std::uint64_t i = 1; i <= 50; ++i) send(*channel, ScanProgress{i, 50});
  });
  return json_null();
}

// A task that bumps a state counter and reads the knobs cell while the main
// thread replaces it.
BodyResult task_touching_state(const AppContext& c, const JobArgs& args) {
  // Raised once per call, so the test can compare the total with the number of calls.
  advance_generation(*c.state->timelapse_generation);
  // Copies the knobs; the temporary guard is released at the end of this statement.
  const core::TrailKnobs knobs = *c.state->trail_knobs->lock();
  // The test only ever sets knobs from 0 to 39, so a negative value would mean a broken read.
  if (knobs.detect < 0) return err(std::string("knobs were never negative"));
  return JsonText{std::to_string(args.job)};
}

// Hands a reply to the thread that waits on the future. It keeps only a reference, so the promise
// must outlive the delivery. A second reply would make set_value throw inside a noexcept function
// and end the program.
class PromiseSink final : public platform::ReplySink {
 public:
  explicit PromiseSink(std::promise<platform::Reply>& p) : promise_(p) {}
  void deliver(platform::Reply reply) noexcept override { promise_.set_value(std::move(reply)); }

 private:
  std::promise<platform::Reply>& promise_;
};

TEST(DispatchThreads, TasksAndJobsRunBesideTheMainThread) {
  constexpr std::uint32_t kCalls = 40;
  BodyTable bodies = command_bodies();
  // The stand-ins take the place of the real bodies of these two.
  std::erase_if(bodies, [](const BodyEntry& e) {
    // The real entries go first, so that each name has a single body in the table.
    return e.name() == "analyze_frames" || e.name() == "render_full_preview";
  });
  bodies.push_back(body<"analyze_frames", job_that_reports>());
  bodies.push_back(body<"render_full_preview", task_touching_state>());

  auto pool = std::make_shared<platform::ThreadBlockingPool>();
  const AppContext context = make_app_context(pool);
  Dispatcher dispatcher(context, bodies);
  auto channels = std::make_shared<testing::RecordingChannels>();

  // Sized once and never grown, since the sinks hold references to the elements.
  std::vector<std::promise<platform::Reply>> task_answers(kCalls);
  std::vector<std::promise<platform::Reply>> job_answers(kCalls);
  for (std::uint32_t i = 0; i < kCalls; ++i) {
    // The main thread keeps working on the state while the tasks run.
    dispatcher.dispatch({"render_full_preview", Json{{"job", i}}, channels,
                         platform::Responder(std::make_unique<PromiseSink>(task_answers[i]))});
    dispatcher.dispatch({"analyze_frames",
                         Json{{"paths", Json::array()},
                              {"sensitivity", 1},
                              {"withStreaks", false},
                              {"onEvent", channel_arg(i)}},
                         channels,
                         platform::Responder(std::make_unique<PromiseSink>(job_answers[i]))});
    std::promise<platform::Reply> knobs;
    dispatcher.dispatch({"set_streak_knobs", Json{{"knobs", {i, i, i}}}, channels,
                         platform::Responder(std::make_unique<PromiseSink>(knobs))});
    // Waits for the answer in every round, which also keeps the local promise alive until its sink
    // has used it.
    EXPECT_EQ(knobs.get_future().get(), (platform::Reply{true, "null"}));
  }
  // The jobs' messages are sent by separate tasks, so the answers alone do not show that all 50
  // have arrived.
  pool->wait_idle();
  for (std::uint32_t i = 0; i < kCalls; ++i) {
    EXPECT_EQ(task_answers[i].get_future().get(), (platform::Reply{true, std::to_string(i)}));
    EXPECT_EQ(job_answers[i].get_future().get(), (platform::Reply{true, "null"}));
  }
  // 40 calls on several pool threads must add up to exactly 40, with no increment lost.
  EXPECT_EQ(context.state->timelapse_generation->load(), kCalls);
  for (std::uint32_t i = 0; i < kCalls; ++i) {
    ASSERT_NE(channels->channel(i), nullptr);
    EXPECT_EQ(channels->channel(i)->messages().size(), 50u);
  }
}

TEST(DispatchThreads, ConcurrentHarnessesShareNothing) {
  // Several harnesses on threads of their own, each playing its own main thread.
  constexpr int kThreads = 6;
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&good, t] {
      AppHarness app(AppHarness::PoolKind::Threads);
      // Each thread stores its own number as detect, so state shared between harnesses could show
      // up as another thread's value.
      const std::string knobs = R"({"knobs": [)" + std::to_string(t) + ",1,2]}";
      if (app.invoke("set_streak_knobs", knobs).ok &&
          app.invoke("get_streak_knobs", "{}").body ==
              R"({"detect":)" + std::to_string(t) + R"(.0,"scope":1.0,"protect":2.0})") {
        ++good;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final when it is read.
  threads.clear();
  EXPECT_EQ(good.load(), kThreads);
}

}  // namespace concurrency_tests
}  // namespace lumivane::app
