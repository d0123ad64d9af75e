// Package signatures made by the openssl command, the installer launch and the package check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>

#include "common/utils/MsiUtils.h"
#include "common/utils/Utf8.h"
#include "tests/support/Fifo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PackageSigner.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using tqtest::ReadFile;
using tqtest::WriteFile;

// The signature is a detached file beside the package, named like it with .p7s added; the verifier
// is told only the package and the authority's certificate. Each case checks both the result and
// the one line logged for it.
TEST(VerifyFileSignature, EachOutcomeLogsItsLineAndOnlyAGoodSignaturePasses) {
  tqtest::TempDir tmp;
  const tqtest::PackageSigner signer(tmp.path());
  const auto ca = signer.MakeAuthority("Tessaro Test CA");
  // The verifier is not given this authority, so a signature made under it is intact but ends at
  // an unknown root.
  const auto foreignCa = signer.MakeAuthority("Foreign CA");
  // The three signers under ca differ in the usage their certificates allow. Only codeSigning is
  // accepted; another usage and none at all are refused with the same code.
  const auto codeSigner = signer.MakeSigner(ca, "Package Signer", "codeSigning");
  const auto serverSigner = signer.MakeSigner(ca, "Server", "serverAuth");
  const auto plainSigner = signer.MakeSigner(ca, "No Usage", "");
  const auto foreignSigner = signer.MakeSigner(foreignCa, "Foreign Signer", "codeSigning");
  const std::string content = "!<arch>\ndebian-binary   package bytes";

  struct Case {
    const char* name;
    std::function<void(const fs::path& package)> prepare;
    bool verified;
    std::string line;  // "<severity> <text>", {p} standing for the quoted path
  };
  // The codes tell the refusals apart: 80096010 for changed content, 800b0109 for a foreign
  // authority, 800b0110 for a wrong or absent usage. A file that is no signature at all gets the
  // general message instead.
  const Case cases[] = {
      {"good signature", [&](const fs::path& p) { signer.Sign(p, codeSigner, p.string() + ".p7s"); }, true,
       "trace The file {p} is signed and the signature was verified."},
      {"PEM form", [&](const fs::path& p) { signer.Sign(p, codeSigner, p.string() + ".p7s", true); }, true,
       "trace The file {p} is signed and the signature was verified."},
      {"no signature", [&](const fs::path&) {}, false, "error The file {p} is not signed."},
      {"garbage signature", [&](const fs::path& p) { WriteFile(p.string() + ".p7s", "not a signature"); }, false,
       "error An unknown error occurred while trying to verify the signature of the {p} file."},
      {"flipped byte",
       [&](const fs::path& p) {
         // Signs first and changes the package afterwards, so the signature is genuine but belongs
         // to other content. Byte 10 is the b of "debian", behind the 8 bytes of the archive
         // header, and b ^ 1 gives c.
         signer.Sign(p, codeSigner, p.string() + ".p7s");
         std::string bytes = ReadFile(p);
         bytes[10] ^= 1;
         WriteFile(p, bytes);
       },
       false, "error Error is: 80096010"},
      {"foreign authority", [&](const fs::path& p) { signer.Sign(p, foreignSigner, p.string() + ".p7s"); }, false,
       "error Error is: 800b0109"},
      {"signer for servers only", [&](const fs::path& p) { signer.Sign(p, serverSigner, p.string() + ".p7s"); }, false,
       "error Error is: 800b0110"},
      {"signer without usage", [&](const fs::path& p) { signer.Sign(p, plainSigner, p.string() + ".p7s"); }, false,
       "error Error is: 800b0110"},
  };
  tqtest::LogCapture log;
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each case keeps an earlier .p7s from lying beside the package; the unsigned
    // case depends on that.
    const fs::path package = tmp / ("package-" + std::to_string(++n) + ".deb");
    WriteFile(package, content);
    c.prepare(package);
    // Drops whatever preparing the case may have logged, so that only the verifier's line is left
    // to compare.
    log.Clear();
    EXPECT_EQ(tqagent::VerifyFileSignature(package.wstring(), ca.cert.wstring()), c.verified) << c.name;
    std::string line = c.line;
    const size_t at = line.find("{p}");
    // Lines with a code carry no path and are compared as they stand.
    if (at != std::string::npos) line.replace(at, 3, "\"" + package.string() + "\"");
    EXPECT_EQ(log.Records(), std::vector<std::string>{line}) << c.name;
  }

  // Without its trust anchor nothing is trusted.
  const fs::path package = tmp / "anchorless.deb";
  WriteFile(package, content);
  // The package is signed correctly, so the missing certificate is the only reason left to refuse
  // it.
  signer.Sign(package, codeSigner, package.string() + ".p7s");
  log.Clear();
  EXPECT_FALSE(tqagent::VerifyFileSignature(package.wstring(), (tmp / "missing.pem").wstring()));
  EXPECT_EQ(log.Records(), std::vector<std::string>{"error The signature is present, but not trusted."});
}

