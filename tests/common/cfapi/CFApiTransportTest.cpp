// The server API transport against the fake central server, with the real event queue over a SQLite file:
// batches, their sizes and the events that cannot go, the schedule's back-off and replies, and the events'
// way out of the queue (removed only when accepted or deliberately dropped, read again otherwise).
#include <rapidjson/document.h>

#include <boost/thread/thread.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>

#include "common/cfapi/CFApiTransport.h"
#include "common/core/Config.h"
#include "common/core/Event.h"
#include "common/core/EventStats.h"
#include "common/core/JsonMsg.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/utils/CollectionGate.h"
#include "tests/common/cfapi/CfapiTestUtil.h"
#include "tests/support/Delivery.h"
#include "tests/support/LineEvents.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using namespace std::chrono_literals;

namespace tqtest {
namespace {

const std::string kOk = R"({"status":"ok"})";

// An event kind of this test program. The agent's own kinds write a binary value as a byte array; this one
// fails on it as an event whose field has no text form does, and gives no JSON at all for a field "nojson".
class LineEvent : public Event {
 public:
  EventTypeId GetTypeId() const override { return kScriptLogEventType; }
  void ConvertToJsonMsg(JsonMsg& msg) const override {
    for (const auto& [name, field] : GetFields()) {
      if (field.value.GetType() == Value::Binary) throw Value::BadConversion("Can't convert binary value to string");
    }
    if (GetFields().count("nojson") == 0) Event::ConvertToJsonMsg(msg);
  }
  Ptr Clone() const override { return std::make_shared<LineEvent>(*this); }
};

Event::Ptr CreateLineEvent() { return std::make_shared<LineEvent>(); }

enum class Odd { Binary, NoJson };

std::vector<std::string> Lines(int from, int to) { return NumberedTexts("line ", from, to); }

// The batch transport without a schedule: its send job runs on the test's thread.
class SendJobOnly : public CFApiTransportBase {
 public:
  SendJobOnly(std::shared_ptr<EventStats> stats, const std::wstring& certFolder)
      : CFApiTransportBase(std::move(stats), certFolder, CFApiAgentHooks(), CFApiTiming()) {}
  bool Start(TransportQueue* queue) override {
    queue_ = queue;
    return true;
  }
  void Stop() override { queue_ = nullptr; }
  std::wstring GetAgentUid() override { return L"agent-7f3a"; }
};

class Transport : public CfapiTest {
 protected:
  void SetUp() override {
    CfapiTest::SetUp();
    RegisterEventCreator(kScriptLogEventType, &CreateLineEvent);
    std::filesystem::create_directories(dir.path() / "storage");
    storage = std::make_shared<DbStorage>((dir.path() / "storage").wstring());
    storage->Init();
    queue = std::make_unique<EventQueue>(storage, stats, &gate);
    Server::Options options;
    options.onRequest = [this](const Server::Request& r) {
      std::lock_guard<std::mutex> lock(timesMutex);
      if (r.path.rfind(kIngestPath, 0) == 0) ingestTimes.push_back(std::chrono::steady_clock::now());
    };
    // A server with a limit on the size of a batch.
    options.answer = [this](const Server::Request& r) -> std::optional<Reply> {
      std::lock_guard<std::mutex> lock(timesMutex);
      const bool ingest = r.path.rfind(kIngestPath, 0) == 0;
      if (ingest && (refuseAll || (tooLargeAbove > 0 && r.body.size() > tooLargeAbove))) return Server::Answer(413);
      return std::nullopt;
    };
    server = std::make_unique<Server>(options);
    ServeAsCentralServer(*server);
  }
  void TearDown() override {
    if (transport) transport->Stop();
    transport.reset();
    queue.reset();
    storage.reset();
    CfapiTest::TearDown();
  }

  // Lines from..to-1 (with `payload` more bytes each), stored with one bookmark as a collector would.
  void AddLines(int from, int to, size_t payload = 0, const std::map<int, Odd>& odd = {}) {
    auto events = NumberedLineEvents<LineEvent>(from, to, payload, [&](int i, FieldMap& fields) {
      const auto it = odd.find(i);
      if (it != odd.end() && it->second == Odd::Binary) fields["raw"] = FieldValue(Value(Bytes{0x01, 0xfe}));
      if (it != odd.end() && it->second == Odd::NoJson) fields["nojson"] = FieldValue(Value("1"));
    });
    const Bookmark mark("test", "section", "source", std::to_string(to));
    queue->AddEvents(events, mark, mark);
  }

  // Lines from `next` on, one for each payload and stored alone; `next` moves past them.
  void AddPayloads(int& next, const std::vector<size_t>& payloads) {
    for (size_t payload : payloads) {
      AddLines(next, next + 1, payload);
      ++next;
    }
  }

  // Lines from..to-1 of one script, stored with one bookmark; line `large` (if any) is 15,500 emoji long, some
  // 62 KB.
  void AddScriptLines(int from, int to, int large) {
    auto events = NumberedLineEvents<LineEvent>(
        from, to, 0, [](int, FieldMap& fields) { fields["script"] = FieldValue(Value(std::string(kScript))); });
    std::string emoji;
    for (int i = 0; i < 15500; ++i) emoji += "\xF0\x9F\x98\x80";
    for (const auto& e : events) {
      if (e->GetText() == "line " + std::to_string(large)) e->SetText(e->GetText() + emoji);
    }
    const Bookmark mark("test", "section", "source", std::to_string(to));
    queue->AddEvents(events, mark, mark);
  }
  static constexpr const char* kScript = "/opt/scripts/emoji.sh";

