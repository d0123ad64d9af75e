// The updater's package check, signature check and installer launch, in the terms of the Windows
// trust check and shell launch that the upgrade procedure expects. Runs on the caller's thread;
// never starts a shell and never waits for an installer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tqagent {

// Verifies the detached signature "<path>.p7s" of the package against the trust anchor (a PEM
// file of authority certificates); the signer must be allowed to sign code. Logs one line for the
// outcome; true only when the signature holds.
bool VerifyFileSignature(const std::wstring& path, const std::wstring& trustAnchor);

// Starts the program (argv[0], looked up in PATH) with its arguments, no shell, detached from the
// caller, its output appended to outputFile. When outputFile is anything but a plain file with one
// name (a FIFO, a link, a second name of another file), the output goes to a new file beside it,
// and a warning names it. Above 32 when the program was started; 32 or less (the error number,
// clamped to 1..32) when not.
int RunProgram(const std::vector<std::wstring>& argv, const std::wstring& outputFile);

// The file starts the way a package of that kind does ("deb" or "rpm").
bool IsPackageFile(const std::wstring& path, const std::string& kind);

}  // namespace tqagent