TEST(RunProgram, StartsDetachedWithACleanStateAndAppendsItsOutput) {
  tqtest::TempDir tmp;
  const fs::path output = tmp / "msi_update.log";
  const fs::path report = tmp / "report";
  WriteFile(output, "earlier\n");
  // One variable that must be taken out of the program's environment and one that must be passed
  // on.
  setenv("TQ_SERVICE_NAME", "TessaroAgentUpdater", 1);
  setenv("TQ_TEST_KEPT", "kept", 1);
  // The service host blocks these; an installer must get them back.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigset_t old;
  // A signal mask is inherited through fork and exec. Unless it is reset for the program, SIGTERM,
  // signal 15, would show up in SigBlk as bit 14: 0000000000004000.
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  // The program ends once the test lets it (or after two minutes), and then leaves "done".
  const fs::path release = tmp / "release";
  const fs::path done = tmp / "done";
  // 1200 rounds of 0.1 s make the two minutes.
  const std::string waitForRelease = "i=0; while [ ! -e '" + release.string() +
                                     "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; touch '" + done.string() +
                                     "'";
  // The report is built under another name and then renamed, so that the waiting test cannot find
  // half of it. Field 6 of /proc/self/stat is the session id; cut reads its own, inherited from
  // the shell.
  const std::string script =
      "echo out; echo err >&2; sleep 0.2; { echo \"[$TQ_SERVICE_NAME][$TQ_TEST_KEPT]\"; "
      "grep SigBlk /proc/self/status; ls /proc/self/fd | wc -l; cut -d' ' -f6 /proc/self/stat; "
      "} > '" +
      report.string() + ".tmp'; mv '" + report.string() + ".tmp' '" + report.string() + "'; " + waitForRelease;
  const int result = tqagent::RunProgram({L"sh", L"-c", tqagent::FromUtf8(script)}, output.wstring());
  // The test thread's own mask goes back right after the launch, before a failed ASSERT could
  // leave the test.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  unsetenv("TQ_SERVICE_NAME");
  // 33 means started: error numbers are held to 32 at most, so the two cannot be confused.
  EXPECT_EQ(result, 33);
  // The script cannot have got this far, because the release file it waits for is created only
  // below.
  EXPECT_FALSE(fs::exists(done)) << "the caller does not wait for the program";
  WriteFile(release, "");
  ASSERT_TRUE(tqtest::WaitFor([&] { return fs::exists(report); }));
  std::istringstream lines(ReadFile(report));
  std::string identity, sigblk, fds, session;
  std::getline(lines, identity);
  std::getline(lines, sigblk);
  std::getline(lines, fds);
  std::getline(lines, session);
  EXPECT_EQ(identity, "[][kept]") << "the service identity stays with the service";
  EXPECT_EQ(sigblk, "SigBlk:\t0000000000000000");
  EXPECT_EQ(fds, "4") << "0-2 and the listing's own descriptor";
  EXPECT_NE(std::stol(session), static_cast<long>(getsid(0))) << "a session of its own";
  // Both output streams go into the one file, behind what it held. It is complete by now, as the
  // script wrote to it before the report.
  EXPECT_EQ(ReadFile(output), "earlier\nout\nerr\n");
  // Waits for the script's last step, since tmp goes away with the test and the script still works
  // in it.
  EXPECT_TRUE(tqtest::WaitFor([&] { return fs::exists(done); }));
}

