#include "desktop/platform/responder.hpp"

#include <atomic>
#include <utility>

#include "desktop/platform/boundary.hpp"

namespace lumivane::platform {

struct Responder::State {
  explicit State(std::unique_ptr<ReplySink> s) : sink(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The page must not wait forever on a call whose handles were all dropped.
  ~State() {
    if (answered.exchange(true, std::memory_order_acq_rel) || !sink) return;
    // Out of memory for the text: nothing more can be said to the page.
    guard_boundary("unanswered call", [&] { sink->deliver(Reply{false, kUnanswered}); });
  }

  std::atomic<bool> answered{false};
  std::unique_ptr<ReplySink> sink;
};

Responder::Responder(std::unique_ptr<ReplySink> sink)
    : state_(std::make_shared<State>(std::move(sink))) {}

bool Responder::resolve(std::string json) const noexcept {
  return answer(Reply{true, std::move(json)});
}

bool Responder::reject(std::string text) const noexcept {
  return answer(Reply{false, std::move(text)});
}

bool Responder::answered() const noexcept {
  return !state_ || state_->answered.load(std::memory_order_acquire);
}

bool Responder::answer(Reply reply) const noexcept {
  if (!state_ || state_->answered.exchange(true, std::memory_order_acq_rel)) return false;
  if (state_->sink) state_->sink->deliver(std::move(reply));
  return true;
}

}  // namespace lumivane::platform
