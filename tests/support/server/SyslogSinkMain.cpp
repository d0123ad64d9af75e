// syslog_sink: the tests' syslog receiver as a program, for trying the agent by hand. Prints every line it
// receives. Ends on Ctrl+C or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/support/CertMaker.h"
#include "tests/support/SyslogSink.h"

namespace {

int Usage() {
  std::cerr << "usage: syslog_sink [--port N] [--tls]\n"
               "  Listens on 127.0.0.1, port 5514 unless given. --tls presents a self-signed certificate named\n"
               "  \"Ostwin Pellion Tessaro\", which the agent accepts on first use.\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  tqtest::SyslogSink::Options options;
  options.port = 5514;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const long port = std::strtol(argv[++i], nullptr, 10);
      if (port < 0 || port > 65535) return Usage();
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--tls") {
      options.tls = true;
    } else {
      return Usage();
    }
  }
  if (options.tls) {
    const tqtest::TestCert cert = tqtest::MakeSelfSigned({{"Ostwin Pellion Tessaro"}, {}, {}, {}});
    options.certPem = cert.certPem;
    options.keyPem = cert.keyPem;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    tqtest::SyslogSink sink(options);
    std::cout << "Listening on " << (options.tls ? "tls" : "tcp") << "://127.0.0.1:" << sink.port() << std::endl;
    size_t printed = 0;
    const timespec step{0, 100 * 1000 * 1000};
    for (;;) {
      if (sigtimedwait(&signals, nullptr, &step) > 0) break;
      if (sink.LineCount() == printed) continue;
      const std::vector<std::string> lines = sink.Lines();
      for (; printed < lines.size(); ++printed) std::cout << lines[printed] << "\n";
      std::cout.flush();
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  return 0;
}
