// Where the programs keep their data on Linux.
#pragma once

#include <string>

namespace tqagent {

enum class KnownFolder {
  ProgramData,   // $TQ_PROGRAMDATA_DIR, else /var/lib
  LocalAppData,  // $XDG_DATA_HOME, else $HOME/.local/share
  Temp,          // $TMPDIR, else /tmp
};

// False when the folder cannot be told (a variable that is set but not an absolute path).
bool GetKnownFolderPath(KnownFolder folder, std::wstring& path);

// "Ostwin/Tessaro Agent": the product's folder below a known folder.
std::wstring GetProductDataSubfolder();

std::wstring JoinPath(const std::wstring& base, const std::wstring& name);

// Creates the folder and its missing parents with mode 0700; existing folders are left as they
// are. Throws std::filesystem::filesystem_error.
void CreatePrivateDirectories(const std::wstring& path);

}  // namespace tqagent
