#include "desktop/shell/glib_executor.hpp"

#include <glib.h>

#include <utility>

#include "desktop/platform/boundary.hpp"

namespace lumivane::shell {

void GlibMainExecutor::post(std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (scheduled_) return;
    scheduled_ = true;
  }
  // Default priority, so answers and messages are not held back behind redraws.
  g_idle_add_full(G_PRIORITY_DEFAULT, &GlibMainExecutor::drain, this, nullptr);
}

int GlibMainExecutor::drain(void* self) {
  auto& executor = *static_cast<GlibMainExecutor*>(self);
  std::deque<std::function<void()>> tasks;
  {
    const std::lock_guard lock(executor.mutex_);
    tasks.swap(executor.tasks_);
    executor.scheduled_ = false;
  }
  // Tasks and what they hold are released here too, on the main thread.
  while (!tasks.empty()) {
    std::function<void()> task = std::move(tasks.front());
    tasks.pop_front();
    // A task reports its own failures; one that escapes must not stop the rest.
    platform::guard_boundary("main executor", task);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace lumivane::shell
