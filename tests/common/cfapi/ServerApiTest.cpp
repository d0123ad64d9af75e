// The server API's operations against the fake central server: the exact request on the wire and the
// handling of each kind of reply, one table per operation.
#include <curl/curl.h>
#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/utils/HostName.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"
#include "tests/common/cfapi/CfapiTestUtil.h"
#include "tests/support/ServerPaths.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using namespace std::chrono_literals;

namespace tqtest {
namespace {

using State = CurlConnection::State;

// Percent-encodes text the way a URL needs it: "../../admin" becomes "..%2F..%2Fadmin", one path
// segment. libcurl allocates the result, so it is copied and then released with curl_free.
std::string Escaped(const std::string& text) {
  char* e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

class ServerApi : public CfapiTest {};

TEST_F(ServerApi, StatusRequestOnTheWire) {
  Server server;
  server.SetReply(kStatusPath, Server::Answer(200, "{}"));
  auto conn = Make(Options(server));
  StatusData data;
  // Five seconds past midnight on 1 March 2024. Read as UTC that is 1709251205 s since 1970, and
  // the request carries it in milliseconds: 1709251205000.
  data.statsAsOf = boost::posix_time::ptime(boost::gregorian::date(2024, 3, 1), boost::posix_time::seconds(5));
  data.sentEvents = 1234;
  data.droppedEvents = 5;
  data.eventRate = 2.5;
  data.configHash = "c0ffee";
  StatusReply reply;
  ASSERT_TRUE(conn->ReportStatus(data, reply));
  // With a package type, after a request on the same connection: the local address is known.
  data.packageType = "DEB";
  ASSERT_TRUE(conn->ReportStatus(data, reply));

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The expected body is cut around the address: this part ends just before its value and the tail
  // starts just after it. The comparison is on text, so the order of the members counts as well.
  const std::string common =
      "{\"stats_as_of\":1709251205000,\"sent_events\":1234,\"dropped_events\":5,"
      "\"event_rate\":2.5,\"os\":\"" +
      GetOSName() + "\",\"version\":\"" + GetAgentVersion() + "\",\"ip\":\"";
  const std::string tail = "\",\"fqdn\":\"" + GetHostName() + "\",\"config_hash\":\"c0ffee\"";
  // The first body is built before the connection has carried any request, so a fixed text stands
  // where the address belongs. With no package type set, that member is left out rather than sent
  // empty.
  EXPECT_EQ(requests[0].body, common + "Cannot retrieve ip" + tail + "}");
  EXPECT_EQ(requests[1].body, common + "127.0.0.1" + tail + ",\"packageType\":\"DEB\"}");
  EXPECT_EQ(requests[0].head, "PUT /api/v1/agent/status/agent-7f3a HTTP/1.1\r\n" + HostLine(server) + CommonHeaders() +
                                  BodyHeaders(requests[0].rawBody.size()) + "\r\n");
  // Compressing the same text again has to give the very same bytes, so this ties what is on the
  // wire to GzipBody, whose output the Engine tests unpack.
  EXPECT_EQ(requests[0].rawBody, CurlConnection::GzipBody(requests[0].body));
  EXPECT_EQ(requests[1].connection, 1) << "the connection is kept alive";
  EXPECT_TRUE(Logged("debug Stats data: " + requests[0].body));
}

// The values go into StatusReply by position, in the order of its members. The hash and the
// configuration are both strings, so swapping them would still compile.
StatusReply Understood(bool regenerateUid, std::string version, bool forced, std::string hash, std::string config) {
  return StatusReply{regenerateUid, std::move(version), forced, std::move(hash), std::move(config)};
}

TEST_F(ServerApi, StatusReplies) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<StatusReply> expected;  // none: the reply is not understood
    const char* logged;
  };
  // Two members are read strictly: only the hint "reuid" asks for a new id, and "forced" counts
  // only as the text "true", not as JSON's true. A member of the wrong type reads as absent and
  // doesn't spoil the rest of the reply. The status code alone doesn't decide either: 302 with
  // JSON is understood, while 200 with HTML or with no body is not.
  const Case cases[] = {
      {"everything",
       Server::Answer(200, R"({"hint":"reuid","availableVersion":"4.1.0.7","forced":"true","config_hash":"h2",)"
                           R"("config":"[server]\nport=1"})"),
       Understood(true, "4.1.0.7", true, "h2", "[server]\nport=1"), "debug Status response code: 200"},
      {"forced must be the text true", Server::Answer(200, R"({"hint":"reuid","forced":true})"),
       Understood(true, "", false, "", ""), nullptr},
      {"mistyped members read as empty", Server::Answer(200, R"({"hint":1,"availableVersion":[],"config":{}})"),
       Understood(false, "", false, "", ""), nullptr},
      {"a redirect with JSON is a success", Server::Answer(302, R"({"config_hash":"h3"})"),
       Understood(false, "", false, "h3", ""), "debug Status response code: 302"},
      {"not JSON", Server::Answer(200, "<html>"), std::nullopt, "error Status received unexpected response: <html>"},
      {"empty body", Server::Answer(200), std::nullopt, "error Status empty response received"},
      {"server error", Server::Answer(500, "down for maintenance"), std::nullopt,
       "warng Status response code: 500 down for maintenance"},
      {"connection closed without a reply", Server::Close(), std::nullopt,
       "warng CurlConnection::ReportStatus: empty response - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(kStatusPath, c.reply);
    auto conn = Make(Options(*server));
    StatusReply reply;
    EXPECT_EQ(conn->ReportStatus(StatusData(), reply), c.expected.has_value());
    // A reply that is not understood has to leave every field at its default, so the same five
    // comparisons serve both outcomes.
    const StatusReply expected = c.expected.value_or(StatusReply());
    EXPECT_EQ(reply.regenerateUid, expected.regenerateUid);
    EXPECT_EQ(reply.availableVersion, expected.availableVersion);
    EXPECT_EQ(reply.forced, expected.forced);
    EXPECT_EQ(reply.configHash, expected.configHash);
    EXPECT_EQ(reply.config, expected.config);
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    // No status reply closes the connection, an empty one included.
    EXPECT_EQ(conn->GetState(), State::ReadyToSend);
  }
}

TEST_F(ServerApi, ConfigRequestsAndReplies) {
  struct Case {
    const char* name;
    Reply reply;
    std::string hash;
    std::string config;
    const char* logged;
    State after;
  };
  // A configuration counts only together with its hash: if either is missing or not a string, both
  // are ignored. Of the replies here only the status 500 disconnects; unreadable or empty bodies
  // with status 200 keep the connection ready.
  const Case cases[] = {
      {"not modified", Server::Answer(304), "", "", "debug Config response code: 304 NOT_MODIFIED", State::ReadyToSend},
      {"new configuration", Server::Answer(200, R"({"config":"[server]\nssl=no","config_hash":"h9"})"), "h9",
       "[server]\nssl=no", "debug Received config hash: h9", State::ReadyToSend},
      {"config not a string", Server::Answer(200, R"({"config":5,"config_hash":"h9"})"), "", "",
       "warng Received null or invalid config from server. Ignoring config.", State::ReadyToSend},
      {"hash missing", Server::Answer(200, R"({"config":"[server]"})"), "", "",
       "warng Received null or invalid config hash from server. Ignoring config.", State::ReadyToSend},
      {"not JSON", Server::Answer(200, "nope"), "", "", "error Config received unexpected response: nope",
       State::ReadyToSend},
      {"empty body", Server::Answer(200), "", "", "error Config empty response received", State::ReadyToSend},
      {"unexpected status resets", Server::Answer(500, "down"), "", "", "warng Config response code: 500. down",
       State::Disconnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(kConfigPath, c.reply);
    auto conn = Make(Options(*server));
    // A marker for the output argument: it may be overwritten only when a hash is returned, so
    // after a 304 or a refused reply the caller still has its old text.
    std::string config = "untouched";
    EXPECT_EQ(conn->Config("ab12", config), c.hash);
    EXPECT_EQ(config, c.hash.empty() ? "untouched" : c.config);
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    EXPECT_EQ(conn->GetState(), c.after);
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The caller's hash travels in the query, and the GET has none of the body headers. That the
    // path and the query are joined correctly is seen here on the wire, not only in MakeUrl's
    // result.
    EXPECT_EQ(requests[0].head, "GET /api/v1/agent/config/agent-7f3a?hash=ab12&block=0 HTTP/1.1\r\n" +
                                    HostLine(*server) + CommonHeaders() + "\r\n");
    EXPECT_TRUE(requests[0].rawBody.empty());
  }
}

// The batch's count stands in for a count that the batch cannot have.
TEST_F(ServerApi, IngestAcceptedBatches) {
  struct Case {
    const char* name;
    std::string reply;
    int32_t ingested;
  };
  // The batch has 5 events, so 3 is taken as it is. A count of -2 or 9 is impossible for it and
  // the text "3" is not a number; in each of these cases 5 is reported, as when the count is
  // missing.
  const Case cases[] = {
      {"with a count", R"({"status":"ok","ingested":3})", 3},
      {"without a count", R"({"status":"ok"})", 5},
      {"count as a string", R"({"status":"ok","ingested":"3"})", 5},
      {"negative count", R"({"status":"ok","ingested":-2})", 5},
      {"count above the batch", R"({"status":"ok","ingested":9})", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    ingests.clear();
    Server server;
    server.SetReply(kIngestPath, Server::Answer(200, c.reply));
    auto conn = Make(Options(server));
    // The body has one message although the call says 5: the numbers passed to the callback come
    // from the arguments and the reply, not from reading the body.
    const std::string body = R"({"messages":[{"id":41,"text":"x"}]})";
    // The outputs start with values that a successful call must replace: -1 for the delay and the
    // code, true for the drop flag.
    int32_t retry = -1, code = -1;
    std::string errorText;
    bool drop = true;
    EXPECT_TRUE(conn->Ingest(41, 5, body, retry, code, errorText, drop));
    EXPECT_FALSE(drop);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(retry, 0);
    // Exactly one callback per accepted batch, with the last id, the size of the batch and the
    // number ingested.
    EXPECT_EQ(ingests, (std::vector<std::tuple<int64_t, int32_t, int32_t>>{{41, 5, c.ingested}}));
    EXPECT_TRUE(Logged("debug Ingest received response: 200 OK"));
    EXPECT_TRUE(Logged("debug Ingested: " + std::to_string(c.ingested)));
    EXPECT_EQ(conn->GetState(), State::ReadyToSend);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head, "POST /api/v1/messages/ingest/agent-7f3a HTTP/1.1\r\n" + HostLine(server) +
                                    CommonHeaders() + BodyHeaders(requests[0].rawBody.size()) + "\r\n");
    EXPECT_EQ(requests[0].body, body);
  }
}

TEST_F(ServerApi, IngestRefusedBatches) {
  struct Case {
    const char* name;
    Reply reply;
    bool drop;
    int32_t retryDelay;
    const char* logged;
    State after;
  };
  auto retryAfter = [](const char* value) { return Server::Answer(503, "busy", {{"Retry-After", value}}); };
  // Only the status 400 gives the batch up. For 503 the delay is in milliseconds: "7" gives 7000,
  // while zero, a negative number, a date or a missing header gives the default of 30000. The
  // other refusals set a delay of 0. The status 404 is the one that also disconnects.
  const Case cases[] = {
      {"error status", Server::Answer(200, R"({"status":"failed","message":"disk full"})"), false, 0,
       "trace Ingest error status: failed Message:disk full", State::ReadyToSend},
      {"not JSON", Server::Answer(200, "??"), false, 0, "error Ingest received unexpected response: ??",
       State::ReadyToSend},
      {"empty body", Server::Answer(200), false, 0, "error Ingest empty response received", State::ReadyToSend},
      {"bad request drops the batch", Server::Answer(400, "malformed"), true, 0,
       "warng Ingest response code: 400 BAD REQUEST. malformed. Dropping events.", State::ReadyToSend},
      {"too large", Server::Answer(413, "limit 1 MB"), false, 0,
       "warng Ingest response code: 413 REQUEST ENTITY TOO LARGE.", State::ReadyToSend},
      {"unavailable, retry after 7 s", retryAfter("7"), false, 7000,
       "trace Ingest response code: 503 SERVICE_UNAVAILABLE", State::ReadyToSend},
      {"unavailable, retry after 0", retryAfter("0"), false, 30000, nullptr, State::ReadyToSend},
      {"unavailable, a negative delay", retryAfter("-5"), false, 30000, nullptr, State::ReadyToSend},
      {"unavailable, retry at a date", retryAfter("Fri, 31 Dec 2027 23:59:59 GMT"), false, 30000, nullptr,
       State::ReadyToSend},
      {"unavailable without a delay", Server::Answer(503, "busy"), false, 30000, nullptr, State::ReadyToSend},
      {"unexpected status resets", Server::Answer(404, "no such agent"), false, 0,
       "error Unexpected response code: 404", State::Disconnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ingests.clear();
    auto server = Serve(kIngestPath, c.reply);
    auto conn = Make(Options(*server));
    int32_t retry = -1, code = -1;
    std::string errorText;
    // Starts as the opposite of the expected flag, so a call that forgets to set it is noticed.
    bool drop = !c.drop;
    EXPECT_FALSE(conn->Ingest(41, 5, "{}", retry, code, errorText, drop));
    EXPECT_EQ(drop, c.drop);
    EXPECT_EQ(code, c.reply.status);
    EXPECT_EQ(retry, c.retryDelay);
    // The error text is the body where the caller may need it: for the statuses it reacts to.
    const bool explained = c.reply.status == 413 || c.reply.status == 503 || c.reply.status == 404;
    // For 400 the body "malformed" appears in the log but not in the error text; for a 200 that is
    // refused the text is empty too.
    EXPECT_EQ(errorText, explained ? c.reply.body : std::string());
    using Ingests = std::vector<std::tuple<int64_t, int32_t, int32_t>>;
    // A dropped batch is still reported, with none of its 5 events ingested, so the listener
    // learns that it is finished. For a batch that may be sent again there is no callback.
    EXPECT_EQ(ingests, c.drop ? Ingests({{41, 5, 0}}) : Ingests());
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    EXPECT_EQ(conn->GetState(), c.after);
  }
}

// However often in a row a reply says nothing usable about a batch, the connection never drops it: what
// follows is the transport's back-off.
TEST_F(ServerApi, ConsecutiveUnusableIngestRepliesNeverDropTheBatch) {
  const Reply unusable = Server::Answer(200, "??");
  const Reply ok = Server::Answer(200, R"({"status":"ok"})");
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    // Its length sets the number of attempts, so it must match the number of replies.
    std::vector<bool> accepted;  // per attempt
  };
  // A connection closed without a reply only on a fresh connection: on a reused one libcurl sends the
  // request again by itself.
  const Case cases[] = {
      {"three failures and an accepted batch", {Server::Close(), unusable, unusable, ok}, {false, false, false, true}},
      {"seven failures",
       {Server::Close(), Server::Close(), unusable, Server::Answer(200, R"({"status":"error"})"), Server::Answer(200),
        unusable, unusable},
       {false, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ingests.clear();
    Server server;
    server.SetReplies(kIngestPath, c.replies);
    // One connection serves all attempts of a case, so failures that it counted would add up from
    // one attempt to the next.
    auto conn = Make(Options(server));
    std::vector<std::tuple<int64_t, int32_t, int32_t>> expected;
    for (size_t i = 0; i < c.accepted.size(); ++i) {
      SCOPED_TRACE(i);
      int32_t retry, code;
      std::string errorText;
      bool drop = true;
      // The attempt's index serves as the batch's id, which tells the callbacks apart: in the
      // first case only attempt 3 is accepted, so the list holds just {3, 2, 2}. The last 2 is the
      // size of the batch, as the reply names no count.
      EXPECT_EQ(conn->Ingest(static_cast<int64_t>(i), 2, "[]", retry, code, errorText, drop), c.accepted[i]);
      EXPECT_FALSE(drop);
      EXPECT_EQ(conn->GetState(), State::ReadyToSend);
      if (c.accepted[i]) expected.emplace_back(static_cast<int64_t>(i), 2, 2);
    }
    EXPECT_EQ(ingests, expected);
  }
}

// A reply that is valid JSON but not an object has no members: each operation reads it as a reply without
// them, never reaching into it.
TEST_F(ServerApi, JsonRepliesThatAreNotObjects) {
  struct Case {
    const char* name;
    std::string prefix;
    bool (*run)(CurlConnection&);
    bool understood;
    std::string logged;  // followed by the body
  };
  // A status reply has no required member, so one without members is understood and merely says
  // nothing. The other three operations each need at least one member and refuse.
  const Case cases[] = {
      {"status", kStatusPath, &ReportStatusOnce, true, "debug Status response code: 200"},
      {"configuration", kConfigPath, &ConfigOnce, false,
       "warng Received null or invalid config from server. Ignoring config."},
      {"ingestion", kIngestPath, &IngestOnce, false, "error Ingest received unexpected response: "},
      {"package information", kPackageInfoPath, &UpdateInfoOnce, false,
       "error UpdateInfo received unexpected response: "},
  };
  for (const Case& c : cases) {
    // One body for each kind of JSON value besides the object: number, array, string, null and
    // boolean. With four operations this makes 20 runs, each with its own server and connection.
    for (const std::string body : {"1", "[]", "\"x\"", "null", "true"}) {
      SCOPED_TRACE(std::string(c.name) + " " + body);
      ingests.clear();
      auto server = Serve(c.prefix, Server::Answer(200, body));
      auto conn = Make(Options(*server));
      EXPECT_EQ(c.run(*conn), c.understood);
      // An expected text that ends in a space goes on with the body, as in "error Ingest received
      // unexpected response: 1"; the others are looked for as they are.
      const std::string logged = c.logged.back() == ' ' ? c.logged + body : c.logged;
      EXPECT_TRUE(Logged(logged)) << logged;
      EXPECT_TRUE(ingests.empty());
      EXPECT_EQ(conn->GetState(), State::ReadyToSend);
    }
  }
}

TEST_F(ServerApi, UpdateInfoRequestsAndReplies) {
  struct Case {
    const char* name;
    std::string packageType;
    std::string version;
    Reply reply;
    bool offered;  // the package below
    const char* logged;
    const char* alsoLogged;
  };
  // The build number is sent as text and the other three as numbers; both forms have to arrive as
  // integers.
  const std::string info = R"({"versionInfo":{"verMajor":4,"verMinor":1,"verRevision":0,"verBuildNumber":"4549831",)"
                           R"("fileName":"tqagent.deb"},"downloadPath":"/downloads/tqagent.deb"})";
  // Builds a reply that is complete but for the given version members, so a refusal can come only
  // from them.
  auto withVersion = [](const std::string& members) {
    return Server::Answer(200, R"({"versionInfo":{)" + members + R"(,"fileName":"f.deb"},"downloadPath":"/f"})");
  };
  // A version number given as text must be a number to its end, so "12ab" is refused, and true is
  // not read as 1. The row without a file name has four good numbers and is refused all the same,
  // with both an error and a warning in the log. In the last row the slashes of the package type
  // are escaped, so the request stays below the package path.
  const Case cases[] = {
      {"package offered", "DEB", "", Server::Answer(200, info), true, "debug UpdateInfo response code: 200 OK",
       nullptr},
      {"with a version", "RPM", "4.0.0.1", Server::Answer(200, info), true, nullptr, nullptr},
      {"a member missing", "DEB", "", withVersion(R"("verMajor":4,"verRevision":0,"verBuildNumber":1)"), false,
       "error UpdateInfo error: 'verMinor is missed.", nullptr},
      {"a number that is not one", "DEB", "",
       withVersion(R"("verMajor":4,"verMinor":1,"verRevision":0,"verBuildNumber":"12ab")"), false,
       "error UpdateInfo error: bad cast", nullptr},
      {"a number of another type", "DEB", "",
       withVersion(R"("verMajor":true,"verMinor":1,"verRevision":0,"verBuildNumber":1)"), false,
       "error UpdateInfo error: 'verMajor must be numeric.", nullptr},
      {"no file name", "DEB", "",
       Server::Answer(200, R"({"versionInfo":{"verMajor":4,"verMinor":1,"verRevision":0,"verBuildNumber":1},)"
                           R"("downloadPath":"/f"})"),
       false, "error UpdateInfo received unexpected response: {\"versionInfo\"",
       "warng UpdateInfo response code: 200. "},
      {"nothing offered", "DEB", "", Server::Answer(404, "none"), false, "warng UpdateInfo response code: 404. none",
       nullptr},
      {"a type that would change the path", "../../admin", "", Server::Answer(404), false, nullptr, nullptr},
  };
  // The expected query is built from the same system functions, so the test holds on whatever
  // system runs it. The name and version are escaped because they may contain spaces.
  const std::string query = "os=" + Escaped(GetOSName()) + "&osVersion=" + Escaped(ToUtf8(GetOSVersion())) +
                            "&osBitness=" + (GetOSArchitecture().find(L"64") != std::wstring::npos ? "64" : "32");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(kPackageInfoPath, c.reply);
    auto conn = Make(Options(*server));
    PackageInfo got;
    EXPECT_EQ(conn->UpdateInfo(c.packageType, c.version, got), c.offered);
    // All or nothing: the row with a missing member does send verMajor 4, yet the result must
    // still hold 0 after the refusal.
    EXPECT_EQ(got.verMajor, c.offered ? 4 : 0);
    EXPECT_EQ(got.verMinor, c.offered ? 1 : 0);
    EXPECT_EQ(got.verRevision, 0);
    EXPECT_EQ(got.verBuild, c.offered ? 4549831 : 0);
    EXPECT_EQ(got.fileName, c.offered ? "tqagent.deb" : "");
    EXPECT_EQ(got.downloadPath, c.offered ? "/downloads/tqagent.deb" : "");
    for (const char* text : {c.logged, c.alsoLogged}) {
      if (text) {
        EXPECT_TRUE(Logged(text)) << text;
      }
    }
    // Every row leaves the connection ready, the 404 included: having no package to offer is an
    // ordinary answer here, whereas an ingestion disconnects on that status.
    EXPECT_EQ(conn->GetState(), State::ReadyToSend);
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The version is added only when one is given. It is not escaped here, because digits and dots
    // stay as they are in a URL.
    const std::string target = "/api/v1/agent/packages/info/" + Escaped(c.packageType) + "?" + query +
                               (c.version.empty() ? "" : "&version=" + c.version);
    EXPECT_EQ(requests[0].head, "GET " + target + " HTTP/1.1\r\n" + HostLine(*server) + CommonHeaders() + "\r\n");
  }
}

class Download : public CfapiTest {
 protected:
  // The target lies one level below the temporary folder, so a file written outside it would still
  // land where a test can see it. Calling this again is harmless: an existing folder is kept.
  std::filesystem::path Folder() {
    const std::filesystem::path folder = dir.path() / "updates";
    std::filesystem::create_directories(folder);
    return folder;
  }
  static Reply File(const std::string& disposition, const std::string& body) {
    return Server::Answer(200, body, {{"Content-Disposition", disposition}});
  }
  // Sorted, because a directory iterator gives its entries in no fixed order. Subfolders are
  // listed by name but not entered.
  static std::vector<std::string> Entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Download, RepliesAndNameChecks) {
  struct Case {
    const char* name;
    std::string expectedName;
    Reply reply;
    bool result;  // and the file "pkg.deb" written, alone in the folder
    // The status of a reply that was received to its end, or 0 when the download was aborted on
    // the way.
    int32_t code;
    const char* logged;
    State after;
  };
  const std::string bad = "error Download response headers doesn't contain required file name '";
  // The announced name must equal the expected one, case included, after quotes and surrounding
  // spaces are removed. Equality is not enough: names with a slash or a backslash and the name
  // ".." are refused even when both sides agree. A missing name aborts a reply that has a body,
  // giving code 0 and a disconnected state; an empty reply is received whole, so it gives code 200
  // and the connection stays ready. An empty file is fine if it is named.
  const Case cases[] = {
      {"quoted name", "pkg.deb", File("attachment; filename=\"pkg.deb\"", "PACKAGE"), true, 200,
       "debug Download response code: 200 OK", State::ReadyToSend},
      {"bare name, another header case", "pkg.deb",
       Server::Answer(200, "PACKAGE", {{"content-DISPOSITION", "attachment;filename= pkg.deb ;size=7"}}), true, 200,
       nullptr, State::ReadyToSend},
      {"no disposition", "pkg.deb", Server::Answer(200, "PACKAGE"), false, 0,
       "error Download response doesn't contain 'Content-disposition' header. Download aborted.", State::Disconnected},
      {"another name", "pkg.deb", File("attachment; filename=other.deb", "PACKAGE"), false, 0,
       "error Download response headers doesn't contain required file name 'pkg.deb'. Header "
       "'Content-disposition'=attachment; filename=other.deb",
       State::Disconnected},
      {"name in another case", "pkg.deb", File("attachment; filename=PKG.deb", "PACKAGE"), false, 0, bad.c_str(),
       State::Disconnected},
      {"a path out of the folder", "../pkg.deb", File("attachment; filename=\"../pkg.deb\"", "PACKAGE"), false, 0,
       bad.c_str(), State::Disconnected},
      {"a path into a subfolder", "sub/pkg.deb", File("attachment; filename=sub/pkg.deb", "PACKAGE"), false, 0,
       bad.c_str(), State::Disconnected},
      {"a backslash path", "..\\pkg.deb", File("attachment; filename=..\\pkg.deb", "PACKAGE"), false, 0, bad.c_str(),
       State::Disconnected},
      {"the parent folder", "..", File("attachment; filename=..", "PACKAGE"), false, 0, bad.c_str(),
       State::Disconnected},
      {"empty announced name", "pkg.deb", File("attachment; filename=\"\"", "PACKAGE"), false, 0, bad.c_str(),
       State::Disconnected},
      {"an empty file", "pkg.deb", File("attachment; filename=pkg.deb", ""), true, 200, nullptr, State::ReadyToSend},
      {"an empty reply without a name", "pkg.deb", Server::Answer(200), false, 200,
       "error Download response doesn't contain 'Content-disposition' header.", State::ReadyToSend},
      {"not found, with an explanation", "pkg.deb", Server::Answer(404, "<html>no such file</html>"), false, 404,
       "warng Download response code: 404. ", State::ReadyToSend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so the listing below shows only what this download wrote.
    std::filesystem::remove_all(dir.path() / "updates");
    const std::filesystem::path folder = Folder();
    auto server = Serve("/dl/", c.reply);
    auto conn = Make(Options(*server));
    CurlConnection::DownloadResponse response;
    EXPECT_EQ(conn->DownloadFile("/dl/pkg", folder.wstring(), c.expectedName, response), c.result);
    EXPECT_EQ(response.code, c.code);
    using Names = std::vector<std::string>;
    EXPECT_EQ(Entries(folder), c.result ? Names({"pkg.deb"}) : Names());
    // Nothing may appear beside the folder either: "../pkg.deb" would end up exactly there.
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"updates"}));
    if (c.result) {
      EXPECT_EQ(response.filePath, (folder / "pkg.deb").wstring());
      EXPECT_EQ(ReadFile(folder / "pkg.deb"), c.reply.body);
    } else {
      // A refused download gives no path, so the caller can't pick up a file that was not
      // delivered.
      EXPECT_TRUE(response.filePath.empty());
    }
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    EXPECT_EQ(conn->GetState(), c.after);
    const auto requests = server->Requests();
    // The names are judged by the reply's header, so even a refused one costs a request. The
    // checks made before any request have their own test below.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head, "GET /dl/pkg HTTP/1.1\r\n" + HostLine(*server) + CommonHeaders() + "\r\n");
  }
}

TEST_F(Download, SizeLimitAndFreeSpace) {
  const std::filesystem::path folder = Folder();
  const Reply tenBytes = File("attachment; filename=pkg.deb", "0123456789");
  const Reply elevenBytes = File("attachment; filename=pkg.deb", "0123456789A");
  struct Case {
    const char* name;
    Reply reply;
    std::optional<uint64_t> freeSpace;
    bool result;
    bool requested;
    const char* logged;
  };
  // Both borders are inclusive: 10 bytes pass a limit of 10 and 11 don't; 104857600 free bytes are
  // enough and 104857599 aren't. The room needed stays the same although the size limit is lowered
  // to 10. An unknown amount, or one reported as all ones, lets the download go on with a warning.
  const Case cases[] = {
      {"exactly the limit", tenBytes, 104857600, true, true, nullptr},
      {"one byte more", elevenBytes, 104857600, false, true,
       "error The downloading file \"pkg.deb\" size exceeds the maximum allowed 10 bytes. Aborting..."},
      {"not enough room", tenBytes, 104857599, false, false,
       "error Download error: Only 104857599 bytes free space is available. Aborting the download."},
      {"room unknown", tenBytes, std::nullopt, true, true,
       "warng Cannot retrive disk free space. Assuming that there is more than 104857600 bytes available"},
      {"room reported as all ones", tenBytes, UINT64_MAX, true, true, "warng Cannot retrive disk free space."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    // The cases share one folder, so the file of an earlier success is removed first; otherwise
    // its content could pass for this case's. Removing a file that isn't there is no error.
    std::filesystem::remove(folder / "pkg.deb");
    Server server;
    server.SetReply("/dl/", c.reply);
    CurlLimits limits;
    limits.downloadSize = 10;
    std::vector<std::filesystem::path> asked;
    // Stands in for the system's query and records which path was asked about. It refers to locals
    // of this iteration, which is fine because the connection ends before they do.
    limits.freeSpace = [&](const std::filesystem::path& p) {
      asked.push_back(p);
      return c.freeSpace;
    };
    auto conn = Make(Options(server), limits);
    CurlConnection::DownloadResponse response;
    EXPECT_EQ(conn->DownloadFile("/dl/pkg", folder.wstring(), "pkg.deb", response), c.result);
    // The query is made exactly once, and for the destination folder, so the answer is about the
    // disk that will take the file.
    EXPECT_EQ(asked, std::vector<std::filesystem::path>{folder});
    // With too little room the download ends before the server is asked for anything.
    EXPECT_EQ(server.RequestCount(), c.requested ? 1u : 0u);
    if (c.result) {
      EXPECT_EQ(ReadFile(folder / "pkg.deb"), c.reply.body);
    }
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
  }
  // The system's answer for a real folder leaves room for a package.
  Server server;
  server.SetReply("/dl/", tenBytes);
  // Default limits, so the real query runs: the disk with the temporary folder needs at least
  // 104857600 free bytes for this part to pass.
  auto conn = Make(Options(server));
  CurlConnection::DownloadResponse response;
  EXPECT_TRUE(conn->DownloadFile("/dl/pkg", folder.wstring(), "pkg.deb", response));
}

TEST_F(Download, FileIsCreatedInsideTheFolderWithoutFollowingLinks) {
  const std::filesystem::path folder = Folder();
  const std::filesystem::path outside = dir.path() / "outside.txt";
  WriteFile(outside, "keep me");
  // The link has the very name the download will use, so opening it for writing in the plain way
  // would overwrite the file outside.
  std::filesystem::create_symlink(outside, folder / "pkg.deb");
  Server server;
  server.SetReply("/dl/", File("attachment; filename=pkg.deb", "PACKAGE"));
  auto conn = Make(Options(server));
  CurlConnection::DownloadResponse response;
  EXPECT_FALSE(conn->DownloadFile("/dl/pkg", folder.wstring(), "pkg.deb", response));
  EXPECT_EQ(ReadFile(outside), "keep me");
  // The link itself stays too: the download is refused, not carried out by putting a file in the
  // link's place.
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "pkg.deb"));

