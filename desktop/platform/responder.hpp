#pragma once
// The one-time answer of a command call. Task commands answer from the
// blocking pool, so a responder may be answered from any thread; whatever
// happens, the page gets exactly one answer per call.

#include <memory>
#include <string>

namespace lumivane::platform {

/// The answer of one call: a JSON value, or a rejection with its text.
struct Reply {
  bool ok = false;
  std::string body;  ///< the JSON text of the answer, or the plain rejection text

  bool operator==(const Reply&) const = default;
};

/// Carries a reply to the page; supplied by the transport.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  /// Called exactly once per call, on any thread. Must not throw.
  virtual void deliver(Reply reply) noexcept = 0;
};

/// A shared handle to one call's answer. Copies answer the same call; a
/// moved-from handle counts as answered.
class Responder {
 public:
  /// The text a call gets when every handle is gone before it was answered.
  static constexpr const char* kUnanswered = "the command ended without an answer";

  /// Throws std::bad_alloc only. Any thread.
  explicit Responder(std::unique_ptr<ReplySink> sink);

  /// Answers with a JSON text. The first answer of a call wins; later ones are
  /// dropped and answer false. Never fails; any thread.
  bool resolve(std::string json) const noexcept;
  /// Rejects with a text; same rules as resolve. Never fails; any thread.
  bool reject(std::string text) const noexcept;
  /// Whether the call has been answered. Any thread.
  bool answered() const noexcept;

 private:
  struct State;
  bool answer(Reply reply) const noexcept;

  std::shared_ptr<State> state_;
};

}  // namespace lumivane::platform