  // The identifier of the queued event with the text's beginning.
  int64_t QueuedId(const std::string& text) {
    int64_t id = 0;
    while (const Event::Ptr e = queue->GetEvent()) {
      if (e->GetText().rfind(text, 0) == 0) id = e->GetId();
    }
    queue->Rewind();
    return id;
  }

  std::string ConfigText() const {
    return "[server]\nhostname = 127.0.0.1\nport = " + std::to_string(server->port()) + "\nssl = no\n" +
           extraServerKeys;
  }

  // Back-off seconds of a few milliseconds, and the random source at 0: waits are o, the longest of each step.
  static CFApiTiming Fast() {
    CFApiTiming t;
    t.backoffSecond = 5ms;
    t.random = [] { return 0u; };
    return t;
  }

  CFApiAgentHooks Hooks() {
    CFApiAgentHooks hooks;
    hooks.getAgentUid = [] { return std::wstring(L"agent-7f3a"); };
    hooks.getConfigHash = [this] {
      std::lock_guard<std::mutex> lock(hooksMutex);
      return configHash;
    };
    hooks.applyServerConfig = [this](const std::string& hash, const std::string& text) {
      std::lock_guard<std::mutex> lock(hooksMutex);
      applied.emplace_back(hash, text);
      configHash = hash;
    };
    hooks.regenerateAgentUid = [this] { ++regenerated; };
    return hooks;
  }

  void StartTransport(CFApiTiming timing = Fast(), std::shared_ptr<CFApiTransport::UpdateHandler> handler = nullptr) {
    transport = std::make_unique<CFApiTransport>(stats, (dir.path() / "cert").wstring(), std::move(handler), Hooks(),
                                                 std::move(timing));
    ASSERT_TRUE(transport->Configure(Config(ConfigText())));
    ASSERT_TRUE(transport->Start(queue.get()));
  }

  std::vector<Server::Request> RequestsTo(const std::string& path) const {
    std::vector<Server::Request> out;
    for (const auto& r : server->Requests()) {
      if (r.path.rfind(path, 0) == 0) out.push_back(r);
    }
    return out;
  }

  // The texts of the events of each batch that the server accepted, in arrival order.
  std::vector<std::vector<std::string>> AcceptedBatches() const { return AcceptedBatchTexts(*server); }
  // The same as the numbers of their lines, counted from `first`.
  std::vector<std::vector<int>> AcceptedBatchNumbers(int first) const {
    std::vector<std::vector<int>> batches;
    for (const auto& batch : AcceptedBatches()) {
      batches.emplace_back();
      for (const auto& text : batch) batches.back().push_back(std::stoi(text.substr(5)) - first);
    }
    return batches;
  }
  std::vector<std::string> Delivered() const { return DeliveredTexts(*server); }
  bool WaitDelivered(size_t n, std::chrono::milliseconds timeout = 20s) const {
    return WaitFor([&] { return Delivered().size() >= n; }, timeout, 10ms);
  }

  void RefuseAll(bool on) {
    std::lock_guard<std::mutex> lock(timesMutex);
    refuseAll = on;
  }

  // The batches refused as too large that held one event, in arrival order.
  std::vector<Server::Request> RefusedAlone() const {
    std::vector<Server::Request> out;
    for (const auto& r : RequestsTo(kIngestPath)) {
      rapidjson::Document body;
      body.Parse(r.body.c_str(), r.body.size());
      if (r.replied == 413 && !body.HasParseError() && body.IsObject() && body.HasMember("messages") &&
          body["messages"].IsArray() && body["messages"].Size() == 1) {
        out.push_back(r);
      }
    }
    return out;
  }

  std::pair<uint64_t, uint64_t> SentAndDropped() const {
    boost::posix_time::ptime start;
    uint64_t sent = 0, dropped = 0;
    double rate = 0;
    stats->GetSnapshot(start, sent, dropped, rate);
    return {sent, dropped};
  }

  // Requests, log and counts start anew for the next case of a table.
  void ForgetEarlierCases() {
    server->ClearRequests();
    log.Clear();
    stats->Reset();
  }

  // What is still queued once the transport has stopped.
  size_t LeftInQueue() {
    if (transport) transport->Stop();
    queue->Rewind();
    size_t n = 0;
    while (queue->GetEvent()) ++n;
    queue->Rewind();
    return n;
  }

  // The back-off waits the log shows, in order, each after the record that contains `after` (all when empty).
  std::vector<int> Postpones(const std::string& after = std::string()) const {
    static const std::regex line(R"(DoConnectJob \[Postpone connection by (\d+) sec\])");
    std::vector<int> out;
    bool seen = after.empty();
    for (const auto& record : log.Records()) {
      if (!seen) {
        seen = record.find(after) != std::string::npos;
        continue;
      }
      std::smatch m;
      if (std::regex_search(record, m, line)) out.push_back(std::stoi(m[1]));
    }
    return out;
  }

  std::unique_ptr<Server> server;
  std::string extraServerKeys;
  std::shared_ptr<EventStats> stats = std::make_shared<EventStats>(60000, 5000);
  CollectionGate gate;
  std::shared_ptr<DbStorage> storage;
  std::unique_ptr<EventQueue> queue;
  std::unique_ptr<CFApiTransport> transport;

