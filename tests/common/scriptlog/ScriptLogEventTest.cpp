/*
 * Checks how a script's event turns into a syslog record, and that it survives cloning and a trip
 * through its stored bytes. Both tests build events with one helper that sets text and fields.
 * Reading back depends on the event type having been registered first.
 */
#include <gtest/gtest.h>

#include "common/core/Serializer.h"
#include "common/core/SyslogRecord.h"
#include "common/scriptlog/ScriptLogEvent.h"

using namespace tqagent;

namespace {

const Time kTime(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(10, 1, 2));

// Goes through the factory function, so tests get the event as its base type.
Event::Ptr Make(const std::string& text, FieldMap fields) {
  Event::Ptr e = CreateScriptLogEvent();
  e->SetText(text);
  e->SetFields(fields);
  return e;
}

}  // namespace

// The script is the record's application name; an "appname" field is only a parameter here.
TEST(ScriptLogEvent, SyslogRecordNamesTheScript) {
  FieldMap fields;
  fields.emplace("timestamp", FieldValue(Value(kTime)));
  fields.emplace("hostname", FieldValue(Value("h1")));
  fields.emplace("script", FieldValue(Value("disk check.sh")));
  fields.emplace("appname", FieldValue(Value("app")));
  // Holds no value of its own but a range of the event's text: offset 0, length 3 of "abcdef"
  // gives "abc" below.
  fields.emplace("slice", FieldValue(Value(), 0, 3));
  SyslogRecord r;
  Make("abcdef", fields)->ConvertToSyslogMsg(r);
  EXPECT_EQ(r.facility, 1);
  EXPECT_EQ(r.severity, 6);
  EXPECT_EQ(r.timestamp, kTime);
  EXPECT_EQ(r.hostname, "h1");
  EXPECT_EQ(r.appName, "disk check.sh");
  EXPECT_EQ(r.message, "abcdef");
  const std::vector<std::pair<std::string, std::string>> params = {{"appname", "app"}, {"slice", "abc"}};
  EXPECT_EQ(r.sdParams, params);

  // Without the source fields the record keeps what it had.
  SyslogRecord bare;
  bare.appName = "before";
  Make("x", FieldMap())->ConvertToSyslogMsg(bare);
  EXPECT_EQ(bare.appName, "before");
}

TEST(ScriptLogEvent, CloneAndReadBack) {
  // Must precede DeserializeEvent, which finds the class by its registered type.
  RegisterScriptLogEvents();
  FieldMap fields;
  fields.emplace("script", FieldValue(Value("a.sh")));
  const Event::Ptr e = Make("text", fields);
  // A nonzero id shows that the clone starts again at 0 rather than taking it over.
  e->SetId(42);
  const Event::Ptr copy = e->Clone();
  EXPECT_EQ(copy->GetTypeId(), kScriptLogEventType);
  EXPECT_EQ(copy->GetId(), 0);
  EXPECT_EQ(copy->GetFields(), e->GetFields());

  std::string stored;
  e->Serialize(stored);
  BinaryReader reader(stored);
  const Event::Ptr back = DeserializeEvent(reader, 7);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetTypeId(), kScriptLogEventType);
  EXPECT_TRUE(std::dynamic_pointer_cast<ScriptLogEvent>(back));
  EXPECT_EQ(back->GetText(), "text");
  EXPECT_EQ(back->GetFields(), e->GetFields());
}
