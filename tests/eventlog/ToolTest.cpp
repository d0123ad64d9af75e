/*
 * Runs the command line tool through RunTool and checks its exit codes, its printed output and
 * what it leaves in the store. Every test works in its own temporary directory and passes it with
 * --store, so separate runs of the tool share state only through the files there. Results are then
 * read back by another route, either the store itself or the reading API, so that the tool is not
 * checked only against itself. Commands build on earlier ones, and init has to come before
 * anything that writes or reads.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tests/eventlog/EventLogTestUtil.h"

using namespace tqagent;
using evttest::RunTool;

namespace {

// Opens without create, so a wrong directory throws instead of giving an empty list. The opened
// store is a temporary that lives until the end of the statement, which covers the whole ForEach.
// The records are copied out and stay usable afterwards.
std::vector<EventLogRecord> ReadAll(const std::string& dir, const std::string& channel) {
  std::vector<EventLogRecord> out;
  EventLogStore::Open(dir, false)->ForEach(channel, 0, [&](const EventLogRecord& r) { out.push_back(r); });
  return out;
}

}  // namespace

// The rows fix the meaning of the codes: 2 for bad usage, 3 for no store, 4 for an unknown
// channel, 5 for a disabled one, 6 for one that exists already, and 1 when the export file cannot
// be written.
TEST(Tqevtlog, ExitCodesForUsageAndStoreErrors) {
  tqtest::TempDir temp;
  // A path inside the temporary directory that does not exist yet, so the first table runs without
  // a store.
  const std::string dir = (temp / "store").string();
  struct Case {
    std::vector<std::string> args;
    int exit;
  } before[] = {
      {{"write", "--channel", "Application", "--provider", "P"}, 3},  // no store yet
      {{"dump"}, 3},
      {{"channel", "clear", "Application"}, 3},
  };
  for (const auto& c : before) {
    std::vector<std::string> args{"--store", dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunTool(args), c.exit) << c.args[0];
  }
  // None of the failed commands may have created the directory as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir));
  ASSERT_EQ(RunTool({"--store", dir, "init"}), 0);
  ASSERT_EQ(RunTool({"--store", dir, "init"}), 0);  // again: nothing changes

  // The rows run in order on one store, so they cannot be shuffled. "Off" is added disabled, a
  // write to it gives 5, then it is enabled and the same write gives 0. The row with the bad
  // --max-records must not leave a channel behind, or the add after it would give 6. Limits are
  // tested one step past the end: event id 65536 and keyword bit 64.
  Case after[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"write", "--provider", "P"}, 2},
      {{"write", "--channel", "Application"}, 2},
      {{"write", "--channel", "Application", "--provider", "P", "--id", "65536"}, 2},
      {{"write", "--channel", "Application", "--provider", "P", "--level", "2", "--type", "error"}, 2},
      {{"write", "--channel", "Application", "--provider", "P", "--type", "fatal"}, 2},
      {{"write", "--channel", "Application", "--provider", "P", "--sid", "S-1-x"}, 2},
      {{"write", "--channel", "Application", "--provider", "P", "--time", "yesterday"}, 2},
      {{"write", "--channel", "Application", "--provider", "P", "--data-item", "n:uint8:1"}, 2},
      {{"write", "--channel", "Application", "--provider", "P", "--data-item", "novalue"}, 2},
      {{"write", "--channel", "Application", "--provider", "P", "--repeat", "0"}, 2},
      {{"write", "--channel", "Nope", "--provider", "P"}, 4},
      {{"channel", "add", "application"}, 6},
      {{"channel", "add", "Off", "--disabled", "--max-records", "x"}, 2},
      {{"channel", "add", "Off", "--disabled"}, 0},
      {{"write", "--channel", "Off", "--provider", "P"}, 5},
      {{"channel", "enable", "off"}, 0},
      {{"write", "--channel", "Off", "--provider", "P"}, 0},
      {{"channel", "frob", "Off"}, 2},
      {{"export", "--channel", "Application"}, 2},
      {{"export", "--channel", "Nope", (temp / "x.xml").string()}, 4},
      {{"export", "--channel", "Application", (temp / "no" / "such" / "x.xml").string()}, 1},
      {{"publisher", "add", "P", "--keyword", "64=Big"}, 2},
      {{"publisher", "add", "P", "--guid", "nope"}, 2},
  };
  for (const auto& c : after) {
    std::vector<std::string> args{"--store", dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Failures print the whole command here, as the first row has no arguments and c.args[0] would
    // not exist.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(RunTool(args), c.exit) << joined;
  }
}

TEST(Tqevtlog, WriteTypesPublisherDumpAndExport) {
  tqtest::TempDir temp;
  const std::string dir = temp.path().string();
  ASSERT_EQ(RunTool({"--store", dir, "init"}), 0);
  // A keyword is given by bit number, so "3=Disk" names the mask 0x8 that the record below
  // carries. %1 in the message stands for the first data item.
  ASSERT_EQ(RunTool({"--store", dir, "publisher", "add", "Prov", "--guid", "{01234567-89ab-cdef-0123-456789abcdef}",
                     "--message", "5=Disk %1 is full", "--level", "2=Bad", "--task", "1=Backup", "--opcode", "10=Go",
                     "--keyword", "3=Disk"}),
            0);
  // Level and keywords expected for each --type word. All five set bit 55; the audit types have
  // level 0 and differ by one more bit, 53 for success and 52 for failure.
  struct Type {
    const char* name;
    uint8_t level;
    uint64_t keywords;
  } types[] = {
      {"error", 2, 0x0080000000000000ull},         {"warning", 3, 0x0080000000000000ull},
      {"information", 4, 0x0080000000000000ull},   {"success-audit", 0, 0x00A0000000000000ull},
      {"failure-audit", 0, 0x0090000000000000ull},
  };
  for (const auto& t : types)
    ASSERT_EQ(RunTool({"--store", dir, "write", "--channel", "System", "--provider", "P", "--type", t.name}), 0);
  std::string out;
  // --data adds an item without a name, and --data-item takes name:type:value. Only the first two
  // colons separate, since the time value contains colons of its own.
  ASSERT_EQ(RunTool({"--store",
                     dir,
                     "write",
                     "--channel",
                     "Application",
                     "--provider",
                     "Prov",
                     "--id",
                     "5",
                     "--level",
                     "2",
                     "--task",
                     "1",
                     "--opcode",
                     "10",
                     "--keywords",
                     "0x8",
                     "--time",
                     "2024-05-06T07:08:09.5Z",
                     "--computer",
                     "pc1",
                     "--sid",
                     "S-1-5-19",
                     "--data",
                     "C:",
                     "--data-item",
                     "size:uint64:1024",
                     "--data-item",
                     "when:filetime:2024-01-01T00:00:00Z",
                     "--repeat",
                     "3"},
                    &out),
            0);
  // Numbering is kept for each channel: five records already went to System, yet Application
  // starts at 1.
  EXPECT_EQ(out, "1\n2\n3\n");

  const auto sys = ReadAll(dir, "System");
  ASSERT_EQ(sys.size(), 5u);
  // Records come back in the order they were written, so index i matches the row in types.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sys[i].level, types[i].level) << types[i].name;
    EXPECT_EQ(sys[i].keywords, types[i].keywords) << types[i].name;
    // No option set a process id, so the tool has to fill one in.
    EXPECT_NE(sys[i].processId, 0u);
  }
  const auto app = ReadAll(dir, "Application");
  ASSERT_EQ(app.size(), 3u);
  EXPECT_EQ(app[2].computer, "pc1");
  EXPECT_EQ(app[2].userSid, "S-1-5-19");
  ASSERT_EQ(app[2].items.size(), 3u);
  // Index 1 is "size", because the --data item comes first. bits holds the parsed number, not its
  // text.
  EXPECT_EQ(app[2].items[1].bits, 1024u);

  // The tool's publisher formats the tool's record.
  auto api = OpenEventLogApi(dir);
  WaitObject signal(false);
  EvtHandle sub = 0, ev[1];
  uint32_t n = 0;
  ASSERT_EQ(api->Subscribe(signal, L"Application", L"*", 0, kEvtSubscribeStartAtOldestRecord, &sub), 0u);
  ASSERT_EQ(api->Next(sub, 1, ev, 0, &n), 0u);
  // Each text comes from a number in the record: level 2 gives "Bad", task 1 "Backup", opcode 10
  // "Go" and keyword mask 0x8 "Disk". Event 5 puts the first item, "C:", into its message.
  for (const auto& f :
       {std::make_pair(kEvtFormatMessageEvent, L"Disk C: is full"), std::make_pair(kEvtFormatMessageLevel, L"Bad"),
        std::make_pair(kEvtFormatMessageTask, L"Backup"), std::make_pair(kEvtFormatMessageOpcode, L"Go"),
        std::make_pair(kEvtFormatMessageKeyword, L"Disk")}) {
    wchar_t buf[64];
    uint32_t used = 0;
    ASSERT_EQ(api->FormatMessage(0, ev[0], 0, f.first, 64, buf, &used), 0u) << f.first;
    EXPECT_STREQ(buf, f.second);
  }

  // --after leaves out the given id itself, so of 1, 2 and 3 only record 3 is printed, on a single
  // line.
  ASSERT_EQ(RunTool({"--store", dir, "dump", "--channel", "application", "--after", "2"}, &out), 0);
  EXPECT_NE(out.find("\"record_id\":3,\"provider\":\"Prov\",\"provider_guid\":"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_NE(out.find("{\"name\":\"size\",\"type\":10,\"value\":\"1024\"}"), std::string::npos);
  // Without --channel every channel is dumped: 5 records from System and 3 from Application.
  ASSERT_EQ(RunTool({"--store", dir, "dump"}, &out), 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8);

  const auto file = temp / "Application.xml";
  ASSERT_EQ(RunTool({"--store", dir, "export", "--channel", "Application", file.string()}), 0);
  std::istringstream lines(tqtest::ReadFile(file));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // rfind with position 0 can only match at the start of the line, which makes this a prefix
    // check. Using count as the record id also proves that the lines are in id order.
    EXPECT_EQ(line.rfind("<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
                         "<Provider Name='Prov' Guid='{01234567-89AB-CDEF-0123-456789ABCDEF}'/>"
                         "<EventID>5</EventID><Version>0</Version><Level>2</Level><Task>1</Task><Opcode>10</Opcode>"
                         "<Keywords>0x8</Keywords><TimeCreated SystemTime='2024-05-06T07:08:09.5000000Z'/>"
                         "<EventRecordID>" +
                             std::to_string(count) + "</EventRecordID>",
                         0),
              0u)
        << line;
    // The item from --data has no Name attribute, and the time is filled up to seven fraction
    // digits.
    EXPECT_NE(line.find("<Data>C:</Data><Data Name='size'>1024</Data>"
                        "<Data Name='when'>2024-01-01T00:00:00.0000000Z</Data></EventData></Event>"),
              std::string::npos);
  }
  EXPECT_EQ(count, 3);
}

// Checks at a large count that no record is lost, doubled or numbered out of order, by looking at
// the printed ids, the channel's counter and the stored records in turn.
TEST(Tqevtlog, RepeatWritesAHundredThousandNumberedRecords) {
  tqtest::TempDir temp;
  const std::string dir = temp.path().string();
  ASSERT_EQ(RunTool({"--store", dir, "init"}), 0);
  std::string out;
  ASSERT_EQ(RunTool({"--store", dir, "write", "--channel", "Application", "--provider", "P", "--type", "information",
                     "--data", "load", "--data-item", "n:int32:7", "--repeat", "100000"},
                    &out),
            0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 100000);
  // Seven characters are the six digits of the last id and its line break.
  EXPECT_EQ(out.substr(out.size() - 7), "100000\n");
  EXPECT_EQ(EventLogStore::Open(dir, false)->Channels()[0].lastRecordId, 100000u);
  // Mismatches are counted instead of checked one by one, so a fault gives one failure and not up
  // to 100000 messages.
  uint64_t records = 0, wrong = 0;
  EventLogStore::Open(dir, false)->ForEach("Application", 0, [&](const EventLogRecord& r) {
    ++records;
    // records was raised just before, so the first record is compared with 1. The size test stands
    // ahead of items[0] and items[1], and || stops there, so a short list is never indexed.
    wrong += r.recordId != records || r.provider != "P" || r.items.size() != 2 || r.items[0].text != "load" ||
             r.items[1].name != "n" || r.items[1].bits != 7;
  });
  EXPECT_EQ(records, 100000u);
  EXPECT_EQ(wrong, 0u);
}
