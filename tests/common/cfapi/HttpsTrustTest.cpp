// The certificate policy applied by libcurl over HTTPS: the same verdicts as the policy's own table, the host
// name checked only where the policy asks, and every handshake of a connection judged alike.
#include "tests/common/cfapi/CfapiTestUtil.h"
#include "tests/support/TlsDecisionCases.h"

using namespace tqagent;

namespace tqtest {
namespace {

using State = CurlConnection::State;

class HttpsTrust : public CfapiTest {
 protected:
  void SetUp() override {
    CfapiTest::SetUp();
    const TlsTestCerts& c = SharedTlsCerts();
    WriteFile(Roots(), c.ca1.certPem + c.ca2.certPem);
  }

  std::filesystem::path Roots() const { return dir.path() / "roots.pem"; }
  std::filesystem::path PinFile() const { return dir.path() / "cert" / "127.0.0.1.crt"; }
  std::string Pinned() const { return ReadFile(PinFile()); }

  static Server::Options Presenting(const TestCert& cert) {
    Server::Options o;
    o.tls = true;
    o.certPem = cert.certPem;
    o.keyPem = cert.keyPem;
    return o;
  }
  ConnectionOptions Tls(const Server& server, AcceptMode mode = AcceptMode::Strict, const std::string& cn = "") const {
    ConnectionOptions o = Options(server, true);
    o.acceptMode = mode;
    o.expectedName = cn;
    o.caPath = Roots();
    return o;
  }
  static bool Status(CurlConnection& conn) {
    StatusReply reply;
    return conn.ReportStatus(StatusData(), reply);
  }
};

TEST_F(HttpsTrust, DecisionTableGivesThePolicysVerdicts) {
  for (const TlsDecisionCase& k : TlsDecisionCases()) {
    SCOPED_TRACE(k.name);
    log.Clear();
    std::filesystem::remove_all(dir.path() / "cert");
    if (k.pinned) {
      std::filesystem::create_directories(dir.path() / "cert");
      k.pinned->SaveCert(PinFile());
    }
    Server server(Presenting(*k.presented));
    server.SetReply("/", Server::Answer(200, "{}"));
    auto conn = Make(Tls(server, k.mode));
    EXPECT_EQ(Status(*conn), k.accepted);
    EXPECT_EQ(server.RequestCount(), k.accepted ? 1u : 0u);
    EXPECT_EQ(Pinned(), k.pinAfter ? k.pinAfter->certPem : std::string());
    if (k.logged) {
      EXPECT_TRUE(Logged(k.logged)) << k.logged;
    }
    if (!k.accepted) {
      EXPECT_TRUE(Logged("error CurlConnection::ReportStatus transport error: "));
    }
  }
}

TEST_F(HttpsTrust, HostNameIsCheckedWhereThePolicyAsks) {
  const TlsTestCerts& c = SharedTlsCerts();
  struct Case {
    const char* name;
    TestCert identity;
    AcceptMode mode;
    std::string cn;
    bool accepted;
    const char* logged;
  };
  const Case cases[] = {
      {"authority-issued for the address", c.leaf1, AcceptMode::Strict, "", true,
       "debug Received certificate host verification passed."},
      {"authority-issued for another name", MakeOtherNameLeaf(c.ca1), AcceptMode::Strict, "", false,
       "warng SSL: certificate subject name 'syslog.example.net' does not match target host name."},
      {"self-signed with the expected name, not the host's", c.self1, AcceptMode::Strict, "", true,
       "debug Accepting self signed certificate with subject name: 'Ostwin Pellion Tessaro'"},
      {"self-signed with the configured name", MakeSelfSigned({{"my server"}, {}, {}, {}}), AcceptMode::Strict,
       "my server", true, nullptr},
      {"self-signed with a wrong host name", MakeSelfSigned({{"someone"}, {"someone.example"}, {}, {}}),
       AcceptMode::Strict, "", false, "warng SSL: certificate subject name 'someone' does not match target host name."},
      {"self-signed, another name, the host's address", MakeSelfSigned({{"someone"}, {}, {"127.0.0.1"}, {}}),
       AcceptMode::Strict, "custom", true,
       "warng Server certificate common name doesn't match with configured value: 'custom', will be checked for "
       "correct hostname/ip."},
      {"accept any takes another name from an unknown authority", MakeOtherNameLeaf(c.ca3), AcceptMode::AcceptAny, "",
       true, "warng Config 'ssl_accept_any key' is yes, so accepting certificate."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log.Clear();
    std::filesystem::remove_all(dir.path() / "cert");
    Server server(Presenting(k.identity));
    server.SetReply("/", Server::Answer(200, "{}"));
    auto conn = Make(Tls(server, k.mode, k.cn));
    EXPECT_EQ(Status(*conn), k.accepted);
    EXPECT_EQ(Pinned(), k.accepted ? k.identity.certPem : std::string());
    if (k.logged) {
      EXPECT_TRUE(Logged(k.logged)) << k.logged;
    }
  }
}

// libcurl does not reuse a connect-only connection, so a probe and the request after it make two handshakes
// with one verifier; with no session resumed, the policy judges both and answers alike.
TEST_F(HttpsTrust, EveryHandshakeOfAConnectionIsJudgedAlike) {
  const TlsTestCerts& c = SharedTlsCerts();
  for (const TestCert* identity : {&c.self1, &c.leaf1}) {
    SCOPED_TRACE(identity == &c.self1 ? "self-signed" : "authority-issued");
    log.Clear();
    states.clear();
    std::filesystem::remove_all(dir.path() / "cert");
    Server server(Presenting(*identity));
    server.SetReplies("/", {Server::Answer(500), Server::Answer(200, "{}")});
    auto conn = Make(Tls(server));
    int32_t code = -1;
    conn->Connect(code);
    ASSERT_EQ(conn->GetState(), State::ReadyToSend);
    EXPECT_EQ(states, (std::vector<State>{State::Sending, State::VerifyingServerCertificate, State::ReadyToSend}));
    const size_t perHandshake = log.Matching("debug SSL Context pre-verify is: ").size();
    ASSERT_GE(perHandshake, 1u);
    // Pinned only after a reply from 200 to 399.
    EXPECT_FALSE(Status(*conn));
    EXPECT_EQ(Pinned(), "");
    EXPECT_TRUE(Status(*conn));
    EXPECT_EQ(Pinned(), identity->certPem);
    EXPECT_EQ(server.Handshakes(), 2);
    EXPECT_EQ(log.Matching("debug SSL Context pre-verify is: ").size(), 2 * perHandshake);
    EXPECT_EQ(log.Matching("error ").size(), 0u);
  }
}

// An empty reply keeps the connection's state but not its handles: the next handshake still runs the policy
// (libcurl's own checks would refuse a self-signed server).
TEST_F(HttpsTrust, HandshakeAfterAnEmptyReplyRunsThePolicy) {
  const TlsTestCerts& c = SharedTlsCerts();
  Server server(Presenting(c.self1));
  server.SetReplies("/", {Server::Close(), Server::Answer(200, "{}")});
  auto conn = Make(Tls(server));
  EXPECT_FALSE(Status(*conn));
  EXPECT_EQ(conn->GetState(), State::ReadyToSend);
  EXPECT_TRUE(Status(*conn));
  EXPECT_EQ(server.Handshakes(), 2);
  EXPECT_EQ(Pinned(), c.self1.certPem);
}

// What a handshake switched off stays off only for that handshake: a second server on the same port with the
// same key, whose name matches neither the policy nor the host, is refused on the connection's next handshake.
TEST_F(HttpsTrust, NextHandshakeStartsFromTheInitialSwitches) {
  const TlsTestCerts& c = SharedTlsCerts();
  auto first = std::make_unique<Server>(Presenting(c.self1));
  const ConnectionOptions o = Tls(*first);
  auto conn = Make(o);
  int32_t code = -1;
  conn->Connect(code);
  ASSERT_EQ(conn->GetState(), State::ReadyToSend);
  first.reset();
  Server::Options other = Presenting(MakeSelfSigned({{"someone"}, {"someone.example"}, {}, c.self1.keyPem}));
  other.port = static_cast<uint16_t>(o.port);
  Server second(other);
  second.SetReply("/", Server::Answer(200, "{}"));
  EXPECT_FALSE(Status(*conn));
  EXPECT_TRUE(Logged("warng SSL: certificate subject name 'someone' does not match target host name."));
  EXPECT_EQ(second.RequestCount(), 0u);
}

TEST_F(HttpsTrust, SystemRootsWithoutABundle) {
  // The test authority is not among the system's roots: refused, and the roots were looked for.
  const TlsTestCerts& c = SharedTlsCerts();
  Server server(Presenting(c.leaf1));
  server.SetReply("/", Server::Answer(200, "{}"));
  ConnectionOptions o = Tls(server);
  o.caPath.clear();
  auto conn = Make(o);
  EXPECT_FALSE(Status(*conn));
  EXPECT_TRUE(Logged("warng Certificate pre-verify error = 20. unable to get local issuer certificate."));
  EXPECT_FALSE(Logged("Trusted CA certificates are not loaded."));
}

}  // namespace
}  // namespace tqtest
