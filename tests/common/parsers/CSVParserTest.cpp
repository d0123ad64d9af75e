/*
 * Checks how CSV lines are split into named columns, which column lists and delimiters are
 * refused, and what is logged about refused lines. Shared helpers run the tables, while tests that
 * need parsers of their own first give ParserManager sections based on csv and then run them by
 * name. A line whose number of values differs from the number of columns gives no fields at all,
 * so a partial result is not to be expected.
 */
#include <gtest/gtest.h>

#include "common/parsers/ParserManager.h"
#include "tests/common/parsers/ParserTestSupport.h"

using namespace tqagent;
using namespace tqtest;

// Rows hold the column list, the delimiter (empty for the default comma), the line and the
// expected fields with their start positions. Positions point at the value, not at its opening
// quote: in 1,"x,y",3 the second value starts at 3.
TEST(CSVParser, ColumnsTable) {
  // A trailing comma opens one more value, so "1,2," fits three columns and is refused for two. An
  // unnamed column still counts but yields no field. A newline is kept inside quotes, refused
  // outside them and ignored at the end of the line. Quoting the delimiter "; " keeps its blank,
  // so "2;3" stays one value. With characters as the unit the second value of the section-sign row
  // starts at 2; in UTF-8 bytes it would be 4.
  const std::vector<tqtest::FieldsCase> cases = {
      {L"a,b,c", L"", "1,2,3", "a=[1]@0; b=[2]@2; c=[3]@4"},
      {L"a,b,c", L"", "1,2", ""},
      {L"a,b,c", L"", "1,2,3,4", ""},
      {L"A, \"B\" ,c", L"", "1,\"x,y\",3", "a=[1]@0; b=[x,y]@3; c=[3]@8"},
      {L"a,b,c", L"", "1,\"say \"\"hi\"\"\",3", "a=[1]@0; b=\"say \"hi\"\"[say \"\"hi\"\"]@3; c=[3]@15"},
      {L"a,b,c", L"", "1,2,3\r\n", "a=[1]@0; b=[2]@2; c=[3]@4"},
      {L"a,b,c", L"", "1,2,3 ", "a=[1]@0; b=[2]@2; c=[3]@4"},
      {L"a,b,c", L"", " 1 , 2 ,3", "a=[1]@1; b=[2]@5; c=[3]@8"},
      {L"a,b,c", L"", "1\n,2,3", ""},
      {L"a,b,c", L"", "1,\"x\ny\",3", "a=[1]@0; b=[x\ny]@3; c=[3]@8"},
      {L"a,b,c", L"", "1,2,\"3\"\r\n", "a=[1]@0; b=[2]@2; c=[3]@5"},
      {L"a,,c", L"", "1,2,3", "a=[1]@0; c=[3]@4"},
      {L"a,b", L"", "1,2,", ""},
      {L"a,b,c", L"", "1,2,", "a=[1]@0; b=[2]@2; c=\"\"[]@4"},
      {L"a,b,c", L"", "1,\"\",3", "a=[1]@0; b=\"\"[]@3; c=[3]@5"},
      {L"a,b", L"", "\"1\"x,2", ""},
      {L"a,b", L"", "1,\"2", ""},
      {L"a,b,c", L"||", "1||2|x||3", "a=[1]@0; b=[2|x]@3; c=[3]@8"},
      {L"a,b,c", L"\\t", "1\t2,x\t3", "a=[1]@0; b=[2,x]@2; c=[3]@6"},
      {L"a,b,c", L"\"; \"", "1; 2;3; 4", "a=[1]@0; b=[2;3]@3; c=[4]@8"},
      // Positions count characters, as the receiver reads the text.
      {L"a,b,c", L"\u00a7", "\u00e9\u00a7\u00fc\u00fc\u00a73", "a=[\u00e9]@0; b=[\u00fc\u00fc]@2; c=[3]@5"},
      {L"a,b,c", L"", "", ""},
  };
  tqtest::ExpectFieldsTable(L"csv", cases);
}