  // A read-only file left from an earlier try is replaced.
  std::filesystem::remove(folder / "pkg.deb");
  WriteFile(folder / "pkg.deb", "old and longer");
  // Mode 0444 keeps an ordinary user from opening the old file for writing, so the download
  // succeeds only by replacing it. The old text has 14 bytes and the new one 7, so remains of the
  // old would show at the end.
  chmod((folder / "pkg.deb").c_str(), 0444);
  EXPECT_TRUE(conn->DownloadFile("/dl/pkg", folder.wstring(), "pkg.deb", response));
  EXPECT_EQ(ReadFile(folder / "pkg.deb"), "PACKAGE");
}

// The temporary folder is the user's choice, and may be named beyond ASCII: the file's path comes back
// whole, and errors name the place.
TEST_F(Download, AFolderNamedBeyondAsciiGivesTheFilesPath) {
  // The two bytes are the UTF-8 form of an accented "a", written as escapes so that the test
  // doesn't depend on the encoding of the source. The hyphen after them ends the second escape.
  const std::filesystem::path folder = dir.path() / "mises-\xC3\xA0-jour";
  std::filesystem::create_directories(folder);
  Server server;
  server.SetReply("/dl/", File("attachment; filename=pkg.deb", "PACKAGE"));
  auto conn = Make(Options(server));
  CurlConnection::DownloadResponse response;
  // The folder is converted with FromUtf8, and so is the expected path, so the check doesn't rest
  // on how the standard library's wstring() converts such names.
  EXPECT_TRUE(conn->DownloadFile("/dl/pkg", FromUtf8(folder.string()), "pkg.deb", response));
  EXPECT_EQ(response.filePath, FromUtf8((folder / "pkg.deb").string()));
  EXPECT_EQ(ReadFile(folder / "pkg.deb"), "PACKAGE");

  // Where the file cannot go, the error names the place.
  const std::filesystem::path gone = dir.path() / "parti-\xC3\xA0-jamais";
  // A missing folder is not created for the caller; the download fails and the log gives the path
  // with the system's reason.
  EXPECT_FALSE(conn->DownloadFile("/dl/pkg", FromUtf8(gone.string()), "pkg.deb", response));
  EXPECT_TRUE(Logged("error Cannot open the download folder " + gone.string() + ": No such file or directory"));
  std::filesystem::remove(folder / "pkg.deb");
  // A folder now has the name of the file. Unlike the read-only file in the test above, it is not
  // replaced.
  std::filesystem::create_directory(folder / "pkg.deb");
  EXPECT_FALSE(conn->DownloadFile("/dl/pkg", FromUtf8(folder.string()), "pkg.deb", response));
  EXPECT_TRUE(Logged("error Cannot create the download file " + (folder / "pkg.deb").string() + ": Is a directory"));
}

TEST_F(Download, RefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string path;
    std::string expectedName;
    const char* logged;
  };
  const Case cases[] = {
      {"no expected name", "/dl/pkg", "", "error CurlConnection::DownloadFile - download filename is required."},
      {"a path that names another host", "@other.example/pkg", "pkg.deb",
       "error Download error: Download path '@other.example/pkg' is not a path on the server."},
      {"a relative path", "dl/pkg", "pkg.deb", "error Download error: Download path 'dl/pkg' is not a path"},
      {"a path with a line break", "/dl/pkg\r\nX-Injected: 1", "pkg.deb", "error Download error: Download path '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    Server server;
    auto conn = Make(Options(server));
    CurlConnection::DownloadResponse response;
    // The folder exists in every case, so it can't be the reason for the refusal.
    EXPECT_FALSE(conn->DownloadFile(c.path, Folder().wstring(), c.expectedName, response));
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    // Counts connections and not only requests: these calls must fail before the server is
    // contacted at all.
    EXPECT_EQ(server.Connections(), 0);
  }
}

TEST_F(ServerApi, ConnectProbe) {
  Server server;
  auto conn = Make(Options(server));
  int32_t code = -1;
  conn->Connect(code);
  // The probe only opens the connection and receives no HTTP reply, so the code changes from -1 to
  // 0 and not to a status.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(conn->GetState(), State::ReadyToSend);
  // The client can see the connection as established before the server's side has counted it,
  // hence the wait. Only then does the request count of 0 show that nothing was sent on it.
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == 1; }));
  EXPECT_EQ(server.RequestCount(), 0u);

  // The probe's connection is not reused; the next request opens its own.
  server.SetReply(kConfigPath, Server::Answer(304));
  std::string config;
  conn->Config("", config);
  EXPECT_EQ(conn->GetState(), State::ReadyToSend);
  EXPECT_EQ(server.RequestCount(), 1u);
  // One connection from the probe and one from the configuration request.
  EXPECT_EQ(server.Connections(), 2);

  // Starting and then ending a server yields a port that was free a moment ago and now has no
  // listener. The options must be taken while it still runs, since they read its port.
  auto gone = std::make_unique<Server>();
  const ConnectionOptions refused = Options(*gone);
  gone.reset();
  auto down = Make(refused);
  down->Connect(code);
  EXPECT_EQ(down->GetState(), State::Disconnected);
  EXPECT_TRUE(Logged("error CurlConnection::Connect transport error: "));
}

}  // namespace
}  // namespace tqtest
