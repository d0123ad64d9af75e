#include "common/flatlog/FLogStream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/core/CodeCvtUTF16.h"
#include "common/flatlog/FLogConfig.h"
#include "common/utils/OpenFileShared.h"
#include "common/utils/StringUtils.h"

namespace tqagent {

namespace {

constexpr size_t kRawBufferBytes = 64 * 1024;
// The largest fingerprint block.
constexpr size_t kKeptDecodedBytes = FLogSessionSettings::kMaxCrcDataSize;

ssize_t PRead(int fd, char* dest, size_t n, int64_t offset) {
  ssize_t r;
  do {
    r = ::pread(fd, dest, n, offset);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Bytes below 0x80 from p on, up to n: eight at a time while no high bit is set.
size_t AsciiRun(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

bool IsUtf16Mark(const char* p) {
  const auto a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[1]);
  return (a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF);
}

}  // namespace

int CharsetToOpenMode(const std::wstring& charset) {
  if (charset == L"UTF-16LE") return kFLogModeUtf16LE;
  if (charset == L"UTF-16BE") return kFLogModeUtf16BE;
  return kFLogModeUtf8;
}

struct basic_flogifstream<wchar_t>::Decoder {
  Decoder() {
    utf8.replaceInvalid = true;
    le.replaceInvalid = true;
    be.replaceInvalid = true;
  }
  CodeCvtUTF8 utf8{1};
  CodeCvtUTF16LE le{1};
  CodeCvtUTF16BE be{1};
};

basic_flogifstream<wchar_t>::basic_flogifstream() : raw_(kRawBufferBytes), decoder_(std::make_unique<Decoder>()) {}

basic_flogifstream<wchar_t>::~basic_flogifstream() { close(); }

void basic_flogifstream<wchar_t>::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool basic_flogifstream<wchar_t>::OpenWithCharset(const std::wstring& path, int64_t offset,
                                                  const std::wstring& charset) {
  return open(path, offset, CharsetToOpenMode(charset));
}

bool basic_flogifstream<wchar_t>::open(const std::wstring& path, int64_t offset, int mode) {
  close();
  error_ = 0;
  refused_.reset();
  // A watched folder may be another account's to write: a link there must not lend this program files.
  RefusedLink link;
  fd_ = OpenWatchedFile(path, &link);
  if (fd_ < 0) {
    error_ = errno;
    if (error_ == EPERM && !link.link.empty()) refused_ = std::move(link);
    return false;
  }
  mode_ = mode;
  state_ = std::mbstate_t{};
  pos_ = readPos_ = 0;
  begin_ = end_ = 0;
  if (!Seek(offset)) {
    error_ = EINVAL;
    close();
    return false;
  }
  if (offset > 0 && (mode == kFLogModeUtf16LE || mode == kFLogModeUtf16BE)) {
    // The mark at the file's start gives the byte order wherever reading starts.
    char head[2];
    if (PRead(fd_, head, 2, 0) == 2) {
      const auto a = static_cast<unsigned char>(head[0]), b = static_cast<unsigned char>(head[1]);
      if (a == 0xFF && b == 0xFE)
        Utf16Order(state_) = kUtf16OrderLittle;
      else if (a == 0xFE && b == 0xFF)
        Utf16Order(state_) = kUtf16OrderBig;
      else
        Utf16Order(state_) = mode == kFLogModeUtf16LE ? kUtf16OrderLittle : kUtf16OrderBig;
    }
  }
  if (mode != kFLogModeBytes && offset == 0) SkipByteOrderMark();
  return true;
}

void basic_flogifstream<wchar_t>::SkipByteOrderMark() {
  wchar_t c;
  int64_t at;
  if (Read(&c, &at, 1) == 1 && c == L'\uFEFF') return;
  Seek(0);
}

bool basic_flogifstream<wchar_t>::Seek(int64_t offset) {
  if (fd_ < 0 || offset < 0) return false;
  const int64_t first = readPos_ - static_cast<int64_t>(end_);
  if (offset > 0 && offset >= first && offset <= readPos_) {
    // Back into what was read (the extractor's push-back): those bytes are kept for Buffered.
    begin_ = static_cast<size_t>(offset - first);
    pos_ = offset;
    return true;
  }
  pos_ = readPos_ = offset;
  begin_ = end_ = 0;
  // From the start the converter reads the mark again.
  if (offset == 0) state_ = std::mbstate_t{};
  return true;
}

bool basic_flogifstream<wchar_t>::Buffered(int64_t offset, size_t n, std::string& out) const {
  const int64_t first = readPos_ - static_cast<int64_t>(end_);
  if (fd_ < 0 || offset < first || offset + static_cast<int64_t>(n) > readPos_) return false;
  out.assign(raw_.data() + (offset - first), n);
  return true;
}

bool basic_flogifstream<wchar_t>::Fill() {
  if (end_ == raw_.size() && begin_ != 0) {
    // Out of room: what is not decoded yet moves to the front, behind a few decoded bytes that a
    // fingerprint may still want (Buffered).
    const size_t keep = begin_ > kKeptDecodedBytes ? kKeptDecodedBytes : 0;
    std::copy(raw_.begin() + (begin_ - keep), raw_.begin() + end_, raw_.begin());
    end_ -= begin_ - keep;
    begin_ = keep;
  }
  const ssize_t r = PRead(fd_, raw_.data() + end_, raw_.size() - end_, readPos_);
  if (r <= 0) return false;
  end_ += r;
  readPos_ += r;
  return true;
}

size_t basic_flogifstream<wchar_t>::Read(wchar_t* dest, int64_t* offsets, size_t count) {
  if (fd_ < 0) return 0;
  size_t out = 0;
  bool needMore = begin_ == end_;
  while (out < count) {
    if (needMore && !Fill()) break;
    const char* const start = raw_.data() + begin_;
    const char* const e = raw_.data() + end_;
    const char* p = start;
    if (mode_ == kFLogModeUtf8) {
      const CodeCvtUTF8& cvt = decoder_->utf8;
      while (out < count && p < e) {
        // Runs of ASCII widened without a branch per byte: most log text is ASCII.
        const size_t run = AsciiRun(p, std::min<size_t>(count - out, static_cast<size_t>(e - p)));
        if (run != 0) {
          const int64_t at = pos_ + (p - start);
          wchar_t* const d = dest + out;
          int64_t* const o = offsets + out;
          for (size_t i = 0; i < run; ++i) {
            d[i] = static_cast<unsigned char>(p[i]);
            o[i] = at + static_cast<int64_t>(i);
          }
          out += run;
          p += run;
          continue;
        }
        // Outside ASCII one character at a time, so that its exact byte length is known.
        std::mbstate_t st{};
        const char* next;
        wchar_t* to;
        cvt.in(st, p, e, next, dest + out, dest + out + 1, to);
        if (to == dest + out) break;  // incomplete sequence: waits for its remaining bytes
        offsets[out++] = pos_ + (p - start);
        p = next;
      }
    } else if (mode_ == kFLogModeUtf16LE || mode_ == kFLogModeUtf16BE) {
      const std::codecvt<wchar_t, char, std::mbstate_t>& cvt =
          mode_ == kFLogModeUtf16LE ? static_cast<const std::codecvt<wchar_t, char, std::mbstate_t>&>(decoder_->le)
                                    : decoder_->be;
      while (out < count && p < e) {
        const char* charStart = p;
        if (Utf16Order(state_) == kUtf16OrderUndecided && e - p >= 2 && IsUtf16Mark(p)) charStart = p + 2;
        const char* next;
        wchar_t* to;
        cvt.in(state_, p, e, next, dest + out, dest + out + 1, to);
        if (to == dest + out) {
          if (next == p) break;  // a lone byte or half a pair waits for the rest
          p = next;              // the mark alone
          continue;
        }
        offsets[out++] = pos_ + (charStart - start);
        p = next;
      }
    } else {
      while (out < count && p < e) {
        dest[out] = static_cast<unsigned char>(*p);
        offsets[out++] = pos_ + (p - start);
        ++p;
      }
    }
    begin_ += p - start;
    pos_ += p - start;
    needMore = true;
  }
  return out;
}

basic_flogifstream<char>::~basic_flogifstream() { close(); }

bool basic_flogifstream<char>::open(const std::wstring& path, int64_t offset, int mode) {
  close();
  error_ = 0;
  refused_.reset();
  // A watched folder may be another account's to write: a link there must not lend this program files.
  RefusedLink link;
  fd_ = OpenWatchedFile(path, &link);
  if (fd_ < 0) {
    error_ = errno;
    if (error_ == EPERM && !link.link.empty()) refused_ = std::move(link);
    return false;
  }
  return true;
}

void basic_flogifstream<char>::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t basic_flogifstream<char>::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

std::string basic_flogifstream<char>::ReadAt(int64_t offset, size_t n) const {
  std::string out;
  ReadAt(offset, n, out);
  return out;
}

void basic_flogifstream<char>::ReadAt(int64_t offset, size_t n, std::string& out) const {
  out.resize(n);
  size_t got = 0;
  while (fd_ >= 0 && offset >= 0 && got < n) {
    const ssize_t r = PRead(fd_, out.data() + got, n - got, offset + got);
    if (r <= 0) break;
    got += r;
  }
  out.resize(got);
}

}  // namespace tqagent
