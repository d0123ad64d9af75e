#include "support/SupportCollector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "common/utils/FileUtils.h"
#include "common/utils/HostName.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"
#include "support/ZipFile.h"

namespace fs = std::filesystem;

namespace tqagent {

namespace {

constexpr size_t kMaxChunk = 65536;
constexpr unsigned kChunksPerDot = 32;
// Names taken by others before the archive's: "-1" .. "-999" are tried after the plain name.
constexpr int kMaxArchiveNumber = 999;

fs::path ToPath(const std::wstring& path) { return fs::path(ToUtf8(path)); }

std::wstring JoinEntry(const std::wstring& prefix, const std::wstring& name) { return prefix + L"/" + name; }

// "<name>.zip" for 0, else "<name>-<number>.zip".
std::wstring NumberedName(const std::wstring& name, int number) {
  if (number == 0) return name;
  const size_t dot = name.rfind(L'.');
  const size_t end = dot == std::wstring::npos ? name.size() : dot;
  return name.substr(0, end) + L"-" + std::to_wstring(number) + name.substr(end);
}

}  // namespace

SupportCollector::SupportCollector(std::wstring effectiveConfigFolder, std::wstring logFolder,
                                   std::wstring configFolder, std::ostream& output)
    : effectiveConfigFolder_(std::move(effectiveConfigFolder)),
      logFolder_(std::move(logFolder)),
      configFolder_(std::move(configFolder)),
      output_(output) {}

void SupportCollector::AddEntry(const std::wstring& source, const std::wstring& name) {
  extraEntries_.emplace_back(source, name);
}

std::wstring SupportCollector::MakeZipName() const {
  std::string name = "tessaro-agent-";
  const std::string host = GetHostName();
  if (!host.empty()) name += host + "-";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d--%H.%M.%S", &local);
  return FromUtf8(name + stamp + ".zip");
}

std::unique_ptr<ZipFile> CreateArchive(const std::wstring& folder, const std::wstring& name, std::wstring& path) {
  for (int number = 0; number <= kMaxArchiveNumber; ++number) {
    path = FromUtf8((ToPath(folder) / ToPath(NumberedName(name, number))).string());
    try {
      return std::make_unique<ZipFile>(path);
    } catch (const ZipError& e) {
      if (e.SystemError() != EEXIST) throw;
    }
  }
  // Whoever can write the folder can plant every number; a random name cannot be planted ahead.
  const std::string plain = (ToPath(folder) / ToPath(name)).string();
  std::string made;
  UniqueFd file = CreateFreshFileBeside(plain, made);
  if (!file.valid()) {
    const int err = errno;
    throw ZipError("Cannot create " + plain + " under any free name. Error: " + std::strerror(err), err);
  }
  path = FromUtf8(made);
  return std::make_unique<ZipFile>(path, std::move(file));
}

int SupportCollector::Collect(const std::wstring& outputFolder) {
  try {
    const std::unique_ptr<ZipFile> archive = CreateArchive(outputFolder, MakeZipName(), zipPath_);
    ZipFile& zip = *archive;
    // The tool may run as root: nothing is read below a level that another account could lead elsewhere.
    std::set<std::string> refusals;
    const auto readable = [&](const std::wstring& folder) {
      const std::string refusal = RefusalToRead(folder);
      if (!refusal.empty() && refusals.insert(refusal).second) output_ << "\n" << refusal << "\n";
      return refusal.empty();
    };
    if (readable(configFolder_)) {
      AddFileToZip(FromUtf8((ToPath(configFolder_) / "tqagent.ini").string()), L"config/tqagent.ini", zip, output_);
    }
    if (readable(effectiveConfigFolder_)) {
      AddFileToZip(FromUtf8((ToPath(effectiveConfigFolder_) / "tqagent-effective.ini").string()),
                   L"config/tqagent-effective.ini", zip, output_);
    }
    if (readable(logFolder_)) AddDirectoryToZip(logFolder_, L"log", zipPath_, zip, output_);
    for (const auto& [source, name] : extraEntries_) {
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(ToPath(source), ec);
      if (fs::is_regular_file(status))
        AddFileToZip(source, name, zip, output_);
      else if (fs::is_directory(status))
        AddDirectoryToZip(source, name, zipPath_, zip, output_);
    }
    output_ << "\n\nDone, support data available in '" << ToUtf8(zipPath_) << "'\n";
    output_.flush();
    return 0;
  } catch (const std::exception& e) {
    output_ << e.what() << "\n";
    output_.flush();
    return 1;
  }
}

namespace {

// Adds the file `name` below the folder `folder` (AT_FDCWD: a path), shown as `shown`. A link is never
// packed: the folders are writable by the agent and the tool may run as root. Non-blocking, so that a
// FIFO put in the file's place cannot hold the tool.
void AddFileAt(int folder, const std::string& name, const std::string& shown, const std::wstring& entry, ZipFile& zip,
               std::ostream& output) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    output << "\nCannot access file : " << shown << "\n";
    return;
  }
  UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    output << "\nCannot open file: " << shown << ". " << std::strerror(errno) << "\n";
    return;
  }
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    output << "\nCannot access file : " << shown << "\n";
    return;
  }
  const size_t chunk = std::min(std::max<size_t>(static_cast<size_t>(st.st_size), 1), kMaxChunk);
  std::vector<char> buffer(chunk);
  zip.OpenEntry(entry, static_cast<int64_t>(st.st_mtim.tv_sec));
  ZipEntryGuard guard(zip);
  for (unsigned chunks = 1;; ++chunks) {
    ssize_t got = ::read(file.get(), buffer.data(), chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      output << "\nCannot read file: " << shown << ". " << std::strerror(errno) << "\n";
      break;
    }
    zip.Write(buffer.data(), static_cast<size_t>(got));
    if (chunks % kChunksPerDot == 0) output << "." << std::flush;
    if (static_cast<size_t>(got) < chunk) break;
  }
  output << "." << std::flush;
}

// The names in an open folder, listed through a descriptor of its own; false when it cannot be listed.
bool ListFolder(int folder, std::vector<std::string>& names) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!dir) {
    if (listing >= 0) ::close(listing);
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  const int err = errno;
  ::closedir(dir);
  errno = err;
  return err == 0;
}

}  // namespace

void AddFileToZip(const std::wstring& source, const std::wstring& name, ZipFile& zip, std::ostream& output) {
  const std::string path = ToUtf8(source);
  AddFileAt(AT_FDCWD, path, path, name, zip, output);
}

void AddDirectoryToZip(const std::wstring& folder, const std::wstring& prefix, const std::wstring& skip, ZipFile& zip,
                       std::ostream& output) {
  const std::string path = ToUtf8(folder);
  // A folder put in place as a link would lead root's reading elsewhere: it is not followed, and every
  // entry is looked at and opened below this descriptor, whatever happens to the name meanwhile.
  const UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::vector<std::string> names;
  if (!dir.valid() || !ListFolder(dir.get(), names)) {
    output << "\nCannot open directory '" << path << "'. " << std::strerror(errno) << "\n";
    return;
  }
  struct stat skipped;
  const bool skipping = ::stat(ToUtf8(skip).c_str(), &skipped) == 0;
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      output << "\n" << std::strerror(errno) << "\n";
      continue;
    }
    if (skipping && st.st_dev == skipped.st_dev && st.st_ino == skipped.st_ino) continue;
    if (S_ISREG(st.st_mode))
      AddFileAt(dir.get(), name, path + "/" + name, JoinEntry(prefix, FromUtf8(name)), zip, output);
  }
}

}  // namespace tqagent