  // Guards what the server's threads read and write.
  std::mutex timesMutex;
  std::vector<std::chrono::steady_clock::time_point> ingestTimes;
  size_t tooLargeAbove = 0;  // 0: no limit
  bool refuseAll = false;    // 413 to every batch, as a server or proxy in trouble may answer
  std::mutex hooksMutex;
  std::string configHash = "h1";
  std::vector<std::pair<std::string, std::string>> applied;
  std::atomic<int> regenerated{0};
};

TEST(BatchSizeController, GrowsAfterSevenWellFilledBatchesShrinksOnFailureAndKeepsTheFloor) {
  enum Op { Accepted, Failed, TooLarge };
  struct Step {
    Op op;
    size_t length;
    int times;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint32_t limit;
    uint32_t maximum;
    int32_t fills;
  };
  constexpr uint32_t kMax = BatchSizeController::kMaximum;
  constexpr uint32_t kFloor = BatchSizeController::kFloor;
  const size_t half = BatchSizeController::kStart / 2;
  const Case cases[] = {
      {"fresh", {}, 340650, kMax, 0},
      {"seven at least half full grow by half", {{Accepted, half, 7}}, 510975, kMax, 0},
      {"six are not enough", {{Accepted, half, 6}}, 340650, kMax, 6},
      {"a poorly filled batch takes one step back", {{Accepted, half, 6}, {Accepted, half - 1, 1}}, 340650, kMax, 5},
      {"and cannot go below zero", {{Accepted, 10, 3}}, 340650, kMax, 0},
      {"growth stops at the maximum", {{Accepted, kMax, 7 * 4}}, kMax, kMax, 0},
      {"a failure takes a third of the batch", {{Failed, 900000, 1}}, 300000, kMax, 0},
      {"but never below the floor", {{Failed, 1000, 1}}, kFloor, kMax, 0},
      {"a failure clears the fill count",
       {{Accepted, half, 6}, {Failed, 1021950, 1}, {Accepted, half, 1}},
       340650,
       kMax,
       1},
      {"413 lowers the maximum for good", {{TooLarge, 0, 1}, {Accepted, kMax, 20}}, kFloor, kFloor, 0},
      {"after 413 a failure keeps the floor", {{TooLarge, 0, 1}, {Failed, 900000, 1}}, kFloor, kFloor, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchSizeController batch;
    for (const Step& s : c.steps) {
      for (int i = 0; i < s.times; ++i) {
        if (s.op == Accepted) batch.IncreaseBatchSize(s.length);
        if (s.op == Failed) batch.DecreaseBatchSize(s.length);
        if (s.op == TooLarge) batch.LowerMaximumToFloor();
      }
    }
    EXPECT_EQ(batch.Limit(), c.limit);
    EXPECT_EQ(batch.Maximum(), c.maximum);
    EXPECT_EQ(batch.Fills(), c.fills);
  }
}

TEST(ConnectDelay, DoublesToAMaximumOfFiveMinutesWithAtMostHalfTakenOffAtRandom) {
  struct Case {
    int32_t multiplier;
    uint32_t random;
    int32_t wait;
    int32_t next;
  };
  const Case cases[] = {
      {1, 7, 0, 2},
      {2, 9, 1, 4},
      {4, 0, 3, 8},
      {4, 1, 2, 8},
      {8, 3, 4, 16},
      {256, 0, 255, 512},
      {256, 127, 128, 512},
      {512, 0, 300, 512},
      {512, 150, 150, 512},
      {512, 151, 300, 512},
      // After a server error: 5 to 14 seconds.
      {10, 0, 9, 20},
      {10, 4, 5, 20},
      {15, 0, 14, 30},
      {15, 7, 7, 30},
  };
  for (const Case& c : cases) {
    int32_t multiplier = c.multiplier;
    EXPECT_EQ(CFApiTransport::ConnectDelay(multiplier, c.random), c.wait) << c.multiplier << " " << c.random;
    EXPECT_EQ(multiplier, c.next) << c.multiplier << " " << c.random;
  }
}

TEST_F(Transport, FailedConnectionsBackOffInDoublingStepsToFiveMinutes) {
  CFApiTiming timing = Fast();
  timing.backoffSecond = 2ms;
  // The connection opens, and each status report finds it closed.
  server->SetReply(kStatusPath, Server::Close());
  StartTransport(timing);
  ASSERT_TRUE(WaitFor([&] { return Postpones().size() >= 10; }, 30s)) << Postpones().size();
  transport->Stop();
  const std::vector<int> waits = Postpones();
  EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 10),
            (std::vector<int>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300}));
  // The first attempt waits no time.
  const auto records = log.Records();
  const auto first = std::find_if(records.begin(), records.end(), [](const std::string& r) {
    return r.find("Connecting to server 127.0.0.1:") != std::string::npos;
  });
  const auto firstWait = std::find_if(records.begin(), records.end(), [](const std::string& r) {
    return r.find("Postpone connection") != std::string::npos;
  });
  EXPECT_LT(first, firstWait);
  EXPECT_TRUE(Logged("Re-connecting to server 127.0.0.1:" + std::to_string(server->port())));
}

TEST_F(Transport, StopEndsABackOffWithoutAnotherAttempt) {
  CFApiTiming timing = Fast();
  timing.backoffSecond = 1h;
  server->SetReply(kStatusPath, Server::Close());
  StartTransport(timing);
  ASSERT_TRUE(WaitFor([&] { return Postpones().size() == 1; }));
  const int connections = server->Connections();
  const auto begin = std::chrono::steady_clock::now();
  transport->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2min) << "the back-off of an hour is ended";
  EXPECT_EQ(server->Connections(), connections);
  EXPECT_TRUE(Logged("CFApiTransport Control thread interrupted."));
}

