// Unicode services for the tokenizer and literal decoding: UTF-8 handling and
// the character properties Python's grammar relies on (from ICU, so they follow
// the same Unicode version as CPython 3.12).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pyparse {

// Decodes one well-formed UTF-8 sequence at `p` (at least one byte before
// `end`). Returns its length, or 0 when the bytes are not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
int decode_utf8(const unsigned char* p, const unsigned char* end, char32_t& cp);

// Appends the UTF-8 form of `cp`. Surrogates are written as three-byte
// sequences (the extended form used for lone surrogates in string values).
void append_utf8(std::string& out, char32_t cp);

// Describes the first malformed UTF-8 sequence of `text` the way Python's
// utf-8 codec does ("(unicode error) 'utf-8' codec can't decode ...").
// Returns false when the text is well-formed.
bool find_invalid_utf8(std::string_view text, std::size_t& offset, std::string& message);

bool is_xid_start(char32_t cp);
bool is_xid_continue(char32_t cp);
// Python's str.isprintable() for one character.
bool is_printable(char32_t cp);

// Resolves a "\\N{...}" name the way CPython 3.12 does: character names
// (case-insensitive; "CJK UNIFIED IDEOGRAPH-XXXX" and Hangul syllables in
// upper case only) and the formal name aliases. False when unknown.
bool lookup_character_name(std::string_view name, char32_t& cp);

// NFKC normal form of UTF-8 text (which must be valid UTF-8).
std::string nfkc_normalize(std::string_view text);

// "U+00A0" style: at least four upper-case hex digits.
std::string code_point_label(char32_t cp);

}  // namespace pyparse
