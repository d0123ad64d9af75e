/*
 * Resolves the data folders from environment variables with fixed fallbacks, joins paths, and
 * creates directory chains open only to their owner. Paths are handled as wide strings and turned
 * into UTF-8 just before the file system calls. A failed lookup leaves the caller's path
 * untouched.
 */
#include "common/utils/linux/KnownFolders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/utils/Utf8.h"

namespace tqagent {

namespace {
// Unset or empty means "use the default"; anything else must be an absolute path.
bool FromEnv(const char* name, const wchar_t* fallback, std::wstring& path) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    path = fallback;
    return true;
  }
  if (value[0] != '/') return false;
  path = FromUtf8(value);
  return true;
}
}  // namespace

bool GetKnownFolderPath(KnownFolder folder, std::wstring& path) {
  switch (folder) {
    case KnownFolder::ProgramData:
      return FromEnv("TQ_PROGRAMDATA_DIR", L"/var/lib", path);
    case KnownFolder::Temp:
      return FromEnv("TMPDIR", L"/tmp", path);
    case KnownFolder::LocalAppData: {
      const char* xdg = std::getenv("XDG_DATA_HOME");
      // A relative value is passed over here, not refused as in FromEnv, so HOME still gets its
      // turn.
      if (xdg && xdg[0] == '/') {
        path = FromUtf8(xdg);
        return true;
      }
      const char* home = std::getenv("HOME");
      if (!home || home[0] != '/') return false;
      path = JoinPath(JoinPath(FromUtf8(home), L".local"), L"share");
      return true;
    }
  }
  return false;
}

std::wstring GetProductDataSubfolder() { return L"Ostwin/Tessaro Agent"; }

std::wstring JoinPath(const std::wstring& base, const std::wstring& name) {
  // An empty base adds no slash, which would turn a relative name into an absolute path.
  if (base.empty()) return name;
  if (base.back() == L'/') return base + name;
  return base + L'/' + name;
}

void CreatePrivateDirectories(const std::wstring& path) {
  namespace fs = std::filesystem;
  const fs::path target(ToUtf8(path));
  fs::path current;
  // Walks from the root down, so each parent exists before its child: "/var/lib/x" tries "/",
  // "/var", "/var/lib" and "/var/lib/x".
  for (const auto& part : target) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    if (err == EEXIST) {
      // EEXIST is also reported for a plain file, which could not hold the next part. A symbolic
      // link to a directory passes, since is_directory follows links.
      if (!fs::is_directory(current)) {
        throw fs::filesystem_error("cannot create directory", current,
                                   std::make_error_code(std::errc::not_a_directory));
      }
      continue;
    }
    throw fs::filesystem_error("cannot create directory", current, std::error_code(err, std::generic_category()));
  }
}

}  // namespace tqagent
