/*
 * Checks how a file-log event is filled, reused, turned into a syslog record, cloned and recreated
 * from its type id. Events come about in two ways: through FLogEvent::Create with an assembler, as
 * collected lines do, or through Make, which sets text and fields directly so that a test can use
 * field shapes Create would not give. A field holds either a value of its own or a span, an offset
 * and length into the event text, and several cases turn on that difference. Create takes the
 * caller's event pointer and may refill the object behind it, so ownership of that pointer decides
 * the outcome.
 */
#include <gtest/gtest.h>

#include "common/assembly/EventAssembler.h"
#include "common/core/Serializer.h"
#include "common/core/SyslogRecord.h"
#include "common/flatlog/FLogEvent.h"
#include "common/parsers/ParserManager.h"

using namespace tqagent;

namespace {

const Time kTime(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(10, 1, 2));

std::shared_ptr<FLogEvent> Make(const std::string& text, FieldMap fields) {
  auto e = std::make_shared<FLogEvent>();
  e->SetText(text);
  e->SetFields(fields);
  return e;
}

TEST(FLogEvent, CreateSetsTheCollectorFieldsThroughTheAssembler) {
  EventAssembler assembler({{"env", Value("prod")}}, {}, nullptr, {}, nullptr, nullptr);
  Event::Ptr event;
  // The wide é (U+00E9) has to come out as the two UTF-8 bytes C3 A9, and the two leading blanks
  // have to stay.
  FLogEvent::Create(event, L"  h\u00E9llo", "/var/log/a.log", "host1", kTime, assembler);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->GetTypeId(), kFLogEventType);
  EXPECT_EQ(event->GetText(), "  h\xC3\xA9llo");
  const FieldMap& f = event->GetFields();
  EXPECT_EQ(f.at("timestamp").value, Value(kTime));
  EXPECT_EQ(f.at("hostname").value, Value("host1"));
  EXPECT_EQ(f.at("filepath").value, Value("/var/log/a.log"));
  EXPECT_FALSE(f.at("filepath").HasSpan());
  EXPECT_EQ(f.at("env").value, Value("prod"));
}

TEST(FLogEvent, EventsMadeOverEqualNewOnesAndSharedOnesAreLeftAlone) {
  EventAssembler plain({}, {}, nullptr, {}, nullptr, nullptr);
  EventAssembler tagged({{"env", Value("prod")}}, {}, nullptr, {}, nullptr, nullptr);
  const std::string path = "/var/log/a-rather-long-folder-name/app.log";
  auto fresh = [&](const EventAssembler& a) {
    Event::Ptr e;
    FLogEvent::Create(e, L"new text", path, "host-with-a-long-name", kTime, a);
    return e;
  };
  // Text, path, host, time and id all differ from what the later Create passes, so anything left
  // over from the old event shows up in the comparison with a fresh one.
  auto before = [&](const EventAssembler& a, const wchar_t* text, const std::string& file) {
    Event::Ptr e;
    FLogEvent::Create(e, text, file, "h", kTime + boost::posix_time::seconds(9), a);
    e->SetId(77);
    return e;
  };
  // Shapes that Create must overwrite whole: a span where a value belongs, and a string where a
  // time belongs.
  FieldMap spanned;
  spanned.emplace("filepath", FieldValue(Value(), 0, 3));
  spanned.emplace("hostname", FieldValue(Value("x")));
  spanned.emplace("timestamp", FieldValue(Value("not a time")));
  struct {
    const char* name;
    Event::Ptr previous;
    const EventAssembler* assembler;
  } cases[] = {
      {"file event", before(plain, L"an older and much longer text than the new one", "/b"), &plain},
      {"file event with a tag", before(tagged, L"old", path + "/more"), &plain},
      {"tag added", before(plain, L"old", "/b"), &tagged},
      {"collector fields a parser replaced", Make("old", spanned), &plain},
      {"another kind of event", std::make_shared<Event>(), &plain},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Event* const previous = c.previous.get();
    // Read before Create runs, because the event may be replaced by then.
    const bool fileEvent = previous->GetTypeId() == kFLogEventType;
    const Event::Ptr expected = fresh(*c.assembler);
    // Moving empties the pointer in the table. A copy left there would be a second owner, and
    // Create would then make a new event, as in the held case below.
    Event::Ptr event = std::move(c.previous);  // the only owner now
    FLogEvent::Create(event, L"new text", path, "host-with-a-long-name", kTime, *c.assembler);
    ASSERT_TRUE(event);
    // The object is kept only if it was a file event already; a plain Event gives way to a new
    // one.
    EXPECT_EQ(event.get() == previous, fileEvent);
    EXPECT_EQ(event->GetTypeId(), kFLogEventType);
    EXPECT_EQ(event->GetId(), 0);
    EXPECT_EQ(event->GetText(), expected->GetText());
    // In the case with a tag, this also proves that the old "env" is gone, since the plain
    // assembler adds none.
    EXPECT_EQ(event->GetFields(), expected->GetFields());
    // The estimate counts the capacity of the value buffers, which a made-over event may keep larger.
    EXPECT_GE(event->GetSizeEstimate(), expected->GetSizeEstimate());
  }

  // A delivered event that a transport still holds is never changed under it.
  const Event::Ptr held = before(plain, L"old", "/b");
  // This copy makes two owners, so Create must point event at a new object and leave held as it
  // was.
  Event::Ptr event = held;
  FLogEvent::Create(event, L"new text", path, "host-with-a-long-name", kTime, plain);
  EXPECT_NE(event, held);
  EXPECT_EQ(held->GetText(), "old");
  EXPECT_EQ(held->GetFields().at("filepath").value, Value("/b"));
  EXPECT_EQ(held->GetId(), 77);
}

