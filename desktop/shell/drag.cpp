/*
 * Follows one file drag at a time through a small state machine and emits the page's JSON events.
 * The first motion asks for the paths; their arrival emits "enter" or marks the drag refused. A
 * drop waits for paths a second time, and that arrival ends the drag. Leaves are settled later
 * through the executor, so that a motion or drop in between can cancel them. The state has no
 * lock, so all steps belong on the executor's thread.
 */
#include "desktop/shell/drag.hpp"

#include <utility>

#include "desktop/app/json_writer.hpp"

namespace lumivane::shell {
namespace {

void write_position(app::JsonWriter& w, DragPoint at) {
  w.key("position").begin_object();
  w.key("x").raw(std::to_string(at.x));
  w.key("y").raw(std::to_string(at.y));
  w.end_object();
}

std::string with_paths(std::string_view type, const std::vector<std::string>& paths, DragPoint at) {
  app::JsonWriter w;
  w.begin_object().key("type").string(type).key("paths").strings(paths);
  write_position(w, at);
  w.end_object();
  return std::move(w).take().text;
}

}  // namespace

std::string drag_enter_json(const std::vector<std::string>& paths, DragPoint at) {
  return with_paths("enter", paths, at);
}

std::string drag_over_json(DragPoint at) {
  app::JsonWriter w;
  w.begin_object().key("type").string("over");
  write_position(w, at);
  w.end_object();
  return std::move(w).take().text;
}

std::string drag_drop_json(const std::vector<std::string>& paths, DragPoint at) {
  return with_paths("drop", paths, at);
}

std::string drag_leave_json() { return R"({"type":"leave"})"; }

// The constructor is private so that a tracker is always owned by a shared_ptr, which
// weak_from_this in leave needs.
std::shared_ptr<DragTracker> DragTracker::create(Emit emit,
                                                 std::shared_ptr<platform::MainExecutor> executor) {
  return std::shared_ptr<DragTracker>(new DragTracker(std::move(emit), std::move(executor)));
}

DragTracker::DragTracker(Emit emit, std::shared_ptr<platform::MainExecutor> executor)
    : emit_(std::move(emit)), executor_(std::move(executor)) {}

bool DragTracker::motion(DragPoint at) {
  leave_pending_ = false;  // still, or again, over the view
  switch (state_) {
    case State::Idle:
      state_ = State::AwaitEnter;
      at_ = at;
      return true;
    // The paths are already on request; only the position is renewed, so "enter" reports where the
    // pointer is by then.
    case State::AwaitEnter: at_ = at; return false;
    case State::Inside: emit_(drag_over_json(at)); return false;
    case State::Refused:
    case State::AwaitDrop: return false;
  }
  return false;
}

bool DragTracker::data(const std::vector<std::string>& paths) {
  if (state_ == State::AwaitEnter) {
    if (paths.empty()) {
      state_ = State::Refused;
      return false;
    }
    emit_(drag_enter_json(paths, at_));
    entered_ = true;
    state_ = State::Inside;
    return false;
  }
  // Paths that arrive in any other state were not awaited and are ignored.
  if (state_ != State::AwaitDrop) return false;
  const bool dropped = !paths.empty();
  if (dropped) {
    emit_(drag_drop_json(paths, at_));
  } else if (entered_) {
    // The drop brought no files, but the page saw "enter" and needs an end to it.
    emit_(drag_leave_json());
  }
  reset();
  return dropped;
}

void DragTracker::leave() {
  if (state_ == State::Idle) return;
  leave_pending_ = true;
  // Tells this leave from earlier ones. If a motion cancels leave 1 and leave 2 follows, the task
  // of leave 1 finds serial 2 and does nothing.
  const std::uint64_t serial = ++leave_serial_;
  // Held weakly, so a waiting task does not keep the tracker alive.
  executor_->post([weak = weak_from_this(), serial] {
    if (const auto self = weak.lock()) self->settle_leave(serial);
  });
}

void DragTracker::drop(DragPoint at) {
  leave_pending_ = false;
  state_ = State::AwaitDrop;
  at_ = at;
}

void DragTracker::settle_leave(std::uint64_t serial) {
  if (!leave_pending_ || serial != leave_serial_) return;
  // A drag the page never saw enter, such as a refused one, ends silently.
  if (entered_) emit_(drag_leave_json());
  reset();
}

// The serial keeps counting across drags, so a task left from an earlier drag cannot match a later
// leave.
void DragTracker::reset() {
  state_ = State::Idle;
  entered_ = false;
  leave_pending_ = false;
}

}  // namespace lumivane::shell