TEST(CSVParser, ConfigurationErrors) {
  // The base options hold two valid columns, the least the parser accepts, so that a delimiter row
  // is refused for its delimiter alone.
  tqtest::ExpectOptionsRefused(
      L"csv", {L"fields", L"a,b"},
      {
          {L"fields", L"", "Invalid configuration option 'fields' in section [parser|t]:  empty value is not allowed."},
          {L"fields", L"a",
           "Error in configuration option 'fields' in section [parser|t]: Invalid configuration for CSV parser. "
           "At least two fields should be defined."},
          {L"fields", L" , ,",
           "Error in configuration option 'fields' in section [parser|t]: Invalid configuration for CSV parser. All "
           "specified fields are empty."},
          {L"fields", L"a,1st",
           "Error in configuration option 'fields' in section [parser|t]: '1st' is not a valid field name. Field name "
           "should begin with a letter or underscore character."},
          {L"delimiter", L"",
           "Invalid configuration option 'delimiter' in section [parser|t]:  empty value is not allowed."},
          {L"delimiter", L"\"",
           "Error in configuration option 'delimiter' in section [parser|t]: Invalid delimiter defined in the "
           "configuration. Cannot set such delimiter"},
          {L"delimiter", L"\"\"",
           "Error in configuration option 'delimiter' in section [parser|t]: Invalid delimiter defined in the "
           "configuration. Cannot set such delimiter"},
          {L"delimiter", L"\\x",
           "Invalid escape character observed after backslash character. configuration option 'delimiter' in section "
           "[parser|t]"},
      });

  LogCapture log;
  // Column names are compared in lower case, so "a" and "A" collide. That is worth a warning but
  // no refusal, and both columns still take a value from the line: "1,2,3" fills three columns.
  ParserManager::Configure(ParserTree({{L"t", {{L"base_parser", L"csv"}, {L"fields", L"a,A,b"}}}}));
  EXPECT_TRUE(
      log.Contains("Duplicate field name 'a' is listed for option 'fields' in the configuration of 't' parser."));
  // The later of two columns with one name is the one the event keeps.
  EXPECT_EQ(RunParser(L"t", "1,2,3"), "a=[2]@2/1; b=[3]@4/1");
  // Without columns of its own the built-in cannot be used.
  EXPECT_EQ(RunParser(L"csv", "1,2"), "<none>");
  EXPECT_TRUE(log.Contains("Cannot use parser 'csv', required configuration option 'fields' is missed."));
}

TEST(CSVParser, RefusedLinesAreReportedOnlyWithDebug) {
  // The two sections differ in nothing but debug, so a difference in the log can come from that
  // option alone.
  ParserManager::Configure(ParserTree({
      {L"quiet", {{L"base_parser", L"csv"}, {L"fields", L"a,b"}}},
      {L"loud", {{L"base_parser", L"csv"}, {L"fields", L"a,b"}, {L"debug", L"yes"}}},
  }));
  struct Case {
    std::string text;
    std::string warning;
  };
  // With two columns "1,2,3" is reported as "more than 2" without an exact count, while the short
  // line "1" is reported with the count found.
  const Case cases[] = {
      {"1,2,3",
       "Parser is configured to expect 2 fields, but instead more than 2 fields were found in the input. Ignoring "
       "the input."},
      {"1,\"2", "Invalid CSV data. Cannot find closing double quoted character for field 'b'"},
      {"1\n2,3", "Invalid csv log. Unexpected newline character detected in the field 'a'. Cannot parse such data."},
      {"1",
       "Log entry does not coincide with the fields defined in the configuration or it's non-csv log. Detected 1 "
       "fields in the log while 2 fields were expected. Cannot parse such data."},
  };
  // The quiet parser comes first and the loud one second; swapping the names would turn the
  // expectation around.
  for (const auto& c : cases) tqtest::ExpectRefusalWarnedOnlyWithDebug(L"quiet", L"loud", c.text, c.warning);
}
