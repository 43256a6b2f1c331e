// The token array the tokenizer fills and the parser reads: one code per
// token (token types, operators and hard keywords alike), its byte range and,
// for names, the hash the parser interns identifiers by.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "pyparse/tokenizer.h"

namespace pyparse::detail {

// One code per token: token types, then the operators in OpType order, then the
// hard keywords. Soft keywords stay names (see Tok::soft).
enum Kind : std::uint8_t {
  kEnd, kName, kNumber, kString, kNewline, kIndent, kDedent, kFStart, kFMiddle, kFEnd,
  kError,  // where the tokenizer failed, or an OP that is no operator; no rule accepts it
  kLPar, kRPar, kLSqb, kRSqb, kColon, kComma, kSemi, kPlus, kMinus, kStar, kSlash, kVBar,
  kAmper, kLess, kGreater, kEqual, kDot, kPercent, kLBrace, kRBrace, kEqEqual, kNotEqual,
  kLessEqual, kGreaterEqual, kTilde, kCircumflex, kLeftShift, kRightShift, kDoubleStar,
  kPlusEqual, kMinEqual, kStarEqual, kSlashEqual, kPercentEqual, kAmperEqual, kVBarEqual,
  kCircumflexEqual, kLeftShiftEqual, kRightShiftEqual, kDoubleStarEqual, kDoubleSlash,
  kDoubleSlashEqual, kAt, kAtEqual, kRArrow, kEllipsis, kColonEqual, kExclamation,
  kFalse, kNone, kTrue, kAnd, kAs, kAssert, kAsync, kAwait, kBreak, kClass, kContinue, kDef,
  kDel, kElif, kElse, kExcept, kFinally, kFor, kFrom, kGlobal, kIf, kImport, kIn, kIs,
  kLambda, kNonlocal, kNot, kOr, kPass, kRaise, kReturn, kTry, kWhile, kWith, kYield,
};
inline constexpr std::uint8_t kOpBase = kLPar - 1;
static_assert(kOpBase + std::uint8_t(OpType::LPar) == kLPar);
static_assert(kOpBase + std::uint8_t(OpType::Exclamation) == kExclamation);

enum Soft : std::uint8_t { kNotSoft, kSoftMatch, kSoftCase, kSoftType, kSoftUnderscore };

struct Tok {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t hash;  // names only: name_hash() of the token's bytes
  std::uint8_t kind;
  std::uint8_t soft;
};

// Keyword code of a name token's text, or kName.
std::uint8_t classify_name(std::string_view text, std::uint8_t& soft);

// Hash of the bytes [start, end) of `text`, which holds `size` bytes: a
// word-at-a-time multiplicative hash (names are short). The tail is one
// 8-byte load masked to the name's bytes when the text goes on long enough.
inline std::uint32_t name_hash(const char* text, std::size_t size, std::uint32_t start,
                               std::uint32_t end) {
  const std::size_t n = end - start;
  std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
  std::size_t i = start;
  for (; i + 8 <= end; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  if (i < end) {
    const std::size_t tail = end - i;
    std::uint64_t w = 0;
    if (i + 8 <= size) {
      std::memcpy(&w, text + i, 8);
      w &= ~std::uint64_t(0) >> (64 - 8 * tail);
    } else {
      for (std::size_t k = 0; k < tail; ++k) w |= std::uint64_t(std::uint8_t(text[i + k])) << (8 * k);
    }
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return std::uint32_t(h ^ (h >> 32));
}

}  // namespace pyparse::detail
