#pragma once
// Stand-ins for the main loop and the web view.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/platform/main_executor.hpp"
#include "desktop/shell/page_outbox.hpp"

namespace lumivane::shell::testing {

/// Keeps posted tasks until the test plays the main loop's turn.
class ManualExecutor final : public platform::MainExecutor {
 public:
  void post(std::function<void()> task) override {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  /// Runs tasks, including those they post, until none is left; answers how many ran.
  int run_all() {
    int ran = 0;
    while (true) {
      std::function<void()> task;
      {
        const std::lock_guard lock(mutex_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }
  std::size_t pending() {
    const std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

/// Records the scripts the page would run.
class RecordingPage final : public PageScript {
 public:
  void run_script(const std::string& script) override { scripts.push_back(script); }
  std::vector<std::string> scripts;
};

}  // namespace lumivane::shell::testing
