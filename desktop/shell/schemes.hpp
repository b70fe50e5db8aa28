#pragma once
// The back end's URI schemes `thumb` and `preview`, apart from the web view:
// a request is its address, and its answer goes through a one-time
// responder that may be answered later, from any thread. Their answers, like
// those of the page's own assets (assets.hpp), are platform::SchemeAnswer.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app/state.hpp"
#include "desktop/jobs/thumbs.hpp"
#include "desktop/platform/scheme_answer.hpp"

namespace lumivane::shell {

using platform::not_found_answer;
using platform::SchemeAnswer;

/// `answer` with "Access-Control-Allow-Origin" for the app's origin added
/// last, so the page may fetch() it across schemes (thumb and preview).
/// Throws std::bad_alloc only; any thread.
SchemeAnswer for_page_origin(SchemeAnswer answer);

/// Carries an answer to the web view; supplied by the transport.
class SchemeSink {
 public:
  virtual ~SchemeSink() = default;
  /// Called exactly once per request, on any thread. Must not throw.
  virtual void deliver(SchemeAnswer answer) noexcept = 0;
};

/// The shared handle to one request's answer. The first answer wins; a
/// request whose handles are all gone unanswered gets not_found_answer.
class SchemeResponder {
 public:
  /// Throws std::bad_alloc only. Any thread.
  explicit SchemeResponder(std::unique_ptr<SchemeSink> sink);

  /// Answers the request; false when it was answered before. Never fails; any thread.
  bool answer(SchemeAnswer answer) const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The `thumb` handler: reads the path and edge from the address and hands
/// the request to the thumbnail pool, which answers later; a refused address
/// (parse_thumb_uri), or no `thumbs` yet (before start-up is done), is
/// answered 404 at once. Main thread.
void thumb_protocol(std::string_view uri, const jobs::ThumbState* thumbs,
                    const SchemeResponder& responder);

/// The `preview` handler: reads the job and the table from the address and
/// answers at once from `full` or `previews`. Main thread.
void serve_preview(std::string_view uri, app::FullPreviews& full, app::PreviewMap& previews,
                   const SchemeResponder& responder);

}  // namespace lumivane::shell
