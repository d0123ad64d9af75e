/*
 * Checks the path from ReportEventLogError through the installed writer into an event-log store,
 * read back by opening that store anew. A ReporterStore sets the process-wide reporter and the
 * TQ_EVENTLOG_DIR variable for one test and undoes both at its end, so the tests share no store.
 * The store folder does not exist until a test opens it for writing, which lets the second test
 * report errors at stages where nothing can be recorded.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/utils/ErrorReport.h"
#include "eventlog/EventLogReporter.h"
#include "eventlog/EventLogStore.h"
#include "tests/support/TempDir.h"

using namespace tqagent;

namespace {

// Installs the store's writer as the process's error reporter, as the programs do at start, and
// points it at a store folder of the test's own.
class ReporterStore {
 public:
  ReporterStore() {
    SetEventLogErrorReporter(&WriteEventLogError);
    const char* old = std::getenv("TQ_EVENTLOG_DIR");
    if (old) old_ = old;
    // An unset variable and one set to an empty text are different states, so this flag, not old_,
    // tells the destructor which to restore.
    hadOld_ = old != nullptr;
    setenv("TQ_EVENTLOG_DIR", dir().c_str(), 1);
  }
  ~ReporterStore() {
    SetEventLogErrorReporter(nullptr);
    if (hadOld_)
      setenv("TQ_EVENTLOG_DIR", old_.c_str(), 1);
    else
      unsetenv("TQ_EVENTLOG_DIR");
  }
  std::string dir() const { return (temp_ / "store").string(); }
  std::vector<EventLogRecord> Application() {
    std::vector<EventLogRecord> out;
    EventLogStore::Open(dir(), false)->ForEach("Application", 0, [&](const EventLogRecord& r) { out.push_back(r); });
    return out;
  }

 private:
  tqtest::TempDir temp_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace

TEST(EventLogReporter, WritesExactlyOneApplicationErrorEntry) {
  ReporterStore store;
  EventLogStore::Open(store.dir(), true)->Init();
  ReportEventLogError(L"Cannot start AgentDaemon: disk \u00fcberf\u00fcllt");
  auto records = store.Application();
  ASSERT_EQ(records.size(), 1u);
  const EventLogRecord& r = records[0];
  EXPECT_EQ(r.provider, "Ostwin Tessaro Agent");
  EXPECT_EQ(r.eventId, 0);
  EXPECT_EQ(r.level, 2);
  EXPECT_EQ(r.keywords, kEvtKeywordClassic);
  EXPECT_EQ(r.processId, static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(r.userSid.empty());
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].type, kEvtVarTypeString);
  // The literal is split after \xbc because the b that follows would otherwise be read as a
  // further hex digit of the escape.
  EXPECT_EQ(r.items[0].text,
            "Cannot start AgentDaemon: disk \xc3\xbc"
            "berf\xc3\xbcllt");

  ReportEventLogError(std::string("Syslog transport exception: refused"));
  records = store.Application();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].items[0].text, "Syslog transport exception: refused");
}

TEST(EventLogReporter, NeverFailsTowardItsCaller) {
  ReporterStore store;
  ReportEventLogError(L"no store");  // nothing happens, and no store is made
  EXPECT_FALSE(std::filesystem::exists(store.dir()));

  auto admin = EventLogStore::Open(store.dir(), true);
  ReportEventLogError(L"no Application channel");
  admin->Init();
  admin->SetChannelEnabled("Application", false);
  ReportEventLogError("disabled channel");
  // Enabled again so that the empty result below is owed to the missing reporter and not to the
  // disabled channel.
  admin->SetChannelEnabled("Application", true);
  SetEventLogErrorReporter(nullptr);
  ReportEventLogError("no reporter");
  EXPECT_TRUE(store.Application().empty());
}
