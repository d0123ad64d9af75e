// Log capture and small test parsers for the parser tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "common/parsers/BaseParser.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/TimestampFormat.h"

namespace tqtest {

// The built-in parsers and the test parsers below, registered once.
void RegisterTestParsers();

// Suites that look parsers up by name.
class RegisteredParsers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTestParsers(); }
};

// Everything logged since construction (the process logs into one folder for the whole run).
class LogCapture {
 public:
  LogCapture();
  std::string Text() const;
  bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }
  size_t Count(const std::string& part) const;

 private:
  size_t mark_;
};

// Parses "name=value;name=value". A value in double quotes becomes a copied string, #N an integer.
// Registered as the built-in "semi".
class SemiParser : public tqagent::FieldParser {
 public:
  SemiParser() = default;
  Ptr Clone() const override { return Ptr(new SemiParser(*this)); }
  void Validate() const override {}
  tqagent::FieldList Parse(const char* input, size_t length) const override;

 private:
  SemiParser(const SemiParser&) = default;
};

// Needs the option `need` (the way csv needs its fields). Registered as "needy".
class NeedyParser : public tqagent::FieldParser {
 public:
  NeedyParser() = default;
  Ptr Clone() const override { return Ptr(new NeedyParser(*this)); }
  void Configure(Configurator& c) override;
  void Validate() const override;
  tqagent::FieldList Parse(const char*, size_t) const override { return {}; }

 private:
  NeedyParser(const NeedyParser& o) : FieldParser(o), need_(o.need_) {}
  std::wstring need_;
};

// Value parser: the input upper-cased as a string. Registered as "upper".
class UpperParser : public tqagent::ValueParser {
 public:
  UpperParser() = default;
  Ptr Clone() const override { return Ptr(new UpperParser(*this)); }
  void Validate() const override {}
  tqagent::ParsedValue Parse(const char* input, size_t length) const override;

 private:
  UpperParser(const UpperParser& o) : ValueParser(o) {}
};

// The INI-shaped tree that the manager reads: sections as (custom name, {key, value}...).
tqagent::ParserManager::Tree ParserTree(
    const std::vector<std::pair<std::wstring, std::vector<std::pair<std::wstring, std::wstring>>>>& sections);

// Runs the executor for `name` (no prefix) and renders the field map as "name=value@start/length; ...",
// the value of an empty field shown as the slice of the text.
std::string RunParser(const std::wstring& name, const std::string& text, const std::wstring& prefix = L"");

// A field list in order as "name=<span>", "name=\"string\"" or "name=<ISO time>", joined by ", ".
std::string RenderFields(const tqagent::FieldList& list);

// Seconds since the epoch of a UTC date and time.
time_t UtcSeconds(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// The clock of the zone-offset and reference-date caches, moved by the test.
class FixedTimestampClock : public tqagent::TimestampClock {
 public:
  int64_t SteadyNs() const override { return steadyNs; }
  time_t WallSeconds() const override { return wall; }

  int64_t steadyNs = 0;
  time_t wall = 0;
};

// TZ and a fixed clock for the caches during one test; both restored, and the caches forgotten,
// at either end.
class ScopedTimeZone {
 public:
  ScopedTimeZone(const char* tz, time_t wall);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  // Another zone and moment, the caches forgotten.
  void Reset(const char* tz, time_t wall);

  FixedTimestampClock clock;

 private:
  bool hadZone_ = false;
  std::string oldZone_;
};
// Runs the executor for `name` and renders the fields as an event carrying them sends them in its
// JSON form: "name=<typed value>[<text at startPosition/length>]@startPosition; ...". A typed value
// is a string in double quotes, "i:" or "u:" and a signed or unsigned integer, or nothing for a
// field whose value is its slice of the text; the bracketed slice is absent without a position.
std::string RunSent(const std::wstring& name, const std::string& text);

using Options = std::vector<std::pair<std::wstring, std::wstring>>;

// RunSent of one section "t" derived from `base` with the given options (those with an empty
// value left out), configured first.
std::string RunConfigured(const std::wstring& base, const Options& options, const std::string& text);

// A parser of named fields split by a delimiter (csv, kvp): the options, the text and what it sends.
struct FieldsCase {
  std::wstring fields;
  std::wstring delimiter;  // empty: not set
  std::string text;
  std::string sent;
};
// RunConfigured of each case, compared with what it must send.
void ExpectFieldsTable(const std::wstring& base, const std::vector<FieldsCase>& cases);

// Configures one section "t" with `keys` and expects its definition refused: an error record that
// holds `report`, and no parser "t".
void ExpectDefinitionRefused(const Options& keys, const std::string& report);
struct RefusedOption {
  std::wstring option;
  std::wstring value;
  std::string report;
};
// The same for each case: a section "t" derived from `base` with the case's option set to its
// value, and the `required` option besides unless that is the one tried.
void ExpectOptionsRefused(const std::wstring& base, const std::pair<std::wstring, std::wstring>& required,
                          const std::vector<RefusedOption>& cases);

// Runs `text` through `quiet` and through `loud` (the same parser with debug on): neither gives a
// field, and only `loud` writes a warning, which holds `warning`.
void ExpectRefusalWarnedOnlyWithDebug(const std::wstring& quiet, const std::wstring& loud, const std::string& text,
                                      const std::string& warning);

// The json parser registered as a built-in whatever its feature gate (which a test process
// normally runs without).
void EnsureJsonParser();

}  // namespace tqtest
