#pragma once
// Every call of the page enters here: the name is matched against the command
// table, the arguments are read by key, and the body runs inline, as a task
// on the blocking pool, or starts a job and answers at once.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"
#include "desktop/app/arguments.hpp"
#include "desktop/app/command_table.hpp"
#include "desktop/app/json_writer.hpp"
#include "desktop/app/state.hpp"
#include "desktop/platform/blocking_pool.hpp"
#include "desktop/platform/channel.hpp"
#include "desktop/platform/responder.hpp"

namespace lumivane::app {

/// The shared values a body may use; tasks and jobs keep their own copies of
/// these handles, so they outlive the call.
struct AppContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<PreviewMap> previews;
  std::shared_ptr<FullPreviews> full;
  std::shared_ptr<platform::BlockingPool> pool;
};

/// A fresh context: state with its start-up values, empty preview maps, and
/// the given pool. Throws std::bad_alloc only.
AppContext make_app_context(std::shared_ptr<platform::BlockingPool> pool);

/// A body answers a JSON value or one error text.
using BodyResult = Result<JsonText, std::string>;
using Body = BodyResult (*)(const AppContext& context, const Arguments& args);

struct BodyEntry {
  std::string_view name;
  Body body;
};
using BodyTable = std::vector<BodyEntry>;

/// One call as the transport delivers it.
struct Call {
  std::string name;
  Payload payload;
  std::shared_ptr<platform::ChannelOpener> channels;  ///< of the calling page
  platform::Responder responder;
};

/// "Command {name} not found", the name as sent. Any thread.
std::string command_not_found_text(std::string_view name);
/// The rejection of a task whose work ended abnormally. Any thread.
std::string failed_task_text(std::string_view what);

class Dispatcher {
 public:
  /// Throws InvariantError when a body names no command, or one command twice.
  Dispatcher(AppContext context, const BodyTable& bodies);

  /// Handles a call whose name is a command with a body, answering it now
  /// (inline, job) or from the blocking pool (task), and answers true.
  /// Answers false for any other name and leaves the call unanswered. Never
  /// throws; main thread.
  bool invoke_handler(Call call) noexcept;

  /// invoke_handler, rejecting other names with command_not_found_text.
  /// Never throws; main thread.
  void dispatch(Call call) noexcept;

  /// The shared values the bodies use; the schemes serve from the same maps.
  /// Any thread.
  const AppContext& context() const noexcept { return context_; }

 private:
  AppContext context_;
  std::array<Body, 35> bodies_{};  // by position in the command table; null = no body yet
};

}  // namespace lumivane::app
