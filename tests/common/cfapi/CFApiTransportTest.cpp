// The server API transport against the fake central server, with the real event queue over a SQLite file:
// batches, their sizes and the events that cannot go, the schedule's back-off and replies, and the events'
// way out of the queue (removed only when accepted or deliberately dropped, read again otherwise).
#include <rapidjson/document.h>

#include <boost/thread/thread.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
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

// Characters that pack as badly as the base64 of random bytes does.
std::string RandomBase64(size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(54);
  std::string text(length, ' ');
  for (char& c : text) c = kAlphabet[random() % 64];
  return text;
}

// The number of each "line N..." that a request carried, in order.
std::vector<int> LineNumbers(const Server::Request& request) {
  std::vector<int> numbers;
  rapidjson::Document body;
  body.Parse(request.body.c_str(), request.body.size());
  if (body.HasParseError() || !body.IsObject() || !body.HasMember("messages") || !body["messages"].IsArray()) {
    return numbers;
  }
  for (const auto& message : body["messages"].GetArray()) {
    if (message.IsObject() && message.HasMember("text") && message["text"].IsString()) {
      numbers.push_back(std::atoi(message["text"].GetString() + 5));
    }
  }
  return numbers;
}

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

  // Line n with `tail` after its number, stored alone.
  void AddLine(int n, const std::string& tail) {
    auto events = NumberedLineEvents<LineEvent>(n, n + 1);
    events.front()->SetText(events.front()->GetText() + tail);
    const Bookmark mark("test", "section", "source", std::to_string(n + 1));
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
  std::vector<int> DeliveredNumbers() const {
    std::vector<int> numbers;
    for (const std::string& text : Delivered()) numbers.push_back(std::atoi(text.c_str() + 5));
    return numbers;
  }
  bool WaitDelivered(size_t n, std::chrono::milliseconds timeout = 20s) const {
    return WaitFor([&] { return Delivered().size() >= n; }, timeout, 10ms);
  }

  void RefuseAll(bool on) {
    std::lock_guard<std::mutex> lock(timesMutex);
    refuseAll = on;
  }

  // A limit on the unpacked body; 0: none.
  void RefuseBodiesAbove(size_t bytes) {
    std::lock_guard<std::mutex> lock(timesMutex);
    tooLargeAbove = bytes;
  }

  // The batches refused as too large, in arrival order.
  std::vector<Server::Request> Refused() const {
    std::vector<Server::Request> out;
    for (const auto& r : RequestsTo(kIngestPath)) {
      if (r.replied == 413) out.push_back(r);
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
// time; an event refused alone is dropped only when its body is at least the floor or the server takes the
// smaller event after it at once, and a drop waits out the back-off of a server error as a refusal does.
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
      {"a small event refused alone with nothing after it is kept",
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
      {"an event too large even alone is dropped", {400000, 10}, {tooLarge, ok}, 0, {{1}}, 1, {9}},
      {"the smaller event after it, dropped as malformed, takes it along",
       {2000, 10, 10},
       {tooLarge, tooLarge, tooLarge, Server::Answer(400), ok},
       0,
       {{2}},
       2,
       {9}},
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetEarlierCases();
    RefuseBodiesAbove(c.limit);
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

// A server that takes batches but refuses an event even alone, while it takes the smaller event after it (its
// limit lies below the floor of a batch): the event is dropped, named and counted, and every other event
// arrives once, in order; the drop waits out a back-off before delivery goes on.
TEST_F(Transport, EventRefusedAloneByAServerThatTakesBatchesIsDroppedAndTheRestArrives) {
  RefuseBodiesAbove(60000);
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
  const auto ingests = RequestsTo(kIngestPath);
  size_t refusedAlone = 0, last = 0;
  for (size_t i = 0; i < ingests.size(); ++i) {
    if (ingests[i].replied == 413) refusedAlone = ingests[i].body.size(), last = i;
  }
  ASSERT_GT(refusedAlone, 60000u);
  EXPECT_EQ(log.Matching("warng Dropping the event " + std::to_string(id) + " from " + kScript + " (" +
                         std::to_string(refusedAlone) + " bytes): the server refuses it as too large even alone.")
                .size(),
            1u);
  // The event after it went alone at once and was taken; what follows comes after a back-off.
  ASSERT_GT(ingests.size(), last + 2);
  EXPECT_EQ(LineNumbers(ingests[last + 1]), std::vector<int>{11});
  EXPECT_EQ(ingests[last + 1].connection, ingests[last].connection);
  EXPECT_GT(ingests[last + 2].connection, ingests[last + 1].connection);
  EXPECT_EQ(Postpones("Dropping the event"), std::vector<int>{9});
}

// A server or proxy that refuses everything for a while says nothing about the size of the event it refuses
// alone, however short the bodies it took before: the event waits, each try after the back-off of a server
// error (the smaller event after it, sent alone at once, is refused too), and once batches are taken again
// every event arrives once, in order, none dropped.
TEST_F(Transport, RefusalOfEverythingAfterOneShortBatchDropsNothingAndTriesOnlyAfterBackOffs) {
  struct Case {
    const char* name;
    bool oneByOne;  // each event stored after the one before it was tried
    int step;       // payload bytes more than the event before it
  };
  const Case cases[] = {
      {"longer events queue", false, 10},
      {"a slow source: one event per batch", true, 10},
      {"shorter events queue: each try takes the next one with it", false, -10},
  };
  CFApiTiming timing = Fast();
  timing.backoffSecond = 20ms;
  const auto fiveSeconds = 5 * timing.backoffSecond;
  constexpr int kLonger = 6;
  int first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetEarlierCases();
    RefuseAll(false);
    AddLines(first, first + 1);
    const int64_t held = QueuedId("line " + std::to_string(first)) + 1;
    StartTransport(timing);
    ASSERT_TRUE(WaitDelivered(1));
    RefuseAll(true);
    for (int i = 0; i < kLonger; ++i) {
      const size_t before = Refused().size();
      AddLine(first + 1 + i, " " + RandomBase64(c.step > 0 ? 10 + i * c.step : 10 - (kLonger - i) * c.step));
      if (c.oneByOne) ASSERT_TRUE(WaitFor([&] { return Refused().size() > before; }));
    }
    const auto tries = [&] {
      size_t n = 0;
      for (const auto& r : Refused()) n += LineNumbers(r) == std::vector<int>{first + 1};
      return n;
    };
    ASSERT_TRUE(WaitFor([&] { return tries() >= 4 || Logged("Dropping"); })) << tries();
    ASSERT_FALSE(Logged("Dropping"));
    RefuseAll(false);
    ASSERT_TRUE(WaitDelivered(1 + kLonger)) << Delivered().size() << " delivered";
    EXPECT_EQ(LeftInQueue(), 0u);
    std::vector<int> expected(1 + kLonger);
    std::iota(expected.begin(), expected.end(), first);
    EXPECT_EQ(DeliveredNumbers(), expected);
    EXPECT_EQ(SentAndDropped(), std::make_pair(uint64_t{1 + kLonger}, uint64_t{0}));

    // Before the event is first refused alone, at most the two batches that bring the limit down to the
    // floor; from then on each try of it comes on a new connection at least five back-off seconds after the
    // request before, and the next event goes alone only right after a try.
    const auto all = Refused();
    size_t at = 0;
    while (at < all.size() && LineNumbers(all[at]).size() > 1) ++at;
    EXPECT_LE(at, 2u);
    size_t probes = 0;
    for (size_t i = at; i < all.size(); ++i) {
      const std::vector<int> numbers = LineNumbers(all[i]);
      ASSERT_EQ(numbers.size(), 1u) << i;
      if (i == at) {
        EXPECT_EQ(numbers[0], first + 1);
        continue;
      }
      if (numbers[0] == first + 2) {
        ++probes;
        EXPECT_EQ(LineNumbers(all[i - 1]), std::vector<int>{first + 1}) << i;
        continue;
      }
      EXPECT_EQ(numbers[0], first + 1) << i;
      EXPECT_GE(all[i].arrived - all[i - 1].arrived, fiveSeconds) << i;
      EXPECT_GT(all[i].connection, all[i - 1].connection) << i;
    }
    EXPECT_EQ(probes > 0, c.step < 0) << probes;
    const auto warnings = log.Matching("warng Delivery waits behind the event " + std::to_string(held) + " from ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(" bytes): the server refuses it as too large and has taken no smaller event after "
                               "it; it goes again after a back-off."),
              std::string::npos)
        << warnings[0];
    first += 1 + kLonger;
  }
}

// An event refused alone stays when the event after it is not smaller both unpacked and as sent: a server
// that takes that event says nothing about a limit that counts the other measure. Here the limit ends after a
// while, and both arrive.
TEST_F(Transport, RefusedEventStaysWhenTheEventAfterItIsNotSmallerBothWays) {
  const std::string packsWell(5000, 'x');
  const std::string packsBadly = RandomBase64(2000);
  struct Case {
    const char* name;
    std::string refused, next;
    size_t unpackedLimit, receivedLimit;  // 0: none
  };
  const Case cases[] = {
      {"larger unpacked, smaller as sent; a limit on the received body", packsBadly, packsWell, 0, 1000},
      {"smaller unpacked, larger as sent; a limit on the unpacked body", packsWell, packsBadly, 4000, 0},
  };
  int first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetEarlierCases();
    RefuseBodiesAbove(c.unpackedLimit);
    server->SetReceivedBodyLimit(c.receivedLimit);
    AddLine(first, c.refused);
    AddLine(first + 1, c.next);
    StartTransport();
    const auto triedAlone = [&] {
      size_t n = 0;
      for (const auto& r : Refused()) n += LineNumbers(r).size() == 1;
      return n;
    };
    ASSERT_TRUE(WaitFor([&] { return triedAlone() >= 2 || SentAndDropped().second > 0; }));
    ASSERT_EQ(SentAndDropped().second, 0u);
    const size_t whileLimited = RequestsTo(kIngestPath).size();
    RefuseBodiesAbove(0);
    server->SetReceivedBodyLimit(0);
    ASSERT_TRUE(WaitDelivered(2));
    EXPECT_EQ(LeftInQueue(), 0u);
    EXPECT_EQ(DeliveredNumbers(), (std::vector<int>{first, first + 1}));
    EXPECT_EQ(SentAndDropped(), std::make_pair(uint64_t{2}, uint64_t{0}));
    const auto ingests = RequestsTo(kIngestPath);
    for (size_t i = 0; i < whileLimited; ++i) {
      EXPECT_NE(LineNumbers(ingests[i]), std::vector<int>{first + 1}) << "the next event went alone";
    }
    first += 2;
  }
}

