/*
 * Checks the expression parser by turning the tree it builds, or the error it throws, into a short
 * string and comparing that with tables of texts. Later tests cover the declared constants and
 * variables, then the limits on nesting and depth, the last of them on a thread with a small
 * stack, where recursion in parsing, evaluating or freeing has little room. Within a test one
 * parser serves many texts, so an error must not spoil it for the next.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <sstream>

#include "common/core/ExprParser.h"
#include "common/utils/Utf8.h"

namespace tqagent {
namespace {

// Compact text form of a tree: Op(left,right), leaves as i5 u5 r2.5 "s" var #idx.
std::string Show(const ExprNodePtr& n) {
  const ExprNode* p = n.get();
  if (auto* x = dynamic_cast<const ExprIntNum*>(p)) return "i" + std::to_string(x->value());
  if (auto* x = dynamic_cast<const ExprUintNum*>(p)) return "u" + std::to_string(x->value());
  if (auto* x = dynamic_cast<const ExprRealNum*>(p)) {
    std::ostringstream s;
    s << "r" << x->value();
    return s.str();
  }
  if (auto* x = dynamic_cast<const ExprStr*>(p)) return "\"" + x->value() + "\"";
  if (auto* x = dynamic_cast<const ExprVar*>(p)) return x->name();
  if (auto* x = dynamic_cast<const ExprIndexedVar*>(p)) return "#" + std::to_string(x->index());
  if (auto* x = dynamic_cast<const ExprUnaryOper*>(p)) {
    // The last name in the chain is the fallback: an unlisted unary operator would show as Neg,
    // and an unlisted binary one below as GE.
    const char* name = dynamic_cast<const ExprLogNot*>(p)   ? "Not"
                       : dynamic_cast<const ExprBitNot*>(p) ? "Compl"
                                                            : "Neg";
    return std::string(name) + "(" + Show(x->operand()) + ")";
  }
  // Leaves and unary operators have returned by now, so the node has to be a binary operator; a
  // new kind of leaf needs its own line above this cast.
  auto* b = dynamic_cast<const ExprBinOper*>(p);
  const char* name = dynamic_cast<const ExprLogAnd*>(p)   ? "And"
                     : dynamic_cast<const ExprLogOr*>(p)  ? "Or"
                     : dynamic_cast<const ExprBitAnd*>(p) ? "BAnd"
                     : dynamic_cast<const ExprBitOr*>(p)  ? "BOr"
                     : dynamic_cast<const ExprBitXor*>(p) ? "BXor"
                     : dynamic_cast<const ExprEQ*>(p)     ? "EQ"
                     : dynamic_cast<const ExprNEQ*>(p)    ? "NE"
                     : dynamic_cast<const ExprLT*>(p)     ? "LT"
                     : dynamic_cast<const ExprGT*>(p)     ? "GT"
                     : dynamic_cast<const ExprLE*>(p)     ? "LE"
                                                          : "GE";
  return std::string(name) + "(" + Show(b->left()) + "," + Show(b->right()) + ")";
}

// The tree's form, or "!" followed by the error text.
std::string ParseShow(ExprParser& parser, const std::wstring& text) {
  std::wistringstream in(text);
  try {
    return Show(parser.Parse(in));
  } catch (const ExprException& e) {
    return std::string("!") + e.what();
  }
}

const std::string kOutOfBounds = "!integer constant is out of bounds, max allowed values is 9223372036854775807";

TEST(ExprParser, GrammarAndLiterals) {
  ExprParser parser;
  // Names match without regard to case, and a constant enters the tree as a literal:
  // winlog_level_error shows as i2, not as a variable. When is accepted here although its type is
  // not supported; the error comes where an expression uses it.
  parser.SetIndexedVariables({{"Level", 8}});
  parser.SetConstants({{"WINLOG_LEVEL_ERROR", Value(int64_t{2})},
                       {"BigU", Value(uint64_t{7})},
                       {"Half", Value(0.5)},
                       {"Name", Value("web")},
                       {"When", Value(Time(boost::gregorian::date(2020, 1, 1)))}});
  // In these rows bitwise operators bind looser than comparisons, so a & b == c groups b == c
  // first, while not binds tighter than both. Equality and ordering share one level and group from
  // the left. A minus before a literal is folded into it, but the digits must fit without the
  // sign: -9223372036854775808 fails because 9223372036854775808 is one over the maximum. A
  // leading zero does not mean octal, so 012 is 12.
  struct Case {
    const wchar_t* text;
    std::string expected;
  } cases[] = {
      // precedence and associativity
      {L"lvl == 2 and not (keywords & 0x10)", "And(EQ(lvl,i2),Not(BAnd(keywords,i16)))"},
      {L"a or b and c", "Or(a,And(b,c))"},
      {L"a | b ^ c & d", "BOr(a,BXor(b,BAnd(c,d)))"},
      {L"a & b == c", "BAnd(a,EQ(b,c))"},
      {L"not a == b", "EQ(Not(a),b)"},
      {L"a < b < c", "LT(LT(a,b),c)"},
      {L"a or b or c", "Or(Or(a,b),c)"},
      {L"a != b <= c >= d > e", "GT(GE(LE(NE(a,b),c),d),e)"},
      {L"~-x", "Compl(Neg(x))"},
      {L"x == \"abc\"", "EQ(x,\"abc\")"},
      // identifiers, constants, indexed variables
      {L"Foo_1 == FOO_1", "EQ(foo_1,foo_1)"},
      {L"LEVEL > 3", "GT(#8,i3)"},
      {L"winlog_level_error", "i2"},
      {L"bigu", "u7"},
      {L"-bigu", "Neg(u7)"},
      {L"half", "r0.5"},
      {L"name", "\"web\""},
      {L"when", "!value type 5 is not supported"},
      {L"\u00c4b", "\u00c4b"},
      {L"_x", "_x"},
      // numbers
      {L"9223372036854775807", "i9223372036854775807"},
      {L"9223372036854775808", kOutOfBounds},
      {L"-9223372036854775808", kOutOfBounds},
      {L"-9223372036854775807", "i-9223372036854775807"},
      {L"0x7fffffffffffffff", "i9223372036854775807"},
      {L"0x7FFFFFFFFFFFFFFF", "i9223372036854775807"},
      {L"0x8000000000000000", kOutOfBounds},
      {L"0xffffffffffffffffff", kOutOfBounds},
      {L"0x", kOutOfBounds},
      {L"0x0000000000000000001", "i1"},
      {L"012", "i12"},
      {L"0X10", "!End of expression expected instead of X10"},
      {L"1e5", "!End of expression expected instead of e5"},
      {L"1.2.3", "!Invalid character"},
      {L"2.5", "r2.5"},
      {L"-5", "i-5"},
      {L"- -5", "i5"},
      {L"-2.5", "r-2.5"},
      {L"-x", "Neg(x)"},
      // strings
      {L"\"a\\\"b\"", "\"a\"b\""},
      {L"\"a\\\\b\\n\\q\"", "\"a\\b\nq\""},
      {L"\"abc", "!unterminated character string"},
      {L"\"abc\\", "!unterminated character string"},
      {L"\"\u00e9\"", "\"\xc3\xa9\""},
      // errors
      {L"\"abc\"", "\"abc\""},
      {L"\"abc\" or x", "!integer or boolean expression expected"},
      {L"(\"abc\") and x", "!integer or boolean expression expected"},
      {L"x and \"abc\"", "!integer or boolean expression expected"},
      {L"x | \"abc\"", "!integer or boolean expression expected"},
      {L"not \"abc\"", "Not(\"abc\")"},
      {L"a AND b", "!End of expression expected instead of AND"},
      {L"a b", "!End of expression expected instead of b"},
      {L"a )", "!End of expression expected instead of )"},
      {L"a not", "!End of expression expected instead of not"},
      {L"a \"s t\"", "!End of expression expected instead of s t"},
      {L"a 0x1F", "!End of expression expected instead of 0x1F"},
      {L"a >= b <", "!primary expression expected"},
      {L"a = b", "!= expected"},
      {L"a ! b", "!= character expected"},
      {L"a !", "!= character expected"},
      {L"a # b", "!Invalid character"},
      {L"", "!primary expression expected"},
      {L" \t\r\n\v\f", "!primary expression expected"},
      {L"a and", "!primary expression expected"},
      {L"()", "!primary expression expected"},
      {L"and", "!primary expression expected"},
      {L"(a", "!) expected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseShow(parser, c.text), c.expected) << std::wstring(c.text).size();
  }
}

TEST(ExprParser, Declarations) {
  ExprParser parser;
  try {
    // The two keys are the same once lower-cased, as foo in the error text shows, so the second
    // counts as a duplicate.
    parser.SetConstants({{"FOO", Value(int64_t{1})}, {"Foo", Value(int64_t{2})}});
    FAIL();
  } catch (const ExprException& e) {
    EXPECT_STREQ(e.what(), "duplicated const definition: foo");
  }
  EXPECT_EQ(ParseShow(parser, L"foo"), "i1");  // the entry stored before stays
  try {
    parser.SetIndexedVariables({{"A", 1}, {"a", 2}});
    FAIL();
  } catch (const ExprException& e) {
    EXPECT_STREQ(e.what(), "duplicated indexed variable definition: a");
  }
  // A new set replaces the old one, so after an empty one foo is no longer a constant and parses
  // as a plain variable.
  parser.SetConstants({});
  EXPECT_EQ(ParseShow(parser, L"foo"), "foo");
}

std::wstring Repeat(const std::wstring& s, int n) {
  std::wstring out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Nesting grows with brackets and prefix operators around a term; depth is the height of the tree,
// which a flat chain such as a or a or a also raises, by one per operator. The limits are spelled
// out in these texts, not taken from ExprParser's constants.
const std::string kTooDeep = "!expression is nested too deeply, max allowed nesting is 100";
const std::string kTooComplex = "!expression is too complex, max allowed depth is 1000";

TEST(ExprParser, HugeNestingIsRefusedWithoutCrash) {
  constexpr int kHuge = 100000;
  struct Case {
    std::wstring text;
    std::string expected;
  } cases[] = {
      {Repeat(L"(", kHuge) + L"a" + Repeat(L")", kHuge), kTooDeep},
      {Repeat(L"(", kHuge), kTooDeep},
      {Repeat(L"not ", kHuge) + L"a", kTooDeep},
      {Repeat(L"-", kHuge) + L"5", kTooDeep},
      {Repeat(L"~", kHuge) + L"a", kTooDeep},
      {Repeat(L"a or (", kHuge) + L"a" + Repeat(L")", kHuge), kTooDeep},
      {L"a" + Repeat(L" or a", kHuge), kTooComplex},
      {L"a" + Repeat(L" == a", kHuge), kTooComplex},
  };
  ExprParser parser;
  for (const auto& c : cases) EXPECT_EQ(ParseShow(parser, c.text), c.expected) << ToUtf8(c.text.substr(0, 12));
  EXPECT_EQ(ParseShow(parser, L"a or b"), "Or(a,b)");  // still usable after a refusal
}

// Runs fn on a thread with a 2 MiB stack, a quarter of the usual default.
template <typename Fn>
void OnSmallStack(Fn fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 << 20);
  pthread_t thread;
  // pthread_create wants a plain function, so the lambda captures nothing and gets fn through its
  // argument. The pointer to the local fn stays valid because the join comes before the return.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<Fn*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ExprParser, AtTheLimitsParsesEvaluatesAndFrees) {
  const int n = ExprParser::kMaxNesting;
  const int d = ExprParser::kMaxDepth;
  // With d at 1000, the first chain has 999 operators over 1000 leaves, a tree 1000 levels high
  // and still allowed; one operator more is refused. Under not, which adds a level, 998 operators
  // pass and 999 do not. An even 100 minus signs give 5 back, and an odd 99 times not turn 0 into
  // 1.
  struct Case {
    std::wstring text;
    std::string expected;
  } cases[] = {
      {Repeat(L"(", n) + L"1" + Repeat(L")", n), "1"},
      {Repeat(L"(", n + 1) + L"1" + Repeat(L")", n + 1), kTooDeep},
      {Repeat(L"- ", n) + L"5", "5"},
      {Repeat(L"not ", n - 1) + L"0", "1"},
      {L"0" + Repeat(L" or 0", d - 2) + L" or 1", "1"},
      {L"0" + Repeat(L" or 0", d), kTooComplex},
      {L"not (0" + Repeat(L" or 0", d - 2) + L")", "1"},
      {L"not (0" + Repeat(L" or 0", d - 1) + L")", kTooComplex},
  };
  OnSmallStack([&] {
    ExprParser parser;
    for (const auto& c : cases) {
      std::wistringstream in(c.text);
      std::string got;
      try {
        // The tree is a temporary, so it is parsed, evaluated and released within this one
        // statement, all on the small stack. The rows hold no variables, so Evaluate can be given
        // a null argument.
        got = parser.Parse(in)->Evaluate(nullptr).ToString();
      } catch (const ExprException& e) {
        got = std::string("!") + e.what();
      }
      EXPECT_EQ(got, c.expected) << ToUtf8(c.text.substr(0, 12));
    }
  });
}

}  // namespace
}  // namespace tqagent
