// Cuts a stream of characters into event texts at an event-marker expression, in timed batches.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tqagent {

class LogExtractor {
 public:
  // Decoded characters together with the byte offset in the file at which each one begins.
  class Input {
   public:
    virtual ~Input() = default;
    // Up to count characters; offsets[i] is where dest[i] begins. 0 when no more data is there now.
    virtual size_t Read(wchar_t* dest, int64_t* offsets, size_t count) = 0;
    // Byte offset just past the last character delivered; -1 when unknown.
    virtual int64_t Tell() = 0;
    // The next character delivered is the one that begins at the offset.
    virtual bool Seek(int64_t offset) = 0;
  };

  using Batch = std::vector<std::wstring>;
  // The batch, and the byte offset of the first text not handed over yet (where reading resumes).
  using Callback = std::function<void(Batch& texts, int64_t resumeOffset)>;
  using StopPredicate = std::function<bool()>;

  static constexpr size_t kBufferChars = 0x8000;
  static constexpr size_t kLongEventChars = 0x4000;
  static constexpr size_t kMaxTextChars = 0x4000;
  static constexpr size_t kBatchSize = 32;
  static constexpr int64_t kBatchAgeNs = 400000000;

  // A malformed marker raises boost::regex_error, one that holds \K std::runtime_error.
  explicit LogExtractor(const std::wstring& marker, Callback callback = Callback());
  ~LogExtractor();
  LogExtractor(const LogExtractor&) = delete;
  LogExtractor& operator=(const LogExtractor&) = delete;

  void SetCallback(Callback callback) { callback_ = std::move(callback); }
  void SetStopPredicate(StopPredicate stop) { stop_ = std::move(stop); }
  void SetRetryCount(unsigned retries) { retries_ = retries; }
  // Injectable for tests: the wait for a writer that is mid-line, and the batch clock.
  void SetPartialWait(std::chrono::milliseconds wait) { partialWait_ = wait; }
  void SetClock(std::function<int64_t()> nowNs) { clock_ = std::move(nowNs); }
  // For tests: a smaller read buffer (at most kBufferChars), so that its end falls anywhere in a short text.
  // An event then counts as long from half of it on.
  void SetBufferChars(size_t chars) { bufferChars_ = std::min(std::max<size_t>(chars, 16), kBufferChars); }

  // The input goes on elsewhere now (another file, another place): what the last run read before where it
  // left the input is no context of it, and a text it held is none of it.
  void ForgetContext() { contextEnd_ = heldAt_ = -1; }

  // Runs until the input has no more characters, the predicate says stop, or the thread is
  // interrupted; the input is left at the first character not handed over. A run that goes on where the
  // last one ended sees the characters before it, as one search over the whole text would.
  void Extract(Input& input);

  // Leading and trailing control characters and blanks removed, then cut to kMaxTextChars.
  static void TrimText(std::wstring& text);

 private:
  struct Buffers;
  struct Impl;

  size_t ReadChunk(Input& input, wchar_t* dest, int64_t* offsets, size_t count);
  // The held text, if any, goes in front of the text: the two are one.
  void AddText(const wchar_t* begin, const wchar_t* end, int64_t resumeOffset);
  void Flush(int64_t resumeOffset);

  std::unique_ptr<Impl> impl_;
  Callback callback_;
  StopPredicate stop_;
  unsigned retries_ = 1;
  std::chrono::milliseconds partialWait_{200};
  size_t bufferChars_ = kBufferChars;
  std::function<int64_t()> clock_;
  Batch batch_;
  int64_t batchStartNs_ = 0;
  // During Extract: the input, and where the last batch taken by the callback ends.
  Input* input_ = nullptr;
  int64_t handedOffset_ = -1;
  bool callbackFailed_ = false;
  // The characters before the offset where the last run left the input; -1: none kept.
  std::wstring context_;
  int64_t contextEnd_ = -1;
  // The last text was cut, for lack of room, where a marker may begin that was still undecided: what
  // follows goes on as a text of its own even when that marker never completes.
  bool cutAtUndecided_ = false;
  // The open event's text that left the buffer, which it filled up to a marker that the text to come decides, so
  // that the marker has the whole buffer: it is the event if the marker completes there, else goes on. It goes in
  // front of the next text handed over. A run that ends meanwhile leaves the input at its start, heldAt_ (-1: none
  // held), and the next run that starts there goes on after it.
  std::wstring held_;
  int64_t heldAt_ = -1;
};

}  // namespace tqagent
