/*
 * Tests the Python tokenizer by turning each token stream into a space-separated string of
 * KIND:text entries and comparing it with expected strings. render drives the tokenizer two ways:
 * it pulls tokens one at a time through next() and takes the whole array from tokenize_all(). It
 * expects both renderings to match and returns the first. outcome cuts that rendering down to the
 * trailing error or "ok", and run and expect_errors apply these checks to tables of cases. Other
 * tests check byte offsets, error kinds, depth limits, termination on random input, keyword and
 * soft-keyword codes with name hashes, and growth of the token array.
 */
#include "pyparse/tokenizer.h"

#include <gtest/gtest.h>

#include "pyparse/token_codes.h"

#include <random>
#include <string>
#include <vector>

// Expectations were taken from CPython 3.12's own tokenizer (the token stream
// its parser sees) and from ast.parse for error texts and positions.

namespace pyparse {
namespace {

// Makes line ends and tabs visible so expected strings and failure messages stay on one line;
// every other byte, multi-byte UTF-8 included, passes through unchanged.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// Pulls tokens with next() until EndMarker and prints each one's name and exact source slice. A
// false return appends the error offset and message and stops. The guard of 10000 calls turns a
// tokenizer that never reaches EndMarker into a visible "<runaway>" suffix instead of a hang.
std::string render_one_by_one(std::string_view source) {
  Tokenizer t(source);
  std::string out;
  Token tok;
  for (int guard = 0; guard < 10000; ++guard) {
    // A separator goes before every entry but the first, so an error entry is also set off from
    // the last token by one space.
    if (!out.empty()) out += ' ';
    if (!t.next(tok)) {
      out += "ERROR@";
      out += std::to_string(t.error_offset());
      out += ":";
      out += t.error_message();
      return out;
    }
    // Op tokens are named by their operator code, so '=' prints as EQUAL; every other token is
    // named by its type.
    out += tok.type == TokenType::Op ? op_type_name(tok.op) : token_type_name(tok.type);
    out += ':';
    out += escape(t.text(tok));
    // EndMarker is printed before returning, so a successful stream always ends in "ENDMARKER:"
    // with its slice, which is empty in every case below.
    if (tok.type == TokenType::EndMarker) return out;
  }
  return out + " <runaway>";
}

// Maps a compact detail::Tok kind to the names render_one_by_one prints, so the two renderings can
// be compared as strings. An unlisted kind at or above kFalse is a keyword and prints as NAME,
// matching "NAME:if" in the pulled stream. Any other kind is an operator, whose OpType is found by
// subtracting kOpBase.
std::string token_name(const detail::Tok& tok) {
  switch (tok.kind) {
    case detail::kEnd: return "ENDMARKER";
    case detail::kName: return "NAME";
    case detail::kNumber: return "NUMBER";
    case detail::kString: return "STRING";
    case detail::kNewline: return "NEWLINE";
    case detail::kIndent: return "INDENT";
    case detail::kDedent: return "DEDENT";
    case detail::kFStart: return "FSTRING_START";
    case detail::kFMiddle: return "FSTRING_MIDDLE";
    case detail::kFEnd: return "FSTRING_END";
    default:
      if (tok.kind >= detail::kFalse) return "NAME";
      return op_type_name(OpType(tok.kind - detail::kOpBase));
  }
}

// The stream as the parser takes it, in one call, rendered as render() does.
std::string render_all(std::string_view source) {
  Tokenizer t(source);
  detail::TokenArray toks;
  // The tokens stored before a failure are rendered first and the error is appended after them, so
  // the result lines up with the pulled stream, which also stops at the failing token.
  const bool ok = t.tokenize_all(toks);
  std::string out;
  for (const detail::Tok& tok : toks) {
    if (!out.empty()) out += ' ';
    // start and end are byte offsets into the source, so the slice length is end minus start.
    out += token_name(tok) + ':' + escape(source.substr(tok.start, tok.end - tok.start));
  }
  if (!ok) {
    if (!out.empty()) out += ' ';
    out += "ERROR@" + std::to_string(t.error_offset()) + ":" + t.error_message();
  }
  return out;
}

// "NAME:x EQUAL:= NUMBER:1 NEWLINE:\n ENDMARKER:"; an error ends the list
// with "ERROR@offset:message". The stream is the same whether it is taken a
// token at a time or all at once.
std::string render(std::string_view source) {
  std::string out = render_one_by_one(source);
  // A difference between the two interfaces is a nonfatal failure, and the pulled text is still
  // returned so the caller's own expectation is checked as well.
  EXPECT_EQ(render_all(source), out) << escape(source);
  return out;
}

// Only the final result: the error, or "ok".
std::string outcome(std::string_view source) {
  std::string r = render(source);
  // Everything from "ERROR@" on is kept, so an error row compares only offset and message and
  // ignores the tokens before it.
  auto at = r.find("ERROR@");
  return at == std::string::npos ? "ok" : r.substr(at);
}

// One table row: a source text and its full expected rendering, tokens and any trailing error
// included.
struct Case {
  const char* source;
  const char* tokens;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(render(c.source), c.tokens) << escape(c.source);
}

// One table row whose expectation is only the outcome: "ok" or "ERROR@offset:message".
struct Err {
  const char* source;
  const char* error;
};

void expect_errors(const std::vector<Err>& errors) {
  for (const Err& e : errors) EXPECT_EQ(outcome(e.source), e.error) << escape(e.source);
}

TEST(Tokenizer, LinesIndentationAndJoining) {
  // A source without a final line end still gets an empty NEWLINE before ENDMARKER. Blank and
  // comment-only lines give no NEWLINE, and neither do lines joined by brackets or a backslash.
  // INDENT spans the leading whitespace and DEDENT is empty. A trailing comment is part of the
  // NEWLINE's text, as in "# note\n".
  run({
      {"", "ENDMARKER:"},
      {"   ", "ENDMARKER:"},
      {"# only a comment", "ENDMARKER:"},
      {"x", "NAME:x NEWLINE: ENDMARKER:"},
      {"x = 1\n", "NAME:x EQUAL:= NUMBER:1 NEWLINE:\\n ENDMARKER:"},
      {"x  # note\n", "NAME:x NEWLINE:# note\\n ENDMARKER:"},
      {"if x:\n\n  # c\n  y\nz\n",
       "NAME:if NAME:x COLON:: NEWLINE:\\n INDENT:   NAME:y NEWLINE:\\n DEDENT: NAME:z "
       "NEWLINE:\\n ENDMARKER:"},
      {"if x:\n  if y:\n    z",
       "NAME:if NAME:x COLON:: NEWLINE:\\n INDENT:   NAME:if NAME:y COLON:: NEWLINE:\\n "
       "INDENT:     NAME:z NEWLINE: DEDENT: DEDENT: ENDMARKER:"},
      // A tab reaches column 8, like eight spaces, and both agree with tab size 1.
      {"if x:\n\ty\n\tz\n",
       "NAME:if NAME:x COLON:: NEWLINE:\\n INDENT:\\t NAME:y NEWLINE:\\n NAME:z NEWLINE:\\n "
       "DEDENT: ENDMARKER:"},
      // A form feed resets the indentation column.
      {"if x:\n  y\n\f  z\n",
       "NAME:if NAME:x COLON:: NEWLINE:\\n INDENT:   NAME:y NEWLINE:\\n NAME:z NEWLINE:\\n "
       "DEDENT: ENDMARKER:"},
      {"x = (1,\n     2)\n",
       "NAME:x EQUAL:= LPAR:( NUMBER:1 COMMA:, NUMBER:2 RPAR:) NEWLINE:\\n ENDMARKER:"},
      {"x = 1 + \\\n  2\n", "NAME:x EQUAL:= NUMBER:1 PLUS:+ NUMBER:2 NEWLINE:\\n ENDMARKER:"},
      {"x\r\ny\rz", "NAME:x NEWLINE:\\r\\n NAME:y NEWLINE:\\r NAME:z NEWLINE: ENDMARKER:"},
      {"if x:\r\n  y\r\n", "NAME:if NAME:x COLON:: NEWLINE:\\r\\n INDENT:   NAME:y NEWLINE:\\r\\n "
                          "DEDENT: ENDMARKER:"},
      {"x = 1 + \\\r\n  2", "NAME:x EQUAL:= NUMBER:1 PLUS:+ NUMBER:2 NEWLINE: ENDMARKER:"},
  });
}

TEST(Tokenizer, OperatorsAndNames) {
  // The longest operator wins, so "**=" is one token rather than "**" and "=". "<>" comes out as
  // NOTEQUAL and ".." as two DOTs, while characters with no operator meaning become generic OP
  // tokens. Non-ASCII letters are accepted in names.
  run({
      {"a**=b//=c>>=d<<=e->f:=g", "NAME:a DOUBLESTAREQUAL:**= NAME:b DOUBLESLASHEQUAL://= NAME:c "
                                 "RIGHTSHIFTEQUAL:>>= NAME:d LEFTSHIFTEQUAL:<<= NAME:e RARROW:-> "
                                 "NAME:f COLONEQUAL::= NAME:g NEWLINE: ENDMARKER:"},
      {"a != b <> c ... .. !", "NAME:a NOTEQUAL:!= NAME:b NOTEQUAL:<> NAME:c ELLIPSIS:... DOT:. "
                              "DOT:. EXCLAMATION:! NEWLINE: ENDMARKER:"},
      {"x@=y@z ~a ^ b | c & d % e", "NAME:x ATEQUAL:@= NAME:y AT:@ NAME:z TILDE:~ NAME:a "
                                    "CIRCUMFLEX:^ NAME:b VBAR:| NAME:c AMPER:& NAME:d "
                                    "PERCENT:% NAME:e NEWLINE: ENDMARKER:"},
      {"$?", "OP:$ OP:? NEWLINE: ENDMARKER:"},
      {"é_1 = ℌ", "NAME:é_1 EQUAL:= NAME:ℌ NEWLINE: ENDMARKER:"},
      {"async def", "NAME:async NAME:def NEWLINE: ENDMARKER:"},
  });
}

TEST(Tokenizer, Numbers) {
  // Underscores may sit between digits or after a base prefix. Leading zeros are accepted in
  // all-zero integers, floats and exponents ("00", "09.5", "00e1"), and a j or J suffix closes an
  // imaginary number.
  run({
      {"0 00 0_0 1_000 0x_fF 0o1_7 0B1_0", "NUMBER:0 NUMBER:00 NUMBER:0_0 NUMBER:1_000 "
                                            "NUMBER:0x_fF NUMBER:0o1_7 NUMBER:0B1_0 NEWLINE: "
                                            "ENDMARKER:"},
      {"1. .5 1.5e-3 1E+10 1_0.0_1e1_0 09.5 00e1 0j 1.5J 1e5j",
       "NUMBER:1. NUMBER:.5 NUMBER:1.5e-3 NUMBER:1E+10 NUMBER:1_0.0_1e1_0 NUMBER:09.5 "
       "NUMBER:00e1 NUMBER:0j NUMBER:1.5J NUMBER:1e5j NEWLINE: ENDMARKER:"},
      // Keywords that may follow a number are split off (CPython only warns).
      {"1if x else 2", "NUMBER:1 NAME:if NAME:x NAME:else NUMBER:2 NEWLINE: ENDMARKER:"},
      {"[0x1for x in y]", "LSQB:[ NUMBER:0x1f NAME:or NAME:x NAME:in NAME:y RSQB:] NEWLINE: "
                          "ENDMARKER:"},
      {"1else", "NUMBER:1 NAME:else NEWLINE: ENDMARKER:"},
      // The character after an octal or binary literal is read and put back.
      {"0o17\r\n0b1\r\n", "NUMBER:0o17 NEWLINE:\\r\\n NUMBER:0b1 NEWLINE:\\r\\n ENDMARKER:"},
  });
  // The offset is where the expected message points, which is not always the bad character: "1e"
  // reports byte 0 while "1e+" reports byte 2, and "0b102" reports the bad digit at byte 4.
  expect_errors({
      {"x = 1_", "ERROR@5:invalid decimal literal"},
      {"x = 1__0", "ERROR@5:invalid decimal literal"},
      {"1.__", "ERROR@1:invalid decimal literal"},
      {"1e+", "ERROR@2:invalid decimal literal"},
      {"1e", "ERROR@0:invalid decimal literal"},
      {"1_000a", "ERROR@4:invalid decimal literal"},
      {"0x_", "ERROR@2:invalid hexadecimal literal"},
      {"0xfg", "ERROR@2:invalid hexadecimal literal"},
      {"0o8", "ERROR@2:invalid digit '8' in octal literal"},
      {"0o", "ERROR@1:invalid octal literal"},
      {"0b102", "ERROR@4:invalid digit '2' in binary literal"},
      {"0b1z", "ERROR@2:invalid binary literal"},
      {"1.e5j_", "ERROR@4:invalid imaginary literal"},
      {"1.real", "ERROR@1:invalid decimal literal"},
      {"x = 0777", "ERROR@4:leading zeros in decimal integer literals are not permitted; use an "
                   "0o prefix for octal integers"},
      {"0_7", "ERROR@0:leading zeros in decimal integer literals are not permitted; use an 0o "
              "prefix for octal integers"},
  });
}

TEST(Tokenizer, StringsAndPrefixes) {
  // Any mix of case in the r and b prefixes is accepted, and a backslash before a line end, LF or
  // CR LF, keeps a one-quote string going across lines.
  run({
      {"u'a' rb\"b\" Rb'c' bR'd' BR'e' r'f' b''", "STRING:u'a' STRING:rb\"b\" STRING:Rb'c' "
                                                  "STRING:bR'd' STRING:BR'e' STRING:r'f' "
                                                  "STRING:b'' NEWLINE: ENDMARKER:"},
      // "ur" is no prefix: a name followed by a string.
      {"ur'x' ub'y'", "NAME:ur STRING:'x' NAME:ub STRING:'y' NEWLINE: ENDMARKER:"},
      {"'a\\'b' \"\"\"q\"\"q\"\"\"", "STRING:'a\\'b' STRING:\"\"\"q\"\"q\"\"\" NEWLINE: "
                                      "ENDMARKER:"},
      {"'a\\\nb'", "STRING:'a\\\\nb' NEWLINE: ENDMARKER:"},
      {"'a\\\r\nb'", "STRING:'a\\\\r\\nb' NEWLINE: ENDMARKER:"},
      {"'''x\r\ny'''", "STRING:'''x\\r\\ny''' NEWLINE: ENDMARKER:"},
  });
  EXPECT_EQ(outcome("\"abc"), "ERROR@0:unterminated string literal (detected at line 1)");
  EXPECT_EQ(outcome("x = 'a\nb'"), "ERROR@4:unterminated string literal (detected at line 1)");
  EXPECT_EQ(outcome("x = 'a\rb'"), "ERROR@4:unterminated string literal (detected at line 1)");
  EXPECT_EQ(outcome("x = \"\"\"abc\n\n"),
            "ERROR@4:unterminated triple-quoted string literal (detected at line 2)");
  EXPECT_EQ(outcome("x = '''a\r\rb"),
            "ERROR@4:unterminated triple-quoted string literal (detected at line 3)");
}

TEST(Tokenizer, FStrings) {
  // An f-string becomes FSTRING_START, FSTRING_MIDDLE pieces and FSTRING_END, with each
  // replacement field tokenized as ordinary code between LBRACE and RBRACE. A doubled brace in
  // literal text yields one brace and ends the middle piece, so "a{{b}}c" gives "a{", "b}" and
  // "c". A format spec after a field's ':' becomes a middle piece, empty if nothing follows.
  run({
      {"f\"a{x!r:>{w}} {y=}\"",
       "FSTRING_START:f\" FSTRING_MIDDLE:a LBRACE:{ NAME:x EXCLAMATION:! NAME:r COLON:: "
       "FSTRING_MIDDLE:> LBRACE:{ NAME:w RBRACE:} FSTRING_MIDDLE: RBRACE:} FSTRING_MIDDLE:  "
       "LBRACE:{ NAME:y EQUAL:= RBRACE:} FSTRING_END:\" NEWLINE: ENDMARKER:"},
      {"f''", "FSTRING_START:f' FSTRING_END:' NEWLINE: ENDMARKER:"},
      {"f'a{{b}}c'", "FSTRING_START:f' FSTRING_MIDDLE:a{ FSTRING_MIDDLE:b} FSTRING_MIDDLE:c "
                     "FSTRING_END:' NEWLINE: ENDMARKER:"},
      // The same quotes nest (PEP 701).
      {"f\"{f\"{x}\"}\"", "FSTRING_START:f\" LBRACE:{ FSTRING_START:f\" LBRACE:{ NAME:x "
                          "RBRACE:} FSTRING_END:\" RBRACE:} FSTRING_END:\" NEWLINE: ENDMARKER:"},
      // Brackets inside a field: the ':' of a slice or dict is no format spec.
      {"f'{a[1:2]}{ {1:2} }'", "FSTRING_START:f' LBRACE:{ NAME:a LSQB:[ NUMBER:1 COLON:: "
                               "NUMBER:2 RSQB:] RBRACE:} LBRACE:{ LBRACE:{ NUMBER:1 COLON:: "
                               "NUMBER:2 RBRACE:} RBRACE:} FSTRING_END:' NEWLINE: ENDMARKER:"},
      {"f'{x:}'", "FSTRING_START:f' LBRACE:{ NAME:x COLON:: FSTRING_MIDDLE: RBRACE:} "
                  "FSTRING_END:' NEWLINE: ENDMARKER:"},
      {"f'{x:=5}'", "FSTRING_START:f' LBRACE:{ NAME:x COLON:: FSTRING_MIDDLE:=5 RBRACE:} "
                    "FSTRING_END:' NEWLINE: ENDMARKER:"},
      // In a format spec "{{" opens two fields, so the quote is a missing '}'.
      {"f'{x:{{}'", "FSTRING_START:f' LBRACE:{ NAME:x COLON:: FSTRING_MIDDLE: LBRACE:{ "
                    "LBRACE:{ RBRACE:} ERROR@8:f-string: expecting '}'"},
      {"rf'\\{x}\\N{y}'", "FSTRING_START:rf' FSTRING_MIDDLE:\\ LBRACE:{ NAME:x RBRACE:} "
                          "FSTRING_MIDDLE:\\N LBRACE:{ NAME:y RBRACE:} FSTRING_END:' NEWLINE: "
                          "ENDMARKER:"},
      {"f'\\N{DASH} {x}'", "FSTRING_START:f' FSTRING_MIDDLE:\\N{DASH} FSTRING_MIDDLE:  "
                           "LBRACE:{ NAME:x RBRACE:} FSTRING_END:' NEWLINE: ENDMARKER:"},
      {"F\"\"\"a\n{\nx # c\n}\"\"\"", "FSTRING_START:F\"\"\" FSTRING_MIDDLE:a\\n LBRACE:{ "
                                      "NAME:x RBRACE:} FSTRING_END:\"\"\" NEWLINE: ENDMARKER:"},
      // Back in a format spec after a nested field, "{{" opens fields again and
      // a line end still ends the format spec (CPython 3.12 keeps its format-spec flag).
      {"f'{x:{y}{{z}}}'", "FSTRING_START:f' LBRACE:{ NAME:x COLON:: LBRACE:{ NAME:y RBRACE:} "
                          "FSTRING_MIDDLE: LBRACE:{ LBRACE:{ NAME:z RBRACE:} RBRACE:} "
                          "FSTRING_MIDDLE: RBRACE:} FSTRING_END:' NEWLINE: ENDMARKER:"},
      {"f'{x:{y}a\n}'", "FSTRING_START:f' LBRACE:{ NAME:x COLON:: LBRACE:{ NAME:y RBRACE:} "
                         "FSTRING_MIDDLE:a RBRACE:} FSTRING_END:' NEWLINE: ENDMARKER:"},
      // A line end ends the format spec of a one-quote f-string.
      {"f'{x:a\n}'", "FSTRING_START:f' LBRACE:{ NAME:x COLON:: FSTRING_MIDDLE:a RBRACE:} "
                     "FSTRING_END:' NEWLINE: ENDMARKER:"},
      {"f'''{x}'''''", "FSTRING_START:f''' LBRACE:{ NAME:x RBRACE:} FSTRING_END:''' STRING:'' "
                       "NEWLINE: ENDMARKER:"},
  });
  // A '#' inside a field runs to the line end and takes the closing brace with it, so that row
  // reports the '{' at byte 2 as never closed. A lone '}' in literal text is refused even after a
  // doubled "{{", and a closing bracket must match the field's own opening one.
  expect_errors({
      {"f\"abc", "ERROR@0:unterminated f-string literal (detected at line 1)"},
      {"x = f'''a\nb", "ERROR@4:unterminated triple-quoted f-string literal (detected at line 2)"},
      {"f\"{x\"", "ERROR@4:f-string: expecting '}'"},
      {"f\"{x # }\"", "ERROR@2:'{' was never closed"},
      {"f\"{{}\"", "ERROR@4:f-string: single '}' is not allowed"},
      {"f\"}\"", "ERROR@2:f-string: single '}' is not allowed"},
      {"f\"{)}\"", "ERROR@3:f-string: unmatched ')'"},
      {"f\"{(]}\"", "ERROR@4:closing parenthesis ']' does not match opening parenthesis '('"},
      {"f\"{x:{y:{z:{w}}}}\"", "ERROR@10:f-string: expressions nested too deeply"},
      {"f\"{\\n}\"", "ERROR@4:unexpected character after line continuation character"},
  });
}

TEST(Tokenizer, Offsets) {
  // Byte offsets into the original text, CR LF and multi-byte characters included.
  std::string src = "é = 'ü'\r\nif x:\r\n  y  # c\r\n";
  Tokenizer t(src);
  std::vector<Token> toks;
  Token tok;
  while (t.next(tok) && tok.type != TokenType::EndMarker) toks.push_back(tok);
  // The twelve tokens are NAME, EQUAL, STRING, NEWLINE, NAME, NAME, COLON, NEWLINE, INDENT, NAME,
  // NEWLINE and DEDENT. The two-byte letters make 'ü' run from byte 5 to 9, and the three CR LF
  // pairs bring the text to 28 bytes.
  ASSERT_EQ(toks.size(), 12u);
  auto range = [&](std::size_t k) { return std::make_pair(toks[k].start, toks[k].end); };
  EXPECT_EQ(range(0), std::make_pair(0u, 2u));    // é
  EXPECT_EQ(range(2), std::make_pair(5u, 9u));    // 'ü'
  EXPECT_EQ(range(3), std::make_pair(9u, 11u));   // CR LF
  EXPECT_EQ(range(8), std::make_pair(18u, 20u));  // indent
  EXPECT_EQ(range(10), std::make_pair(23u, 28u));  // newline starts at the comment
  EXPECT_EQ(toks[11].type, TokenType::Dedent);
  EXPECT_EQ(range(11), std::make_pair(28u, 28u));
  // tok still holds the EndMarker that ended the loop; like the empty DEDENT before it, it sits at
  // byte 28, the end of the text.
  EXPECT_EQ(tok.start, src.size());
}

TEST(Tokenizer, LayoutErrors) {
  // Tab and space mismatches are reported at the start of the offending line, for example byte 9
  // for the eight-space line after "\ta". Unclosed brackets point at their opening bracket.
  // Invalid characters are reported at their first byte, which is byte 2 for "ü€" because ü takes
  // two bytes.
  expect_errors({
      {"if x:\n    a\n  b\n", "ERROR@15:unindent does not match any outer indentation level"},
      {"if x:\n\ta\n        b\n", "ERROR@9:inconsistent use of tabs and spaces in indentation"},
      {"if x:\n        a\n\tb\n", "ERROR@16:inconsistent use of tabs and spaces in indentation"},
      {"if x:\n  \t y\n   \t z\n",
       "ERROR@12:inconsistent use of tabs and spaces in indentation"},
      {"x = 1 \\ 2\n", "ERROR@7:unexpected character after line continuation character"},
      {"x = \\\n", "ERROR@5:unexpected EOF while parsing"},
      {"x = \\", "ERROR@5:unexpected EOF while parsing"},
      {"(1 + \\\n", "ERROR@0:'(' was never closed"},
      {"foo(1,\n[2,\n", "ERROR@7:'[' was never closed"},
      {"(]", "ERROR@1:closing parenthesis ']' does not match opening parenthesis '('"},
      {"(\n]", "ERROR@2:closing parenthesis ']' does not match opening parenthesis '(' on line 1"},
      {")", "ERROR@0:unmatched ')'"},
      {"a€", "ERROR@1:invalid character '€' (U+20AC)"},
      {"ü€ = 1", "ERROR@2:invalid character '€' (U+20AC)"},
      {"·a", "ERROR@0:invalid character '·' (U+00B7)"},
      {"a\xc2\xa0" "b", "ERROR@1:invalid non-printable character U+00A0"},
      {"\xef\xbb\xbfx", "ERROR@0:invalid non-printable character U+FEFF"},
      {"x = 1\n\x7f", "ERROR@6:invalid non-printable character U+007F"},
      {"x\v", "ERROR@1:invalid non-printable character U+000B"},
  });
}

TEST(Tokenizer, Limits) {
  std::string deep = "if 1:\n";
  for (int k = 1; k <= 100; ++k) deep += std::string(k, ' ') + "if 1:\n";
  EXPECT_EQ(outcome(deep), "ERROR@5550:too many levels of indentation");
  std::string ok_deep = "if 1:\n";
  for (int k = 1; k <= 98; ++k) ok_deep += std::string(k, ' ') + "if 1:\n";
  ok_deep += std::string(99, ' ') + "pass\n";
  // 98 nested blocks with a 99-space body are accepted, so the limit falls between 99 and 100
  // levels.
  EXPECT_EQ(outcome(ok_deep), "ok");

  // 200 nested brackets are accepted, and a 201st opening bracket is refused at its own offset,
  // byte 200.
  EXPECT_EQ(outcome(std::string(200, '[') + std::string(200, ']')), "ok");
  EXPECT_EQ(outcome(std::string(201, '(')), "ERROR@200:too many nested parentheses");

  // The explicit length keeps the null byte inside the string; byte 11 is the byte right after the
  // second line's opening quote.
  EXPECT_EQ(outcome(std::string("x = 1\ny = '\0'\n", 14)),
            "ERROR@11:source code cannot contain null bytes");
  // Invalid UTF-8 is reported with the expected message at the first byte that cannot be decoded.
  // A truncated sequence names both of its bytes as a position range.
  EXPECT_EQ(outcome("x = '\xff'"),
            "ERROR@5:(unicode error) 'utf-8' codec can't decode byte 0xff in position 5: "
            "invalid start byte");
  EXPECT_EQ(outcome("a\xe2\x82" "b"),
            "ERROR@1:(unicode error) 'utf-8' codec can't decode bytes in position 1-2: invalid "
            "continuation byte");
  EXPECT_EQ(outcome("'\xed\xa0\x80'"),  // an encoded surrogate is no UTF-8
            "ERROR@1:(unicode error) 'utf-8' codec can't decode byte 0xed in position 1: "
            "invalid continuation byte");

  // 150 f-strings deep is too many; each nests inside the previous one's field.
  std::string nested;
  for (int k = 0; k < 150; ++k) nested += "f'{";
  // Each "f'{" is three bytes, so group k starts at byte 3k and byte 448 is the opening quote of
  // the 150th group. Only the first 30 characters are compared, so the rest of the message is not
  // fixed here.
  EXPECT_EQ(outcome(nested).substr(0, 30), "ERROR@448:too many nested f-st");
}

TEST(Tokenizer, StaysStoppedAndNeverRunsAway) {
  Tokenizer t("x = (");
  Token tok;
  int ok = 0;
  while (t.next(tok)) ++ok;
  // "x = (" yields NAME, EQUAL and LPAR, then fails at the end of the text because the bracket is
  // still open.
  EXPECT_EQ(ok, 3);
  // After an error, next() keeps returning false, and the message and bracket depth stay as they
  // were when it stopped.
  EXPECT_FALSE(t.next(tok));
  EXPECT_EQ(t.error_message(), "'(' was never closed");
  EXPECT_EQ(t.bracket_depth(), 1);

  EXPECT_EQ(t.error_kind(), TokenizerErrorKind::Status);

  // Errors CPython raises from its tokenizer, versus status codes its parser
  // reports: only the former replace a generic syntax error found earlier.
  struct KindCase {
    const char* source;
    TokenizerErrorKind kind;
    int fstring_depth;
  };
  // An unterminated string and a field nested too deeply are Syntax errors. A bad continuation
  // character and both indentation errors are Status errors, and clean input reports None.
  // fstring_depth is still 1 after the nesting error and 0 in every other row.
  const KindCase kinds[] = {
      {"x = 'abc", TokenizerErrorKind::Syntax, 0},
      {"f'{x:{y:{z:{w}}}}'", TokenizerErrorKind::Syntax, 1},
      {"x = \\ y", TokenizerErrorKind::Status, 0},
      {"if x:\n  a\n b\n", TokenizerErrorKind::Status, 0},
      {"if x:\n\ta\n        b\n", TokenizerErrorKind::Status, 0},
      {"x = 1", TokenizerErrorKind::None, 0},
  };
  for (const KindCase& k : kinds) {
    Tokenizer kt(k.source);
    while (kt.next(tok) && tok.type != TokenType::EndMarker) {
    }
    EXPECT_EQ(kt.error_kind(), k.kind) << escape(k.source);
    EXPECT_EQ(kt.fstring_depth(), k.fstring_depth) << escape(k.source);
  }

  Tokenizer done("x");
  // Past the end, next() keeps returning true with EndMarker: the five calls give NAME, NEWLINE
  // and three ENDMARKERs.
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(done.next(tok));
  EXPECT_EQ(tok.type, TokenType::EndMarker);

  // Random bytes drawn from a syntax-heavy alphabet: every run must end.
  const std::string alphabet = "fFrRbBuU'\"{}()[]:!=\\#\n\r\t \f.0123456789eEjJxXoO_+-*/<>@a\xc3\xa9";
  // A fixed seed gives the same 20000 inputs on every run, so a failure can be reproduced. Each
  // input has between 0 and 39 bytes.
  std::mt19937 rng(12345);
  for (int run = 0; run < 20000; ++run) {
    std::string src;
    int n = int(rng() % 40);
    for (int k = 0; k < n; ++k) src += alphabet[rng() % alphabet.size()];
    Tokenizer fuzz(src);
    int count = 0;
    while (fuzz.next(tok) && tok.type != TokenType::EndMarker) {
      // Every token's range must lie inside the text, and the count limit of 1000 tokens from at
      // most 39 bytes catches a loop that never reaches the end.
      ASSERT_LE(tok.start, tok.end);
      ASSERT_LE(tok.end, src.size());
      ASSERT_LT(++count, 1000) << escape(src);
    }
  }
}

}  // namespace
}  // namespace pyparse

