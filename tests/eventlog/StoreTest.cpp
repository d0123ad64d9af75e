/*
 * Writes records through the event log store and checks that readers get back the same values. A
 * test fills a fresh store from StoreFixture, opens the reading API on the same directory,
 * subscribes from the oldest record and renders the events it fetches as typed values or XML.
 * Other tests drive the store directly to pin down channel errors, record caps and numbering, or
 * call the parsing functions alone. Expected values are matched by position, so the order of items
 * and paths in a test must stay in step with the indexes checked later.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "eventlog/SidGuid.h"
#include "tests/eventlog/EventLogTestUtil.h"

using namespace tqagent;
using evttest::StoreFixture;

namespace {

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void. A
// text that does not parse marks the running test as failed, but the test goes on.
EvtGuid Guid(const char* text) {
  EvtGuid g;
  EXPECT_TRUE(ParseGuid(text, &g));
  return g;
}

// ParseEventLogItem reports failure through its returned text, which is empty on success. The name
// and the user data flag are not part of parsing, so they are set here by hand.
EventLogItem Item(const std::string& name, const char* type, const std::string& value, bool user = false) {
  EventLogItem item;
  item.name = name;
  EXPECT_EQ(ParseEventLogItem(type, value, &item), "") << type << " " << value;
  item.userData = user;
  return item;
}

}  // namespace

TEST(EventLogStore, EverySystemPropertyAndTypedItemReadsBack) {
  StoreFixture f;
  EventLogRecord r;
  r.channel = "application";  // names match without regard to case
  r.provider = "Prov";
  r.providerGuid = Guid("{11111111-2222-3333-4444-555555555555}");
  r.eventSource = "Src";
  r.eventId = 4242;
  r.qualifiers = 7;
  r.version = 3;
  r.level = 2;
  r.task = 12;
  r.opcode = 1;
  // Bits 63, 53 and 0 are set, so a signed or 32-bit step on the way through would show up as a
  // changed value.
  r.keywords = 0x8020000000000001ull;
  // A leap day with seven fraction digits, which is the 100 ns step of a file time. Any rounding
  // would change the last digit, 7.
  ASSERT_TRUE(ParseIsoFileTime("2024-02-29T23:59:58.1234567Z", &r.timeCreated));
  r.activityId = Guid("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  r.relatedActivityId = Guid("{0A0B0C0D-0000-0000-0000-000000000001}");
  // Above INT32_MAX (2147483647), so the id must stay unsigned from writing to rendering.
  r.processId = 4000000000u;
  r.threadId = 77;
  r.computer = "host.example";
  r.userSid = "S-1-5-18";
  // Items sit at fixed positions: "s" is d[0] and "ud" is d[21] below, so a new one inserted in
  // the middle shifts the checks after it. Most integer items hold the limit of their type, such
  // as -128 for sbyte or 65535 for uint16. The first text mixes a two-byte UTF-8 letter with
  // characters that XML has to escape.
  r.items = {Item("s", "string", "caf\xc3\xa9 <&>"),
             Item("a", "ansistring", "ansi"),
             Item("sb", "sbyte", "-128"),
             Item("b", "byte", "255"),
             Item("i16", "int16", "-32768"),
             Item("u16", "uint16", "65535"),
             Item("i32", "int32", "-2147483648"),
             Item("u32", "uint32", "4294967295"),
             Item("i64", "int64", "-9223372036854775808"),
             Item("u64", "uint64", "18446744073709551615"),
             Item("f", "single", "1.5"),
             Item("d", "double", "-2.25"),
             Item("bo", "boolean", "true"),
             Item("bin", "binary", "00ff10"),
             Item("g", "guid", "{12345678-9abc-def0-1234-56789abcdef0}"),
             Item("sz", "sizet", "123456789012"),
             Item("ft", "filetime", "1970-01-01T00:00:00Z"),
             Item("st", "systime", "2001-02-03T04:05:06.789Z"),
             Item("sid", "sid", "S-1-22-1-0"),
             Item("h32", "hexint32", "0xdeadbeef"),
             Item("h64", "21", "0x1122334455667788"),
             Item("ud", "uint16", "9", true)};
  EXPECT_EQ(f.store->Write(r), 1u);

  auto api = OpenEventLogApi(f.dir);
  WaitObject signal(false);
  EvtHandle sub = 0;
  // The record was written before this subscription existed, so reading has to start at the oldest
  // record to find it.
  ASSERT_EQ(api->Subscribe(signal, L"Application", L"*", 0, kEvtSubscribeStartAtOldestRecord, &sub), 0u);
  // There is room for four events, so a count of 1 shows that the write stored exactly one.
  EvtHandle ev[4];
  uint32_t n = 0;
  ASSERT_EQ(api->Next(sub, 4, ev, 0, &n), 0u);
  ASSERT_EQ(n, 1u);

  // The position of a path here is the index of its value in v: Provider/@Name is v[0] and
  // Security/@UserID is v[18].
  const std::vector<std::wstring> system = {L"Event/System/Provider/@Name",
                                            L"Event/System/Provider/@Guid",
                                            L"Event/System/Provider/@EventSourceName",
                                            L"Event/System/EventID",
                                            L"Event/System/EventID/@Qualifiers",
                                            L"Event/System/Version",
                                            L"Event/System/Level",
                                            L"Event/System/Task",
                                            L"Event/System/Opcode",
                                            L"Event/System/Keywords",
                                            L"Event/System/TimeCreated/@SystemTime",
                                            L"Event/System/EventRecordID",
                                            L"Event/System/Correlation/@ActivityID",
                                            L"Event/System/Correlation/@RelatedActivityID",
                                            L"Event/System/Execution/@ProcessID",
                                            L"Event/System/Execution/@ThreadID",
                                            L"Event/System/Channel",
                                            L"Event/System/Computer",
                                            L"Event/System/Security/@UserID"};
  std::vector<uint8_t> buf;
  const EvtVariant* v = evttest::RenderValues(*api, ev[0], system, buf);
  ASSERT_TRUE(v);
  EXPECT_EQ(v[0].Type, kEvtVarTypeString);
  EXPECT_STREQ(v[0].StringVal, L"Prov");
  // ASSERT, because the next check follows GuidVal as a pointer, which only makes sense when the
  // type is a GUID.
  ASSERT_EQ(v[1].Type, kEvtVarTypeGuid);
  EXPECT_EQ(FormatGuid(*v[1].GuidVal), "{11111111-2222-3333-4444-555555555555}");
  EXPECT_STREQ(v[2].StringVal, L"Src");
  EXPECT_EQ(v[3].Type, kEvtVarTypeUInt16);
  EXPECT_EQ(v[3].UInt16Val, 4242);
  EXPECT_EQ(v[4].UInt16Val, 7);
  EXPECT_EQ(v[5].Type, kEvtVarTypeByte);
  EXPECT_EQ(v[5].ByteVal, 3);
  EXPECT_EQ(v[6].ByteVal, 2);
  EXPECT_EQ(v[7].UInt16Val, 12);
  EXPECT_EQ(v[8].ByteVal, 1);
  EXPECT_EQ(v[9].Type, kEvtVarTypeHexInt64);
  EXPECT_EQ(v[9].HexInt64Val, 0x8020000000000001ull);
  EXPECT_EQ(v[10].Type, kEvtVarTypeFileTime);
  EXPECT_EQ(FileTimeToIso(v[10].FileTimeVal), "2024-02-29T23:59:58.1234567Z");
  EXPECT_EQ(v[11].Type, kEvtVarTypeUInt64);
  // The same number Write returned above: the first record of a channel gets id 1, not 0.
  EXPECT_EQ(v[11].UInt64Val, 1u);
  // Written in lower case without braces. FormatGuid gives upper case with braces whatever the
  // input looked like.
  EXPECT_EQ(FormatGuid(*v[12].GuidVal), "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
  EXPECT_EQ(FormatGuid(*v[13].GuidVal), "{0A0B0C0D-0000-0000-0000-000000000001}");
  EXPECT_EQ(v[14].Type, kEvtVarTypeUInt32);
  EXPECT_EQ(v[14].UInt32Val, 4000000000u);
  EXPECT_EQ(v[15].UInt32Val, 77u);
  EXPECT_STREQ(v[16].StringVal, L"Application");  // the channel's own spelling
  EXPECT_STREQ(v[17].StringVal, L"host.example");
  EXPECT_EQ(v[18].Type, kEvtVarTypeSid);
  EXPECT_STREQ(v[18].SidVal, L"S-1-5-18");

  std::vector<std::wstring> items;
  for (const auto& item : r.items)
    items.push_back((item.userData ? L"Event/UserData/*/" : L"Event/EventData/Data[@Name='") +
                    std::wstring(item.name.begin(), item.name.end()) + (item.userData ? L"" : L"']"));
  // Asks for a name that no item has, this time in double quotes. It lands at d[22], behind the 22
  // real items, and must come back as a null value without failing the whole render.
  items.push_back(L"Event/EventData/Data[@Name=\"missing\"]");
  std::vector<uint8_t> ibuf;
  const EvtVariant* d = evttest::RenderValues(*api, ev[0], items, ibuf);
  ASSERT_TRUE(d);
  // Checks the type of every item before the values, since reading the wrong member of a variant
  // could pass or fail by chance.
  for (size_t i = 0; i < r.items.size(); ++i) EXPECT_EQ(d[i].Type, r.items[i].type) << r.items[i].name;
  EXPECT_STREQ(d[0].StringVal, L"caf\u00e9 <&>");
  EXPECT_STREQ(d[1].AnsiStringVal, "ansi");
  EXPECT_EQ(d[2].SByteVal, -128);
  EXPECT_EQ(d[3].ByteVal, 255);
  EXPECT_EQ(d[4].Int16Val, -32768);
  EXPECT_EQ(d[5].UInt16Val, 65535);
  EXPECT_EQ(d[6].Int32Val, INT32_MIN);
  EXPECT_EQ(d[7].UInt32Val, UINT32_MAX);
  EXPECT_EQ(d[8].Int64Val, INT64_MIN);
  EXPECT_EQ(d[9].UInt64Val, UINT64_MAX);
  EXPECT_EQ(d[10].SingleVal, 1.5f);
  EXPECT_EQ(d[11].DoubleVal, -2.25);
  EXPECT_EQ(d[12].BooleanVal, 1);
  ASSERT_EQ(d[13].Count, 3u);
  // Compared by length, because the first byte is zero and would end a string comparison at once.
  EXPECT_EQ(std::memcmp(d[13].BinaryVal, "\x00\xff\x10", 3), 0);
  EXPECT_EQ(FormatGuid(*d[14].GuidVal), "{12345678-9ABC-DEF0-1234-56789ABCDEF0}");
  EXPECT_EQ(d[15].SizeTVal, 123456789012u);
  // The number of 100 ns steps from 1601 to 1970: 11644473600 seconds times 10000000.
  EXPECT_EQ(d[16].FileTimeVal, 116444736000000000ull);
  EXPECT_EQ(d[17].SysTimeVal->Year, 2001);
  EXPECT_EQ(d[17].SysTimeVal->Second, 6);
  EXPECT_EQ(d[17].SysTimeVal->Milliseconds, 789);
  EXPECT_STREQ(d[18].SidVal, L"S-1-22-1-0");
  EXPECT_EQ(d[19].HexInt32Val, 0xdeadbeefu);
  EXPECT_EQ(d[20].HexInt64Val, 0x1122334455667788ull);
  EXPECT_EQ(d[21].UInt16Val, 9);  // UserData
  EXPECT_EQ(d[22].Type, kEvtVarTypeNull);

  // The XML form carries the same values.
  const std::wstring xml = evttest::RenderText(*api, ev[0], kEvtRenderEventXml);
  // Looks for fragments and not the whole text, so parts such as the record id are free to change.
  // They cover the points where XML differs from the input: <&> is escaped, the bytes 00ff10 print
  // in upper case, and user data gets an EventXML element around it.
  for (const wchar_t* part :
       {L"<Provider Name='Prov' Guid='{11111111-2222-3333-4444-555555555555}' EventSourceName='Src'/>",
        L"<EventID Qualifiers='7'>4242</EventID>", L"<Keywords>0x8020000000000001</Keywords>",
        L"<TimeCreated SystemTime='2024-02-29T23:59:58.1234567Z'/>", L"<Security UserID='S-1-5-18'/>",
        L"<Data Name='s'>caf\u00e9 &lt;&amp;&gt;</Data>", L"<Data Name='bin'>00FF10</Data>",
        L"<UserData><EventXML><ud>9</ud></EventXML></UserData>"})
    EXPECT_NE(xml.find(part), std::wstring::npos) << part;
}

