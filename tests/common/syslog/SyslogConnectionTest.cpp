/*
 * Runs real SyslogConnection objects against a SyslogSink on the loopback address and checks what
 * the sink received, which states and sent ids were reported, and what was logged. A test builds a
 * connection with Make, starts it with Postpone, waits for READYTOSEND and only then sends. The
 * connection's callbacks fill the fixture's Recorder, whose waits let the test follow the
 * connection's progress. The TLS tests add certificates to the same fixture and check which server
 * certificates are accepted and which one is left pinned on disk.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/SyslogRecord.h"
#include "common/syslog/SyslogConnection.h"
#include "common/utils/Logger.h"
#include "tests/support/CertMaker.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SyslogSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsDecisionCases.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using namespace std::chrono_literals;
using tqtest::SyslogSink;
using State = SyslogConnection::State;

namespace {

// What a connection reports back, for waiting on.
struct Recorder {
  // Guards both vectors, as callbacks may add to them from the connection's thread while the test
  // reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<State> states;
  std::vector<int64_t> sent;

  SyslogConnection::StateCallback OnState() {
    return [this](State s) {
      std::lock_guard<std::mutex> lock(mutex);
      states.push_back(s);
      changed.notify_all();
    };
  }
  SyslogConnection::SentCallback OnSent() {
    // Tests send consecutive ids, so a write's last id and count name all of them.
    return [this](int64_t lastId, int32_t count) {
      std::lock_guard<std::mutex> lock(mutex);
      // A report of last id 7 and count 3 adds 5, 6 and 7.
      for (int64_t id = lastId - count + 1; id <= lastId; ++id) sent.push_back(id);
      changed.notify_all();
    };
  }
  // Searches the whole history, not just the latest state, so a state passed through quickly is
  // not missed. For the same reason a test that uses several connections must clear states between
  // them, or an old entry ends the wait at once.
  bool WaitState(State s, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
  bool WaitSent(size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return sent.size() >= n; });
  }
  // Returns a copy, so a test can go through it while the connection keeps reporting.
  std::vector<State> States() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
  std::vector<int64_t> Sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
};

SyslogRecord Record(const std::string& text) {
  SyslogRecord r;
  r.facility = 1;
  r.severity = 6;
  r.hostname = "host";
  r.message = text;
  return r;
}

// Builds the expected text with the agent's own writer and drops its final character, so that it
// compares equal to a line as the sink lists it.
std::string Line(const SyslogRecord& r) {
  std::string out;
  WriteSyslogRecord(out, r);
  out.pop_back();
  return out;
}

ConnectionOptions Plain(const SyslogSink& sink) {
  ConnectionOptions o;
  o.host = "127.0.0.1";
  o.port = sink.port();
  o.ssl = false;
  return o;
}

class Connection : public ::testing::Test {
 protected:
  // Tests match trace and debug lines in the log, so the level must be raised. It is static and
  // outlives the fixture, hence the reset in TearDown.
  void SetUp() override { Logger::DebugLevel = 1; }
  void TearDown() override { Logger::DebugLevel = 0; }

  // The callbacks point into rec, so the connection must be destroyed before the fixture. The
  // "cert" folder is where PinFile expects the pinned certificate.
  std::unique_ptr<SyslogConnection> Make(const ConnectionOptions& o, SyslogTimeouts t = SyslogTimeouts()) {
    return std::make_unique<SyslogConnection>(o, (dir.path() / "cert").wstring(), rec.OnState(), rec.OnSent(), t);
  }

  tqtest::TempDir dir;
  tqtest::LogCapture log;
  Recorder rec;
};

TEST_F(Connection, WritesLinesInOrderAndReportsEachCompletedWrite) {
  SyslogSink sink;
  auto conn = Make(Plain(sink));
  conn->Postpone(0);
  ASSERT_TRUE(rec.WaitState(SyslogConnection::READYTOSEND));
  std::vector<std::string> expected;
  for (int i = 1; i <= 3; ++i) {
    const SyslogRecord r = Record("message " + std::to_string(i));
    expected.push_back(Line(r));
    EXPECT_TRUE(conn->Send(i, r));
  }
  ASSERT_TRUE(sink.WaitForLines(3, 30s));
  EXPECT_EQ(sink.Lines(), expected);
  // The line can reach the sink before the completed write is reported here, so the ids need a
  // wait of their own.
  ASSERT_TRUE(rec.WaitSent(3));
  EXPECT_EQ(rec.Sent(), (std::vector<int64_t>{1, 2, 3}));
  const auto states = rec.States();
  // Only the first three states are compared, because sending may add others after them.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(
      std::vector<State>(states.begin(), states.begin() + 3),
      (std::vector<State>{SyslogConnection::CONNECTING, SyslogConnection::CONNECTED, SyslogConnection::READYTOSEND}));
  EXPECT_EQ(log.Matching("trace CONNECTED to 127.0.0.1 : " + std::to_string(sink.port())).size(), 1u);

  conn->Disconnect();
  ASSERT_TRUE(rec.WaitState(SyslogConnection::DISCONNECTED));
  // Once the connection is down a line is turned away at once, and the log names its id.
  EXPECT_FALSE(conn->Send(4, Record("late")));
  EXPECT_EQ(log.Matching("SyslogConnection in DISCONNECTED state, cannot send EventId=4").size(), 1u);
}

TEST_F(Connection, RefusedAndPeerClosedConnectionsGoDown) {
  {
    SyslogSink::Options so;
    so.mode = SyslogSink::Mode::Refuse;
    SyslogSink sink(so);
    auto conn = Make(Plain(sink));
    conn->Postpone(0);
    ASSERT_TRUE(rec.WaitState(SyslogConnection::DISCONNECTED));
    EXPECT_EQ(log.Matching("error Connection error. Connection refused").size(), 1u);
  }
  // The refused connection left a DISCONNECTED here, which would satisfy the next WaitState before
  // the new connection had done anything.
  rec.states.clear();
  {
    // Closes right after accepting; the agent's read sees the end.
    SyslogSink::Options so;
    so.mode = SyslogSink::Mode::CloseAfterLines;
    SyslogSink sink(so);
    auto conn = Make(Plain(sink));
    conn->Postpone(0);
    ASSERT_TRUE(rec.WaitState(SyslogConnection::DISCONNECTED));
    // Nothing is sent, so the whole sequence is known and can be compared exactly.
    EXPECT_EQ(rec.States(), (std::vector<State>{SyslogConnection::CONNECTING, SyslogConnection::CONNECTED,
                                                SyslogConnection::READYTOSEND, SyslogConnection::DISCONNECTED}));
    EXPECT_EQ(log.Matching("trace Disconnected by peer. End of file").size(), 1u);
  }
}

TEST_F(Connection, DestroyingAPostponedConnectionEndsAtOnce) {
  SyslogSink sink;
  const auto start = std::chrono::steady_clock::now();
  {
    auto conn = Make(Plain(sink));
    // The connection stays in its 300-second postponement for the whole block, so the destructor
    // has to cancel the timer.
    conn->Postpone(300);
    EXPECT_EQ(conn->GetState(), SyslogConnection::CONNECTING);
  }
  // Far below the postponement: the destructor did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(log.Matching("debug Postpone timer aborted.").size(), 1u);
  EXPECT_EQ(log.Matching("trace Postpone connection by 300 secs").size(), 1u);
  // The sink was never contacted: the cancelled timer did not count as an expired one.
  EXPECT_EQ(sink.Connections(), 0);
}

// A disconnect that reaches the connection's thread before the expired postponement's completion: the
// connection stays down and its thread ends, instead of connecting after its end and reading forever.
TEST_F(Connection, DisconnectBeforeThePostponementCompletesEndsTheConnection) {
  SyslogSink sink;
  const auto record = rec.OnState();
  // Declared apart from its construction because the callback calls through it. The callback first
  // runs inside Postpone, when the pointer is already set.
  std::unique_ptr<SyslogConnection> conn;
  // Called inside Postpone before the timer is set and the thread starts: the disconnect is queued first.
  conn = std::make_unique<SyslogConnection>(
      Plain(sink), (dir.path() / "cert").wstring(),
      [&](State s) {
        record(s);
        if (s == SyslogConnection::CONNECTING) conn->Disconnect();
      },
      rec.OnSent());
  conn->Postpone(0);
  // Waits for either outcome, the thread's end or a connection that came up after all. The wrong
  // one then fails the checks below without using up the full minute.
  ASSERT_TRUE(tqtest::WaitFor(
      [&] {
        const auto states = rec.States();
        return !log.Matching("Connection thread exiting").empty() ||
               std::find(states.begin(), states.end(), SyslogConnection::READYTOSEND) != states.end();
      },
      60s));
  EXPECT_EQ(rec.States(), (std::vector<State>{SyslogConnection::CONNECTING, SyslogConnection::DISCONNECTED}));
  EXPECT_EQ(log.Matching("debug Postpone timer aborted.").size(), 1u);
  EXPECT_EQ(sink.Connections(), 0);
}

// A receiver that stops reading: writes pile up past the high watermark; once it reads again they drain
// below the low one.
TEST_F(Connection, WatermarksThrottleAndReleaseTheSender) {
  // The watermark checks below read payload sums from the log, which this test asks for with a
  // higher level than the fixture sets.
  Logger::DebugLevel = 2;
  SyslogSink::Options so;
  so.mode = SyslogSink::Mode::StopReading;
  // A small receive buffer fills soon once the sink stops reading, so the lines pile up on the
  // sending side.
  so.receiveBuffer = 4096;
  SyslogSink sink(so);
  auto conn = Make(Plain(sink));
  conn->Postpone(0);
  ASSERT_TRUE(rec.WaitState(SyslogConnection::READYTOSEND));
  const std::string payload(64 * 1024, 'p');
  // 160 lines of 65536 bytes make 10485760, 40 times the 262144 checked below, so the mark is
  // passed even after the sockets have taken their share.
  const int count = 160;
  for (int i = 1; i <= count; ++i) ASSERT_TRUE(conn->Send(i, Record(payload)));
  ASSERT_TRUE(rec.WaitState(SyslogConnection::SENDING));
  // Reading resumes only after SENDING was seen; otherwise the queue might drain without reaching
  // the mark.
  sink.SetMode(SyslogSink::Mode::Normal);
  ASSERT_TRUE(rec.WaitSent(count, 30s));
  ASSERT_TRUE(sink.WaitForLines(count, 30s));
  const auto states = rec.States();
  // The search for READYTOSEND starts at the first SENDING, as the one reported on connecting lies
  // before it and would prove nothing.
  const auto sending = std::find(states.begin(), states.end(), SyslogConnection::SENDING);
  EXPECT_NE(std::find(sending, states.end(), SyslogConnection::READYTOSEND), states.end());
  EXPECT_EQ(std::count(states.begin(), states.end(), SyslogConnection::DISCONNECTED), 0);
  const auto sent = rec.Sent();
  // Ids must come back in the order sent, without gaps: index 0 holds id 1 and index 159 holds id
  // 160.
  for (int i = 0; i < count; ++i) ASSERT_EQ(sent[static_cast<size_t>(i)], i + 1);

  // The logged sums show where the state changed.
  const auto ready = log.Matching("HandleWrite set STATE READY payload size: ");
  ASSERT_FALSE(ready.empty());
  // The sum is the last word of the log line. 131072 equals two of the payloads.
  for (const auto& r : ready) EXPECT_LE(std::stoll(r.substr(r.rfind(' ') + 1)), 131072);
  const auto records = log.Records();
  int64_t lastSum = 0;
  bool checked = false;
  for (const auto& r : records) {
    // Records are read in log order, so at a state change lastSum holds the sum logged just before
    // it.
    if (r.find("buffer payload size: ") != std::string::npos) lastSum = std::stoll(r.substr(r.rfind(' ') + 1));
    if (r.find("set STATE SENDING") != std::string::npos && !checked) {
      EXPECT_GT(lastSum, 262144);
      // The line that crosses the mark starts from at most 262144 and adds 65536 bytes of payload
      // plus up to 64 for the rest of the line, so the sum can't exceed 327744.
      EXPECT_LE(lastSum, 262144 + static_cast<int64_t>(payload.size()) + 64);
      checked = true;
    }
  }
  // Without this the test would pass if the log held no change to SENDING at all.
  EXPECT_TRUE(checked);
}

// A disconnect with a write that never completes closes after the drain time, so the owner can stop.
TEST_F(Connection, DisconnectAgainstAStalledReceiverEndsAfterTheDrainTime) {
  SyslogSink::Options so;
  so.mode = SyslogSink::Mode::StopReading;
  so.receiveBuffer = 4096;
  SyslogSink sink(so);
  SyslogTimeouts t;
  // Short, so that giving up on the write is what ends the connection within the test's limit.
  t.drain = 300ms;
  auto conn = Make(Plain(sink), t);
  conn->Postpone(0);
  ASSERT_TRUE(rec.WaitState(SyslogConnection::READYTOSEND));
  // One line several times what the socket buffers of both ends hold: its write is still outstanding when
  // the disconnect, handed over after it, comes.
  ASSERT_TRUE(conn->Send(1, Record(std::string(16 << 20, 'p'))));
  const auto start = std::chrono::steady_clock::now();
  conn->Disconnect();
  ASSERT_TRUE(rec.WaitState(SyslogConnection::DISCONNECTED));
  // Destroying the connection is part of the measured time, since an owner that stops has to wait
  // for that too.
  conn.reset();
  // Below the default drain time, which would hold it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const auto states = rec.States();
  EXPECT_NE(std::find(states.begin(), states.end(), SyslogConnection::DISCONNECTING), states.end());
  EXPECT_EQ(log.Matching("warng Outstanding write did not complete within 300 ms while disconnecting. Closing "
                         "connection.")
                .size(),
            1u);
  // The write was cut off, so its id must not be reported as sent.
  EXPECT_TRUE(rec.Sent().empty());
}

// Whatever the moment of the disconnect, exactly the lines reported as written reach the receiver whole.
TEST_F(Connection, DisconnectWhileWritingReportsOnlyWholeLines) {
  SyslogSink sink;
  auto conn = Make(Plain(sink));
  conn->Postpone(0);
  ASSERT_TRUE(rec.WaitState(SyslogConnection::READYTOSEND));
  const std::string payload(8 * 1024, 'q');
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(conn->Send(i, Record(payload)));
  // Comes right after 50 lines of 8192 bytes, with no wait for their writes, so how many get
  // through differs from run to run. The checks below hold for any number from 1 to 50.
  conn->Disconnect();
  ASSERT_TRUE(rec.WaitState(SyslogConnection::DISCONNECTED));
  // The connection is destroyed before the ids are read, so that the list is final.
  conn.reset();
  const auto sent = rec.Sent();
  ASSERT_GE(sent.size(), 1u);
  // The reported ids must be a run from 1 upwards: a gap would mean a line lost between two
  // delivered ones.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], static_cast<int64_t>(i + 1));
  ASSERT_TRUE(sink.WaitForLines(sent.size(), 30s));
  // Gives a line that was delivered but not reported time to show up; the wait above ends as soon
  // as the reported number is there.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink.LineCount(), sent.size());
  EXPECT_EQ(sink.PartialLines(), 0);
}

// Adds what a TLS run needs: a sink with a certificate of its own and client options that may name
// the test authority as a root.
class TlsConnection : public Connection {
 protected:
  static const tqtest::TestCert& Ca() {
    // Made once and shared by the tests of the process. A leaf is trusted only if it was signed by
    // the same authority that Tls saves as ca.pem.
    static const tqtest::TestCert ca = tqtest::MakeCa("Syslog Test CA");
    return ca;
  }
  SyslogSink::Options TlsSink(const tqtest::TestCert& identity, SyslogSink::Mode mode = SyslogSink::Mode::Normal) {
    SyslogSink::Options so;
    so.mode = mode;
    so.tls = true;
    so.certPem = identity.certPem;
    so.keyPem = identity.keyPem;
    return so;
  }
  // Without the authority caPath stays unset, and a leaf signed by Ca() has no root known to the
  // client.
  ConnectionOptions Tls(const SyslogSink& sink, bool withCa = true) {
    ConnectionOptions o = Plain(sink);
    o.ssl = true;
    if (withCa) {
      Ca().SaveCert(dir.path() / "ca.pem");
      o.caPath = dir.path() / "ca.pem";
    }
    return o;
  }
  // Named after the host in the options, so it must follow if Plain connects to another address.
  std::filesystem::path PinFile() const { return dir.path() / "cert" / "127.0.0.1.crt"; }
};

TEST_F(TlsConnection, TrustedServerIsPinnedOnFirstHandshake) {
  const tqtest::TestCert leaf = tqtest::MakeLoopbackLeaf(Ca());
  SyslogSink sink(TlsSink(leaf));
  auto conn = Make(Tls(sink));
  conn->Postpone(0);
  ASSERT_TRUE(rec.WaitState(SyslogConnection::READYTOSEND));
  const SyslogRecord r = Record("over tls");
  ASSERT_TRUE(conn->Send(7, r));
  ASSERT_TRUE(sink.WaitForLines(1, 30s));
  EXPECT_EQ(sink.Lines()[0], Line(r));
  // The pin is the server's own certificate, not that of the authority that signed it.
  EXPECT_EQ(tqtest::ReadFile(PinFile()), leaf.certPem);
  EXPECT_EQ(log.Matching("debug Received certificate host verification passed.").size(), 1u);
}

TEST_F(TlsConnection, RejectedServersEndTheConnection) {
  struct Case {
    const char* name;
    tqtest::TestCert identity;
    bool withCa;
    // Names a file that is not created, so the client is given a bundle path that leads nowhere.
    // Empty leaves the options as Tls made them.
    std::string missingCaPath;
    const char* logged;
  };
  const Case cases[] = {
      {"certificate for another name", tqtest::MakeOtherNameLeaf(Ca()), true, "",
       "warng SSL: certificate subject name 'syslog.example.net' does not match target host name."},
      {"bundle missing: system roots do not know the test authority", tqtest::MakeLoopbackLeaf(Ca()), false,
       "missing-ca.pem", "warng Certificate pre-verify error = 20. unable to get local issuer certificate."},
      {"self-signed with an unexpected name", tqtest::MakeSelfSigned({{"someone"}, {"someone.example"}, {}, {}}), false,
       "", "warng SSL: certificate subject name 'someone' does not match target host name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    rec.states.clear();
    // Each case starts without a pin, so that one case cannot affect the verdict of the next.
    std::filesystem::remove_all(dir.path() / "cert");
    SyslogSink sink(TlsSink(c.identity));
    ConnectionOptions o = Tls(sink, c.withCa);
    if (!c.missingCaPath.empty()) o.caPath = dir.path() / c.missingCaPath;
    auto conn = Make(o);
    conn->Postpone(0);
    ASSERT_TRUE(rec.WaitState(SyslogConnection::DISCONNECTED));
    EXPECT_EQ(std::count(rec.states.begin(), rec.states.end(), SyslogConnection::READYTOSEND), 0);
    EXPECT_FALSE(log.Matching(c.logged).empty()) << c.logged;
    EXPECT_EQ(log.Matching("error Connection error. ").size(), 1u);
    // A refused certificate must not be pinned, or a later connection could find it there as
    // known.
    EXPECT_FALSE(std::filesystem::exists(PinFile()));
  }
}

TEST_F(TlsConnection, SelfSignedServerWithTheExpectedNameIsAcceptedAndPinned) {
  const tqtest::TestCert self = tqtest::DefaultNameSelfSigned();
  SyslogSink sink(TlsSink(self));
  // No authority is given: the certificate is accepted although no root vouches for it, in
  // contrast to the self-signed case above, whose name does not match.
  auto conn = Make(Tls(sink, false));
  conn->Postpone(0);
  ASSERT_TRUE(rec.WaitState(SyslogConnection::READYTOSEND));
  EXPECT_EQ(tqtest::ReadFile(PinFile()), self.certPem);
}

// Each case sets the pin present beforehand, the certificate shown and the accept mode, then
// checks the verdict, the pin left behind and, where given, a log line.
TEST_F(TlsConnection, DecisionTableGivesThePolicysVerdicts) {
  const tqtest::TlsTestCerts& c = tqtest::SharedTlsCerts();
  // Both authorities go into one bundle, so a leaf of either has a known root and the cases can
  // differ in the pin and the mode instead.
  tqtest::WriteFile(dir.path() / "roots.pem", c.ca1.certPem + c.ca2.certPem);
  for (const tqtest::TlsDecisionCase& k : tqtest::TlsDecisionCases()) {
    SCOPED_TRACE(k.name);
    log.Clear();
    {
      std::lock_guard<std::mutex> lock(rec.mutex);
      rec.states.clear();
    }
    std::filesystem::remove_all(dir.path() / "cert");
    // A null pin means a first contact, with no certificate folder in place.
    if (k.pinned) {
      std::filesystem::create_directories(dir.path() / "cert");
      k.pinned->SaveCert(PinFile());
    }
    SyslogSink sink(TlsSink(*k.presented));
    ConnectionOptions o = Tls(sink, false);
    o.caPath = dir.path() / "roots.pem";
    o.acceptMode = k.mode;
    auto conn = Make(o);
    conn->Postpone(0);
    ASSERT_TRUE(rec.WaitState(k.accepted ? SyslogConnection::READYTOSEND : SyslogConnection::DISCONNECTED));
    // Ends the connection first, so the states and the pin file read below no longer change.
    conn.reset();
    EXPECT_EQ(std::count(rec.states.begin(), rec.states.end(), SyslogConnection::READYTOSEND), k.accepted ? 1 : 0);
    // A null pinAfter expects no pin, which is compared as empty content.
    EXPECT_EQ(tqtest::ReadFile(PinFile()), k.pinAfter ? k.pinAfter->certPem : std::string());
    if (k.logged) {
      EXPECT_FALSE(log.Matching(k.logged).empty()) << k.logged;
    }
  }
}

TEST_F(TlsConnection, HandshakeThatNeverCompletesTimesOut) {
  // The sink takes the connection but does not do its part of the handshake, so only the client's
  // timer can end the attempt.
  SyslogSink sink(TlsSink(tqtest::MakeLoopbackLeaf(Ca()), SyslogSink::Mode::NoHandshake));
  SyslogTimeouts t;
  t.handshake = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto conn = Make(Tls(sink), t);
  conn->Postpone(0);
  ASSERT_TRUE(rec.WaitState(SyslogConnection::DISCONNECTED, 45s));
  // Below the default handshake time of a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);
  EXPECT_EQ(log.Matching("error SSL connection handshake timeout expired. Aborting connection.").size(), 1u);
  // Confirms that the connection ended by the timeout and not after a completed handshake.
  EXPECT_EQ(sink.Handshakes(), 0);
}

}  // namespace
