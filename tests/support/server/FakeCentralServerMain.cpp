// fake_central_server: the tests' fake central server as a program, for trying the agent by hand.
// Answers the server API as a content server would (status and ingestion accepted, no new configuration, no
// package) and prints every request it receives with its unpacked body. Ends on Ctrl+C or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "tests/support/CertMaker.h"
#include "tests/support/Delivery.h"
#include "tests/support/FakeCentralServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/server/StandInProgram.h"

namespace {

int Usage() {
  std::cerr << "usage: fake_central_server [--port N] [--tls [--cert FILE --key FILE]]\n"
               "  --tls without a certificate presents a self-signed one named \"Ostwin Pellion Tessaro\",\n"
               "  which the agent accepts on first use.\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  tqtest::FakeCentralServer::Options options;
  options.port = 9000;
  std::string certFile, keyFile;
  bool portGiven = false;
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
  std::mutex printing;
  options.onRequest = [&](const tqtest::FakeCentralServer::Request& r) {
    std::lock_guard<std::mutex> lock(printing);
    std::cout << "[" << r.connection << "] " << r.method << " " << r.target << " (" << r.rawBody.size() << " bytes)\n";
    if (!r.body.empty()) std::cout << r.body << "\n";
    std::cout.flush();
  };

  const sigset_t signals = tqtest::BlockStopSignals();
  try {
    tqtest::FakeCentralServer server(options);
    tqtest::ServeAsCentralServer(server);
    std::cout << "Listening on " << (options.tls ? "https" : "http") << "://127.0.0.1:" << server.port() << std::endl;
    int sig = 0;
    sigwait(&signals, &sig);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  return 0;
}
