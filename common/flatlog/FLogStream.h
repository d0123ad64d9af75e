// Log files read shared: a decoding text stream that knows the byte offset of every character it
// delivers, and a byte stream for the fingerprints.
#pragma once

#include <cstdint>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/LogExtractor.h"
#include "common/utils/OpenFileShared.h"

namespace tqagent {

template <class CharT>
class basic_flogifstream;

// Open modes: 0 bytes as they are, 1 UTF-8, 2 UTF-16 little-endian, 3 UTF-16 big-endian
// (for UTF-16 a byte-order mark at the file's start decides the order).
enum FLogOpenMode { kFLogModeBytes = 0, kFLogModeUtf8 = 1, kFLogModeUtf16LE = 2, kFLogModeUtf16BE = 3 };

// "UTF-8" 1, "UTF-16LE" 2, "UTF-16BE" 3, anything else 1.
int CharsetToOpenMode(const std::wstring& charset);

// The text stream.
template <>
class basic_flogifstream<wchar_t> : public LogExtractor::Input {
 public:
  basic_flogifstream();
  ~basic_flogifstream() override;
  basic_flogifstream(const basic_flogifstream&) = delete;
  basic_flogifstream& operator=(const basic_flogifstream&) = delete;

  // False with error() set (errno of the open) when the file cannot be opened or positioned, or is
  // reached through a link that may not lend it (refused() then names the link).
  bool open(const std::wstring& path, int64_t offset, int mode);
  bool OpenWithCharset(const std::wstring& path, int64_t offset, const std::wstring& charset);
  void close();
  bool is_open() const { return fd_ >= 0; }
  int error() const { return error_; }
  const std::optional<RefusedLink>& refused() const { return refused_; }
  int fd() const { return fd_; }

  size_t Read(wchar_t* dest, int64_t* offsets, size_t count) override;
  // The raw bytes [offset, offset + n) as they were read, while they are still in the read buffer.
  bool Buffered(int64_t offset, size_t n, std::string& out) const;
  int64_t Tell() override { return fd_ < 0 ? -1 : pos_; }
  bool Seek(int64_t offset) override;

 private:
  struct Decoder;

  bool Fill();
  void SkipByteOrderMark();

  int fd_ = -1;
  int error_ = 0;
  std::optional<RefusedLink> refused_;
  int mode_ = kFLogModeUtf8;
  int64_t pos_ = 0;      // file offset of raw_[begin_]: the first byte not yet decoded
  int64_t readPos_ = 0;  // file offset of raw_[end_]
  std::vector<char> raw_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::mbstate_t state_{};  // UTF-16 byte order once known
  std::unique_ptr<Decoder> decoder_;
};

// The byte stream: positioned reads of raw bytes.
template <>
class basic_flogifstream<char> {
 public:
  basic_flogifstream() = default;
  ~basic_flogifstream();
  basic_flogifstream(const basic_flogifstream&) = delete;
  basic_flogifstream& operator=(const basic_flogifstream&) = delete;

  bool open(const std::wstring& path, int64_t offset = 0, int mode = kFLogModeBytes);
  void close();
  bool is_open() const { return fd_ >= 0; }
  int error() const { return error_; }
  const std::optional<RefusedLink>& refused() const { return refused_; }
  int fd() const { return fd_; }

  // Size of the file now; -1 on failure.
  int64_t Size() const;
  // Up to n bytes from the offset; fewer at the end of the file.
  std::string ReadAt(int64_t offset, size_t n) const;
  void ReadAt(int64_t offset, size_t n, std::string& out) const;

 private:
  int fd_ = -1;
  int error_ = 0;
  std::optional<RefusedLink> refused_;
};

using FLogTextStream = basic_flogifstream<wchar_t>;
using FLogByteStream = basic_flogifstream<char>;

}  // namespace tqagent
