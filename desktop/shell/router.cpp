/*
 * Turns a page's invoke message into an answer: the command is checked against its origin, then
 * offered to the test hooks, the shell's own commands and finally the dispatcher. Each step that
 * takes a call keeps or uses its responder, because dialogs and dispatched work may answer after
 * routing has returned. Answers travel through a sink that posts them to the main thread, where
 * they are recorded if test hooks are on and then wrapped for the page. The folders remembered for
 * saving are shared with the save callbacks, which update them once a file has been chosen.
 */
#include "desktop/shell/router.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/support/json_text.hpp"
#include "desktop/app/json_writer.hpp"
#include "desktop/platform/boundary.hpp"
#include "desktop/shell/app_config.hpp"

namespace lumivane::shell {
namespace {

using app::Json;

constexpr std::string_view kVersionCommand = "plugin:app|version";

// Posts the answer to the main thread. The page-side callback (which holds
// the web view's reply object) moves into the posted task, so it is run and
// released on the main thread only.
class PostingSink final : public platform::ReplySink {
 public:
  using ToPage = std::function<void(const std::string&)>;
  using OnAnswer = std::function<void(const platform::Reply&)>;

  // Holds the callbacks only until the answer: deliver() moves them out, so one sink serves one
  // call.
  PostingSink(std::shared_ptr<platform::MainExecutor> executor, ToPage to_page, OnAnswer on_answer)
      : executor_(std::move(executor)),
        to_page_(std::move(to_page)),
        on_answer_(std::move(on_answer)) {}

  // Out of memory: the page's promise stays pending.
  void deliver(platform::Reply reply) noexcept override {
    platform::guard_boundary("command answer", [&] {
      executor_->post([to_page = std::move(to_page_), on_answer = std::move(on_answer_),
                       reply = std::move(reply)] {
        // Recorded before the page hears of it, so a page that reads the record after getting its
        // answer finds that call in it.
        if (on_answer) on_answer(reply);
        to_page(reply_envelope(reply));
      });
    });
  }

 private:
  std::shared_ptr<platform::MainExecutor> executor_;
  ToPage to_page_;
  OnAnswer on_answer_;
};

// Null means the key is absent or the value is not an object. A key holding JSON null still gives
// a pointer, so callers that accept null test for it separately. The pointer refers into the
// object and is valid only while that object stays unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Anything missing or not a finite number becomes 0. The clamp comes before the cast because
// converting a double outside the range of int is undefined: 1e9 becomes 1000000, and -2.7 is cut
// to -2.
int pixel(const Json* value) {
  if (value == nullptr || !value->is_number()) return 0;
  const double v = value->get<double>();
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(v, -1e6, 1e6));
}

std::string calls_json(const std::vector<AnsweredCall>& calls) {
  app::JsonWriter w;
  w.begin_array();
  for (const AnsweredCall& call : calls) {
    w.begin_object().key("cmd").string(call.cmd).key("ok").boolean(call.reply.ok);
    // The body is written as a JSON string even when it is JSON itself, since a refusal's body is
    // plain text. A reply of null thus reads as "null" in quotes.
    w.key("reply").string(call.reply.body).end_object();
  }
  w.end_array();
  return std::move(w).take().text;
}

// The addresses in launch order; none without a recorder.
std::string launches_json(const platform::RecordingLauncher* launches) {
  app::JsonWriter w;
  w.begin_array();
  if (launches != nullptr) {
    for (const std::string& url : launches->launched()) w.string(url);
  }
  w.end_array();
  return std::move(w).take().text;
}

}  // namespace

Result<InvokeMessage, std::string> read_invoke_message(std::string_view json_text) {
  // With exceptions turned off, malformed text yields a discarded value, which is refused together
  // with valid JSON that is no object.
  Json parsed = Json::parse(json_text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return err(std::string("invalid invoke message: not an object"));
  }
  const Json* cmd = member(parsed, "cmd");
  if (cmd == nullptr || !cmd->is_string()) {
    return err(std::string("invalid invoke message: no command name"));
  }
  // The name is copied before the arguments are moved out of the parsed tree. Missing arguments
  // become an empty object; present ones are taken whatever their type, so the command's reader
  // has to check them.
  InvokeMessage message{cmd->get<std::string>(), Json::object()};
  if (auto it = parsed.find("args"); it != parsed.end()) message.args = std::move(*it);
  return message;
}

