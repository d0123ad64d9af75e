// A connection to the fake central server with its callbacks recorded, shared by the HTTP client's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/cfapi/CurlConnection.h"
#include "common/utils/Logger.h"
#include "common/utils/Version.h"
#include "tests/support/FakeCentralServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace tqtest {

using Server = FakeCentralServer;
using Reply = FakeCentralServer::Reply;

class CfapiTest : public ::testing::Test {
 protected:
  static constexpr const char* kUid = "agent-7f3a";

  void SetUp() override { tqagent::Logger::DebugLevel = 1; }
  void TearDown() override { tqagent::Logger::DebugLevel = 0; }

  tqagent::ConnectionOptions Options(const Server& server, bool tls = false) const {
    tqagent::ConnectionOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.ssl = tls;
    return o;
  }

  std::unique_ptr<tqagent::CurlConnection> Make(const tqagent::ConnectionOptions& options,
                                                tqagent::CurlLimits limits = tqagent::CurlLimits()) {
    return std::make_unique<tqagent::CurlConnection>(
        options, [] { return std::wstring(L"agent-7f3a"); },
        [this](tqagent::CurlConnection::State s) {
          std::lock_guard<std::mutex> lock(mutex);
          states.push_back(s);
        },
        [this](int64_t lastId, int32_t count, int32_t ingested) {
          std::lock_guard<std::mutex> lock(mutex);
          ingests.emplace_back(lastId, count, ingested);
        },
        (dir.path() / "cert").wstring(), std::move(limits));
  }

  // A fresh log and a server that answers requests under the prefix with the reply.
  std::unique_ptr<Server> Serve(const std::string& prefix, const Reply& reply) {
    log.Clear();
    auto server = std::make_unique<Server>();
    server->SetReply(prefix, reply);
    return server;
  }

  // The headers every request carries, after the request line and "Host".
  static std::string CommonHeaders() {
    return "Connection: keep-alive\r\nAccept: application/json\r\nUser-Agent: tq-agent-" + tqagent::GetAgentVersion() +
           " Beta\r\n";
  }
  static std::string BodyHeaders(size_t length) {
    return "Content-Type: application/json; charset=utf-8\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(length) + "\r\n";
  }
  static std::string HostLine(const Server& server) {
    return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  }

  bool Logged(const std::string& text) const { return !log.Matching(text).empty(); }

  TempDir dir;
  LogCapture log;
  std::mutex mutex;
  std::vector<tqagent::CurlConnection::State> states;
  std::vector<std::tuple<int64_t, int32_t, int32_t>> ingests;
};

// Each server API operation once, with fixed arguments: true when the status reply was understood, a new
// configuration came, the batch was accepted, a package was offered. No ingestion reply may drop the batch.
inline bool ReportStatusOnce(tqagent::CurlConnection& c) {
  tqagent::StatusReply reply;
  return c.ReportStatus(tqagent::StatusData(), reply);
}
inline bool ConfigOnce(tqagent::CurlConnection& c) {
  std::string config;
  return !c.Config("h1", config).empty();
}
inline bool IngestOnce(tqagent::CurlConnection& c) {
  int32_t retry, code;
  std::string text;
  bool drop = false;
  const bool accepted = c.Ingest(1, 1, "{}", retry, code, text, drop);
  EXPECT_FALSE(drop);
  return accepted;
}
inline bool UpdateInfoOnce(tqagent::CurlConnection& c) {
  tqagent::PackageInfo info;
  return c.UpdateInfo("DEB", "", info);
}

}  // namespace tqtest
