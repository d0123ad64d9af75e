/*
 * Gathers one HTTP reply as it arrives: header lines fill a map and the last status line sets the
 * status, while body bytes go to memory or, for a download, to a file. The download opens its file
 * only when the first bytes of a 200 reply come in, so the headers, which carry the file name,
 * must be added before the body. Once opening, the size limit or a write has failed, a flag makes
 * later body calls of a 200 reply fail at once.
 */
#include "common/cfapi/CurlResponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// ASCII blanks only, whatever the locale; unlike isspace, it is well defined for negative char
// values too.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

size_t CurlResponse::AppendBody(const char* data, size_t size) {
  try {
    body_.append(data, size);
  } catch (const std::bad_alloc&) {
    // Zero is short of a non-empty chunk, so running out of memory stops the transfer instead of
    // throwing through libcurl's C code.
    return 0;
  }
  return size;
}

void CurlResponse::AddHeaderLine(std::string_view line) {
  line = Trim(line);
  if (line.compare(0, 5, "HTTP/") == 0) {
    const size_t blank = line.find(' ');
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found", where atoi stops at the blank and gives
    // 404.
    headStatus_ = blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1)).c_str());
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers_[Lower(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
}

std::optional<std::string> CurlResponse::Header(std::string_view name) const {
  const auto it = headers_.find(Lower(name));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

CurlDownloadResponse::CurlDownloadResponse(std::filesystem::path folder, std::string expectedName, uint64_t sizeLimit)
    : folder_(std::move(folder)), expectedName_(std::move(expectedName)), limit_(sizeLimit) {}

CurlDownloadResponse::~CurlDownloadResponse() {
  if (fd_ >= 0) close(fd_);
}

std::string CurlDownloadResponse::AnnouncedName(const std::string& disposition) {
  const size_t at = disposition.find("filename=");
  if (at == std::string::npos) return std::string();
  // Skips the 9 characters of "filename=": from 'attachment; filename="a.bin"; size=3' the cut
  // gives '"a.bin"', then a.bin.
  const size_t start = at + 9;
  const size_t end = disposition.find_first_of(";\r\n", start);
  std::string name(Trim(std::string_view(disposition).substr(start, end == std::string::npos ? end : end - start)));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return name;
}

bool CurlDownloadResponse::IsBareFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // The cast keeps UTF-8 bytes from 0x80 up from turning negative and passing for control
    // characters.
    return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

bool CurlDownloadResponse::Open() {
  const std::optional<std::string> disposition = Header("Content-disposition");
  if (!disposition || disposition->empty()) {
    TQ_LOG(error) << L"Download response doesn't contain 'Content-disposition' header. Download aborted.";
    return false;
  }
  const std::string name = AnnouncedName(*disposition);
  if (name != expectedName_ || !IsBareFileName(name)) {
    TQ_LOG(error) << L"Download response headers doesn't contain required file name '" << FromUtf8(expectedName_)
                  << L"'. Header 'Content-disposition'=" << FromUtf8(*disposition);
    return false;
  }
  // The name is a bare file name, so the file can only land inside the folder; a link in its place is refused.
  const int dir = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    TQ_LOG(error) << L"Cannot open the download folder " << FromUtf8(folder_.string()) << L": "
                  << FromUtf8(strerror(errno));
    return false;
  }
  // O_NONBLOCK keeps the open from waiting for a reader if a FIFO has the name; O_NOFOLLOW makes
  // it fail on a link.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = openat(dir, name.c_str(), flags, 0644);
  if (fd < 0 && errno == EACCES) {
    // A read-only file of ours is made writable, as a package left from an earlier try may be.
    const int old = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // The mode is changed through the descriptor, so it reaches the very file just checked, even
    // if the name is replaced meanwhile.
    if (old >= 0 && fstat(old, &st) == 0 && S_ISREG(st.st_mode)) fchmod(old, (st.st_mode & 07777) | S_IWUSR);
    if (old >= 0) close(old);
    fd = openat(dir, name.c_str(), flags, 0644);
  }
  // Kept now, because close() and fstat() may overwrite errno.
  const int openError = errno;
  close(dir);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    TQ_LOG(error) << L"Cannot create the download file " << FromUtf8((folder_ / name).string()) << L": "
                  << FromUtf8(strerror(openError));
    return false;
  }
  fd_ = fd;
  filePath_ = folder_ / name;
  return true;
}

// With the file already open this changes nothing, since another Open() would truncate it. The
// status is not looked at here, so the caller must know that the reply succeeded.
bool CurlDownloadResponse::FinishEmpty() {
  if (fd_ >= 0) return true;
  if (refused_) return false;
  refused_ = !Open();
  return !refused_;
}

size_t CurlDownloadResponse::AppendBody(const char* data, size_t size) {
  // The body of a failed reply is the server's explanation, not the file: it is passed over.
  if (headStatus_ != 200) return size;
  if (refused_) return 0;
  if (fd_ < 0 && !Open()) {
    refused_ = true;
    return 0;
  }
  // Tested before writing, so a chunk that crosses the limit leaves no part in the file. With
  // limit 100 and 90 written, 10 more bytes pass and 11 are refused.
  if (written_ + size > limit_) {
    TQ_LOG(error) << L"The downloading file \"" << FromUtf8(expectedName_) << L"\" size exceeds the maximum allowed "
                  << limit_ << L" bytes. Aborting...";
    refused_ = true;
    return 0;
  }
  // write() may take only part of the chunk; the loop goes on from there.
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      TQ_LOG(error) << L"Write to file failed.";
      refused_ = true;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  // Counted once the whole chunk is out, so after a failed write the file may be longer than this
  // says.
  written_ += size;
  return size;
}

}  // namespace tqagent
