/*
 * Evaluates filter expression trees and holds the conversion and comparison rules they share. An
 * operator node evaluates its operands with the same context and combines the results through
 * ValueToBool, ValueToInteger or CompareValues; leaves return their stored value or ask the
 * context. Logical and comparison results are Int64 1 or 0. Nothing is cached in the nodes, so
 * each call computes its result anew, and failures leave as exceptions.
 */
#include "common/core/Expr.h"

#include <limits>

namespace tqagent {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Truth values are plain Int64, so a comparison's result can be an operand of the bit operators or
// of another comparison.
Value BoolValue(bool b) { return Value(static_cast<int64_t>(b ? 1 : 0)); }

int Sign(bool less, bool equal) { return equal ? 0 : (less ? -1 : 1); }

int CompareBytes(const std::string& a, const std::string& b) {
  const int c = a.compare(b);  // char_traits<char>::compare is memcmp: unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

[[noreturn]] void ThrowCannotCompare(const Value& left, const Value& right) {
  throw ExprException(std::string("Cannot compare value of type ") + ExprTypeName(left) + " to value of type " +
                      ExprTypeName(right));
}

int CompareAsNumbersOrText(const Value& left, const Value& right) {
  try {
    const double l = left.ToDouble();
    const double r = right.ToDouble();
    if (l == r) return 0;
    return l > r ? 1 : -1;  // NaN on either side: -1
  } catch (const std::exception&) {
  }
  if (left.GetType() == Value::String && right.GetType() == Value::String) {
    return CompareBytes(left.GetString(), right.GetString());
  }
  try {
    return CompareBytes(left.ToString(), right.ToString());
  } catch (const std::exception&) {
  }
  ThrowCannotCompare(left, right);
}

}  // namespace

const char* ExprTypeName(const Value& value) {
  switch (value.GetType()) {
    case Value::Empty:
      return "Empty";
    case Value::Double:
      return "double";
    case Value::Int64:
      return "int";
    case Value::UInt64:
      return "uint";
    case Value::String:
      return "string";
    case Value::TimeType:
      return "time";
    case Value::Binary:
      return "binary";
  }
  return "unknown";
}

// Nonzero is true. A failed conversion is turned into ExprException with the kind's name in the
// message.
bool ValueToBool(const Value& value) {
  try {
    return value.ToInt64() != 0;
  } catch (const std::exception&) {
    throw ExprException(std::string("Cannot convert a value of type '") + ExprTypeName(value) + "' to a boolean value");
  }
}

int64_t ValueToInteger(const Value& value) {
  try {
    return value.ToInt64();
  } catch (const std::exception&) {
    throw ExprException(std::string("Cannot convert a value of type '") + ExprTypeName(value) +
                        "' to an integer number");
  }
}

// The left kind picks the rule, so swapping the operands can pick another one. An empty left value
// equals an empty right one and sorts below the rest. Pairs without a rule of their own end in
// CompareAsNumbersOrText.
int CompareValues(const Value& left, const Value& right) {
  const auto rt = right.GetType();
  switch (left.GetType()) {
    case Value::Empty:
      return rt == Value::Empty ? 0 : -1;
    case Value::Int64: {
      const int64_t l = left.ToInt64();
      if (rt == Value::Int64) {
        const int64_t r = right.ToInt64();
        return Sign(l < r, l == r);
      }
      if (rt == Value::UInt64) {
        const uint64_t r = right.ToUInt64();
        // Above the Int64 maximum the cast below would turn negative, and every Int64 is smaller
        // than such a value. Mixed pairs stay in integers because double cannot tell
        // 9007199254740992 from 9007199254740993.
        if (r > static_cast<uint64_t>(kInt64Max)) return -1;
        return Sign(l < static_cast<int64_t>(r), l == static_cast<int64_t>(r));
      }
      break;
    }
    case Value::UInt64: {
      const uint64_t l = left.ToUInt64();
      if (rt == Value::UInt64) {
        const uint64_t r = right.ToUInt64();
        return Sign(l < r, l == r);
      }
      if (rt == Value::Int64) {
        if (l > static_cast<uint64_t>(kInt64Max)) return 1;
        const int64_t r = right.ToInt64();
        return Sign(static_cast<int64_t>(l) < r, static_cast<int64_t>(l) == r);
      }
      break;
    }
    case Value::TimeType: {
      if (rt != Value::TimeType) ThrowCannotCompare(left, right);
      const auto l = left.ToTime();
      const auto r = right.ToTime();
      return Sign(l < r, l == r);
    }
    // Two binary values have no order: 0 when the bytes are equal, otherwise -1.
    case Value::Binary:
      // A non-binary right value raises the value's own conversion error on purpose.
      if (const Bytes* r = right.BinaryPtr()) return *left.BinaryPtr() == *r ? 0 : -1;
      right.ToBinary();
      return -1;
    default:
      break;
  }
  return CompareAsNumbersOrText(left, right);
}

// Kinds that cannot be compared count as unequal: for a time and a string == gives 0 and != gives
// 1, while < raises ExprException.
bool ValuesEqual(const Value& left, const Value& right) {
  try {
    return CompareValues(left, right) == 0;
  } catch (const ExprException&) {
    return false;
  }
}

Value ExprIntNum::Evaluate(const ExecContext*) const { return Value(value_); }
Value ExprUintNum::Evaluate(const ExecContext*) const { return Value(value_); }
Value ExprRealNum::Evaluate(const ExecContext*) const { return Value(value_); }
Value ExprStr::Evaluate(const ExecContext*) const { return Value(value_); }

// A null context raises the same error as a name the context does not find.
Value ExprVar::Evaluate(const ExecContext* context) const {
  if (context) {
    bool found = false;
    Value v = context->GetField(name_, found);
    if (found) return v;
  }
  throw ExprException("undefined identifier " + name_);
}

Value ExprIndexedVar::Evaluate(const ExecContext* context) const {
  if (context) {
    bool found = false;
    Value v = context->GetField(index_, found);
    if (found) return v;
  }
  throw ExprException("undefined variable index " + std::to_string(index_));
}

Value ExprLogNot::Evaluate(const ExecContext* context) const {
  return BoolValue(!ValueToBool(operand_->Evaluate(context)));
}

// ~1 is -2, which still counts as true, so this does not negate a truth value as ExprLogNot does.
Value ExprBitNot::Evaluate(const ExecContext* context) const {
  return Value(static_cast<int64_t>(~ValueToInteger(operand_->Evaluate(context))));
}

Value ExprUnaryMinus::Evaluate(const ExecContext* context) const {
  const Value v = operand_->Evaluate(context);
  switch (v.GetType()) {
    case Value::Int64:
      // Subtracting as unsigned makes the smallest Int64 wrap to itself; negating it as signed
      // would be undefined behaviour.
      return Value(static_cast<int64_t>(0 - static_cast<uint64_t>(v.ToInt64())));
    case Value::UInt64:
      return Value(static_cast<int64_t>(0 - v.ToUInt64()));
    default:
      break;
  }
  try {
    return Value(-v.ToDouble());
  } catch (const std::exception&) {
    throw ExprException(std::string("Cannot convert a value of type '") + ExprTypeName(v) + "' to a numeric");
  }
}

Value ExprLogAnd::Evaluate(const ExecContext* context) const {
  // A false left side decides the result: the right side is not evaluated, so its errors do not
  // appear.
  if (!ValueToBool(left_->Evaluate(context))) return BoolValue(false);
  return BoolValue(ValueToBool(right_->Evaluate(context)));
}

Value ExprLogOr::Evaluate(const ExecContext* context) const {
  if (ValueToBool(left_->Evaluate(context))) return BoolValue(true);
  return BoolValue(ValueToBool(right_->Evaluate(context)));
}

Value ExprBitAnd::Evaluate(const ExecContext* context) const {
  // Taking the left value in its own statement fixes which error leaves when both sides fail.
  // Unlike in ExprLogAnd, the right side is evaluated even when the left is 0.
  const int64_t l = ValueToInteger(left_->Evaluate(context));
  return Value(static_cast<int64_t>(l & ValueToInteger(right_->Evaluate(context))));
}

Value ExprBitOr::Evaluate(const ExecContext* context) const {
  const int64_t l = ValueToInteger(left_->Evaluate(context));
  return Value(static_cast<int64_t>(l | ValueToInteger(right_->Evaluate(context))));
}

Value ExprBitXor::Evaluate(const ExecContext* context) const {
  const int64_t l = ValueToInteger(left_->Evaluate(context));
  return Value(static_cast<int64_t>(l ^ ValueToInteger(right_->Evaluate(context))));
}

// Comparisons evaluate the right operand first, so its error is the one that leaves.
#define TQ_EXPR_COMPARE(Name, expr)                        \
  Value Name::Evaluate(const ExecContext* context) const { \
    const Value r = right_->Evaluate(context);             \
    const Value l = left_->Evaluate(context);              \
    return BoolValue(expr);                                \
  }
// Equality goes through ValuesEqual and so tolerates kinds that cannot be compared; the four
// orderings call CompareValues and let the exception out.
TQ_EXPR_COMPARE(ExprEQ, ValuesEqual(l, r))
TQ_EXPR_COMPARE(ExprNEQ, !ValuesEqual(l, r))
TQ_EXPR_COMPARE(ExprLT, CompareValues(l, r) < 0)
TQ_EXPR_COMPARE(ExprGT, CompareValues(l, r) > 0)
TQ_EXPR_COMPARE(ExprLE, CompareValues(l, r) <= 0)
TQ_EXPR_COMPARE(ExprGE, CompareValues(l, r) >= 0)
#undef TQ_EXPR_COMPARE

}  // namespace tqagent
