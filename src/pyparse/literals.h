// Decoding of literal tokens into constant values, and identifier normalisation,
// exactly as CPython 3.12 does it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pyparse/syntax_tree.h"

namespace pyparse {

// A failure inside a literal: a description and the byte offset (absolute, in
// the source text) where CPython reports it.
struct LiteralError {
  std::string message;
  std::uint32_t offset = 0;
};

struct StringPrefix {
  bool bytes = false;
  bool raw = false;
  bool unicode = false;  // the u prefix: Constant.kind "u"
  bool format = false;   // f-string (only seen on FStringStart tokens)
};

// Parses the prefix letters of a String or FStringStart token text.
StringPrefix string_prefix(std::string_view token_text);

// Decodes one complete String token (`token_text` is its source text, `token_start`
// its offset in the source). Str values come out in extended UTF-8 (lone surrogates
// as three-byte sequences); bytes values as raw bytes. The source is tokenized as
// given, so CR LF and lone CR inside a literal are translated to LF here, as
// CPython's newline translation of string input does before it tokenizes.
bool decode_string_token(std::string_view token_text, std::uint32_t token_start,
                         StringPrefix& prefix, std::string& value, LiteralError& error);

// Decodes the text of one FStringMiddle token (escapes unless raw). The
// tokenizer already split "{{" and "}}" so that the text holds a single brace.
// On failure error.offset is `text_start`; CPython reports such an error at the
// f-string's closing quote (its FStringEnd token), so a parser matching CPython
// replaces the offset by that token's start.
bool decode_fstring_middle(std::string_view text, std::uint32_t text_start, bool raw,
                           std::string& value, LiteralError& error);

// The text of an f-string field's `=` debug form, as CPython builds it:
// `source[expr_start, expr_end)` where expr_start is the end of the field's `{`
// token and expr_end the start of the `!`, `:` or `}` token after the `=`.
// Line ends become LF, and from each '#' to the end of its line the text is
// dropped (CPython does this even inside string literals).
std::string fstring_debug_text(std::string_view source, std::uint32_t expr_start,
                               std::uint32_t expr_end);

// Decodes a Number token into an Int, Float or Complex constant; digits of ints
// are copied into `arena` (leading zeros dropped, "0" kept). Floats are
// correctly rounded; too large ones become inf, as in CPython.
bool decode_number_token(std::string_view token_text, std::uint32_t token_start, Arena& arena,
                         ConstantValue& value, LiteralError& error);

// NFKC-normalises a non-ASCII identifier as CPython does (ASCII passes unchanged).
// Returns false when the normalised text is not a valid identifier.
bool normalize_identifier(std::string_view text, std::string& out);

}  // namespace pyparse
