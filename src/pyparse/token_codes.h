// The token array the tokenizer fills and the parser reads: one code per
// token (token types, operators and hard keywords alike), its byte range and,
// for names, the hash the parser interns identifiers by.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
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



// The eight bytes of [start, end) of `text` (which holds `size` bytes) from
// `start` as one word, zero past `end` (and all zero when start >= end).
inline std::uint64_t name_word(const char* text, std::size_t size, std::uint32_t start,
                               std::uint32_t end) {
  if (start >= end) return 0;
  const std::size_t n = end - start;
  std::uint64_t w = 0;
  if (start + std::size_t(8) <= size) {
    std::memcpy(&w, text + start, 8);
    if (n < 8) w &= ~std::uint64_t(0) >> (64 - 8 * n);
  } else {
    for (std::size_t k = 0; k < n && k < 8; ++k) w |= std::uint64_t(std::uint8_t(text[start + k])) << (8 * k);
  }
  return w;
}


// Hash of the bytes [start, end) of `text`, which holds `size` bytes: a
// word-at-a-time multiplicative hash (names are short).
inline std::uint64_t name_hash_step(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}
inline std::uint32_t name_hash_end(std::uint64_t h) { return std::uint32_t(h ^ (h >> 32)); }
inline std::uint64_t name_hash_start(std::size_t n) { return n * 0x9E3779B97F4A7C15ull; }

inline std::uint32_t name_hash(const char* text, std::size_t size, std::uint32_t start,
                               std::uint32_t end) {
  std::uint64_t h = name_hash_start(end - start);
  std::uint32_t i = start;
  for (; i + 8 <= end; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text + i, 8);
    h = name_hash_step(h, w);
  }
  if (i < end) h = name_hash_step(h, name_word(text, size, i, end));
  return name_hash_end(h);
}

// name_hash() of a name of one to eight bytes whose name_word() is `w`.
inline std::uint32_t short_name_hash(std::size_t n, std::uint64_t w) {
  return name_hash_end(name_hash_step(name_hash_start(n), w));
}

// A text of up to eight bytes as one little-endian word, zero-padded (as
// name_word() reads a name from the source).
constexpr std::uint64_t text_word(std::string_view text) {
  std::uint64_t w = 0;
  for (std::size_t k = 0; k < text.size() && k < 8; ++k) w |= std::uint64_t(std::uint8_t(text[k])) << (8 * k);
  return w;
}

// Keyword code of a name of `n` bytes whose first eight bytes are `w`
// (text_word()), or kName; `soft` tells the soft keywords apart.
inline std::uint8_t classify_word(std::size_t n, std::uint64_t w, std::uint8_t& soft) {
  soft = kNotSoft;
  switch (n) {
    case 1:
      switch (w) {
        case text_word("_"): soft = kSoftUnderscore; return kName;
        default: return kName;
      }
    case 2:
      switch (w) {
        case text_word("as"): return kAs;
        case text_word("if"): return kIf;
        case text_word("in"): return kIn;
        case text_word("is"): return kIs;
        case text_word("or"): return kOr;
        default: return kName;
      }
    case 3:
      switch (w) {
        case text_word("and"): return kAnd;
        case text_word("def"): return kDef;
        case text_word("del"): return kDel;
        case text_word("for"): return kFor;
        case text_word("not"): return kNot;
        case text_word("try"): return kTry;
        default: return kName;
      }
    case 4:
      switch (w) {
        case text_word("None"): return kNone;
        case text_word("True"): return kTrue;
        case text_word("elif"): return kElif;
        case text_word("else"): return kElse;
        case text_word("from"): return kFrom;
        case text_word("pass"): return kPass;
        case text_word("with"): return kWith;
        case text_word("case"): soft = kSoftCase; return kName;
        case text_word("type"): soft = kSoftType; return kName;
        default: return kName;
      }
    case 5:
      switch (w) {
        case text_word("False"): return kFalse;
        case text_word("async"): return kAsync;
        case text_word("await"): return kAwait;
        case text_word("break"): return kBreak;
        case text_word("class"): return kClass;
        case text_word("raise"): return kRaise;
        case text_word("while"): return kWhile;
        case text_word("yield"): return kYield;
        case text_word("match"): soft = kSoftMatch; return kName;
        default: return kName;
      }
    case 6:
      switch (w) {
        case text_word("assert"): return kAssert;
        case text_word("except"): return kExcept;
        case text_word("global"): return kGlobal;
        case text_word("import"): return kImport;
        case text_word("lambda"): return kLambda;
        case text_word("return"): return kReturn;
        default: return kName;
      }
    case 7:
      switch (w) {
        case text_word("finally"): return kFinally;
        default: return kName;
      }
    case 8:
      switch (w) {
        case text_word("continue"): return kContinue;
        case text_word("nonlocal"): return kNonlocal;
        default: return kName;
      }
    default:
      return kName;
  }
}

// Keyword code of a name token's text, or kName.
inline std::uint8_t classify_name(std::string_view text, std::uint8_t& soft) {
  if (text.size() > 8) {
    soft = kNotSoft;
    return kName;
  }
  return classify_word(text.size(), text_word(text), soft);
}

// The growable array of tokens. Appending is inline; growing is not
// (token_array.cpp).
class TokenArray {
 public:
  TokenArray() = default;
  TokenArray(const TokenArray&) = delete;
  TokenArray& operator=(const TokenArray&) = delete;
  ~TokenArray() { release(); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  Tok& operator[](std::size_t i) { return data_[i]; }
  const Tok& operator[](std::size_t i) const { return data_[i]; }
  Tok& back() { return data_[size_ - 1]; }
  const Tok* begin() const { return data_; }
  const Tok* end() const { return data_ + size_; }

  void clear() { size_ = 0; }
  void push_back(const Tok& t) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = t;
  }
  void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }
  // Room for `n` more tokens, written in place and then kept by commit().
  Tok* tail(std::size_t n) {
    reserve(size_ + n);
    return data_ + size_;
  }
  // Keeps the tokens written through tail() up to `end`.
  void commit(const Tok* end) { size_ = std::size_t(end - data_); }
  // Gives the memory back.
  void release() noexcept;

 private:
  // Room for at least `wanted` tokens, the ones held kept; throws
  // std::bad_alloc.
  void grow(std::size_t wanted);

  Tok* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};


}  // namespace pyparse::detail
