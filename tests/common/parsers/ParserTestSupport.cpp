/*
 * Lets a parser test configure sections in memory, run a parser by name and compare the outcome as
 * one string. ParserTree builds the configuration, ParserManager turns it into executors, and
 * RunParser, RenderFields and RunSent flatten the resulting fields. The Expect helpers combine
 * these steps with a LogCapture to check refusals and warnings. The log folder, the parser
 * registry, the TZ variable and the timestamp clock are shared by the whole process, so captures
 * work by offset and ScopedTimeZone puts the zone back.
 */
#include "tests/common/parsers/ParserTestSupport.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/core/Event.h"
#include "common/core/JsonMsg.h"
#include "common/core/Value.h"
#include "common/parsers/BuiltinParsers.h"
#include "common/parsers/JSONParser.h"
#include "common/parsers/ParserRegistry.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "tests/support/TempDir.h"

namespace tqtest {

using namespace tqagent;

namespace {

// The first caller creates the folder and starts the logger in it; the static initialiser runs
// once even with several threads. The TempDir is held by a plain pointer and not deleted, so its
// destructor does not run at exit while the logger may still use the folder.
const TempDir& LogDir() {
  static const TempDir* dir = [] {
    auto* d = new TempDir();
    Logger::Init(d->path().wstring(), L"parsers");
    return d;
  }();
  return *dir;
}

std::string AllLogText() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(LogDir().path())) files.push_back(e.path());
  // Directory iteration has no defined order. LogCapture remembers a byte offset into the joined
  // text, so the files must be joined in the same order on each call.
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += ReadFile(f);
  return all;
}

}  // namespace

// Only the test parsers are behind the once flag. RegisterBuiltinParsers runs again whenever a
// suite or the global environment calls this, so it has to tolerate repetition.
void RegisterTestParsers() {
  RegisterBuiltinParsers();
  static std::once_flag once;
  std::call_once(once, [] {
    ParserRegistry::Register(std::make_shared<SemiParser>(), L"semi");
    ParserRegistry::Register(std::make_shared<NeedyParser>(), L"needy");
    ParserRegistry::Register(std::make_shared<UpperParser>(), L"upper");
  });
}

LogCapture::LogCapture() : mark_(AllLogText().size()) {}

// Reads the log files again on each call, so records written after construction show up. The
// offset holds only while the joined log grows at its end; substr throws if it became shorter than
// mark_.
std::string LogCapture::Text() const { return AllLogText().substr(mark_); }

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The part must not be empty,
// because the search advances by its length.
size_t LogCapture::Count(const std::string& part) const {
  const std::string text = Text();
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Items without '=' are dropped and empty items skipped the same way. Plain values are passed on
// as views into the input, so the input must outlive their use.
FieldList SemiParser::Parse(const char* input, size_t length) const {
  FieldList list;
  const std::string_view text(input, length);
  size_t start = 0;
  while (start < text.size()) {
    // A quoted value may hold ';'.
    const size_t eqAt = text.find('=', start);
    size_t from = start;
    // The quote counts only if it directly follows an '=' of this very item. In a;b="x;y" the
    // first ';' comes before the '=', so the item "a" ends there and the quote is handled on the
    // next round.
    if (eqAt != std::string_view::npos && eqAt + 1 < text.size() && text[eqAt + 1] == '"' &&
        text.find(';', start) > eqAt) {
      // The search starts after the opening quote. For a="x;y";b=1 the closing quote is at 6, so
      // the ';' found is the one at 7, not the one at 4. Without a closing quote the item ends at
      // its first ';'.
      const size_t close = text.find('"', eqAt + 2);
      if (close != std::string_view::npos) from = close;
    }
    size_t end = text.find(';', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string name(item.substr(0, eq));
      std::string_view value = item.substr(eq + 1);
      // The length check keeps a lone quote from serving as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        list.emplace_back(std::move(name), Value(std::string(value.substr(1, value.size() - 2))));
      } else if (!value.empty() && value.front() == '#') {
        // stoll throws when no digits follow the '#' or the number does not fit; nothing here
        // catches it.
        list.emplace_back(std::move(name), Value(static_cast<int64_t>(std::stoll(std::string(value.substr(1))))));
      } else {
        list.emplace_back(std::move(name), value);
      }
    }
    // When no ';' was left, end is the text size, so start passes it and the loop stops.
    start = end + 1;
  }
  return list;
}

