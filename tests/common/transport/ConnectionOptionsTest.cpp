/*
 * Checks how the text of a [server] section becomes a ConnectionOptions value. Each
 * ConnectionOptions test passes settings through Read and compares the resulting fields, the
 * logged warnings or two whole results with each other. No connection is opened.
 */
#include <gtest/gtest.h>

#include "common/core/Config.h"
#include "common/transport/ConnectionOptions.h"
#include "common/transport/TransportBase.h"
#include "tests/support/LogCapture.h"

using namespace tqagent;

namespace {

// The two numbers are the default ports, plain first and TLS second. They differ, so the port
// alone shows which default was picked.
ConnectionOptions ReadSyslog(const std::string& server) {
  Config config("[server]\n" + server);
  return ConnectionOptions::Read(config, 514, 6514);
}

TEST(ConnectionOptions, HostNarrowingAndIpv6Brackets) {
  struct Case {
    std::wstring configured;
    std::string host;
  };
  // Brackets come off around the IPv6 address but stay around a plain name or nothing. In the last
  // case U+0141 is cut to 0x41, the letter A.
  const Case cases[] = {
      {L"[fe80::1]", "fe80::1"},
      {L"[myhost]", "[myhost]"},
      {L"[]", "[]"},
      {L"Syslog.Example", "Syslog.Example"},
      {L"h\u00e9\u0141", std::string("h\xe9\x41", 3)},  // low 8 bits of each unit
  };
  for (const auto& c : cases) EXPECT_EQ(NarrowHostName(c.configured), c.host);
  EXPECT_EQ(ReadSyslog("hostname=[::1]\nport=1\n").host, "::1");
}

TEST(ConnectionOptions, DefaultPortFollowsTlsWithOneWarning) {
  tqtest::LogCapture log;
  // Without an ssl key the TLS port is chosen, so TLS is on unless the text turns it off.
  EXPECT_EQ(ReadSyslog("hostname=a\n").port, 6514);
  EXPECT_EQ(ReadSyslog("hostname=a\nssl=no\n").port, 514);
  // An explicit port equal to a default gives no warning, so three reads leave two.
  EXPECT_EQ(ReadSyslog("hostname=a\nport=514\n").port, 514);
  const auto warnings = log.Matching("Config param server.port is not specified. Using default: ");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "warng Config param server.port is not specified. Using default: 6514");
  EXPECT_EQ(warnings[1], "warng Config param server.port is not specified. Using default: 514");
  Config http("[server]\nhostname=a\n");
  EXPECT_EQ(ConnectionOptions::Read(http, 9000, 9543).port, 9543);
}

TEST(ConnectionOptions, FieldsAndAcceptMode) {
  // Both accept keys are set here, and ssl_accept_any wins.
  const ConnectionOptions o = ReadSyslog(
      "hostname=h\nport=7000\nssl=yes\nssl_cn=Name \xc3\xa9\nssl_ca_path=/tmp/ca.pem\nreconnect=5\n"
      "ssl_accept_any=yes\nssl_accept_any_trusted=yes\n");
  EXPECT_EQ(o.port, 7000);
  EXPECT_EQ(o.expectedName, "Name \xc3\xa9");
  EXPECT_EQ(o.caPath, std::filesystem::path("/tmp/ca.pem"));
  EXPECT_EQ(o.reconnectMinutes, 5);
  EXPECT_EQ(o.acceptMode, AcceptMode::AcceptAny);
  EXPECT_EQ(ReadSyslog("ssl_accept_any_trusted=yes\n").acceptMode, AcceptMode::AcceptAnyTrusted);
  EXPECT_EQ(ReadSyslog("").acceptMode, AcceptMode::Strict);
  EXPECT_EQ(ReadSyslog("port=70000\n").port, 6514);  // out of range: default
}

TEST(ConnectionOptions, EqualityIgnoresHostCaseOnly) {
  // Each line below changes one setting of this base.
  const ConnectionOptions base = ReadSyslog("hostname=Syslog.Example\nport=1\n");
  EXPECT_TRUE(base == ReadSyslog("hostname=sYSLOG.eXAMPLE\nport=1\n"));
  EXPECT_FALSE(base == ReadSyslog("hostname=Syslog.Example\nport=2\n"));
  EXPECT_FALSE(base == ReadSyslog("hostname=Syslog.Example\nport=1\nssl_cn=x\n"));
  EXPECT_FALSE(base == ReadSyslog("hostname=Syslog.Example\nport=1\nssl=no\n"));
  EXPECT_FALSE(base == ReadSyslog("hostname=Syslog.Example\nport=1\nssl_ca_path=/a/b\n"));
  EXPECT_FALSE(base == ReadSyslog("hostname=Syslog.Example\nport=1\nreconnect=3\n"));
  EXPECT_FALSE(base == ReadSyslog("hostname=Syslog.Example\nport=1\nssl_accept_any_trusted=1\n"));
}

}  // namespace
