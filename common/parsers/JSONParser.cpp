#include "common/parsers/JSONParser.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/FieldNames.h"
#include "common/parsers/AsciiNames.h"
#include "common/parsers/ParserDiagnostics.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// An in-place stream that the reader never copies (it copies its own in-place stream into locals
// while it reads a string or a number). So Tell() is exact whenever a handler runs: just past
// the scalar just read. Offsets of scalars come from there, never from a scan of our own.
class TrackedInsituStream {
 public:
  using Ch = char;
  explicit TrackedInsituStream(char* text) : src_(text), dst_(nullptr), head_(text) {}

  Ch Peek() const { return *src_; }
  Ch Take() { return *src_++; }
  size_t Tell() const { return static_cast<size_t>(src_ - head_); }

  Ch* PutBegin() { return dst_ = src_; }
  void Put(Ch c) { *dst_++ = c; }
  void Flush() {}
  size_t PutEnd(Ch* begin) { return static_cast<size_t>(dst_ - begin); }
  Ch* Push(size_t count) {
    Ch* begin = dst_;
    dst_ += count;
    return begin;
  }
  void Pop(size_t count) { dst_ -= count; }

 private:
  Ch* src_;
  Ch* dst_;
  Ch* head_;
};

// Reader events to fields. Spans point into the caller's input: the copy that the reader decodes
// in place keeps every text at its input offset.
class Flattener {
 public:
  struct Frame {
    bool array;
    size_t prefixLength;  // of path_
    uint64_t index;
  };
  // Buffers a thread keeps from one parse to the next.
  struct Scratch {
    std::string copy;
    std::vector<Frame> frames;
    std::string path;
    rapidjson::Reader reader;
  };

  // `frames` and `path` come empty.
  Flattener(const char* input, const char* copy, const TrackedInsituStream& stream, const JSONParser& parser,
            FieldList& fields, std::vector<Frame>& frames, std::string& path)
      : input_(input), copy_(copy), stream_(stream), parser_(parser), fields_(fields), frames_(frames), path_(path) {}

  bool RootIsScalar() const { return rootIsScalar_; }

