// syslog_sink: the tests' syslog receiver as a program, for trying the agent by hand. Prints every line it
// receives. Ends on Ctrl+C or SIGTERM.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "tests/support/CertMaker.h"
#include "tests/support/SyslogSink.h"
#include "tests/support/server/StandInProgram.h"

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
    // A --port without a value after it fails this test and ends in the usage text.
    if (arg == "--port" && i + 1 < argc) {
      if (!tqtest::ReadPort(argv[++i], options.port)) return Usage();
    } else if (arg == "--tls") {
      options.tls = true;
    } else {
      return Usage();
    }
  }
  if (options.tls) {
    const tqtest::TestCert cert = tqtest::DefaultNameSelfSigned();
    options.certPem = cert.certPem;
    options.keyPem = cert.keyPem;
  }

  // Blocked before the sink exists, so that threads started later inherit the mask and the signals
  // stay pending for sigtimedwait below.
  const sigset_t signals = tqtest::BlockStopSignals();
  try {
    tqtest::SyslogSink sink(options);
    std::cout << "Listening on " << (options.tls ? "tls" : "tcp") << "://127.0.0.1:" << sink.port() << std::endl;
    size_t printed = 0;
    const timespec step{0, 100 * 1000 * 1000};
    for (;;) {
      // Returns the signal's number, or -1 once 100 ms have passed without one, so the wait for
      // the end is also the polling interval.
      if (sigtimedwait(&signals, nullptr, &step) > 0) break;
      if (sink.LineCount() == printed) continue;
      const std::vector<std::string> lines = sink.Lines();
      // printed counts the lines already shown and serves as the next index: with 3 shown and 5
      // received, the lines at 3 and 4 are written.
      for (; printed < lines.size(); ++printed) std::cout << lines[printed] << "\n";
      std::cout.flush();
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  return 0;
}