// A successful body goes in as raw JSON and must be valid by itself, with an empty one standing
// for null: [1] becomes {"ok":[1]}. An error is plain text and is escaped into a JSON string.
std::string reply_envelope(const platform::Reply& reply) {
  if (reply.ok) return "{\"ok\":" + (reply.body.empty() ? std::string("null") : reply.body) + "}";
  std::string out = "{\"err\":";
  append_json_string(out, reply.body);
  out += '}';
  return out;
}

// With hooks, their scripted dialogs replace the ones passed in. The hooks parameter has to be
// read for this before it is moved into its member, while the log depends on the member already
// being set; both follow the members' declaration order.
CommandRouter::CommandRouter(std::shared_ptr<app::Dispatcher> dispatcher,
                             std::shared_ptr<FileDialogs> dialogs,
                             std::shared_ptr<platform::MainExecutor> executor,
                             std::optional<TestHooks> hooks,
                             std::vector<std::string> save_fallbacks)
    : dispatcher_(std::move(dispatcher)),
      dialogs_(hooks ? hooks->dialogs : std::move(dialogs)),
      executor_(std::move(executor)),
      hooks_(std::move(hooks)),
      log_(hooks_ ? std::make_shared<Log>() : nullptr),
      save_folders_(std::make_shared<SaveFolders>(std::move(save_fallbacks))) {}

platform::Responder CommandRouter::responder_for(
    std::string cmd, std::function<void(const std::string& envelope)> to_page) {
  PostingSink::OnAnswer on_answer;
  // The record's own readings stay out of it: each one holds the whole record
  // as text, so the record would triple with every reading and the main
  // thread would soon spend minutes writing it.
  if (log_ && cmd != kTestCalls) {
    // The callback shares ownership of the log, so an answer that arrives late still has a place
    // to be written.
    on_answer = [log = log_, cmd = std::move(cmd)](const platform::Reply& reply) {
      log->calls.push_back(AnsweredCall{cmd, reply});
    };
  }
  return platform::Responder(
      std::make_unique<PostingSink>(executor_, std::move(to_page), std::move(on_answer)));
}

void CommandRouter::route(InvokeMessage message, const CallOrigin& origin,
                          std::shared_ptr<platform::ChannelOpener> channels,
                          platform::Responder responder) noexcept {
  // Nothing may escape this noexcept function, so an exception becomes a rejection. The responder
  // is passed on by const reference and copied where it must last, which leaves it usable in the
  // failure handler.
  platform::guard_boundary(
      "command router",
      [&] {
        if (auto checked = check_command(message.cmd, origin); !checked) {
          responder.reject(std::move(checked).error());
          return;
        }
        route_checked(message, channels, responder);
      },
      [&](const char* what) { responder.reject(what); });
}

void CommandRouter::route_checked(InvokeMessage& message,
                                  std::shared_ptr<platform::ChannelOpener>& channels,
                                  const platform::Responder& responder) {
  // Whatever the answer, the page's list starts with this light now.
  note_first_light(message);
  // The hook commands come before the queued refusals, so they cannot be refused themselves; the
  // shell's commands come after, so a dialog call can. The test on the hooks also guards the log,
  // which exists only with them.
  if (hooks_ && (route_test_hook(message, responder) || refuse_if_queued(message.cmd, responder))) {
    return;
  }
  if (route_shell_command(message, responder)) return;
  // The message is emptied here, so every step that reads it has to come earlier.
  dispatcher_->dispatch(
      app::Call{std::move(message.cmd), std::move(message.args), std::move(channels), responder});
}

// True means the call has been taken, though a dialog's answer may still be to come; false leaves
// it for the dispatcher.
bool CommandRouter::route_shell_command(const InvokeMessage& message,
                                        const platform::Responder& responder) {
  if (message.cmd == kOpenCommand) {
    open_dialog(message.args, responder);
  } else if (message.cmd == kSaveCommand) {
    save_dialog(message.args, responder);
  } else if (message.cmd == kVersionCommand) {
    app::JsonWriter w;
    w.string(kVersion);
    responder.resolve(std::move(w).take().text);
  } else {
    return false;
  }
  return true;
}