TEST(FLogEvent, SyslogRecord) {
  FieldMap fields;
  fields.emplace("timestamp", FieldValue(Value(kTime)));
  fields.emplace("hostname", FieldValue(Value("h1")));
  fields.emplace("filepath", FieldValue(Value("/l/a.log")));
  fields.emplace("appname", FieldValue(Value("app")));
  // Spans are offset and length in the ten-character text: 2 and 3 give "234", while 8 and 5 would
  // end at 13, past the text, and give an empty string, as does a length of 0.
  fields.emplace("zslice", FieldValue(Value(), 2, 3));
  fields.emplace("bpast", FieldValue(Value(), 8, 5));
  fields.emplace("cnolen", FieldValue(Value(), 1, 0));
  fields.emplace("anum", FieldValue(Value(int64_t(7))));
  const auto e = Make("0123456789", fields);
  SyslogRecord r;
  e->ConvertToSyslogMsg(r);
  // No field sets facility or severity, so these are the values the conversion gives by itself.
  EXPECT_EQ(r.facility, 1);
  EXPECT_EQ(r.severity, 6);
  EXPECT_EQ(r.timestamp, kTime);
  EXPECT_EQ(r.hostname, "h1");
  EXPECT_EQ(r.appName, "app");
  EXPECT_EQ(r.message, "0123456789");
  // Timestamp, hostname and appname went into the header and are not repeated here. The rest come
  // in name order, not in the order of insertion above.
  const std::vector<std::pair<std::string, std::string>> params = {
      {"anum", "7"}, {"bpast", ""}, {"cnolen", ""}, {"filepath", "/l/a.log"}, {"zslice", "234"}};
  EXPECT_EQ(r.sdParams, params);

  // Header fields a parser cut from the text (the syslog parser's application name) keep their text.
  FieldMap sliced;
  // Offset 2 with length 4 is "2345", offset 6 with length 2 is "67".
  sliced.emplace("appname", FieldValue(Value(), 2, 4));
  sliced.emplace("hostname", FieldValue(Value(), 6, 2));
  SyslogRecord fromText;
  Make("0123456789", sliced)->ConvertToSyslogMsg(fromText);
  EXPECT_EQ(fromText.appName, "2345");
  EXPECT_EQ(fromText.hostname, "67");

  FieldMap bad;
  bad.emplace("timestamp", FieldValue(Value("not a time")));
  SyslogRecord r2;
  EXPECT_THROW(Make("x", bad)->ConvertToSyslogMsg(r2), Value::BadConversion);
}

TEST(FLogEvent, CloneAndStoredTypes) {
  FieldMap fields;
  fields.emplace("k", FieldValue(Value("v")));
  const auto e = Make("text", fields);
  e->SetId(42);
  const Event::Ptr copy = e->Clone();
  // The copy does not take over id 42.
  EXPECT_EQ(copy->GetId(), 0);
  EXPECT_EQ(copy->GetTypeId(), kFLogEventType);
  EXPECT_EQ(copy->GetText(), "text");
  EXPECT_EQ(copy->GetFields(), e->GetFields());
  RegisterFileLogEvents();
  // The alias id also yields an event that reports kFLogEventType.
  for (EventTypeId id : {kFLogEventType, kFLogEventTypeAlias}) {
    const Event::Ptr made = CreateEvent(id);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->GetTypeId(), kFLogEventType);
  }
}

}  // namespace