TEST_F(Transport, StartNeedsAConfigurationAndStopEndsIt) {
  CFApiTransport unconfigured(stats, (dir.path() / "cert").wstring(), nullptr);
  EXPECT_FALSE(unconfigured.Start(queue.get()));
  EXPECT_TRUE(
      Logged("error Start [Error: _cfapiConnection not initialized. Call CFApiTransportBase::Configure "
             "first!]"));
  StartTransport();
  ASSERT_TRUE(WaitFor([&] { return !RequestsTo(kStatusPath).empty(); }));
  transport->Stop();
  // The connection went with the stop.
  EXPECT_FALSE(transport->Start(queue.get()));
}

// Only the reconnect period is taken in place; any other change of the connection settings needs a new
// transport.
TEST_F(Transport, ReconfigureKeepsTheTransportOnlyForANewReconnectPeriod) {
  const std::string base = "[server]\nhostname = Collector.Example\nport = 9000\nssl = no\n";
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"same", base, true},
      {"reconnect period", base + "reconnect = 5\n", true},
      {"host in other letter case", "[server]\nhostname = collector.example\nport = 9000\nssl = no\n", true},
      {"port", "[server]\nhostname = Collector.Example\nport = 9001\nssl = no\n", false},
      {"TLS", "[server]\nhostname = Collector.Example\nport = 9000\n", false},
      {"expected name", base + "ssl_cn = other\n", false},
      {"accept mode", base + "ssl_accept_any = yes\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFApiTransport t(stats, (dir.path() / "cert").wstring(), nullptr);
    ASSERT_TRUE(t.Configure(Config(base)));
    EXPECT_EQ(t.GetUrl(), L"cfapi://Collector.Example:9000");
    EXPECT_EQ(t.Reconfigure(Config(c.text)), c.kept);
    EXPECT_EQ(t.GetHost(), "Collector.Example");
  }
  CFApiTransport t(stats, (dir.path() / "cert").wstring(), nullptr);
  ASSERT_TRUE(t.Configure(Config("[server]\nhostname = Collector.Example\n")));
  EXPECT_EQ(t.GetUrl(), L"cfapi-ssl://Collector.Example:9543");
}

// Every `reconnect` minutes the connection is dropped and opened again, as a restoration, not a loss.
TEST_F(Transport, ConnectionIsRenewedEveryReconnectPeriod) {
  CFApiTiming timing = Fast();
  timing.minute = 200ms;
  // The schedule looks at the period when it wakes for a status report.
  timing.statusPeriod = 50ms;
  extraServerKeys = "reconnect = 1\n";
  StartTransport(timing);
  ASSERT_TRUE(WaitFor([&] { return log.Matching("Connection successfully restored").size() >= 2; }));
  const auto records = log.Records();
  transport->Stop();
  std::vector<std::string> sequence;
  for (const auto& r : records) {
    for (const char* text : {"Take a moment to disconnect...", "Re-connecting to server ",
                             "Connection successfully restored", "Connection was lost"}) {
      if (r.find(text) != std::string::npos) sequence.push_back(text);
    }
  }
  ASSERT_GE(sequence.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(sequence.begin(), sequence.begin() + 6),
            (std::vector<std::string>{"Take a moment to disconnect...", "Re-connecting to server ",
                                      "Connection successfully restored", "Take a moment to disconnect...",
                                      "Re-connecting to server ", "Connection successfully restored"}));
}

// The status reply steers identifier, configuration and the configuration request; the agent's own hash
// goes with every report.
TEST_F(Transport, StatusRepliesApplyConfigurationAndRenewTheIdentifier) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::pair<std::string, std::string>> applied;
    int regenerated;
    bool configRequested;
  };
  const Case cases[] = {
      {"own hash: nothing applied, the configuration request is put off", R"({"config_hash":"h1"})", {}, 0, false},
      {"new hash: applied once", R"({"config_hash":"h2","config":"[logging]\n"})", {{"h2", "[logging]\n"}}, 0, false},
      {"no hash: the configuration is asked for", "{}", {}, 0, true},
      {"reuid", R"({"hint":"reuid"})", {}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRequests();
    server->SetReply(kStatusPath, Server::Answer(200, c.reply));
    configHash = "h1";
    applied.clear();
    regenerated = 0;
    CFApiTiming timing = Fast();
    timing.statusPeriod = 100ms;
    timing.configPeriod = 100ms;
    StartTransport(timing);
    ASSERT_TRUE(WaitFor([&] { return RequestsTo(kStatusPath).size() >= 4; }));
    transport->Stop();
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(regenerated > 0, c.regenerated > 0);
    const auto statuses = RequestsTo(kStatusPath);
    EXPECT_NE(statuses.front().body.find(R"("config_hash":"h1")"), std::string::npos) << statuses.front().body;
    const auto configs = RequestsTo(kConfigPath);
    EXPECT_EQ(!configs.empty(), c.configRequested);
    if (!configs.empty()) {
      EXPECT_EQ(configs.front().query, "hash=h1&block=0");
    }
  }
}

