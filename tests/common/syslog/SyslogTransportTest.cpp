#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/core/Config.h"
#include "common/core/Event.h"
#include "common/core/EventStats.h"
#include "common/core/SyslogRecord.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/syslog/SyslogTransport.h"
#include "common/utils/CollectionGate.h"
#include "common/utils/Logger.h"
#include "tests/support/CertMaker.h"
#include "tests/support/LineEvents.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryTransportQueue.h"
#include "tests/support/SyslogSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using namespace std::chrono_literals;
using tqtest::SyslogSink;

namespace {

// An event that fills every part of the record, so each line is distinct and its bytes are known.
class LineEvent : public Event {
 public:
  EventTypeId GetTypeId() const override { return kScriptLogEventType; }
  void ConvertToSyslogMsg(SyslogRecord& record) const override {
    const auto& fields = GetFields();
    if (fields.count("unconvertible")) throw Value::BadConversion("Can't convert binary value to string");
    record.facility = 1;
    record.severity = 6;
    record.timestamp =
        boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(10, 1, 2));
    record.hostname = "web-01";
    record.appName = "tqtest";
    for (const auto& [name, value] : fields) record.sdParams.emplace_back(name, value.value.ToString());
    record.message = GetText();
  }
  Ptr Clone() const override { return std::make_shared<LineEvent>(*this); }
};

std::string ExpectedLine(int seq) {
  return "<14>1 2024-03-05T10:01:02Z web-01 tqtest - - [tqagent@4259 seq=\"" + std::to_string(seq) +
         "\"] \xEF\xBB\xBFline " + std::to_string(seq);
}

// The transport reads from the queue's transport view held in memory; the end-to-end tests of the
// agent run it on the real queue.
class Transport : public ::testing::Test {
 protected:
  void TearDown() override {
    if (transport) transport->Stop();
    transport.reset();
    Logger::DebugLevel = 0;
  }

  // Lines numbered from..to-1, added to the queue as one batch.
  void AddLines(int from, int to, size_t payload = 0, bool unconvertibleFirst = false) {
    queue.Add(tqtest::NumberedLineEvents<LineEvent>(from, to, payload, [&](int i, FieldMap& fields) {
      if (unconvertibleFirst && i == from) fields["unconvertible"] = FieldValue(Value(std::string("1")));
    }));
  }

  std::string ConfigText(const SyslogSink& sink, const std::string& extra = "ssl=no\n") {
    return "[server]\nproto=syslog\nhostname=127.0.0.1\nport=" + std::to_string(sink.port()) + "\n" + extra;
  }

  void StartTransport(const std::string& configText, SyslogTransport::Timing timing = SyslogTransport::Timing(),
                      TransportQueue* from = nullptr) {
    transport = std::make_unique<SyslogTransport>(stats, (dir.path() / "cert").wstring(), timing);
    ASSERT_TRUE(transport->Configure(Config(configText)));
    ASSERT_TRUE(transport->Start(from ? from : &queue));
  }

  uint64_t Sent() {
    boost::posix_time::ptime start;
    uint64_t sent = 0, dropped = 0;
    double rate = 0;
    stats->GetSnapshot(start, sent, dropped, rate);
    return sent;
  }
  uint64_t Dropped() {
    boost::posix_time::ptime start;
    uint64_t sent = 0, dropped = 0;
    double rate = 0;
    stats->GetSnapshot(start, sent, dropped, rate);
    return dropped;
  }
  bool WaitSent(uint64_t n, std::chrono::milliseconds timeout = 30s) {
    return tqtest::WaitFor([&] { return Sent() >= n; }, timeout);
  }
  // What a restarted agent would send again: the events whose delivery the transport did not see.
  size_t LeftAfterStop() {
    transport->Stop();
    transport.reset();
    queue.Rewind();
    return queue.Size();
  }

  static std::vector<std::string> Expected(int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i) lines.push_back(ExpectedLine(i));
    return lines;
  }

  tqtest::TempDir dir;
  tqtest::LogCapture log;
  std::shared_ptr<EventStats> stats = std::make_shared<EventStats>(60000, 5000);
  tqtest::MemoryTransportQueue queue;
  std::unique_ptr<SyslogTransport> transport;
};

