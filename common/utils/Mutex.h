// The one mutex, scoped locks and condition variable of the agent, annotated so that clang checks
// which members each mutex guards and in which order mutexes are taken. Waits are Boost.Thread
// interruption points, so an interrupted worker leaves a wait with the interruption and the mutex
// held again. Kept free of Boost.Thread headers: most headers include this one.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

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
  std::mutex mu_;
};

struct AdoptLock {};
inline constexpr AdoptLock kAdoptLock{};

// Holds a mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  // Takes over a mutex that the caller already holds (after TryLock, say).
  MutexLock(Mutex* mu, AdoptLock) REQUIRES(mu) : mu_(mu) {}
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
  CondVar();
  ~CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) REQUIRES(mu);
  // False when the time ran out.
  template <class Rep, class Period>
  bool WaitFor(Mutex* mu, const std::chrono::duration<Rep, Period>& duration) REQUIRES(mu) {
    return WaitForNs(mu, std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
  }
  bool WaitUntil(Mutex* mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu);
  void Signal();
  void SignalAll();

 private:
  struct Impl;

  bool WaitForNs(Mutex* mu, std::chrono::nanoseconds duration) REQUIRES(mu);

  const std::unique_ptr<Impl> impl_;
};

}  // namespace tqagent
