#pragma once
// Where every call of the page goes: the permission check, the shell's own
// commands (the dialogs, the version, the test hooks when switched on), and
// then the application's dispatcher. Answers reach the page as the envelope
// {"ok": <answer>} or {"err": "<text>"}, on the main thread, once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"
#include "desktop/app/dispatcher.hpp"
#include "desktop/platform/main_executor.hpp"
#include "desktop/platform/responder.hpp"
#include "desktop/shell/acl.hpp"
#include "desktop/shell/dialogs.hpp"
#include "desktop/shell/drag.hpp"

namespace lumivane::shell {

/// One call as the page posts it: {"cmd": name, "args": object}.
struct InvokeMessage {
  std::string cmd;
  app::Json args;
};

/// The call in a message's JSON text; "args" defaults to {}. Fails with
/// "invalid invoke message: …". Throws std::bad_alloc only; any thread.
Result<InvokeMessage, std::string> read_invoke_message(std::string_view json_text);

/// {"ok":<answer>} or {"err":"<text>"}. Throws std::bad_alloc only; any thread.
std::string reply_envelope(const platform::Reply& reply);

/// Test-only commands; they exist only with LUMIVANE_TEST_HOOKS=1.
inline constexpr std::string_view kTestQueueOpen = "test_queue_open";
inline constexpr std::string_view kTestQueueSave = "test_queue_save";
inline constexpr std::string_view kTestDrop = "test_drop";
inline constexpr std::string_view kTestCalls = "test_calls";
inline constexpr std::string_view kTestRefuseNext = "test_refuse_next";
inline constexpr std::string_view kTestLaunches = "test_launches";

/// A call whose answer went to the page (recorded for the tests).
struct AnsweredCall {
  std::string cmd;
  platform::Reply reply;
};

class CommandRouter {
 public:
  /// What the test-only commands act on.
  struct TestHooks {
    std::shared_ptr<ScriptedDialogs> dialogs;  ///< also the router's dialogs
    std::shared_ptr<DragTracker> drags;        ///< the one real drops go through
    /// The web pages open_external handed on, instead of a browser; may be null.
    std::shared_ptr<const platform::RecordingLauncher> launches;
  };

  /// Without hooks the dialogs are `dialogs`; with hooks they are the
  /// scripted ones. A save dialog without a folder of its own opens where
  /// `SaveFolders` says, with `save_fallbacks` (absolute folders, best
  /// first) as its last resort. Throws std::bad_alloc only.
  CommandRouter(std::shared_ptr<app::Dispatcher> dispatcher, std::shared_ptr<FileDialogs> dialogs,
                std::shared_ptr<platform::MainExecutor> executor,
                std::optional<TestHooks> hooks = std::nullopt,
                std::vector<std::string> save_fallbacks = {});

  /// A responder for one call of `cmd`: its answer is posted to the main
  /// thread and handed to `to_page` as the envelope, once. Throws
  /// std::bad_alloc only; main thread.
  platform::Responder responder_for(std::string cmd,
                                    std::function<void(const std::string& envelope)> to_page);

  /// Routes one call. Never throws; main thread.
  void route(InvokeMessage message, const CallOrigin& origin,
             std::shared_ptr<platform::ChannelOpener> channels,
             platform::Responder responder) noexcept;

 private:
  struct Refusal {
    std::string cmd;
    std::string text;
  };
  struct Log {
    std::vector<AnsweredCall> calls;  // main thread
    std::vector<Refusal> refusals;    // main thread, first queued first
  };

  void route_checked(InvokeMessage& message, std::shared_ptr<platform::ChannelOpener>& channels,
                     const platform::Responder& responder);
  bool route_shell_command(const InvokeMessage& message, const platform::Responder& responder);
  bool route_test_hook(const InvokeMessage& message, const platform::Responder& responder);
  Result<void, std::string> queue_open(const app::Json& args);
  Result<void, std::string> queue_save(const app::Json& args);
  Result<void, std::string> simulate_drop(const app::Json& args);
  Result<void, std::string> queue_refusal(const app::Json& args);
  bool refuse_if_queued(const std::string& cmd, const platform::Responder& responder);
  void open_dialog(const app::Json& args, const platform::Responder& responder);
  void save_dialog(const app::Json& args, const platform::Responder& responder);
  void note_first_light(const InvokeMessage& message);

  std::shared_ptr<app::Dispatcher> dispatcher_;
  std::shared_ptr<FileDialogs> dialogs_;
  std::shared_ptr<platform::MainExecutor> executor_;
  std::optional<TestHooks> hooks_;
  std::shared_ptr<Log> log_;  // null without hooks
  // Shared with the save dialogs' answers, which may come after the router.
  std::shared_ptr<SaveFolders> save_folders_;
};

}  // namespace lumivane::shell
