// The collector of text log files: one session per enabled [filelog|name] section, sharing one
// directory watcher and one worker pool.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/assembly/EventCollector.h"
#include "common/flatlog/DirectoryMonitor.h"
#include "common/flatlog/FLogSession.h"
#include "common/flatlog/FLogThreadPool.h"

namespace tqagent {

class FLogCollector : public EventCollector {
 public:
  using Session = FLogSession;
  using Tree = EventAssemblerFactory::Tree;

  static constexpr uint32_t kWatchFlags = 0x27;

  // Relative directories of sections are taken below dataDirectory (the current folder when
  // empty); workers 0 means one per processor.
  explicit FLogCollector(std::wstring dataDirectory = std::wstring(), unsigned workers = 0);
  ~FLogCollector() override;

  void UpdateBookmarksFromVer4(const Config& config, const std::list<Ver4Bookmark>& old,
                               std::list<Bookmark>& converted) override;
  void CleanupBookmarks(const Config& config, DbStorage& storage) override;
  std::wstring GetName() const override { return L"filelog"; }

  static bool CheckBookmark(const Bookmark& row) { return CheckFLogBookmark(row); }
  // max(4, min(processors, 16))
  static unsigned WorkerCountFor(unsigned processors);

  void StartWorkers();
  void StopWorkers();

  const std::vector<std::unique_ptr<Session>>& Sessions() const { return sessions_; }
  FLogThreadPool& Pool() { return pool_; }

 protected:
  void OnStart(EventQueue* queue) override;
  void OnStop() override;
  void OnConfigure(const Config& config) override;

 private:
  Tree MergeCommonSections(const EventAssemblerFactory::SectionList& common);
  Tree MergeSection(const std::wstring& name, const Tree& section, const Tree& defaults);
  void DestroySessions();

  std::wstring dataDirectory_;
  std::vector<std::unique_ptr<Session>> sessions_;
  EventQueue* queue_ = nullptr;
  FLogThreadPool pool_;
  DirectoryMonitor monitor_;
};

}  // namespace tqagent
