/*
 * Checks how events hold named fields and how they leave as JSON, along with the naming rules for
 * fields and the registry that makes events by type number. Tests fill an Event through SetText
 * and SetFields, then compare its fields, its size estimate or the whole JSON string. A field may
 * carry a span, a start and length in bytes of the stored text, which the JSON tests expect back
 * as character positions in the text sent.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>

#include "common/core/Event.h"
#include "common/core/JsonMsg.h"
#include "common/core/SyslogRecord.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "tests/support/TempDir.h"

using namespace tqagent;

namespace {

boost::posix_time::ptime T(const char* iso) { return boost::posix_time::from_iso_extended_string(iso); }

std::string Json(const Event& e) {
  JsonMsg msg;
  e.ConvertToJsonMsg(msg);
  return msg.ToString();
}

// Runs the check on a copy and folds the outcome into one string: the name as it stands afterwards
// behind "ok:", or the error text. A row thus also shows how a name was rewritten, such as
// "Req-Time" becoming "req_time".
std::string Error(const std::string& name, bool (*check)(std::string&, std::string*)) {
  std::string n = name, error;
  return check(n, &error) ? "ok:" + n : error;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Gives Error the exact function type it asks for. The wrapped function is also called below with
// one argument, and a function pointer cannot carry such a default.
bool Validate(std::string& n, std::string* e) { return ValidateTagName(n, e); }
bool Normalize(std::string& n, std::string* e) { return NormalizeFieldName(n, e); }

}  // namespace

TEST(FieldNames, ValidateTagName) {
  const std::string long65(65, 'a');
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"tag_1", "ok:tag_1"},
      {"_x", "ok:_x"},
      {"\xE3\x82\xA2\xE3\x82\xA4", "ok:\xE3\x82\xA2\xE3\x82\xA4"},  // katakana
      {"\xC3\xA9t\xC3\xA9", "ok:\xC3\xA9t\xC3\xA9"},
      {std::string(64, 'a'), "ok:" + std::string(64, 'a')},
      {"", "Tag name cannot be empty"},
      {"1tag", "'1tag' is not a valid field name. Field name should begin with a letter or underscore character."},
      {"a-b",
       "'a-b' is not a valid field name. Field name can contain letters, decimal digits or underscore character only."},
      {long65, "Field name '" + std::string(64, 'a') + "...' is too long. Max allowed length is 64 characters."},
      // 32 characters beyond U+FFFF are 64 UTF-16 units; one more letter is too many
      {Repeat("\xF0\x9D\x90\x80", 32), "ok:" + Repeat("\xF0\x9D\x90\x80", 32)},
      {Repeat("\xF0\x9D\x90\x80", 32) + "a",
       "Field name '" + Repeat("\xF0\x9D\x90\x80", 16) + "...' is too long. Max allowed length is 64 characters."},
      {"hostname", "'hostname' is not allowed to use as field name."},
      {"event_type", "'event_type' is not allowed to use as field name."},
      {"Source", "ok:Source"},  // configured names are compared as given
  };
  for (const auto& [name, expected] : rows) EXPECT_EQ(Error(name, Validate), expected) << name;
  EXPECT_FALSE(ValidateTagName("text"));  // no place for the text: still answers
}

TEST(FieldNames, NormalizeFieldName) {
  // Lower-casing and replacement come before the reserved-name check, so "Event Type" is refused
  // as event_type. The leading underscore counts towards the limit: a digit and 63 letters are 64
  // characters as given and 65 once prefixed, and the error quotes the name as given.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1st Name", "ok:_1st_name"},
      {"Req-Time", "ok:req_time"},
      {"\xC3\x89T\xC3\x89", "ok:\xC3\xA9t\xC3\xA9"},
      {"Event Type", "'event_type' is not allowed to use as field name."},
      {"", "Field name cannot be empty"},
      {"1" + std::string(63, 'a'),
       "Field name '1" + std::string(63, 'a') + "...' is too long. Max allowed length is 64 characters."},
  };
  for (const auto& [name, expected] : rows) EXPECT_EQ(Error(name, Normalize), expected) << name;
  std::string kept = "1" + std::string(63, 'A');
  EXPECT_FALSE(NormalizeFieldName(kept));
  EXPECT_EQ(kept, "1" + std::string(63, 'A'));  // left as given
  EXPECT_EQ(ToLowerUtf8("\xC3\x89Z"), "\xC3\xA9z");
}

TEST(Event, SetFieldsLimitsAndSizeEstimate) {
  Event e;
  EXPECT_EQ(e.GetSizeEstimate(), 56);
  std::string multiByte65;  // 65 bytes, 33 characters
  for (int i = 0; i < 32; ++i) multiByte65 += "\xC3\xA9";
  multiByte65 += "x";
  // The value limit is tried on both sides: 65536 bytes of string stay, 65537 are dropped, and so
  // is a binary value of 65537. Names are measured in characters, so the 65-byte name stays while
  // 65 ASCII letters do not.
  FieldMap fields;
  fields[std::string(65, 'n')] = FieldValue(Value("dropped"));
  fields[multiByte65] = FieldValue(Value(int64_t{1}));
  fields["big"] = FieldValue(Value(std::string(65537, 'v')));
  fields["max"] = FieldValue(Value(std::string(65536, 'v')));
  fields["bin"] = FieldValue(Value(Bytes(65537, 1)));
  fields["s"] = FieldValue(Value("short"));
  e.SetFields(fields);
  // SetFields takes the contents over and leaves the caller's map empty.
  EXPECT_TRUE(fields.empty());
  std::vector<std::string> names;
  for (const auto& [name, f] : e.GetFields()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"max", "s", multiByte65}));

  // The estimate counts string capacity, not length, so the expected sum is built from the stored
  // strings; how much a string reserves is up to the library.
  int32_t expected = 56;
  for (const auto& [name, f] : e.GetFields()) {
    expected += static_cast<int32_t>(name.capacity() + 24 + 32);
    if (const std::string* s = f.value.StringPtr()) expected += static_cast<int32_t>(s->capacity());
  }
  EXPECT_EQ(e.GetSizeEstimate(), expected);

  // Its own map: changes made in place are checked again.
  e.GetFields()["late"] = FieldValue(Value(std::string(70000, 'x')));
  // Source and destination are the same map here, so clearing the destination before reading the
  // source would lose the fields. The unchanged estimate shows that the sum is rebuilt, not added
  // to the old one.
  e.SetFields(e.GetFields());
  EXPECT_EQ(e.GetFields().count("late"), 0u);
  EXPECT_EQ(e.GetSizeEstimate(), expected);
}

TEST(Event, CopyAndCloneAreNewEvents) {
  Event e;
  e.SetText("t");
  e.SetFields(FieldMap{{"a", FieldValue(Value("x"))}});
  e.SetId(42);
  const Event::Ptr c = e.Clone();
  // The id is not copied: 42 becomes 0, while text, fields and size estimate carry over.
  EXPECT_EQ(c->GetId(), 0);
  EXPECT_EQ(c->GetText(), "t");
  EXPECT_EQ(c->GetFields(), e.GetFields());
  EXPECT_EQ(c->GetSizeEstimate(), e.GetSizeEstimate());
  EXPECT_EQ(c->GetTypeId(), kGenericEventType);

  SyslogRecord r;
  e.ConvertToSyslogMsg(r);  // the generic event leaves the record as made
  std::string line;
  WriteSyslogRecord(line, r);
  EXPECT_EQ(line, "<191>1 - - - - - -\n");
}

TEST(EventRegistry, CreatesRegisteredKindsAndRefusesMisuse) {
  EXPECT_EQ(CreateEvent(1)->GetTypeId(), kGenericEventType);
  const auto error = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const EventCreatorError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error([] { CreateEvent(0); }), "Can't create Event, invalid type: 0");
  EXPECT_EQ(error([] { CreateEvent(6); }), "Can't create Event, invalid type: 6");
  // Type 4 lies in the valid range but has no creator. The null creator below is refused, so the
  // slot stays empty and this line also holds on a repeated run in the same process.
  EXPECT_EQ(error([] { CreateEvent(4); }), "Can't find Event constructor for type: 4");
  EXPECT_EQ(error([] { RegisterEventCreator(6, [] { return Event::Ptr(); }); }), "Invalid event type: 6");
  EXPECT_EQ(error([] { RegisterEventCreator(1, [] { return Event::Ptr(); }); }),
            "Duplicate Event constructor registration for type: 1");
  EXPECT_EQ(error([] { RegisterEventCreator(4, nullptr); }), "Event constructor can not be null");

  // Programs and tests register at every start: the same creator again changes nothing.
  const EventCreator kind2 = [] { return std::make_shared<Event>(); };
  EXPECT_EQ(error([&] { RegisterEventCreator(2, kind2); }), "no error");
  EXPECT_EQ(error([&] { RegisterEventCreator(2, kind2); }), "no error");
  EXPECT_EQ(error([] { RegisterEventCreator(2, [] { return Event::Ptr(); }); }),
            "Duplicate Event constructor registration for type: 2");
  EXPECT_NE(CreateEvent(2), nullptr);
}

TEST(Event, DumpShowsBinaryAsHexAndFirstLines) {
  tqtest::TempDir dir;
  Logger::Init(dir.path().wstring(), L"dump");
  Event e;
  e.SetFields(FieldMap{{"bin", FieldValue(Value(Bytes{0x0A, 0xFF}))}, {"s", FieldValue(Value("one\ntwo"))}});
  // The level decides whether Dump writes: nothing at 1, the fields at 2. DebugLevel is shared by
  // the process, so it goes back to 0 before the test ends.
  Logger::DebugLevel = 1;
  e.Dump(L"Packaging Event:");
  Logger::DebugLevel = 2;
  EXPECT_NO_THROW(e.Dump(L"Second:"));
  Logger::DebugLevel = 0;
  Logger::Shutdown();
  std::string log;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) log += tqtest::ReadFile(f.path());
  EXPECT_EQ(log.find("Packaging Event:"), std::string::npos);
  EXPECT_NE(log.find("Second:"), std::string::npos);
  EXPECT_NE(log.find("bin : 0AFF"), std::string::npos);
  EXPECT_NE(log.find("s : one"), std::string::npos);
  EXPECT_EQ(log.find("two"), std::string::npos);
}

TEST(EventJson, MembersInOrderWithTimestampLifted) {
  Event e;
  e.SetText("id=42 \"q\"\n");
  e.SetId(7);
  e.SetFields(FieldMap{
      {"timestamp", FieldValue(Value(T("1970-01-01T00:00:01.0015")))},
      {"from_text", FieldValue(Value(int64_t{42}), 3, 2)},  // matches the text: no content
      {"computed", FieldValue(Value(int64_t{42}))},         // no span: content
      {"other", FieldValue(Value(int64_t{43}), 3, 2)},      // span, other text: content
      {"s", FieldValue(Value("id"), 0, 2)},                 // strings always carry content
      {"empty", FieldValue(Value(), 6, 3)},                 // no content, span only
      {"zero", FieldValue(Value(1.5), 5, 0)},               // length 0: content, length 0
      {"bin", FieldValue(Value(Bytes{1, 0x80}))},
      {"t", FieldValue(Value(T("2016-08-01T12:34:56")))},
  });
  // The timestamp leaves the field list and becomes a top-level member in whole milliseconds,
  // 1.0015 s being cut to 1001. Bytes are written as signed numbers, so 0x80 reads -128. For
  // from_text, bytes 3 and 4 of the text are "42", equal to the value, so the content is left out;
  // 43 with the same span has to be sent.
  EXPECT_EQ(Json(e),
            "{\"id\":7,\"fields\":["
            "{\"name\":\"bin\",\"content\":[1,-128]},"
            "{\"name\":\"computed\",\"content\":\"42\"},"
            "{\"name\":\"empty\",\"startPosition\":6,\"length\":3},"
            "{\"name\":\"from_text\",\"startPosition\":3,\"length\":2},"
            "{\"name\":\"other\",\"content\":\"43\",\"startPosition\":3,\"length\":2},"
            "{\"name\":\"s\",\"content\":\"id\",\"startPosition\":0,\"length\":2},"
            "{\"name\":\"t\",\"content\":\"2016-08-01T12:34:56Z\"},"
            "{\"name\":\"zero\",\"content\":\"1.5\",\"startPosition\":5,\"length\":0}"
            "],\"text\":\"id=42 \\\"q\\\"\\n\",\"timestamp\":1001}");

  Event bare;
  EXPECT_EQ(Json(bare), "{\"id\":0,\"fields\":[],\"text\":\"\"}");
}

// A text with bytes that are not UTF-8 goes out as UTF-8, each such byte one U+FFFD, and the
// positions counted in the stored text name the same characters in the text sent.
TEST(EventJson, BytesThatAreNotUtf8AreSentAsUtf8WithPositionsKept) {
  // U+FFFD takes three bytes in UTF-8, so byte offsets shift where character positions do not: in
  // the first row "7" is character 15 in both texts, but byte 17 of the one sent.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    uint16_t start, length;  // bytes of the field's span
    std::string sent;        // the text sent
    std::string named;       // the characters that the position sent names in it
  } cases[] = {
      {"Temp: 25 \xB0"
       "C id=7",
       15, 1, "Temp: 25 " + r + "C id=7", "7"},                             // a Latin-1 symbol after ASCII
      {"\x80\x80 hi \x80 id=7", 11, 1, r + r + " hi " + r + " id=7", "7"},  // stray bytes at the start
      {"\xC3\xA9\xA9\xA9 id=7", 8, 1, "\xC3\xA9" + r + r + " id=7", "7"},   // and after a sequence
      {"a\x80"
       "b\xC3(c",
       3, 2, "a" + r + "b" + r + "(c", r + "("},  // a span over a byte that is not UTF-8
      {"\xE2\x82 \xF0\x9F\x98\x80=\xB0"
       "5",
       3, 4, r + r + " \xF0\x9F\x98\x80=" + r + "5", "\xF0\x9F\x98\x80"},
  };
  // In the last row the cut-off sequence E2 82 becomes two marks, not one, so the four-byte
  // character that starts at byte 3 is also character 3, with length 1.
  for (const auto& c : cases) {
    Event e;
    e.SetText(c.text);
    e.SetFields(FieldMap{{"v", FieldValue(Value(), c.start, c.length)}});
    const std::string json = Json(e);
    EXPECT_TRUE(IsValidUtf8(json)) << json;
    rapidjson::Document sent;
    sent.Parse(json.c_str());
    const std::string text(sent["text"].GetString(), sent["text"].GetStringLength());
    EXPECT_EQ(text, c.sent);
    const auto& field = sent["fields"][0];
    // Positions count characters, so the text is cut as wide characters; with a 32-bit wchar_t a
    // character beyond U+FFFF is still one element.
    const std::wstring chars = FromUtf8(text);
    EXPECT_EQ(ToUtf8(std::wstring_view(chars).substr(field["startPosition"].GetUint64(), field["length"].GetUint64())),
              c.named)
        << c.sent;
  }
}

TEST(EventJson, SpansCountUtf8CharactersAndAreClamped) {
  Event e;
  e.SetText(
      "\xC3\xA9"
      "1\xE2\x82\xAC"
      "2");  // é 1 € 2: bytes 0-1, 2, 3-5, 6
  e.SetFields(FieldMap{
      {"a", FieldValue(Value("1"), 2, 1)},
      {"b", FieldValue(Value("x"), 1, 1)},  // inside é, which counts as before it
      {"c", FieldValue(Value("2"), 6, 1)},
      {"d", FieldValue(Value(int64_t{5}), 50, 4)},   // beyond the text
      {"e", FieldValue(Value(int64_t{2}), 6, 100)},  // runs past the end
  });
  // A position is the number of characters that begin before the given byte, and bytes past the
  // end are clamped to 7. Field b runs from byte 1 to byte 2, and both have one character
  // beginning before them, hence position 1 and length 0. Field e would end at byte 106; clamped
  // to 7 it spans just "2", which equals its value, so no content is sent.
  EXPECT_EQ(Json(e),
            "{\"id\":0,\"fields\":["
            "{\"name\":\"a\",\"content\":\"1\",\"startPosition\":1,\"length\":1},"
            "{\"name\":\"b\",\"content\":\"x\",\"startPosition\":1,\"length\":0},"
            "{\"name\":\"c\",\"content\":\"2\",\"startPosition\":3,\"length\":1},"
            "{\"name\":\"d\",\"content\":\"5\",\"startPosition\":4,\"length\":0},"
            "{\"name\":\"e\",\"startPosition\":3,\"length\":1}"
            "],\"text\":\"\xC3\xA9"
            "1\xE2\x82\xAC"
            "2\"}");
}
