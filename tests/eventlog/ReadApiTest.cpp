/*
 * Checks the event-reading interface against real stores in temporary folders: bookmarks,
 * subscriptions, rendering, message formatting and channel settings. The subscription tests write
 * records through a StoreFixture and read them through a Subscriber, which opens the same folder
 * on its own and turns a batch into a list of record ids. Errors of a read come back in that list
 * as one negative number, so a single comparison covers records and refusals alike. Handles are
 * closed explicitly, and a subscription that has gone invalid must be closed and made again before
 * reading goes on.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/eventlog/EventLogTestUtil.h"
#include "tests/support/ScriptedEventLogApi.h"

using namespace tqagent;
using evttest::StoreFixture;

namespace {

// One reader with its own api, wake-up signal and subscription. It keeps the last event it read
// open, because UpdateBookmark and the render and format calls of the tests need a live event
// handle after Next has returned.
struct Subscriber {
  explicit Subscriber(const std::string& dir, EventLogApiOptions options = EventLogApiOptions())
      : api(OpenEventLogApi(dir, options)) {}

  // Record ids of the next batch; the error of Next otherwise (as a negative number).
  std::vector<int64_t> Next(uint32_t count = 32) {
    std::vector<EvtHandle> events(count);
    uint32_t n = 0;
    // The vector's size and count must agree, since the call fills up to count handles. With no
    // records left the result is the single element kNoMore, not an empty list.
    const uint32_t rc = api->Next(sub, count, events.data(), 0, &n);
    if (rc) return {-static_cast<int64_t>(rc)};
    std::vector<int64_t> ids;
    std::vector<uint8_t> buf;
    for (uint32_t i = 0; i < n; ++i) {
      const EvtVariant* v = evttest::RenderValues(*api, events[i], {L"Event/System/EventRecordID"}, buf);
      ids.push_back(v ? static_cast<int64_t>(v->UInt64Val) : -1);
      // Closing the previous event before taking over the next leaves just the final one of the
      // batch open, and it is closed in turn by the next successful read.
      if (lastEvent) api->Close(lastEvent);
      lastEvent = events[i];
    }
    return ids;
  }

  uint32_t Subscribe(const std::wstring& channel, uint32_t flags, const wchar_t* bookmarkXml = nullptr) {
    // Handle 0 stands for no bookmark. The bookmark can be closed straight after subscribing: the
    // subscription goes on from its position without it.
    EvtHandle bm = 0;
    if (bookmarkXml) {
      EXPECT_EQ(api->CreateBookmark(bookmarkXml, &bm), 0u);
    }
    const uint32_t rc = api->Subscribe(signal, channel, L"*", bm, flags, &sub);
    if (bm) api->Close(bm);
    return rc;
  }

  std::unique_ptr<EventLogApi> api;
  WaitObject signal{false};
  EvtHandle sub = 0;
  EvtHandle lastEvent = 0;
};

using Ids = std::vector<int64_t>;
// Negated codes cannot be mistaken for record ids, which start at 1 in these stores. The -1 that
// Next uses for a failed rendering is distinct from both constants.
const int64_t kNoMore = -static_cast<int64_t>(kEvtErrorNoMoreItems);
const int64_t kStale = -static_cast<int64_t>(kEvtErrorSubscriptionInvalid);

}  // namespace

TEST(EventLogBookmark, RoundTripAndTolerantParsing) {
  StoreFixture f;
  auto api = OpenEventLogApi(f.dir);
  const std::wstring canonical =
      L"<BookmarkList>\r\n  <Bookmark Channel='Application' RecordId='5' IsCurrent='true'/>\r\n</BookmarkList>";
  // The same bookmark in different spellings: attribute order, quote style, an XML declaration, a
  // comment, extra blanks and a separate end tag. Each must render back to the one canonical text,
  // with single quotes and CR LF line ends.
  const wchar_t* accepted[] = {
      canonical.c_str(),
      L"<?xml version=\"1.0\"?>\n<BookmarkList>\n<Bookmark RecordId=\"5\" IsCurrent=\"true\" Channel=\"Application\">"
      L"</Bookmark>\n</BookmarkList>\n",
      L"  <BookmarkList><!-- saved --><Bookmark  Channel = 'Application'  RecordId='5' IsCurrent='true' />"
      L"</BookmarkList >",
  };
  for (const wchar_t* xml : accepted) {
    EvtHandle bm = 0;
    ASSERT_EQ(api->CreateBookmark(xml, &bm), 0u) << xml;
    EXPECT_EQ(evttest::RenderText(*api, bm, kEvtRenderBookmark), canonical);
    api->Close(bm);
  }
  // In order: no list element, a negative id, no id, no channel, an unclosed list, an unknown
  // child, text after the end, and no XML at all.
  const wchar_t* malformed[] = {
      L"<Bookmark Channel='Application' RecordId='5'/>",
      L"<BookmarkList><Bookmark Channel='Application' RecordId='-5'/></BookmarkList>",
      L"<BookmarkList><Bookmark Channel='Application'/></BookmarkList>",
      L"<BookmarkList><Bookmark RecordId='5'/></BookmarkList>",
      L"<BookmarkList><Bookmark Channel='A' RecordId='5'/>",
      L"<BookmarkList><Other/></BookmarkList>",
      L"<BookmarkList></BookmarkList>trailing",
      L"garbage",
  };
  for (const wchar_t* xml : malformed) {
    // Starts at a nonzero value so the check below proves that a failed call sets the handle to 0
    // instead of leaving it alone.
    EvtHandle bm = 1;
    EXPECT_EQ(api->CreateBookmark(xml, &bm), kEvtErrorMalformedXml) << xml;
    EXPECT_EQ(bm, 0u);
  }
  // Null XML is no error: it makes a bookmark with no entries, which can be filled later from an
  // event.
  EvtHandle empty = 0;
  ASSERT_EQ(api->CreateBookmark(nullptr, &empty), 0u);
  EXPECT_EQ(evttest::RenderText(*api, empty, kEvtRenderBookmark), L"<BookmarkList>\r\n</BookmarkList>");
}

TEST(EventLogBookmark, SubscriptionStartsAfterBookmarkedRecord) {
  StoreFixture f;
  // Record ids count separately for each channel: these are 1 to 4 in Application, the next line
  // writes 1 in System, and the later Application record becomes 5.
  for (int i = 0; i < 4; ++i) f.Write("Application", "a");
  f.Write("System", "s");

  Subscriber after(f.dir);
  // The bookmark spells the channel in lower case and still matches. Starting after id 2 leaves
  // records 3 and 4.
  ASSERT_EQ(after.Subscribe(L"Application", kEvtSubscribeStartAfterBookmark,
                            L"<BookmarkList><Bookmark Channel='application' RecordId='2'/></BookmarkList>"),
            0u);
  EXPECT_TRUE(after.signal.IsSet());  // records are waiting
  EXPECT_EQ(after.Next(), (Ids{3, 4}));
  EXPECT_EQ(after.Next(), (Ids{kNoMore}));

  // The bookmark follows the records read and renders in the system's form.
  EvtHandle bm = 0;
  ASSERT_EQ(after.api->CreateBookmark(L"<BookmarkList><Bookmark Channel='System' RecordId='1' IsCurrent='true'/>"
                                      L"</BookmarkList>",
                                      &bm),
            0u);
  // The event comes from a channel the bookmark does not list yet, so an entry is added and
  // IsCurrent moves to it, while the System entry keeps its position.
  ASSERT_EQ(after.api->UpdateBookmark(bm, after.lastEvent), 0u);
  EXPECT_EQ(evttest::RenderText(*after.api, bm, kEvtRenderBookmark),
            L"<BookmarkList>\r\n  <Bookmark Channel='System' RecordId='1'/>\r\n"
            L"  <Bookmark Channel='Application' RecordId='4' IsCurrent='true'/>\r\n</BookmarkList>");

  // Another channel's bookmark: only future records.
  Subscriber foreign(f.dir);
  ASSERT_EQ(foreign.Subscribe(L"Application", kEvtSubscribeStartAfterBookmark,
                              L"<BookmarkList><Bookmark Channel='System' RecordId='1'/></BookmarkList>"),
            0u);
  // A position in System says nothing about Application, so the four records already there are not
  // delivered.
  EXPECT_EQ(foreign.Next(), (Ids{kNoMore}));
  f.Write("Application", "new");
  EXPECT_EQ(foreign.Next(), (Ids{5}));

  // Past the channel's last record (a bookmark of a replaced store): everything here is new.
  Subscriber past(f.dir);
  ASSERT_EQ(past.Subscribe(L"Application", kEvtSubscribeStartAfterBookmark,
                           L"<BookmarkList><Bookmark Channel='Application' RecordId='99'/></BookmarkList>"),
            0u);
  // Id 99 lies beyond the last record, 5, so reading starts from the oldest. The two reads also
  // show that a batch is cut at the count asked for and the next one goes on from there.
  EXPECT_EQ(past.Next(2), (Ids{1, 2}));
  EXPECT_EQ(past.Next(8), (Ids{3, 4, 5}));
}

TEST(EventLogSubscription, FutureRecordsAndErrors) {
  StoreFixture f;
  f.Write("Application", "old");
  Subscriber s(f.dir);
  EvtHandle h = 0;
  // Four ways a subscription is refused, each with its own code: an unknown channel, a query with
  // a filter, a flags value of 9, and a start after a bookmark without a bookmark handle.
  EXPECT_EQ(s.api->Subscribe(s.signal, L"NoSuch", L"*", 0, kEvtSubscribeToFutureEvents, &h), kEvtErrorChannelNotFound);
  EXPECT_EQ(s.api->Subscribe(s.signal, L"Application", L"*[System[Level=2]]", 0, 1, &h), kEvtErrorInvalidQuery);
  EXPECT_EQ(s.api->Subscribe(s.signal, L"Application", L"*", 0, 9, &h), kEvtErrorInvalidParameter);
  EXPECT_EQ(s.api->Subscribe(s.signal, L"Application", L"*", 0, kEvtSubscribeStartAfterBookmark, &h),
            kEvtErrorInvalidHandle);

  ASSERT_EQ(s.Subscribe(L"Application", kEvtSubscribeToFutureEvents), 0u);
  // The record written before subscribing does not count as waiting, so the signal stays unset and
  // the first read finds nothing.
  EXPECT_FALSE(s.signal.IsSet());
  EXPECT_EQ(s.Next(), (Ids{kNoMore}));
  f.Write("Application", "new");
  // The result is the index of the object that was set, here the only one, and not a success code.
  EXPECT_EQ(WaitForAnyObject({&s.signal}, 5000), 0);
  EXPECT_EQ(s.Next(), (Ids{2}));
  EvtHandle events[1];
  uint32_t n = 0;
  // A batch size of 0 is refused even on a valid subscription, so it cannot be used to probe one.
  EXPECT_EQ(s.api->Next(s.sub, 0, events, 0, &n), kEvtErrorInvalidParameter);

  // A closed or never-issued handle answers "invalid handle" everywhere.
  ASSERT_EQ(s.api->Close(s.sub), 0u);
  EXPECT_EQ(s.api->Next(s.sub, 1, events, 0, &n), kEvtErrorInvalidHandle);
  EXPECT_EQ(s.api->Next(0, 1, events, 0, &n), kEvtErrorInvalidHandle);
  EXPECT_EQ(s.api->Next(0xdeadbeef, 1, events, 0, &n), kEvtErrorInvalidHandle);
  EXPECT_EQ(s.api->Close(s.sub), kEvtErrorInvalidHandle);
  EXPECT_EQ(s.api->UpdateBookmark(0, s.lastEvent), kEvtErrorInvalidHandle);
  uint32_t used = 0;
  EXPECT_EQ(s.api->Render(0, s.sub, kEvtRenderEventXml, 0, nullptr, &used, nullptr), kEvtErrorInvalidHandle);
}

TEST(EventLogSubscription, ToolInAnotherProcessWakesSubscriber) {
  StoreFixture f;
  EventLogApiOptions options;
  options.recheckPeriod = std::chrono::minutes(10);  // only the change notice can wake it in time
  Subscriber s(f.dir, options);
  ASSERT_EQ(s.Subscribe(L"Application", kEvtSubscribeToFutureEvents), 0u);
  EXPECT_EQ(s.Next(), (Ids{kNoMore}));
  // Reading to the end has left the signal unset. Without this check, a signal still set from
  // subscribing could pass for the wake-up by the tool.
  EXPECT_EQ(WaitForAnyObject({&s.signal}, 0), kWaitTimeout);
  // RunTool returns after the child has exited, so the record is already written when the wait
  // below begins.
  ASSERT_EQ(evttest::RunTool(
                {"--store", f.dir, "write", "--channel", "Application", "--provider", "Other", "--data", "from afar"}),
            0);
  ASSERT_EQ(WaitForAnyObject({&s.signal}, 10000), 0);
  EXPECT_EQ(s.Next(), (Ids{1}));
}

TEST(EventLogSubscription, ClearGives570UntilSubscribedAgain) {
  StoreFixture f;
  f.Write("Application", "a");
  f.Write("Application", "b");
  Subscriber s(f.dir);
  ASSERT_EQ(s.Subscribe(L"Application", kEvtSubscribeStartAtOldestRecord), 0u);
  EXPECT_EQ(s.Next(1), (Ids{1}));
  ASSERT_EQ(evttest::RunTool({"--store", f.dir, "channel", "clear", "Application"}), 0);
  ASSERT_EQ(WaitForAnyObject({&s.signal}, 5000), 0);  // the clear itself wakes the reader
  // Record 2 was still unread when the channel was cleared. The reader gets the error instead of a
  // plain end of records, and so learns that something was removed.
  EXPECT_EQ(s.Next(), (Ids{kStale}));
  EXPECT_EQ(s.Next(), (Ids{kStale}));  // it stays invalid
  f.Write("Application", "c");

  // Resubscribing from the bookmark goes on with the records written since.
  ASSERT_EQ(s.api->Close(s.sub), 0u);
  ASSERT_EQ(s.Subscribe(L"Application", kEvtSubscribeStartAfterBookmark,
                        L"<BookmarkList><Bookmark Channel='Application' RecordId='1'/></BookmarkList>"),
            0u);
  // Clearing does not restart the numbering: the record written afterwards has id 3. That is why
  // an old bookmark at 1 still works, passing over the removed record 2.
  EXPECT_EQ(s.Next(), (Ids{3}));
}

TEST(EventLogSubscription, ReplacedStoreGives570) {
  StoreFixture f;
  f.Write("Application", "a");
  Subscriber s(f.dir);
  ASSERT_EQ(s.Subscribe(L"Application", kEvtSubscribeStartAtOldestRecord), 0u);
  EXPECT_EQ(s.Next(), (Ids{1}));

  // A new store in place of the old one, while the reader keeps its connection.
  f.store.reset();
  for (const char* name : {"eventlog.db", "eventlog.db-wal", "eventlog.db-shm"}) std::filesystem::remove(f.temp / name);
  f.store = EventLogStore::Open(f.dir, true);
  f.store->Init();
  // This record gets id 1 again, the id the reader has already passed. Judging by ids alone, the
  // reader would take it for old and miss it, so the replacement has to be reported as an error.
  f.Write("Application", "x");
  EXPECT_EQ(s.Next(), (Ids{kStale}));
  EXPECT_EQ(s.api->Close(s.sub), 0u);
  ASSERT_EQ(s.Subscribe(L"Application", kEvtSubscribeStartAtOldestRecord), 0u);
  EXPECT_EQ(s.Next(), (Ids{1}));
}

TEST(EventLogSubscription, OversizedBatchGives1734AndSmallerBatchesPass) {
  StoreFixture f;
  for (int i = 0; i < 3; ++i) f.Write("Application", std::string(1000, 'x'));
  EventLogApiOptions options;
  // Each record carries 1000 characters, so one fits within 1500 bytes and two do not. A request
  // for four is refused as a whole instead of being cut to what fits.
  options.maxBatchBytes = 1500;
  Subscriber s(f.dir, options);
  ASSERT_EQ(s.Subscribe(L"Application", kEvtSubscribeStartAtOldestRecord), 0u);
  EXPECT_EQ(s.Next(4), (Ids{-static_cast<int64_t>(kEvtErrorInvalidBound)}));
  EXPECT_EQ(s.Next(1), (Ids{1}));  // nothing was lost by the refusal
  EXPECT_EQ(s.Next(1), (Ids{2}));
}

TEST(EventLogRender, TooSmallBuffersReportTheSizeNeeded) {
  StoreFixture f;
  f.Write("Application", std::string(3000, 'm'));
  EventLogPublisher p;
  p.name = "P";
  // Event id 0 is the default of a record, so this template applies to the record written above.
  p.messages = {{0, "long: %1"}};
  f.store->AddPublisher(p);
  Subscriber s(f.dir);
  ASSERT_EQ(s.Subscribe(L"Application", kEvtSubscribeStartAtOldestRecord), 0u);
  ASSERT_EQ(s.Next(), (Ids{1}));

  EvtHandle ctx = 0;
  ASSERT_EQ(s.api->CreateRenderContext({L"Event/EventData/Data", L"Event/System/Channel"}, &ctx), 0u);
  std::vector<uint8_t> buf(512);
  uint32_t used = 0, count = 0;
  ASSERT_EQ(s.api->Render(ctx, s.lastEvent, kEvtRenderEventValues, 512, buf.data(), &used, &count),
            kEvtErrorInsufficientBuffer);
  // On this error used holds the bytes needed, not those written, so the buffer can be resized to
  // exactly that and the call repeated.
  ASSERT_GT(used, 512u);
  buf.resize(used);
  ASSERT_EQ(s.api->Render(ctx, s.lastEvent, kEvtRenderEventValues, used, buf.data(), &used, &count), 0u);
  EXPECT_EQ(count, 2u);
  const auto* v = reinterpret_cast<const EvtVariant*>(buf.data());
  EXPECT_EQ(std::wstring(v[0].StringVal).size(), 3000u);
  EXPECT_STREQ(v[1].StringVal, L"Application");

  // FormatMessage counts in characters where Render counts in bytes, so its result can size this
  // vector without a division.
  std::vector<wchar_t> text(2048);
  ASSERT_EQ(s.api->FormatMessage(0, s.lastEvent, 0, kEvtFormatMessageEvent, 2048, text.data(), &used),
            kEvtErrorInsufficientBuffer);
  EXPECT_EQ(used, 3007u);  // "long: " + text + terminating 0
  text.resize(used);
  ASSERT_EQ(s.api->FormatMessage(0, s.lastEvent, 0, kEvtFormatMessageEvent, used, text.data(), &used), 0u);
  EXPECT_EQ(std::wstring(text.data()), L"long: " + std::wstring(3000, L'm'));
}

TEST(EventLogRender, ScriptedApiForcesErrorsThenPassesThrough) {
  StoreFixture f;
  f.Write("Application", "a");
  f.Write("Application", "b");
  auto real = OpenEventLogApi(f.dir);
  tqtest::ScriptedEventLogApi api(*real);
  // Scripted errors are used up one per call and in order, separately for each operation; after
  // that the calls reach the real api.
  api.Script(tqtest::ScriptedEventLogApi::Op::Next, {kEvtErrorInvalidBound, kEvtErrorSubscriptionInvalid});
  api.Script(tqtest::ScriptedEventLogApi::Op::Render, {kEvtErrorInsufficientBuffer});
  WaitObject signal(false);
  EvtHandle sub = 0;
  ASSERT_EQ(api.Subscribe(signal, L"Application", L"*", 0, kEvtSubscribeStartAtOldestRecord, &sub), 0u);
  EvtHandle ev[4];
  // A nonzero start value shows that a forced error also sets the count to 0.
  uint32_t n = 7;
  EXPECT_EQ(api.Next(sub, 4, ev, 0, &n), kEvtErrorInvalidBound);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(api.Next(sub, 4, ev, 0, &n), kEvtErrorSubscriptionInvalid);
  // The two forced failures took no records from the subscription, so both are still delivered
  // here. Calls counts the forced calls as well, hence 3.
  ASSERT_EQ(api.Next(sub, 4, ev, 0, &n), 0u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(api.Calls(tqtest::ScriptedEventLogApi::Op::Next), 3u);

  EvtHandle ctx = 0;
  ASSERT_EQ(api.CreateRenderContext({L"Event/System/EventRecordID"}, &ctx), 0u);
  std::vector<uint8_t> buf(4096);
  uint32_t used = 0, count = 0;
  ASSERT_EQ(api.Render(ctx, ev[0], kEvtRenderEventValues, 4096, buf.data(), &used, &count),
            kEvtErrorInsufficientBuffer);
  // A forced shortage asks for one byte more than it was offered, 4096 + 1, so a caller that grows
  // its buffer to the reported size gets through on the next try.
  EXPECT_EQ(used, 4097u);
  buf.resize(used);
  ASSERT_EQ(api.Render(ctx, ev[0], kEvtRenderEventValues, used, buf.data(), &used, &count), 0u);
  EXPECT_EQ(reinterpret_cast<const EvtVariant*>(buf.data())->UInt64Val, 1u);
}

namespace {

// Formats one kind of message for the only record of the channel.
struct Formatter {
  explicit Formatter(StoreFixture& f, const std::wstring& channel = L"Application") : s(f.dir) {
    EXPECT_EQ(s.Subscribe(channel, kEvtSubscribeStartAtOldestRecord), 0u);
    EXPECT_EQ(s.Next().size(), 1u);
  }
  uint32_t Format(uint32_t flags, std::wstring* text, EvtHandle publisher = 0) {
    std::vector<wchar_t> buf(4096);
    uint32_t used = 0;
    const uint32_t rc = s.api->FormatMessage(publisher, s.lastEvent, 0, flags, 4096, buf.data(), &used);
    // The size includes the terminating zero, which is left off here; a size of 0 gives an empty
    // text. The text is taken even when the call fails, because an unresolved insert still yields
    // one.
    text->assign(buf.data(), used ? used - 1 : 0);
    return rc;
  }
  Subscriber s;
};

}  // namespace

TEST(EventLogFormat, MessageInserts) {
  // The inserts with two digits show that %10 is the tenth value and not the first followed by a
  // 0. A format such as !s! is dropped, %0 ends the text, and an unknown escape or a lone % stays
  // as written. Inserts without a value also stay, but the call then returns an error along with
  // the text.
  struct Case {
    const char* tmpl;
    uint32_t rc;
    const wchar_t* text;
  } cases[] = {
      {"%1 and %2", 0, L"one and two"},
      {"100%% sure%n%tdone", 0, L"100% sure\r\n\tdone"},
      {"tenth=%10 eleventh=%11", 0, L"tenth=ten eleventh=eleven"},
      {"%1!s! then %3", 0, L"one then three"},
      {"%1 misses %99 and %12", kEvtErrorUnresolvedValueInsert, L"one misses %99 and %12"},
      {"kept%0 cut", 0, L"kept"},
      {"odd %x end%", 0, L"odd %x end%"},
  };
  // Eleven values, so %11 is the last that resolves and %12 the first that does not.
  const char* values[] = {"one", "two", "three", "4", "5", "6", "7", "8", "9", "ten", "eleven"};
  for (const auto& c : cases) {
    // A new store for each case keeps the channel at one record, as Formatter needs, and leaves no
    // earlier template under the same publisher name.
    StoreFixture f;
    EventLogPublisher p;
    p.name = "P";
    p.messages = {{7, c.tmpl}};
    f.store->AddPublisher(p);
    EventLogRecord r;
    r.channel = "Application";
    r.provider = "p";  // publisher names match without regard to case
    r.eventId = 7;
    for (const char* v : values) {
      EventLogItem item;
      item.text = v;
      r.items.push_back(item);
    }
    f.store->Write(r);
    Formatter fm(f);
    std::wstring text;
    EXPECT_EQ(fm.Format(kEvtFormatMessageEvent, &text), c.rc) << c.tmpl;
    EXPECT_EQ(text, c.text) << c.tmpl;
  }
}

TEST(EventLogFormat, NamesFromPublisherAndStandardNames) {
  StoreFixture f;
  EventLogPublisher p;
  p.name = "Named";
  p.levels = {{4, "Info level"}};
  p.tasks = {{3, "Backup"}};
  p.opcodes = {{20, "Resume"}};
  // Keyword names are keyed by bit number, not by mask. The publisher's name for bit 53 is used,
  // while bit 55, which it does not name, falls back to the standard Classic.
  p.keywords = {{0, "Disk"}, {53, "Own audit"}};
  f.store->AddPublisher(p);
  EventLogRecord r;
  r.channel = "Application";
  r.provider = "Named";
  r.level = 4;
  r.task = 3;
  r.opcode = 20;
  r.keywords = 0x00A0000000000001ull | (1ull << 40);  // bits 0, 40 (no name), 53, 55
  f.store->Write(r);
  // The same record is reused with a provider that is not registered, so just the standard names
  // can answer. Fields not set again carry over into the third record, such as task 9.
  r.provider = "Unknown";
  r.level = 2;
  r.task = 9;
  r.opcode = 1;
  r.keywords = kEvtKeywordClassic | kEvtKeywordAuditFailure;
  f.store->Write(r);
  r.level = 0;
  r.opcode = 99;
  r.keywords = 1;
  f.store->Write(r);

  Subscriber s(f.dir);
  ASSERT_EQ(s.Subscribe(L"Application", kEvtSubscribeStartAtOldestRecord), 0u);
  std::vector<EvtHandle> ev(3);
  uint32_t n = 0;
  ASSERT_EQ(s.api->Next(s.sub, 3, ev.data(), 0, &n), 0u);
  auto format = [&](EvtHandle event, uint32_t flags, std::wstring* text, EvtHandle pub = 0) {
    std::vector<wchar_t> buf(256);
    uint32_t used = 0;
    const uint32_t rc = s.api->FormatMessage(pub, event, 0, flags, 256, buf.data(), &used);
    // Assigning by length and not up to the first zero matters here: a keyword list separates its
    // names with zeros.
    text->assign(buf.data(), used ? used - 1 : 0);
    return rc;
  };
  std::wstring t;
  EXPECT_EQ(format(ev[0], kEvtFormatMessageLevel, &t), 0u);
  EXPECT_EQ(t, L"Info level");
  EXPECT_EQ(format(ev[0], kEvtFormatMessageTask, &t), 0u);
  EXPECT_EQ(t, L"Backup");
  EXPECT_EQ(format(ev[0], kEvtFormatMessageOpcode, &t), 0u);
  EXPECT_EQ(t, L"Resume");
  EXPECT_EQ(format(ev[0], kEvtFormatMessageKeyword, &t), 0u);
  // Each name ends in its own zero: 5 + 10 + 8 = 23 characters. Bit 40 has no name anywhere and is
  // left out without an error.
  EXPECT_EQ(t, std::wstring(L"Disk\0Own audit\0Classic\0", 23));
  // The publisher is registered but has no message for event id 0, and names alone do not make up
  // for that.
  EXPECT_EQ(format(ev[0], kEvtFormatMessageEvent, &t), kEvtErrorMessageNotFound);

  EXPECT_EQ(format(ev[1], kEvtFormatMessageLevel, &t), 0u);
  EXPECT_EQ(t, L"Error");
  EXPECT_EQ(format(ev[1], kEvtFormatMessageOpcode, &t), 0u);
  EXPECT_EQ(t, L"Start");
  EXPECT_EQ(format(ev[1], kEvtFormatMessageKeyword, &t), 0u);
  EXPECT_EQ(t, std::wstring(L"Audit Failure\0Classic\0", 22));
  EXPECT_EQ(format(ev[1], kEvtFormatMessageTask, &t), kEvtErrorMessageNotFound);
  // Level 0, opcode 99 and keyword bit 0 have no standard name. For keywords the error appears
  // when not one of the set bits can be named.
  EXPECT_EQ(format(ev[2], kEvtFormatMessageLevel, &t), kEvtErrorMessageNotFound);
  EXPECT_EQ(format(ev[2], kEvtFormatMessageOpcode, &t), kEvtErrorMessageNotFound);
  EXPECT_EQ(format(ev[2], kEvtFormatMessageKeyword, &t), kEvtErrorMessageNotFound);

  // An explicit publisher handle gives its names to any record.
  EvtHandle pub = 0;
  EXPECT_EQ(s.api->OpenPublisherMetadata(L"Missing", &pub), kEvtErrorPublisherNotFound);
  ASSERT_EQ(s.api->OpenPublisherMetadata(L"named", &pub), 0u);
  // The publisher names task 3 and the record has task 9, so the explicit handle does not help.
  // Keyword bit 0 in the next check is named Disk by it, although the record's own provider is
  // unknown.
  EXPECT_EQ(format(ev[1], kEvtFormatMessageTask, &t, pub), kEvtErrorMessageNotFound);
  EXPECT_EQ(format(ev[2], kEvtFormatMessageKeyword, &t, pub), 0u);
  EXPECT_EQ(t, std::wstring(L"Disk\0", 5));
  EXPECT_EQ(format(ev[0], 9, &t), kEvtErrorInvalidParameter);
}

TEST(EventLogChannelConfig, EnabledProperty) {
  StoreFixture f;
  f.store->AddChannel("Off", false, std::nullopt);
  auto api = OpenEventLogApi(f.dir);
  // The second channel was added as Off and is opened as off, so channel names are matched without
  // regard to case here too.
  for (const auto& c : {std::make_pair(L"Application", 1), std::make_pair(L"off", 0)}) {
    EvtHandle cfg = 0;
    ASSERT_EQ(api->OpenChannelConfig(c.first, &cfg), 0u);
    // Room for two values is offered, but the property comes back in the first, as a boolean that
    // compares equal to 1 or 0.
    EvtVariant v[2];
    uint32_t used = 0;
    ASSERT_EQ(api->GetChannelConfigProperty(cfg, kEvtChannelConfigEnabled, sizeof v, v, &used), 0u);
    EXPECT_EQ(v[0].Type, kEvtVarTypeBoolean);
    EXPECT_EQ(v[0].BooleanVal, c.second);
    EXPECT_EQ(api->Close(cfg), 0u);
  }
  EvtHandle cfg = 0;
  EXPECT_EQ(api->OpenChannelConfig(L"Nope", &cfg), kEvtErrorChannelNotFound);
  // A folder without a store gives the same answer as a store without the channel, so callers need
  // no separate case for it.
  tqtest::TempDir none;
  EXPECT_EQ(OpenEventLogApi(none.path().string())->OpenChannelConfig(L"Application", &cfg), kEvtErrorChannelNotFound);
}
