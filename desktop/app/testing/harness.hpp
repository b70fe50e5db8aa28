#pragma once
// Test harness for the application core: calls commands by name with JSON
// text and hands back the answer, records what jobs send on their channels,
// and runs background work inline (deterministic) or on real threads.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app/commands.hpp"
#include "desktop/app/dispatcher.hpp"
#include "desktop/platform/blocking_pool.hpp"
#include "desktop/platform/channel.hpp"
#include "desktop/platform/responder.hpp"

namespace lumivane::platform {
/// Prints a reply readably in test failures.
void PrintTo(const Reply& reply, std::ostream* os);
}  // namespace lumivane::platform

namespace lumivane::app::testing {

/// The reply of a call that answered `json`.
inline platform::Reply ok(std::string json) { return {true, std::move(json)}; }
/// The reply of a call that was rejected with `text`.
inline platform::Reply rejected(std::string text) { return {false, std::move(text)}; }

/// Runs each piece of work at once on the caller's thread.
class InlineBlockingPool final : public platform::BlockingPool {
 public:
  /// Runs `work` before returning; an escaping exception is dropped. Any thread.
  void spawn(std::function<void()> work) override;
};

/// A channel that keeps every message sent on it.
class RecordingChannel final : public platform::Channel {
 public:
  void send(std::string json) noexcept override;
  /// A copy of the messages in the order they arrived. Any thread.
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

/// Opens one RecordingChannel per channel id.
class RecordingChannels final : public platform::ChannelOpener {
 public:
  static constexpr const char* kNonce = "test";

  std::shared_ptr<platform::Channel> open(const platform::ChannelRef& ref) override;
  /// The channel opened for `id`, or null when no call named it. Any thread.
  std::shared_ptr<RecordingChannel> channel(std::uint64_t id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<RecordingChannel>> channels_;
};

/// A channel reference for argument texts: "__CHANNEL__:test:<id>".
std::string channel_arg(std::uint64_t id);

/// The application core with fresh state behind a dispatcher.
class AppHarness {
 public:
  enum class PoolKind { Inline, Threads };

  explicit AppHarness(PoolKind pool = PoolKind::Inline, const BodyTable& bodies = command_bodies());
  /// Waits for background work on the thread pool to end.
  ~AppHarness();
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  /// Calls `name` with the JSON text as argument payload and waits for the
  /// answer: ok with the answer's JSON text, or the rejection text (also
  /// "Command … not found"). Invalid JSON text throws. The test thread plays
  /// the main thread.
  platform::Reply invoke(std::string_view name, std::string_view json_text);
  /// Calls `name` with a raw-bytes payload and waits for the answer.
  platform::Reply invoke_bytes(std::string_view name);

  AppState& state() { return *context_.state; }
  const AppContext& context() const { return context_; }
  RecordingChannels& channels() { return *channels_; }
  /// The web pages open_external handed on, in order.
  const std::vector<std::string>& launched() const { return launches_->launched(); }
  /// Blocks until no background work runs (a no-op for the inline pool).
  void wait_idle();

 private:
  platform::Reply call(std::string_view name, Payload payload);

  std::shared_ptr<platform::ThreadBlockingPool> threads_;  // null for the inline pool
  std::shared_ptr<platform::RecordingLauncher> launches_ =
      std::make_shared<platform::RecordingLauncher>();
  AppContext context_;
  std::shared_ptr<RecordingChannels> channels_ = std::make_shared<RecordingChannels>();
  Dispatcher dispatcher_;
};

}  // namespace lumivane::app::testing
