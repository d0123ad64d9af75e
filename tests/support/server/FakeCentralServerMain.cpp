// fake_central_server: the tests' fake central server as a program, for trying the agent by hand.
// Answers the server API as a content server would (status and ingestion accepted, no new configuration, no
// package) and prints every request it receives with the status it answered and its unpacked body. SIGUSR1
// makes it answer 413 to every batch, as a server or proxy in trouble may, and SIGUSR2 accept them again;
// --body-limit answers 413 to every request whose body as received is larger, as a proxy with such a limit
// does. Ends on Ctrl+C or SIGTERM.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/CertMaker.h"
#include "tests/support/Delivery.h"
#include "tests/support/FakeCentralServer.h"
#include "tests/support/ServerPaths.h"
#include "tests/support/TempDir.h"
#include "tests/support/server/StandInProgram.h"

namespace {

int Usage() {
  std::cerr << "usage: fake_central_server [--port N] [--tls [--cert FILE --key FILE]] [--body-limit BYTES]\n"
               "  --tls without a certificate presents a self-signed one named \"Ostwin Pellion Tessaro\",\n"
               "  which the agent accepts on first use.\n"
               "  --body-limit: answer 413 to every request whose body as received (gzipped) is larger.\n"
               "  SIGUSR1: answer 413 to every batch from now on; SIGUSR2: accept batches again.\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  tqtest::FakeCentralServer::Options options;
  options.port = 9000;
  std::string certFile, keyFile;
  bool portGiven = false;
  size_t bodyLimit = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      if (!tqtest::ReadPort(argv[++i], options.port)) return Usage();
      portGiven = true;
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--cert" && i + 1 < argc) {
      certFile = argv[++i];
    } else if (arg == "--key" && i + 1 < argc) {
      keyFile = argv[++i];
    } else if (arg == "--body-limit" && i + 1 < argc) {
      char* end = nullptr;
      const char* text = argv[++i];
      const unsigned long long limit = std::strtoull(text, &end, 10);
      if (end == text || *end != '\0' || text[0] == '-' || limit == 0) return Usage();
      bodyLimit = static_cast<size_t>(limit);
    } else {
      return Usage();
    }
  }
  if (options.tls) {
    if (!portGiven) options.port = 9543;
    if (certFile.empty() != keyFile.empty()) return Usage();
    if (certFile.empty()) {
      const tqtest::TestCert cert = tqtest::DefaultNameSelfSigned();
      options.certPem = cert.certPem;
      options.keyPem = cert.keyPem;
    } else {
      options.certPem = tqtest::ReadFile(certFile);
      options.keyPem = tqtest::ReadFile(keyFile);
    }
  }
  std::atomic<bool> refusing{false};
  options.answer = [&](const tqtest::FakeCentralServer::Request& r) -> std::optional<tqtest::FakeCentralServer::Reply> {
    if (refusing && r.path.rfind(tqtest::kIngestPath, 0) == 0) return tqtest::FakeCentralServer::Answer(413);
    return std::nullopt;
  };
  std::mutex printing;
  options.onRequest = [&](const tqtest::FakeCentralServer::Request& r) {
    std::lock_guard<std::mutex> lock(printing);
    std::cout << "[" << r.connection << "] " << r.method << " " << r.target << " (" << r.rawBody.size() << " bytes) -> "
              << r.replied << "\n";
    if (!r.body.empty()) std::cout << r.body << "\n";
    std::cout.flush();
  };

  sigset_t signals = tqtest::BlockStopSignals();
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    tqtest::FakeCentralServer server(options);
    tqtest::ServeAsCentralServer(server);
    server.SetReceivedBodyLimit(bodyLimit);
    std::cout << "Listening on " << (options.tls ? "https" : "http") << "://127.0.0.1:" << server.port() << std::endl;
    int sig = 0;
    while (sigwait(&signals, &sig) == 0 && (sig == SIGUSR1 || sig == SIGUSR2)) {
      refusing = sig == SIGUSR1;
      std::lock_guard<std::mutex> lock(printing);
      std::cout << (refusing ? "Answering 413 to every batch" : "Accepting batches again") << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  return 0;
}
