#pragma once
// Guarded cells of the shared state. A holder that leaves a cell while an
// exception unwinds may have left it half-edited, so the cell is marked
// poisoned and every later lock is a broken invariant.

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/support/invariant.hpp"

namespace lumivane::platform {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

/// A value behind a mutex.
template <class T>
class Mutexed {
 public:
  template <class... Args>
  explicit Mutexed(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutexed(const Mutexed&) = delete;
  Mutexed& operator=(const Mutexed&) = delete;

  /// Exclusive access for the guard's lifetime.
  class Guard {
   public:
    explicit Guard(Mutexed& cell) : lock_(cell.mutex_), cell_(cell) {
      invariant(!cell_.poisoned_, kPoisonedLock);
    }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) cell_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    T& operator*() const noexcept { return cell_.value_; }
    T* operator->() const noexcept { return &cell_.value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Mutexed& cell_;
    int exceptions_ = std::uncaught_exceptions();
  };

  /// Blocks until the cell is free; a poisoned cell throws InvariantError.
  /// Any thread; never while holding a lock that comes later in the order.
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

/// A value behind a reader-writer lock; only writers can poison it.
template <class T>
class RwLocked {
 public:
  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  class ReadGuard {
   public:
    explicit ReadGuard(RwLocked& cell) : lock_(cell.mutex_), cell_(cell) {
      invariant(!cell_.poisoned_, kPoisonedLock);
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

    const T& operator*() const noexcept { return cell_.value_; }
    const T* operator->() const noexcept { return &cell_.value_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    RwLocked& cell_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(RwLocked& cell) : lock_(cell.mutex_), cell_(cell) {
      invariant(!cell_.poisoned_, kPoisonedLock);
    }
    ~WriteGuard() {
      if (std::uncaught_exceptions() > exceptions_) cell_.poisoned_ = true;
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

    T& operator*() const noexcept { return cell_.value_; }
    T* operator->() const noexcept { return &cell_.value_; }

   private:
    std::unique_lock<std::shared_mutex> lock_;
    RwLocked& cell_;
    int exceptions_ = std::uncaught_exceptions();
  };

  /// Shared access; a poisoned cell throws InvariantError. Any thread.
  ReadGuard read() { return ReadGuard(*this); }
  /// Exclusive access; a poisoned cell throws InvariantError. Any thread.
  WriteGuard write() { return WriteGuard(*this); }

 private:
  std::shared_mutex mutex_;
  bool poisoned_ = false;  // written under the exclusive lock only
  T value_;
};

}  // namespace lumivane::platform
