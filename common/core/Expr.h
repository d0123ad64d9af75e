// Filter expression trees (whitelist / blacklist) and the value rules they compute with.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/core/Value.h"

namespace tqagent {

// Raised by parsing and by evaluation alike, so a caller can handle both in one place.
class ExprException : public std::runtime_error {
 public:
  explicit ExprException(const std::string& message) : std::runtime_error(message) {}
};

// Supplies the values of identifiers while a tree is evaluated.
class ExecContext {
 public:
  // found decides: the nodes set it to false beforehand and ignore the returned value unless it
  // comes back true.
  virtual Value GetField(const std::string& name, bool& found) const = 0;
  // index is the number the parser was given for the name in SetIndexedVariables.
  virtual Value GetField(int32_t index, bool& found) const = 0;

 protected:
  // Protected and not virtual: a context cannot be deleted through this interface; its owner
  // destroys it as its own type.
  ~ExecContext() = default;
};

class ExprNode;
using ExprNodePtr = std::shared_ptr<ExprNode>;

// A node is not changed by evaluation, so one tree can be evaluated repeatedly with different
// contexts.
class ExprNode {
 public:
  using Ptr = std::shared_ptr<ExprNode>;
  virtual ~ExprNode() = default;
  // context may be null for a tree without variables; evaluating a variable then raises
  // ExprException.
  virtual Value Evaluate(const ExecContext* context) const = 0;
  // True for string literals, which lets the parser refuse them as operands of logical and bit
  // operators. A variable that holds a string passes the parser and is converted during
  // evaluation.
  virtual bool IsString() const { return false; }
};

// Kind names of the expression language's messages.
const char* ExprTypeName(const Value& value);

bool ValueToBool(const Value& value);
int64_t ValueToInteger(const Value& value);
// -1, 0 or 1; raises ExprException when the kinds cannot be compared.
int CompareValues(const Value& left, const Value& right);
bool ValuesEqual(const Value& left, const Value& right);

// Leaves.
class ExprIntNum : public ExprNode {
 public:
  explicit ExprIntNum(int64_t value) : value_(value) {}
  Value Evaluate(const ExecContext*) const override;
  int64_t value() const { return value_; }

 private:
  int64_t value_;
};

// The parser makes this node only from a UInt64 constant; integers written in the expression
// become ExprIntNum.
class ExprUintNum : public ExprNode {
 public:
  explicit ExprUintNum(uint64_t value) : value_(value) {}
  Value Evaluate(const ExecContext*) const override;
  uint64_t value() const { return value_; }

 private:
  uint64_t value_;
};

class ExprRealNum : public ExprNode {
 public:
  explicit ExprRealNum(double value) : value_(value) {}
  Value Evaluate(const ExecContext*) const override;
  double value() const { return value_; }

 private:
  double value_;
};

class ExprStr : public ExprNode {
 public:
  explicit ExprStr(std::string value) : value_(std::move(value)) {}
  Value Evaluate(const ExecContext*) const override;
  bool IsString() const override { return true; }
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// The parser passes the name with its ASCII letters in lower case, so a context is asked for
// "level" even when the expression says Level.
class ExprVar : public ExprNode {
 public:
  explicit ExprVar(std::string name) : name_(std::move(name)) {}
  Value Evaluate(const ExecContext* context) const override;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The name was replaced by its number while parsing, so the context is asked by index.
class ExprIndexedVar : public ExprNode {
 public:
  explicit ExprIndexedVar(int32_t index) : index_(index) {}
  Value Evaluate(const ExecContext* context) const override;
  int32_t index() const { return index_; }

 private:
  int32_t index_;
};

// Operators.
class ExprUnaryOper : public ExprNode {
 public:
  explicit ExprUnaryOper(Ptr operand) : operand_(std::move(operand)) {}
  const Ptr& operand() const { return operand_; }

 protected:
  Ptr operand_;
};

class ExprLogNot : public ExprUnaryOper {
 public:
  using ExprUnaryOper::ExprUnaryOper;
  Value Evaluate(const ExecContext* context) const override;
};

class ExprBitNot : public ExprUnaryOper {
 public:
  using ExprUnaryOper::ExprUnaryOper;
  Value Evaluate(const ExecContext* context) const override;
};

class ExprUnaryMinus : public ExprUnaryOper {
 public:
  using ExprUnaryOper::ExprUnaryOper;
  Value Evaluate(const ExecContext* context) const override;
};

// Holds the operands only; each derived class chooses the order of evaluation and whether the
// right side is evaluated at all.
class ExprBinOper : public ExprNode {
 public:
  ExprBinOper(Ptr left, Ptr right) : left_(std::move(left)), right_(std::move(right)) {}
  const Ptr& left() const { return left_; }
  const Ptr& right() const { return right_; }

 protected:
  Ptr left_;
  Ptr right_;
};

#define TQ_EXPR_BINARY(Name)                                   \
  class Name : public ExprBinOper {                            \
   public:                                                     \
    using ExprBinOper::ExprBinOper;                            \
    Value Evaluate(const ExecContext* context) const override; \
  };
TQ_EXPR_BINARY(ExprLogAnd)
TQ_EXPR_BINARY(ExprLogOr)
TQ_EXPR_BINARY(ExprBitAnd)
TQ_EXPR_BINARY(ExprBitOr)
TQ_EXPR_BINARY(ExprBitXor)
TQ_EXPR_BINARY(ExprEQ)
TQ_EXPR_BINARY(ExprNEQ)
TQ_EXPR_BINARY(ExprLT)
TQ_EXPR_BINARY(ExprGT)
TQ_EXPR_BINARY(ExprLE)
TQ_EXPR_BINARY(ExprGE)
#undef TQ_EXPR_BINARY

}  // namespace tqagent
