// Between collectors and transports: events stored with their bookmarks, the oldest kept in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/storage/Bookmark.h"

namespace tqagent {

class CollectionGate;
class DbStorage;
class Event;
class EventStats;
using EventPtr = std::shared_ptr<Event>;

class EventQueueBase {
 public:
  virtual ~EventQueueBase() = default;
  virtual void AddEvent(EventPtr event) = 0;
  virtual void AddEvents(std::list<EventPtr>& events) = 0;
  virtual void SetNewEventsCallback(std::function<void()> callback) = 0;
  virtual void ResetNewEventsCallback() = 0;
  virtual bool HasEvents() = 0;
  virtual void RemoveOldEvents(int64_t lastId) = 0;
  virtual EventPtr GetEvent() = 0;
  virtual void UngetLastEvent() = 0;
  virtual void Rewind() = 0;
};

class EventQueue : public EventQueueBase {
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

  void AddEvent(EventPtr event) override;
  void AddEvents(std::list<EventPtr>& events) override;
  // The way collectors add: the batch and the bookmark it advances their source to.
  void AddEvents(std::list<EventPtr>& events, const BookmarkKey& oldKey, const Bookmark& bookmark);
  void SetNewEventsCallback(std::function<void()> callback) override {
    std::lock_guard<std::mutex> lock(listMutex_);
    callback_ = std::move(callback);
  }
  void ResetNewEventsCallback() override {
    std::lock_guard<std::mutex> lock(listMutex_);
    callback_ = nullptr;
  }
  bool HasEvents() override;
  void RemoveOldEvents(int64_t lastId) override;
  EventPtr GetEvent() override;
  void UngetLastEvent() override;
  void Rewind() override;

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
  int32_t MemoryUsed();
  bool MoreInStorage();

 private:
  using List = std::list<EventPtr>;

  void AppendToMemory(List& events);
  void LoadFromStorage();
  // Both mutexes held; the callback to call once they are released, if any.
  std::function<void()> LoadForIdleReader();
  void CheckThrottle(bool released);
  [[noreturn]] void Fatal(const std::exception& e);
  void CountDroppedRows();

  std::shared_ptr<DbStorage> storage_;
  std::shared_ptr<EventStats> stats_;
  std::mutex listMutex_;
  std::mutex storageMutex_;
  List list_;
  List::iterator cursor_;
  List delivered_;
  int32_t deliveredMemory_ = 0;
  std::function<void()> callback_;
  int32_t memory_ = 0;
  bool moreInStorage_ = false;
  int64_t lastLoadedId_ = 0;
  CollectionGate* gate_;
};

}  // namespace tqagent
