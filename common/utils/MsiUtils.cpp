#include "common/utils/MsiUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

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
      std::swprintf(hex, 16, L"%x", outcome.result);
      TQ_LOG(error) << L"Error is: " << hex;
    }
  }
  return outcome.result == kTrustSuccess;
}

int RunProgram(const std::vector<std::wstring>& argv, const std::wstring& outputFile) {
  std::vector<std::string> args;
  for (const auto& a : argv) args.push_back(ToUtf8(a));
  const int err = linuxsys::LaunchDetached(args, ToUtf8(outputFile));
  // Like the shell's launch: above 32 means started.
  if (err == 0) return 33;
  return err < 1 ? 1 : (err > 32 ? 32 : err);
}

bool IsPackageFile(const std::wstring& path, const std::string& kind) {
  const std::string magic = kind == "deb"   ? std::string("!<arch>\ndebian-binary")
                            : kind == "rpm" ? std::string("\xED\xAB\xEE\xDB")
                                            : std::string();
  if (magic.empty()) return false;
  const int fd = ::open(ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string head(magic.size(), '\0');
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  return n == static_cast<ssize_t>(magic.size()) && head == magic;
}

}  // namespace tqagent
