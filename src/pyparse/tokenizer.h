// Python 3.12 tokenizer: the token model of CPython's own tokenizer (PEP 701
// f-strings included), over UTF-8 source text, positions as byte offsets.
//
// The token stream is the one CPython's parser sees (no COMMENT or NL tokens):
// - Newline spans the line end ("\n", "\r\n" or "\r"); after a comment it
//   starts at the '#'. At the end of a text without a final line end it is the
//   empty range at the end. Blank and comment-only lines produce nothing, and
//   line ends inside brackets are skipped.
// - Indent spans the indentation of its line; Dedent is empty, at the first
//   character of the line. At the end: Newline (if needed), Dedents, EndMarker.
// - CR LF and lone CR count as line ends everywhere; token texts are the
//   original bytes (literal decoding translates line ends inside literals).
// - Op with OpType::None is a printable character that is no operator ('$',
//   '?', '`'): the parser reports it as invalid syntax. "<>" is NotEqual, as in
//   CPython; the parser rejects it by its text.
// - f"a{x!r:>{w}} {y=}" gives FStringStart `f"`, FStringMiddle `a`, `{`, Name,
//   `!`, Name `r`, `:`, FStringMiddle `>`, `{`, Name, `}`, FStringMiddle ``,
//   `}`, FStringMiddle ` `, `{`, Name, `=`, `}`, FStringEnd `"`. Middle tokens
//   may be empty; "{{" and "}}" are split so that a middle's text holds one
//   brace (`a{{b` gives middles `a{` and `b`), so middles need only escape
//   decoding. A `:` at the top level of a replacement field is an Op Colon
//   after which the tokenizer is in format-spec mode by itself.
// - The `=` debug text of a field is the source between the end of the field's
//   `{` and the start of the `!`, `:` or `}` that follows the `=`; see
//   fstring_debug_text() in literals.h.
// - Errors (next() returns false) carry CPython's message and the byte offset
//   of the character CPython's caret points at. After an error next() keeps
//   failing; after EndMarker it keeps returning EndMarker. A parser that fails
//   with a generic syntax error should keep pulling tokens to the end, as
//   CPython does, and report a tokenizer error found there instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pyparse/interrupt_check.h"

namespace pyparse {

namespace detail {
class TokenArray;
}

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

// CPython's token names ("NAME", "LPAR", "OP" for OpType::None ...), for
// diagnostics and tests.
const char* token_type_name(TokenType type);
const char* op_type_name(OpType op);

// How CPython delivers a tokenizer error, which decides whether it replaces a
// generic "invalid syntax" that the parser found first (CPython tokenizes the
// rest of the text after such an error and keeps the first Syntax-kind error it
// meets, unless that one lies inside an f-string).
enum class TokenizerErrorKind : std::uint8_t {
  None,
  Syntax,  // raised by the tokenizer itself ("unterminated string literal", ...)
  Status,  // a status code the parser turns into an error: EOF inside brackets or
           // after a backslash, unindent mismatch, inconsistent tabs, too deep
           // indentation, a character after a line continuation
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

  // The rest of the tokens, up to EndMarker, appended to `out` in the
  // parser's token codes (token_codes.h): the same stream next() gives, with
  // keywords told apart and names hashed. False on a tokenizer error (which
  // appends nothing for itself). `interrupt`, when given, is called every
  // kInterruptTokens tokens; what it throws passes through.
  bool tokenize_all(detail::TokenArray& out, InterruptCheck interrupt = nullptr);
  static constexpr std::size_t kInterruptTokens = std::size_t(1) << 16;

  const std::string& error_message() const;
  std::uint32_t error_offset() const;
  TokenizerErrorKind error_kind() const;
  // F-strings open at the current position (at the error, after a failure).
  int fstring_depth() const;

  std::string_view source() const;
  std::string_view text(const Token& token) const { return source().substr(token.start, token.end - token.start); }

  // Brackets open at the current position, and the innermost one's character
  // and offset (for "'(' was never closed" style reports).
  int bracket_depth() const;
  char innermost_bracket() const;
  std::uint32_t innermost_bracket_offset() const;

 private:
  struct State;
  State* state_;
};

}  // namespace pyparse