void NeedyParser::Configure(Configurator& c) {
  FieldParser::Configure(c);
  c.GetOption(L"need", need_);
}

void NeedyParser::Validate() const {
  if (need_.empty()) throw ConfigError(L"Error in ", L"need", "required configuration option is missing");
}

ParsedValue UpperParser::Parse(const char* input, size_t length) const {
  std::string s(input, length);
  // toupper is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The empty span marks a result that is no slice of the input.
  return ParsedValue{Value(s), std::string_view()};
}

// Uses push_back rather than put, since put would split a key at its dots and overwrite a repeated
// one. Order and duplicates reach the manager as given.
ParserManager::Tree ParserTree(
    const std::vector<std::pair<std::wstring, std::vector<std::pair<std::wstring, std::wstring>>>>& sections) {
  ParserManager::Tree root;
  auto& parsers = root.push_back({L"parser", ParserManager::Tree()})->second;
  for (const auto& [custom, keys] : sections) {
    auto& section = parsers.push_back({custom, ParserManager::Tree()})->second;
    for (const auto& [key, value] : keys) section.push_back({key, ParserManager::Tree(value)});
  }
  return root;
}

std::string RunParser(const std::wstring& name, const std::string& text, const std::wstring& prefix) {
  const auto executor = ParserManager::GetParser(name, prefix);
  if (!executor) return "<none>";
  std::string out;
  for (const auto& [field, fv] : executor->Execute(text)) {
    if (!out.empty()) out += "; ";
    out += field + "=";
    // An empty value stands for a slice of the text: for "a=1" the field prints as a=[1]@2/1. "?"
    // shows a field with neither value nor position.
    if (fv.value.IsEmpty()) {
      out += "[" + (fv.HasSpan() ? text.substr(fv.startPosition, fv.length) : std::string("?")) + "]";
    } else if (fv.value.GetType() == Value::String) {
      out += "\"" + fv.value.GetString() + "\"";
    } else {
      out += fv.value.ToPlainString();
    }
    out += fv.HasSpan() ? "@" + std::to_string(fv.startPosition) + "/" + std::to_string(fv.length) : "@-";
  }
  return out;
}

// Keeps the order of the list, which a field map does not. A nameless value, as a value parser
// gives, starts with a bare "=".
std::string RenderFields(const FieldList& list) {
  std::string out;
  for (const auto& f : list) {
    if (!out.empty()) out += ", ";
    out += f.name + "=";
    if (f.value.IsEmpty()) {
      out += "<" + std::string(f.span) + ">";
    } else if (f.value.GetType() == Value::String) {
      out += "\"" + f.value.GetString() + "\"";
    } else {
      out += f.value.ToPlainString();
    }
  }
  return out;
}

std::string RunSent(const std::wstring& name, const std::string& text) {
  const auto executor = ParserManager::GetParser(name, L"");
  if (!executor) return "<none>";
  Event event;
  event.SetText(text);
  event.SetFields(executor->Execute(text));
  JsonMsg msg;
  event.ConvertToJsonMsg(msg);
  rapidjson::Document sent;
  sent.Parse(msg.ToString().c_str());
  // Positions name characters of the text as sent.
  const std::wstring chars = FromUtf8(std::string_view(sent["text"].GetString(), sent["text"].GetStringLength()));
  std::string out;
  for (const auto& f : sent["fields"].GetArray()) {
    const std::string field = f["name"].GetString();
    if (!out.empty()) out += "; ";
    out += field + "=";
    // Names and positions come from the JSON, the type from the event, where signed and unsigned
    // integers stay distinct.
    const Value& value = event.GetFields().at(field).value;
    switch (value.GetType()) {
      case Value::Empty:
        break;
      case Value::String:
        out += "\"" + value.GetString() + "\"";
        break;
      case Value::Int64:
        out += "i:" + value.ToPlainString();
        break;
      case Value::UInt64:
        out += "u:" + value.ToPlainString();
        break;
      default:
        out += std::string(value.GetTypeName()) + ":" + value.ToPlainString();
    }
    if (f.HasMember("startPosition")) {
      // substr throws for a start beyond the text but shortens a length that runs over its end.
      const size_t start = f["startPosition"].GetUint64();
      const size_t length = f["length"].GetUint64();
      out += "[" + ToUtf8(std::wstring_view(chars).substr(start, length)) + "]@" + std::to_string(start);
    }
  }
  return out;
}

