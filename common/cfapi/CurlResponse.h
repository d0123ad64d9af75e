// What one HTTP request brings back: status code, headers and the body, in memory or (for a download) in a
// file. Filled by libcurl's callbacks on the thread that runs the transfer; used by that thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tqagent {

class CurlResponse {
 public:
  CurlResponse() = default;
  virtual ~CurlResponse() = default;
  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  // Bytes taken; fewer than given make libcurl abort the transfer.
  virtual size_t AppendBody(const char* data, size_t size);
  // One raw header line; the status line and the blank line end up here too.
  virtual void AddHeaderLine(std::string_view line);

  // The body read as text (always terminated).
  const std::string& Body() const { return body_; }
  // The first 256 bytes of the body, as messages quote it.
  std::string BodyStart() const { return body_.substr(0, 256); }
  // Names are stored lower-case, so lookups ignore case.
  std::optional<std::string> Header(std::string_view name) const;
  const std::map<std::string, std::string>& Headers() const { return headers_; }

  int32_t code = 0;

 protected:
  // The status of the last status line seen ("HTTP/1.1 404 ..."), 0 before one.
  int32_t headStatus_ = 0;

 private:
  std::string body_;
  std::map<std::string, std::string> headers_;
};

// A reply whose body is a file announced by "Content-Disposition", written into the target folder.
class CurlDownloadResponse : public CurlResponse {
 public:
  static constexpr uint64_t kSizeLimit = 104857600;

  CurlDownloadResponse(std::filesystem::path folder, std::string expectedName, uint64_t sizeLimit = kSizeLimit);
  // Closes the file.
  ~CurlDownloadResponse() override;

  size_t AppendBody(const char* data, size_t size) override;

  // Opens the file for a successful reply without a body, so that an empty file is written under the same
  // checks; false (logged) when they refuse.
  bool FinishEmpty();

  // Empty until the file has been opened.
  const std::filesystem::path& FilePath() const { return filePath_; }
  uint64_t BytesWritten() const { return written_; }

  // The name that a "Content-Disposition" value announces: after the first "filename=", up to ';', CR or
  // LF, trimmed, one pair of enclosing double quotes removed.
  static std::string AnnouncedName(const std::string& disposition);
  // Not empty, not "." or "..", and free of separators, drive colons and control characters.
  static bool IsBareFileName(const std::string& name);

 private:
  bool Open();

  std::filesystem::path folder_;
  std::string expectedName_;
  uint64_t limit_;
  std::filesystem::path filePath_;
  int fd_ = -1;
  uint64_t written_ = 0;
  bool refused_ = false;
};

}  // namespace tqagent
