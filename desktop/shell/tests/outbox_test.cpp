/*
 * Checks how a PageOutbox turns channel messages and drag events into scripts for the page.
 * Sending queues an item and posts one flush per turn; the flush joins neighbouring messages into
 * one deliver call and gives each drag event a call of its own. page_started begins a new document
 * and silences the previous one's channels, page_loaded lets the queue out, and detach cuts the
 * page off for good.
 */
#include "desktop/shell/page_outbox.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/shell/tests/fakes.hpp"

namespace lumivane::shell {
namespace outbox_tests {

using platform::ChannelRef;
using testing::ManualExecutor;
using testing::RecordingPage;

std::string deliver(const std::string& items) { return "window.__lmv_deliver([" + items + "]);"; }
// The message goes in as raw JSON, so item("n1", 1, "3") ends in "message":3 with no quotes around
// the 3.
std::string item(const char* nonce, int id, const std::string& message) {
  return std::string("{\"nonce\":\"") + nonce + "\",\"id\":" + std::to_string(id) +
         ",\"message\":" + message + "}";
}

class OutboxTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::Channel> channel(const char* nonce, std::uint64_t id) {
    return outbox->opener()->open(ChannelRef{nonce, id});
  }

  std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
  RecordingPage page;
  // Declared last because it is built from the two members above; the scripts it runs are recorded
  // in page.
  std::shared_ptr<PageOutbox> outbox = PageOutbox::create(executor, page);
};

TEST(DeliverScript, WritesMessagesAsTheyAre) {
  EXPECT_EQ(deliver_script({{"0123456789abcdef", 1, R"({"type":"scanProgress","done":0})"},
                            {"0123456789abcdef", 12, "null"}}),
            deliver(item("0123456789abcdef", 1, R"({"type":"scanProgress","done":0})") + "," +
                    item("0123456789abcdef", 12, "null")));
}

TEST_F(OutboxTest, HoldsPushesUntilThePageHasLoaded) {
  outbox->page_started();
  const auto ch = channel("n1", 1);
  ch->send(R"({"type":"a"})");
  outbox->push_drag(R"({"type":"leave"})");
  // Plays the turn while the page is still loading: the queued items must survive it, not be lost
  // with the flush.
  executor->run_all();
  EXPECT_TRUE(page.scripts.empty());

  outbox->page_loaded();
  // The script is there without another run_all, so page_loaded itself sends what was held.
  ASSERT_EQ(page.scripts.size(), 1u);
  EXPECT_EQ(page.scripts[0],
            deliver(item("n1", 1, R"({"type":"a"})")) + R"(window.__lmv_drag({"type":"leave"});)");
}

TEST_F(OutboxTest, BatchesOneTurnInOrderKeepingDragEventsInPlace) {
  outbox->page_started();
  outbox->page_loaded();
  const auto one = channel("n1", 1);
  const auto two = channel("n1", 2);
  one->send("1");
  two->send("2");
  one->send("3");
  outbox->push_drag(R"({"type":"over","position":{"x":1,"y":2}})");
  two->send("4");
  EXPECT_EQ(executor->pending(), 1u);  // one flush for the whole turn
  executor->run_all();
  ASSERT_EQ(page.scripts.size(), 1u);
  // Messages 1, 2 and 3 share one deliver call although they belong to two channels. The drag
  // event closes that batch, so 4 needs a second call; joining it to the first would move it ahead
  // of the drag event.
  EXPECT_EQ(page.scripts[0],
            deliver(item("n1", 1, "1") + "," + item("n1", 2, "2") + "," + item("n1", 1, "3")) +
                R"(window.__lmv_drag({"type":"over","position":{"x":1,"y":2}});)" +
                deliver(item("n1", 2, "4")));

  // A send after a flush has to post a new one, otherwise this message would stay queued.
  one->send("5");
  executor->run_all();
  ASSERT_EQ(page.scripts.size(), 2u);
  EXPECT_EQ(page.scripts[1], deliver(item("n1", 1, "5")));
}

TEST_F(OutboxTest, DropsAForeignNonce) {
  outbox->page_started();
  outbox->page_loaded();
  const auto own = channel("aaaa", 1);  // the first reference fixes the document's nonce
  const auto foreign = channel("bbbb", 2);
  // Sent before the own message and still absent from the script: what counts is whose nonce was
  // opened first, not who sends first.
  foreign->send("1");
  own->send("2");
  executor->run_all();
  ASSERT_EQ(page.scripts.size(), 1u);
  EXPECT_EQ(page.scripts[0], deliver(item("aaaa", 1, "2")));
}

TEST_F(OutboxTest, ANewDocumentSilencesTheOldOnesChannels) {
  outbox->page_started();
  outbox->page_loaded();
  const auto old_channel = channel("old0", 1);
  old_channel->send("queued before the reload");
  outbox->page_started();  // reload: committed before the flush ran
  old_channel->send("sent after the reload");
  // Both documents use channel id 1, so only the nonce tells the old channel from the new one.
  const auto fresh = channel("new0", 1);  // the new document has its own nonce
  fresh->send("fresh");
  executor->run_all();
  EXPECT_TRUE(page.scripts.empty());  // not loaded yet
  outbox->page_loaded();
  executor->run_all();
  ASSERT_EQ(page.scripts.size(), 1u);
  EXPECT_EQ(page.scripts[0], deliver(item("new0", 1, "fresh")));
}

// Jobs keep their channels after the window is gone: a flush already posted,
// later messages, drag events and load events never reach the page again.
TEST(DetachedOutbox, NeverTouchesThePageAgain) {
  const auto executor = std::make_shared<ManualExecutor>();
  RecordingPage page;
  const auto outbox = PageOutbox::create(executor, page);
  outbox->page_started();
  outbox->page_loaded();
  const auto ch = outbox->opener()->open(ChannelRef{"n1", 1});
  ch->send("posted before the window went");
  // Makes sure a flush really is outstanding when detach comes, as that is the case under test.
  ASSERT_EQ(executor->pending(), 1u);

  outbox->detach();
  ch->send("after");
  outbox->push_drag(R"({"type":"leave"})");
  outbox->page_started();
  outbox->page_loaded();
  // Opening after detach must still give a channel that can be called, since the result is used
  // without a check.
  outbox->opener()->open(ChannelRef{"n1", 2})->send("a channel opened afterwards");
  executor->run_all();
  EXPECT_TRUE(page.scripts.empty());
}

TEST_F(OutboxTest, KeepsEachChannelsOrderAcrossThreads) {
  outbox->page_started();
  outbox->page_loaded();
  constexpr int kThreads = 4;
  constexpr int kMessages = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread opens its own channel, so opening runs concurrently as well as sending. t is
    // captured by value because the loop goes on changing it.
    senders.emplace_back([&, t] {
      const auto ch = channel("n1", static_cast<std::uint64_t>(t + 1));
      for (int m = 0; m < kMessages; ++m) ch->send(std::to_string(m));
    });
  }
  for (std::thread& s : senders) s.join();
  // Flushing starts after the joins, so page.scripts is touched by this thread alone.
  executor->run_all();
  std::string all;
  for (const std::string& s : page.scripts) all += s;
  for (int t = 1; t <= kThreads; ++t) {
    std::size_t at = 0;
    for (int m = 0; m < kMessages; ++m) {
      const std::string want = item("n1", t, std::to_string(m));
      // Each search starts behind the previous match, so finding all 500 proves the order within
      // one channel while other channels may lie in between. The closing brace in want keeps
      // message 1 from matching message 10.
      at = all.find(want, at);
      ASSERT_NE(at, std::string::npos) << "channel " << t << " message " << m;
      at += want.size();
    }
  }
}

}  // namespace outbox_tests
}  // namespace lumivane::shell
