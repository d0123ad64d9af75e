/*
 * Checks the certificate policy of SSLVerifyContext against OpenSSL's own chain verification,
 * without a network connection. RecordingVerify keeps the settings the policy asks for, and
 * TlsTrust::Verify runs one simulated handshake: set up the context, verify the chain with the
 * policy as callback, then save the pin if the server was accepted. A pin file has to be in the
 * temporary folder before the policy object is constructed, because construction reads it. The
 * last two tests cover CertX509 and the import of system root certificates on their own.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

#include "common/transport/CertX509.h"
#include "common/transport/SSLVerifyContext.h"
#include "common/transport/linux/SystemRootStore.h"
#include "common/utils/Logger.h"
#include "tests/support/CertMaker.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsDecisionCases.h"

using namespace tqagent;
using tqtest::CertRequest;
using tqtest::TestCert;

namespace {

using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// The memory BIO reads straight from the string without copying it, so the string must outlive the
// read. The certificate is a separate object and survives freeing the BIO. Text that holds no
// certificate gives a null pointer.
CertPtr Parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), &X509_free);
  BIO_free(bio);
  return cert;
}

// Records what the policy asks of the engine.
class RecordingVerify : public SSLVerifyContext {
 public:
  using SSLVerifyContext::SSLVerifyContext;
  void SetVerifyPeer(bool on) override { peer = on; }
  void SetVerifyHost(bool on) override { host = on; }
  void SetCipherList(const std::string& c) override { ciphers = c; }
  // The value is recorded before the throw, so a failed attempt still shows up in caFiles.
  // Clearing the file with an empty optional succeeds even when failCAFile is set, which lets the
  // policy recover after a failure.
  void SetCAFile(const std::optional<std::string>& f) override {
    caFiles.push_back(f);
    if (f && failCAFile) throw std::runtime_error("unusable bundle");
  }
  void SetCAPath(const std::optional<std::string>& p) override { caPath = p; }

  bool peer = false;
  bool host = false;
  bool failCAFile = false;
  std::string ciphers;
  // One entry for each call, in order, so a test can see a failed path followed by a reset.
  std::vector<std::optional<std::string>> caFiles;
  // Starts with a value so that a test can tell a call that clears the path from no call at all.
  std::optional<std::string> caPath = std::string("unset");
};

// The OpenSSL callback is a plain function pointer and cannot capture an object, so it finds the
// policy here. Verify sets it just around X509_verify_cert; the callback must not run at any other
// time, nor may two verifications overlap.
RecordingVerify* gActive = nullptr;

// Like the TLS engine: chain verification drives the callback; a rejection turns peer verification on.
int Trampoline(int ok, X509_STORE_CTX* ctx) {
  // OpenSSL passes 1 when its own check succeeded at this point of the chain and 0 when it found
  // an error; the policy may overrule either.
  const bool accepted = gActive->VerifyCallback(ok == 1, ctx);
  // Verify reads this flag afterwards, so a rejection has to set it even if the policy had
  // switched peer verification off for an earlier certificate.
  if (!accepted) gActive->SetVerifyPeer(true);
  return accepted ? 1 : 0;
}

using Certs = tqtest::TlsTestCerts;

const Certs& TheCerts() { return tqtest::SharedTlsCerts(); }

class TlsTrust : public ::testing::Test {
 protected:
  void SetUp() override { Logger::DebugLevel = 1; }
  // The level is shared by the whole process, so it is put back for the tests that follow.
  void TearDown() override { Logger::DebugLevel = 0; }

  // The host decides the name of the pin file and must agree with PinFile below. An empty cn
  // leaves the built-in expected name in force.
  ConnectionOptions Options(AcceptMode mode = AcceptMode::Strict, const std::string& cn = "") {
    ConnectionOptions o;
    o.host = "127.0.0.1";
    o.port = 6514;
    o.acceptMode = mode;
    o.expectedName = cn;
    return o;
  }
  std::wstring Folder() const { return (dir.path() / "cert").wstring(); }
  std::filesystem::path PinFile() const { return dir.path() / "cert" / "127.0.0.1.crt"; }

  // The two checks are the flags as they stand after verification, not as SetupContext first set
  // them.
  struct Outcome {
    bool accepted;
    bool hostCheck;
    bool peerCheck;
  };

  // One handshake's verification of the presented chain against the trusted roots, then the save.
  Outcome Verify(RecordingVerify& v, const TestCert& leaf, const std::vector<const TestCert*>& trusted,
                 const std::vector<const TestCert*>& chain = {}) {
    // Turns both the peer and the host check on. It has to come before verification, during which
    // the policy may switch them off again; run later, it would undo those decisions.
    v.SetupContext();
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference, so the parsed temporary may be freed at the end of the
    // statement.
    for (const TestCert* t : trusted) X509_STORE_add_cert(store, Parse(t->certPem).get());
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // Unlike the store, the stack takes no reference. Ownership is released to it, and
    // sk_X509_pop_free below frees the certificates together with the stack.
    for (const TestCert* c : chain) sk_X509_push(untrusted, Parse(c->certPem).release());
    CertPtr cert = Parse(leaf.certPem);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // The context borrows the store, the leaf and the stack, so it is freed before them.
    X509_STORE_CTX_init(ctx, store, cert.get(), untrusted);
    X509_STORE_CTX_set_verify_cb(ctx, &Trampoline);
    gActive = &v;
    const int result = X509_verify_cert(ctx);
    gActive = nullptr;
    X509_STORE_CTX_free(ctx);
    sk_X509_pop_free(untrusted, X509_free);
    X509_STORE_free(store);
    // As in a real handshake, a failed chain matters just while peer verification is on: a result
    // of 0 with peer false counts as accepted, with peer true as refused.
    const bool accepted = result == 1 || !v.peer;
    // Saving comes after acceptance, so a refused server cannot replace the existing pin.
    if (accepted) v.SavePinnedIfChanged();
    return {accepted, v.host, v.peer};
  }

  // Reads the raw file, so tests compare the pin byte for byte; where no pin is expected they
  // compare with an empty string.
  std::string Pinned() const { return tqtest::ReadFile(PinFile()); }

  tqtest::TempDir dir;
};

TEST_F(TlsTrust, PinningDecisionTable) {
  const Certs& c = TheCerts();
  const std::vector<const TestCert*> roots = {&c.ca1, &c.ca2};
  // Every case starts from an empty folder, since a pin saved by the case before would otherwise
  // decide this one.
  for (const tqtest::TlsDecisionCase& k : tqtest::TlsDecisionCases()) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(dir.path() / "cert");
    if (k.pinned) {
      std::filesystem::create_directories(dir.path() / "cert");
      k.pinned->SaveCert(PinFile());
    }
    tqtest::LogCapture log;
    RecordingVerify v(Options(k.mode), Folder());
    const Outcome outcome = Verify(v, *k.presented, roots);
    EXPECT_EQ(outcome.accepted, k.accepted);
    // A null pinAfter means that no pin may exist afterwards, whether none was planted or none was
    // saved.
    EXPECT_EQ(Pinned(), k.pinAfter ? k.pinAfter->certPem : std::string());
    if (k.logged) {
      EXPECT_FALSE(log.Matching(k.logged).empty()) << k.logged;
    }
  }
}

TEST_F(TlsTrust, SelfSignedRulesSteerHostAndPeerChecks) {
  const Certs& c = TheCerts();
  {
    // The expected name: no host check, no chain verification.
    RecordingVerify v(Options(), Folder());
    // Acceptance also pins self1. The later blocks therefore clear the folder first, or their
    // certificate would be compared with this pin.
    const Outcome o = Verify(v, c.self1, {&c.ca1});
    EXPECT_TRUE(o.accepted);
    EXPECT_FALSE(o.hostCheck);
    EXPECT_FALSE(o.peerCheck);
  }
  {
    // Another name: accepted here, but the host-name check stays on and decides.
    std::filesystem::remove_all(dir.path() / "cert");
    tqtest::LogCapture log;
    RecordingVerify v(Options(AcceptMode::Strict, "custom name"), Folder());
    const Outcome o = Verify(v, c.selfOther, {&c.ca1});
    EXPECT_TRUE(o.accepted);
    EXPECT_TRUE(o.hostCheck);
    EXPECT_FALSE(o.peerCheck);
    EXPECT_EQ(log.Matching("warng Server certificate common name doesn't match with configured value: 'custom "
                           "name', will be checked for correct hostname/ip.")
                  .size(),
              1u);
  }
  {
    // A self-signed certificate in the trusted roots is still judged as self-signed.
    std::filesystem::remove_all(dir.path() / "cert");
    tqtest::LogCapture log;
    RecordingVerify v(Options(), Folder());
    // With self1 among the roots, OpenSSL reports success to the callback instead of an error,
    // which is the path the log line below confirms.
    const Outcome o = Verify(v, c.self1, {&c.self1});
    EXPECT_TRUE(o.accepted);
    EXPECT_FALSE(o.hostCheck);
    EXPECT_EQ(log.Matching("Pre-verify is true for self-signed certificate.").size(), 1u);
  }
  {
    // Public-key rejection carries the load-balancing hint.
    std::filesystem::remove_all(dir.path() / "cert");
    std::filesystem::create_directories(dir.path() / "cert");
    // Planted before the policy is built, so the certificate with the new key meets an existing
    // pin and is refused.
    c.self1.SaveCert(PinFile());
    tqtest::LogCapture log;
    RecordingVerify v(Options(), Folder());
    EXPECT_FALSE(Verify(v, c.self1NewKey, {}).accepted);
    EXPECT_EQ(log.Matching("trace If you are using load balancing on the server side, make sure all nodes of the "
                           "cluster use the same certificate. Please, refer the documentation topic: \"Tessaro "
                           "Agents Reject Self-signed Certificate\"")
                  .size(),
              1u);
  }
}

TEST_F(TlsTrust, AcceptAnyWarnsPerCertificateAndPinsTheServers) {
  const Certs& c = TheCerts();
  tqtest::LogCapture log;
  RecordingVerify v(Options(AcceptMode::AcceptAny), Folder());
  // No root is trusted, so the chain of leaf3 and ca3 would fail on its own.
  const Outcome o = Verify(v, c.leaf3, {}, {&c.ca3});
  EXPECT_TRUE(o.accepted);
  EXPECT_FALSE(o.hostCheck);
  EXPECT_FALSE(o.peerCheck);
  // The callback runs for the leaf and for its issuer, hence at least two lines.
  EXPECT_GE(log.Matching("Config 'ssl_accept_any key' is yes, so accepting certificate.").size(), 2u);
  // The issuer also passed through the callback, but the pin must be the server's own certificate.
  EXPECT_EQ(Pinned(), c.leaf3.certPem);
}

TEST_F(TlsTrust, PinFileNamesAndExpectedName) {
  // Colons, slashes and backslashes each become a dash, so the host stays a single file name: the
  // two colons of fe80::1 give fe80--1.crt. Dots are kept.
  EXPECT_EQ(SSLVerifyContext::PinFileName("fe80::1"), "fe80--1.crt");
  EXPECT_EQ(SSLVerifyContext::PinFileName("a\\b/c:d"), "a-b-c-d.crt");
  EXPECT_EQ(SSLVerifyContext::PinFileName("syslog.example"), "syslog.example.crt");
  ConnectionOptions o = Options();
  o.host = "fe80::1";
  RecordingVerify v(o, (dir.path() / "deep" / "cert").wstring());
  // The constructor creates the whole path; "deep" did not exist before.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "deep" / "cert"));
  EXPECT_EQ(v.PinFilePath(), dir.path() / "deep" / "cert" / "fe80--1.crt");
  EXPECT_EQ(v.GetExpectedCommonName(), "Ostwin Pellion Tessaro");
  RecordingVerify named(Options(AcceptMode::Strict, "my server"), Folder());
  EXPECT_EQ(named.GetExpectedCommonName(), "my server");
}

TEST_F(TlsTrust, UnreadablePinFileCountsAsFirstUse) {
  const Certs& c = TheCerts();
  std::filesystem::create_directories(dir.path() / "cert");
  tqtest::WriteFile(PinFile(), "not a certificate");
  tqtest::LogCapture log;
  RecordingVerify v(Options(), Folder());
  // Logged by the constructor, before any server is seen.
  EXPECT_EQ(log.Matching("error Failed to load Local certificate '").size(), 1u);
  EXPECT_TRUE(Verify(v, c.leaf1, {&c.ca1}).accepted);
  // The unreadable content is replaced by the accepted server's certificate, so the next start
  // finds a usable pin.
  EXPECT_EQ(Pinned(), c.leaf1.certPem);
}

// A pin decides which server is trusted, so only a plain file of this program's account with one name that
// group and others cannot write is one. Anything else at its name is ignored as on a first connection, and the
// genuine server's pin then takes the name without writing through what stood there.
TEST_F(TlsTrust, PinIsTrustedOnlyFromAPlainFileOfThisAccountAndTakesItsNameWhenSaved) {
  namespace fs = std::filesystem;
  const Certs& c = TheCerts();
  const bool root = geteuid() == 0;
  // Lies outside the pin folder, so clearing that folder leaves it alone and the loop removes it
  // separately.
  const fs::path elsewhere = dir.path() / "elsewhere";
  const std::string rootsFile = "root's own file\n";
  struct Case {
    const char* name;
    std::function<void()> plant;  // at the pin's name
    std::string why;              // in the warning; empty: a sound pin
    const TestCert* presented;
    bool accepted;
    const TestCert* pinAfter;
    std::string elsewhereAfter;  // empty: no such file
  };
  // The rejected files hold self1NewKey while the server presents self1. If such a file were
  // trusted, the changed key would refuse the server, so acceptance proves the file was ignored.
  // The last case reverses this with a sound pin and expects the refusal.
  const Case cases[] = {
      {"a link of another account",
       [&] {
         tqtest::WriteFile(elsewhere, rootsFile);
         fs::create_symlink(elsewhere, PinFile());
         // lchown changes the owner of the link itself; chown would follow it and change the
         // target.
         if (root) ASSERT_EQ(lchown(PinFile().c_str(), 65534, 65534), 0);
       },
       "it is a link", &c.self1, true, &c.self1, rootsFile},
      {"another account's file",
       [&] {
         c.self1NewKey.SaveCert(PinFile());
         ASSERT_EQ(chown(PinFile().c_str(), 65534, 65534), 0);
       },
       "it belongs to uid 65534, not to this program's account (uid 0)", &c.self1, true, &c.self1, ""},
      {"open to the group",
       [&] {
         c.self1NewKey.SaveCert(PinFile());
         // In 0620 the 2 is write permission for the group, which is enough to disqualify the
         // file.
         fs::permissions(PinFile(), fs::perms(0620));
       },
       "group or others may write it (mode 620)", &c.self1, true, &c.self1, ""},
      {"a second name of a file",
       [&] {
         c.self1NewKey.SaveCert(elsewhere);
         // Private mode leaves the second name as the one thing wrong with the file. Its content
         // must survive the save, which shows that the pin's name is replaced rather than the
         // shared file rewritten.
         fs::permissions(elsewhere, fs::perms(0600));
         fs::create_hard_link(elsewhere, PinFile());
       },
       "it has 2 names", &c.self1, true, &c.self1, c.self1NewKey.certPem},
      {"a sound pin still refuses another key",
       [&] {
         c.self1.SaveCert(PinFile());
         fs::permissions(PinFile(), fs::perms(0600));
       },
       "", &c.self1NewKey, false, &c.self1, ""},
  };
  for (const Case& k : cases) {
    // Giving a file to another account needs root, so that case is skipped otherwise. Its expected
    // text also names uid 0, which is true just for root. The link case does not mention the uid
    // and runs for every account.
    if (!root && std::string(k.why).find("uid 65534") != std::string::npos) continue;
    SCOPED_TRACE(k.name);
    fs::remove_all(dir.path() / "cert");
    fs::remove(elsewhere);
    // Private already: nothing in it is cleared away by a tightening.
    fs::create_directory(dir.path() / "cert");
    fs::permissions(dir.path() / "cert", fs::perms(0700));
    // Must come before the policy is constructed, which is when the pin is judged and the warning
    // logged.
    k.plant();
    tqtest::LogCapture log;
    RecordingVerify v(Options(), Folder());
    EXPECT_EQ(Verify(v, *k.presented, {}).accepted, k.accepted);
    struct stat st {};
    // lstat does not follow links, so a link still standing at the name would fail the
    // regular-file check instead of being hidden by its target.
    ASSERT_EQ(lstat(PinFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Pinned(), k.pinAfter->certPem);
    EXPECT_EQ(fs::exists(elsewhere) ? tqtest::ReadFile(elsewhere) : std::string(), k.elsewhereAfter);
    // Nothing of the save is left beside the pin.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "cert"), fs::directory_iterator()), 1);
    const auto warnings = log.Matching("warng Ignoring the pinned certificate ");
    // One warning covers both construction and verification; a sound pin gives none.
    EXPECT_EQ(warnings.size(), k.why.empty() ? 0u : 1u);
    if (!k.why.empty() && !warnings.empty()) {
      EXPECT_NE(warnings[0].find("warng Ignoring the pinned certificate " + PinFile().string() + ": " + k.why +
                                 "; the server is judged as on a first connection."),
                std::string::npos)
          << warnings[0];
    }
  }
}

TEST_F(TlsTrust, SetupContextChoosesTheCABundle) {
  const std::filesystem::path bundle = dir.path() / "ca.pem";
  TheCerts().ca1.SaveCert(bundle);
  {
    RecordingVerify v(Options(), Folder());
    v.SetupContext();
    EXPECT_TRUE(v.peer);
    EXPECT_TRUE(v.host);
    EXPECT_EQ(v.ciphers, SSLVerifyContext::kCipherList);
    // Without a configured bundle the file is still set once, to nothing. The path also changes
    // from its "unset" start value to empty, so both were cleared explicitly.
    ASSERT_EQ(v.caFiles.size(), 1u);
    EXPECT_FALSE(v.caFiles[0]);
    EXPECT_FALSE(v.caPath);
    EXPECT_FALSE(v.HasCABundle());
  }
  {
    ConnectionOptions o = Options();
    o.caPath = bundle;
    RecordingVerify v(o, Folder());
    v.SetupContext();
    ASSERT_EQ(v.caFiles.size(), 1u);
    EXPECT_EQ(v.caFiles[0], bundle.string());
    EXPECT_TRUE(v.HasCABundle());
  }
  {
    tqtest::LogCapture log;
    ConnectionOptions o = Options();
    o.caPath = dir.path() / "missing.pem";
    RecordingVerify v(o, Folder());
    v.SetupContext();
    // A missing file counts as no bundle, unlike the block below, where the file exists but the
    // engine refuses it.
    EXPECT_FALSE(v.HasCABundle());
    EXPECT_EQ(log.Matching("error Cannot set root CA bundle " + o.caPath.string() +
                           ". File doesn't exist or access is denied.")
                  .size(),
              1u);
  }
  {
    // A bundle that cannot be set still replaces the system roots.
    tqtest::LogCapture log;
    ConnectionOptions o = Options();
    o.caPath = bundle;
    RecordingVerify v(o, Folder());
    v.failCAFile = true;
    v.SetupContext();
    EXPECT_TRUE(v.HasCABundle());
    // The first entry is the bundle that threw, the second the reset that followed. SetupContext
    // handles the exception itself and puts its text in the log.
    ASSERT_EQ(v.caFiles.size(), 2u);
    EXPECT_FALSE(v.caFiles[1]);
    EXPECT_EQ(log.Matching("error Cannot set root CA bundle " + bundle.string() + ". Error: unusable bundle").size(),
              1u);
  }
}

TEST(CertX509, LoadSaveNamesAndText) {
  tqtest::TempDir dir;
  // The name "b" is given twice; the set of common names below holds it once.
  const TestCert cert = tqtest::MakeSelfSigned({{"b", "a", "b"}, {}, {}, {}});
  cert.SaveCert(dir / "in.crt");
  CertX509 loaded;
  loaded.Load(dir / "in.crt");
  ASSERT_TRUE(loaded.IsUsable());
  EXPECT_TRUE(loaded.IsSelfIssued());
  EXPECT_EQ(loaded.GetSubjectCommonNames(), (std::set<std::string>{"a", "b"}));
  ASSERT_TRUE(loaded.Save(dir / "out.crt"));
  // Loading and saving again reproduces the original PEM text exactly.
  EXPECT_EQ(tqtest::ReadFile(dir / "out.crt"), cert.certPem);
  CertX509 copy = loaded.Copy();
  EXPECT_TRUE(copy.Equals(loaded));
  EXPECT_TRUE(copy.SamePublicKey(loaded));

  const std::string text = loaded.ToText(false);
  const size_t sha1 = text.find("    SHA1 Fingerprint   : ");
  const size_t sha256 = text.find("\n    SHA-256 Fingerprint: ");
  ASSERT_NE(sha1, std::string::npos);
  ASSERT_NE(sha256, std::string::npos);
  // The heading is 25 characters long, so this is the length of the value: 20 * 3 - 1 = 59. The
  // next heading has to follow directly.
  EXPECT_EQ(sha256 - (sha1 + 25), 20u * 3 - 1);  // 20 bytes as "XX:" minus the last colon
  // The second heading is 26 characters with its leading newline. What remains is 32 * 3 - 1 = 95
  // characters plus the final newline, 96 in all, so nothing follows this fingerprint.
  EXPECT_EQ(text.size() - (sha256 + 26), 32u * 3 - 1 + 1);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("Public Key Algorithm"), std::string::npos);
  EXPECT_NE(loaded.ToText(true).find("Public Key Algorithm"), std::string::npos);

  tqtest::LogCapture log;
  CertX509 missing;
  // A failed load does not throw; it logs an error and leaves the object empty.
  missing.Load(dir / "nothing.crt");
  EXPECT_TRUE(missing.IsNone());
  EXPECT_FALSE(missing.IsUsable());
  EXPECT_EQ(log.Matching("error Cannot open certificate file ").size(), 1u);
  // Save does not create missing folders. It reports the failure by its result and one log line.
  EXPECT_FALSE(loaded.Save(dir / "no" / "such" / "folder.crt"));
  EXPECT_EQ(log.Matching("error Cannot opening file ").size(), 1u);
}

TEST(SystemRootStore, LoadsBundleElseHashedFolder) {
  tqtest::TempDir dir;
  const TestCert ca1 = tqtest::MakeCa("Root One");
  const TestCert ca2 = tqtest::MakeCa("Root Two");
  // Holds the first root twice, with stray text between certificates.
  tqtest::WriteFile(dir / "bundle.crt", ca1.certPem + "junk between\n" + ca2.certPem + ca1.certPem);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_TRUE(ImportRootStore(ctx, (dir / "bundle.crt").string(), (dir / "none").string()));
  // Three certificates were read past the stray text, but the store keeps the repeated root once.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))), 2);
  // The store belongs to the context and is freed with it.
  SSL_CTX_free(ctx);

  ctx = SSL_CTX_new(TLS_client_method());
  // With the bundle missing, an existing folder is enough for success, even though no certificate
  // in it has a hashed file name.
  EXPECT_TRUE(ImportRootStore(ctx, (dir / "missing.crt").string(), dir.path().string()));
  {
    tqtest::LogCapture log;
    EXPECT_FALSE(ImportRootStore(ctx, (dir / "missing.crt").string(), (dir / "none").string()));
    EXPECT_EQ(log.Matching("error Cannot open system Root CA store. Error = 2").size(), 1u);
  }
  SSL_CTX_free(ctx);
}

}  // namespace
