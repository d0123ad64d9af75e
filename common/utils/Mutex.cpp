#include "common/utils/Mutex.h"

#include <boost/thread/condition_variable.hpp>

namespace tqagent {

namespace {

// The mutex as Boost's condition sees it: locked when the wait begins and again when it ends.
struct HeldMutex {
  std::mutex& mu;
  void lock() { mu.lock(); }
  void unlock() { mu.unlock(); }
};

}  // namespace

struct CondVar::Impl {
  boost::condition_variable_any cv;
};

CondVar::CondVar() : impl_(std::make_unique<Impl>()) {}

CondVar::~CondVar() = default;

void CondVar::Wait(Mutex* mu) {
  HeldMutex held{mu->mu_};
  impl_->cv.wait(held);
}

bool CondVar::WaitForNs(Mutex* mu, std::chrono::nanoseconds duration) {
  HeldMutex held{mu->mu_};
  return impl_->cv.wait_for(held, boost::chrono::nanoseconds(duration.count())) == boost::cv_status::no_timeout;
}

bool CondVar::WaitUntil(Mutex* mu, std::chrono::steady_clock::time_point deadline) {
  return WaitForNs(mu, deadline - std::chrono::steady_clock::now());
}

void CondVar::Signal() { impl_->cv.notify_one(); }

void CondVar::SignalAll() { impl_->cv.notify_all(); }

}  // namespace tqagent
