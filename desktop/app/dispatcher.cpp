/*
 * Turns a page call into one answer. dispatch hands the call to invoke_handler, which finds the
 * body by table position and either runs it at once or moves the call onto the blocking pool; both
 * ways end in run_and_answer, which resolves or rejects through the call's responder. Exceptions
 * are caught at guard_boundary, so the noexcept entry points can still answer.
 */
#include "desktop/app/dispatcher.hpp"

#include <exception>
#include <utility>

#include "desktop/platform/boundary.hpp"

namespace lumivane::app {
namespace {

// Reads the arguments, runs the body and answers. A body that throws (a
// broken invariant such as a poisoned lock) rejects the call with its text;
// `on_throw` turns that text into the answer a task gives instead.
template <class OnThrow>
void run_and_answer(const CommandEntry& spec, BodyRunner body, const AppContext& context,
                    const Payload& payload, platform::ChannelOpener& channels,
                    const platform::Responder& responder, OnThrow on_throw) {
  platform::guard_boundary(
      spec.name,
      [&] {
        BodyResult result = body(context, payload, channels);
        if (result) {
          responder.resolve(std::move(result).value().text);
        } else {
          // An error the body returns, or a refused argument, keeps its own text here; on_throw is
          // for exceptions only.
          responder.reject(std::move(result).error());
        }
      },
      [&](const char* what) { on_throw(responder, what); });
}

void reject_with(const platform::Responder& responder, const char* what) { responder.reject(what); }

}  // namespace

AppContext make_app_context(std::shared_ptr<platform::BlockingPool> pool,
                            std::shared_ptr<platform::UrlLauncher> launcher) {
  return AppContext{std::make_shared<AppState>(), std::make_shared<PreviewMap>(),
                    std::make_shared<FullPreviews>(), std::move(pool), std::move(launcher)};
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string failed_task_text(std::string_view what) { return "task failed: " + std::string(what); }

Dispatcher::Dispatcher(AppContext context, const BodyTable& bodies) : context_(std::move(context)) {
  for (const BodyEntry& entry : bodies) {
    BodyRunner& slot = bodies_[entry.command()];
    // Slots start null, so a filled one means a second body for the same command; checked before
    // the write, which would otherwise replace the first.
    invariant(slot == nullptr, "a command has two bodies");
    slot = entry.runner();
  }
}

bool Dispatcher::invoke_handler(Call call) noexcept {
  const std::size_t index = command_index(call.name);
  // An unknown name gives an index one past the end of both arrays, so this test must precede the
  // lookups.
  if (index == kCommandCount) return false;
  const CommandEntry* spec = &kCommandEntries[index];
  const BodyRunner body = bodies_[index];
  if (body == nullptr) return false;

  // Inline and Job take the same path; a job differs only in that its body starts pool work
  // itself.
  if (spec->kind != CommandKind::Task) {
    run_and_answer(*spec, body, context_, call.payload, *call.channels, call.responder,
                   reject_with);
    return true;
  }
  // Copied before the call is moved into the task, so that a failing spawn can still be answered.
  const platform::Responder responder = call.responder;
  platform::guard_boundary(
      spec->name,
      [&] {
        // The task owns copies of the context's handles and the call itself, and does not touch
        // the Dispatcher.
        context_.pool->spawn([spec, body, context = context_, call = std::move(call)] {
          run_and_answer(*spec, body, context, call.payload, *call.channels, call.responder,
                         [spec](const platform::Responder& r, const char* what) {
                           // A throw in scan_paths resolves with "[]" and one in load_session with
                           // "null"; export_image has no such answer and rejects with "task
                           // failed: ...".
                           if (spec->failed_task_answer.empty()) {
                             r.reject(failed_task_text(what));
                           } else {
                             r.resolve(std::string(spec->failed_task_answer));
                           }
                         });
        });
      },
      [&](const char* what) {
        // Out of memory for the text; the responder's own fallback answers.
        platform::guard_boundary(spec->name, [&] { responder.reject(failed_task_text(what)); });
      });
  // True even when spawn threw, because the call has then been rejected and must not be answered
  // again as unknown.
  return true;
}

void Dispatcher::dispatch(Call call) noexcept {
  // Responder and name are copied first, since the move below leaves nothing to reject with when
  // the handler declines.
  const platform::Responder responder = call.responder;
  std::string name = call.name;
  if (invoke_handler(std::move(call))) return;
  // Out of memory for the text; the responder's own fallback answers.
  platform::guard_boundary("dispatcher", [&] { responder.reject(command_not_found_text(name)); });
}

}  // namespace lumivane::app
