// Base of the agent's collectors: the operations through which the daemon drives each of them,
// and the rule that reconfigures a running collector in place or restarts it.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "common/assembly/EventAssemblerFactory.h"
#include "common/core/Bookmark.h"

namespace tqagent {

class Config;
class DbStorage;
class EventQueue;
struct Ver4Bookmark;

class EventCollector : public std::enable_shared_from_this<EventCollector> {
 public:
  using Ptr = std::shared_ptr<EventCollector>;

  EventCollector() = default;
  virtual ~EventCollector() = default;
  EventCollector(const EventCollector&) = delete;
  EventCollector& operator=(const EventCollector&) = delete;

  // Converts rows of a version-4 database; called once by the database upgrade.
  virtual void UpdateBookmarksFromVer4(const Config& config, const std::list<Ver4Bookmark>& old,
                                       std::list<Bookmark>& converted) {}
  // Removes stored bookmarks of sources that the configuration no longer has.
  virtual void CleanupBookmarks(const Config& config, DbStorage& storage) {}
  // "filelog", "winlog" or "scriptlog".
  virtual std::wstring GetName() const = 0;

  // Never raises: each step's failure is logged and leaves the collector stopped.
  void ConfigureAndStart(const Config& config, EventQueue* queue);
  void Stop();
  bool IsStarted() const { return started_; }

  std::unique_ptr<EventAssembler> CreateAssembler(const EventAssemblerFactory::Tree& section,
                                                  const std::wstring& name) {
    return factory_.CreateAssembler(section, name);
  }
  EventAssemblerFactory& GetAssemblerFactory() { return factory_; }

 protected:
  virtual void OnStart(EventQueue* queue) = 0;
  virtual void OnStop() = 0;
  virtual void OnConfigure(const Config& config) {}
  // True when the running collector took the configuration; false asks for a restart.
  virtual bool OnReconfigure(const Config& config) { return false; }

 private:
  bool started_ = false;
  EventAssemblerFactory factory_;
};

}  // namespace tqagent
