/*
 * Builds small expression trees by hand and checks what they evaluate to, or the exact text of the
 * error they raise. Short helpers make the nodes, ErrorOf turns an ExprException into a string to
 * compare, and Eval reads a result as an integer. MapContext supplies the variables, and a null
 * context is passed where a tree needs none. CompareValues, ValuesEqual and ValueToBool are also
 * called directly, next to the nodes. The last test evaluates one shared tree on several threads,
 * each with a context of its own.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "common/core/Expr.h"

namespace tqagent {
namespace {

using P = ExprNodePtr;

P I(int64_t v) { return std::make_shared<ExprIntNum>(v); }
P R(double v) { return std::make_shared<ExprRealNum>(v); }
P S(const std::string& v) { return std::make_shared<ExprStr>(v); }
P Var(const std::string& n) { return std::make_shared<ExprVar>(n); }

// A leaf that yields any value, or raises when evaluated.
class Leaf : public ExprNode {
 public:
  explicit Leaf(Value v) : value_(std::move(v)) {}
  // Ignores the context, so a leaf can be evaluated with a null one, and returns a copy, so one
  // leaf can serve in several trees.
  Value Evaluate(const ExecContext*) const override { return value_; }

 private:
  Value value_;
};
// Gives the kinds that I, R and S cannot make: uint, time, binary and Empty.
P L(Value v) { return std::make_shared<Leaf>(std::move(v)); }
P Boom() { return Var("boom"); }  // undefined in every context below

// Holds named and indexed variables in two separate maps. The lookups take no lock, so a context
// that is still being filled must stay with one thread.
class MapContext final : public ExecContext {
 public:
  std::map<std::string, Value> fields;
  std::map<int32_t, Value> indexed;
  Value GetField(const std::string& name, bool& found) const override {
    auto it = fields.find(name);
    // Presence is reported apart from the value, because a field may exist and hold an Empty
    // value; the returned Value() alone could not tell that from a missing name.
    found = it != fields.end();
    return found ? it->second : Value();
  }
  Value GetField(int32_t index, bool& found) const override {
    auto it = indexed.find(index);
    found = it != indexed.end();
    return found ? it->second : Value();
  }
};

// Catches ExprException only. An exception of another type leaves the helper and fails the test,
// and a node that raises nothing gives a marker text that matches no expected message.
std::string ErrorOf(const P& node, const ExecContext* ctx = nullptr) {
  try {
    node->Evaluate(ctx);
  } catch (const ExprException& e) {
    return e.what();
  }
  return "<no error>";
}

// Does not catch: a node that raises unexpectedly fails the calling test.
int64_t Eval(const P& node, const ExecContext* ctx = nullptr) { return node->Evaluate(ctx).ToInt64(); }

const Time kT1(boost::gregorian::date(2020, 1, 1), boost::posix_time::hours(1));
const Time kT2(boost::gregorian::date(2020, 1, 1), boost::posix_time::hours(2));
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

TEST(ExprEval, TruthValues) {
  struct Case {
    Value v;
    const char* expected;  // "1", "0" or the error text
  } cases[] = {
      {Value(int64_t{5}), "1"},
      {Value(int64_t{0}), "0"},
      {Value("1"), "1"},
      {Value("0"), "0"},
      {Value("yes"), "Cannot convert a value of type 'string' to a boolean value"},
      {Value(1.5), "Cannot convert a value of type 'double' to a boolean value"},
      {Value(uint64_t{1}), "Cannot convert a value of type 'uint' to a boolean value"},
      {Value(), "Cannot convert a value of type 'Empty' to a boolean value"},
      {Value(kT1), "Cannot convert a value of type 'time' to a boolean value"},
      {Value(Bytes{1}), "Cannot convert a value of type 'binary' to a boolean value"},
  };
  for (const auto& c : cases) {
    const P notNode = std::make_shared<ExprLogNot>(L(c.v));
    std::string got;
    try {
      got = ValueToBool(c.v) ? "1" : "0";
      // ExprLogNot must agree with ValueToBool: the opposite digit here, the same error text in
      // the handler. If only the node raises, got becomes its message and the comparison with
      // c.expected below still fails.
      EXPECT_EQ(Eval(notNode), got == "1" ? 0 : 1);
    } catch (const ExprException& e) {
      got = e.what();
      EXPECT_EQ(ErrorOf(notNode), got);
    }
    EXPECT_EQ(got, c.expected) << c.v.ToPlainString();
  }
  EXPECT_EQ(ErrorOf(std::make_shared<ExprBitNot>(L(1.5))),
            "Cannot convert a value of type 'double' to an integer number");
}

TEST(ExprEval, LogicShortCircuitsAndBitwise) {
  // Boom() raises if evaluated, so a plain result proves that the right operand was skipped.
  EXPECT_EQ(Eval(std::make_shared<ExprLogAnd>(I(0), Boom())), 0);
  EXPECT_EQ(Eval(std::make_shared<ExprLogOr>(I(7), Boom())), 1);
  // The result is 1, not the operand's 2: logic nodes yield a truth value.
  EXPECT_EQ(Eval(std::make_shared<ExprLogAnd>(I(7), S("2"))), 1);
  EXPECT_EQ(ErrorOf(std::make_shared<ExprLogAnd>(I(1), Boom())), "undefined identifier boom");
  EXPECT_EQ(ErrorOf(std::make_shared<ExprLogOr>(I(0), Boom())), "undefined identifier boom");
  // The string is converted to a number first: 12 is 1100 and 10 is 1010 in binary, so the common
  // bit gives 8.
  EXPECT_EQ(Eval(std::make_shared<ExprBitAnd>(I(12), S("10"))), 8);
  EXPECT_EQ(Eval(std::make_shared<ExprBitOr>(I(12), I(3))), 15);
  EXPECT_EQ(Eval(std::make_shared<ExprBitXor>(I(12), I(10))), 6);
  EXPECT_EQ(Eval(std::make_shared<ExprBitNot>(I(0))), -1);
  // Bitwise: the left operand is converted before the right is evaluated.
  EXPECT_EQ(ErrorOf(std::make_shared<ExprBitAnd>(R(1), Boom())),
            "Cannot convert a value of type 'double' to an integer number");
}

TEST(ExprEval, UnaryMinus) {
  auto neg = [](Value v) { return std::make_shared<ExprUnaryMinus>(L(std::move(v)))->Evaluate(nullptr); };
  EXPECT_EQ(neg(Value(int64_t{5})), Value(int64_t{-5}));
  // The positive counterpart of kI64Min does not fit in int64_t, so the expected result is the
  // same value again, not an error.
  EXPECT_EQ(neg(Value(kI64Min)), Value(kI64Min));
  EXPECT_EQ(neg(Value(uint64_t{5})), Value(int64_t{-5}));
  // An unsigned operand gives a signed result modulo 2^64: kU64Max has the bits of -1, and its
  // negation is 1.
  EXPECT_EQ(neg(Value(kU64Max)), Value(int64_t{1}));
  EXPECT_EQ(neg(Value("2.5")), Value(-2.5));
  EXPECT_EQ(neg(Value(1.5)), Value(-1.5));
  EXPECT_EQ(ErrorOf(std::make_shared<ExprUnaryMinus>(S("abc"))),
            "Cannot convert a value of type 'string' to a numeric");
  EXPECT_EQ(ErrorOf(std::make_shared<ExprUnaryMinus>(L(Value()))),
            "Cannot convert a value of type 'Empty' to a numeric");
}

TEST(ExprEval, CompareValuesAcrossKinds) {
  struct Case {
    Value l, r;
    int expected;
  } cases[] = {
      {Value(), Value(), 0},
      {Value(), Value(""), -1},
      {Value(), Value(int64_t{-5}), -1},
      {Value(int64_t{3}), Value(int64_t{3}), 0},
      {Value(int64_t{-1}), Value(kU64Max), -1},
      {Value(int64_t{7}), Value(uint64_t{5}), 1},
      {Value(uint64_t{5}), Value(int64_t{7}), -1},
      {Value(int64_t{5000000000}), Value(uint64_t{4000000000}), 1},
      {Value(uint64_t{4000000000}), Value(int64_t{5}), 1},
      {Value(kU64Max), Value(int64_t{-1}), 1},
      {Value(kU64Max), Value(uint64_t{1}), 1},
      {Value(kT1), Value(kT2), -1},
      {Value(kT2), Value(kT1), 1},
      {Value(kT1), Value(kT1), 0},
      {Value(Bytes{1, 2}), Value(Bytes{1, 2}), 0},
      {Value(Bytes{1, 2}), Value(Bytes{1, 3}), -1},
      {Value(Bytes{1, 3}), Value(Bytes{1, 2}), -1},
      {Value("abc"), Value("abd"), -1},
      {Value("B"), Value("a"), -1},
      {Value("10"), Value("9"), 1},
      {Value("1.0"), Value("1"), 0},
      {Value("404"), Value(int64_t{404}), 0},
      {Value(int64_t{404}), Value("404"), 0},
      {Value(int64_t{5}), Value("abc"), -1},  // text "5" < "abc"
      {Value("\xc3\xa9"), Value("z"), 1},     // unsigned bytes
      {Value("ab"), Value("abc"), -1},
      {Value(1.5), Value(), 1},  // "1.5" > ""
      {Value(std::numeric_limits<double>::quiet_NaN()), Value(1.0), -1},
      {Value(1.0), Value(std::numeric_limits<double>::quiet_NaN()), -1},
      {Value(int64_t{1}), Value(kT1), -1},  // "1" < "2020-..."
  };
  // The sign of a mixed pair counts: -1 cast to uint64_t would equal kU64Max, yet it must compare
  // as less. Numeric strings compare as numbers, so "10" is above "9". A result of -1 does not
  // always mean less: unequal binaries, and a NaN on either side, give -1 in both orders, so
  // callers cannot swap the operands and negate the result.
  for (const auto& c : cases) {
    EXPECT_EQ(CompareValues(c.l, c.r), c.expected) << c.l.ToPlainString() << " vs " << c.r.ToPlainString();
  }
}

TEST(ExprEval, CompareErrors) {
  auto msg = [](const Value& l, const Value& r) {
    try {
      CompareValues(l, r);
    } catch (const ExprException& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(msg(Value(kT1), Value(int64_t{1})), "Cannot compare value of type time to value of type int");
  EXPECT_EQ(msg(Value(kT1), Value("x")), "Cannot compare value of type time to value of type string");
  EXPECT_EQ(msg(Value("x"), Value(Bytes{1})), "Cannot compare value of type string to value of type binary");
  EXPECT_EQ(msg(Value(1.0), Value(Bytes{1})), "Cannot compare value of type double to value of type binary");
  // Binary on the left reads the right as binary: the value's own error, not an ExprException.
  EXPECT_THROW(CompareValues(Value(Bytes{1}), Value("x")), Value::BadConversion);
  EXPECT_THROW(ValuesEqual(Value(Bytes{1}), Value("x")), Value::BadConversion);
}

TEST(ExprEval, ComparisonNodes) {
  const P t = L(Value(kT1));
  // Equality across these kinds is answered as "not equal", while the ordering below raises for
  // the same operands.
  EXPECT_EQ(Eval(std::make_shared<ExprEQ>(t, I(1))), 0);
  EXPECT_EQ(Eval(std::make_shared<ExprNEQ>(t, I(1))), 1);
  EXPECT_EQ(ErrorOf(std::make_shared<ExprLT>(t, I(1))), "Cannot compare value of type time to value of type int");
  const P b1 = L(Value(Bytes{1})), b2 = L(Value(Bytes{2}));
  // CompareValues gives -1 for unequal binaries in either order, so ExprLT holds both ways and
  // ExprGT neither way.
  for (const auto& [l, r] : {std::pair{b1, b2}, std::pair{b2, b1}}) {
    EXPECT_EQ(Eval(std::make_shared<ExprLT>(l, r)), 1);
    EXPECT_EQ(Eval(std::make_shared<ExprGT>(l, r)), 0);
  }
  EXPECT_EQ(Eval(std::make_shared<ExprLE>(I(2), S("2"))), 1);
  EXPECT_EQ(Eval(std::make_shared<ExprGE>(I(1), S("2"))), 0);
  EXPECT_EQ(Eval(std::make_shared<ExprGT>(S("10"), S("9"))), 1);
  // Right operand is evaluated first: its error leaves.
  EXPECT_EQ(ErrorOf(std::make_shared<ExprEQ>(Var("left"), Var("right"))), "undefined identifier right");
  EXPECT_EQ(ErrorOf(std::make_shared<ExprLT>(Var("left"), Var("right"))), "undefined identifier right");
}

TEST(ExprEval, Variables) {
  MapContext ctx;
  ctx.fields["level"] = Value(int64_t{3});
  ctx.fields["empty"] = Value();
  ctx.indexed[8] = Value(int64_t{4});
  EXPECT_EQ(Eval(std::make_shared<ExprEQ>(Var("level"), I(3)), &ctx), 1);
  // A field that exists but is Empty evaluates to Empty and is not reported as undefined.
  EXPECT_TRUE(Var("empty")->Evaluate(&ctx).IsEmpty());
  EXPECT_EQ(std::make_shared<ExprIndexedVar>(8)->Evaluate(&ctx), Value(int64_t{4}));
  // Without a context, a variable is reported as undefined, with the same text as a name that a
  // context lacks.
  EXPECT_EQ(ErrorOf(Var("level")), "undefined identifier level");
  EXPECT_EQ(ErrorOf(Var("nope"), &ctx), "undefined identifier nope");
  EXPECT_EQ(ErrorOf(std::make_shared<ExprIndexedVar>(12), &ctx), "undefined variable index 12");
  EXPECT_EQ(ErrorOf(std::make_shared<ExprIndexedVar>(-3)), "undefined variable index -3");
}

TEST(ExprEval, SharedTreeOnManyThreads) {
  // Evaluation goes through const methods and the varying input comes from the context, so the
  // threads share the tree without a lock.
  const P tree = std::make_shared<ExprLogAnd>(std::make_shared<ExprGT>(Var("n"), I(10)),
                                              std::make_shared<ExprNEQ>(Var("s"), S("x")));
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop changes it while threads run; everything
    // else is captured by reference and must outlive them.
    threads.emplace_back([&, t] {
      MapContext ctx;
      ctx.fields["s"] = Value("y");
      for (int i = 0; i < 1000; ++i) {
        ctx.fields["n"] = Value(int64_t{i});
        // Each thread writes its own element of a vector that is no longer resized, so no lock is
        // needed.
        hits[t] += static_cast<int>(Eval(tree, &ctx));
      }
    });
  }
  // Joining comes before hits is read and before the captured locals go out of scope.
  for (auto& th : threads) th.join();
  // n runs from 0 to 999 and must exceed 10, which leaves 11 to 999, or 989 hits; s is "y", so the
  // second condition holds each time.
  for (int h : hits) EXPECT_EQ(h, 989);
}

}  // namespace
}  // namespace tqagent