// The installer log lies in a folder that other accounts may write: whatever they put at its name, the
// installer runs at once and its output goes to a new file of the caller's beside it.
TEST(RunProgram, AnOutputFileThatIsNoPlainFileOfOneNameIsLeftAloneForAFreshOne) {
  tqtest::TempDir tmp;
  const fs::path victim = tmp / "victim";
  // Only a FIFO, which holds a writer that opens it until a reader comes, needs a keeper.
  using Fifo = std::unique_ptr<tqtest::BlockingFifo>;
  struct Case {
    const char* name;
    // Gives back the keeper for a FIFO and an empty pointer for everything else.
    std::function<Fifo(const fs::path& log)> plant;
    std::string why;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& log) { return std::make_unique<tqtest::BlockingFifo>(log); },
       "it is not a plain file"},
      {"a link",
       [&](const fs::path& log) {
         fs::create_symlink(victim, log);
         return Fifo();
       },
       "it is a link"},
      {"a second name of another file",
       [&](const fs::path& log) {
         fs::create_hard_link(victim, log);
         return Fifo();
       },
       "it has 2 names"},
      {"a folder",
       [](const fs::path& log) {
         fs::create_directory(log);
         return Fifo();
       },
       "it is not a plain file"},
  };
  tqtest::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = tmp / "log";
    // The folder starts empty for each case, which lets the loop below take the one entry besides
    // the planted one as the new file. It also takes the second name off victim again; a link is
    // removed without touching its target.
    fs::remove_all(folder);
    fs::create_directory(folder);
    const fs::path output = folder / "msi_update.log";
    WriteFile(victim, "root's own\n");
    Fifo fifo = c.plant(output);
    log.Clear();
    EXPECT_EQ(tqagent::RunProgram({L"sh", L"-c", L"echo out"}, output.wstring()), 33);
    if (fifo) EXPECT_FALSE(fifo->Released()) << "the launch waited on the FIFO";

    fs::path fresh;
    // If no new file was made, fresh stays empty and the name check below fails.
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path() != output) fresh = entry.path();
    }
    EXPECT_TRUE(std::regex_match(fresh.filename().string(), std::regex("msi_update-[A-Za-z0-9]{6}\\.log"))) << fresh;
    // The program runs on its own, so its output may arrive after RunProgram has returned.
    EXPECT_TRUE(tqtest::WaitFor([&] { return ReadFile(fresh) == "out\n"; })) << ReadFile(fresh);
    struct stat st {};
    ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(victim), "root's own\n");
    // lstat sees a planted link itself rather than the file it leads to.
    ASSERT_EQ(lstat(output.c_str(), &st), 0) << "what was planted stays";
    EXPECT_EQ(log.Matching("The installer log"),
              std::vector<std::string>{"warng The installer log " + output.string() + " is not used: " + c.why +
                                       ". The installer's output goes to " + fresh.string() + "."});
    fifo.reset();
  }
}

TEST(RunProgram, AFailedStartGivesTheErrorNumberClampedTo32) {
  tqtest::TempDir tmp;
  WriteFile(tmp / "not-executable", "#!/bin/sh\n");
  // Failures come back as errno values: 2 for a missing path and for a name not found in PATH, 13
  // for a file without execute permission, 22 for an empty program name. Whatever lies above 32 is
  // cut to 32, which keeps it below the 33 of a successful start.
  const struct {
    std::wstring program;
    int result;
  } cases[] = {
      {L"/nonexistent/installer", 2},
      {L"no-such-installer-in-path", 2},
      {(tmp / "not-executable").wstring(), 13},
      {L"/" + std::wstring(5000, L'a'), 32},  // ENAMETOOLONG is 36
      {L"", 22},
  };
  for (const auto& c : cases) {
    // The length is enough to identify the case; the longest name would put 5001 characters into
    // the message.
    EXPECT_EQ(tqagent::RunProgram({c.program}, (tmp / "log").wstring()), c.result) << c.program.size();
  }
}

TEST(IsPackageFile, KnowsTheLeadingBytesOfEachKind) {
  tqtest::TempDir tmp;
  WriteFile(tmp / "a.deb", "!<arch>\ndebian-binary   2.0\n");
  WriteFile(tmp / "a.rpm", "\xED\xAB\xEE\xDB\x03\x00");
  // The archive header alone, 8 bytes, does not make a deb.
  WriteFile(tmp / "short", "!<arch>\n");
  EXPECT_TRUE(tqagent::IsPackageFile((tmp / "a.deb").wstring(), "deb"));
  EXPECT_FALSE(tqagent::IsPackageFile((tmp / "a.deb").wstring(), "rpm"));
  EXPECT_TRUE(tqagent::IsPackageFile((tmp / "a.rpm").wstring(), "rpm"));
  EXPECT_FALSE(tqagent::IsPackageFile((tmp / "short").wstring(), "deb"));
  EXPECT_FALSE(tqagent::IsPackageFile((tmp / "missing").wstring(), "deb"));
  // An unknown kind matches nothing. As with the missing file above, the answer is false and not
  // an exception.
  EXPECT_FALSE(tqagent::IsPackageFile((tmp / "a.deb").wstring(), "msi"));
}

}  // namespace