// Whatever an earlier transport read and never sent is sent by the next one.
TEST_F(Transport, StartReadsFromTheFirstUnsentEvent) {
  AddLines(0, 5);
  ASSERT_TRUE(queue->GetEvent());
  ASSERT_TRUE(queue->GetEvent());
  StartTransport();
  ASSERT_TRUE(WaitDelivered(5));
  EXPECT_EQ(Delivered(), Lines(0, 5));
  // The server records a batch before it answers; the transport counts it once the answer is in.
  EXPECT_TRUE(WaitFor([&] { return SentAndDropped() == std::make_pair(uint64_t{5}, uint64_t{0}); }, 10s, 10ms))
      << SentAndDropped().first << " sent, " << SentAndDropped().second << " dropped";
  EXPECT_EQ(LeftInQueue(), 0u);
}

// A job that ends before its request leaves the queue as it found it.
TEST_F(Transport, InterruptedSendJobLeavesTheEventsToBeReadAgain) {
  AddLines(0, 3);
  SendJobOnly job(stats, (dir.path() / "cert").wstring());
  ASSERT_TRUE(job.Configure(Config(ConfigText())));
  job.Start(queue.get());
  std::atomic<bool> go{false};
  boost::thread runner([&] {
    while (!go) std::this_thread::yield();
    job.DoSendJob();
  });
  runner.interrupt();
  go = true;
  runner.join();
  EXPECT_EQ(server->RequestCount(), 0u);
  const Event::Ptr next = queue->GetEvent();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->GetText(), "line 0");
}

// Batches close at the byte limit; an event too large for any batch is dropped and counted.
TEST_F(Transport, LargeEventsGoAloneAndEventsAboveTheMaximumAreDropped) {
  struct Case {
    const char* name;
    std::vector<size_t> payloads;
    std::vector<std::vector<int>> batches;
    uint64_t dropped;
  };
  const Case cases[] = {
      {"a large event alone", {500000, 10}, {{0}, {1}}, 0},
      {"a large event after a small one waits for the next batch", {10, 500000}, {{0}, {1}}, 0},
      {"above the maximum", {2000000, 10, 10}, {{1, 2}}, 1},
      {"small ones share a batch", {10, 10, 10}, {{0, 1, 2}}, 0},
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRequests();
    const int first = next;
    AddPayloads(next, c.payloads);
    const uint64_t droppedBefore = SentAndDropped().second;
    SendJobOnly job(stats, (dir.path() / "cert").wstring());
    ASSERT_TRUE(job.Configure(Config(ConfigText())));
    job.Start(queue.get());
    for (int i = 0; i < 5 && queue->HasEvents(); ++i) job.DoSendJob();
    EXPECT_FALSE(queue->HasEvents());
    EXPECT_EQ(AcceptedBatchNumbers(first), c.batches);
    EXPECT_EQ(SentAndDropped().second - droppedBefore, c.dropped);
  }
  EXPECT_TRUE(Logged("Dropping the event! The event is too large, JSON size is "));
}

// An event without a JSON form is dropped and counted alone: the batch before it goes, the events after
// it follow.
TEST_F(Transport, EventWithoutJsonFormIsDroppedWhileItsNeighboursArrive) {
  struct Case {
    const char* name;
    std::map<int, Odd> odd;
    std::vector<std::vector<std::string>> batches;
  };
  const Case cases[] = {
      {"binary field in the middle", {{2, Odd::Binary}}, {{"line 0", "line 1"}, {"line 3", "line 4"}}},
      {"binary field first", {{0, Odd::Binary}}, {{"line 1", "line 2", "line 3", "line 4"}}},
      {"no JSON form at the end", {{4, Odd::NoJson}}, {{"line 0", "line 1", "line 2", "line 3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetEarlierCases();
    AddLines(0, 5, 0, c.odd);
    StartTransport();
    ASSERT_TRUE(WaitDelivered(4));
    // An event dropped last may be read by the next send job.
    ASSERT_TRUE(WaitFor([&] { return SentAndDropped().second == 1; }, 10s, 10ms));
    EXPECT_EQ(LeftInQueue(), 0u);
    EXPECT_EQ(AcceptedBatches(), c.batches);
    EXPECT_EQ(SentAndDropped(), std::make_pair(uint64_t{4}, uint64_t{1}));
    EXPECT_TRUE(Logged(c.odd.begin()->second == Odd::Binary
                           ? "error Cannot convert the event "
                           : "error ConvertToJsonMsg was not overridden for this type of event!"));
  }
}

// An unexpected answer resets the connection; the next one waits as after a server error, and the events
// are sent then.
TEST_F(Transport, UnexpectedIngestAnswersReconnectAfterABackOff) {
  for (const int code : {403, 404, 401}) {
    SCOPED_TRACE(code);
    server->ClearRequests();
    log.Clear();
    server->SetReplies(kIngestPath, {Server::Answer(code), Server::Answer(200, kOk)});
    AddLines(0, 3);
    StartTransport();
    ASSERT_TRUE(WaitDelivered(3));
    transport->Stop();
    EXPECT_EQ(Delivered(), Lines(0, 3));
    if (code != 401) {
      EXPECT_TRUE(
          Logged("trace CFApiTransport unexpected exception: Unexpected response code: " + std::to_string(code)));
    }
    // Random 0: the multiplier becomes 10, the wait 9 seconds.
    EXPECT_EQ(Postpones("Unexpected response code: " + std::to_string(code)), std::vector<int>{9});
    EXPECT_TRUE(Logged("Connection successfully restored"));
  }
}

// Server errors: each one shrinks the batch limit and makes the next connection wait; nothing is lost.
TEST_F(Transport, ServerErrorsForAWhileLoseNothing) {
  server->SetReplies(kIngestPath,
                     {Server::Answer(500), Server::Answer(502), Server::Answer(500), Server::Answer(200, kOk)});
  AddLines(0, 20);
  StartTransport();
  ASSERT_TRUE(WaitDelivered(20));
  EXPECT_EQ(LeftInQueue(), 0u);
  EXPECT_EQ(Delivered(), Lines(0, 20));
  EXPECT_EQ(SentAndDropped(), std::make_pair(uint64_t{20}, uint64_t{0}));
  EXPECT_EQ(Postpones(), (std::vector<int>{9, 9, 9}));
  EXPECT_EQ(transport->Batch().Limit(), BatchSizeController::kFloor);
}

// A reply that says nothing about the batch is no verdict on it: the batch waits out a back-off as after a
// server error and goes again, however often that happens. Only what the server says about the batch
// itself (400) drops it.
TEST_F(Transport, RepliesThatSayNothingAboutTheBatchNeverDropIt) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"a 200 that is not JSON", Server::Answer(200, "<html>proxy error</html>")},
      {"an error status", Server::Answer(200, R"({"status":"error"})")},
      {"an empty 200", Server::Answer(200)},
      {"closed without a reply", Server::Close()},
      {"a status code of no meaning here", Server::Answer(418, "teapot")},
  };
  int first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetEarlierCases();
    // Every batch goes on a fresh connection (on a reused one libcurl would send a request that got no reply
    // again by itself), and more replies in a row say nothing than any count of strikes would allow.
    for (auto [path, reply] :
         {std::pair(kStatusPath, Server::Answer(200, "{}")), std::pair(kConfigPath, Server::Answer(304))}) {
      reply.closeAfter = true;
      server->SetReply(path, reply);
    }
    server->SetReplies(kIngestPath, {c.reply, c.reply, c.reply, c.reply, c.reply, Server::Answer(200, kOk)});
    AddLines(first, first + 5);
    StartTransport();
    ASSERT_TRUE(WaitDelivered(5)) << Delivered().size();
    EXPECT_EQ(LeftInQueue(), 0u);
    EXPECT_EQ(Delivered(), Lines(first, first + 5));
    EXPECT_EQ(RequestsTo(kIngestPath).size(), 6u);
    EXPECT_EQ(SentAndDropped(), std::make_pair(uint64_t{5}, uint64_t{0}));
    EXPECT_FALSE(Logged("Unable to send batch!"));
    // Random 0: each one waits 9 seconds before the connection is opened again.
    EXPECT_EQ(Postpones(), (std::vector<int>{9, 9, 9, 9, 9}));
    first += 5;
  }
}

