/*
 * Pins the binary format of values and event records to exact bytes, and checks how the reader
 * fails on bad input. Written output is compared as hex text and read back, while hand-made bytes
 * cover forms the writer does not produce. Reading goes in two steps: ReadType takes the type
 * byte, then the Read call for that type takes the payload, and a second ReadType is refused while
 * a payload is pending. An event record is a sequence of such items, so the event tests build on
 * the item rules; those that read event types 3 and 5 register a creator first.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>

#include "common/core/Event.h"
#include "common/core/Serializer.h"

using namespace tqagent;
using boost::posix_time::ptime;

namespace {

std::string Hex(const std::string& bytes) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: where char is signed, a byte such as 0xFF would be
  // negative and c >> 4 would index before the digit table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string Bin(std::initializer_list<int> bytes) {
  std::string out;
  // Ints let a test write 0xFF without a narrowing error; the cast keeps the low eight bits. Zero
  // bytes are kept too, which a plain C string argument would end at.
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string Write(const Value& v) {
  std::string out;
  BinaryWriter w(out);
  v.Serialize(w);
  return out;
}

Value Read(const std::string& bytes) {
  BinaryReader r(bytes);
  return Value::Deserialize(r);
}

// Turns a failure into text so that tests can compare the exact message. Without a SerializerError
// the result is "no error", which then shows up as a mismatch; an exception of another kind passes
// through and fails the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const SerializerError& e) {
    return e.what();
  }
  return "no error";
}

ptime T(const char* iso) { return boost::posix_time::from_iso_extended_string(iso); }

}  // namespace

TEST(Serializer, ItemBytesAndRoundTrip) {
  // The low bits of the first byte are the type and the top three bits are the store, which tells
  // the size of what follows. 0x42 is store 2 with type 2: a signed number in two bytes, low byte
  // first. Store 0 means a zero or empty value with no payload. 128 needs two bytes because a
  // single 80 would read back as -128, while unsigned 255 fits in one. Six bytes use store 6,
  // eight use store 7. For text and binary the store is the size of the length instead.
  const std::vector<std::pair<Value, std::string>> rows = {
      {Value(), "00"},
      {Value(int64_t{0}), "02"},
      {Value(int64_t{5}), "22 05"},
      {Value(int64_t{-1}), "22 FF"},
      {Value(int64_t{128}), "42 80 00"},
      {Value(int64_t{-129}), "42 7F FF"},
      {Value(int64_t{1} << 48), "E2 00 00 00 00 00 00 01 00"},  // 7 bytes go out as 8
      {Value(INT64_MIN), "E2 00 00 00 00 00 00 00 80"},
      {Value(uint64_t{0}), "03"},
      {Value(uint64_t{255}), "23 FF"},
      {Value(uint64_t{256}), "43 00 01"},
      {Value(uint64_t{65535}), "43 FF FF"},
      {Value(uint64_t{1} << 40), "C3 00 00 00 00 00 01"},
      {Value(uint64_t{1} << 48), "E3 00 00 00 00 00 00 01 00"},
      {Value(UINT64_MAX), "E3 FF FF FF FF FF FF FF FF"},
      {Value(""), "04"},
      {Value("abc"), "24 03 61 62 63"},
      {Value(1.0), "21 00 00 00 00 00 00 F0 3F"},
      {Value(0.0), "01"},
      {Value(Bytes{}), "06"},
      {Value(Bytes{0xAB}), "26 01 AB"},
      {Value(ptime(boost::posix_time::not_a_date_time)), "05"},
      {Value(ptime(boost::posix_time::pos_infin)), "25 FF FF FF FF FF FF FF 7F"},
      {Value(ptime(boost::posix_time::neg_infin)), "25 00 00 00 00 00 00 00 80"},
      // 1970-01-01: Julian day 2440588 times the microseconds of a day.
      {Value(T("1970-01-01T00:00:00")), "25 00 80 A8 83 3D 26 ED 02"},
  };
  for (const auto& [v, hex] : rows) {
    SCOPED_TRACE(hex);
    const std::string bytes = Write(v);
    EXPECT_EQ(Hex(bytes), hex);
    // Value equality includes the kind, so a signed number that came back as unsigned would fail
    // here even with the same digits.
    EXPECT_EQ(Read(bytes), v);
  }
  // Same single byte as for 0.0, so the sign of a zero is not kept.
  EXPECT_EQ(Hex(Write(Value(-0.0))), "01");
  const std::string big(70000, 'x');
  // 70000 is 0x011170, hence 70 11 01 with the low byte first; 0x64 is store 3 with type 4.
  EXPECT_EQ(Hex(Write(Value(big)).substr(0, 4)), "64 70 11 01");  // 3-byte length
  EXPECT_EQ(Read(Write(Value(big))), Value(big));
  EXPECT_EQ(Read(Write(Value(T("2016-08-01T12:34:56.000123")))), Value(T("2016-08-01T12:34:56.000123")));
}

TEST(Serializer, ReaderEdgeCases) {
  // 0x04 is the empty text and a type byte may follow at once.
  {
    const std::string b = Bin({0x04, 0x22, 0x05});
    BinaryReader r(b);
    EXPECT_EQ(r.ReadType(), Value::String);
    EXPECT_EQ(r.ReadString(), "");
    EXPECT_EQ(r.ReadType(), Value::Int64);
    EXPECT_EQ(r.ReadInt64(), 5);
  }
  {
    const std::string b = Bin({0x24, 0x01, 0x61, 0x02});
    BinaryReader r(b);
    r.ReadType();
    // The one-byte text announced by 0x24 is still unread, so taking the next type byte now would
    // misread the payload as a type.
    EXPECT_EQ(ErrorOf([&] { r.ReadType(); }), "Previous data not deserialized.");
  }
  {
    const std::string b = Bin({0x02, 0x02});  // store 0: nothing pending
    BinaryReader r(b);
    r.ReadType();
    EXPECT_EQ(r.ReadType(), Value::Int64);
  }
  // Doubles and times have one payload size, so a store other than 0 or 1 is an error for them,
  // and a text length may take at most four bytes. An announced length is checked against the data
  // that is really there.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {Bin({0x41, 0, 0}), "Invalid data store type."},                              // double, store 2
      {Bin({0xA4, 0, 0, 0, 0, 0, 0}), "Invalid data store type."},                  // string, store 5
      {Bin({0x45, 0, 0}), "Invalid data store type."},                              // time, store 2
      {Bin({0x24, 0x05, 0x61}), "Unexpected end of serialized data."},              // 5 announced, 1 there
      {Bin({0x84, 0xFF, 0xFF, 0xFF, 0xFF}), "Unexpected end of serialized data."},  // 4 GiB announced
      {Bin({0x25, 1, 2, 3, 4, 5, 6, 7, 8}), "Invalid time value."},                 // outside the calendar
      {Bin({}), "Unexpected end of serialized data."},
  };
  for (const auto& error : errors) {
    // A named reference, because in C++17 a lambda cannot capture a structured binding.
    const std::string& bytes = error.first;
    EXPECT_EQ(ErrorOf([&] { Read(bytes); }), error.second) << Hex(bytes);
  }
  EXPECT_EQ(Read(Bin({0x84, 3, 0, 0, 0, 'a', 'b', 'c'})), Value("abc"));  // 4-byte length accepted
  // No integer type has three bytes, so the reader must extend the sign itself. 00 00 80 has its
  // top bit set and gives -8388608 as type 2, but 8388608 as type 3.
  EXPECT_EQ(Read(Bin({0x62, 0xFF, 0xFF, 0x7F})), Value(int64_t{8388607}));
  EXPECT_EQ(Read(Bin({0x62, 0x00, 0x00, 0x80})), Value(int64_t{-8388608}));
  EXPECT_EQ(Read(Bin({0x63, 0x00, 0x00, 0x80})), Value(uint64_t{8388608}));
  // The known types run from 0 to 6. An unknown one raises BadDeserializer, so it is checked apart
  // from the table of SerializerError texts.
  EXPECT_THROW(Read(Bin({0x07})), Value::BadDeserializer);

  BinaryReader none(std::string_view{});
  // The missing ReadType is reported ahead of the missing data, although this reader is empty.
  EXPECT_EQ(ErrorOf([&] { none.ReadString(); }), "Data type must be read first.");
  const std::string b = Bin({0x22, 0x05});
  BinaryReader mismatch(b);
  mismatch.ReadType();
  EXPECT_EQ(ErrorOf([&] { mismatch.ReadString(); }), "Data type mismatch.");
  const std::string notUnsigned = Bin({0x22, 0x05});
  BinaryReader item(notUnsigned);
  // ReadUInt64Item takes type byte and payload in one call. A signed 5 is refused although its
  // value would fit: the kind has to match.
  EXPECT_EQ(ErrorOf([&] { item.ReadUInt64Item(); }), "Binary deserialize error: uint64_t type expected");
}

namespace {

class FileLikeEvent : public Event {
 public:
  EventTypeId GetTypeId() const override { return kFLogEventType; }
  // Copies as FileLikeEvent, so the clone keeps its dynamic type and with it the type id.
  Ptr Clone() const override { return std::make_shared<FileLikeEvent>(*this); }
};
Event::Ptr CreateFileLikeEvent() { return std::make_shared<FileLikeEvent>(); }
// Stands in for the file-log event, which is registered under 3 and 5 the same way.
void RegisterFileLikeEvents() {
  // Both tests that need these creators call this, so each can run alone; in a full run the same
  // ids are registered twice.
  RegisterEventCreator(kFLogEventType, &CreateFileLikeEvent);
  RegisterEventCreator(kFLogEventTypeAlias, &CreateFileLikeEvent);
}

}  // namespace

TEST(Serializer, EventRecordExample) {
  RegisterFileLikeEvents();
  FileLikeEvent e;
  e.SetText("abc");
  FieldMap fields;
  fields["n"] = FieldValue(Value(int64_t{5}), 0, 1);
  e.SetFields(fields);
  std::string out;
  e.Serialize(out);
  // In order: type id 3, text "abc", field count 1, name "n", value 5, span start 0 (the lone 03)
  // and span length 1.
  EXPECT_EQ(Hex(out), "23 03 24 03 61 62 63 23 01 24 01 6E 22 05 03 23 01");

  BinaryReader r(out);
  // The event id is not part of the record; the caller passes it in, here 77.
  const Event::Ptr back = DeserializeEvent(r, 77);
  EXPECT_EQ(back->GetTypeId(), kFLogEventType);
  EXPECT_EQ(back->GetId(), 77);
  EXPECT_EQ(back->GetText(), "abc");
  EXPECT_EQ(back->GetFields(), e.GetFields());
  EXPECT_EQ(back->GetSizeEstimate(), e.GetSizeEstimate());
}

TEST(Serializer, EventRoundTripIsByteExact) {
  Event e;
  e.SetText("h\xC3\xA9llo world");
  FieldMap fields;
  fields["timestamp"] = FieldValue(Value(T("2024-03-05T10:01:02.5")));
  // In this text "world" starts at byte 7, one more than its character index, because the accented
  // letter takes two bytes.
  fields["s"] = FieldValue(Value("world"), 7, 5);
  fields["d"] = FieldValue(Value(2.5));
  fields["u"] = FieldValue(Value(uint64_t{1} << 40));
  fields["b"] = FieldValue(Value(Bytes{0, 255}));
  fields["e"] = FieldValue(Value(), 0, 1);
  e.SetFields(fields);
  std::string out;
  e.Serialize(out);
  BinaryReader r(out);
  const Event::Ptr back = DeserializeEvent(r, 1);
  EXPECT_EQ(back->GetTypeId(), kGenericEventType);
  std::string again;
  back->Serialize(again);
  // Comparing bytes also covers field order, stores and spans. Fields made without a span must
  // come back without one.
  EXPECT_EQ(Hex(again), Hex(out));
  // The reader has to stop exactly at the end of the record, or a record following it in the same
  // data would be read from the wrong place.
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(Serializer, TruncatedRecordRaisesAtEveryOffset) {
  Event e;
  // 300 bytes force a two-byte length, so some of the cuts fall inside a length.
  e.SetText(std::string(300, 'x'));
  FieldMap fields;
  fields["a"] = FieldValue(Value("v"), 1, 1);
  fields["b"] = FieldValue(Value(T("2024-03-05T10:01:02")));
  fields["c"] = FieldValue(Value(-3.25));
  fields["d"] = FieldValue(Value(Bytes(300, 7)));
  e.SetFields(fields);
  std::string out;
  e.Serialize(out);
  // Runs from the empty prefix to one byte short of the record. A cut between two fields is
  // noticed too, because the count of 4 was read before them.
  for (size_t n = 0; n < out.size(); ++n) {
    BinaryReader r(std::string_view(out).substr(0, n));
    EXPECT_THROW(DeserializeEvent(r, 1), SerializerError) << "cut at " << n;
  }
}

TEST(Serializer, DamagedRecords) {
  const auto read = [](const std::string& b) {
    BinaryReader r(b);
    return DeserializeEvent(r, 1);
  };
  // count says 2, the second name is not a string
  const std::string twoCount = Bin(
      {0x23, 1, 0x24, 1, 'x', 0x23, 2, 0x24, 1, 'a', 0x22, 1, 0x43, 0xFF, 0xFF, 0x03, 0x22, 1, 0x22, 1, 0x03, 0x03});
  EXPECT_EQ(ErrorOf([&] { read(twoCount); }), "Can't deserialize Event attribute name, UTF8String type expected");
  // This and the next two inputs go wrong one item later each time: type id, then text, then field
  // count. Each item has its own message, which tells how far reading got.
  EXPECT_EQ(ErrorOf([&] { read(Bin({0x22, 1})); }), "Can't deserialize EventTypeId, uint64_t type expected");
  EXPECT_EQ(ErrorOf([&] {
              read(Bin({0x23, 1, 0x22, 1}));
            }),
            "Can't deserialize Event message text, UTF8String type expected");
  EXPECT_EQ(ErrorOf([&] {
              read(Bin({0x23, 1, 0x04, 0x22, 1}));
            }),
            "Can't deserialize Event attributes count, uint64_t type expected");
  // a huge field count with nothing behind it ends at the data, not in memory
  EXPECT_EQ(ErrorOf([&] {
              read(Bin({0x23, 1, 0x04, 0xE3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
            }),
            "Unexpected end of serialized data.");
  // The items here are well formed, but no creator is registered for id 9, hence the different
  // exception.
  EXPECT_THROW(read(Bin({0x23, 9, 0x04, 0x03})), EventCreatorError);

  // the later of two fields with one name wins
  const std::string twice = Bin({0x23, 1,    0x04, 0x23, 2,   0x24, 1, 'a',  0x22, 1,    0x43, 0xFF,
                                 0xFF, 0x03, 0x24, 1,    'a', 0x22, 2, 0x43, 0xFF, 0xFF, 0x03});
  // Both entries are read in full, first 1 and then 2, although only one field named "a" remains.
  const Event::Ptr e = read(twice);
  ASSERT_EQ(e->GetFields().size(), 1u);
  EXPECT_EQ(e->GetFields().at("a").value, Value(int64_t{2}));
}

TEST(Serializer, TypeFiveReadsBackAsFileLogEvent) {
  RegisterFileLikeEvents();
  const std::string b = Bin({0x23, 5, 0x04, 0x03});
  BinaryReader r(b);
  const Event::Ptr e = DeserializeEvent(r, 3);
  EXPECT_NE(dynamic_cast<FileLikeEvent*>(e.get()), nullptr);
  // Id 5 is accepted on reading only as another way to the same class: the object reports 3, so it
  // would be written back as 3.
  EXPECT_EQ(e->GetTypeId(), kFLogEventType);
}
