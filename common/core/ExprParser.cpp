/*
 * Turns the text of a filter expression into a tree of ExprNode objects by recursive descent.
 * NextToken leaves one token in token_, with its text or number beside it; each parsing function
 * starts on its first token and returns with token_ on the first one after its part. Precedence is
 * the call chain from ParseOr down to ParsePrimary, which returns to ParseOr for parentheses.
 * Names are resolved while parsing, so SetConstants and SetIndexedVariables have to be called
 * before Parse. Syntax errors leave as ExprException.
 */
#include "common/core/ExprParser.h"

#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <limits>

#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// Named tokens start at 128, above ASCII, because a single-character token is stored in the same
// token_ as its own character code, such as 40 for an opening parenthesis.
enum Token : int32_t {
  kIdentifier = 128,
  kInteger = 129,
  kReal = 130,
  kString = 131,
  kGE = 132,
  kLE = 133,
  kNE = 134,
  kEQ = 135,
  kOr = 136,
  kAnd = 137,
  kNot = 138,
  kEnd = 139,
};

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

[[noreturn]] void ThrowOutOfBounds() {
  throw ExprException("integer constant is out of bounds, max allowed values is " + std::to_string(kInt64Max));
}

bool IsAsciiDigit(wint_t c) { return c >= L'0' && c <= L'9'; }
bool IsAsciiLetter(wint_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

int HexDigit(wint_t c) {
  if (IsAsciiDigit(c)) return static_cast<int>(c - L'0');
  if (c >= L'a' && c <= L'f') return static_cast<int>(c - L'a' + 10);
  if (c >= L'A' && c <= L'F') return static_cast<int>(c - L'A' + 10);
  return -1;
}

// Classic-locale double conversion; an overflow to infinity counts as ill formed.
bool ToDouble(const std::string& text, double& out) {
  // Plain strtod follows the process locale, where the decimal separator may be a comma. This
  // locale is created once and kept for the life of the process.
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  out = strtod_l(text.c_str(), &end, cLocale);
  return end == text.c_str() + text.size() && !text.empty() && std::isfinite(out);
}

}  // namespace

ExprParser::ExprParser() : keywords_{{"and", kAnd}, {"or", kOr}, {"not", kNot}} {}

// Changes only A to Z. Definitions and identifiers both pass through here, which is what makes
// names match regardless of case.
std::string ExprParser::ToLowerName(const std::string& name) {
  std::wstring wide = FromUtf8(name);
  for (auto& c : wide) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return ToUtf8(wide);
}

// Names that differ only in case, such as Max and MAX, count as duplicates. The kind of a value is
// not checked here; ParsePrimary refuses an unsupported one when the expression uses it.
void ExprParser::SetConstants(const std::map<std::string, Value>& constants) {
  constants_.clear();
  for (const auto& [name, value] : constants) {
    const std::string lower = ToLowerName(name);
    if (!constants_.emplace(lower, value).second) throw ExprException("duplicated const definition: " + lower);
  }
}

// A name also defined as a constant stays a constant, since ParsePrimary looks there first.
void ExprParser::SetIndexedVariables(const std::map<std::string, int32_t>& variables) {
  indexedVariables_.clear();
  for (const auto& [name, index] : variables) {
    const std::string lower = ToLowerName(name);
    if (!indexedVariables_.emplace(lower, index).second) {
      throw ExprException("duplicated indexed variable definition: " + lower);
    }
  }
}

ExprNodePtr ExprParser::Parse(std::wistream& input) {
  input_ = &input;
  // An earlier call that threw may have left a pending character and a nesting count behind.
  hasPending_ = false;
  nesting_ = 0;
  NextToken();
  Sub root = ParseOr();
  // ParseOr stops at the first token it cannot use, so for "a b" the b is still waiting here.
  if (token_ != kEnd) throw ExprException("End of expression expected instead of " + tokenText_);
  input_ = nullptr;
  return root.node;
}

wint_t ExprParser::GetChar() {
  if (hasPending_) {
    hasPending_ = false;
    return pending_;
  }
  wchar_t c;
  if (!input_->get(c)) return WEOF;
  return static_cast<wint_t>(c);
}