// Covers a path that matches several Data elements at once. Four records are written in a fixed
// order, and ev[0] to ev[3] are read back in that same order.
TEST(EventLogStore, EventDataOfSeveralItemsRendersAsArray) {
  StoreFixture f;
  EventLogRecord r;
  r.channel = "System";
  r.provider = "P";
  r.items = {Item("", "string", "a"), Item("", "string", "b")};
  f.store->Write(r);
  r.items = {Item("", "int32", "-1"), Item("", "int32", "2")};
  f.store->Write(r);
  r.items = {Item("", "int32", "-1"), Item("", "string", "x")};
  f.store->Write(r);
  // The fourth record has no items at all, and eventSource was never set, which gives the two null
  // values checked at the end.
  r.items.clear();
  f.store->Write(r);

  auto api = OpenEventLogApi(f.dir);
  WaitObject signal(false);
  EvtHandle sub = 0;
  ASSERT_EQ(api->Subscribe(signal, L"System", L"", 0, kEvtSubscribeStartAtOldestRecord, &sub), 0u);
  EvtHandle ev[8];
  uint32_t n = 0;
  ASSERT_EQ(api->Next(sub, 8, ev, 0, &n), 0u);
  ASSERT_EQ(n, 4u);
  std::vector<uint8_t> buf;
  const EvtVariant* v = evttest::RenderValues(*api, ev[0], {L"Event/EventData/Data"}, buf);
  // The array flag is combined with the element type, so comparing with the plain string type
  // would fail. Count holds the number of elements.
  ASSERT_EQ(v->Type, kEvtVarTypeString | kEvtVarTypeArray);
  ASSERT_EQ(v->Count, 2u);
  EXPECT_STREQ(v->StringArr[0], L"a");
  EXPECT_STREQ(v->StringArr[1], L"b");
  // buf is used again for each render, so everything needed from the previous v has to be checked
  // before this call.
  v = evttest::RenderValues(*api, ev[1], {L"Event/EventData/Data"}, buf);
  ASSERT_EQ(v->Type, kEvtVarTypeInt32 | kEvtVarTypeArray);
  EXPECT_EQ(v->Int32Arr[0], -1);
  EXPECT_EQ(v->Int32Arr[1], 2);
  v = evttest::RenderValues(*api, ev[2], {L"Event/EventData/Data"}, buf);
  ASSERT_EQ(v->Type, kEvtVarTypeString | kEvtVarTypeArray);  // mixed types come as texts
  EXPECT_STREQ(v->StringArr[0], L"-1");
  EXPECT_STREQ(v->StringArr[1], L"x");
  v = evttest::RenderValues(*api, ev[3], {L"Event/EventData/Data", L"Event/System/Provider/@EventSourceName"}, buf);
  EXPECT_EQ(v[0].Type, kEvtVarTypeNull);
  EXPECT_EQ(v[1].Type, kEvtVarTypeNull);
}