// 503 postpones the next send by the server's Retry-After, on the same connection and with the same batch size.
TEST_F(Transport, ServiceUnavailableWaitsForRetryAfter) {
  server->SetReplies(kIngestPath, {Server::Answer(503, "busy", {{"Retry-After", "1"}}), Server::Answer(200, kOk)});
  AddLines(0, 3);
  StartTransport();
  ASSERT_TRUE(WaitDelivered(3));
  transport->Stop();
  EXPECT_EQ(Delivered(), Lines(0, 3));
  std::lock_guard<std::mutex> lock(timesMutex);
  ASSERT_EQ(ingestTimes.size(), 2u);
  EXPECT_GE(ingestTimes[1] - ingestTimes[0], 950ms);
  EXPECT_FALSE(Logged("Re-connecting to server"));
  EXPECT_EQ(transport->Batch().Limit(), BatchSizeController::kStart);
}

// 413 lowers the maximum to the floor. A batch at the floor that is still too large goes one event at a
// time; an event is dropped only when it is too large even alone (its batch at least the floor, or larger
// than every body the server has taken), and a smaller one refused alone is kept and sent again after the
// back-off of a server error.
TEST_F(Transport, TooLargeRepliesDropOnlyAnEventTooLargeEvenAlone) {
  struct Case {
    const char* name;
    std::vector<size_t> payloads;
    std::vector<Reply> replies;  // after those of a server whose limit is:
    size_t limit;                // bytes of a batch, 0: none
    std::vector<std::vector<int>> batches;
    uint64_t dropped;
    std::vector<int> postpones;
  };
  const Reply tooLarge = Server::Answer(413);
  const Reply ok = Server::Answer(200, kOk);
  const Case cases[] = {
      {"a small event refused alone before any accepted batch is kept",
       {10},
       {tooLarge, tooLarge, tooLarge, ok},
       0,
       {{0}},
       0,
       {9, 9, 9}},
      {"several refused at the floor go one at a time",
       {10, 10, 10},
       {tooLarge, tooLarge, ok},
       0,
       {{0}, {1}, {2}},
       0,
       {}},
      {"a batch at the floor that the server never takes", {40000, 40000, 40000}, {ok}, 60000, {{0}, {1}, {2}}, 0, {}},
      {"an event too large even alone is dropped", {400000, 10}, {tooLarge, ok}, 0, {{1}}, 1, {}},
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetEarlierCases();
    {
      std::lock_guard<std::mutex> lock(timesMutex);
      tooLargeAbove = c.limit;
    }
    server->SetReplies(kIngestPath, c.replies);
    const int first = next;
    AddPayloads(next, c.payloads);
    StartTransport();
    const size_t events = c.payloads.size();
    ASSERT_TRUE(WaitFor([&] { return Delivered().size() + SentAndDropped().second >= events; }, 20s))
        << Delivered().size() << " delivered, " << SentAndDropped().second << " dropped";
    EXPECT_EQ(LeftInQueue(), 0u);
    EXPECT_EQ(AcceptedBatchNumbers(first), c.batches);
    EXPECT_EQ(SentAndDropped().second, c.dropped);
    EXPECT_EQ(Postpones(), c.postpones);
    EXPECT_EQ(transport->Batch().Maximum(), BatchSizeController::kFloor);
  }
}