TEST_F(Transport, DeliversQueuedEventsOverTcpAndRemovesThem) {
  Logger::DebugLevel = 1;  // the dropped event is logged at debug level
  SyslogSink sink;
  AddLines(0, 30, 0, true);  // the first event cannot be converted
  StartTransport(ConfigText(sink));
  EXPECT_EQ(transport->GetUrl(), L"syslog://127.0.0.1:" + std::to_wstring(sink.port()));
  ASSERT_TRUE(sink.WaitForLines(29, 30s));
  AddLines(30, 40);  // events arriving while connected wake the transport
  ASSERT_TRUE(sink.WaitForLines(39, 30s));
  ASSERT_TRUE(WaitSent(39));
  EXPECT_EQ(sink.Lines(), Expected(1, 40));
  EXPECT_EQ(Dropped(), 1u);
  EXPECT_EQ(log.Matching("debug ERROR while converting event to syslog format: Can't convert binary value to "
                         "string. Dropping event.")
                .size(),
            1u);
  EXPECT_EQ(LeftAfterStop(), 0u);
}

Event::Ptr CreateLineEvent() { return std::make_shared<LineEvent>(); }

// The event queue itself, over a database file, for what only the stored queue does: events kept in
// storage once its memory is full.
class TransportOnStoredQueue : public Transport {
 protected:
  void SetUp() override {
    RegisterEventCreator(kScriptLogEventType, &CreateLineEvent);
    std::filesystem::create_directories(dir.path() / "storage");
    storage = std::make_shared<DbStorage>((dir.path() / "storage").wstring());
    storage->Init();
    stored = std::make_unique<EventQueue>(storage, stats, &gate);
  }
  void TearDown() override {
    Transport::TearDown();
    stored.reset();
    storage.reset();
  }

  // Lines numbered from..to-1, stored with one bookmark as a collector would; `more` as for NumberedLineEvents.
  void AddStoredLines(int from, int to, const std::function<void(int, FieldMap&)>& more = {}) {
    auto events = tqtest::NumberedLineEvents<LineEvent>(from, to, 0, more);
    const Bookmark mark("test", "section", "source", std::to_string(to));
    stored->AddEvents(events, mark, mark);
  }

  CollectionGate gate;
  std::shared_ptr<DbStorage> storage;
  std::unique_ptr<EventQueue> stored;
};

// The backlog fills the queue's memory exactly with its last batch: once it is delivered, later events
// still go out, without a restart.
TEST_F(TransportOnStoredQueue, DeliveryGoesOnAfterABacklogThatFilledTheMemory) {
  SyslogSink sink;
  int backlog = 0;
  while (!stored->MoreInStorage()) {  // one event per batch: the batch that crosses the cap ends with it
    AddStoredLines(backlog, backlog + 1, [](int, FieldMap& fields) {
      fields["pad"] = FieldValue(Value(std::string(60000, 'x')));  // the size estimate counts fields
    });
    ++backlog;
    ASSERT_LT(backlog, 1000);
  }
  StartTransport(ConfigText(sink), SyslogTransport::Timing(), stored.get());
  ASSERT_TRUE(sink.WaitForLines(backlog, 30s));
  ASSERT_TRUE(WaitSent(backlog));
  AddStoredLines(backlog, backlog + 5);
  ASSERT_TRUE(sink.WaitForLines(backlog + 5, 30s)) << sink.LineCount();
  const std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(backlog + 5));
  for (int i = 0; i < backlog + 5; ++i) {
    const std::string end = "\xEF\xBB\xBFline " + std::to_string(i);
    EXPECT_EQ(lines[i].substr(lines[i].size() - std::min(lines[i].size(), end.size())), end) << i;
  }
}

