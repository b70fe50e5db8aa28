#pragma once
// The main executor on the GLib main loop: one FIFO, drained by an idle
// source that is scheduled whenever the queue turns non-empty.

#include <deque>
#include <functional>
#include <mutex>

#include "desktop/platform/main_executor.hpp"

namespace lumivane::shell {

class GlibMainExecutor final : public platform::MainExecutor {
 public:
  GlibMainExecutor() = default;
  /// Made once at start and kept until the process ends (the idle source
  /// refers to it).
  GlibMainExecutor(const GlibMainExecutor&) = delete;
  GlibMainExecutor& operator=(const GlibMainExecutor&) = delete;

  void post(std::function<void()> task) override;

 private:
  static int drain(void* self);  // the idle callback, main thread

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
};

}  // namespace lumivane::shell
