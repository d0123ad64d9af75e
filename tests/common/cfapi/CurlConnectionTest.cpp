// The request engine: URLs, headers, gzip bodies, deprecation notices, states, time limits and stop requests.
#include <boost/thread/thread.hpp>
#include <functional>

#include "common/cfapi/CurlResponse.h"
#include "tests/common/cfapi/CfapiTestUtil.h"
#include "tests/support/ServerPaths.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using namespace std::chrono_literals;

namespace tqtest {
namespace {

using State = CurlConnection::State;
using SteadyClock = std::chrono::steady_clock;

// The fixture adds no members. GoogleTest builds a new one for each test, so the log, the states
// and the temporary folder start empty; a test that loops over cases has to clear what it
// compares.
class Engine : public CfapiTest {};

TEST_F(Engine, BaseUrlAndAgentUrls) {
  struct Case {
    const char* host;
    int32_t port;
    bool ssl;
    const char* base;
  };
  // A bare IPv6 address gets brackets, so that its last group can't be taken for the port, and one
  // already in brackets doesn't get a second pair. The scheme follows the ssl flag alone.
  const Case cases[] = {
      {"::1", 9543, true, "https://[::1]:9543"},
      {"[::1]", 9543, true, "https://[::1]:9543"},
      {"fe80::1:2", 9000, false, "http://[fe80::1:2]:9000"},
      {"127.0.0.1", 9000, false, "http://127.0.0.1:9000"},
      {"server.example", 9543, true, "https://server.example:9543"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ConnectionOptions o;
    o.host = c.host;
    o.port = c.port;
    o.ssl = c.ssl;
    auto conn = Make(o);
    EXPECT_EQ(conn->GetBaseUrl(), c.base);
    // The agent's id, from the callback passed in Make, lands between path and query:
    // "/api/v1/agent/config/" + "agent-7f3a" + "?" + "hash=x&block=0". So the path must end in a
    // slash, and without a query no "?" is added.
    EXPECT_EQ(conn->MakeUrl("/api/v1/agent/config/", "hash=x&block=0"),
              std::string(c.base) + "/api/v1/agent/config/agent-7f3a?hash=x&block=0");
    EXPECT_EQ(conn->MakeUrl("/api/v1/messages/ingest/"), std::string(c.base) + "/api/v1/messages/ingest/agent-7f3a");
  }
  // The version "4.0.0." is spelled out here while the build number is asked for, so a new version
  // number means changing this line too.
  EXPECT_EQ(Make(ConnectionOptions())->GetUserAgentHeader(),
            "User-Agent: tq-agent-4.0.0." + GetBuildNumber() + " Beta");
}

TEST_F(Engine, GzipAtLevelOneInChunks) {
  std::string big;
  // The multiplication scatters the numbers so that the lines are not a short repeating pattern: i
  // = 0 gives 0, 1 gives 7919, and 13 gives 102947 % 100003 = 2944.
  for (int i = 0; big.size() < 200000; ++i) big += "event number " + std::to_string(i * 7919 % 100003) + "\n";
  for (const std::string& text : {std::string("{}"), std::string(32768, 'a'), big}) {
    SCOPED_TRACE(text.size());
    const std::string gz = CurlConnection::GzipBody(text);
    // A gzip stream has a ten-byte header and an eight-byte trailer. The assertion also guards the
    // reads of bytes 0, 1 and 8 below.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    EXPECT_EQ(static_cast<unsigned char>(gz[8]), 4) << "the gzip header names the fastest level";
    std::string back;
    ASSERT_TRUE(Gunzip(gz, back));
    EXPECT_EQ(back, text);
  }
}

TEST_F(Engine, MethodsAndBodiesOnTheWire) {
  Server server;
  server.SetReply("/", Server::Answer(200, "{}"));
  auto conn = Make(Options(server));
  const std::string url = conn->GetBaseUrl() + "/x";
  CurlResponse response;
  conn->RequestMethod(CurlMethod::Post, url, "posted", &response, true);
  conn->RequestMethod(CurlMethod::Get, url, std::string(), &response, true);
  conn->RequestMethod(CurlMethod::Put, url, "put", &response, true);
  conn->RequestMethod(CurlMethod::Post, url, std::string(), &response, true);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // Everything between the method and the body headers. The heads are compared as whole strings,
  // so an extra, missing or reordered header fails the test.
  const std::string start = " /x HTTP/1.1\r\n" + HostLine(server) + CommonHeaders();
  // Content-Length counts the compressed bytes as received (rawBody), while body holds the text
  // after unpacking.
  EXPECT_EQ(requests[0].head, "POST" + start + BodyHeaders(requests[0].rawBody.size()) + "\r\n");
  EXPECT_EQ(requests[0].body, "posted");
  // A GET after a POST on the same handle carries nothing of it.
  EXPECT_EQ(requests[1].head, "GET" + start + "\r\n");
  EXPECT_EQ(requests[2].head, "PUT" + start + BodyHeaders(requests[2].rawBody.size()) + "\r\n");
  EXPECT_EQ(requests[2].body, "put");
  // An empty body is sent as it is, never compressed.
  EXPECT_EQ(requests[3].head, "POST" + start + BodyHeaders(0) + "\r\n");
  // All four requests came over the server's first connection, so the GET really did follow a POST
  // on a kept-alive connection.
  for (const auto& r : requests) {
    EXPECT_EQ(r.connection, 1);
  }

  EXPECT_THROW(conn->RequestMethod(CurlMethod::Header, url, std::string(), &response, true), CurlException);
  try {
    conn->RequestMethod(static_cast<CurlMethod>(9), url, std::string(), &response, true);
  } catch (const CurlException& e) {
    EXPECT_STREQ(e.what(), "HTTP method not supported");
    EXPECT_TRUE(e.IsTransportError());
  }
}

TEST_F(Engine, DeprecationIsNoticedOnce) {
  Server server;
  // One reply per request, in this order: no notice, a notice without a warning, then two notices
  // with different warnings. The header's name and value change case between them, because neither
  // may matter.
  server.SetReplies("/",
                    {Server::Answer(200, "{}"), Server::Answer(200, "{}", {{"ostwin-tq-api-status", "Deprecated"}}),
                     Server::Answer(200, "{}", {{"Ostwin-TQ-API-Status", "deprecated"}, {"Warning", "299 - first"}}),
                     Server::Answer(200, "{}", {{"Ostwin-TQ-API-Status", "deprecated"}, {"Warning", "299 - later"}})});
  auto conn = Make(Options(server));
  const std::string url = conn->GetBaseUrl() + "/api/v1/old";
  CurlResponse response;
  conn->RequestMethod(CurlMethod::Get, url, std::string(), &response, true);
  EXPECT_FALSE(conn->IsDeprecated());
  conn->RequestMethod(CurlMethod::Get, url, std::string(), &response, true);
  EXPECT_TRUE(conn->IsDeprecated());
  EXPECT_EQ(conn->GetWarningText(), "");
  EXPECT_TRUE(Logged("debug Deprecated API call: GET " + url));
  // The flag and the warning text are kept separately: the second reply set the flag and left the
  // text empty, the third fills the text, and the fourth may not replace it.
  conn->RequestMethod(CurlMethod::Get, url, std::string(), &response, true);
  conn->RequestMethod(CurlMethod::Get, url, std::string(), &response, true);
  EXPECT_EQ(conn->GetWarningText(), "299 - first");
  EXPECT_TRUE(Logged("debug Deprecated API call: GET " + url + " ; Warning: 299 - first"));
}

TEST_F(Engine, ResponseHeadersIgnoreCase) {
  CurlResponse response;
  for (const char* line : {"HTTP/1.1 200 OK\r\n", "Content-Type:  text/plain \r\n", "X-Twice: 1\r\n", "x-twice: 2\r\n",
                           "no colon here\r\n", "\r\n"}) {
    response.AddHeaderLine(line);
  }
  EXPECT_EQ(response.Header("content-type"), "text/plain");
  EXPECT_EQ(response.Header("X-TWICE"), "2");
  // Six lines leave two headers: the status line, the line without a colon and the blank line add
  // nothing, and the second "x-twice" replaces the value of the first.
  EXPECT_EQ(response.Headers().size(), 2u);
  EXPECT_FALSE(response.Header("no colon here"));
}

TEST_F(Engine, StatesAndErrorsOfTheConnection) {
  struct Case {
    const char* name;
    Reply reply;
    bool serverDown;
    std::vector<State> states;
    const char* logged;
  };
  // A server that accepts and then closes leaves the connection ready to send, with a warning; a
  // server that can't be reached makes it disconnected, with an error.
  const Case cases[] = {
      {"answered", Server::Answer(304), false, {State::Sending, State::ReadyToSend}, nullptr},
      {"closed without a reply",
       Server::Close(),
       false,
       {State::Sending, State::ReadyToSend},
       "warng CurlConnection::Config: empty response - Server returned nothing (no headers, no data)"},
      {"refused",
       Server::Answer(304),
       true,
       {State::Sending, State::Disconnected},
       "error CurlConnection::Config transport error: Couldn't connect to server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    // The callback appends to the fixture's list, so without this a case would also see the states
    // of the cases before it.
    states.clear();
    auto server = std::make_unique<Server>();
    server->SetReply("/", c.reply);
    auto conn = Make(Options(*server));
    // The server goes only after the connection took its port, so the request meets a port where
    // nothing listens any more.
    if (c.serverDown) server.reset();
    std::string config;
    conn->Config("", config);
    EXPECT_EQ(states, c.states);
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
  }
  states.clear();
  {
    // Resetting a connection that has sent nothing reports no state at all.
    Server server;
    Make(Options(server))->Reset();
  }
  EXPECT_EQ(states, std::vector<State>{});
  EXPECT_EQ(std::wstring(CurlConnection::StateName(4)), L"Verifying server certificate");
  // A number outside the known states or methods gives a fixed text.
  EXPECT_EQ(std::wstring(CurlConnection::StateName(7)), L"INCORRECT STATE VALUE!");
  EXPECT_EQ(std::wstring(CurlConnection::MethodName(9)), L"INCORRECT METHOD VALUE!");
}

// The limit holds for the whole transfer, whether the server says nothing or trickles its answer.
TEST_F(Engine, TransferTimeLimit) {
  // A trickle of a minute: far beyond the limit, however slow the machine.
  Reply trickle = Server::Answer(200, std::string(600, 'x'));
  // One byte about every 100 ms makes 600 bytes last some 60 s. Data keeps arriving, so a limit on
  // silence alone would not end this transfer; only a limit on its total time does.
  trickle.pieceSize = 1;
  trickle.piecePause = 100ms;
  for (const Reply& reply : {Server::Silent(), trickle}) {
    SCOPED_TRACE(reply.kind == Reply::Kind::Silent ? "silent" : "trickling");
    log.Clear();
    Server server;
    server.SetReply("/", reply);
    CurlLimits limits;
    limits.transfer = 600ms;
    auto conn = Make(Options(server), limits);
    const auto start = SteadyClock::now();
    std::string config;
    conn->Config("", config);
    // The upper bound is loose for slow machines, yet still half of the trickle's minute. The
    // lower bound shows that the transfer was not cut before its 600 ms.
    EXPECT_LT(SteadyClock::now() - start, 30s);
    EXPECT_GE(SteadyClock::now() - start, 600ms);
    EXPECT_TRUE(Logged("error CurlConnection::Config transport error: Timeout period expired."));
    EXPECT_EQ(conn->GetState(), State::Disconnected);
  }
}

// A stop request ends every transfer at once but an ingestion, which gets its grace from its start.
TEST_F(Engine, StopRequestDuringTransfers) {
  struct Case {
    const char* name;
    Reply reply;
    bool ingest;
    bool result;
    const char* logged;
  };
  Reply slowOk = Server::Answer(200, R"({"status":"ok"})");
  slowOk.delay = 1500ms;
  // With a grace of 3 s, a reply after 1.5 s still counts as accepted, while a silent server uses
  // up the grace and the ingestion fails.
  const Case cases[] = {
      {"ingestion finishes within its grace", slowOk, true, true, "debug Ingest received response: 200 OK"},
      {"ingestion past its grace", Server::Silent(), true, false,
       "error CurlConnection::Ingest transport error: Timeout period expired."},
      {"any other request ends at once", Server::Silent(), false, false,
       "error CurlConnection::ReportStatus transport error: Timeout period expired."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    Server server;
    server.SetReply("/", c.reply);
    CurlLimits limits;
    // Any other request would otherwise take its minute: its end at once stands out on a loaded machine.
    limits.afterStop = c.ingest ? 3s : 60s;
    auto conn = Make(Options(server), limits);
    // Starts as the opposite of the expected result, so a worker that ends without storing one
    // fails the check.
    bool result = !c.result;
    // The stop request is Boost's thread interruption, which std::thread doesn't offer. The result
    // is read only after the join, so it needs no lock.
    boost::thread worker([&] {
      if (c.ingest) {
        int32_t retry, code;
        std::string text;
        bool drop;
        result = conn->Ingest(1, 1, "{}", retry, code, text, drop);
      } else {
        StatusReply reply;
        result = conn->ReportStatus(StatusData(), reply);
      }
    });
    // The server must hold the request before the interruption, or the stop could come before the
    // transfer has begun.
    ASSERT_TRUE(server.WaitForRequests(1));
    const auto stop = SteadyClock::now();
    worker.interrupt();
    worker.join();
    const auto took = SteadyClock::now() - stop;
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    if (!c.ingest) {
      EXPECT_LT(took, 30s);
    }
    if (c.ingest && !c.result) {
      // The grace of 3 s runs from the start of the transfer, but the clock here starts only once
      // the server has the request. Half the grace leaves 1.5 s for that gap.
      EXPECT_GE(took, 1500ms);
    }
  }
}

// The reply with its first header line folded onto the status line ("HTTP/1.1 200 X", then " :").
Reply FoldedFirstHeader(const Reply& reply) {
  Reply folded = reply;
  // The rest of the head is written out again below, with the reply's own headers and its true
  // body length ("PACKAGE" gives 7), so the fold is the only irregular part.
  folded.rawHead = "HTTP/1.1 200 X\r\n :\r\n";
  for (const auto& [name, value] : reply.headers) folded.rawHead += name + ": " + value + "\r\n";
  folded.rawHead += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  return folded;
}

// libcurl 7.88 joins a folded first header line to the last header it stored for the handle's previous
// reply, which it has freed by then. Every kind of request meets one on a handle that has answered before:
// the request fails as a transport error, and the next one is answered as usual.
TEST_F(Engine, FoldedFirstHeaderLineOnAHandleThatAnsweredBeforeFailsSafely) {
  const std::filesystem::path folder = dir.path() / "updates";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    std::string prefix;
    Reply good;
    // A std::function, because the download case captures its folder; the other operations are
    // plain functions.
    std::function<bool(CurlConnection&)> run;
    const char* logged;
  };
  // Each good reply has to hold what its operation needs to return true, since the first and third
  // runs expect success: the configuration needs its hash, the package its version numbers and
  // file name.
  const Case cases[] = {
      {"status", kStatusPath, Server::Answer(200, "{}"), &ReportStatusOnce,
       "error CurlConnection::ReportStatus transport error: "},
      {"configuration", kConfigPath, Server::Answer(200, R"({"config":"[server]","config_hash":"h2"})"), &ConfigOnce,
       "error CurlConnection::Config transport error: "},
      {"ingestion", kIngestPath, Server::Answer(200, R"({"status":"ok"})"), &IngestOnce,
       "error CurlConnection::Ingest transport error: "},
      {"package information", kPackageInfoPath,
       Server::Answer(200, R"({"versionInfo":{"verMajor":4,"verMinor":1,"verRevision":0,"verBuildNumber":1,)"
                           R"("fileName":"f.deb"},"downloadPath":"/f"})"),
       &UpdateInfoOnce, "error CurlConnection::UpdateInfo transport error: "},
      {"download", "/dl/", Server::Answer(200, "PACKAGE", {{"Content-Disposition", "attachment; filename=pkg.deb"}}),
       [&folder](CurlConnection& c) {
         CurlConnection::DownloadResponse response;
         return c.DownloadFile("/dl/pkg", folder.wstring(), "pkg.deb", response);
       },
       "error CurlConnection::Download transport error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(c.prefix, c.good);
    server->SetReplies(c.prefix, {c.good, FoldedFirstHeader(c.good), c.good});
    CurlLimits limits;
    // 2^40 bytes, so the download case doesn't depend on the room left on the machine's disk.
    limits.freeSpace = [](const std::filesystem::path&) { return std::optional<uint64_t>(uint64_t{1} << 40); };
    auto conn = Make(Options(*server), limits);
    EXPECT_TRUE(c.run(*conn));
    EXPECT_FALSE(c.run(*conn));
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    EXPECT_TRUE(c.run(*conn));
    EXPECT_EQ(conn->GetState(), State::ReadyToSend);
    // Three runs, three requests: the failed one was not silently sent again.
    EXPECT_EQ(server->RequestCount(), 3u);
  }
}

}  // namespace
}  // namespace tqtest