TEST_F(Transport, DeliversOverTlsWithTheConfiguredAuthority) {
  const tqtest::TestCert ca = tqtest::MakeCa("Transport CA");
  const tqtest::TestCert leaf = tqtest::MakeLoopbackLeaf(ca);
  ca.SaveCert(dir / "ca.pem");
  SyslogSink::Options so;
  so.tls = true;
  so.certPem = leaf.certPem;
  so.keyPem = leaf.keyPem;
  SyslogSink sink(so);
  AddLines(0, 25);
  StartTransport(ConfigText(sink, "ssl=yes\nssl_ca_path=" + (dir / "ca.pem").string() + "\n"));
  EXPECT_EQ(transport->GetUrl(), L"syslog-ssl://127.0.0.1:" + std::to_wstring(sink.port()));
  ASSERT_TRUE(sink.WaitForLines(25, 30s));
  ASSERT_TRUE(WaitSent(25));
  EXPECT_EQ(sink.Lines(), Expected(0, 25));
  EXPECT_EQ(tqtest::ReadFile(dir / "cert" / "127.0.0.1.crt"), leaf.certPem);
  EXPECT_EQ(LeftAfterStop(), 0u);
}

// The receiver ends each session after a few lines: everything unacknowledged is sent again on the next
// connection, and every line arrives exactly once. The back-off stays at zero after sessions that delivered.
TEST_F(Transport, ReceiverClosingTheConnectionLosesAndRepeatsNothing) {
  SyslogSink::Options so;
  so.mode = SyslogSink::Mode::CloseAfterLines;
  so.closeAfter = 7;
  SyslogSink sink(so);
  AddLines(0, 40);
  StartTransport(ConfigText(sink));
  ASSERT_TRUE(sink.WaitForLines(40, 30s));
  ASSERT_TRUE(WaitSent(40));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.Lines(), Expected(0, 40));
  EXPECT_GE(sink.Connections(), 2);
  EXPECT_EQ(LeftAfterStop(), 0u);
}

