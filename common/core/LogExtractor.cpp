#include "common/core/LogExtractor.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <string_view>

#include "common/core/MarkerLimit.h"
#include "common/utils/Logger.h"
#include "common/utils/StringUtils.h"

namespace tqagent {

struct LogExtractor::Impl {
  explicit Impl(const std::wstring& marker) : re(CompileMarker(marker)), lineStarts(marker == L"^") {}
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

// Whether the input delivers `text` next and then stands at `end`. `chars` and `offsets` take what is read.
bool ReadsAgain(LogExtractor::Input& input, const std::wstring& text, int64_t end, wchar_t* chars, int64_t* offsets) {
  for (size_t done = 0; done < text.size();) {
    const size_t got = input.Read(chars, offsets, text.size() - done);
    if (got == 0 || !std::equal(chars, chars + got, text.begin() + done)) return false;
    done += got;
  }
  return input.Tell() == end;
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
  // Trimmed and cut as one text: the held one, then [begin, end).
  std::wstring_view head = held_;
  while (!head.empty() && IsTrimmed(head.front())) head.remove_prefix(1);
  if (head.empty()) {
    while (begin < end && IsTrimmed(*begin)) ++begin;
  }
  while (end > begin && IsTrimmed(end[-1])) --end;
  if (begin == end) {
    while (!head.empty() && IsTrimmed(head.back())) head.remove_suffix(1);
  }
  if (head.empty() && begin == end) {
    held_.clear();
    return;
  }
  head = head.substr(0, kMaxTextChars);
  end = begin + std::min<size_t>(end - begin, kMaxTextChars - head.size());
  std::vector<std::wstring>& spare = SpareTexts();
  if (spare.empty()) {
    batch_.emplace_back();
  } else {
    batch_.push_back(std::move(spare.back()));
    spare.pop_back();
  }
  batch_.back().assign(head).append(begin, end);
  held_.clear();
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
  const size_t size = bufferChars_;
  const size_t longEvent = size / 2;
  const size_t contextChars = std::min(kMarkerContext, size / 4);

  // The buffer opens with `kept` characters from before: first the context, characters consumed already that a
  // search sees before where it starts, then from `first` on those not consumed yet.
  size_t kept = 0, first = 0;
  const int64_t startedAt = input.Tell();
  // A run that ended holding a text left the input at the text's start. One that starts there goes on after it
  // when the input still holds that text (a file may have been written anew meanwhile), else reads it again.
  if (heldAt_ >= 0 && (startedAt != heldAt_ || !ReadsAgain(input, held_, contextEnd_, buf, offs))) {
    if (input.Tell() != startedAt) input.Seek(startedAt);
    heldAt_ = -1;
  }
  if (heldAt_ < 0) held_.clear();
  const bool goesOn = contextEnd_ >= 0 && input.Tell() == contextEnd_;
  if (!goesOn) cutAtUndecided_ = false;
  if (goesOn) {
    kept = first = context_.size();
    std::copy(context_.begin(), context_.end(), buf);
    offs[first] = contextEnd_;
  } else if (const int64_t at = input.Tell(); at > 0) {
    // Going on without the characters before (from the bookmark of an earlier run, say): where it starts is a line
    // start, as a text start is for "^", and a lookbehind for the line end sees one.
    buf[0] = L'\n';
    kept = first = 1;
    offs[first] = at;
  }
  contextEnd_ = -1;
  bool ended = false;  // the last buffer was not full: the input had no more
  batch_.clear();
  batchStartNs_ = clock_();
  input_ = &input;
  handedOffset_ = startedAt;
  callbackFailed_ = false;

  // The end: the characters not consumed go back to the input first, so that a bookmark taken with
  // the last batch points at the first of them; with a held text, at its start.
  auto finish = [&] {
    const int64_t rest = kept != first ? offs[first] : input.Tell();
    // The next pass sees what came before where it goes on; unless the input ended within a line, whose
    // rest a writer adds later: that rest starts a text as it did before it was seen.
    if (first != 0 && !(ended && !IsLineSeparator(buf[first - 1]))) {
      context_.assign(buf, buf + first);
      contextEnd_ = rest;
    }
    const int64_t resume = heldAt_ >= 0 ? heldAt_ : rest;
    if ((kept != first || heldAt_ >= 0) && !input.Seek(resume)) {
      TQ_LOG(debug) << L"Couldn't move the log stream back to offset " << resume;
    }
    Flush(resume);
  };

  try {
    for (;;) {
      boost::this_thread::interruption_point();
      if (stop_ && stop_()) break;
      const size_t got = ReadChunk(input, buf + kept, offs + kept, size - kept);
      const size_t total = kept + got;
      if (total == first) break;
      if (got != 0) offs[total] = input.Tell();
      const bool full = total == size;
      ended = !full;
      const wchar_t* const end = buf + total;
      const size_t start = first;
      // Left by an exception from here on, the whole buffer counts as consumed, and a held text with it.
      kept = first = 0;
      const int64_t heldFrom = std::exchange(heldAt_, -1);
      // Everything before s is consumed; [s, e) is the open text at the buffer's end when one has begun: emitted when
      // the input is done or the text is long, held when it began at the buffer's start, else kept for the next
      // buffer with what follows. A possible marker at s without an event is kept too. The context before s is kept
      // in every case.
      auto keepFrom = [&](size_t s, size_t e, bool begun) {
        if (!full) {
          if (begun) AddText(buf + s, end, offs[total]);
          s = total;
        } else if (begun && held_.size() + (e - s) >= longEvent) {
          // A long event goes out up to a marker that the end left undecided, which then has the room to complete.
          AddText(buf + s, buf + e, offs[e]);
          cutAtUndecided_ = e != total;
          s = e;
        } else if (begun && s == start) {
          // The open event fills the buffer up to a marker that the text to come decides: it leaves the buffer, so
          // that the marker has the whole buffer to complete in.
          // Held further only while the text held before is still here; once it went out, this one starts anew.
          heldAt_ = heldFrom >= 0 && !held_.empty() ? heldFrom : offs[s];
          held_.append(buf + s, buf + e);
          s = e;
        } else if (s == start) {
          s = total;  // a marker prefix filling the whole buffer can never complete
        }
        const size_t from = s - std::min(s, contextChars);
        if (from != 0) {
          std::memmove(buf, buf + from, (total - from) * sizeof(wchar_t));
          std::memmove(offs, offs + from, (total - from + 1) * sizeof(int64_t));
        }
        kept = total - from;
        first = s - from;
      };

      if (impl_->lineStarts) {
        // Cut at each line start. Where the input goes on is one when nothing came before it, or when what came
        // before ends a line; otherwise the rest of a line that was cut long goes, as the expression drops it.
        size_t s = start == 0 ? 0 : NextLineStart(buf, start, total);
        if (s > total) {
          keepFrom(total, total, false);
        } else {
          for (size_t at = NextLineStart(buf, s + 1, total); at <= total; at = NextLineStart(buf, at + 1, total)) {
            AddText(buf + s, buf + at, offs[at]);
            s = at;
          }
          keepFrom(s, total, true);
        }
        if (!full) break;
        continue;
      }

      // A full buffer ends where the text goes on: a match that its end may have decided ("$", "\b", a
      // lookahead with nothing after it) waits for the next buffer, which searches it again with what follows.
      // A match at the start has no room to wait, and is taken as found.
      const wchar_t* const trusted = full ? buf + TrustedMatchLimit(buf, total, longEvent) : nullptr;
      const MarkerText<wchar_t> text{buf, end, !full, trusted, buf + start};
      boost::match_results<const wchar_t*> m;
      const wchar_t* at = nullptr;
      const MarkerFound found = re.status() == 0 ? FindMarker(re, text, buf + start, m, at) : MarkerFound::kNone;
      // A held text is the event when the marker after it has completed, and when that marker is still undecided
      // with the whole buffer: then what follows goes on as a text of its own, as after a cut where a marker may
      // begin. Otherwise the held text goes on here.
      const bool markerAtStart = found == MarkerFound::kMatch && m[0].first == buf + start;
      if (heldFrom >= 0 && (markerAtStart || (found == MarkerFound::kUndecided && at == buf + start))) {
        AddText(buf + start, buf + start, offs[start]);
      }
      bool carried = (std::exchange(cutAtUndecided_, false) || heldFrom >= 0) && !markerAtStart;
      if (found == MarkerFound::kNone && !carried) {
        keepFrom(total, total, false);  // no event begins here
      } else if (found == MarkerFound::kUndecided && !carried) {
        keepFrom(at - buf, at - buf, false);  // not even the first event has begun
      } else {
        size_t s = carried ? start : m[0].first - buf;
        size_t e = total;
        for (;;) {
          // A marker that matches no characters (a lookahead such as "(?=ERR)") starts an event where it
          // matches. The next search then starts one character further on: from the same place it would
          // find that match again; so does the search in a carried text.
          const wchar_t* from = carried ? buf + start : m[0].second;
          if ((carried || from == m[0].first) && ++from > end) break;
          carried = false;
          const MarkerFound next = FindMarker(re, text, from, m, at);
          if (next == MarkerFound::kNone) break;
          if (next == MarkerFound::kUndecided) {
            e = at - buf;
            break;
          }
          const size_t cut = m[0].first - buf;
          AddText(buf + s, buf + cut, offs[cut]);
          s = cut;
        }
        keepFrom(s, e, true);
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