void CommandRouter::open_dialog(const Json& args, const platform::Responder& responder) {
  auto request = read_open_options(args);
  if (!request) {
    responder.reject(std::move(request).error());
    return;
  }
  // Read before the request is moved away; the answer's form depends on it as well as on the
  // paths.
  const bool multiple = request->multiple;
  dialogs_->open(std::move(request).value(),
                 [responder, multiple](std::optional<std::vector<std::string>> paths) {
                   responder.resolve(open_answer_json(paths, multiple));
                 });
}

// The page names a bare file; the folder is ours to choose, never the
// working directory the toolkit would fall back on.
void CommandRouter::save_dialog(const Json& args, const platform::Responder& responder) {
  auto request = read_save_options(args);
  if (!request) {
    responder.reject(std::move(request).error());
    return;
  }
  // The kind comes from the suggested name and is used again when the choice is recorded, so the
  // folder is looked up and remembered under the same kind.
  const SaveKind kind = save_kind(request->default_path);
  if (request->default_path.find('/') == std::string::npos) {
    request->folder = save_folders_->folder_for(kind);
  }
  // Copied because the request gives its filters to the dialog, while the callback needs them to
  // complete the chosen name. It captures the folders by shared pointer and so does not need the
  // router.
  std::vector<DialogFilter> filters = request->filters;
  dialogs_->save(std::move(request).value(),
                 [responder, filters = std::move(filters), folders = save_folders_,
                  kind](std::optional<SaveChoice> choice) {
                   std::optional<std::string> path;
                   // The name is completed first, so the remembered and the answered path are the
                   // same. A cancelled dialog leaves the folders as they were and answers without
                   // a path.
                   if (choice) {
                     path = with_default_extension(*choice, filters);
                     folders->saved(kind, *path);
                   }
                   responder.resolve(save_answer_json(path));
                 });
}

// The light list as the page sends it on: the autosave's document, an
// analysis and a run over the lights.
void CommandRouter::note_first_light(const InvokeMessage& message) {
  std::optional<std::string> first;
  if (message.cmd == "save_session") {
    const Json* json = member(message.args, "json");
    if (json != nullptr && json->is_string()) {
      // Borrows the string from the message, which avoids copying a whole session document.
      first = first_light_of_document(json->get_ref<const std::string&>());
    }
  } else if (message.cmd == "start_stack" || message.cmd == "analyze_frames") {
    const Json* paths = member(message.args, "paths");
    // An empty list or a first entry that is not text leaves the previously noted light in place.
    if (paths != nullptr && paths->is_array() && !paths->empty() && paths->front().is_string()) {
      first = paths->front().get<std::string>();
    }
  }
  if (first) save_folders_->first_light(*first);
}

// The two reading commands answer with their data and return at once. The others share the ending
// below, which answers null or the reader's error. False means the command is not a hook and
// routing goes on.
bool CommandRouter::route_test_hook(const InvokeMessage& message,
                                    const platform::Responder& responder) {
  Result<void, std::string> done = Ok{};
  if (message.cmd == kTestQueueOpen) {
    done = queue_open(message.args);
  } else if (message.cmd == kTestQueueSave) {
    done = queue_save(message.args);
  } else if (message.cmd == kTestDrop) {
    done = simulate_drop(message.args);
  } else if (message.cmd == kTestRefuseNext) {
    done = queue_refusal(message.args);
  } else if (message.cmd == kTestCalls) {
    responder.resolve(calls_json(log_->calls));
    return true;
  } else if (message.cmd == kTestLaunches) {
    responder.resolve(launches_json(hooks_->launches.get()));
    return true;
  } else {
    return false;
  }
  if (done) {
    responder.resolve("null");
  } else {
    responder.reject(std::move(done).error());
  }
  return true;
}

