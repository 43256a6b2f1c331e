/*
 * Checks the literal decoders against expected values: string and bytes tokens through
 * decode_string_token, f-string middle text, the source text kept for an f-string `=` debug
 * specifier, number tokens into a ConstantValue, and identifier normalization. Each decoder
 * reports through a bool and out-parameters. The helpers here fold a failure into an
 * "ERROR@offset:message" string, so a decoded value and an error compare in a single EXPECT_EQ.
 * Number decoding takes an Arena, which the Numbers test keeps alive across all its calls.
 */
#include "pyparse/literals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

// Expected values and messages come from CPython 3.12 (ast.parse).

namespace pyparse {
namespace {

// One string-token case: the token as written in source, prefix and quotes included, and the bytes
// it must decode to.
struct StrCase {
  const char* token;
  std::string value;  // extended UTF-8 / raw bytes
};

// Decodes one token and returns its value, or "ERROR@<offset>:<message>" on failure. The prefix
// flags are copied out only on success, so a failed call leaves the caller's prefix as it was.
std::string decode(std::string_view token, StringPrefix* prefix = nullptr) {
  StringPrefix p;
  std::string value;
  LiteralError error;
  // The 7 is passed as the token's position and comes back unchanged as error.offset on every
  // failure, which is why each expected error in the Errors test starts with "ERROR@7"; positions
  // inside the token appear only in the message.
  if (!decode_string_token(token, 7, p, value, error))
    return "ERROR@" + std::to_string(error.offset) + ":" + error.message;
  // A whole fresh StringPrefix is copied, so no flag from an earlier call survives into the next
  // one.
  if (prefix) *prefix = p;
  return value;
}

TEST(Literals, StringEscapes) {
  const StrCase cases[] = {
      {"'plain'", "plain"},
      {"''", ""},
      {"''''''", ""},
      {"\"\"\"a\"b\"\"c\"\"\"", "a\"b\"\"c"},
      {R"('\\ \' \" \a\b\f\n\r\t\v')", "\\ ' \" \a\b\f\n\r\t\v"},
      {R"('\x41\101\0\7')", std::string("AA\0\7", 4)},
      {R"('\777')", "\xc7\xbf"},  // octal above 0o377 is a code point (with a warning)
      {R"('\u00e9\u00E9\U0001F600')", "\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80"},
      // Lone surrogates survive, as three-byte sequences; pairs stay two.
      {R"('\ud800\udc00')", "\xed\xa0\x80\xed\xb0\x80"},
      // Unknown escapes and a backslash before a non-ASCII character stay as written.
      {R"('\q\é\\')", "\\q\\\xc3\xa9\\"},
      {"'a\\\nb'", "ab"},
      {"'a\\\r\nb'", "ab"},
      {"'''a\r\nb\rc\\\rd'''", "a\nb\ncd"},
      {"r'a\\'b\\\r\nc'", "a\\'b\\\nc"},
      {R"(R'\x\N')", "\\x\\N"},
      {"u'\xc3\xa9'", "\xc3\xa9"},
  };
  for (const StrCase& c : cases) EXPECT_EQ(decode(c.token), c.value) << c.token;

  // One prefix object serves both calls; because the helper copies a fresh StringPrefix each time,
  // the Rb check also shows that the unicode flag set by U is gone.
  StringPrefix p;
  decode("U'x'", &p);
  EXPECT_TRUE(p.unicode);
  EXPECT_FALSE(p.bytes);
  decode("Rb'x'", &p);
  EXPECT_TRUE(p.bytes && p.raw && !p.unicode);
  // string_prefix reads only the prefix letters up to the quote; as with U and Rb above, the case
  // of a letter does not matter.
  EXPECT_TRUE(string_prefix("Rf'").format && string_prefix("Rf'").raw);
}

TEST(Literals, NamedEscapes) {
  const StrCase cases[] = {
      {R"('\N{EM DASH}\N{em dash}')", "\xe2\x80\x94\xe2\x80\x94"},
      // Aliases of every kind: correction, control, abbreviation, alternate.
      {R"('\N{LATIN CAPITAL LETTER GHA}\N{LINE FEED}\N{lf}\N{NBSP}\N{BYTE ORDER MARK}')",
       "\xc6\xa2\n\n\xc2\xa0\xef\xbb\xbf"},
      {R"('\N{CJK UNIFIED IDEOGRAPH-4E00}\N{CJK UNIFIED IDEOGRAPH-04E00}')",
       "\xe4\xb8\x80\xe4\xb8\x80"},
      {R"('\N{HANGUL SYLLABLE GA}\N{KHITAN SMALL SCRIPT CHARACTER-18b00}')",
       "\xea\xb0\x80\xf0\x98\xac\x80"},
  };
  for (const StrCase& c : cases) EXPECT_EQ(decode(c.token), c.value) << c.token;

  // Python spells these algorithmic names case-sensitively and has no Tangut names.
  for (const char* bad : {R"('\N{cjk unified ideograph-4e00}')",
                          R"('\N{CJK UNIFIED IDEOGRAPH-4e00}')", R"('\N{Hangul Syllable GA}')",
                          R"('\N{TANGUT IDEOGRAPH-17000}')", R"('\N{CJK UNIFIED IDEOGRAPH-A000}')"}) {
    // Only the message text is checked here; the positions reported for an unknown name are
    // covered in the Errors test.
    EXPECT_NE(decode(bad).find("unknown Unicode character name"), std::string::npos) << bad;
  }
}

TEST(Literals, Errors) {
  const char* prefix = "ERROR@7:(unicode error) 'unicodeescape' codec can't decode bytes in position ";
  const StrCase cases[] = {
      {R"("\x4")", "0-2: truncated \\xXX escape"},
      {R"("a\u12")", "1-4: truncated \\uXXXX escape"},
      {R"("\x4g")", "0-2: truncated \\xXX escape"},
      {R"("\U00110000")", "0-9: illegal Unicode character"},
      {R"("\N{foo}")", "0-6: unknown Unicode character name"},
      {R"("\N")", "0-1: malformed \\N character escape"},
      {R"("\Nx")", "0-1: malformed \\N character escape"},
      {R"("\N{}")", "0-2: malformed \\N character escape"},
      {R"("\N{EM DASH")", "0-9: malformed \\N character escape"},
      // Positions count each non-ASCII character as CPython's "\UXXXXXXXX" rewrite.
      {R"("é\x4")", "10-12: truncated \\xXX escape"},
      {R"("\é\N{bad}")", "16-22: unknown Unicode character name"},
      {R"("\xé")", "0-1: truncated \\xXX escape"},
  };
  for (const StrCase& c : cases) EXPECT_EQ(decode(c.token), prefix + c.value) << c.token;

  // Bytes tokens report a bad \x escape in another form, with a single start position: in ab\xzz
  // the backslash sits at position 2.
  EXPECT_EQ(decode(R"(b"ab\xzz")"), "ERROR@7:(value error) invalid \\x escape at position 2");
  EXPECT_EQ(decode(R"(b"\x")"), "ERROR@7:(value error) invalid \\x escape at position 0");
  // Non-ASCII source characters are refused in bytes whether or not the token is raw.
  EXPECT_EQ(decode("b'\xc3\xa9'"), "ERROR@7:bytes can only contain ASCII literal characters");
  EXPECT_EQ(decode("rb'\xc3\xa9'"), "ERROR@7:bytes can only contain ASCII literal characters");
}

TEST(Literals, Bytes) {
  // In bytes, \N{...} is no escape, so it stays as written like any other unknown escape.
  const StrCase cases[] = {
      {R"(b'\x41\x7f\n\q\N{x}')", "A\x7f\n\\q\\N{x}"},
      {R"(b'\777\400')", std::string("\xff\0", 2)},  // octal wraps to one byte
      {"b'''a\r\nb'''", "a\nb"},
      {R"(br'\x41')", "\\x41"},
  };
  for (const StrCase& c : cases) EXPECT_EQ(decode(c.token), c.value) << c.token;
}

TEST(Literals, FStringMiddles) {
  // Wraps decode_fstring_middle with offset 40 and the raw flag. As with decode, the offset passed
  // in is the one an error reports, hence "ERROR@40:".
  auto middle = [](std::string_view text, bool raw) {
    std::string value;
    LiteralError error;
    if (!decode_fstring_middle(text, 40, raw, value, error))
      return "ERROR@" + std::to_string(error.offset) + ":" + error.message;
    return value;
  };
  EXPECT_EQ(middle("a{", false), "a{");
  EXPECT_EQ(middle(R"(\N{EM DASH} \t)", false), "\xe2\x80\x94 \t");
  EXPECT_EQ(middle(R"(\)", false), "\\");  // before "{x}": a plain backslash
  // With raw set, escapes are copied unchanged, even an incomplete \N.
  EXPECT_EQ(middle(R"(\t\N)", true), R"(\t\N)");
  // CRLF in the middle text becomes LF, as it does in string tokens.
  EXPECT_EQ(middle("a\r\nb", false), "a\nb");
  EXPECT_EQ(middle(R"(\x4)", false),
            "ERROR@40:(unicode error) 'unicodeescape' codec can't decode bytes in position 0-2: "
            "truncated \\xXX escape");
}

TEST(Literals, DebugText) {
  // Three f-strings in one buffer. The offsets below are byte positions in src, and each call
  // returns the half-open range [start, end).
  std::string src = "f'{ x = }' f'''{a\r\n+ 1 # c\r\n=}''' f\"{'#'=}\"";
  // Bytes 3 to 7 are the text between { and }, with their spaces kept.
  EXPECT_EQ(fstring_debug_text(src, 3, 8), " x = ");
  // Bytes 16 to 28 run from a to =. Each CRLF becomes LF, and the comment "# c" is dropped while
  // the space before it stays.
  EXPECT_EQ(fstring_debug_text(src, 16, 29), "a\n+ 1 \n=");
  // CPython drops from any '#' to the line end, even inside a string.
  EXPECT_EQ(fstring_debug_text(src, 37, 41), "'");
}

TEST(Literals, Numbers) {
  // Every ConstantValue taken from decode_number_token may refer to this arena, so one arena lives
  // for the whole test.
  Arena arena;
  auto num = [&](std::string_view text) {
    ConstantValue v;
    LiteralError error;
    // Every token here must decode; the lambda checks that before handing back the value.
    EXPECT_TRUE(decode_number_token(text, 0, arena, v, error)) << text;
    return v;
  };
  struct IntCase {
    const char* token;
    int base;
    const char* digits;
  };
  // Integers keep their digits as text, with the base held apart. The prefix, underscores and
  // leading zeros go, hex digits come out in lower case, and a value made only of zeros is kept as
  // a single 0.
  const IntCase ints[] = {
      {"0", 10, "0"},         {"00", 10, "0"},
      {"0_0", 10, "0"},       {"1_000", 10, "1000"},
      {"0xDEAD_beef", 16, "deadbeef"},
      {"0X00ff", 16, "ff"},   {"0o17", 8, "17"},
      {"0b1_0", 2, "10"},     {"123456789012345678901234567890", 10, "123456789012345678901234567890"},
  };
  for (const IntCase& c : ints) {
    ConstantValue v = num(c.token);
    EXPECT_EQ(v.kind, ConstantKind::Int) << c.token;
    EXPECT_EQ(v.int_base, c.base) << c.token;
    EXPECT_EQ(v.text, c.digits) << c.token;
  }

  struct FloatCase {
    const char* token;
    double value;
  };
  // Values are compared exactly, so each token must round to the nearest double. Underflow gives
  // 0.0, and a zero mantissa stays 0.0 even with a huge exponent.
  const FloatCase floats[] = {
      {"1.", 1.0},
      {".5", 0.5},
      {"09.5", 9.5},
      {"00e1", 0.0},
      {"1_0.2_5e-1_0", 10.25e-10},
      {"0.1", 0.1},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"2.4703282292062328e-324", 4.9406564584124654e-324},  // rounds up to the least denormal
      {"123456789012345678901234567890.5e-10", 12345678901234567890.12345678905},
      {"1e-400", 0.0},
      {"0.0000e999", 0.0},
  };
  for (const FloatCase& c : floats) {
    ConstantValue v = num(c.token);
    EXPECT_EQ(v.kind, ConstantKind::Float) << c.token;
    EXPECT_EQ(v.real, c.value) << c.token;
  }
  // Overflow is not an error: num has already checked that decoding succeeded, and the value comes
  // out infinite.
  EXPECT_TRUE(std::isinf(num("1e400").real));
  EXPECT_TRUE(std::isinf(num("1.7976931348623159e308").real));

  // An imaginary literal, upper-case J included, gives a Complex whose real part is 0 and whose
  // imag holds the value with its underscores removed.
  ConstantValue c = num("1_2.5J");
  EXPECT_EQ(c.kind, ConstantKind::Complex);
  EXPECT_EQ(c.real, 0.0);
  EXPECT_EQ(c.imag, 12.5);
  EXPECT_EQ(num("0j").imag, 0.0);
  EXPECT_TRUE(std::isinf(num("1e999j").imag));
}

// normalize_identifier rewrites an identifier to its normalized spelling: compatibility characters
// fold to plain letters, and a base letter followed by a combining mark is composed. It returns
// false for text that cannot be an identifier.
TEST(Literals, Identifiers) {
  std::string out;
  EXPECT_TRUE(normalize_identifier("plain_name", out));
  EXPECT_EQ(out, "plain_name");
  EXPECT_TRUE(normalize_identifier("\xe2\x84\x8c", out));  // BLACK-LETTER CAPITAL H
  EXPECT_EQ(out, "H");
  EXPECT_TRUE(normalize_identifier("\xef\xac\x81x", out));  // the "fi" ligature
  EXPECT_EQ(out, "fix");
  EXPECT_TRUE(normalize_identifier("e\xcc\x81", out));  // e + combining acute composes
  EXPECT_EQ(out, "\xc3\xa9");
  EXPECT_FALSE(normalize_identifier("\xe2\x82\xac", out));  // EURO SIGN is no identifier
}

}  // namespace
}  // namespace pyparse