namespace pyparse {
namespace {

// Keywords come out as their own codes, soft keywords as marked names, and
// equal names with equal hashes, whatever their neighbours.
TEST(Tokenizer, KeywordsAndNamesAsTheParserTakesThem) {
  // The tokens are if, match, case, type, _, None, lambdax, x, :, x, ., x, NEWLINE and ENDMARKER.
  // That puts the three x names at indices 7, 9 and 11 and lambdax at 6, which shows that a
  // keyword prefix does not make a keyword.
  const std::string source = "if match case type _ None lambdax x: x.x\n";
  Tokenizer t(source);
  detail::TokenArray toks;
  ASSERT_TRUE(t.tokenize_all(toks));
  std::vector<std::pair<int, int>> kinds;
  // soft is zero for ordinary names; for match, case, type and _ it holds the matching kSoft code
  // while the kind stays kName.
  for (const auto& tok : toks) kinds.emplace_back(tok.kind, tok.soft);
  const std::vector<std::pair<int, int>> expected = {
      {detail::kIf, 0},    {detail::kName, detail::kSoftMatch}, {detail::kName, detail::kSoftCase},
      {detail::kName, detail::kSoftType}, {detail::kName, detail::kSoftUnderscore},
      {detail::kNone, 0},  {detail::kName, 0}, {detail::kName, 0}, {detail::kColon, 0},
      {detail::kName, 0},  {detail::kDot, 0}, {detail::kName, 0}, {detail::kNewline, 0},
      {detail::kEnd, 0}};
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(toks[7].hash, toks[9].hash);
  EXPECT_EQ(toks[9].hash, toks[11].hash);  // the last one ends near the end of the text
  EXPECT_NE(toks[6].hash, toks[7].hash);
  // The stored hash must equal a direct name_hash call on the same one-byte text.
  EXPECT_EQ(toks[7].hash, detail::name_hash("x", 1, 0, 1));
}

// The array keeps its tokens as it grows from the C library's memory into a
// mapping of its own and on through larger mappings, and after a release it
// starts again.
TEST(Tokenizer, TokenArrayKeepsItsTokensAsItGrows) {
  detail::TokenArray toks;
  for (int round = 0; round < 2; ++round) {
    constexpr std::uint32_t kCount = 200000;  // about 3 MiB
    for (std::uint32_t i = 0; i < kCount; i += 2) {
      // Each pass appends two tokens, one by push_back and one written through the pointer from
      // tail, which commit is then given just past. Both ways of appending are therefore used
      // across every growth step.
      toks.push_back(detail::Tok{i, i + 1, i * 7, detail::kName, 0});
      detail::Tok* room = toks.tail(1);
      *room = detail::Tok{i + 1, i + 2, 0, detail::kComma, 0};
      toks.commit(room + 1);
    }
    ASSERT_EQ(toks.size(), kCount);
    EXPECT_GE(toks.capacity(), kCount);
    // Reading every token back checks that earlier tokens were carried over each time the storage
    // grew.
    for (std::uint32_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(toks[i].start, i);
      ASSERT_EQ(toks[i].kind, i % 2 ? detail::kComma : detail::kName);
    }
    // After clear, reserve and release, the capacity reads zero, and the second round repeats the
    // whole growth from the start.
    toks.clear();
    toks.reserve(kCount * 2);  // from a mapping to a larger one, empty
    EXPECT_TRUE(toks.empty());
    toks.release();
    EXPECT_EQ(toks.capacity(), 0u);
  }
}

}  // namespace
}  // namespace pyparse