TEST(EventLogStore, WriterRefusesMissingOrDisabledChannelAndIdsNeverGoBack) {
  StoreFixture f;
  // A try block instead of EXPECT_THROW, because the error code matters as well as the throw.
  // FAIL() returns from the test when nothing is thrown.
  try {
    f.Write("Nope", "x");
    FAIL();
  } catch (const EventLogError& e) {
    EXPECT_EQ(e.code(), kEvtErrorChannelNotFound);
  }
  // Added as disabled and with a cap of 3 records. The write below uses another case, so the
  // denial also shows that the lookup found this channel.
  f.store->AddChannel("Capped", false, 3);
  try {
    f.Write("capped", "x");
    FAIL();
  } catch (const EventLogError& e) {
    EXPECT_EQ(e.code(), kEvtErrorAccessDenied);
  }
  f.store->SetChannelEnabled("Capped", true);
  EventLogRecord r;
  r.channel = "Capped";
  r.provider = "P";
  std::vector<uint64_t> ids;
  // Writes the record five times, hands each new id to the callback and returns the last one, 5.
  EXPECT_EQ(f.store->Write(r, 5, [&](uint64_t id) { ids.push_back(id); }), 5u);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  std::vector<uint64_t> kept;
  f.store->ForEach("Capped", 0, [&](const EventLogRecord& rec) { kept.push_back(rec.recordId); });
  EXPECT_EQ(kept, (std::vector<uint64_t>{3, 4, 5}));  // the cap keeps the newest

  // Clearing removes the records but not the counter: the next write gets 6, not 1, so an id is
  // not given out twice.
  f.store->ClearChannel("Capped");
  kept.clear();
  f.store->ForEach("Capped", 0, [&](const EventLogRecord& rec) { kept.push_back(rec.recordId); });
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(f.store->Write(r), 6u);
  EXPECT_THROW(f.store->AddChannel("CAPPED", true, std::nullopt), EventLogError);

  // Opening without create never makes a store.
  tqtest::TempDir empty;
  // The parent directory is fresh and "sub" was never made, so if it exists afterwards, the failed
  // Open must have created it.
  EXPECT_THROW(EventLogStore::Open((empty / "sub").string(), false), EventLogError);
  EXPECT_FALSE(std::filesystem::exists(empty / "sub"));
}

