/*
 * Takes records from an event-log store through the rendering context and checks each property in
 * raw and formatted form, as far as a finished syslog line. A test writes records into the store
 * of a WinLogEnv, gets their handles back from a RecordReader and passes one handle at a time to
 * RenderEvent. GetProperty then answers for the record rendered last, so RenderEvent has to come
 * first. The environment's API counts calls and can return scripted errors, which is how the tests
 * see buffer retries, failed renders and cache hits. The publisher cache is also tested on its
 * own, without a rendered record.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <string>
#include <vector>

#include "common/core/SyslogRecord.h"
#include "common/utils/Utf8.h"
#include "eventlog/WaitObject.h"
#include "tests/winlog/WinLogTestUtil.h"
#include "winlog/WinEvtRenderContext.h"
#include "winlog/WinLogCollector.h"
#include "winlog/WinLogEvent.h"
#include "winlog/WinLogSession.h"

using namespace tqagent;

namespace {

// Reads a channel of the store from its oldest record; the handles stay open until the end.
class RecordReader {
 public:
  // Starting at the oldest record matters because the tests write their records before they
  // subscribe. The signal object is only handed over; nothing here waits on it, since Next is
  // called directly.
  RecordReader(EventLogApi& api, const std::wstring& channel) : api_(api) {
    EXPECT_EQ(api_.Subscribe(signal_, channel, L"*", 0, kEvtSubscribeStartAtOldestRecord, &subscription_), kEvtOk);
  }
  // Runs while the environment is still alive, because each test declares the reader after it.
  // Records are closed before the subscription they came from.
  ~RecordReader() {
    for (EvtHandle h : records_) api_.Close(h);
    api_.Close(subscription_);
  }
  // Asks for up to count handles and shrinks the result to the number delivered, so callers check
  // the size before they index. The reader remembers the handles and closes them itself; callers
  // must not.
  std::vector<EvtHandle> Next(uint32_t count) {
    std::vector<EvtHandle> out(count);
    uint32_t n = 0;
    EXPECT_EQ(api_.Next(subscription_, count, out.data(), 0, &n), kEvtOk);
    out.resize(n);
    records_.insert(records_.end(), out.begin(), out.end());
    return out;
  }

 private:
  EventLogApi& api_;
  WaitObject signal_{false};
  EvtHandle subscription_ = 0;
  std::vector<EvtHandle> records_;
};

// A text that does not parse fails the test but does not stop it.
uint64_t IsoFileTime(const std::string& text) {
  uint64_t ft = 0;
  EXPECT_TRUE(ParseIsoFileTime(text, &ft)) << text;
  return ft;
}

// A publisher with a message template and names of its own, and one record of it in "Security".
void WriteRegisteredRecord(EventLogStore& store) {
  EventLogPublisher p;
  p.name = "TqDemo";
  p.messages = {{4624, "User %1 logged on from %2."}};
  p.tasks = {{3, "Logon"}};
  p.opcodes = {{10, "Connect"}};
  // The key is a bit number, not a mask: 0 names the bit 1ull that the record below sets.
  p.keywords = {{0, "Remote"}};
  store.AddPublisher(p);
  EventLogRecord r;
  r.channel = "Security";
  r.provider = "TqDemo";
  r.eventSource = "Security-Auditing";
  r.eventId = 4624;
  // The publisher has no level names, yet the formatted level is expected to read "Error", so that
  // name has to come from elsewhere.
  r.level = 2;
  r.task = 3;
  r.opcode = 10;
  r.keywords = 1ull | kEvtKeywordAuditFailure | kEvtKeywordClassic;
  // Seven decimals are units of 100 ns. The expected time ends in .123456, so the last digit is
  // dropped, not rounded.
  r.timeCreated = IsoFileTime("2024-05-06T07:08:09.1234567Z");
  r.computer = "web-01";
  r.userSid = "S-1-5-18";
  for (const char* text : {"alice", "10.0.0.5"}) {
    EventLogItem item;
    item.text = text;
    r.items.push_back(item);
  }
  store.Write(r);
}

// The type name is part of the text, so integer 2 and string "2" compare as different, and an
// absent value differs from an empty string.
std::string Show(const Value& v) { return v.IsEmpty() ? "<empty>" : std::string(v.GetTypeName()) + ":" + v.ToString(); }

}  // namespace

// Two opposite records show both the names and the fallbacks. Without a template the formatted
// message is the raw data, and a task without a name keeps its number. Opcode 0 and the audit
// keyword still get the names "Info" and "Audit Success", which therefore do not depend on a
// registered publisher.
TEST(WinEvtRenderContext, PropertiesRawAndFormatted) {
  wltest::WinLogEnv env;
  WriteRegisteredRecord(*env.store);
  EventLogRecord plain;  // a publisher that is not registered, without source name or names of its own
  plain.channel = "Security";
  plain.provider = "Unregistered";
  plain.level = 0;
  plain.keywords = kEvtKeywordAuditSuccess;
  plain.timeCreated = IsoFileTime("2024-05-06T07:08:10Z");
  plain.computer = "web-02";
  EventLogItem item;
  item.text = "raw data";
  plain.items.push_back(item);
  env.store->Write(plain);

  RecordReader reader(*env.api, L"Security");
  const std::vector<EvtHandle> records = reader.Next(2);
  ASSERT_EQ(records.size(), 2u);
  WinEvtRenderContext context(*env.api);
  ASSERT_TRUE(context.IsValid());

  // The raw keywords come out as a signed 64-bit integer, so the expected text is built with the
  // same cast.
  const std::string keywords =
      std::to_string(static_cast<int64_t>(1ull | kEvtKeywordAuditFailure | kEvtKeywordClassic));
  // Per record: index, raw, formatted.
  const std::vector<std::vector<std::pair<std::string, std::string>>> expected = {
      {{"string:TqDemo", "string:TqDemo"},
       {"string:Security-Auditing", "string:Security-Auditing"},
       {"integer:4624", "integer:4624"},
       {"unsigned:1", "unsigned:1"},
       {"time:2024-05-06T07:08:09.123456Z", "time:2024-05-06T07:08:09.123456Z"},
       {"string:web-01", "string:web-01"},
       {"string:Security", "string:Security"},
       {"string:NT AUTHORITY\\SYSTEM", "string:NT AUTHORITY\\SYSTEM"},
       {"integer:2", "string:Error"},
       {"integer:3", "string:Logon"},
       {"integer:10", "string:Connect"},
       {"integer:" + keywords, "string:Classic,Audit Failure,Remote"},
       {"string:alice\n10.0.0.5", "string:User alice logged on from 10.0.0.5."}},
      {{"string:Unregistered", "string:Unregistered"},
       {"<empty>", "<empty>"},
       {"integer:0", "integer:0"},
       {"unsigned:2", "unsigned:2"},
       {"time:2024-05-06T07:08:10Z", "time:2024-05-06T07:08:10Z"},
       {"string:web-02", "string:web-02"},
       {"string:Security", "string:Security"},
       {"<empty>", "<empty>"},
       {"integer:0", "integer:0"},  // level 0 has no name: the raw number stands in
       {"integer:0", "integer:0"},
       {"integer:0", "string:Info"},
       {"integer:" + std::to_string(static_cast<int64_t>(kEvtKeywordAuditSuccess)), "string:Audit Success"},
       {"string:raw data", "string:raw data"}},
  };
  // Records arrive in the order written, which is what ties expected[r] to records[r]. Each row
  // needs kWinEvtPropertyCount pairs, because the index is not checked.
  for (size_t r = 0; r < records.size(); ++r) {
    ASSERT_TRUE(context.RenderEvent(records[r]));
    for (int32_t i = 0; i < kWinEvtPropertyCount; ++i) {
      EXPECT_EQ(Show(context.GetProperty(i, false)), expected[r][i].first)
          << "record " << r << " raw " << WinEvtPropertyTable[i].fieldName;
      EXPECT_EQ(Show(context.GetProperty(i, true)), expected[r][i].second)
          << "record " << r << " formatted " << WinEvtPropertyTable[i].fieldName;
    }
    // The nearest indexes outside the valid 0 to 12 must give an empty value, not a read past the
    // table.
    for (int32_t outside : {-1, 13}) {
      EXPECT_TRUE(context.GetProperty(outside, false).IsEmpty());
      EXPECT_TRUE(context.GetProperty(outside, true).IsEmpty());
    }
  }
}

// The 5,000-character payload does not fit the first message buffer, so formatting it takes two
// calls: one that fails for size and one that succeeds. The small message after it adds a single
// call, making three.
TEST(WinEvtRenderContext, BuffersGrowForLargeRecordsAndMessages) {
  wltest::WinLogEnv env;
  EventLogPublisher p;
  p.name = "Big";
  p.messages = {{1, "Payload: %1"}};
  env.store->AddPublisher(p);
  const std::string payload(5000, 'x');
  wltest::Record r;
  r.channel = "Application";
  r.provider = "Big";
  r.eventId = 1;
  r.text = payload;
  env.Write(r);
  r.text = "small";
  env.Write(r);
  RecordReader reader(*env.api, L"Application");
  const std::vector<EvtHandle> records = reader.Next(2);
  ASSERT_EQ(records.size(), 2u);
  WinEvtRenderContext context(*env.api);
  // Counted from here, so the checks see only the calls made for these two records.
  const size_t formats = env.api->Calls(tqtest::ScriptedEventLogApi::Op::FormatMessage);
  ASSERT_TRUE(context.RenderEvent(records[0]));
  EXPECT_EQ(context.GetProperty(12, true).ToString(), "Payload: " + payload);
  // Reading the raw form must not format anything: the count checked next is still 2 after both
  // reads.
  EXPECT_EQ(context.GetProperty(12, false).ToString(), payload);
  EXPECT_EQ(env.api->Calls(tqtest::ScriptedEventLogApi::Op::FormatMessage) - formats, 2u) << "one retry with a larger buffer";
  // The grown buffer stays: the next message needs no retry.
  ASSERT_TRUE(context.RenderEvent(records[1]));
  EXPECT_EQ(context.GetProperty(12, true).ToString(), "Payload: small");
  EXPECT_EQ(env.api->Calls(tqtest::ScriptedEventLogApi::Op::FormatMessage) - formats, 3u);
}

// Scripted errors are used up one per Render call, after which calls reach the store again. The
// same record is rendered three times, so the last success also shows that a failed render leaves
// the context usable.
TEST(WinEvtRenderContext, RenderFailuresAndUnsupportedValues) {
  wltest::WinLogEnv env;
  EventLogRecord r;
  r.channel = "Application";
  r.provider = "Bin";
  EventLogItem blob;
  blob.type = kEvtVarTypeBinary;
  blob.bytes = {1, 2, 3};
  r.items.push_back(blob);
  env.store->Write(r);
  RecordReader reader(*env.api, L"Application");
  const std::vector<EvtHandle> records = reader.Next(1);
  ASSERT_EQ(records.size(), 1u);
  WinEvtRenderContext context(*env.api);
  // Too small twice: the record is given up.
  env.api->Script(tqtest::ScriptedEventLogApi::Op::Render, {kEvtErrorInsufficientBuffer, kEvtErrorInsufficientBuffer});
  EXPECT_FALSE(context.RenderEvent(records[0]));
  env.api->Script(tqtest::ScriptedEventLogApi::Op::Render, {kEvtErrorInvalidHandle});
  // One scripted error is enough here. If this error were retried, the second call would reach the
  // store and succeed.
  EXPECT_FALSE(context.RenderEvent(records[0]));
  ASSERT_TRUE(context.RenderEvent(records[0]));
  // A binary value has no field form: the property reads as absent.
  EXPECT_TRUE(context.GetProperty(12, false).IsEmpty());
  EXPECT_TRUE(context.GetProperty(12, true).IsEmpty());
  // The binary item costs only its own property; the others of the same record stay readable.
  EXPECT_EQ(context.GetProperty(0, false), Value("Bin"));
}

// Follows the cache past its limit by counting how often publisher metadata is opened: a hit
// leaves the count alone, a miss adds one.
TEST(PublisherMetadataCache, KeepsTheMostRecent128) {
  wltest::WinLogEnv env;
  // One publisher more than the cache holds, so that the last one forces an eviction.
  for (int i = 0; i < 129; ++i) {
    EventLogPublisher p;
    p.name = "Pub" + std::to_string(i);
    env.store->AddPublisher(p);
  }
  using Op = tqtest::ScriptedEventLogApi::Op;
  PublisherMetadataCache cache(*env.api);
  std::vector<EvtHandle> handles;
  for (int i = 0; i < 128; ++i) handles.push_back(cache.Get(L"Pub" + std::to_wstring(i)));
  EXPECT_EQ(env.api->Calls(Op::OpenPublisherMetadata), 128u);
  // A lookup must also renew the entry's age. If age went by insertion alone, Pub0 would be
  // evicted below instead of Pub1.
  EXPECT_EQ(cache.Get(L"Pub0"), handles[0]);  // now the most recent; Pub1 is the oldest
  EXPECT_EQ(env.api->Calls(Op::OpenPublisherMetadata), 128u);
  EXPECT_NE(cache.Get(L"Pub128"), 0u);
  EXPECT_EQ(env.api->Calls(Op::OpenPublisherMetadata), 129u);
  // Pub1 was evicted and its handle closed; Pub0 stayed.
  EXPECT_EQ(env.api->Close(handles[1]), kEvtErrorInvalidHandle);
  EXPECT_EQ(cache.Get(L"Pub0"), handles[0]);
  // Pub1 has to be opened again and gets a different handle, which raises the count from 129 to
  // 130.
  EXPECT_NE(cache.Get(L"Pub1"), handles[1]);
  EXPECT_EQ(env.api->Calls(Op::OpenPublisherMetadata), 130u);
  // A publisher that is not registered is cached as absent: one attempt only.
  EXPECT_EQ(cache.Get(L"Nobody"), 0u);
  EXPECT_EQ(cache.Get(L"Nobody"), 0u);
  EXPECT_EQ(env.api->Calls(Op::OpenPublisherMetadata), 131u);
}

// Joins the whole chain: stored record, rendered properties, event, syslog record, text line.
TEST(WinLogEvent, SyslogLineOfAFullyRenderedRecord) {
  wltest::WinLogEnv env;
  WriteRegisteredRecord(*env.store);
  RecordReader reader(*env.api, L"Security");
  const std::vector<EvtHandle> records = reader.Next(1);
  ASSERT_EQ(records.size(), 1u);
  WinEvtRenderContext context(*env.api);
  ASSERT_TRUE(context.RenderEvent(records[0]));

  WinLogCollector collector(env.api);  // its factory knows the record's properties
  const Config config = wltest::MakeConfig(wltest::Section("sec", "Security"));
  WinLogSession session(L"sec", collector.CreateAssembler(config.GetTree().get_child(L"winlog.sec"), L"winlog|sec"));
  // The session fetches properties by index and by raw or formatted form through this function, so
  // the context must still hold the record when the event is created.
  const Event::Ptr event = session.CreateEvent([&](int32_t i, bool f) { return context.GetProperty(i, f); });
  ASSERT_TRUE(event);
  EXPECT_EQ(event->GetTypeId(), kWinLogEventType);

  SyslogRecord record;
  event->ConvertToSyslogMsg(record);
  std::string line;
  WriteSyslogRecord(line, record);
  // The priority 35 is facility 4 times 8 plus severity 3, from the channel "Security" and the
  // level Error. The backslash in the user name is escaped inside the quoted parameter, hence four
  // in the source for two in the line. The byte order mark stands directly before the message
  // text.
  EXPECT_EQ(line,
            "<35>1 2024-05-06T07:08:09.123456Z web-01 TqDemo - 4624 [tqagent@4259 eventrecordid=\"1\" "
            "eventsourcename=\"Security-Auditing\" keywords=\"Classic,Audit Failure,Remote\" opcode=\"Connect\" "
            "task=\"Logon\" userid=\"NT AUTHORITY\\\\SYSTEM\"] \xEF\xBB\xBFUser alice logged on from 10.0.0.5.\n");
}
