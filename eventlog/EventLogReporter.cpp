#include "eventlog/EventLogReporter.h"

#include <unistd.h>

#include "common/utils/Logger.h"
#include "eventlog/EventLogStore.h"

namespace tqagent {

void WriteEventLogError(const std::string& text) {
  try {
    // Opening without create: no store means there is nobody to tell.
    auto store = EventLogStore::Open(EventLogStoreDir(), false);
    EventLogRecord record;
    record.channel = "Application";
    record.provider = "Ostwin Tessaro Agent";
    record.eventId = 0;
    record.qualifiers = 0;
    record.level = 2;  // error
    record.keywords = kEvtKeywordClassic;
    record.processId = static_cast<uint32_t>(getpid());
    record.threadId = GetCurrentThreadId();
    EventLogItem item;
    item.text = text;
    record.items.push_back(std::move(item));
    store->Write(record);
  } catch (...) {
    // The caller is already handling a failure of its own.
  }
}

}  // namespace tqagent
