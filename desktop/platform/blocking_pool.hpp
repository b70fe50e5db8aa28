#pragma once
// Where long work runs: jobs and task commands each get a thread of their own,
// so a stale job that has not noticed its cancel yet never holds up new work.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace lumivane::platform {

/// Runs work away from the caller's thread.
class BlockingPool {
 public:
  virtual ~BlockingPool() = default;
  /// Starts `work` and returns without waiting for it. Work must handle its
  /// own errors; an exception that escapes it is dropped. Throws
  /// std::system_error when no thread can be started. Any thread.
  virtual void spawn(std::function<void()> work) = 0;
};

/// The elastic pool: one new thread per piece of work, never a fixed count.
class ThreadBlockingPool final : public BlockingPool {
 public:
  ThreadBlockingPool() = default;
  /// Waits until every piece of work has ended.
  ~ThreadBlockingPool() override;
  ThreadBlockingPool(const ThreadBlockingPool&) = delete;
  ThreadBlockingPool& operator=(const ThreadBlockingPool&) = delete;

  /// See BlockingPool::spawn; work may spawn further work. Any thread.
  void spawn(std::function<void()> work) override;

  /// Blocks until no work is running, including work started meanwhile.
  /// Never fails; any thread but the pool's own.
  void wait_idle();

  /// The number of pieces of work that have not ended yet. Any thread.
  std::size_t running() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };

  void reap_finished_locked();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::list<Worker> workers_;
  std::size_t running_ = 0;
};

}  // namespace lumivane::platform
