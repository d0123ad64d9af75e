/*
 * Checks how an event-log event becomes a syslog record and how it survives cloning and storing.
 * The tests build their events through MakeEvent from a text and a field map, then compare the
 * converted record, the clone or the event read back with fixed expectations.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/core/Serializer.h"
#include "common/core/SyslogRecord.h"
#include "winlog/WinLogEvent.h"

using namespace tqagent;

namespace {

Event::Ptr MakeEvent(const std::string& text, FieldMap fields) {
  Event::Ptr event = CreateWinLogEvent();
  event->SetText(text);
  event->SetFields(fields);
  return event;
}

}  // namespace

// Facility comes from the channel and severity from the level, independently: "Setup" is not a
// listed channel and gets 23, yet its "Information" still gives 6.
TEST(WinLogEvent, ChannelChoosesFacilityAndLevelSeverity) {
  struct Case {
    Value channel;
    Value level;
    int32_t facility;
    int32_t severity;
  };
  const Case cases[] = {
      {Value("Application"), Value("Warning"), 1, 4},    {Value("System"), Value("Error"), 3, 3},
      {Value("Security"), Value("Failure Audit"), 4, 4}, {Value("Security"), Value("Success Audit"), 4, 5},
      {Value("Application"), Value("Critical"), 1, 2},   {Value("Setup"), Value("Information"), 23, 6},
      {Value("application"), Value("Verbose"), 23, 7},  // names compare exactly
      {Value("System"), Value(int64_t{4}), 3, 7},       // a level without a name keeps the default
  };
  for (const Case& c : cases) {
    FieldMap fields;
    fields.emplace("channel", FieldValue(c.channel));
    fields.emplace("level", FieldValue(c.level));
    SyslogRecord record;
    MakeEvent("t", std::move(fields))->ConvertToSyslogMsg(record);
    // The streamed channel and level tell which row failed, since the loop goes on after a failed
    // EXPECT.
    EXPECT_EQ(record.facility, c.facility) << c.channel.ToString() << " " << c.level.ToString();
    EXPECT_EQ(record.severity, c.severity) << c.channel.ToString() << " " << c.level.ToString();
    EXPECT_TRUE(record.sdParams.empty()) << "channel and level are carried by the header only";
  }
}

TEST(WinLogEvent, FieldsThatCannotBeConvertedAreLeftOut) {
  FieldMap fields;
  fields.emplace("timestamp", FieldValue(Value("not a time")));
  fields.emplace("blob", FieldValue(Value(Bytes{1, 2})));
  fields.emplace("eventid", FieldValue(Value(int64_t{7})));
  fields.emplace("eventrecordid", FieldValue(Value(uint64_t{12})));
  // No value of its own, only a range in the event text: 4 characters from offset 5 of "some text
  // here" are "text".
  fields.emplace("span", FieldValue(Value(), 5, 4));
  // Offset 8 plus 40 runs past the 14 characters of the text; the parameter stays, but with an
  // empty value.
  fields.emplace("outside", FieldValue(Value(), 8, 40));
  SyslogRecord record;
  MakeEvent("some text here", std::move(fields))->ConvertToSyslogMsg(record);
  EXPECT_TRUE(record.timestamp.is_not_a_date_time());
  EXPECT_EQ(record.msgId, "7");
  EXPECT_EQ(record.message, "some text here");
  // The comparison covers order too, here by name. "eventid" is missing because it became msgId.
  const std::vector<std::pair<std::string, std::string>> params = {
      {"eventrecordid", "12"}, {"outside", ""}, {"span", "text"}};
  EXPECT_EQ(record.sdParams, params);
}

TEST(WinLogEvent, CloneAndStoredFormKeepTheKind) {
  RegisterWinLogEvents();
  FieldMap fields;
  fields.emplace("eventrecordid", FieldValue(Value(uint64_t{3})));
  Event::Ptr event = MakeEvent("stored", std::move(fields));
  // A nonzero id, so that the clone's 0 below shows that the id is not carried over.
  event->SetId(77);
  const Event::Ptr clone = event->Clone();
  EXPECT_EQ(clone->GetTypeId(), kWinLogEventType);
  EXPECT_EQ(clone->GetId(), 0);
  EXPECT_EQ(clone->GetText(), "stored");

  std::string bytes;
  event->Serialize(bytes);
  BinaryReader reader(bytes);
  const Event::Ptr back = DeserializeEvent(reader, 5);
  // ASSERT ends the test here, because the lines below dereference the pointer.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetTypeId(), kWinLogEventType);
  EXPECT_NE(dynamic_cast<WinLogEvent*>(back.get()), nullptr);
  EXPECT_EQ(back->GetText(), "stored");
  EXPECT_EQ(back->GetFields(), event->GetFields());
}
