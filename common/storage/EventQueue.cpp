/*
 * Passes events from collectors to a reader in id order, writing them to storage first and keeping
 * a bounded run of them in memory. list_ holds that run and cursor_ marks the next event to hand
 * out; lastLoadedId_ and moreInStorage_ tell where memory ends and whether stored events follow.
 * Events stay in list_ after being read, until RemoveOldEvents drops them and loads the next ones.
 * Where locks nest, storageMutex_ comes before listMutex_, and the storage's own lock is
 * innermost. The reader's callback runs after the queue's mutexes are released.
 */
#include "common/storage/EventQueue.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "common/core/Event.h"
#include "common/core/EventStats.h"
#include "common/storage/DbStorage.h"
#include "common/utils/CollectionGate.h"
#include "common/utils/ErrorReport.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/Utf8.h"

namespace tqagent {

// Resumes from what the storage already holds. cursor_ is initialized from list_, so list_ must be
// declared before it in the class.
EventQueue::EventQueue(std::shared_ptr<DbStorage> storage, std::shared_ptr<EventStats> stats, CollectionGate* gate)
    : storage_(std::move(storage)), stats_(std::move(stats)), cursor_(list_.end()), gate_(gate) {
  int64_t minId = 0;
  int64_t maxId = 0;
  {
    DbStorage::ScopedLock lock(*storage_);
    minId = storage_->MinEventId();
    maxId = storage_->MaxEventId();
    lock.Unlock();
  }
  // Loads start after this id, so it is set just before the oldest event: with ids 5 to 9 stored
  // it becomes 4, and 9 != 4 means there is something to load.
  lastLoadedId_ = minId == 0 ? 0 : minId - 1;
  moreInStorage_ = maxId != lastLoadedId_;
  try {
    if (moreInStorage_) LoadFromStorage();
  } catch (const std::exception& e) {
    Fatal(e);
  }
  // LoadFromStorage counts these too, but it does not run when no event is left to load.
  CountDroppedRows();

  DbStorage::ScopedLock lock(*storage_);
  const bool full = storage_->IsFull();
  lock.Unlock();
  // Removals lower the gate, but the last of them may come before the commit that empties the estimate
  // or finds room on the disk again.
  storage_->SetFullClearedCallback([this] { OnRoomAgain(); });
  // Sets the gate in either direction, unlike CheckThrottle, because it may still be throttled or
  // open from before this queue existed.
  if (!gate_) return;
  if (full && !gate_->IsThrottled()) {
    TQ_LOG_LIMITED(warng)
        << L"Event storage is full. Stopping collection of new events (is server unavailable or slow?)";
    gate_->Throttle();
  } else if (!full && gate_->IsThrottled()) {
    TQ_LOG_LIMITED(trace) << L"Event storage is ready to accept data. Restarting collection of events.";
    gate_->Release();
  }
}

EventQueue::~EventQueue() {
  // Goes first, because the callback captures this.
  storage_->SetFullClearedCallback(nullptr);
  MutexLock lock(&listMutex_);
  callback_ = nullptr;
  list_.clear();
  delivered_.clear();
}

void EventQueue::Fatal(const std::exception& e) {
  // Memory, storage and bookmarks must not drift apart: stop here, the next start resumes from the file.
  const std::string text = e.what();
  TQ_LOG(fatal) << FromUtf8(text);
  ReportEventLogError(text);
  // _Exit runs no destructors or exit handlers, so no cleanup code can write to the storage on the
  // way out. Callers rely on Fatal not returning.
  std::_Exit(EXIT_FAILURE);
}

void EventQueue::CountDroppedRows() {
  const uint64_t dropped = storage_->TakeDroppedRows();
  if (dropped != 0 && stats_) stats_->AddDropped(dropped);
}

namespace {

// A function-local static, so that AddEvents and AddBatches report into the same counter.
TimeCounter& AddEventsCounter() {
  static TimeCounter counter("EventQueue::AddEvents");
  return counter;
}

}  // namespace

// An empty batch moves only the bookmark. On return the list may hold events again: those that did
// not fit in memory, and delivered ones to be freed. All of them have been dealt with and must not
// be added again.
void EventQueue::AddEvents(std::list<EventPtr>& events, const BookmarkKey& oldKey, const Bookmark& bookmark) {
  ScopedTimer timer(AddEventsCounter());
  if (events.empty()) {
    DbStorage::ScopedLock lock(*storage_);
    storage_->StoreBookmark(oldKey, bookmark);
    return;
  }
  // Handed to the caller after the locks are released, to be made over or freed on this thread: the
  // allocator's arena is then only ever touched by the thread that owns it, and the sender's
  // thread never waits for it.
  List delivered;
  std::function<void()> wake;
  {
    MutexLock storageLock(&storageMutex_);
    AddBatch(events, oldKey, bookmark, delivered, wake);
  }
  // Called with storageMutex_ released, as the callback may come back into the queue, where
  // GetEvent can need that mutex.
  if (wake) wake();
  events.splice(events.end(), delivered);
}

// Adds all batches under a single hold of storageMutex_. False comes back only if wait is false
// and the mutex is taken; the batches are untouched then and can be offered again.
bool EventQueue::AddBatches(Batch* batches, size_t count, bool wait) {
  if (count == 0) return true;
  if (wait) {
    storageMutex_.Lock();
  } else if (!storageMutex_.TryLock()) {
    return false;
  }
  ScopedTimer timer(AddEventsCounter());
  List delivered;
  std::function<void()> wake;
  {
    // Already locked above; the guard only takes over the unlocking.
    MutexLock storageLock(&storageMutex_, kAdoptLock);
    for (size_t i = 0; i < count; ++i) {
      Batch& batch = batches[i];
      if (batch.events.empty()) {
        DbStorage::ScopedLock lock(*storage_);
        storage_->StoreBookmark(batch.oldKey, batch.bookmark);
      } else {
        AddBatch(batch.events, batch.oldKey, batch.bookmark, delivered, wake);
      }
    }
  }
  if (wake) wake();
  // The delivered events of all batches go back in the last one; count is not 0 here, so the index
  // is valid.
  batches[count - 1].events.splice(batches[count - 1].events.end(), delivered);
  return true;
}

// The caller must hold storageMutex_, which keeps the order in storage and in memory the same.
// Over several batches wake may be overwritten, and one call afterwards is enough.
void EventQueue::AddBatch(List& events, const BookmarkKey& oldKey, const Bookmark& bookmark, List& delivered,
                          std::function<void()>& wake) {
  try {
    const int32_t given = static_cast<int32_t>(events.size());
    const int32_t kept = storage_->AddEvents(events, oldKey, bookmark);
    // With 100 events given and 60 kept, 40 count as dropped and 60 as collected. None of them
    // goes into memory from here; the kept ones arrive through a load.
    if (kept < given) {
      if (stats_) {
        stats_->AddDropped(static_cast<uint64_t>(given - kept));
        stats_->AddCollected(static_cast<uint64_t>(kept));
      }
      if (Logger::DebugLevel >= 1) {
        TQ_LOG(debug) << L"EventQueue: storage dropped " << given - kept << L" events";
      }
      if (kept > 0) {
        // The kept events are in storage only; a later batch must not pass over them in memory.
        MutexLock listLock(&listMutex_);
        moreInStorage_ = true;
        if (auto callback = LoadForIdleReader()) wake = std::move(callback);
      }
    } else {
      CheckThrottle(false);
      if (stats_) stats_->AddCollected(static_cast<uint64_t>(kept));
      MutexLock listLock(&listMutex_);
      delivered.splice(delivered.end(), delivered_);
      deliveredMemory_ = 0;
      // Appending now would overtake stored events: if memory ends at id 50 and storage at 80, a
      // new batch from 81 has to wait there until 51 to 80 are loaded.
      if (moreInStorage_) {
        if (auto callback = LoadForIdleReader()) wake = std::move(callback);
      } else {
        // Noted before the append, which moves the cursor. A reader with unread events needs no
        // wake-up.
        const bool atEnd = cursor_ == list_.end();
        AppendToMemory(events);
        if (atEnd && callback_) wake = callback_;
      }
    }
  } catch (const std::exception& e) {
    Fatal(e);
  }
}

// Events that must queue behind stored ones reach a reader that has read everything in memory only
// through a load: it waits for the callback, and no removal may be coming to load them for it.
std::function<void()> EventQueue::LoadForIdleReader() {
  // A reader that still has events in memory gets no load and no callback. The result may also be
  // empty because no callback is set, so callers test it.
  if (cursor_ != list_.end()) return nullptr;
  LoadFromStorage();
  return cursor_ != list_.end() ? callback_ : nullptr;
}

void EventQueue::OnRoomAgain() {
  std::function<void()> wake;
  try {
    MutexLock storageLock(&storageMutex_);
    MutexLock listLock(&listMutex_);
    // Events that waited for room may be all that is left to read.
    if (moreInStorage_) wake = LoadForIdleReader();
    CheckThrottle(true);
  } catch (const std::exception& e) {
    Fatal(e);
  }
  if (wake) wake();
}

// An addition can only close the gate and a removal can only open it. The gate's state is tested
// first, so the message and the call come only on a change.
void EventQueue::CheckThrottle(bool removal) {
  DbStorage::ScopedLock lock(*storage_);
  const bool full = storage_->IsFull();
  lock.Unlock();
  if (!gate_) return;
  if (!removal) {
    if (full && !gate_->IsThrottled()) {
      TQ_LOG_LIMITED(warng)
          << L"Event storage is full. Stopping collection of new events (is server unavailable or slow?)";
      gate_->Throttle();
    }
  } else if (!full && gate_->IsThrottled()) {
    TQ_LOG_LIMITED(trace) << L"Event storage is ready to accept data. Restarting collection of events.";
    gate_->Release();
  }
}

// Moves events from the front of the list up to and including the one that reaches kMemoryCap; the
// rest stay with the caller. With a cap of 1000, 900 in use and events of 60, the first gives 960
// and the second 1020: both are taken, the third is not. Memory can thus exceed the cap by part of
// one event.
void EventQueue::AppendToMemory(List& events) {
  auto end = events.begin();
  int64_t sum = 0;
  for (; end != events.end(); ++end) {
    sum += (*end)->GetSizeEstimate();
    if (memory_ + sum >= kMemoryCap) {
      ++end;
      moreInStorage_ = true;
      if (Logger::DebugLevel >= 1) {
        const EventPtr& first = end != events.end() ? *end : events.back();
        TQ_LOG(debug) << L"skipping memory store from EventId=" << first->GetId();
      }
      break;
    }
  }
  if (events.begin() == end) return;
  const bool wasAtEnd = cursor_ == list_.end();
  // Taken before the splice; list iterators stay valid when their nodes move to another list.
  const auto firstNewEvent = events.begin();
  list_.splice(list_.end(), events, events.begin(), end);
  memory_ += static_cast<int32_t>(sum);
  lastLoadedId_ = list_.back()->GetId();
  // A cursor at the end would stay at the end after the splice and miss the new events.
  if (wasAtEnd) cursor_ = firstNewEvent;
}

// Loads at most one budget of events following lastLoadedId_. Apart from the constructor, callers
// hold both storageMutex_ and listMutex_.
void EventQueue::LoadFromStorage() {
  static TimeCounter timeCounter("EventQueue::LoadEventsFromStorage");
  ScopedTimer timer(timeCounter);
  int64_t maxId = 0;
  {
    DbStorage::ScopedLock lock(*storage_);
    maxId = storage_->MaxEventId();
    lock.Unlock();
  }
  if (maxId == lastLoadedId_) {
    // The cap may have been crossed by the newest stored event: nothing is left behind then.
    moreInStorage_ = false;
    return;
  }
  // Waits until a whole budget fits. moreInStorage_ keeps its value, so a later removal can go on
  // loading.
  if (memory_ + kLoadBudget >= kMemoryCap) return;
  const uint32_t budget = static_cast<uint32_t>(std::min(kMemoryCap - memory_, kLoadBudget));
  const int64_t start = MonotonicNowNs();
  List loaded;
  int64_t lastSeen = lastLoadedId_;
  storage_->GetEvents(lastLoadedId_, budget, loaded, &lastSeen);
  if (Logger::DebugLevel >= 1) {
    std::wostringstream range;
    if (!loaded.empty()) range << loaded.front()->GetId() << L", " << loaded.back()->GetId();
    TQ_LOG(debug) << L"Loaded " << loaded.size() << L" events(" << range.str() << L") from storage (requested "
                  << budget << L" bytes). Duration: " << (MonotonicNowNs() - start) / 1000 << L" mcs";
  }
  AppendToMemory(loaded);
  // Steps past stored rows that gave no event: if 12 was the last one loaded and lastSeen is 13,
  // the next load starts after 13. When events are left over in loaded, the id must stay at the
  // last one in memory, or they would be skipped.
  if (lastSeen > lastLoadedId_ && loaded.empty()) lastLoadedId_ = lastSeen;
  CountDroppedRows();
  moreInStorage_ = maxId != lastLoadedId_;
  if (!moreInStorage_ && Logger::DebugLevel >= 1) {
    TQ_LOG(debug) << L"EventQueue::LoadEventsFromStorage - loaded all events.";
  }
}

// Returns the next event and leaves it in list_, or an empty pointer if there is none. The first
// attempt needs listMutex_ alone, so reading from memory does not wait for a collector writing to
// storage.
EventPtr EventQueue::GetEvent() {
  {
    MutexLock listLock(&listMutex_);
    if (cursor_ != list_.end()) {
      EventPtr event = *cursor_++;
      TQ_LOG(debg2) << L"EventQueue::GetEvent Event id=" << event->GetId();
      return event;
    }
    if (!moreInStorage_) return EventPtr();
  }
  try {
    // listMutex_ was released first to keep the lock order. Another thread may have changed the
    // list in between, so the cursor is tested again after the load.
    MutexLock storageLock(&storageMutex_);
    MutexLock listLock(&listMutex_);
    LoadFromStorage();
    if (cursor_ != list_.end()) {
      EventPtr event = *cursor_++;
      TQ_LOG(debg2) << L"EventQueue::GetEvent Event id=" << event->GetId();
      return event;
    }
  } catch (const std::exception& e) {
    Fatal(e);
  }
  return EventPtr();
}

void EventQueue::UngetLastEvent() {
  MutexLock listLock(&listMutex_);
  // At the start of the list no event still in memory has been handed out, and stepping back would
  // be invalid.
  if (list_.empty() || cursor_ == list_.begin()) {
    TQ_LOG(error) << L"EventQueue::UngetLastEvent() - there isn't any event in queue";
    return;
  }
  --cursor_;
  TQ_LOG(debg2) << L"EventQueue::UngetLastEvent _nextEvent id=" << (*cursor_)->GetId();
}

// Hands out again all events in memory that have been read but not removed.
void EventQueue::Rewind() {
  MutexLock listLock(&listMutex_);
  cursor_ = list_.begin();
}

// Looks at memory only: false does not mean that storage has nothing more, see MoreInStorage.
bool EventQueue::HasEvents() {
  MutexLock listLock(&listMutex_);
  return cursor_ != list_.end();
}

// Removes events up to and including lastId from memory and storage, then loads the next ones into
// the space gained. The removed events wait in delivered_ for the next AddBatch to hand them to a
// collector.
void EventQueue::RemoveOldEvents(int64_t lastId) {
  static TimeCounter timeCounter("EventQueue::RemoveOldEvents");
  ScopedTimer timer(timeCounter);
  std::function<void()> wake;
  List removed;
  try {
    MutexLock storageLock(&storageMutex_);
    MutexLock listLock(&listMutex_);
    auto end = list_.begin();
    bool cursorRemoved = false;
    int32_t removedMemory = 0;
    while (end != list_.end() && (*end)->GetId() <= lastId) {
      removedMemory += (*end)->GetSizeEstimate();
      // Unread events may be removed too. The cursor would then follow its node into delivered_,
      // so it is set back to the start of list_ below.
      cursorRemoved = cursorRemoved || end == cursor_;
      ++end;
    }
    memory_ -= removedMemory;
    delivered_.splice(delivered_.end(), list_, list_.begin(), end);
    deliveredMemory_ += removedMemory;
    if (deliveredMemory_ > kDeliveredCap) {
      // No collector is adding: free them here, after the locks are released.
      removed.swap(delivered_);
      deliveredMemory_ = 0;
    }
    if (cursorRemoved) cursor_ = list_.begin();
    storage_->RemoveEvents(lastId);
    TQ_LOG(debg2) << L"EventQueue::RemoveOldEvents removed all old events up to id=" << lastId;
    // Events removed beyond what memory held were never loaded; loads start after them.
    if (list_.empty() && lastLoadedId_ < lastId) lastLoadedId_ = lastId;
    // Taken after the removal and before the load: the callback is due only if a reader with
    // nothing left now gets something.
    const bool atEnd = cursor_ == list_.end();
    LoadFromStorage();
    CheckThrottle(true);
    if (atEnd && cursor_ != list_.end()) wake = callback_;
  } catch (const std::exception& e) {
    Fatal(e);
  }
  if (wake) wake();
}

std::string EventQueue::GetBookmark(const BookmarkKey& key) { return storage_->GetBookmark(key); }

std::list<Bookmark> EventQueue::GetBookmarks(const std::string& collectorid, const std::string& sectionid) {
  return storage_->GetBookmarks(collectorid, sectionid);
}

// Counts the events in list_, read or unread, but not those waiting in delivered_.
int32_t EventQueue::MemoryUsed() {
  MutexLock listLock(&listMutex_);
  return memory_;
}

// Can be true with nothing left behind, when the newest event was the one that reached the cap;
// the next load corrects it.
bool EventQueue::MoreInStorage() {
  MutexLock listLock(&listMutex_);
  return moreInStorage_;
}

}  // namespace tqagent