// There is one slot, so a second call needs a GetChar in between. End of input is not put back:
// the stream reports it again on the next read.
void ExprParser::PutBack(wint_t c) {
  pending_ = c;
  hasPending_ = true;
}

void ExprParser::NextToken() {
  wint_t c = GetChar();
  while (c != WEOF && iswspace_l(c, Utf8Locale())) c = GetChar();
  tokenText_.clear();
  if (c == WEOF) {
    token_ = kEnd;
    return;
  }
  switch (c) {
    case L'&':
    case L'(':
    case L')':
    case L'-':
    case L'^':
    case L'~':
    case L'|':
      token_ = static_cast<int32_t>(c);
      tokenText_ = static_cast<char>(c);
      return;
    case L'!':
      if (GetChar() != L'=') throw ExprException("= character expected");
      token_ = kNE;
      tokenText_ = "!=";
      return;
    case L'=':
      if (GetChar() != L'=') throw ExprException("= expected");
      token_ = kEQ;
      tokenText_ = "==";
      return;
    case L'<':
    case L'>': {
      const wint_t next = GetChar();
      if (next == L'=') {
        token_ = c == L'<' ? kLE : kGE;
        tokenText_ = c == L'<' ? "<=" : ">=";
      } else {
        if (next != WEOF) PutBack(next);
        token_ = static_cast<int32_t>(c);
        tokenText_ = static_cast<char>(c);
      }
      return;
    }
    case L'"': {
      std::wstring text;
      for (;;) {
        wint_t ch = GetChar();
        if (ch == WEOF) throw ExprException("unterminated character string");
        if (ch == L'"') break;
        if (ch == L'\\') {
          ch = GetChar();
          if (ch == WEOF) throw ExprException("unterminated character string");
          if (ch == L'n')
            ch = L'\n';
          else if (ch == L'r')
            ch = L'\r';
          else if (ch == L't')
            ch = L'\t';
        }
        text.push_back(static_cast<wchar_t>(ch));
      }
      token_ = kString;
      tokenText_ = ToUtf8(text);
      return;
    }
    default:
      break;
  }
  if (c == L'_' || iswalpha_l(c, Utf8Locale())) {
    std::wstring word(1, static_cast<wchar_t>(c));
    for (;;) {
      const wint_t ch = GetChar();
      if (ch == WEOF) break;
      // The first character may be any letter the locale knows; after it only ASCII letters,
      // digits and _ continue the word.
      if (ch != L'_' && !IsAsciiLetter(ch) && !IsAsciiDigit(ch)) {
        PutBack(ch);
        break;
      }
      word.push_back(static_cast<wchar_t>(ch));
    }
    tokenText_ = ToUtf8(word);
    const auto kw = keywords_.find(tokenText_);
    token_ = kw != keywords_.end() ? kw->second : kIdentifier;
    return;
  }
  if (IsAsciiDigit(c)) {
    ReadNumber(static_cast<wchar_t>(c));
    return;
  }
  throw ExprException("Invalid character");
}

// Reads 0x hexadecimal, decimal integers and reals with a point. There is no exponent form and no
// octal: 010 is ten. A sign is not part of the number; ParseUnary applies it afterwards.
void ExprParser::ReadNumber(wchar_t first) {
  tokenText_.assign(1, static_cast<char>(first));
  if (first == L'0') {
    const wint_t next = GetChar();
    if (next == L'x') {
      tokenText_ += 'x';
      uint64_t value = 0;
      bool any = false;
      bool overflow = false;
      for (;;) {
        const wint_t ch = GetChar();
        const int d = ch == WEOF ? -1 : HexDigit(ch);
        if (d < 0) {
          if (ch != WEOF) PutBack(ch);
          break;
        }
        tokenText_ += static_cast<char>(ch);
        any = true;
        // Tested before multiplying so that value cannot wrap. At the last digit of
        // 0x8000000000000000 value is 2^59 against a limit of 2^59 - 1, which sets overflow;
        // 0x7fffffffffffffff arrives with 2^59 - 1 and passes.
        if (value > (static_cast<uint64_t>(kInt64Max) - static_cast<uint64_t>(d)) / 16)
          overflow = true;
        else
          value = value * 16 + static_cast<uint64_t>(d);
      }
      if (!any || overflow) ThrowOutOfBounds();
      token_ = kInteger;
      intValue_ = static_cast<int64_t>(value);
      return;
    }
    if (next != WEOF) PutBack(next);
  }
  bool point = false;
  for (;;) {
    const wint_t ch = GetChar();
    if (ch == WEOF) break;
    if (IsAsciiDigit(ch) || (ch == L'.' && !point)) {
      point = point || ch == L'.';
      tokenText_ += static_cast<char>(ch);
      continue;
    }
    PutBack(ch);
    break;
  }
  if (point) {
    if (!ToDouble(tokenText_, realValue_)) throw ExprException("Numeric constant is ill formed.");
    token_ = kReal;
    return;
  }
  uint64_t value = 0;
  for (const char ch : tokenText_) {
    const auto d = static_cast<uint64_t>(ch - '0');
    // The same test in base ten: 9223372036854775807 passes and 9223372036854775808 raises.
    if (value > (static_cast<uint64_t>(kInt64Max) - d) / 10) ThrowOutOfBounds();
    value = value * 10 + d;
  }
  token_ = kInteger;
  intValue_ = static_cast<int64_t>(value);
}

