#pragma once
// The main thread's queue. GTK and WebKit may only be touched on the main
// thread, so answers and channel messages made elsewhere are posted here; one
// FIFO keeps "progress before answer" and "terminal message last".

#include <functional>

namespace lumivane::platform {

class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  /// Queues `task` to run on the main thread after every task posted before
  /// it. Never blocks. A task posted once the loop has ended may never run.
  /// Throws std::bad_alloc only; any thread.
  virtual void post(std::function<void()> task) = 0;
};

}  // namespace lumivane::platform
