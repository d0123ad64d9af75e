// The transport's view of the queue, held in memory: transport tests run on it without a database.
// Events get ids from 1 upward as they are added; removal drops what the receiver took, and what is
// left is what a restarted agent would send again.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>

#include "common/core/TransportQueue.h"
#include "common/utils/Mutex.h"

namespace tqtest {

class MemoryTransportQueue : public tqagent::TransportQueue {
 public:
  using EventPtr = std::shared_ptr<tqagent::Event>;

  // Numbers the events and appends them; wakes a reader that had reached the end.
  void Add(const std::list<EventPtr>& events) EXCLUDES(mu_);
  // Events not removed yet.
  size_t Size() const EXCLUDES(mu_);

  void SetNewEventsCallback(std::function<void()> callback) override EXCLUDES(mu_);
  void ResetNewEventsCallback() override EXCLUDES(mu_);
  bool HasEvents() override EXCLUDES(mu_);
  EventPtr GetEvent() override EXCLUDES(mu_);
  void UngetLastEvent() override EXCLUDES(mu_);
  void Rewind() override EXCLUDES(mu_);
  void RemoveOldEvents(int64_t lastId) override EXCLUDES(mu_);

 private:
  mutable tqagent::Mutex mu_;
  std::deque<EventPtr> events_ GUARDED_BY(mu_);
  // Index into events_ of the next event to read.
  size_t cursor_ GUARDED_BY(mu_) = 0;
  int64_t lastId_ GUARDED_BY(mu_) = 0;
  std::function<void()> callback_ GUARDED_BY(mu_);
};

}  // namespace tqtest
