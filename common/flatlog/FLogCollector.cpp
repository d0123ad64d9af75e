/*
 * Turns the enabled [filelog|name] sections into sessions and runs them on one shared watcher and
 * pool. OnConfigure merges the common sections into each section and builds its session, OnStart
 * gives the sessions the event queue before it starts the threads, and OnStop halts the threads
 * before it destroys the sessions. The two bookmark methods touch no session: one picks out the
 * rows of sections that are gone or disabled, the other reads the log files themselves to convert
 * old read positions.
 */
#include "common/flatlog/FLogCollector.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/core/Config.h"
#include "common/flatlog/CRC64.h"
#include "common/flatlog/FLogConfig.h"
#include "common/flatlog/FLogStream.h"
#include "common/storage/DbStorage.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

constexpr const wchar_t* kKind = L"filelog";
constexpr ConfigBoolKey kEnabled{L"filelog", L"enabled", true, ConfigKeyMode::Quiet};

void CheckMasks(const std::wstring& key, const std::wstring& value) {
  if (key == L"include")
    FLogConfig::CheckInclude(value);
  else
    FLogConfig::CheckExclude(value);
}

}  // namespace

// Clamps the count between 4 and kMaxWorkers. hardware_concurrency may return 0 when the number is
// unknown, which gives 4 workers.
unsigned FLogCollector::WorkerCountFor(unsigned processors) {
  return std::min(std::max(processors, 4u), FLogThreadPool::kMaxWorkers);
}

FLogCollector::FLogCollector(std::wstring dataDirectory, unsigned workers)
    : dataDirectory_(std::move(dataDirectory)),
      pool_(workers != 0 ? workers : WorkerCountFor(std::thread::hardware_concurrency())),
      monitor_(kWatchFlags, true) {}

// An exception leaving a destructor would end the process, so a std::exception from the shutdown
// is only logged.
FLogCollector::~FLogCollector() {
  try {
    OnStop();
  } catch (const std::exception& e) {
    TQ_LOG(error) << FromUtf8(e.what());
  }
}

void FLogCollector::StartWorkers() {
  monitor_.Start();
  pool_.Start();
}

void FLogCollector::StopWorkers() {
  // Comes first because it joins the threads that run the directory callbacks, so none of them is
  // still active while the guards and the pool go down.
  monitor_.Stop();
  // A guard's delayed task would otherwise schedule a session's pass after the pool stopped,
  // and that task would outlive the session.
  for (auto& session : sessions_) session->StopGuard();
  pool_.Stop();
}

// A value that fails its check is logged and skipped on its own; the same key from another common
// section still counts.
FLogCollector::Tree FLogCollector::MergeCommonSections(const EventAssemblerFactory::SectionList& common) {
  Tree tree;
  for (const auto& [name, section] : common) {
    for (const wchar_t* key : {L"include", L"exclude", L"charset", L"event_marker"}) {
      const std::wstring value = GetSectionString(*section, key);
      if (value.empty()) continue;
      try {
        const std::wstring k(key);
        if (k == L"include" || k == L"exclude") {
          CheckMasks(k, value);
          const std::wstring before = tree.get<std::wstring>(k, L"");
          // Masks add up, with the later section's in front: "*.log" followed by "*.txt" gives
          // "*.txt;*.log".
          tree.put(k, before.empty() ? value : value + L";" + before);
        } else {
          if (k == L"charset")
            FLogConfig::CheckCharset(value);
          else
            FLogConfig::CheckEventMarker(value);
          // These two keys hold a single value, so the last section with a valid one wins.
          tree.put(k, value);
        }
      } catch (const std::exception& e) {
        TQ_LOG(warng) << L"Invalid value  of '" << key << L"' parameter in section [" << name
                      << L"]. Value will be skipped. " << FromUtf8(e.what());
      }
    }
  }
  return tree;
}

// Works on a copy of the section. Masks are joined, so a common include widens what the section
// selects, while charset and event_marker are filled in only where the section leaves them empty.
FLogCollector::Tree FLogCollector::MergeSection(const std::wstring& name, const Tree& section, const Tree& defaults) {
  Tree merged = section;
  for (const wchar_t* key : {L"include", L"exclude"}) {
    const std::wstring fallback = defaults.get<std::wstring>(key, L"");
    if (fallback.empty()) continue;
    const std::wstring own = GetSectionString(section, key);
    if (own.empty()) {
      merged.put(key, fallback);
      continue;
    }
    try {
      // Only the section's own masks are checked, since the defaults already passed in
      // MergeCommonSections. If the check throws, merged keeps them as the section wrote them.
      CheckMasks(key, own);
      merged.put(key, own + L";" + fallback);
    } catch (const std::exception& e) {
      TQ_LOG(warng) << L"Invalid value  of '" << key << L"' parameter in section [" << kKind << L"|" << name << L"]. "
                    << L"Value will not be merged with value from common sections. " << FromUtf8(e.what());
    }
  }
  for (const wchar_t* key : {L"charset", L"event_marker"}) {
    const std::wstring fallback = defaults.get<std::wstring>(key, L"");
    if (!fallback.empty() && GetSectionString(section, key).empty()) merged.put(key, fallback);
  }
  return merged;
}

