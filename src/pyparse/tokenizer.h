// Python 3.12 tokenizer: the token model of CPython's own tokenizer (PEP 701
// f-strings included), over UTF-8 source text, positions as byte offsets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pyparse {

enum class TokenType : std::uint8_t {
  EndMarker,
  Name,           // identifiers and keywords (the parser tells keywords apart)
  Number,
  String,         // one complete string or bytes literal, prefix and quotes included
  Newline,        // logical line end (empty range at end of file when the text lacks one)
  Indent,
  Dedent,
  Op,             // see `op`
  FStringStart,   // f" / rf''' ... : prefix and opening quote
  FStringMiddle,  // literal text between replacement fields, or of a format spec
  FStringEnd,     // closing quote
};

// Exact operator types, as CPython's token module names them.
enum class OpType : std::uint8_t {
  None,
  LPar, RPar, LSqb, RSqb, Colon, Comma, Semi, Plus, Minus, Star, Slash, VBar, Amper,
  Less, Greater, Equal, Dot, Percent, LBrace, RBrace, EqEqual, NotEqual, LessEqual,
  GreaterEqual, Tilde, Circumflex, LeftShift, RightShift, DoubleStar, PlusEqual,
  MinEqual, StarEqual, SlashEqual, PercentEqual, AmperEqual, VBarEqual, CircumflexEqual,
  LeftShiftEqual, RightShiftEqual, DoubleStarEqual, DoubleSlash, DoubleSlashEqual, At,
  AtEqual, RArrow, Ellipsis, ColonEqual, Exclamation,
};

struct Token {
  TokenType type = TokenType::EndMarker;
  OpType op = OpType::None;
  std::uint32_t start = 0;  // byte offset of the first byte
  std::uint32_t end = 0;    // one past the last byte
};

// Produces tokens one at a time. The tokenizer keeps the mode stack that PEP 701
// f-strings need, so it decides by itself where format specs start and end.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view source);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Next token; false on a tokenizer error, described by error_message() and
  // error_offset() (0-based byte offset). After EndMarker, keeps returning EndMarker.
  bool next(Token& out);

  const std::string& error_message() const;
  std::uint32_t error_offset() const;

  std::string_view source() const;

 private:
  struct State;
  State* state_;
};

}  // namespace pyparse
