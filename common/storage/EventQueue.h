// Between collectors and transports: events stored with their bookmarks, the oldest kept in memory.
// Collectors add batches with their bookmark and watch the collection gate; transports read through
// the TransportQueue view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "common/core/Bookmark.h"
#include "common/core/TransportQueue.h"
#include "common/storage/DbStorage.h"
#include "common/utils/Mutex.h"

namespace tqagent {

class CollectionGate;
class EventStats;

class EventQueue : public TransportQueue {
 public:
  static constexpr int32_t kMemoryCap = 0x800000;
  static constexpr int32_t kLoadBudget = 0x200000;
  // Delivered events wait for the next collector batch to be freed on the thread that made them, up
  // to this many bytes (size estimates); beyond it the remover frees them itself.
  static constexpr int32_t kDeliveredCap = 0x200000;

  EventQueue(std::shared_ptr<DbStorage> storage, std::shared_ptr<EventStats> stats, CollectionGate* gate);
  ~EventQueue() override;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // How collectors add: the batch and the bookmark it advances their source to, stored together.
  // On return events holds what the caller may make over or drop: events memory did not take, and
  // delivered ones handed back to the thread that adds (others may still hold some of them).
  void AddEvents(std::list<EventPtr>& events, const BookmarkKey& oldKey, const Bookmark& bookmark)
      EXCLUDES(storageMutex_, listMutex_);
  // A batch that waits to be added, with the bookmark it advances its source to.
  struct Batch {
    std::list<EventPtr> events;
    BookmarkKey oldKey;
    Bookmark bookmark;
  };
  // Adds the batches in their order, each exactly as AddEvents does, in one hold of the queue's
  // locks. Unless told to wait, it adds nothing and returns false at once while another thread holds
  // them, so that a reader cuts its next batch meanwhile instead of sleeping. On return each batch's
  // events hold what AddEvents would hand back (the delivered ones are in the last batch).
  bool AddBatches(Batch* batches, size_t count, bool wait) EXCLUDES(storageMutex_, listMutex_);
  void SetNewEventsCallback(std::function<void()> callback) override EXCLUDES(listMutex_) {
    MutexLock lock(&listMutex_);
    callback_ = std::move(callback);
  }
  void ResetNewEventsCallback() override EXCLUDES(listMutex_) {
    MutexLock lock(&listMutex_);
    callback_ = nullptr;
  }
  bool HasEvents() override EXCLUDES(listMutex_);
  void RemoveOldEvents(int64_t lastId) override EXCLUDES(storageMutex_, listMutex_);
  EventPtr GetEvent() override EXCLUDES(storageMutex_, listMutex_);
  void UngetLastEvent() override EXCLUDES(listMutex_);
  void Rewind() override EXCLUDES(listMutex_);

  std::string GetBookmark(const BookmarkKey& key);
  std::list<Bookmark> GetBookmarks(const std::string& collectorid, const std::string& sectionid);

  CollectionGate* Gate() const { return gate_; }
  // Collectors store and remove their bookmark rows directly, and count what they miss.
  DbStorage& Storage() const { return *storage_; }
  EventStats* Stats() const { return stats_.get(); }
  // Brings the gate in line with the storage's fill state again, e.g. after new storage limits.
  void UpdateGate() {
    CheckThrottle(false);
    CheckThrottle(true);
  }

  // For the status report and tests.
  int32_t MemoryUsed() EXCLUDES(listMutex_);
  bool MoreInStorage() EXCLUDES(listMutex_);

 private:
  using List = std::list<EventPtr>;

  // One batch with events, as AddEvents adds it; delivered events join `delivered`, and `wake` is set
  // when the transport's callback is due once the locks are released.
  void AddBatch(List& events, const BookmarkKey& oldKey, const Bookmark& bookmark, List& delivered,
                std::function<void()>& wake) REQUIRES(storageMutex_) EXCLUDES(listMutex_);
  void AppendToMemory(List& events) REQUIRES(listMutex_);
  void LoadFromStorage() REQUIRES(storageMutex_, listMutex_);
  // The callback to call once both mutexes are released, if any.
  std::function<void()> LoadForIdleReader() REQUIRES(storageMutex_, listMutex_);
  void CheckThrottle(bool released);
  // Called by the storage once a commit left it below its limits again.
  void OnRoomAgain() EXCLUDES(storageMutex_, listMutex_);
  [[noreturn]] void Fatal(const std::exception& e);
  void CountDroppedRows();

  std::shared_ptr<DbStorage> storage_;
  std::shared_ptr<EventStats> stats_;
  // Held while the storage's events change, so that the list follows them in order.
  Mutex storageMutex_;
  Mutex listMutex_ ACQUIRED_AFTER(storageMutex_) ACQUIRED_BEFORE(storage_->OwnMutex());
  List list_ GUARDED_BY(listMutex_);
  // The next event for the transport.
  List::iterator cursor_ GUARDED_BY(listMutex_);
  List delivered_ GUARDED_BY(listMutex_);
  int32_t deliveredMemory_ GUARDED_BY(listMutex_) = 0;
  std::function<void()> callback_ GUARDED_BY(listMutex_);
  int32_t memory_ GUARDED_BY(listMutex_) = 0;
  bool moreInStorage_ GUARDED_BY(listMutex_) = false;
  int64_t lastLoadedId_ GUARDED_BY(listMutex_) = 0;
  CollectionGate* gate_;
};

}  // namespace tqagent