namespace {
[[noreturn]] void ThrowTooDeep() {
  throw ExprException("expression is too complex, max allowed depth is " + std::to_string(ExprParser::kMaxDepth));
}
}  // namespace

// Limits the parser's own recursion, which parentheses and unary operators deepen. kMaxDepth
// limits the finished tree instead: "((a))" nests twice but has depth 1, and "a or b or c" has
// depth 3 without nesting. The caller lowers the count on return; after a throw the next Parse
// resets it.
void ExprParser::EnterNesting() {
  if (++nesting_ > kMaxNesting) {
    throw ExprException("expression is nested too deeply, max allowed nesting is " + std::to_string(kMaxNesting));
  }
}

template <typename Node>
ExprParser::Sub ExprParser::MakeBinary(Sub left, Sub right) {
  const int depth = 1 + std::max(left.depth, right.depth);
  if (depth > kMaxDepth) ThrowTooDeep();
  return Sub{std::make_shared<Node>(std::move(left.node), std::move(right.node)), depth};
}

namespace {
[[noreturn]] void ThrowNotBoolean() { throw ExprException("integer or boolean expression expected"); }
}  // namespace

// Levels 1 to 5 refuse string literals as operands.
#define TQ_EXPR_LOGIC_LEVEL(Func, Next, tok, Node)                \
  ExprParser::Sub ExprParser::Func() {                            \
    Sub left = Next();                                            \
    while (token_ == (tok)) {                                     \
      if (left.node->IsString()) ThrowNotBoolean();               \
      NextToken();                                                \
      Sub right = Next();                                         \
      if (right.node->IsString()) ThrowNotBoolean();              \
      left = MakeBinary<Node>(std::move(left), std::move(right)); \
    }                                                             \
    return left;                                                  \
  }
// Loosest first: or, and, |, ^, &, then comparisons, so "a & 1 == 1" means a & (1 == 1). Strings
// are refused only next to one of these operators; a lone string or one in a comparison passes.
TQ_EXPR_LOGIC_LEVEL(ParseOr, ParseAnd, kOr, ExprLogOr)
TQ_EXPR_LOGIC_LEVEL(ParseAnd, ParseBitOr, kAnd, ExprLogAnd)
TQ_EXPR_LOGIC_LEVEL(ParseBitOr, ParseBitXor, L'|', ExprBitOr)
TQ_EXPR_LOGIC_LEVEL(ParseBitXor, ParseBitAnd, L'^', ExprBitXor)
TQ_EXPR_LOGIC_LEVEL(ParseBitAnd, ParseCompare, L'&', ExprBitAnd)
#undef TQ_EXPR_LOGIC_LEVEL