// Refused rows include values one past a limit (-129, 256, 2147483648), a double beyond its range
// (1e400), an odd count of hex digits, and 29 February in 2023, which is not a leap year. A file
// time may be given as a date or as a bare count.
TEST(EventLogStore, ItemValuesParseOrAreRefused) {
  struct Case {
    const char* type;
    const char* value;
    bool ok;
    const char* text;
  } cases[] = {
      {"sbyte", "-129", false, ""},
      {"byte", "256", false, ""},
      {"uint16", "0x10", true, "16"},
      {"int32", "2147483648", false, ""},
      {"uint64", "-1", false, ""},
      {"int64", "12a", false, ""},
      {"boolean", "FALSE", true, "false"},
      {"boolean", "yes", false, ""},
      {"binary", "abc", false, ""},
      {"binary", "zz", false, ""},
      {"guid", "{1234}", false, ""},
      {"sid", "S-1-x", false, ""},
      {"sid", "S-1-5-21-1-2", true, "S-1-5-21-1-2"},
      {"double", "1e400", false, ""},
      {"filetime", "116444736000000000", true, "1970-01-01T00:00:00.0000000Z"},
      {"filetime", "2023-02-29T00:00:00Z", false, ""},
      {"hexint32", "0x1F", true, "0x1f"},
      {"22", "1", false, ""},
      {"text", "x", false, ""},
      {"0", "x", false, ""},
  };
  for (const auto& c : cases) {
    EventLogItem item;
    const std::string error = ParseEventLogItem(c.type, c.value, &item);
    // The error text must be empty exactly when the row is marked ok. It is printed on a mismatch
    // to show why a value was refused.
    EXPECT_EQ(error.empty(), c.ok) << c.type << " " << c.value << ": " << error;
    // Refused rows have no text to compare. Accepted ones come back in one form, so "0x10" gives
    // "16" and "FALSE" gives "false".
    if (c.ok) {
      EXPECT_EQ(EventLogItemText(item), c.text) << c.type;
    }
  }
}