// {"answer": null | [paths]}
Result<void, std::string> CommandRouter::queue_open(const Json& args) {
  const Json* answer = member(args, "answer");
  // A missing answer counts like null: the next open dialog is scripted as cancelled.
  if (answer == nullptr || answer->is_null()) {
    hooks_->dialogs->queue_open(std::nullopt);
    return Ok{};
  }
  auto paths = app::read_texts(*answer);
  if (!paths) return err(std::move(paths).error());
  hooks_->dialogs->queue_open(std::move(paths).value());
  return Ok{};
}

// {"answer": null | {"path": text, "filter": index of the active filter}}
Result<void, std::string> CommandRouter::queue_save(const Json& args) {
  // A null answer has no "path" member, so it ends in the same branch as a missing or null path: a
  // cancelled dialog. {"path":"/a/b","filter":1} queues "/a/b" with filter 1, and the index is not
  // compared with any filter list here.
  const Json* answer = member(args, "answer");
  const Json* path = answer ? member(*answer, "path") : nullptr;
  if (path == nullptr || path->is_null()) {
    hooks_->dialogs->queue_save(std::nullopt);
    return Ok{};
  }
  auto text = app::read_text(*path);
  if (!text) return err(std::move(text).error());
  SaveChoice choice{std::move(text).value(), std::nullopt};
  if (const Json* filter = member(*answer, "filter"); filter && !filter->is_null()) {
    auto index = app::read_u32(*filter);
    if (!index) return err(std::move(index).error());
    choice.filter = *index;
  }
  hooks_->dialogs->queue_save(std::move(choice));
  return Ok{};
}

// {"paths": [..], "x": n, "y": n, "drop": bool (default true)}: the steps a
// file manager's drag makes, the leave before the drop included.
Result<void, std::string> CommandRouter::simulate_drop(const Json& args) {
  const Json* list = member(args, "paths");
  if (list == nullptr) return err(app::missing_field("paths"));
  auto paths = app::read_texts(*list);
  if (!paths) return err(std::move(paths).error());
  // All the lists are read by now, so bad paths are refused before the tracker has seen a single
  // step.
  const DragPoint at{pixel(member(args, "x")), pixel(member(args, "y"))};
  const Json* drop = member(args, "drop");
  DragTracker& drags = *hooks_->drags;
  // The paths are supplied only if the first motion returns true; the second motion then repeats
  // the same point with them already delivered.
  if (drags.motion(at)) drags.data(*paths);
  drags.motion(at);
  drags.leave();
  // Only an explicit false ends the drag at the leave; a missing or non-boolean value still drops.
  if (drop == nullptr || !drop->is_boolean() || drop->get<bool>()) {
    drags.drop(at);
    drags.data(*paths);
  }
  return Ok{};
}

// {"cmd": name, "text": refusal}: the next call of that command is refused
// with the text and never runs, for refusals the page cannot provoke.
Result<void, std::string> CommandRouter::queue_refusal(const Json& args) {
  const Json* cmd = member(args, "cmd");
  if (cmd == nullptr) return err(app::missing_field("cmd"));
  auto name = app::read_text(*cmd);
  if (!name) return err(std::move(name).error());
  const Json* text = member(args, "text");
  if (text == nullptr) return err(app::missing_field("text"));
  auto refusal = app::read_text(*text);
  if (!refusal) return err(std::move(refusal).error());
  // Added only once both texts have been read. Entries for the same command pile up, and each
  // refuses one call.
  log_->refusals.push_back(Refusal{std::move(name).value(), std::move(refusal).value()});
  return Ok{};
}

// Takes the oldest entry for the command: with "A" and then "B" queued, the first call is refused
// with "A", the second with "B", and the third runs.
bool CommandRouter::refuse_if_queued(const std::string& cmd, const platform::Responder& responder) {
  auto& refusals = log_->refusals;
  const auto it = std::find_if(refusals.begin(), refusals.end(),
                               [&](const Refusal& r) { return r.cmd == cmd; });
  if (it == refusals.end()) return false;
  // Moved out first, since erasing destroys the entry that holds the text.
  std::string text = std::move(it->text);
  refusals.erase(it);
  responder.reject(std::move(text));
  return true;
}

}  // namespace lumivane::shell
