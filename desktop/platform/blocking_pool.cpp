#include "desktop/platform/blocking_pool.hpp"

#include <utility>

#include "desktop/platform/boundary.hpp"

namespace lumivane::platform {

ThreadBlockingPool::~ThreadBlockingPool() {
  wait_idle();
  std::lock_guard lock(mutex_);
  for (Worker& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void ThreadBlockingPool::spawn(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  reap_finished_locked();
  Worker& worker = workers_.emplace_back();
  ++running_;
  try {
    worker.thread = std::thread([this, &worker, work = std::move(work)] {
      // Work reports its own failures; nothing may take the process down here.
      guard_boundary("blocking pool", work);
      std::lock_guard done(mutex_);
      worker.finished = true;
      --running_;
      idle_.notify_all();
    });
  } catch (...) {
    workers_.pop_back();
    --running_;
    throw;
  }
}

void ThreadBlockingPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
  reap_finished_locked();
}

std::size_t ThreadBlockingPool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// A finished worker has released the mutex for the last time, so joining it
// here cannot wait on us.
void ThreadBlockingPool::reap_finished_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace lumivane::platform