// A proxy whose limit counts the body as received (gzipped): an event that packs badly is refused alone
// although the server took larger bodies, unpacked, before it. The smaller event after it is taken at once,
// so it is dropped, and the rest arrive in order.
TEST_F(Transport, EventThatPacksBadlyIsDroppedUnderALimitOnTheReceivedBody) {
  server->SetReceivedBodyLimit(3000);
  AddLines(0, 200);
  StartTransport();
  ASSERT_TRUE(WaitDelivered(200));
  size_t largest = 0;
  for (const auto& r : RequestsTo(kIngestPath)) largest = std::max(largest, r.body.size());
  AddLine(200, " " + RandomBase64(6000));
  AddLines(201, 260);
  std::vector<int> expected;
  for (int i = 0; i < 260; ++i) {
    if (i != 200) expected.push_back(i);
  }
  ASSERT_TRUE(WaitFor([&] { return DeliveredNumbers().size() >= expected.size(); }, 20s))
      << DeliveredNumbers().size() << " delivered";
  EXPECT_EQ(LeftInQueue(), 0u);
  EXPECT_EQ(DeliveredNumbers(), expected);
  EXPECT_EQ(SentAndDropped(), std::make_pair(uint64_t{259}, uint64_t{1}));
  const auto dropped = log.Matching("warng Dropping the event ");
  ASSERT_EQ(dropped.size(), 1u);
  const size_t size = std::stoul(dropped[0].substr(dropped[0].find(" (") + 2));
  // Smaller than a body it took, and larger as received than its limit.
  EXPECT_LT(size, largest);
  for (const auto& r : RequestsTo(kIngestPath)) {
    if (r.body.size() == size) EXPECT_GT(r.rawBody.size(), 3000u);
  }
}

// Delivery says that it waits behind an event refused alone at most once a period.
TEST_F(Transport, EventRefusedAloneWaitsAndSaysSoOncePerPeriod) {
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
    EXPECT_NE(warnings[0].find(" bytes): the server refuses it as too large and has taken no smaller event after it; "
                               "it goes again after a back-off."),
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
