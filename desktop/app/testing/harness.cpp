/*
 * Lets a test call a command and get its reply on the same thread. Each call wraps a promise in a
 * PromiseSink, hands it to the dispatcher inside a Responder, and blocks on the matching future
 * until the sink delivers. Jobs started by a command run on the pool chosen at construction and
 * send to channels that record under a mutex, so a test can read messages while pool threads still
 * add more.
 */
#include "desktop/app/testing/harness.hpp"

#include <future>
#include <utility>

#include "desktop/platform/boundary.hpp"

namespace lumivane::platform {

void PrintTo(const Reply& reply, std::ostream* os) {
  *os << (reply.ok ? "ok " : "rejected ") << reply.body;
}

}  // namespace lumivane::platform

namespace lumivane::app::testing {
namespace {

// Hands the reply to a waiting test.
class PromiseSink final : public platform::ReplySink {
 public:
  explicit PromiseSink(std::promise<platform::Reply> promise) : promise_(std::move(promise)) {}
  // A second delivery cannot happen: the responder answers once.
  void deliver(platform::Reply reply) noexcept override {
    platform::guard_boundary("test reply", [&] { promise_.set_value(std::move(reply)); });
  }

 private:
  std::promise<platform::Reply> promise_;
};

std::shared_ptr<platform::BlockingPool> pool_for(
    AppHarness::PoolKind kind, const std::shared_ptr<platform::ThreadBlockingPool>& threads) {
  // The context gets the very pool the harness keeps in threads_, so wait_idle waits for the work
  // that commands start.
  if (kind == AppHarness::PoolKind::Threads) return threads;
  return std::make_shared<InlineBlockingPool>();
}

}  // namespace

// Same contract as the real pool: work reports its own failures.
void InlineBlockingPool::spawn(std::function<void()> work) {
  platform::guard_boundary("inline pool", work);
}

// A channel never fails its sender.
void RecordingChannel::send(std::string json) noexcept {
  platform::guard_boundary("test channel", [&] {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(json));
  });
}

std::vector<std::string> RecordingChannel::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::shared_ptr<platform::Channel> RecordingChannels::open(const platform::ChannelRef& ref) {
  std::lock_guard lock(mutex_);
  // The first open of an id inserts an empty slot and fills it; a later open of the same id gets
  // the same channel, so its messages join one record.
  auto& slot = channels_[ref.id];
  if (!slot) slot = std::make_shared<RecordingChannel>();
  return slot;
}

std::shared_ptr<RecordingChannel> RecordingChannels::channel(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

std::string channel_arg(std::uint64_t id) {
  return platform::channel_reference_text({RecordingChannels::kNonce, id});
}

AppHarness::AppHarness(PoolKind pool, const BodyTable& bodies)
    : threads_(pool == PoolKind::Threads ? std::make_shared<platform::ThreadBlockingPool>()
                                         : nullptr),
      context_(make_app_context(pool_for(pool, threads_), launches_)),
      dispatcher_(context_, bodies) {}

// Waiting here, before any member is destroyed, lets running pool work finish while the context
// and channels still exist.
AppHarness::~AppHarness() { wait_idle(); }

platform::Reply AppHarness::invoke(std::string_view name, std::string_view json_text) {
  return call(name, Json::parse(json_text));
}

platform::Reply AppHarness::invoke_bytes(std::string_view name) {
  return call(name, RawBytes{{1, 2, 3}});
}

void AppHarness::wait_idle() {
  if (threads_) threads_->wait_idle();
}

platform::Reply AppHarness::call(std::string_view name, Payload payload) {
  std::promise<platform::Reply> promise;
  // The future must be taken before the promise moves into the sink, which leaves the local one
  // without state.
  std::future<platform::Reply> answer = promise.get_future();
  platform::Responder responder(std::make_unique<PromiseSink>(std::move(promise)));
  dispatcher_.dispatch(
      Call{std::string(name), std::move(payload), channels_, std::move(responder)});
  return answer.get();
}

}  // namespace lumivane::app::testing