// Month and day count from 1, so June is passed as 6 and stored as 5. timegm ignores TZ, which
// keeps the result the same inside a ScopedTimeZone.
time_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

ScopedTimeZone::ScopedTimeZone(const char* tz, time_t wall) {
  // Must come before Reset, which overwrites TZ. The value is copied because setenv may invalidate
  // the pointer, and the flag tells an unset TZ from an empty one.
  if (const char* old = getenv("TZ")) {
    hadZone_ = true;
    oldZone_ = old;
  }
  Reset(tz, wall);
}

ScopedTimeZone::~ScopedTimeZone() {
  if (hadZone_) {
    setenv("TZ", oldZone_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // Detaches the clock before the member it points to is destroyed.
  SetTimestampClock(nullptr);
}

void ScopedTimeZone::Reset(const char* tz, time_t wall) {
  setenv("TZ", tz, 1);
  tzset();
  clock.wall = wall;
  SetTimestampClock(&clock);
}

std::string RunConfigured(const std::wstring& base, const Options& options, const std::string& text) {
  Options keys = {{L"base_parser", base}};
  for (const auto& option : options) {
    if (!option.second.empty()) keys.push_back(option);
  }
  ParserManager::Configure(ParserTree({{L"t", keys}}));
  return RunSent(L"t", text);
}

void ExpectDefinitionRefused(const Options& keys, const std::string& report) {
  // Created before Configure, so an error left by an earlier case cannot satisfy the checks.
  LogCapture log;
  ParserManager::Configure(ParserTree({{L"t", keys}}));
  EXPECT_TRUE(log.Contains("<error> ")) << log.Text();
  EXPECT_TRUE(log.Contains(report)) << log.Text();
  EXPECT_EQ(ParserManager::GetParser(L"t", L""), nullptr);
}

void ExpectFieldsTable(const std::wstring& base, const std::vector<FieldsCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(RunConfigured(base, {{L"fields", c.fields}, {L"delimiter", c.delimiter}}, c.text), c.sent) << c.text;
  }
}

void ExpectOptionsRefused(const std::wstring& base, const std::pair<std::wstring, std::wstring>& required,
                          const std::vector<RefusedOption>& cases) {
  for (const auto& c : cases) {
    Options keys = {{L"base_parser", base}};
    // With the required option present, the refusal comes from the option tried. When that is the
    // required one itself, a second, valid entry would blur the case.
    if (c.option != required.first) keys.push_back(required);
    keys.emplace_back(c.option, c.value);
    ExpectDefinitionRefused(keys, c.report);
  }
}

void ExpectRefusalWarnedOnlyWithDebug(const std::wstring& quiet, const std::wstring& loud, const std::string& text,
                                      const std::string& warning) {
  LogCapture log;
  // The quiet parser goes first: one capture covers both runs, and the loud warning would spoil
  // the check for silence.
  EXPECT_EQ(RunParser(quiet, text), "") << text;
  EXPECT_FALSE(log.Contains("<warng> ")) << log.Text();
  EXPECT_EQ(RunParser(loud, text), "") << text;
  EXPECT_TRUE(log.Contains(warning)) << log.Text();
}

void EnsureJsonParser() {
  if (!ParserRegistry::Find(L"json")) ParserRegistry::Register(std::make_shared<JSONParser>(), L"json");
}

namespace {

// Plain TEST cases look parsers up by name too: the whole binary runs with them registered, as the
// program does before it reads a configuration.
class RegisteredParsersEnvironment : public ::testing::Environment {
 public:
  // gtest calls this before the first suite starts and owns the environment object, so nothing
  // here deletes it.
  void SetUp() override { RegisterTestParsers(); }
};

::testing::Environment* const kRegisteredParsers =
    ::testing::AddGlobalTestEnvironment(new RegisteredParsersEnvironment);

}  // namespace

}  // namespace tqtest
