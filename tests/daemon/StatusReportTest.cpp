/*
 * Checks the text of the agent's status report, its appearance in the log, and the agent
 * information block. A shared fixture feeds the report from hand-driven clocks, small files of
 * known size and fixed identity callbacks, so nearly every line can be compared literally. Tests
 * change the sources or move the clocks, format the report, split it into lines and check them by
 * index. The CPU meter carries state from one report to the next, so the order of the calls within
 * a test matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <stdexcept>

#include "common/core/EventStats.h"
#include "common/storage/DbStorage.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "daemon/AgentInfo.h"
#include "daemon/StatusReport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

using namespace tqagent;
namespace fs = std::filesystem;

namespace {

// The fixture's clocks count nanoseconds.
constexpr int64_t kSecond = 1000000000LL;

// The lines of a text as the log file shows them.
std::vector<std::string> Lines(const std::wstring& text) {
  // Splits at CRLF. Text ending in CRLF gives no extra empty line, because the loop stops once
  // start reaches the size, while an empty line in the middle is kept.
  std::string shown;
  Logger::AppendText(shown, text);
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < shown.size(); start = end + 2) {
    end = shown.find("\r\n", start);
    if (end == std::string::npos) end = shown.size();
    lines.push_back(shown.substr(start, end - start));
  }
  return lines;
}

}  // namespace

// Member order matters: storageDir_ exists before storage_ opens in it and outlives it, and the
// clock values are initialised before the objects whose callbacks read them.
class StatusReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1000 bytes here and 234 in the log folder inside it make the 1,234 the report shows. The 66
    // bytes elsewhere count once logDirectory points there.
    tqtest::WriteFile(data_ / "a.bin", std::string(1000, 'a'));
    fs::create_directories(data_ / "log");
    tqtest::WriteFile(data_ / "log" / "b.log", std::string(234, 'b'));
    tqtest::WriteFile(elsewhere_ / "c.log", std::string(66, 'c'));
    storage_.Init();

    // Observed is the sum of collected and dropped: 1,234,567 + 12 = 1,234,579.
    stats_.AddCollected(1234567);
    stats_.AddDropped(12);
    stats_.AddSent(1200);
    // 1200 events / 60 seconds = the expected 20.00 EPS.
    statsNow_ += 5 * kSecond;  // closes the bucket: 1200 events over the 60-second window

    sources_.meter = &meter_;
    sources_.stats = &stats_;
    sources_.storage = &storage_;
    sources_.dataDirectory = FromUtf8(data_.path().string());
    sources_.logDirectory = FromUtf8((data_ / "log").string());
    sources_.collectionState = L"Throttled";
    sources_.agentUid = L"agent-1";
    sources_.machineUuid = [] { return std::wstring(L"machine-1"); };
    sources_.hostName = [] { return std::string("host.example.com"); };
    sources_.hardwareThreads = 8;
  }

  tqtest::TempDir data_;
  tqtest::TempDir elsewhere_;
  tqtest::TempDir storageDir_;
  DbStorage storage_{FromUtf8(storageDir_.path().string())};
  int64_t statsNow_ = 0;
  EventStats stats_{60000, 5000, [this] { return statsNow_; }};
  // Starts away from zero, so an up time taken from the raw clock instead of from the meter's
  // start would show.
  int64_t wall_ = 100 * kSecond;
  int64_t cpu_ = 0;
  CpuMeter meter_{[this] { return wall_; }, [this] { return cpu_; }};
  StatusReportSources sources_;
};

TEST_F(StatusReportTest, ExactLines) {
  wall_ += 3723500LL * 1000000;               // 1 h 2 min 3.5 s
  // Multiplying before dividing keeps the integer arithmetic exact; the product, about 1.2e15,
  // fits in int64_t. The report rounds 3.27 to 3.3.
  cpu_ += 3723500LL * 1000000 * 327 / 10000;  // 3.27 %
  const uint64_t dbSize = storage_.GetStorageSize();
  const auto lines = Lines(FormatStatusReport(sources_));
  // Guards the fixed indexes and the begin() + 15 range below.
  ASSERT_GE(lines.size(), 16u);
  const std::vector<std::string> expected = {
      "    Agent Up Time 01:02:03.500000",
      "    Observed Events : 1,234,579\t (total events seen for all log sources since Agent started or changed server)",
      "    Collected Events: 1,234,567\t (=Observed-Dropped)",
      "    Sent Events     : 1,200\t (delivered to destination server)",
      "    Dropped Events  : 12\t (dropped due to local storage overflow or rejected by the server)",
      "    Collection State: Throttled",
      "    Sending Rate    : 20.00 EPS (average for last minute)",
      "    DB File Size    : " + std::to_string(dbSize / 1000) + "," + std::to_string(dbSize % 1000 + 1000).substr(1) +
          " bytes",
      "    CPU Usage       : 3.3% (average for last 3723 seconds, from total available of 800%)",
      "    Connection      : no connection",
      "    Hostname (FQDN) : host.example.com",
      "    Disk Space Used : 1,234 bytes",
      "    Machine UID     : machine-1",
      "    Agent UID       : agent-1",
      "",
  };
  // The expected size is built with exactly one comma, which holds only in this range. Adding 1000
  // and cutting the first digit keeps leading zeros: 45 becomes 1045, then "045".
  ASSERT_GT(dbSize, 1000u);
  ASSERT_LT(dbSize, 1000000u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 15), expected);
  EXPECT_EQ(lines[15].rfind("    Performance Counters", 0), 0u) << lines[15];
  EXPECT_EQ(meter_.LastReportNs(), wall_) << "the next report is due one period from now";

  // The next report covers only the time since this one.
  wall_ += 10 * kSecond;
  // 4 ms of processor time in 10 s rounds to zero, printed as "0%" without a decimal. Up time
  // still counts from the start, hence 01:02:13.5.
  cpu_ += 4 * 1000000;  // 0.04 %
  sources_.connection = L"https://server:443/api";
  sources_.logDirectory = FromUtf8(elsewhere_.path().string());
  // An exception from the callback must end up as text in its own line and not abort the report.
  sources_.machineUuid = []() -> std::wstring { throw std::runtime_error("no WMI"); };
  const auto next = Lines(FormatStatusReport(sources_));
  EXPECT_EQ(next[0], "    Agent Up Time 01:02:13.500000");
  EXPECT_EQ(next[8], "    CPU Usage       : 0% (average for last 10 seconds, from total available of 800%)");
  EXPECT_EQ(next[9], "    Connection      : https://server:443/api");
  EXPECT_EQ(next[11], "    Disk Space Used : 1,300 bytes") << "a log folder elsewhere is added";
  EXPECT_EQ(next[12], "    Machine UID     : Failed to get machine ID: no WMI");
}

// The report keeps its lines in the log; what it quotes from outside (the server's name, the host
// name, the identifier the server gave) cannot start one.
TEST_F(StatusReportTest, LoggedWithItsOwnLinesOnly) {
  sources_.connection = L"https://server:443/api\n2024-01-01 00:00:00.000000 0x00000001 <error> forged";
  sources_.hostName = [] { return std::string("host\rforged"); };
  sources_.agentUid = L"agent-1\x1b[1A";
  std::string text;
  {
    tqtest::LogCapture log;
    LogStatusReport(sources_);
    text = log.Text();
  }
  std::vector<std::string> lines;
  // Starts at the beginning of the log line holding the first report line, so its prefix is
  // included. If the report is absent, few or no lines are collected and the size check below
  // fails.
  for (size_t start = text.rfind("\n", text.find("Agent Up Time")) + 1, end; start < text.size(); start = end + 2) {
    end = text.find("\r\n", start);
    // Every line must end in CRLF; this also keeps end + 2 from wrapping around on npos.
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(start, end - start));
    // Splitting at CRLF would leave a lone CR or LF inside a line, so this catches a quoted break
    // that was not escaped.
    EXPECT_EQ(lines.back().find_first_of("\r\n"), std::string::npos) << lines.back();
  }
  ASSERT_GE(lines.size(), 16u) << text;
  // Only the first line carries the log prefix; the following ones start with the report's own
  // indent or are empty.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\S+ \S+ 0x[0-9a-f]{8} <trace> StatusReport:\d+ +\|     Agent Up Time .*)")))
      << lines[0];
  for (size_t i = 1; i < 15; ++i) EXPECT_TRUE(lines[i].empty() || lines[i].rfind("    ", 0) == 0) << lines[i];
  EXPECT_EQ(lines[9],
            "    Connection      : https://server:443/api\\n2024-01-01 00:00:00.000000 0x00000001 <error> forged");
  EXPECT_EQ(lines[10], "    Hostname (FQDN) : host\\x0Dforged");
  EXPECT_EQ(lines[13], "    Agent UID       : agent-1\\x1B[1A");
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(lines[15].rfind("    Performance Counters", 0), 0u) << lines[15];
}

// Paths are compared exactly: a log folder whose path differs from the data folder's only in letter case
// is another folder, and its files count.
TEST_F(StatusReportTest, DiskSpaceAddsALogFolderOutsideTheDataFolder) {
  tqtest::TempDir root;
  // Needs a file system that tells letter case apart, otherwise these names would share one
  // folder.
  for (const char* folder : {"Data/log", "DATA/log", "data"}) fs::create_directories(root / folder);
  tqtest::WriteFile(root / "Data" / "a.bin", std::string(1000, 'a'));
  tqtest::WriteFile(root / "Data" / "log" / "b.log", std::string(234, 'b'));
  tqtest::WriteFile(root / "DATA" / "log" / "c.log", std::string(66, 'c'));
  tqtest::WriteFile(root / "data" / "d.log", std::string(5, 'd'));
  // A log folder equal to or inside Data, with or without a trailing slash, is not counted twice:
  // 1000 + 234. The others add their own files: 1,234 + 66 = 1,300 and 1,234 + 5 = 1,239.
  struct Case {
    const char* logFolder;
    const char* disk;
  } cases[] = {
      {"Data/log", "1,234"}, {"Data/log/", "1,234"}, {"Data", "1,234"}, {"DATA/log", "1,300"}, {"data", "1,239"},
  };
  sources_.dataDirectory = FromUtf8((root / "Data").string());
  for (const auto& c : cases) {
    sources_.logDirectory = FromUtf8((root / c.logFolder).string());
    EXPECT_EQ(Lines(FormatStatusReport(sources_))[11], std::string("    Disk Space Used : ") + c.disk + " bytes")
        << c.logFolder;
  }
}

TEST_F(StatusReportTest, EmptyPartsAndLimits) {
  // Before the main thread made them: no statistics, no storage.
  sources_.stats = nullptr;
  sources_.storage = nullptr;
  sources_.machineUuid = [] { return std::wstring(); };
  sources_.hardwareThreads = 2;
  wall_ += 2 * kSecond;
  // 10 s of processor time in 2 s would be 500 %; two hardware threads limit it to 200 %.
  cpu_ += 10 * kSecond;  // more than two processors can give: capped
  const auto lines = Lines(FormatStatusReport(sources_));
  // A whole number of seconds is printed without a fraction.
  EXPECT_EQ(lines[0], "    Agent Up Time 00:00:02");
  // The first 23 characters end right after the zero, leaving out the explanation that follows.
  EXPECT_EQ(lines[1].substr(0, 23), "    Observed Events : 0");
  EXPECT_EQ(lines[6], "    Sending Rate    : 0.00 EPS (average for last minute)");
  EXPECT_EQ(lines[7], "    DB File Size    : 0 bytes");
  EXPECT_EQ(lines[8], "    CPU Usage       : 200.0% (average for last 2 seconds, from total available of 200%)");
  EXPECT_EQ(lines[12], "    Machine UID     : ");

  // A missing folder counts as zero bytes instead of raising an error.
  EXPECT_EQ(GetFolderDiskUsage(FromUtf8((data_ / "missing").string())), 0u);
}

TEST(AgentInfo, FormatAndLogFileHeader) {
  AgentInfo info;
  info.SetStartTimeNow();
  std::string text;
  Logger::AppendText(text, info.Format());
  // The fraction of the start time is optional, the process ID must be this test's own, and the
  // executable path must be absolute. regex_match covers the whole text, so an additional or
  // reordered line fails.
  const std::regex pattern(
      "    Agent Build     : [0-9.]+\r\n"
      "    Start Time      : [0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{6})?\r\n"
      "    Running as user : [^\r\n]+\r\n"
      "    Our Process ID  : " +
      std::to_string(::getpid()) +
      "\r\n"
      "    Executable Path : /[^\r\n]+\r\n"
      "    Operating System: [^\r\n]+ [^\r\n]+ [^\r\n]+\r\n");
  EXPECT_TRUE(std::regex_match(text, pattern)) << text;

  std::ostringstream header;
  WriteLogFileHeader(header);
  EXPECT_EQ(header.str(),
            "--- Ostwin Tessaro Agent log continuation "
            "-------------------------------------------------------------------\r\n\r\n\r\n");
}
