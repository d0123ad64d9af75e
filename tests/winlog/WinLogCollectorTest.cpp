// The collector on a real store and a real agent database: subscriptions, bookmarks, filters,
// monitor groups, reconfiguration and the store's error numbers through the scriptable API.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "tests/winlog/WinLogTestUtil.h"
#include "winlog/WinLogCollector.h"

using namespace tqagent;
using namespace std::chrono_literals;
using Op = tqtest::ScriptedEventLogApi::Op;
using tqtest::WaitFor;
using wltest::Section;

namespace {

// Holds one environment and one collector for a test. Store, database and queue belong to the
// environment and outlive a collector, so stopping and starting again behaves like a restart of
// the agent on the same data.
class WinLogCollectorTest : public ::testing::Test {
 protected:
  // The debug level is global and would otherwise carry over into the next test.
  void TearDown() override {
    StopCollector();
    Logger::DebugLevel = 0;
  }

  // Creates a new collector each time. Call StopCollector first if one is running, because the
  // assignment drops the old one without stopping it here.
  void Start(const std::string& ini) {
    collector_ = std::make_shared<WinLogCollector>(env_.api);
    Apply(ini);
  }
  // Used alone, it reconfigures the running collector, so Start must have come first.
  void Apply(const std::string& ini) { collector_->ConfigureAndStart(wltest::MakeConfig(ini), env_.queue.get()); }
  // Does nothing when there is no collector, so TearDown may follow a test that has already
  // stopped its own.
  void StopCollector() {
    if (collector_) collector_->Stop();
    collector_.reset();
  }

  // Lists only events already drained from the queue, in the order they were collected. An event
  // without a numeric record id makes stoull throw.
  std::vector<uint64_t> RecordIds() const {
    std::vector<uint64_t> ids;
    for (const auto& e : env_.collected()) ids.push_back(std::stoull(wltest::FieldText(*e, "eventrecordid")));
    return ids;
  }
  std::vector<std::string> TextsOf(const std::string& channel) const { return env_.TextsWhere("channel", channel); }
  // Gives 0 unless there is exactly one bookmark row, so a wait for a certain id simply goes on
  // while no row is stored yet.
  uint64_t StoredRecordId() {
    const auto rows = env_.BookmarkRows();
    return rows.size() == 1 ? wltest::WinLogEnv::RecordIdOf(rows.front()) : 0;
  }
  size_t Logged(const std::string& text) const { return log_.Matching(text).size(); }

