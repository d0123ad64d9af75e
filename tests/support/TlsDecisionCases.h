// The certificate policy's decisions as one table, shared by the policy's own tests and by the tests of
// every TLS engine that applies it, so that each engine is held to the same verdicts case by case.
#pragma once

#include <vector>

#include "common/transport/ConnectionOptions.h"
#include "tests/support/CertMaker.h"

namespace tqtest {

struct TlsTestCerts {
  TestCert ca1 = MakeCa("Test CA One");
  TestCert ca2 = MakeCa("Test CA Two");
  TestCert ca3 = MakeCa("Untrusted CA");
  TestCert leaf1 = MakeLoopbackLeaf(ca1);
  TestCert leaf1b = MakeLoopbackLeaf(ca1);
  TestCert leaf2 = MakeLoopbackLeaf(ca2);
  TestCert leaf3 = MakeLoopbackLeaf(ca3);
  TestCert self1;
  TestCert self1SameKey;
  TestCert self1NewKey;
  TestCert selfOther = MakeSelfSigned({{"other"}, {}, {}, {}});

  TlsTestCerts();
};

// Made once per test program.
const TlsTestCerts& SharedTlsCerts();

// One connection to 127.0.0.1 that presents `presented` (without a chain), with `pinned` in the host's pin
// file beforehand and ca1 and ca2 as the only trusted roots.
struct TlsDecisionCase {
  const char* name;
  const TestCert* pinned;  // null: no pin file
  tqagent::AcceptMode mode;
  const TestCert* presented;
  bool accepted;
  const TestCert* pinAfter;  // null: no pin file
  const char* logged;        // a record that must be written, "<severity> <text>"
};

std::vector<TlsDecisionCase> TlsDecisionCases();

}  // namespace tqtest