// Across an agent restart: what was delivered is not sent again, what was not is.
TEST_F(Transport, RestartSendsWhatWasNotDeliveredExactlyOnce) {
  SyslogSink sink;
  AddLines(0, 20);
  StartTransport(ConfigText(sink));
  ASSERT_TRUE(sink.WaitForLines(20, 30s));
  ASSERT_TRUE(WaitSent(20));
  sink.SetMode(SyslogSink::Mode::Refuse);
  ASSERT_TRUE(tqtest::WaitFor([&] { return sink.OpenConnections() == 0; }, 30s));
  AddLines(20, 30);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(LeftAfterStop(), 10u);  // stops the transport and rewinds the queue, as a restart does
  AddLines(30, 35);
  sink.SetMode(SyslogSink::Mode::Normal);
  StartTransport(ConfigText(sink));
  ASSERT_TRUE(sink.WaitForLines(35, 30s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.Lines(), Expected(0, 35));
}

// A receiver that never reads: Stop still returns, closing the outstanding write after the drain time.
TEST_F(Transport, StopsPromptlyAgainstAStalledReceiver) {
  SyslogSink::Options so;
  so.mode = SyslogSink::Mode::StopReading;
  so.receiveBuffer = 4096;
  SyslogSink sink(so);
  // One line several times what the socket buffers of both ends hold: its write can never complete.
  AddLines(0, 1, 16 << 20);
  SyslogTransport::Timing timing;
  timing.connection.drain = 300ms;
  StartTransport(ConfigText(sink), timing);
  // Taken from the queue means handed to the connection, ahead of the disconnect that Stop sends.
  ASSERT_TRUE(tqtest::WaitFor([&] { return !queue.HasEvents(); }, 60s));
  const auto start = std::chrono::steady_clock::now();
  transport->Stop();
  // Below the default drain time and the control thread's longest wait, either of which would hold it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(log.Matching("Outstanding write did not complete within 300 ms while disconnecting.").size(), 1u);
  EXPECT_EQ(log.Matching("trace SysLogTransport Control thread interrupted.").size(), 1u);
  EXPECT_EQ(Sent(), 0u);
}

// A receiver that accepts and closes at once, with nothing to deliver: the back-off grows.
TEST_F(Transport, AcceptThenCloseDoesNotReconnectWithoutPause) {
  SyslogSink::Options so;
  so.mode = SyslogSink::Mode::CloseAfterLines;
  so.closeAfter = 0;
  SyslogSink sink(so);
  SyslogTransport::Timing timing;
  timing.connection.second = 100ms;
  StartTransport(ConfigText(sink), timing);
  ASSERT_TRUE(sink.WaitForConnections(3, 60s));
  // Attempts at once, 1-2 seconds later, then 3-6 seconds after that one.
  std::vector<int> delays;
  for (const auto& record : log.Matching("trace Postpone connection by ")) {
    delays.push_back(std::stoi(record.substr(record.find(" by ") + 4)));
  }
  ASSERT_GE(delays.size(), 2u);
  EXPECT_GE(delays[0], 1);
  EXPECT_LE(delays[0], 2);
  EXPECT_GE(delays[1], 3);
  EXPECT_LE(delays[1], 6);
}

TEST_F(Transport, ConnectionIsRenewedEveryReconnectPeriod) {
  SyslogSink sink;
  SyslogTransport::Timing timing;
  timing.minute = 150ms;
  timing.maxWait = 50ms;
  timing.stable = 100ms;  // renewed connections stayed up for the whole period
  AddLines(0, 5);
  StartTransport(ConfigText(sink, "ssl=no\nreconnect=1\n"), timing);
  ASSERT_TRUE(sink.WaitForLines(5, 30s));
  ASSERT_TRUE(sink.WaitForConnections(4, 30s));
  AddLines(5, 10);
  ASSERT_TRUE(sink.WaitForLines(10, 30s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink.Lines(), Expected(0, 10));
}

TEST_F(Transport, ReconfigureKeepsTheTransportOnlyForTheSameConnection) {
  SyslogSink sink;
  transport = std::make_unique<SyslogTransport>(stats, (dir.path() / "cert").wstring());
  EXPECT_EQ(transport->GetName(), L"syslog");
  EXPECT_FALSE(transport->Reconfigure(Config(ConfigText(sink))));  // never configured
  ASSERT_TRUE(transport->Configure(Config(ConfigText(sink, "ssl=no\nreconnect=30\n"))));
  EXPECT_EQ(transport->GetHost(), "127.0.0.1");
  EXPECT_TRUE(transport->Reconfigure(Config(ConfigText(sink, "ssl=no\nreconnect=5\n"))));
  EXPECT_TRUE(transport->Reconfigure(
      Config("[server]\nhostname=127.0.0.1\nport=" + std::to_string(sink.port()) + "\nssl=no\n")));
  EXPECT_FALSE(transport->Reconfigure(Config(ConfigText(sink, "ssl=no\nssl_cn=other\n"))));
  EXPECT_FALSE(transport->Reconfigure(Config(ConfigText(sink, "ssl=yes\n"))));
  ASSERT_TRUE(transport->Start(&queue));
  ASSERT_TRUE(transport->Start(&queue));  // a second start replaces the running control thread
  transport->Stop();
  EXPECT_FALSE(transport->Reconfigure(Config(ConfigText(sink))));
  EXPECT_EQ(transport->GetHost(), "");
}

TEST(SyslogBackoff, DelaysGrowToFiveMinutes) {
  std::vector<int32_t> backoffs;
  int32_t b = 0;
  for (int i = 0; i < 10; ++i) {
    backoffs.push_back(b);
    b = SyslogTransport::NextBackoff(b);
  }
  EXPECT_EQ(backoffs, (std::vector<int32_t>{0, 2, 6, 14, 30, 62, 126, 254, 300, 300}));
  const std::pair<int32_t, int32_t> ranges[] = {{0, 0},   {1, 2},    {3, 6},     {7, 14},   {15, 30},
                                                {31, 62}, {63, 126}, {127, 254}, {150, 300}};
  for (size_t i = 0; i < std::size(ranges); ++i) {
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (uint32_t r = 0; r < 1000; ++r) {
      const int32_t d = SyslogTransport::BackoffDelay(backoffs[i], r);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    EXPECT_EQ(lo, ranges[i].first) << backoffs[i];
    EXPECT_EQ(hi, ranges[i].second) << backoffs[i];
  }
}

}  // namespace
