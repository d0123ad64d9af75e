/*
 * Checks what the agent learns about its host: system name, machine ids, error texts and the
 * folders it stores data in. The file readers take a path, so the tests feed them samples from a
 * temporary folder instead of the real system files. Folder lookup follows environment variables,
 * which the tests change for the whole process; HOME is left at its test value, so any test that
 * depends on it has to set it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"
#include "common/utils/linux/KnownFolders.h"
#include "common/utils/linux/SystemFacts.h"
#include "tests/support/TempDir.h"

using namespace tqagent;

TEST(SystemFacts, OsNameMachineUuidAndErrorTexts) {
  tqtest::TempDir dir;
  tqtest::WriteFile(dir / "os-release", "NAME=\"X\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  EXPECT_EQ(linuxsys::ReadOsPrettyName((dir / "os-release").string()), "Debian GNU/Linux 12 (bookworm)");
  // An unreadable file gives an empty text, not an exception.
  EXPECT_EQ(linuxsys::ReadOsPrettyName((dir / "missing").string()), "");

  const std::string rawId = "0123456789abcdef0123456789abcdef";
  tqtest::WriteFile(dir / "machine-id", rawId + "\n");
  const std::string uuid = linuxsys::MachineIdUuid((dir / "machine-id").string());
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << uuid;
  // The UUID is brought to the form of the raw id, without hyphens and in lower case. Otherwise
  // the search could never match and the check would pass for any result.
  std::string hex = uuid;
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  for (auto& c : hex) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(rawId.find(hex.substr(0, 8)), std::string::npos) << "the machine id must not show through";
  EXPECT_EQ(linuxsys::MachineIdUuid((dir / "machine-id").string()), uuid) << "stable";
  tqtest::WriteFile(dir / "other-id", "fedcba9876543210fedcba9876543210\n");
  EXPECT_NE(linuxsys::MachineIdUuid((dir / "other-id").string()), uuid);
  EXPECT_EQ(linuxsys::MachineIdUuid((dir / "missing").string()), "");

  tqtest::WriteFile(dir / "product_uuid", "4c4c4544-0042-3510-8052-b4c04f4a4d32\n");
  // The file's lower-case id comes back in upper case and without its newline, the same form as
  // the derived one.
  EXPECT_EQ(linuxsys::ReadProductUuid((dir / "product_uuid").string()), "4C4C4544-0042-3510-8052-B4C04F4A4D32");

  EXPECT_EQ(GetErrorText(2), L"Error Code: 2. No such file or directory");
  // 1063 is a Windows service code with no errno meaning, so its text can't come from the C
  // library. An unknown code keeps the prefix and ends after the blank.
  EXPECT_EQ(GetErrorText(1063), L"Error Code: 1063. The service process could not connect to the service controller.");
  EXPECT_EQ(GetErrorText(99999), L"Error Code: 99999. ");
  EXPECT_FALSE(GetCurrentUserName().empty());
  // Ties the test to its binary: the executable's path has to contain this name.
  EXPECT_NE(GetExecutablePath().find(L"utils_test"), std::wstring::npos);
  // The value depends on the host, so only its repeatability can be checked.
  EXPECT_EQ(GetMachineId(), GetMachineId());
  unsetenv("USERDOMAIN");
  EXPECT_EQ(GetUserDomainPrefix(), L"");
}

TEST(SystemFacts, OsNameIsTrimmedInsideItsQuotes) {
  // Quotes come off first and blanks after, so padding inside the quotes goes too. Single quotes,
  // double quotes and none are all accepted, and an escaped quote loses its backslash.
  struct Case {
    const char* line;
    const char* name;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=\"Debian GNU/Linux 12 \"", "Debian GNU/Linux 12"},
      {"PRETTY_NAME=' \tAlpine Linux v3.19 '", "Alpine Linux v3.19"},
      {"PRETTY_NAME=  Plain Name  ", "Plain Name"},
      {"PRETTY_NAME=\"Quoted \\\"inner\\\" name\"", "Quoted \"inner\" name"},
  };
  tqtest::TempDir dir;
  for (const auto& c : cases) {
    // The NAME line comes first so that a reader matching only the end of the key would pick "x".
    tqtest::WriteFile(dir / "os-release", std::string("NAME=x\n") + c.line + "\n");
    EXPECT_EQ(linuxsys::ReadOsPrettyName((dir / "os-release").string()), c.name) << c.line;
  }
}

// No service pack on Linux: the version still carries its middle text, with nothing after it.
TEST(SystemFacts, OsVersionEndsInAnEmptyServicePack) {
  EXPECT_EQ(GetOSVersion(), FromUtf8(linuxsys::UnameRelease()) + L" Service Pack ");
}

TEST(KnownFolders, EnvironmentDecidesAndPrivateFoldersAre0700) {
  tqtest::TempDir dir;
  std::wstring path;
  setenv("TQ_PROGRAMDATA_DIR", dir.path().c_str(), 1);
  ASSERT_TRUE(GetKnownFolderPath(KnownFolder::ProgramData, path));
  EXPECT_EQ(path, FromUtf8(dir.path().string()));
  // A relative path is refused outright: the lookup fails and doesn't fall back to /var/lib, which
  // applies only when the variable is unset.
  setenv("TQ_PROGRAMDATA_DIR", "relative/dir", 1);
  EXPECT_FALSE(GetKnownFolderPath(KnownFolder::ProgramData, path));
  unsetenv("TQ_PROGRAMDATA_DIR");
  ASSERT_TRUE(GetKnownFolderPath(KnownFolder::ProgramData, path));
  EXPECT_EQ(path, L"/var/lib");

  // XDG_DATA_HOME wins and is used as it stands; without it the folder is .local/share under HOME.
  // Neither folder is created here, so the lookup doesn't ask for it to exist.
  setenv("XDG_DATA_HOME", "/xdg", 1);
  ASSERT_TRUE(GetKnownFolderPath(KnownFolder::LocalAppData, path));
  EXPECT_EQ(path, L"/xdg");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/u", 1);
  ASSERT_TRUE(GetKnownFolderPath(KnownFolder::LocalAppData, path));
  EXPECT_EQ(path, L"/home/u/.local/share");
  EXPECT_EQ(JoinPath(path, GetProductDataSubfolder()), L"/home/u/.local/share/Ostwin/Tessaro Agent");

  const auto target = dir / "a" / "b";
  CreatePrivateDirectories(FromUtf8(target.string()));
  CreatePrivateDirectories(FromUtf8(target.string()));  // existing folders are fine
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file type bits. Only the innermost folder's mode is checked.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  tqtest::WriteFile(dir / "file", "x");
  // A plain file in the middle of the path can't be turned into a folder, and the caller learns of
  // it by exception.
  EXPECT_THROW(CreatePrivateDirectories(FromUtf8((dir / "file" / "sub").string())), std::filesystem::filesystem_error);
}