  // Declared first and so destroyed last: log lines written while the environment and the
  // collector go away are still captured.
  tqtest::LogCapture log_;
  wltest::WinLogEnv env_;
  std::shared_ptr<WinLogCollector> collector_;
};

// Both ends are included; a first above last gives an empty list.
std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> out;
  for (uint64_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

}  // namespace

// A channel without a bookmark starts at new records, so "before start" must not arrive. After a
// restart the stored position decides, including for records written while no collector ran.
TEST_F(WinLogCollectorTest, ReadsNewRecordsOnlyAndResumesExactlyAfterARestart) {
  env_.Write("Application", "before start");
  Start(Section("app", "Application"));
  const uint64_t first = env_.Write("Application", "after start");
  ASSERT_TRUE(env_.WaitForEvents(1));
  EXPECT_EQ(env_.Texts(), std::vector<std::string>{"after start"});

  // A backlog written at once; the collector is stopped while it may still be reading it.
  wltest::Record backlog;
  backlog.text = "backlog";
  env_.Write(backlog, 3000);
  StopCollector();
  const uint64_t last = env_.Write("Application", "while stopped");
  Start(Section("app", "Application"));
  ASSERT_TRUE(WaitFor(
      [&] {
        // Drain comes first, because RecordIds sees only drained events, and the check for an
        // empty list protects back().
        env_.Drain();
        return !env_.collected().empty() && RecordIds().back() == last;
      },
      60s))
      << env_.collected().size();
  // Store ids are consecutive, so the range is 3,002 long: "after start", the 3,000 of the backlog
  // and "while stopped". A lost, repeated or swapped record breaks the equality.
  EXPECT_EQ(RecordIds(), Range(first, last)) << "every record once, in order";
  EXPECT_EQ(env_.BookmarkRows().size(), 1u);
  EXPECT_EQ(StoredRecordId(), last);
}

// Three sections spell the same channel in different case. They must share one subscription while
// each applies its own whitelist and tags.
TEST_F(WinLogCollectorTest, SectionsOnOneChannelShareItAndFilterOnTheirOwn) {
  Start(Section("errors", "Application", "whitelist = level == WINLOG_LEVEL_ERROR\ntags = {\"sec\": \"errors\"}\n") +
        Section("audit", "APPLICATION",
                "whitelist = keywords & WINLOG_KEYWORD_AUDITFAILURE\ntags = {\"sec\": \"audit\"}\n") +
        Section("all", "application", "tags = {\"sec\": \"all\"}\n"));
  EXPECT_EQ(env_.api->Calls(Op::Subscribe), 1u);
  EXPECT_EQ(collector_->GetMonitorGroups(), (std::vector<std::vector<std::wstring>>{{L"Application"}}));
  wltest::Record r;
  for (const auto& [text, level, keywords] : {std::tuple<const char*, uint8_t, uint64_t>{"error", 2, 0},
                                              {"info", 4, 0},
                                              {"audit failure", 4, kEvtKeywordAuditFailure | kEvtKeywordClassic}}) {
    r.text = text;
    r.level = level;
    r.keywords = keywords;
    env_.Write(r);
  }
  // "error" passes two sections, "info" one and "audit failure" two, which makes five events from
  // three records.
  ASSERT_TRUE(env_.WaitForEvents(5));
  EXPECT_EQ(env_.TextsWhere("sec", "errors"), std::vector<std::string>{"error"});
  EXPECT_EQ(env_.TextsWhere("sec", "audit"), std::vector<std::string>{"audit failure"});
  EXPECT_EQ(env_.TextsWhere("sec", "all"), (std::vector<std::string>{"error", "info", "audit failure"}));
  // One bookmark row for the channel, spelled as the first section spelled it.
  const auto rows = env_.BookmarkRows();
  ASSERT_EQ(rows.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // first field is empty because the row belongs to the channel and not to one section.
  EXPECT_EQ(rows.front().rfind("|Application|<BookmarkList>", 0), 0u) << rows.front();
}

// Records that every whitelist rejects still count as read. Otherwise each restart would go
// through them again.
TEST_F(WinLogCollectorTest, FilteredBatchesStillMoveTheBookmark) {
  Start(Section("none", "Application", "whitelist = eventid == 9999\n"));
  wltest::Record r;
  r.text = "filtered";
  const uint64_t last = env_.Write(r, 100);  // several batches of 32
  // Nothing reaches the queue here, so the stored position is the only sign that the batches were
  // handled.
  ASSERT_TRUE(WaitFor([&] { return StoredRecordId() == last; })) << StoredRecordId();
  StopCollector();
  // The second run has no whitelist: if the position had not moved, the 100 filtered records would
  // now arrive before "kept".
  Start(Section("none", "Application"));
  env_.Write("Application", "kept");
  ASSERT_TRUE(env_.WaitForEvents(1));
  EXPECT_EQ(env_.Texts(), std::vector<std::string>{"kept"});
}

// Each case stores bookmark rows before the first start, with three records already in the
// channel, and checks which records arrive and which rows remain.
TEST_F(WinLogCollectorTest, StoredRowsDecideWhereReadingStarts) {
  struct Case {
    const char* what;
    std::vector<Bookmark> rows;
    std::vector<std::string> expected;
    std::vector<std::string> rowsAfter;
    const char* warning;
  };
  // Reading goes on after the bookmarked record, so id 2 gives "r3" next. If the upgraded row with
  // id 1 had been used, "r2" would arrive as well.
  const std::string at2 =
      "<BookmarkList><Bookmark Channel='Application' RecordId='2' IsCurrent='true'/></BookmarkList>";
  const std::string at1 =
      "<BookmarkList><Bookmark Channel='Application' RecordId='1' IsCurrent='true'/></BookmarkList>";
  const Case cases[] = {
      {"the channel's row and an upgraded row: the first is used, the other removed",
       {{"winlog", "", "Application", at2}, {"winlog", "old", "Application", at1}},
       {"r3", "new"},
       {"|Application|"},
       nullptr},
      {"a row the store rejects: future records only",
       {{"winlog", "", "Application", "<Bookmark"}},
       {"new"},
       {"|Application|"},
       "Could not CreateBookmark. Error Code: 15008. The specified XML text was not well-formed.. Bookmark "
       "Xml=<Bookmark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has an environment of its own, so no rows or records carry over. Only the log
    // capture is the fixture's.
    wltest::WinLogEnv env;
    for (int i = 1; i <= 3; ++i) env.Write("Application", "r" + std::to_string(i));
    {
      // The inner block gives up the storage lock before the collector starts on the same
      // database.
      DbStorage::ScopedLock lock(*env.storage);
      for (const Bookmark& b : c.rows) env.storage->StoreBookmark(b, b);
    }
    auto collector = std::make_shared<WinLogCollector>(env.api);
    collector->ConfigureAndStart(wltest::MakeConfig(Section("app", "Application")), env.queue.get());
    env.Write("Application", "new");
    ASSERT_TRUE(env.WaitForEvents(c.expected.size()));
    collector->Stop();
    EXPECT_EQ(env.Texts(), c.expected);
    std::vector<std::string> keys;
    // Keeps the text through the second bar, as in "|Application|". The search starts at 1 to step
    // over the leading bar of a row with an empty section id.
    for (const std::string& row : env.BookmarkRows()) keys.push_back(row.substr(0, row.find('|', 1) + 1));
    EXPECT_EQ(keys, c.rowsAfter);
    if (c.warning) {
      EXPECT_EQ(Logged(c.warning), 1u);
    }
  }
}

// Tries a count that just fits one monitor and one that needs a second. The channel moved to the
// second group shows the sort order.
TEST_F(WinLogCollectorTest, MonitorsTake63ChannelsEachInUtf16Order) {
  // U+1F600 travels as surrogates, which sort below U+FF21: in UTF-16 order the full-width
  // letter comes last, in code-point order the emoji would.
  const std::wstring emoji = L"Ch\U0001F600", fullWidth = L"Ch\uFF21";
  for (const size_t count : {size_t{63}, size_t{64}}) {
    SCOPED_TRACE(count);
    wltest::WinLogEnv env;
    std::vector<std::wstring> names;
    // The numbers run from 10 to at most 71, so all have two digits and sort as text in numeric
    // order.
    for (size_t i = 0; i < count - 2; ++i) names.push_back(L"Ch" + std::to_wstring(10 + i));
    // The full-width name is configured before the emoji, so the expected order cannot come from
    // the configuration.
    names.push_back(fullWidth);
    names.push_back(emoji);
    std::string ini;
    for (size_t i = 0; i < names.size(); ++i) {
      env.store->AddChannel(ToUtf8(names[i]), true, std::nullopt);
      ini += Section("s" + std::to_string(i), ToUtf8(names[i]));
    }
    auto collector = std::make_shared<WinLogCollector>(env.api);
    collector->ConfigureAndStart(wltest::MakeConfig(ini), env.queue.get());
    const auto groups = collector->GetMonitorGroups();
    if (count == 63) {
      ASSERT_EQ(groups.size(), 1u);
      EXPECT_EQ(groups[0].size(), 63u);
      EXPECT_EQ(groups[0].back(), fullWidth);
    } else {
      ASSERT_EQ(groups.size(), 2u);
      EXPECT_EQ(groups[0].size(), 63u);
      // Of 64 names, the 62 numbered ones and the emoji fill the first group, and the full-width
      // one is left for the second.
      EXPECT_EQ(groups[0].back(), emoji);
      EXPECT_EQ(groups[1], std::vector<std::wstring>{fullWidth});
    }
    // Both monitors read their channels.
    env.Write(ToUtf8(names.front()), "first group");
    env.Write(ToUtf8(fullWidth), "last channel");
    ASSERT_TRUE(env.WaitForEvents(2));
    collector->Stop();
    EXPECT_EQ(env.collected().size(), 2u);
  }
}

// Replaces one channel of two while records may still be unread. The channel that stays must
// neither lose nor repeat a record, and the dropped one must deliver nothing more.
TEST_F(WinLogCollectorTest, ReconfigurationKeepsTheOtherSubscriptions) {
  Start(Section("app", "Application") + Section("sys", "System"));
  EXPECT_EQ(env_.api->Calls(Op::Subscribe), 2u);
  env_.Write("Application", "a1");
  env_.Write("System", "s1");
  ASSERT_TRUE(env_.WaitForEvents(2));
  env_.Write("Application", "a2");  // may still be unread when the monitors stop
  Apply(Section("app", "Application") + Section("setup", "Setup"));
  // Two subscriptions from the start and one for Setup make three; Application keeps its own.
  EXPECT_EQ(env_.api->Calls(Op::Subscribe), 3u) << "only the added channel subscribes";
  EXPECT_EQ(collector_->GetMonitorGroups(), (std::vector<std::vector<std::wstring>>{{L"Application", L"Setup"}}));
  // Written after System has left the configuration, so it must not appear in the final check.
  env_.Write("System", "s2");
  env_.Write("Setup", "u1");
  env_.Write("Application", "a3");
  ASSERT_TRUE(WaitFor([&] {
    env_.Drain();
    return TextsOf("Application").size() >= 3 && !TextsOf("Setup").empty();
  }));
  // Stopped before the comparison, so that no monitor adds events while the lists are checked.
  StopCollector();
  EXPECT_EQ(TextsOf("Application"), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(TextsOf("System"), std::vector<std::string>{"s1"});
  EXPECT_EQ(TextsOf("Setup"), std::vector<std::string>{"u1"});
}

// Configurations that are partly or wholly unusable leave a log message and must not keep the
// remaining sections from being read.
TEST_F(WinLogCollectorTest, SectionsAndChannelsThatCannotBeRead) {
  Start("[server]\nproto = syslog\n");
  EXPECT_EQ(Logged("Cannot find section <winlog> in the configuration. The Win Log collector will stay dormant."), 1u);
  EXPECT_TRUE(collector_->GetMonitorGroups().empty());
  StopCollector();

  env_.store->AddChannel("Quiet", false, std::nullopt);
  // Five sections, each with its own outcome: unknown channel, disabled channel, no channel key,
  // section switched off, and one that works.
  Start(Section("missing", "NoSuchChannel") + Section("quiet", "Quiet") + "[winlog|nokey]\nenabled = yes\n" +
        Section("off", "System", "enabled = no\n") + Section("app", "Application"));
  EXPECT_EQ(Logged("Could not subscribe to windows events channel <NoSuchChannel>. Error Code: 15007. "
                   "The specified channel could not be found."),
            1u);
  EXPECT_EQ(Logged("Channel <Quiet> is disabled. Will not collect until enabled channel and restarted."), 1u);
  EXPECT_EQ(Logged("'channel' key is unspecified or empty in section [winlog|nokey]. Nothing will be logged for "
                   "this section."),
            1u);
  // The disabled channel is subscribed anyway; the missing one and the disabled section are not.
  EXPECT_EQ(collector_->GetMonitorGroups(), (std::vector<std::vector<std::wstring>>{{L"Application", L"Quiet"}}));
  env_.Write("System", "not configured");
  env_.Write("Application", "read");
  ASSERT_TRUE(env_.WaitForEvents(1));
  // The subscription made while the channel was disabled starts to deliver once the channel is
  // enabled, without a new start of the collector.
  env_.store->SetChannelEnabled("Quiet", true);
  env_.Write("Quiet", "enabled later");
  ASSERT_TRUE(env_.WaitForEvents(2));
  StopCollector();
  EXPECT_EQ(env_.Texts(), (std::vector<std::string>{"read", "enabled later"}));
}

// The first half lets the renewal succeed, the second makes it fail. In both, no record may be
// lost, since the stored position outlives the subscription.
TEST_F(WinLogCollectorTest, AnInvalidSubscriptionIsRenewedFromTheStoredPosition) {
  Start(Section("app", "Application"));
  env_.Write("Application", "a1");
  ASSERT_TRUE(env_.WaitForEvents(1));
  // The scripted error waits for the next read, which the record written below sets off.
  env_.api->Script(Op::Next, {kEvtErrorSubscriptionInvalid});
  env_.Write("Application", "a2");
  ASSERT_TRUE(env_.WaitForEvents(2));
  EXPECT_EQ(Logged("EvtNext failed on channel <Application>. Error Code: 570."), 1u);

  // The renewal fails: the channel is left unread, never read through an empty subscription.
  const size_t reads = env_.api->Calls(Op::Next);
  env_.api->Script(Op::Next, {kEvtErrorSubscriptionInvalid});
  // The first error makes the collector subscribe again and this one makes that attempt fail, so
  // both must be in place before "a3" wakes the monitor.
  env_.api->Script(Op::Subscribe, {kEvtErrorChannelNotFound});
  env_.Write("Application", "a3");
  ASSERT_TRUE(WaitFor([&] { return Logged("Could not subscribe to windows events channel <Application>.") == 1; }));
  // Waits for something that must not happen: a second read within 300 ms would mean that the dead
  // subscription is still in use.
  EXPECT_FALSE(WaitFor([&] { return env_.api->Calls(Op::Next) - reads > 1; }, 300ms));
  EXPECT_EQ(Logged("Channel <Application> could not subscribe again"), 1u);
  env_.Write("Application", "a4");
  // The next reconfiguration subscribes it again after the stored position.
  Apply(Section("app", "Application"));
  // Four in total: "a3" and "a4" were written while the channel was unread and now follow from the
  // stored position.
  ASSERT_TRUE(env_.WaitForEvents(4));
  StopCollector();
  EXPECT_EQ(env_.Texts(), (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
}

// Each refused read halves the batch, from 32 down to 1. One error gives a single warning and the
// read goes on with 16; six errors use up every size, and the call gives up. The second case
// starts at 32 again, so the smaller size does not last.
TEST_F(WinLogCollectorTest, BatchTooLargeHalvesTheBatchDownToOne) {
  struct Case {
    std::vector<uint32_t> errors;
    std::vector<std::string> sizes;
  };
  const Case cases[] = {
      {{kEvtErrorInvalidBound}, {"32"}},
      {std::vector<uint32_t>(6, kEvtErrorInvalidBound), {"32", "16", "8", "4", "2", "1"}},
  };
  Start(Section("app", "Application"));
  size_t written = 0;
  for (const Case& c : cases) {
    // Earlier warnings would otherwise count towards this case.
    log_.Clear();
    env_.api->Script(Op::Next, c.errors);
    for (int i = 0; i < 5; ++i) env_.Write("Application", "r" + std::to_string(written++));
    // Records left by a call that gave up are read with the next record's signal.
    ASSERT_TRUE(WaitFor([&] { return Logged("Batch size = ") == c.sizes.size(); }));
    env_.Write("Application", "r" + std::to_string(written++));
    // written runs on over both cases, as do the collected events, so this waits for the total.
    ASSERT_TRUE(env_.WaitForEvents(written));
    std::vector<std::string> sizes;
    for (const std::string& line : log_.Matching("Batch size = ")) {
      EXPECT_EQ(line.rfind("warng EvtNext failed on channel <Application>. Error Code: 1734.", 0), 0u) << line;
      // The size is the last word of the warning.
      sizes.push_back(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(sizes, c.sizes);
  }
  StopCollector();
  std::vector<std::string> expected;
  for (size_t i = 0; i < written; ++i) expected.push_back("r" + std::to_string(i));
  EXPECT_EQ(env_.Texts(), expected);
}

// While the gate is raised no record may enter the queue, but the collector must still stop, and
// what it held back must arrive in the next run.
TEST_F(WinLogCollectorTest, ARaisedGateHoldsCollectionAndStopStillEndsAtOnce) {
  // The suspension message the test waits for is looked for at this debug level; TearDown sets it
  // back.
  Logger::DebugLevel = 1;
  Start(Section("app", "Application"));
  env_.Write("Application", "first");
  ASSERT_TRUE(env_.WaitForEvents(1));
  StopCollector();
  // Raised before the start: the monitor sees it before its first wait.
  env_.gate.Throttle();
  Start(Section("app", "Application"));
  ASSERT_TRUE(
      WaitFor([&] { return Logged("Collection of new events from WinLog is suspended because of throttling.") == 1; }));
  env_.Write("Application", "held");
  // Not drained here: removing delivered events lets the queue lower the gate.
  EXPECT_FALSE(WaitFor([&] { return env_.queue->HasEvents(); }, 500ms));
  // The gate is still raised during the stop, so a stop that waited for it would not return. The
  // bound is wide to allow for slow machines.
  const auto begin = std::chrono::steady_clock::now();
  StopCollector();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2min) << "the stop does not wait for the gate";
  // Nothing held back is lost: the next run reads it from the stored position.
  env_.gate.Release();
  Start(Section("app", "Application"));
  ASSERT_TRUE(env_.WaitForEvents(2));
  EXPECT_EQ(env_.Texts(), (std::vector<std::string>{"first", "held"}));
}

// Rows are kept by channel, whatever the case, and not by section: the row of section "old" stays
// because "SETUP" matches the configured "Setup". System goes because its only section is
// disabled, Gone because nothing names it. Rows of another collector are left alone, even with no
// winlog section at all.
TEST(WinLogCollectorBookmarks, CleanupKeepsTheRowsOfConfiguredChannels) {
  struct Case {
    const char* what;
    std::string ini;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"channels of enabled sections, whatever their case",
       Section("a", "application") + Section("s", "Setup") + Section("off", "System", "enabled = no\n"),
       {"filelog|web|/x", "winlog||Application", "winlog|old|SETUP"}},
      {"no winlog section", "[server]\nproto = syslog\n", {"filelog|web|/x"}},
  };
  for (const Case& c : cases) {
    wltest::WinLogEnv env;
    {
      DbStorage::ScopedLock lock(*env.storage);
      for (const Bookmark& b : {Bookmark("winlog", "", "Application", "1"), Bookmark("winlog", "", "System", "2"),
                                Bookmark("winlog", "old", "SETUP", "3"), Bookmark("winlog", "", "Gone", "4"),
                                Bookmark("filelog", "web", "/x", "5")})
        env.storage->StoreBookmark(b, b);
    }
    // Never started: the cleanup works from the configuration and the storage alone.
    WinLogCollector collector(env.api);
    collector.CleanupBookmarks(wltest::MakeConfig(c.ini), *env.storage);
    std::vector<std::string> kept;
    // Serves here only to visit the rows that are left and copy their keys; the answer false keeps
    // each of them.
    env.storage->CleanupBookmarks([&kept](const Bookmark& b) {
      kept.push_back(b.collectorid + "|" + b.sectionid + "|" + b.sourceid);
      return false;
    });
    std::vector<std::string> expected = c.kept;
    // Both lists are sorted, so the order in which the storage visits its rows does not matter.
    std::sort(kept.begin(), kept.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected) << c.what;
  }
}

// An old row belongs to a channel and is copied to each section that names it, disabled ones too.
// The name is compared with its case, so section "three", which says "system", gets no row.
// Section "none" has no old row to take, and the row of the other collector is passed over.
TEST(WinLogCollectorBookmarks, Version4RowsBecomeOneRowPerSection) {
  wltest::WinLogEnv env;
  const std::list<Ver4Bookmark> old = {
      {L"FLogCollector_web", L"/x", L"1"},
      {L"WinLogCollector", L"Application", L"<A>"},
      {L"WinLogCollector", L"System", L"<S>"},
  };
  const std::string ini = Section("one", "System") + Section("two", "System", "enabled = no\n") +
                          Section("three", "system") + Section("app", "Application") + Section("none", "Setup");
  std::list<Bookmark> converted;
  WinLogCollector collector(env.api);
  collector.UpdateBookmarksFromVer4(wltest::MakeConfig(ini), old, converted);
  const std::list<Bookmark> expected = {Bookmark("winlog", "one", "System", "<S>"),
                                        Bookmark("winlog", "two", "System", "<S>"),
                                        Bookmark("winlog", "app", "Application", "<A>")};
  // Lists compare in order, so this also fixes the order of the result: the sections as
  // configured, not the old rows.
  EXPECT_EQ(converted, expected);
  // Emptied first, so that the check below shows that a configuration without winlog sections adds
  // nothing.
  converted.clear();
  collector.UpdateBookmarksFromVer4(wltest::MakeConfig("[server]\nproto = syslog\n"), old, converted);
  EXPECT_TRUE(converted.empty());
}
