#pragma once
// Every call of the page enters here: the name is matched against the command
// table, the arguments are read by key, and the body runs inline, as a task
// on the blocking pool, or starts a job and answers at once.

#include <array>
#include <concepts>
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
#include "desktop/platform/url_launcher.hpp"

namespace lumivane::app {

/// The shared values a body may use; tasks and jobs keep their own copies of
/// these handles, so they outlive the call.
struct AppContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<PreviewMap> previews;
  std::shared_ptr<FullPreviews> full;
  std::shared_ptr<platform::BlockingPool> pool;
  /// Opens the About box's pages; null where no browser may be started.
  std::shared_ptr<platform::UrlLauncher> launcher;
};

/// A fresh context: state with its start-up values, empty preview maps, and
/// the given pool and launcher. Throws std::bad_alloc only.
AppContext make_app_context(std::shared_ptr<platform::BlockingPool> pool,
                            std::shared_ptr<platform::UrlLauncher> launcher = nullptr);

/// A body answers a JSON value or one error text.
using BodyResult = Result<JsonText, std::string>;
/// The body of a command whose argument struct is `Args`.
template <class Args>
using Body = BodyResult (*)(const AppContext& context, const Args& args);

/// Reads a call's arguments and runs a body on them.
using BodyRunner = BodyResult (*)(const AppContext& context, const Payload& payload,
                                  platform::ChannelOpener& channels);

/// True when `Fn` can be the body of the command `Name`: the name is in the
/// table and the function takes that command's argument struct.
template <FixedName Name, auto Fn>
concept BodyOf = has_command(Name.view()) && std::same_as<decltype(Fn), Body<ArgsOf<Name>>>;

template <FixedName Name, auto Fn>
BodyResult read_and_run(const AppContext& context, const Payload& payload,
                        platform::ChannelOpener& channels) {
  auto args = read_args<ArgsOf<Name>>(Name.view(), payload, channels);
  if (!args) return err(std::move(args).error());
  return Fn(context, *args);
}

/// A body bound to its command, made by body<"name", function>() only.
class BodyEntry {
 public:
  std::string_view name() const noexcept { return kCommandEntries[command_].name; }
  /// The command's position in the table.
  std::size_t command() const noexcept { return command_; }
  BodyRunner runner() const noexcept { return runner_; }

 private:
  template <FixedName Name, auto Fn>
  friend BodyEntry body() noexcept requires BodyOf<Name, Fn>;

  BodyEntry(std::size_t position, BodyRunner run) noexcept : command_(position), runner_(run) {}

  std::size_t command_;
  BodyRunner runner_;
};

/// The row of a body table: `Fn` as the body of the command `Name`.
template <FixedName Name, auto Fn>
BodyEntry body() noexcept requires BodyOf<Name, Fn> {
  return BodyEntry(command_index(Name.view()), &read_and_run<Name, Fn>);
}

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
  /// Throws InvariantError when one command has two bodies.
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
  std::array<BodyRunner, kCommandCount> bodies_{};  // by table position; null = no body yet
};

}  // namespace lumivane::app