void FLogCollector::OnConfigure(const Config& config) {
  DestroySessions();
  const Tree* kind = config.FindKind(kKind);
  if (!kind || kind->empty()) {
    TQ_LOG(warng) << L"Cannot find section <" << kKind << L"> in the configuration. "
                  << L"The flat file log collector will stay dormant.";
    // sessions_ is empty at this point, so a following OnStart starts no threads.
    return;
  }
  const EventAssemblerFactory::SectionList common = config.GetCommonSections(kKind);
  GetAssemblerFactory().Configure(common);
  const Tree defaults = MergeCommonSections(common);
  for (const auto& [name, section] : *kind) {
    const std::wstring sectionName = Config::SectionName(kKind, name);
    if (!Config::GetSectionBool(kEnabled, section, sectionName, true)) continue;
    // A section that cannot be set up is logged and left out, and the loop goes on with the next
    // one.
    try {
      const Tree merged = MergeSection(name, section, defaults);
      std::unique_ptr<EventAssembler> assembler = CreateAssembler(merged, sectionName);
      sessions_.push_back(
          std::make_unique<Session>(name, merged, std::move(assembler), monitor_, pool_, dataDirectory_));
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"Failed to initialize channel [" << sectionName << L"] because of improper configuration. "
                    << FromUtf8(e.what());
    }
  }
}

void FLogCollector::OnStart(EventQueue* queue) {
  queue_ = queue;
  // Tasks left from an earlier run name sessions that no longer exist.
  pool_.DropWaiting();
  // A session that fails to start stays in the list and does not keep the others from starting.
  for (auto& session : sessions_) {
    try {
      session->Start(*queue);
      TQ_LOG(trace) << L"Subscribed to channel <" << session->GetName() << L">.";
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"Could not subscribe to channel <" << session->GetName() << L">. " << FromUtf8(e.what());
    }
  }
  // The threads start last, so no directory callback runs while sessions are still being started.
  if (!sessions_.empty()) StartWorkers();
}

void FLogCollector::OnStop() {
  StopWorkers();
  DestroySessions();
}

void FLogCollector::DestroySessions() {
  for (auto& session : sessions_) session.reset();
  sessions_.clear();
}

// Section names are compared in UTF-8, the form in which bookmarks hold them. Without any filelog
// section kept stays empty, so the predicate selects every bookmark of this collector; rows of
// other collectors are never selected.
void FLogCollector::CleanupBookmarks(const Config& config, DbStorage& storage) {
  std::vector<std::string> kept;
  if (const Tree* kind = config.FindKind(kKind)) {
    for (const auto& [name, section] : *kind) {
      if (Config::GetSectionBool(kEnabled, section, Config::SectionName(kKind, name), false))
        kept.push_back(ToUtf8(name));
    }
  }
  storage.CleanupBookmarks([&kept](const Bookmark& row) {
    return row.collectorid == kFLogCollectorId && std::find(kept.begin(), kept.end(), row.sectionid) == kept.end();
  });
}

// Rebuilds each old row as a bookmark with a position and two checksums, which have to be computed
// from the log file as it is now. A row that cannot be converted is logged and skipped, and the
// rest go on.
void FLogCollector::UpdateBookmarksFromVer4(const Config&, const std::list<Ver4Bookmark>& old,
                                            std::list<Bookmark>& converted) {
  const uint32_t n = FLogSessionSettings::kDefaultCrcDataSize;
  for (const Ver4Bookmark& row : old) {
    if (row.collectorid == L"WinLogCollector") continue;
    const std::wstring& path = row.sourceid;
    const std::wstring unable = L"Unable to upgrade the bookmark for log file '" + path + L"'";
    const size_t bar = row.collectorid.find(L'_');
    // The section name is all that follows the first underscore: "x_app_1" gives "app_1".
    const std::wstring section = bar == std::wstring::npos ? std::wstring() : row.collectorid.substr(bar + 1);
    if (section.empty()) {
      TQ_LOG(warng) << L"Invalid session name was obtained. " << unable;
      continue;
    }
    FLogByteStream bytes;
    if (!bytes.open(path)) {
      TQ_LOG(warng) << L"Couldn't open the corresponding log file. " << unable;
      continue;
    }
    // The value was four UTF-16 units: the read position's eight bytes, little-endian.
    if (row.value.size() != 4) {
      TQ_LOG(warng) << L"Invalid bookmark value was obtained. " << unable;
      continue;
    }
    uint64_t position = 0;
    // Starts from the highest unit, so {0x1234, 0x0001, 0, 0} becomes 0x11234, or 70196. The mask
    // keeps 16 bits of each wchar_t, which may be wider.
    for (int i = 3; i >= 0; --i) position = (position << 16) | (static_cast<uint32_t>(row.value[i]) & 0xFFFF);
    const std::string prologue = bytes.ReadAt(0, n);
    if (prologue.empty()) {
      TQ_LOG(warng) << L"Couldn't read the log file prologue. " << unable;
      continue;
    }
    // The epilogue is the run of up to n bytes that ends at the position: with n = 256, position
    // 1000 covers bytes 744 to 999 and position 100 covers bytes 0 to 99. Position 0 leaves
    // nothing to cover, so such a row is not converted.
    const uint64_t m = std::min<uint64_t>(position, n);
    const std::string epilogue =
        m == 0 ? std::string() : bytes.ReadAt(static_cast<int64_t>(position - m), static_cast<size_t>(m));
    if (epilogue.empty()) {
      TQ_LOG(warng) << L"Couldn't read the log file epilogue. " << unable;
      continue;
    }
    // A file shorter than n gets 0 here, since a checksum over its first n bytes would change as
    // the file grows.
    const uint64_t prologueCrc = prologue.size() == n ? CRC64::Compute(prologue.data(), prologue.size()) : 0;
    const uint64_t epilogueCrc = CRC64::Compute(epilogue.data(), epilogue.size());
    converted.emplace_back(kFLogCollectorId, ToUtf8(section),
                           FormatFLogBookmark(prologueCrc, epilogueCrc, static_cast<int64_t>(position)), "");
  }
}

}  // namespace tqagent