ExprParser::Sub ExprParser::ParseCompare() {
  Sub left = ParseUnary();
  // Comparisons chain to the left on the 1 or 0 of the one before: "5 > 4 > 3" becomes 1 > 3,
  // which is false.
  for (;;) {
    const int32_t op = token_;
    if (op != kEQ && op != kNE && op != L'<' && op != L'>' && op != kLE && op != kGE) return left;
    NextToken();
    Sub right = ParseUnary();
    switch (op) {
      case kEQ:
        left = MakeBinary<ExprEQ>(std::move(left), std::move(right));
        break;
      case kNE:
        left = MakeBinary<ExprNEQ>(std::move(left), std::move(right));
        break;
      case L'<':
        left = MakeBinary<ExprLT>(std::move(left), std::move(right));
        break;
      case L'>':
        left = MakeBinary<ExprGT>(std::move(left), std::move(right));
        break;
      case kLE:
        left = MakeBinary<ExprLE>(std::move(left), std::move(right));
        break;
      default:
        left = MakeBinary<ExprGE>(std::move(left), std::move(right));
        break;
    }
  }
}

// Prefix operators bind tighter than comparisons, so "not a == b" means (not a) == b. The call to
// itself handles repeated operators, the innermost first.
ExprParser::Sub ExprParser::ParseUnary() {
  const int32_t op = token_;
  if (op != L'-' && op != L'~' && op != kNot) return ParsePrimary();
  EnterNesting();
  NextToken();
  Sub operand = ParseUnary();
  --nesting_;
  if (op == L'-') {
    // A minus before a number is folded into the leaf, so -5 has depth 1. ExprUintNum is not
    // folded; its minus is computed by ExprUnaryMinus.
    if (const auto* i = dynamic_cast<const ExprIntNum*>(operand.node.get())) {
      return Sub{std::make_shared<ExprIntNum>(static_cast<int64_t>(0 - static_cast<uint64_t>(i->value()))), 1};
    }
    if (const auto* r = dynamic_cast<const ExprRealNum*>(operand.node.get())) {
      return Sub{std::make_shared<ExprRealNum>(-r->value()), 1};
    }
  }
  const int depth = operand.depth + 1;
  if (depth > kMaxDepth) ThrowTooDeep();
  if (op == L'-') return Sub{std::make_shared<ExprUnaryMinus>(std::move(operand.node)), depth};
  if (op == L'~') return Sub{std::make_shared<ExprBitNot>(std::move(operand.node)), depth};
  return Sub{std::make_shared<ExprLogNot>(std::move(operand.node)), depth};
}

ExprParser::Sub ExprParser::ParsePrimary() {
  Sub result;
  switch (token_) {
    // Parentheses add no node: the inner result is returned with its own depth.
    case L'(': {
      EnterNesting();
      NextToken();
      result = ParseOr();
      if (token_ != L')') throw ExprException(") expected");
      --nesting_;
      break;
    }
    case kIdentifier: {
      const std::string name = ToLowerName(tokenText_);
      // A constant's value is built into the leaf, so later calls of SetConstants do not change
      // existing trees.
      if (const auto c = constants_.find(name); c != constants_.end()) {
        const Value& v = c->second;
        switch (v.GetType()) {
          case Value::Double:
            result.node = std::make_shared<ExprRealNum>(v.ToDouble());
            break;
          case Value::Int64:
            result.node = std::make_shared<ExprIntNum>(v.ToInt64());
            break;
          case Value::UInt64:
            result.node = std::make_shared<ExprUintNum>(v.ToUInt64());
            break;
          case Value::String:
            result.node = std::make_shared<ExprStr>(v.GetString());
            break;
          default:
            throw ExprException("value type " + std::to_string(static_cast<int>(v.GetType())) + " is not supported");
        }
      } else if (const auto i = indexedVariables_.find(name); i != indexedVariables_.end()) {
        result.node = std::make_shared<ExprIndexedVar>(i->second);
      } else {
        // An unknown name is no parse error; evaluation raises one if the context does not find
        // it.
        result.node = std::make_shared<ExprVar>(name);
      }
      result.depth = 1;
      break;
    }
    case kInteger:
      result = Sub{std::make_shared<ExprIntNum>(intValue_), 1};
      break;
    case kReal:
      result = Sub{std::make_shared<ExprRealNum>(realValue_), 1};
      break;
    case kString:
      result = Sub{std::make_shared<ExprStr>(tokenText_), 1};
      break;
    default:
      // Reached when an operand is missing, as in "a ==" or in empty input.
      throw ExprException("primary expression expected");
  }
  // Steps past the operand's last token, the closing parenthesis included.
  NextToken();
  return result;
}

}  // namespace tqagent
