#include "common/core/LogExtractor.h"

#include <boost/regex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <cstring>
#include <cwctype>

#include "common/core/MarkerLimit.h"
#include "common/utils/Logger.h"
#include "common/utils/StringUtils.h"

namespace tqagent {

struct LogExtractor::Impl {
  explicit Impl(const std::wstring& marker) : re(marker), lineStarts(marker == L"^") {}
  boost::wregex re;
  // The default marker: every line start. Found by a plain scan that gives what the expression gives.
  bool lineStarts;
};

// Large enough not to live on a worker's stack; one set per thread, reused by every pass.
struct LogExtractor::Buffers {
  wchar_t chars[kBufferChars];
  int64_t offsets[kBufferChars + 1];  // [i]: where chars[i] begins; [T]: just past the last one read
};

namespace {

// Text buffers handed back after a batch, reused by the next ones on the same thread. Only modest
// ones are kept, so that one long line does not stay allocated.
constexpr size_t kRecycledChars = 1024;
std::vector<std::wstring>& SpareTexts() {
  static thread_local std::vector<std::wstring> spare;
  return spare;
}

// The first position in [from, end] at which "^" matches: just after a separator, but not between CR and
// LF; end itself when the last character is a separator. end + 1 when there is none.
inline size_t NextLineStart(const wchar_t* buf, size_t from, size_t end) {
  for (size_t p = from; p <= end; ++p) {
    // Characters 0x0E to 0x84 (most of a line) are no separator, whatever their low bits.
    while (p < end && static_cast<uint32_t>(buf[p - 1]) - 0x0Eu < 0x77u) ++p;
    const wchar_t prev = buf[p - 1];
    if (IsLineSeparator(prev) && !(prev == L'\r' && p < end && buf[p] == L'\n')) return p;
  }
  return end + 1;
}

inline bool IsTrimmed(wchar_t c) {
  if (static_cast<uint32_t>(c) < 0x80) return c <= 0x20 || c == 0x7F;
  return iswcntrl_l(static_cast<wint_t>(c), Utf8Locale()) || iswspace_l(static_cast<wint_t>(c), Utf8Locale());
}

}  // namespace

LogExtractor::LogExtractor(const std::wstring& marker, Callback callback)
    : impl_(std::make_unique<Impl>(marker)), callback_(std::move(callback)), clock_(&MonotonicNowNs) {
  batch_.reserve(kBatchSize);
}

LogExtractor::~LogExtractor() = default;

void LogExtractor::TrimText(std::wstring& text) {
  size_t b = 0, e = text.size();
  while (b < e && IsTrimmed(text[b])) ++b;
  while (e > b && IsTrimmed(text[e - 1])) --e;
  if (e - b > kMaxTextChars) e = b + kMaxTextChars;
  text = text.substr(b, e - b);
}

void LogExtractor::Flush(int64_t resumeOffset) {
  if (batch_.empty()) return;
  // Handed over from a local so that a failing callback never sees the same texts twice.
  Batch texts;
  texts.swap(batch_);
  batchStartNs_ = clock_();
  if (callback_) {
    try {
      callback_(texts, resumeOffset);
    } catch (...) {
      // The texts of this batch were not taken: reading resumes at the first of them.
      callbackFailed_ = true;
      if (handedOffset_ >= 0) input_->Seek(handedOffset_);
      throw;
    }
  }
  handedOffset_ = resumeOffset;
  std::vector<std::wstring>& spare = SpareTexts();
  for (std::wstring& text : texts) {
    if (spare.size() >= kBatchSize) break;
    if (text.capacity() <= kRecycledChars) spare.push_back(std::move(text));
  }
  texts.clear();
  if (batch_.empty()) batch_.swap(texts);
}

void LogExtractor::AddText(const wchar_t* begin, const wchar_t* end, int64_t resumeOffset) {
  while (begin < end && IsTrimmed(*begin)) ++begin;
  while (end > begin && IsTrimmed(end[-1])) --end;
  if (begin == end) return;
  if (static_cast<size_t>(end - begin) > kMaxTextChars) end = begin + kMaxTextChars;
  std::vector<std::wstring>& spare = SpareTexts();
  if (spare.empty()) {
    batch_.emplace_back(begin, end);
  } else {
    batch_.push_back(std::move(spare.back()));
    spare.pop_back();
    batch_.back().assign(begin, end);
  }
  if (batch_.size() >= kBatchSize || clock_() - batchStartNs_ > kBatchAgeNs) Flush(resumeOffset);
}

size_t LogExtractor::ReadChunk(Input& input, wchar_t* dest, int64_t* offsets, size_t count) {
  const int64_t start = input.Tell();
  size_t remaining = count;
  unsigned waits = 0;
  bool waited = false;
  try {
    while (remaining != 0) {
      const size_t done = count - remaining;
      const size_t got = input.Read(dest + done, offsets + done, remaining);
      if (got != 0) {
        remaining -= got;
        waited = false;
        continue;
      }
      if (remaining == count || waited || waits >= retries_) break;
      // With every line start a marker, a chunk that ends at a line end holds whole events only:
      // there is nothing to wait for, and the wait would hold the channel's other files too.
      if (impl_->lineStarts && dest[count - remaining - 1] == L'\n') break;
      // The writer may be in the middle of a line: give it a moment once.
      boost::this_thread::sleep_for(boost::chrono::milliseconds(partialWait_.count()));
      ++waits;
      waited = true;
    }
  } catch (const boost::thread_interrupted&) {
    if (start >= 0) input.Seek(start);
    throw;
  }
  return count - remaining;
}

void LogExtractor::Extract(Input& input) {
  static thread_local std::unique_ptr<Buffers> tls;
  if (!tls) tls = std::make_unique<Buffers>();
  wchar_t* const buf = tls->chars;
  int64_t* const offs = tls->offsets;
  const boost::wregex& re = impl_->re;

  size_t carry = 0;
  batch_.clear();
  batchStartNs_ = clock_();
  input_ = &input;
  handedOffset_ = input.Tell();
  callbackFailed_ = false;

  // The end: the carried characters go back to the input first, so that a bookmark taken with
  // the last batch points at the first character not consumed.
  auto finish = [&] {
    int64_t resume;
    if (carry != 0) {
      resume = offs[0];
      if (!input.Seek(resume)) {
        TQ_LOG(debug) << L"Couldn't move the log stream back to offset " << resume;
      }
    } else {
      resume = input.Tell();
    }
    Flush(resume);
  };

  try {
    for (;;) {
      boost::this_thread::interruption_point();
      if (stop_ && stop_()) break;
      const size_t got = ReadChunk(input, buf + carry, offs + carry, kBufferChars - carry);
      const size_t total = carry + got;
      if (total == 0) break;
      if (got != 0) offs[total] = input.Tell();
      const bool full = total == kBufferChars;
      const wchar_t* const end = buf + total;
      carry = 0;
      // The open text [s, e) at the buffer's end, when one has begun: emitted when the input is done or it is
      // long, else carried to the next buffer. A possible marker at s without an event goes there too.
      auto finishBuffer = [&](size_t s, size_t e, bool begun) {
        if (!full) {
          if (begun) AddText(buf + s, end, offs[total]);
          return;
        }
        // An event that fills the buffer up to a marker that its end left undecided goes out as it is: carrying
        // it whole would leave no room to read on.
        if (begun && (e - s >= kLongEventChars || s == 0)) {
          AddText(buf + s, buf + e, offs[e]);
          s = e;
        }
        carry = total - s;
        if (carry == kBufferChars) {
          carry = 0;  // a marker prefix filling the whole buffer can never complete
        } else if (carry != 0) {
          std::memmove(buf, buf + s, carry * sizeof(wchar_t));
          std::memmove(offs, offs + s, (carry + 1) * sizeof(int64_t));
        }
      };

      if (impl_->lineStarts) {
        // A line start opens the buffer (its start, or a carried line's start); cut at each next one.
        size_t s = 0;
        for (size_t at = NextLineStart(buf, 1, total); at <= total; at = NextLineStart(buf, at + 1, total)) {
          AddText(buf + s, buf + at, offs[at]);
          s = at;
        }
        if (s != total) finishBuffer(s, total, true);
        if (!full) break;
        continue;
      }

      // A full buffer ends where the text goes on: a match that its end may have decided ("$", "\b", a
      // lookahead with nothing after it) waits for the next buffer, which searches it again with what follows.
      // A match at the buffer's start has no room to wait, and is taken as found.
      const size_t trusted = full ? TrustedMatchLimit(buf, total, kLongEventChars) : total + 1;
      boost::match_results<const wchar_t*> m;
      const auto isTrusted = [&] {
        return m[0].matched && (m[0].first == buf || static_cast<size_t>(m[0].second - buf) < trusted);
      };
      if (re.status() == 0 && boost::regex_search(static_cast<const wchar_t*>(buf), end, m, re,
                                                  full ? boost::match_partial : boost::match_default)) {
        size_t s = m[0].first - buf;
        if (!isTrusted()) {
          // Not even the first event has begun: the possible marker goes to the next buffer.
          finishBuffer(s, s, false);
          continue;  // only a full buffer leaves a match untrusted
        }
        size_t e = total;
        bool discard = false;
        const wchar_t* from = m[0].second;
        bool emptyMatch = m[0].first == m[0].second;
        for (;;) {
          // A marker that matches no characters (a lookahead such as "(?=ERR)") starts an event where it
          // matches. The next search then starts one character further on: from the same place it would
          // find that match again, and reading it as "no next event here" would drop the whole buffer.
          auto flags = boost::match_partial | (emptyMatch ? boost::match_prev_avail : boost::match_not_bol);
          if (emptyMatch) ++from;
          if (from > end || !boost::regex_search(from, end, m, re, flags, static_cast<const wchar_t*>(buf))) {
            e = total;
            break;
          }
          const size_t at = m[0].first - buf;
          if (!isTrusted()) {
            e = at;
            break;
          }
          if (at == s) {
            discard = true;
            break;
          }
          AddText(buf + s, buf + at, offs[at]);
          s = at;
          from = m[0].second;
          emptyMatch = m[0].first == m[0].second;
        }
        if (!discard && e != s) finishBuffer(s, e, true);
      }
      if (!full) break;
    }
  } catch (...) {
    if (!callbackFailed_) finish();
    throw;
  }
  finish();
}

}  // namespace tqagent
