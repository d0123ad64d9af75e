/*
 * Keeps the events in a deque with a read cursor: reading moves the cursor and leaves the event in
 * place, and removal is a separate step by id. Going back with UngetLastEvent or Rewind therefore
 * hands out the same events again under the same ids. One mutex guards all of this state.
 */
#include "tests/support/MemoryTransportQueue.h"

#include "common/core/Event.h"

namespace tqtest {

using tqagent::MutexLock;

void MemoryTransportQueue::Add(const std::list<EventPtr>& events) {
  // Filled under the lock but called after it is released, so the callback may itself use the
  // queue without locking mu_ twice.
  std::function<void()> wake;
  {
    MutexLock lock(&mu_);
    const bool atEnd = cursor_ == events_.size();
    for (const EventPtr& event : events) {
      event->SetId(++lastId_);
      events_.push_back(event);
    }
    if (atEnd && !events.empty()) wake = callback_;
  }
  if (wake) wake();
}

size_t MemoryTransportQueue::Size() const {
  MutexLock lock(&mu_);
  return events_.size();
}

void MemoryTransportQueue::SetNewEventsCallback(std::function<void()> callback) {
  MutexLock lock(&mu_);
  callback_ = std::move(callback);
}

void MemoryTransportQueue::ResetNewEventsCallback() {
  MutexLock lock(&mu_);
  callback_ = nullptr;
}

bool MemoryTransportQueue::HasEvents() {
  MutexLock lock(&mu_);
  return cursor_ < events_.size();
}

MemoryTransportQueue::EventPtr MemoryTransportQueue::GetEvent() {
  MutexLock lock(&mu_);
  return cursor_ < events_.size() ? events_[cursor_++] : nullptr;
}

void MemoryTransportQueue::UngetLastEvent() {
  MutexLock lock(&mu_);
  if (cursor_ > 0) --cursor_;
}

void MemoryTransportQueue::Rewind() {
  MutexLock lock(&mu_);
  cursor_ = 0;
}

void MemoryTransportQueue::RemoveOldEvents(int64_t lastId) {
  MutexLock lock(&mu_);
  // The cursor is shifted by this count: 5 with 3 removed becomes 2 and still names the same
  // event.
  size_t removed = 0;
  while (!events_.empty() && events_.front()->GetId() <= lastId) {
    events_.pop_front();
    ++removed;
  }
  // As the real queue: a cursor among the removed events starts again at the oldest one left.
  cursor_ = cursor_ > removed ? cursor_ - removed : 0;
}

}  // namespace tqtest
