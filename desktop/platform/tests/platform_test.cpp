/*
 * Checks the text form of channel references, the rule that a call gets exactly one reply, and a
 * pool that gives each piece of work its own thread. The Responder tests hand over a
 * CollectingSink and keep its log through a shared pointer, so the replies can be read once the
 * handles are gone. Handles and threads live in inner blocks: leaving one joins the threads and
 * drops the last handle, and only then is the log read, without its lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/platform/blocking_pool.hpp"
#include "desktop/platform/channel.hpp"
#include "desktop/platform/responder.hpp"

namespace lumivane::platform {
namespace platform_tests {

TEST(ChannelReference, ParsesTheTransportForm) {
  EXPECT_EQ(parse_channel_reference("__CHANNEL__:a1_-Z:42"), (ChannelRef{"a1_-Z", 42}));
  // The largest 64-bit number is still accepted; one more is refused in the next test instead of
  // wrapping round to 0.
  EXPECT_EQ(parse_channel_reference("__CHANNEL__:n:18446744073709551615"),
            (ChannelRef{"n", 18446744073709551615ull}));
  const ChannelRef ref{"page7", 3};
  EXPECT_EQ(parse_channel_reference(channel_reference_text(ref)), ref);
}

TEST(ChannelReference, RefusesEverythingElse) {
  // One character over the longest nonce allowed; the last line of this test accepts 64, so the
  // limit is pinned from both sides.
  const std::string long_nonce(65, 'a');
  const std::string cases[] = {
      "",
      "__CHANNEL__:",
      "__CHANNEL__:abc",
      "__CHANNEL__:abc:",
      "__CHANNEL__::1",
      "__channel__:abc:1",
      " __CHANNEL__:abc:1",
      "__CHANNEL__:abc:1 ",
      "__CHANNEL__:abc:-1",
      "__CHANNEL__:abc:+1",
      "__CHANNEL__:abc:1:2",
      "__CHANNEL__:abc:18446744073709551616",
      // The nonce travels back into the page's script: only a plain alphabet.
      "__CHANNEL__:a'b:1",
      "__CHANNEL__:a b:1",
      "__CHANNEL__:" + long_nonce + ":1",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(parse_channel_reference(text), std::nullopt) << text;
  }
  EXPECT_TRUE(parse_channel_reference("__CHANNEL__:" + std::string(64, 'a') + ":1"));
}

// Keeps every reply it is given.
class CollectingSink final : public ReplySink {
 public:
  // Kept apart from the sink because the Responder takes ownership of the sink, while the test
  // still needs the replies afterwards.
  struct Log {
    std::mutex mutex;
    std::vector<Reply> replies;
  };
  explicit CollectingSink(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void deliver(Reply reply) noexcept override {
    // Several sinks can share one log and be called from different threads, so the lock belongs to
    // the log and not to the sink.
    std::lock_guard lock(log_->mutex);
    log_->replies.push_back(std::move(reply));
  }

 private:
  std::shared_ptr<Log> log_;
};

TEST(Responder, TheFirstAnswerWinsAndLaterOnesAreDropped) {
  auto log = std::make_shared<CollectingSink::Log>();
  {
    Responder r(std::make_unique<CollectingSink>(log));
    // A copy is another handle on the same call: the answer given through it is seen by the first
    // handle, whose own reject then returns false.
    const Responder copy = r;
    EXPECT_FALSE(r.answered());
    EXPECT_TRUE(copy.resolve("[1]"));
    EXPECT_TRUE(r.answered());
    EXPECT_FALSE(r.reject("late"));
    EXPECT_FALSE(copy.resolve("2"));
  }
  // Read after both handles are gone, so it also shows that dropping an answered call adds no
  // rejection.
  EXPECT_EQ(log->replies, (std::vector<Reply>{{true, "[1]"}}));
}

TEST(Responder, ACallWhoseHandlesAreAllDroppedIsRejectedOnce) {
  auto log = std::make_shared<CollectingSink::Log>();
  {
    Responder r(std::make_unique<CollectingSink>(log));
    // The call moves to the new handle. The old one reports itself answered and delivers nothing,
    // so the one rejection comes from dropping the new one.
    Responder moved = std::move(r);
    EXPECT_TRUE(r.answered());  // NOLINT(bugprone-use-after-move): a moved-from handle is inert
    EXPECT_FALSE(r.resolve("1"));
  }
  EXPECT_EQ(log->replies, (std::vector<Reply>{{false, Responder::kUnanswered}}));
}

TEST(ResponderThreads, ManyThreadsRacingOnOneCallDeliverOneAnswer) {
  constexpr int kCalls = 50;
  constexpr int kThreads = 8;
  for (int call = 0; call < kCalls; ++call) {
    auto log = std::make_shared<CollectingSink::Log>();
    std::atomic<int> winners{0};
    {
      const Responder r(std::make_unique<CollectingSink>(log));
      // Declared before the threads, as is the handle, so both outlive them: the threads are
      // destroyed first, and that joins them. The latch lets all 8 go together to make the calls
      // collide.
      std::latch start(kThreads);
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          // Odd threads resolve and even ones reject, so the two kinds of answer also race against
          // each other.
          const bool won = t % 2 ? r.resolve(std::to_string(t)) : r.reject("t" + std::to_string(t));
          if (won) ++winners;
        });
      }
    }
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(log->replies.size(), 1u);
  }
}

TEST(ResponderThreads, EachOfManyCallsIsAnsweredFromItsOwnThread) {
  constexpr int kCalls = 64;
  auto log = std::make_shared<CollectingSink::Log>();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i) {
      Responder r(std::make_unique<CollectingSink>(log));
      // The thread holds its own copy. The loop's handle is gone at the end of each pass, perhaps
      // before the thread has run, and that must not count as an unanswered call.
      threads.emplace_back([r, i] { r.resolve(std::to_string(i)); });
    }
  }
  ASSERT_EQ(log->replies.size(), static_cast<std::size_t>(kCalls));
  std::vector<bool> seen(kCalls, false);
  // Replies arrive in any order, so each is ticked off by its number. With 64 replies and 64
  // numbers seen, none is missing or doubled.
  for (const Reply& reply : log->replies) seen[std::stoul(reply.body)] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kCalls);
}

TEST(ThreadBlockingPool, EveryPieceOfWorkGetsItsOwnThread) {
  // Each piece waits until all have started: a fixed pool smaller than this
  // would never finish.
  constexpr int kWork = 24;
  ThreadBlockingPool pool;
  std::latch all_started(kWork);
  std::atomic<int> done{0};
  for (int i = 0; i < kWork; ++i) {
    pool.spawn([&] {
      all_started.arrive_and_wait();
      ++done;
    });
  }
  pool.wait_idle();
  EXPECT_EQ(done.load(), kWork);
  EXPECT_EQ(pool.running(), 0u);
}

TEST(ThreadBlockingPool, WorkMaySpawnWorkAndFailuresStayInside) {
  std::atomic<int> done{0};
  {
    ThreadBlockingPool pool;
    for (int i = 0; i < 8; ++i) {
      pool.spawn([&pool, &done] {
        // Spawned before the throw, so the inner piece must run although the outer one fails.
        // wait_idle has to cover these pieces too, or the count of 8 could be read early.
        pool.spawn([&done] { ++done; });
        throw std::runtime_error("dropped");
      });
    }
    pool.wait_idle();
    EXPECT_EQ(done.load(), 8);
    // Nothing waits for this piece but the destructor. The counter is declared outside the block,
    // so it is still there when the piece runs.
    pool.spawn([&done] { ++done; });
  }  // the destructor waits for the last piece
  EXPECT_EQ(done.load(), 9);
}

}  // namespace platform_tests
}  // namespace lumivane::platform