TEST(EventLogStore, FileTimesConvertBothWays) {
  EXPECT_EQ(FileTimeToIso(0), "1601-01-01T00:00:00.0000000Z");
  EXPECT_EQ(FileTimeToIso(116444736000000000ull), "1970-01-01T00:00:00.0000000Z");
  uint64_t ft = 0;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00.
  ASSERT_TRUE(ParseIsoFileTime("2024-06-01T12:00:00+02:00", &ft));
  EXPECT_EQ(FileTimeToIso(ft), "2024-06-01T10:00:00.0000000Z");
  // A space may replace the T, and a time without a zone counts as UTC. Digits past the seventh
  // are cut, not rounded: .123456789 gives .1234567, where rounding would give .1234568.
  ASSERT_TRUE(ParseIsoFileTime("2024-06-01 12:00:00.123456789", &ft));
  EXPECT_EQ(FileTimeToIso(ft), "2024-06-01T12:00:00.1234567Z");
  // In order: month 13, a date without a time, a year before 1601 where file times begin, a stray
  // character at the end, and an offset that is cut short.
  for (const char* bad :
       {"2024-13-01T00:00:00Z", "2024-06-01", "1600-01-01T00:00:00Z", "2024-06-01T10:00:00Zx", "2024-06-01T10:00:00+2"})
    EXPECT_FALSE(ParseIsoFileTime(bad, &ft)) << bad;
}
