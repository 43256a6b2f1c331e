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

// Keyword code of a name token's text, or kName.
inline std::uint8_t classify_name(std::string_view t, std::uint8_t& soft) {
  auto eq = [](std::string_view text, const char* word) { return text == word; };
  soft = kNotSoft;
  switch (t.size()) {
    case 1:
      if (t[0] == '_') soft = kSoftUnderscore;
      return kName;
    case 2:
      switch (t[0]) {
        case 'a': return t[1] == 's' ? kAs : kName;
        case 'i':
          if (t[1] == 'f') return kIf;
          if (t[1] == 'n') return kIn;
          if (t[1] == 's') return kIs;
          return kName;
        case 'o': return t[1] == 'r' ? kOr : kName;
      }
      return kName;
    case 3:
      switch (t[0]) {
        case 'a': return eq(t, "and") ? kAnd : kName;
        case 'd': return eq(t, "def") ? kDef : eq(t, "del") ? kDel : kName;
        case 'f': return eq(t, "for") ? kFor : kName;
        case 'n': return eq(t, "not") ? kNot : kName;
        case 't': return eq(t, "try") ? kTry : kName;
      }
      return kName;
    case 4:
      switch (t[0]) {
        case 'N': return eq(t, "None") ? kNone : kName;
        case 'T': return eq(t, "True") ? kTrue : kName;
        case 'c':
          if (eq(t, "case")) soft = kSoftCase;
          return kName;
        case 'e': return eq(t, "elif") ? kElif : eq(t, "else") ? kElse : kName;
        case 'f': return eq(t, "from") ? kFrom : kName;
        case 'p': return eq(t, "pass") ? kPass : kName;
        case 't':
          if (eq(t, "type")) soft = kSoftType;
          return kName;
        case 'w': return eq(t, "with") ? kWith : kName;
      }
      return kName;
    case 5:
      switch (t[0]) {
        case 'F': return eq(t, "False") ? kFalse : kName;
        case 'a': return eq(t, "async") ? kAsync : eq(t, "await") ? kAwait : kName;
        case 'b': return eq(t, "break") ? kBreak : kName;
        case 'c': return eq(t, "class") ? kClass : kName;
        case 'm':
          if (eq(t, "match")) soft = kSoftMatch;
          return kName;
        case 'r': return eq(t, "raise") ? kRaise : kName;
        case 'w': return eq(t, "while") ? kWhile : kName;
        case 'y': return eq(t, "yield") ? kYield : kName;
      }
      return kName;
    case 6:
      switch (t[0]) {
        case 'a': return eq(t, "assert") ? kAssert : kName;
        case 'e': return eq(t, "except") ? kExcept : kName;
        case 'g': return eq(t, "global") ? kGlobal : kName;
        case 'i': return eq(t, "import") ? kImport : kName;
        case 'l': return eq(t, "lambda") ? kLambda : kName;
        case 'r': return eq(t, "return") ? kReturn : kName;
      }
      return kName;
    case 7: return eq(t, "finally") ? kFinally : kName;
    case 8:
      if (eq(t, "continue")) return kContinue;
      if (eq(t, "nonlocal")) return kNonlocal;
      return kName;
  }
  return kName;
}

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

// The growable array of tokens. Appending is inline and growing goes through
// realloc, which moves a large array by remapping its pages, not copying them.
class TokenArray {
 public:
  TokenArray() = default;
  TokenArray(const TokenArray&) = delete;
  TokenArray& operator=(const TokenArray&) = delete;
  ~TokenArray() { std::free(data_); }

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
  void release() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  void grow(std::size_t wanted) {
    std::size_t n = capacity_ ? capacity_ * 2 : 256;
    if (n < wanted) n = wanted;
    if (n > SIZE_MAX / sizeof(Tok)) throw std::bad_alloc();
    void* fresh = std::realloc(static_cast<void*>(data_), n * sizeof(Tok));
    if (!fresh) throw std::bad_alloc();
    data_ = static_cast<Tok*>(fresh);
    capacity_ = n;
  }

  Tok* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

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
