// The transport's view of the event queue: a cursor over the queued events, oldest first, a wake-up
// when events arrive at a reader that had reached the end, and the removal of what the receiver took.
// Collectors add through the queue itself; a transport never adds. Every method may be called from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tqagent {

class Event;

class TransportQueue {
 public:
  virtual ~TransportQueue() = default;

  // Replaces the wake-up. It runs on the thread that added or removed events, with no lock of the
  // queue held, and may still be running briefly after it was reset.
  virtual void SetNewEventsCallback(std::function<void()> callback) = 0;
  virtual void ResetNewEventsCallback() = 0;

  // True when GetEvent has an event ready.
  virtual bool HasEvents() = 0;
  // The event at the cursor, which moves past it; null when there is none.
  virtual std::shared_ptr<Event> GetEvent() = 0;
  // Moves the cursor back over the event returned last.
  virtual void UngetLastEvent() = 0;
  // Moves the cursor to the oldest event: after a reconnect everything not removed is sent again.
  virtual void Rewind() = 0;
  // Removes the events up to and including lastId, which the receiver took.
  virtual void RemoveOldEvents(int64_t lastId) = 0;
};

}  // namespace tqagent
