/*
 * Turns `thumb` and `preview` addresses into answers for a sink. Copies of a responder share one
 * State, whose atomic flag lets a single delivery through: the first answer, or a 404 from the
 * destructor when the last copy goes. A thumbnail request travels to the pool with its own copy; a
 * preview is looked up and answered on the calling thread.
 */
#include "desktop/shell/schemes.hpp"

#include <atomic>

#include "desktop/app/previews.hpp"
#include "desktop/platform/boundary.hpp"
#include "desktop/shell/uri.hpp"

namespace lumivane::shell {

SchemeAnswer for_page_origin(SchemeAnswer answer) {
  answer.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  return answer;
}

struct SchemeResponder::State {
  explicit State(std::unique_ptr<SchemeSink> s) : sink(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The web view must not wait forever on a request whose handles were dropped.
  ~State() {
    // After an answer the flag is already true, so the sink is not called twice.
    if (answered.exchange(true, std::memory_order_acq_rel) || !sink) return;
    sink->deliver(not_found_answer());
  }

  std::atomic<bool> answered{false};
  std::unique_ptr<SchemeSink> sink;
};

SchemeResponder::SchemeResponder(std::unique_ptr<SchemeSink> sink)
    : state_(std::make_shared<State>(std::move(sink))) {}

bool SchemeResponder::answer(SchemeAnswer answer) const noexcept {
  // Test and set are one step: if two threads answer together, one reads false and delivers, the
  // other returns false.
  if (!state_ || state_->answered.exchange(true, std::memory_order_acq_rel)) return false;
  if (state_->sink) state_->sink->deliver(std::move(answer));
  return true;
}

// This thread only reads the address; the file work and the answer happen
// on the thumbnail pool.
void thumb_protocol(std::string_view uri, const jobs::ThumbState* thumbs,
                    const SchemeResponder& responder) {
  if (thumbs == nullptr) {
    responder.answer(not_found_answer());
    return;
  }
  // A throw while parsing, copying or queueing ends in a 404 here.
  platform::guard_boundary(
      "thumb scheme",
      [&] {
        std::optional<ThumbRequest> parsed = parse_thumb_uri(uri);
        if (!parsed) {
          responder.answer(not_found_answer());
          return;
        }
        // The job may outlive this call, so it owns all it uses and keeps neither `uri` nor
        // `thumbs`.
        thumbs->pool->spawn([cache = thumbs->cache_dir, request = std::move(*parsed), responder] {
          jobs::thumb_job(cache, request.path, request.edge,
                          [&](SchemeAnswer answer) { responder.answer(std::move(answer)); });
        });
      },
      [&](const char*) { responder.answer(not_found_answer()); });
}

void serve_preview(std::string_view uri, app::FullPreviews& full, app::PreviewMap& previews,
                   const SchemeResponder& responder) {
  const std::optional<UriParts> parts = split_uri(uri);
  if (!parts) {
    responder.answer(not_found_answer());
    return;
  }
  responder.answer(app::serve_preview(parts->path, parts->query, full, previews));
}

}  // namespace lumivane::shell