// A server that takes batches but refuses an event even alone, larger than any batch it took (its limit lies
// below the floor of a batch): the event is dropped, named and counted, and every other event arrives once,
// in order.
TEST_F(Transport, EventRefusedAloneByAServerThatTakesBatchesIsDroppedAndTheRestArrives) {
  {
    std::lock_guard<std::mutex> lock(timesMutex);
    tooLargeAbove = 60000;
  }
  AddScriptLines(0, 60, 10);
  const int64_t id = QueuedId("line 10");
  CFApiTiming timing = Fast();
  timing.statusPeriod = 50ms;
  StartTransport(timing);
  std::vector<std::string> expected = Lines(0, 10);
  for (const std::string& line : Lines(11, 60)) expected.push_back(line);
  ASSERT_TRUE(WaitDelivered(expected.size())) << Delivered().size() << " delivered";
  // The status report counts it.
  ASSERT_TRUE(WaitFor([&] {
    const auto statuses = RequestsTo(kStatusPath);
    return !statuses.empty() && statuses.back().body.find(R"("dropped_events":1,)") != std::string::npos;
  }));
  EXPECT_EQ(LeftInQueue(), 0u);
  EXPECT_EQ(Delivered(), expected);
  EXPECT_EQ(SentAndDropped(), std::make_pair(uint64_t{59}, uint64_t{1}));
  // Named by its source, its identifier and the size of the body that the server refused last: its own.
  size_t refusedAlone = 0;
  for (const auto& r : RequestsTo(kIngestPath)) {
    if (r.replied == 413) refusedAlone = r.body.size();
  }
  ASSERT_GT(refusedAlone, 60000u);
  EXPECT_EQ(log.Matching("warng Dropping the event " + std::to_string(id) + " from " + kScript + " (" +
                         std::to_string(refusedAlone) + " bytes): the server refuses it as too large even alone.")
                .size(),
            1u);
}

// A server that has taken batches and then refuses everything as too large for a while says nothing about the
// size of an event smaller than what it took: such an event waits, each try after the back-off of a server
// error, and once the server takes batches again every event arrives once, in order, none dropped.
TEST_F(Transport, RefusalOfEverythingAfterAcceptedBatchesDropsNothingAndBacksOff) {
  AddLines(0, 20);
  // Read before the transport reads the queue; the events stored after them take the next identifiers.
  const int64_t id = QueuedId("line 0") + 20;
  StartTransport();
  ASSERT_TRUE(WaitDelivered(20));
  size_t largest = 0;
  for (const auto& r : RequestsTo(kIngestPath)) largest = std::max(largest, r.body.size());
  RefuseAll(true);
  AddLines(20, 50);
  ASSERT_TRUE(WaitFor([&] { return RefusedAlone().size() >= 4; })) << RefusedAlone().size();
  RefuseAll(false);
  ASSERT_TRUE(WaitDelivered(50)) << Delivered().size() << " delivered";
  EXPECT_EQ(LeftInQueue(), 0u);
  EXPECT_EQ(Delivered(), Lines(0, 50));
  EXPECT_EQ(SentAndDropped(), std::make_pair(uint64_t{50}, uint64_t{0}));
  EXPECT_FALSE(Logged("Dropping"));
  // Each try of the event alone comes on a new connection, after a back-off of 9 seconds (random 0).
  const auto refused = RefusedAlone();
  for (size_t i = 1; i < refused.size(); ++i) EXPECT_GT(refused[i].connection, refused[i - 1].connection) << i;
  const std::vector<int> waits = Postpones();
  EXPECT_GE(waits.size(), refused.size() - 1);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 9), static_cast<long>(waits.size()));
  const auto warnings = log.Matching("warng Delivery waits behind the event " + std::to_string(id) + " from ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(" bytes): the server refuses it as too large but has accepted bodies of up to " +
                             std::to_string(largest) + " bytes; it goes again after a back-off."),
            std::string::npos)
      << warnings[0];
}

// Until the server has taken a batch, a refusal of an event alone may come from what stands before the server:
// the event stays and goes again after the back-off, and delivery says that it waits behind it, at most once
// a period.
TEST_F(Transport, EventRefusedAloneBeforeAnyAcceptedBatchWaitsAndSaysSoOncePerPeriod) {
  struct Case {
    const char* name;
    std::chrono::milliseconds period;
    bool everyRefusal;
  };
  const Case cases[] = {
      {"once a minute", 60s, false},
      {"a period shorter than the back-off", 0ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetEarlierCases();
    // A proxy that refuses every batch.
    server->SetReply(kIngestPath, Server::Answer(413));
    AddScriptLines(0, 3, -1);
    const int64_t id = QueuedId("line 0");
    CFApiTiming timing = Fast();
    timing.waitingReportPeriod = c.period;
    StartTransport(timing);
    // Twice with all three, then the first alone, again and again.
    ASSERT_TRUE(WaitFor([&] { return RequestsTo(kIngestPath).size() >= 6; }));
    transport->Stop();
    const size_t refusedAlone = RequestsTo(kIngestPath).size() - 2;
    const auto warnings =
        log.Matching("warng Delivery waits behind the event " + std::to_string(id) + " from " + kScript + " (");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.size(), c.everyRefusal ? refusedAlone : 1u);
    EXPECT_NE(warnings[0].find(" bytes): the server refuses it as too large and has accepted no batch yet; it goes "
                               "again after a back-off."),
              std::string::npos)
        << warnings[0];
    EXPECT_EQ(LeftInQueue(), 3u);
    EXPECT_EQ(SentAndDropped(), std::make_pair(uint64_t{0}, uint64_t{0}));
    queue->RemoveOldEvents(id + 2);
  }
}

