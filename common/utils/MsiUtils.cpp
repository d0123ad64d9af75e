/*
 * Checks an installer package by its leading bytes and its detached signature, and starts a
 * program with its output sent to a log file. The three public functions share no state and don't
 * call one another, so their order is the caller's to keep: RunProgram launches whatever argv
 * names without consulting either check. Paths arrive as wide strings and are turned into UTF-8
 * before they reach the system. Failures come back as false or as a small number, with details in
 * the log for the signature and the output file.
 */
#include "common/utils/MsiUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/utils/FileUtils.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "common/utils/linux/PackageTrust.h"
#include "common/utils/linux/ProgramLauncher.h"

namespace tqagent {

bool VerifyFileSignature(const std::wstring& path, const std::wstring& trustAnchor) {
  using namespace linuxsys;
  const std::string file = ToUtf8(path);
  const TrustOutcome outcome = CheckDetachedSignature(file, file + ".p7s", ToUtf8(trustAnchor));
  const std::wstring quoted = L"\"" + path + L"\"";
  switch (outcome.result) {
    case kTrustSuccess:
      TQ_LOG(trace) << L"The file " << quoted << L" is signed and the signature was verified.";
      break;
    case kTrustNoSignature:
      // Several causes share this result, so lastError picks the message: three codes are logged
      // as "not signed", any other as an unknown error. The return value is false either way.
      if (outcome.lastError == kTrustNoSignature || outcome.lastError == kTrustSubjectFormUnknown ||
          outcome.lastError == kTrustProviderUnknown) {
        TQ_LOG(error) << L"The file " << quoted << L" is not signed.";
      } else {
        TQ_LOG(error) << L"An unknown error occurred while trying to verify the signature of the " << quoted
                      << L" file.";
      }
      break;
    case kTrustExplicitDistrust:
      TQ_LOG(error) << L"The signature is present, but specifically disallowed.";
      break;
    case kTrustSubjectNotTrusted:
      TQ_LOG(error) << L"The signature is present, but not trusted.";
      break;
    case kCryptSecuritySettings:
      TQ_LOG(error) << L"CRYPT_E_SECURITY_SETTINGS - The hash representing the subject or the publisher "
                    << L"wasn't explicitly trusted by the admin and admin policy has disabled user trust."
                    << L"No signature, publisher or timestamp errors.";
      break;
    default: {
      wchar_t hex[16];
      // Sixteen characters leave room to spare: a 32-bit value prints as at most 8 hex digits plus
      // the terminator.
      std::swprintf(hex, 16, L"%x", outcome.result);
      TQ_LOG(error) << L"Error is: " << hex;
    }
  }
  return outcome.result == kTrustSuccess;
}

namespace {

// The output file when it is a plain file of one name; else a new file of this process's beside it,
// so that nothing planted at the name can hold the caller or take what it writes; /dev/null at worst.
UniqueFd OpenProgramOutput(const std::wstring& outputFile) {
  const std::string path = ToUtf8(outputFile);
  std::string why;
  UniqueFd output = OpenFileToAppend(path, 0640, why);
  if (output.valid()) return output;
  std::string fresh;
  output = CreateFreshFileBeside(path, fresh);
  // Saved at once, because the logging and string conversions below may change errno before
  // strerror reads it.
  const int err = errno;
  if (output.valid()) {
    TQ_LOG(warng) << L"The installer log " << outputFile << L" is not used: " << FromUtf8(why)
                  << L". The installer's output goes to " << FromUtf8(fresh) << L".";
    return output;
  }
  TQ_LOG(error) << L"The installer log " << outputFile << L" is not used: " << FromUtf8(why)
                << L", and no file can be made beside it: " << FromUtf8(std::strerror(err))
                << L". The installer's output is discarded.";
  return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

}  // namespace

int RunProgram(const std::vector<std::wstring>& argv, const std::wstring& outputFile) {
  std::vector<std::string> args;
  for (const auto& a : argv) args.push_back(ToUtf8(a));
  const UniqueFd output = OpenProgramOutput(outputFile);
  // Output is invalid only when even /dev/null could not be opened; nothing is launched then.
  const int err = output.valid() ? linuxsys::LaunchDetached(args, output.get()) : errno;
  // Like the shell's launch: above 32 means started.
  if (err == 0) return 33;
  // Keeps every failure within 1..32, clear of the 33 for success: 2 stays 2, 110 becomes 32, a
  // negative value becomes 1.
  return err < 1 ? 1 : (err > 32 ? 32 : err);
}

bool IsPackageFile(const std::wstring& path, const std::string& kind) {
  const std::string magic = kind == "deb"   ? std::string("!<arch>\ndebian-binary")
                            : kind == "rpm" ? std::string("\xED\xAB\xEE\xDB")
                                            : std::string();
  // An unknown kind must stop here, since a read of zero bytes would equal an empty magic.
  if (magic.empty()) return false;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const int fd = ::open(ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string head(magic.size(), '\0');
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  // A file shorter than the magic gives a short count, and a failed read gives -1; both yield
  // false.
  return n == static_cast<ssize_t>(magic.size()) && head == magic;
}

}  // namespace tqagent
