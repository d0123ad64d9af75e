// Compiles a whitelist / blacklist text into an expression tree.
#pragma once

#include <cstdint>
#include <cwchar>
#include <iosfwd>
#include <map>
#include <string>

#include "common/core/Expr.h"
#include "common/core/Value.h"

namespace tqagent {

class ExprParser {
 public:
  // Filter texts may come from the server: a text past these limits is refused rather than
  // allowed to exhaust the stack. Nesting counts parentheses and prefix operators open at once
  // (each costs several parser frames); depth is that of the finished tree (one frame each
  // when evaluated), which long "or" chains reach.
  static constexpr int kMaxNesting = 100;
  static constexpr int kMaxDepth = 1000;

  ExprParser();

  void SetConstants(const std::map<std::string, Value>& constants);
  void SetIndexedVariables(const std::map<std::string, int32_t>& variables);

  // Never returns an empty pointer; every failure raises ExprException.
  ExprNodePtr Parse(std::wistream& input);

  static std::string ToLowerName(const std::string& name);

 private:
  struct Sub {
    ExprNodePtr node;
    int depth;
  };

  void NextToken();
  wint_t GetChar();
  void PutBack(wint_t c);
  void ReadNumber(wchar_t first);

  Sub ParseOr();
  Sub ParseAnd();
  Sub ParseBitOr();
  Sub ParseBitXor();
  Sub ParseBitAnd();
  Sub ParseCompare();
  Sub ParseUnary();
  Sub ParsePrimary();

  template <typename Node>
  Sub MakeBinary(Sub left, Sub right);
  void EnterNesting();

  std::wistream* input_ = nullptr;
  int32_t token_ = 0;
  std::string tokenText_;
  int64_t intValue_ = 0;
  double realValue_ = 0;
  std::map<std::string, int32_t> keywords_;
  std::map<std::string, Value> constants_;
  std::map<std::string, int32_t> indexedVariables_;

  wint_t pending_ = 0;
  bool hasPending_ = false;
  int nesting_ = 0;
};

}  // namespace tqagent
