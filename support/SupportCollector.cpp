#include "support/SupportCollector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "common/utils/HostName.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"
#include "support/ZipFile.h"

namespace fs = std::filesystem;

namespace tqagent {

namespace {

constexpr size_t kMaxChunk = 65536;
constexpr unsigned kChunksPerDot = 32;

fs::path ToPath(const std::wstring& path) { return fs::path(ToUtf8(path)); }

std::wstring JoinEntry(const std::wstring& prefix, const std::wstring& name) { return prefix + L"/" + name; }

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

int SupportCollector::Collect(const std::wstring& outputFolder) {
  try {
    zipPath_ = FromUtf8((ToPath(outputFolder) / ToPath(MakeZipName())).string());
    ZipFile zip(zipPath_);
    AddFileToZip(FromUtf8((ToPath(configFolder_) / "tqagent.ini").string()), L"config/tqagent.ini", zip, output_);
    AddFileToZip(FromUtf8((ToPath(effectiveConfigFolder_) / "tqagent-effective.ini").string()),
                 L"config/tqagent-effective.ini", zip, output_);
    AddDirectoryToZip(logFolder_, L"log", zipPath_, zip, output_);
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

void AddFileToZip(const std::wstring& source, const std::wstring& name, ZipFile& zip, std::ostream& output) {
  const std::string path = ToUtf8(source);
  struct stat st;
  // A link is never packed: the folders are writable by the agent and the tool may run as root.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    output << "\nCannot access file : " << path << "\n";
    return;
  }
  // Non-blocking so that a FIFO put in the file's place cannot hold the tool.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    output << "\nCannot open file: " << path << ". " << std::strerror(errno) << "\n";
    return;
  }
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    output << "\nCannot access file : " << path << "\n";
    return;
  }
  const size_t chunk = std::min(std::max<size_t>(static_cast<size_t>(st.st_size), 1), kMaxChunk);
  std::vector<char> buffer(chunk);
  zip.OpenEntry(name, static_cast<int64_t>(st.st_mtim.tv_sec));
  ZipEntryGuard guard(zip);
  for (unsigned chunks = 1;; ++chunks) {
    ssize_t got = ::read(file.get(), buffer.data(), chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      output << "\nCannot read file: " << path << ". " << std::strerror(errno) << "\n";
      break;
    }
    zip.Write(buffer.data(), static_cast<size_t>(got));
    if (chunks % kChunksPerDot == 0) output << "." << std::flush;
    if (static_cast<size_t>(got) < chunk) break;
  }
  output << "." << std::flush;
}

void AddDirectoryToZip(const std::wstring& folder, const std::wstring& prefix, const std::wstring& skip, ZipFile& zip,
                       std::ostream& output) {
  std::error_code ec;
  fs::directory_iterator it(ToPath(folder), ec);
  if (ec) {
    output << "\nCannot open directory '" << ToUtf8(folder) << "'. " << ec.message() << "\n";
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      output << "\n" << ec.message() << "\n";
      break;
    }
    const fs::path entry = it->path();
    std::error_code same;
    if (fs::equivalent(entry, ToPath(skip), same) && !same) continue;
    std::error_code statusError;
    const fs::file_status status = fs::symlink_status(entry, statusError);
    if (statusError) {
      output << "\n" << statusError.message() << "\n";
      continue;
    }
    if (fs::is_regular_file(status))
      AddFileToZip(FromUtf8(entry.string()), JoinEntry(prefix, FromUtf8(entry.filename().string())), zip, output);
  }
}

}  // namespace tqagent
