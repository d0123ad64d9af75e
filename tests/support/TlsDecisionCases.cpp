/*
 * Lists what should happen when a server presents a certificate, given the one stored before and
 * the acceptance mode. Each row also names the certificate stored afterwards and a log text to
 * expect. The rows point into one shared set of certificates, which lives until the program ends,
 * so they stay valid after the call.
 */
#include "tests/support/TlsDecisionCases.h"

namespace tqtest {

// self1SameKey is made from self1's key, so self1 must be declared before it: members are
// initialized in declaration order, whatever the order of this list.
TlsTestCerts::TlsTestCerts()
    : self1(DefaultNameSelfSigned()),
      self1SameKey(MakeSelfSigned({{kDefaultServerName}, {}, {}, self1.keyPem})),
      self1NewKey(DefaultNameSelfSigned()) {}

const TlsTestCerts& SharedTlsCerts() {
  // Built once, at the first call, so all callers compare against the same certificates and keys.
  static const TlsTestCerts certs;
  return certs;
}

std::vector<TlsDecisionCase> TlsDecisionCases() {
  using tqagent::AcceptMode;
  const TlsTestCerts& c = SharedTlsCerts();
  // In each row an accepted certificate becomes the stored one and a rejected one leaves the store
  // as it was. With leaf1 stored and leaf2 presented, Strict rejects and leaf1 stays;
  // AcceptAnyTrusted accepts and leaf2 replaces it. A null certificate means none is stored, and a
  // null text means the row names no message.
  return {
      {"first use of a trusted certificate", nullptr, AcceptMode::Strict, &c.leaf1, true, &c.leaf1,
       "Cannot find stored certificate, assuming this is first time"},
      {"pin equal", &c.leaf1, AcceptMode::Strict, &c.leaf1, true, &c.leaf1, nullptr},
      {"new certificate, same issuer", &c.leaf1, AcceptMode::Strict, &c.leaf1b, true, &c.leaf1b,
       "Received certificate is signed by same issuer as stored certificate, accepting."},
      {"changed issuer", &c.leaf1, AcceptMode::Strict, &c.leaf2, false, &c.leaf1,
       "error Server certificate issuer changed, rejecting connection."},
      {"changed issuer, accept any trusted", &c.leaf1, AcceptMode::AcceptAnyTrusted, &c.leaf2, true, &c.leaf2,
       "ssl_accept_any_trusted = 1, so accepting."},
      {"CA-issued pin, self-signed presented", &c.leaf1, AcceptMode::Strict, &c.self1, false, &c.leaf1,
       "error Rejecting peer self signed certificate. Have a previously received certificate which is signed by "
       "trusted CA."},
      {"self-signed pin, CA-issued presented", &c.self1, AcceptMode::Strict, &c.leaf1, true, &c.leaf1,
       "Stored server certificate is self signed, going to accept new one, which is signed by trusted CA."},
      {"self-signed with the expected name, first use", nullptr, AcceptMode::Strict, &c.self1, true, &c.self1,
       "First time connect to this server accepting self signed certificate."},
      {"self-signed, same name, new key", &c.self1, AcceptMode::Strict, &c.self1NewKey, false, &c.self1,
       "error Rejecting peer self signed certificate. Public key doesn't match previously stored certificate's key."},
      {"self-signed, same key, reissued", &c.self1, AcceptMode::Strict, &c.self1SameKey, true, &c.self1SameKey,
       "Accepting server new self signed certificate (replacing old one)."},
      {"unknown issuer", nullptr, AcceptMode::Strict, &c.leaf3, false, nullptr,
       "warng Certificate pre-verify error = 20. unable to get local issuer certificate."},
      {"unknown issuer, accept any", &c.leaf1, AcceptMode::AcceptAny, &c.leaf3, true, &c.leaf3,
       "warng Config 'ssl_accept_any key' is yes, so accepting certificate."},
  };
}

}  // namespace tqtest
