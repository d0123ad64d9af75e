// The csv, kvp, json and regex parsers under the options every field parser shares.
#include <gtest/gtest.h>

#include "common/parsers/ParserManager.h"
#include "tests/common/parsers/ParserTestSupport.h"

using namespace tqagent;
using namespace tqtest;

TEST(ParserChain, DecodedFieldsPointIntoTheEventText) {
  tqtest::EnsureJsonParser();
  ParserManager::Configure(ParserTree({
      {L"pairs", {{L"base_parser", L"kvp"}, {L"fields", L"*"}}},
      {L"line", {{L"base_parser", L"csv"}, {L"fields", L"host,msg,n"}, {L"field_decoder", LR"({"msg":"pairs"})"}}},
      {L"quiet",
       {{L"base_parser", L"csv"},
        {L"fields", L"host,msg,n"},
        {L"field_decoder", LR"({"msg":"pairs"})"},
        {L"exclude_fields", L"msg,id"}}},
      {L"doc", {{L"base_parser", L"json"}, {L"field_decoder", LR"({"m":"pairs","k":"pairs"})"}}},
      {L"docless", {{L"base_parser", L"json"}, {L"field_decoder", LR"({"m":"pairs"})"}, {L"exclude_fields", L"m"}}},
  }));
  const std::string line = "web01,\"user=bob id=7\",5";
  EXPECT_EQ(RunSent(L"line", line), "host=[web01]@0; id=[7]@19; msg=[user=bob id=7]@7; n=[5]@22; user=[bob]@12");
  // The decoded field and one of its own fields excluded: what was decoded from it stays in place.
  EXPECT_EQ(RunSent(L"quiet", line), "host=[web01]@0; n=[5]@22; user=[bob]@12");

  // A decoder returning one field of the decoded field's own name replaces its value in place.
  const std::string doc = R"({"m":"a=\"1\" b=22","k":"k=v"})";
  EXPECT_EQ(RunSent(L"doc", doc), R"(a="1"; b="22"; k=[v]@27; m="a="1" b=22"[a=\"1\" b=22]@6)");
  // Fields decoded from an unescaped copy carry copies of their texts once that copy is gone
  // (detached values are sent at 0 with length 0).
  EXPECT_EQ(RunSent(L"docless", doc), R"(a="1"[]@0; b="22"[]@0; k=[k=v]@25)");
}

TEST(ParserChain, RenamesApplyToOwnAndDecodedFieldsButNotToTheNextParser) {
  ParserManager::Configure(ParserTree({
      {L"pairs", {{L"base_parser", L"kvp"}, {L"fields", L"*"}}},
      {L"head",
       {{L"base_parser", L"regex"},
        {L"format", L"^(?<lvl>\\w+) (?<rest>.*)$"},
        {L"field_rename", LR"({"lvl":"level","a":"first"})"},
        {L"field_decoder", LR"({"rest":"pairs"})"},
        {L"next_parser", L"pairs"}}},
  }));
  EXPECT_EQ(RunSent(L"head", "INFO a=1 b=2"), "a=[1]@7; b=[2]@11; first=[1]@7; level=[INFO]@0; rest=[a=1 b=2]@5");
}
