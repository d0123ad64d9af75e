// The one mutex, scoped lock and condition variable of the agent, annotated so that clang checks
// which members each mutex guards and in which order mutexes are taken. Waits are Boost.Thread
// interruption points, so an interrupted worker leaves a wait with the interruption.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>

#include "common/utils/ThreadAnnotations.h"

namespace tqagent {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the mutex where it cannot see it.
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  boost::mutex mu_;
};

// Holds a mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Holds a mutex for its scope but lets it go for a stretch in between (for example around a
// callback that must run unlocked).
class SCOPED_CAPABILITY ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~ReleasableMutexLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  void Release() RELEASE() {
    held_ = false;
    mu_->Unlock();
  }
  void Reacquire() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// A condition whose waits name the mutex that the caller holds around them.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) REQUIRES(mu) {
    boost::unique_lock<boost::mutex> lock(mu->mu_, boost::adopt_lock);
    const KeepLocked keep(lock);
    cv_.wait(lock);
  }
  // False when the time ran out.
  template <class Rep, class Period>
  bool WaitFor(Mutex* mu, const std::chrono::duration<Rep, Period>& duration) REQUIRES(mu) {
    return WaitFor(mu, boost::chrono::nanoseconds(std::chrono::nanoseconds(duration).count()));
  }
  bool WaitFor(Mutex* mu, const boost::chrono::nanoseconds& duration) REQUIRES(mu) {
    boost::unique_lock<boost::mutex> lock(mu->mu_, boost::adopt_lock);
    const KeepLocked keep(lock);
    return cv_.wait_for(lock, duration) == boost::cv_status::no_timeout;
  }
  template <class TimePoint>
  bool WaitUntil(Mutex* mu, const TimePoint& deadline) REQUIRES(mu) {
    boost::unique_lock<boost::mutex> lock(mu->mu_, boost::adopt_lock);
    const KeepLocked keep(lock);
    return cv_.wait_until(lock, deadline) == boost::cv_status::no_timeout;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  // The wait borrows the caller's lock: it hands the mutex back locked also when the wait is interrupted,
  // so that the caller's scoped lock releases it exactly once.
  class KeepLocked {
   public:
    explicit KeepLocked(boost::unique_lock<boost::mutex>& lock) : lock_(lock) {}
    ~KeepLocked() { lock_.release(); }
    KeepLocked(const KeepLocked&) = delete;
    KeepLocked& operator=(const KeepLocked&) = delete;

   private:
    boost::unique_lock<boost::mutex>& lock_;
  };

  boost::condition_variable cv_;
};

}  // namespace tqagent