  bool Null() { return Literal(4); }
  bool Bool(bool b) { return Literal(b ? 4 : 5); }
  // Numbers arrive as raw text only.
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(int64_t) { return true; }
  bool Uint64(uint64_t) { return true; }
  bool Double(double) { return true; }

  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    const std::string_view raw(input_ + stream_.Tell() - length, length);
    if (!NameScalar()) return true;
    if (raw.find_first_of(".eE") == std::string_view::npos) {
      const char* const end = raw.data() + raw.size();
      if (raw.front() == '-') {
        int64_t v = 0;
        const auto r = std::from_chars(raw.data(), end, v);
        if (r.ec == std::errc() && r.ptr == end) {
          fields_.emplace_back(path_, Value(v), raw);
          return true;
        }
      } else {
        uint64_t v = 0;
        const auto r = std::from_chars(raw.data(), end, v);
        if (r.ec == std::errc() && r.ptr == end) {
          // Above the signed range the value stays unsigned rather than turning negative.
          if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            fields_.emplace_back(path_, Value(static_cast<int64_t>(v)), raw);
          } else {
            fields_.emplace_back(path_, Value(v), raw);
          }
          return true;
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits keep their exact text.
    fields_.emplace_back(path_, raw);
    return true;
  }

  bool String(const char* decoded, rapidjson::SizeType length, bool) {
    if (!NameScalar()) return true;
    const size_t start = static_cast<size_t>(decoded - copy_);
    const std::string_view raw(input_ + start, stream_.Tell() - 1 - start);
    // Escapes always make the decoded text shorter than the raw one.
    if (raw.size() == length) {
      fields_.emplace_back(path_, raw);
    } else {
      fields_.emplace_back(path_, Value(std::string(decoded, length)), raw);
    }
    return true;
  }

  bool Key(const char* key, rapidjson::SizeType length, bool) {
    if (skipDepth_ != 0) return true;
    const Frame& frame = frames_.back();
    path_.resize(frame.prefixLength);
    if (frame.prefixLength != 0) path_ += '_';
    const std::string_view name(key, length);
    const AsciiVerdict verdict = AppendAsciiFieldName(name, path_);
    memberTaken_ = verdict == AsciiVerdict::Accepted;
    if (memberTaken_ || (verdict == AsciiVerdict::Refused && !parser_.IsDebug())) return true;
    // The general rule handles other characters and words refusals.
    path_.resize(frame.prefixLength);
    std::string full = path_ + (frame.prefixLength != 0 ? "_" : "") + std::string(name);
    std::string message;
    memberTaken_ = NormalizeFieldName(full, &message);
    if (memberTaken_) {
      path_ = std::move(full);
    } else if (parser_.IsDebug()) {
      TQ_LOG_LIMITED(warng) << L"Skipping value with invalid field name: " << FromUtf8(message);
    }
    return true;
  }

  bool StartObject() { return Open(false); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(true); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  // Puts the name of the value about to come into path_; false when the value is left out.
  bool NameNext() {
    Frame& frame = frames_.back();
    if (!frame.array) return memberTaken_;
    path_.resize(frame.prefixLength);
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof(digits), frame.index++);
    path_.append(digits, r.ptr);
    // No event takes a longer name, nor any of the names nested below it: deep arrays would
    // otherwise build a name per level for every value inside them.
    if (path_.size() > kMaxFieldNameChars && FieldNameChars(path_) > kMaxFieldNameChars) {
      if (parser_.IsDebug()) {
        TQ_LOG_LIMITED(warng) << L"Skipping value with invalid field name: " << FromUtf8(TooLongFieldNameText(path_));
      }
      return false;
    }
    return true;
  }

  bool NameScalar() {
    if (skipDepth_ != 0) return false;
    if (frames_.empty()) {
      rootIsScalar_ = true;
      return false;
    }
    return NameNext();
  }

  bool Literal(size_t length) {
    if (NameScalar()) fields_.emplace_back(path_, std::string_view(input_ + stream_.Tell() - length, length));
    return true;
  }

  bool Open(bool array) {
    if (skipDepth_ != 0) {
      ++skipDepth_;
      return true;
    }
    if (frames_.empty()) {
      // Elements of a root array are named "_0", "_1", ...
      path_ = array ? "_" : "";
    } else if (!NameNext()) {
      skipDepth_ = 1;
      return true;
    }
    frames_.push_back(Frame{array, path_.size(), 0});
    return true;
  }

  bool Close() {
    if (skipDepth_ != 0) {
      --skipDepth_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  const char* input_;
  const char* copy_;
  const TrackedInsituStream& stream_;
  const JSONParser& parser_;
  FieldList& fields_;
  std::vector<Frame>& frames_;
  std::string& path_;
  bool memberTaken_ = false;
  // Depth inside a member whose name was refused, with everything nested in it.
  size_t skipDepth_ = 0;
  bool rootIsScalar_ = false;
};

constexpr size_t kExcerptChars = 159;
constexpr size_t kKeptInputBytes = 16384;

// The input before the error offset, shortened at its start when long, for the warning.
void ReportSyntaxError(const std::wstring& parserName, std::string_view input, size_t offset,
                       rapidjson::ParseErrorCode code) {
  static LogLimiter limiter;
  if (offset > input.size()) offset = input.size();
  std::string excerpt;
  size_t caret = 0;
  if (offset <= kExcerptChars + 1) {
    excerpt.assign(input.substr(0, offset));
    caret = excerpt.size();
    excerpt += "...";
  } else {
    size_t start = offset;
    for (size_t chars = 0; chars < kExcerptChars && start > 0; ++chars) {
      --start;
      while (start > 0 && (static_cast<unsigned char>(input[start]) & 0xC0) == 0x80) --start;
    }
    excerpt = "..." + std::string(input.substr(start, offset - start));
    caret = excerpt.size();
    if (offset < input.size()) excerpt += "...";
  }
  ReportParserInputError(limiter, __FILE__, __LINE__, parserName, excerpt, caret,
                         FromUtf8(rapidjson::GetParseError_En(code)), InputStyle::Plain, L"Failed to parse the input:");
}

}  // namespace

BaseParser::Ptr JSONParser::Clone() const { return Ptr(new JSONParser(*this)); }

FieldList JSONParser::Parse(const char* input, size_t length) const {
  FieldList fields;
  if (length == 0) return fields;
  // Lines of usual size reuse the thread's buffers; a long one gets its own, so that no thread
  // keeps a large buffer for good. Nothing called from a parse parses JSON again on this thread.
  thread_local Flattener::Scratch kept;
  std::optional<Flattener::Scratch> own;
  Flattener::Scratch& scratch = length <= kKeptInputBytes ? kept : own.emplace();
  scratch.copy.assign(input, length);
  scratch.frames.clear();
  scratch.path.clear();
  TrackedInsituStream stream(scratch.copy.data());
  Flattener flattener(input, scratch.copy.data(), stream, *this, fields, scratch.frames, scratch.path);
  // Iterative: nesting depth costs heap, not stack.
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  const rapidjson::ParseResult result = scratch.reader.Parse<kFlags>(stream, flattener);
  if (result.IsError()) {
    if (debug_) ReportSyntaxError(name_, std::string_view(input, length), result.Offset(), result.Code());
    return FieldList();
  }
  if (flattener.RootIsScalar()) {
    if (debug_) {
      TQ_LOG_LIMITED(warng) << L"Failed to parse: the input is neither JSON object nor JSON array.";
    }
    return FieldList();
  }
  return fields;
}

}  // namespace tqagent
