#include "desktop/shell/schemes.hpp"

#include <atomic>

#include "desktop/shell/uri.hpp"

namespace lumivane::shell {

std::string_view SchemeAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

SchemeAnswer not_found_answer() { return SchemeAnswer{404, {}, {}}; }

struct SchemeResponder::State {
  explicit State(std::unique_ptr<SchemeSink> s) : sink(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The web view must not wait forever on a request whose handles were dropped.
  ~State() {
    if (answered.exchange(true, std::memory_order_acq_rel) || !sink) return;
    sink->deliver(not_found_answer());
  }

  std::atomic<bool> answered{false};
  std::unique_ptr<SchemeSink> sink;
};

SchemeResponder::SchemeResponder(std::unique_ptr<SchemeSink> sink)
    : state_(std::make_shared<State>(std::move(sink))) {}

bool SchemeResponder::answer(SchemeAnswer answer) const noexcept {
  if (!state_ || state_->answered.exchange(true, std::memory_order_acq_rel)) return false;
  if (state_->sink) state_->sink->deliver(std::move(answer));
  return true;
}

// Thumbnails and previews are made by the back end's jobs; until those
// exist, no file has a thumbnail and no job has a preview.
void thumb_protocol(std::string_view uri, const SchemeResponder& responder) {
  [[maybe_unused]] const ThumbRequest request = parse_thumb_uri(uri);
  responder.answer(not_found_answer());
}

void serve_preview(std::string_view uri, const SchemeResponder& responder) {
  [[maybe_unused]] const PreviewRequest request = parse_preview_uri(uri);
  responder.answer(not_found_answer());
}

}  // namespace lumivane::shell