// The update client as the transport sees it: told of versions, asked for package information, given a
// download with its callback, all on the control thread.
class RecordingUpdateHandler : public CFApiTransport::UpdateHandler {
 public:
  std::string GetPackageType() override { return "DEB"; }
  bool OnNewVersion(const std::string& version, bool forced) override {
    std::lock_guard<std::mutex> lock(mutex);
    versions.emplace_back(version, forced);
    return true;
  }
  void OnPackageInfo(const PackageInfo& info, CFApiTransport& transport) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      packages.push_back(info);
    }
    if (!folder.empty()) {
      transport.Download(info.downloadPath, folder, info.fileName,
                         [this](const CurlConnection::DownloadResponse& response) {
                           std::lock_guard<std::mutex> lock(mutex);
                           downloads.push_back(response);
                         });
    }
    if (onPackageInfo) onPackageInfo(transport);
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> versions;
  std::vector<PackageInfo> packages;
  std::vector<CurlConnection::DownloadResponse> downloads;
  std::wstring folder;
  std::function<void(CFApiTransport&)> onPackageInfo;
};

const std::string kPackageInfo =
    R"({"versionInfo":{"verMajor":4,"verMinor":1,"verRevision":0,"verBuildNumber":"7","fileName":"tq.deb"},)"
    R"("downloadPath":"/files/tq.deb"})";

TEST_F(Transport, UpdateHandlerLearnsOfVersionsAndGetsPackagesDownloaded) {
  auto handler = std::make_shared<RecordingUpdateHandler>();
  handler->folder = (dir.path() / "download").wstring();
  std::filesystem::create_directories(dir.path() / "download");
  server->SetReplies(kStatusPath, {Server::Answer(200, R"({"availableVersion":"4.1.0.7","forced":"true"})"),
                                   Server::Answer(200, "{}")});
  server->SetReply(kPackageInfoPath, Server::Answer(200, kPackageInfo));
  server->SetReply("/files/",
                   Server::Answer(200, "package bytes", {{"Content-Disposition", "attachment; filename=\"tq.deb\""}}));
  CFApiTiming timing = Fast();
  timing.limits.freeSpace = [](const std::filesystem::path&) { return std::optional<uint64_t>(uint64_t{1} << 40); };
  StartTransport(timing, handler);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(handler->mutex);
    return !handler->downloads.empty();
  }));
  transport->Stop();
  std::lock_guard<std::mutex> lock(handler->mutex);
  EXPECT_EQ(handler->versions, (std::vector<std::pair<std::string, bool>>{{"4.1.0.7", true}}));
  ASSERT_EQ(handler->packages.size(), 1u);
  EXPECT_EQ(handler->packages[0].verBuild, 7);
  EXPECT_EQ(handler->downloads[0].code, 200);
  EXPECT_EQ(ReadFile(std::filesystem::path(handler->downloads[0].filePath)), "package bytes");
  const auto statuses = RequestsTo(kStatusPath);
  EXPECT_NE(statuses.front().body.find(R"("packageType":"DEB")"), std::string::npos) << statuses.front().body;
  const auto infos = RequestsTo("/api/v1/agent/packages/info/DEB");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].query.find("&version="), std::string::npos) << infos[0].query;
  EXPECT_TRUE(Logged("trace UpdateInfo received: available package version: 4.1.0.7 file: tq.deb"));
}

// A transport whose test handler can leave the connection half-way through a request, as a failure outside
// the request engine would.
class StuckTransport : public CFApiTransport {
 public:
  using CFApiTransport::CFApiTransport;
  void LeaveConnectionSending() { Connection()->SetState(CurlConnection::Sending); }
};

TEST_F(Transport, ConnectionLeftHalfWayIsResetAndTheScheduleGoesOn) {
  auto handler = std::make_shared<RecordingUpdateHandler>();
  handler->onPackageInfo = [](CFApiTransport& t) { static_cast<StuckTransport&>(t).LeaveConnectionSending(); };
  server->SetReplies(kStatusPath,
                     {Server::Answer(200, R"({"availableVersion":"4.1.0.7"})"), Server::Answer(200, "{}")});
  server->SetReply(kPackageInfoPath, Server::Answer(200, kPackageInfo));
  transport = std::make_unique<StuckTransport>(stats, (dir.path() / "cert").wstring(), handler, Hooks(), Fast());
  ASSERT_TRUE(transport->Configure(Config(ConfigText())));
  ASSERT_TRUE(transport->Start(queue.get()));
  // Reset, reconnected and reporting again.
  ASSERT_TRUE(WaitFor([&] { return RequestsTo(kStatusPath).size() >= 2; })) << RequestsTo(kStatusPath).size();
  AddLines(0, 2);
  ASSERT_TRUE(WaitDelivered(2));
  transport->Stop();
  EXPECT_TRUE(Logged("warng Connection found in state Sending between jobs. Resetting it."));
}

}  // namespace
}  // namespace tqtest
