#pragma once
// File drags from outside the page, turned into the page's drag events
// (enter with paths, over, drop with paths, leave). The toolkit tells us
// "motion", "data arrived", "leave" and "drop"; it also sends a leave just
// before every drop, so a leave is only passed on once the loop has had a
// turn without a drop after it. A test drives the same steps.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/platform/main_executor.hpp"

namespace lumivane::shell {

/// CSS pixels from the top-left corner of the view.
struct DragPoint {
  int x = 0;
  int y = 0;
};

/// The page's drag events as JSON objects. Throw std::bad_alloc only; any thread.
std::string drag_enter_json(const std::vector<std::string>& paths, DragPoint at);
std::string drag_over_json(DragPoint at);
std::string drag_drop_json(const std::vector<std::string>& paths, DragPoint at);
std::string drag_leave_json();

class DragTracker : public std::enable_shared_from_this<DragTracker> {
 public:
  using Emit = std::function<void(std::string event_json)>;

  /// `emit` receives each page event; `executor` runs the deferred leave.
  /// Throws std::bad_alloc only.
  static std::shared_ptr<DragTracker> create(Emit emit,
                                             std::shared_ptr<platform::MainExecutor> executor);

  /// The pointer moved over the view. Answers true when the shell should
  /// now ask for the dragged paths (the first motion of a drag).
  bool motion(DragPoint at);
  /// The dragged paths arrived (after motion or drop). Answers true when
  /// they completed a drop that the page received.
  bool data(const std::vector<std::string>& paths);
  /// The pointer left the view, or a drop follows.
  void leave();
  /// The drag was released over the view; the shell should ask for the paths.
  void drop(DragPoint at);
  /// Whether the current drag turned out to carry no files: the shell lets
  /// the view handle it. Main thread.
  bool refused() const { return state_ == State::Refused; }
  /// Whether the shell asked for the paths and has not had them yet. Main thread.
  bool awaiting_data() const { return state_ == State::AwaitEnter || state_ == State::AwaitDrop; }

 private:
  enum class State { Idle, AwaitEnter, Inside, Refused, AwaitDrop };

  DragTracker(Emit emit, std::shared_ptr<platform::MainExecutor> executor);
  void settle_leave(std::uint64_t serial);
  void reset();

  Emit emit_;
  std::shared_ptr<platform::MainExecutor> executor_;
  State state_ = State::Idle;
  DragPoint at_;
  bool entered_ = false;  // the page got "enter" for this drag
  bool leave_pending_ = false;
  std::uint64_t leave_serial_ = 0;
};

}  // namespace lumivane::shell
