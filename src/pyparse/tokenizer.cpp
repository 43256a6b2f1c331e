/*
 * Turns Python source text into tokens, each a kind code plus a start and end byte offset into the
 * unmodified text. A State object holds everything the scan needs: the cursor, the indentation
 * stacks, the bracket stack, and a stack of modes with one entry per open f-string. step() sends
 * each call to normal_mode() for code or to fstring_mode() for f-string literal text, and each
 * successful call writes one token to the current sink. tokenize_all() points the sink at the
 * caller's array and loops, letting fast_lane() take runs of plain names and operators between
 * steps. next() instead clears a one-token buffer, takes one step and converts that token to the
 * public Token. The constructor checks size, NUL bytes and UTF-8 first; any failure records a
 * message and offset, and no tokens follow it.
 */
#include "pyparse/tokenizer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pyparse/token_codes.h"
#include "pyparse/unicode.h"

// The state machine mirrors CPython 3.12's tokenizer closely, because the
// grammar's acceptance (and the error reported first) depends on its exact
// choices: where f-string format specs begin and end, which number tails are
// errors, when a stray quote means a missing '}'. CPython reads a copy of the
// text with CR LF and CR turned into LF; here the text is read in place and
// nextc() performs that translation, so offsets stay those of the original.

namespace pyparse {

namespace {

// A tab moves the column up to the next multiple of this value; for example, a tab read at column
// 3 gives column 8.
constexpr int kTabSize = 8;
// Capacity of indstack and altindstack, so it bounds how deeply blocks can nest.
constexpr int kMaxIndent = 100;
// Capacity of parenstack and parenpos; opening one more bracket than this is reported as an error.
constexpr int kMaxLevel = 200;
// Size of the mode stack, counting the outermost plain-code entry, so at most one fewer f-string
// can be open at once.
constexpr int kMaxFStringLevel = 150;
// Replacement fields may nest inside format specs only this many deep; the check in fstring_mode()
// fails when expr_start_depth reaches it.
constexpr int kMaxExprNesting = 3;
// Value nextc() returns past the end; has() and the digit tests treat it as a member of no class.
constexpr int kEOF = -1;

// Byte classes. kAsciiIdChar marks the identifier bytes below 128, so that
// the common all-ASCII name is scanned without tracking non-ASCII bytes;
// kPrefix marks the letters a string prefix is made of.
enum : std::uint16_t {
  // kIdStart and kIdChar include every byte from 128 up, so every byte of a UTF-8 name is scanned
  // as a name byte and verify_identifier() judges the decoded code points afterwards.
  kIdStart = 1, kIdChar = 2, kDigit = 4, kHex = 8, kAsciiIdChar = 16, kPrefix = 32, kLineEnd = 64,
  kBlank = 128, kAsciiIdStart = 256,
};

struct CharTable {
  std::uint16_t bits[256] = {};
  // Runs at compile time, because kChars below is constexpr, so every class test is one table
  // lookup with no setup at run time.
  constexpr CharTable() {
    for (int c = 0; c < 256; ++c) {
      std::uint16_t b = 0;
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      if (alpha || c == '_' || c >= 128) b |= kIdStart | kIdChar;
      if (alpha || c == '_' || digit) b |= kAsciiIdChar;
      if (alpha || c == '_') b |= kAsciiIdStart;
      if (c == ' ' || c == '\t' || c == '\f') b |= kBlank;
      if (digit) b |= kIdChar | kDigit | kHex;
      if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) b |= kHex;
      switch (c) {
        case 'b': case 'B': case 'r': case 'R': case 'u': case 'U': case 'f': case 'F':
          b |= kPrefix;
          break;
        case '\n': case '\r':
          b |= kLineEnd;
          break;
        default:
          break;
      }
      bits[c] = b;
    }
  }
};
constexpr CharTable kChars;

// Offset of the first byte at or after `from` that is one of a, b, c and d
// (repeat one to look for fewer), or `n` when there is none: 16 bytes at a
// time, for string bodies and comments.
std::size_t find_first_of(const unsigned char* s, std::size_t from, std::size_t n, unsigned char a,
                          unsigned char b, unsigned char c, unsigned char d) {
#if defined(__SSE2__)
  // Each byte to find is copied into all 16 lanes, so one compare per target tests a whole block.
  const __m128i va = _mm_set1_epi8(char(a));
  const __m128i vb = _mm_set1_epi8(char(b));
  const __m128i vc = _mm_set1_epi8(char(c));
  const __m128i vd = _mm_set1_epi8(char(d));
  for (; from + 16 <= n; from += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, vc), _mm_cmpeq_epi8(x, vd)));
    // movemask sets one bit per matching byte, and the lowest set bit gives the first match; a hit
    // in byte 5 of the block returns from + 5.
    if (const int mask = _mm_movemask_epi8(hit)) return from + std::size_t(__builtin_ctz(unsigned(mask)));
  }
#endif
  while (from < n && s[from] != a && s[from] != b && s[from] != c && s[from] != d) ++from;
  return from;
}

// Offset of the first byte at or after `from` that is not a space, or `n`.
std::size_t skip_spaces(const unsigned char* s, std::size_t from, std::size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  for (; from + 16 <= n; from += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from));
    // Flipping the 16-bit mask makes set bits mark the bytes that are not spaces; a block of four
    // spaces then 'x' gives a lowest bit of 4, so the result is from + 4.
    const unsigned other = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, space))) ^ 0xFFFFu;
    if (other) return from + std::size_t(__builtin_ctz(other));
  }
#endif
  while (from < n && s[from] == ' ') ++from;
  return from;
}

// Length of the leading run of bytes that are ASCII and not NUL: a text made
// of nothing else needs neither the NUL nor the UTF-8 check.
std::size_t plain_ascii_prefix(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // ORing x with (x == 0) sets the top bit of any lane that holds a NUL or a byte of 0x80 or
    // above, and the scalar loop below then finds the exact offset.
    if (_mm_movemask_epi8(_mm_or_si128(x, _mm_cmpeq_epi8(x, zero)))) break;
  }
#endif
  while (i < n && s[i] != 0 && s[i] < 0x80) ++i;
  return i;
}

// Testing c >= 0 first keeps kEOF from indexing the table at -1.
inline bool has(int c, std::uint16_t bit) { return c >= 0 && (kChars.bits[c] & bit); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

OpType one_char_op(int c) {
  switch (c) {
    case '(': return OpType::LPar;
    case ')': return OpType::RPar;
    case '[': return OpType::LSqb;
    case ']': return OpType::RSqb;
    case ':': return OpType::Colon;
    case ',': return OpType::Comma;
    case ';': return OpType::Semi;
    case '+': return OpType::Plus;
    case '-': return OpType::Minus;
    case '*': return OpType::Star;
    case '/': return OpType::Slash;
    case '|': return OpType::VBar;
    case '&': return OpType::Amper;
    case '<': return OpType::Less;
    case '>': return OpType::Greater;
    case '=': return OpType::Equal;
    case '.': return OpType::Dot;
    case '%': return OpType::Percent;
    case '{': return OpType::LBrace;
    case '}': return OpType::RBrace;
    case '~': return OpType::Tilde;
    case '^': return OpType::Circumflex;
    case '@': return OpType::At;
    case '!': return OpType::Exclamation;
    default: return OpType::None;
  }
}

OpType two_char_op(int c1, int c2) {
  switch (c1) {
    case '!': return c2 == '=' ? OpType::NotEqual : OpType::None;
    case '%': return c2 == '=' ? OpType::PercentEqual : OpType::None;
    case '&': return c2 == '=' ? OpType::AmperEqual : OpType::None;
    case '*':
      if (c2 == '*') return OpType::DoubleStar;
      return c2 == '=' ? OpType::StarEqual : OpType::None;
    case '+': return c2 == '=' ? OpType::PlusEqual : OpType::None;
    case '-':
      if (c2 == '=') return OpType::MinEqual;
      return c2 == '>' ? OpType::RArrow : OpType::None;
    case '/':
      if (c2 == '/') return OpType::DoubleSlash;
      return c2 == '=' ? OpType::SlashEqual : OpType::None;
    case ':': return c2 == '=' ? OpType::ColonEqual : OpType::None;
    case '<':
      if (c2 == '<') return OpType::LeftShift;
      if (c2 == '=') return OpType::LessEqual;
      return c2 == '>' ? OpType::NotEqual : OpType::None;  // "<>": the parser rejects it
    case '=': return c2 == '=' ? OpType::EqEqual : OpType::None;
    case '>':
      if (c2 == '=') return OpType::GreaterEqual;
      return c2 == '>' ? OpType::RightShift : OpType::None;
    case '@': return c2 == '=' ? OpType::AtEqual : OpType::None;
    case '^': return c2 == '=' ? OpType::CircumflexEqual : OpType::None;
    case '|': return c2 == '=' ? OpType::VBarEqual : OpType::None;
    default: return OpType::None;
  }
}

// The only three-character operators are the four below, each made by adding '=' to a
// two-character one; "..." is matched separately by its callers.
OpType three_char_op(OpType two, int c3) {
  if (c3 == '=') {
    switch (two) {
      case OpType::DoubleStar: return OpType::DoubleStarEqual;
      case OpType::DoubleSlash: return OpType::DoubleSlashEqual;
      case OpType::LeftShift: return OpType::LeftShiftEqual;
      case OpType::RightShift: return OpType::RightShiftEqual;
      default: break;
    }
  }
  return OpType::None;
}

// One entry of the mode stack: the outermost entry is plain code; each open
// f-string pushes one, which alternates between literal text (`fstring`) and
// the expressions of its replacement fields.
struct Mode {
  // True while the entry reads literal text; normal_mode() clears it when a replacement field
  // opens and sets it again at ':' or at the field's closing '}'.
  bool fstring = false;
  // Set when the prefix holds 'r' or 'R'; it turns off the \N{...} handling in fstring_mode().
  bool raw = false;
  bool in_format_spec = false;
  // Quote character of the f-string and its count, 1 or 3; the f-string ends only at that many of
  // that quote in a row.
  char quote = 0;
  std::uint8_t quote_size = 0;
  int curly_depth = 0;        // brackets open inside this f-string's expressions
  int expr_start_depth = -1;  // curly_depth where the innermost field started
  std::uint32_t start = 0;    // offset of the FStringStart token
};

// The printf attribute lets the compiler check the arguments against the format; vsnprintf cuts
// longer results to 255 bytes.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

// All tokenizer state sits behind one pointer, so the public class only holds state_.
struct Tokenizer::State {
  std::string_view source;
  const unsigned char* s = nullptr;
  std::size_t len = 0;
  std::size_t i = 0;  // cursor; len + 1 once the implicit final newline is read
  // Set when the text is non-empty and does not end in a line end; nextc() then returns one extra
  // '\n' at offset len, so the last line still gets a NEWLINE.
  bool implicit_newline = false;

  // True when the next read starts a line, so normal_mode() measures indentation before any token.
  bool atbol = true;
  // Indentation tokens still owed: positive counts INDENT tokens and negative counts DEDENT
  // tokens, emitted one per step.
  int pendin = 0;
  int indent = 0;
  // Column of each open block, with tabs counted at kTabSize; indstack[0] stays 0 for the top
  // level.
  int indstack[kMaxIndent] = {};
  // The same columns with a tab counted as 1. A line must compare the same way under both counts,
  // otherwise its mix of tabs and spaces is reported as inconsistent.
  int altindstack[kMaxIndent] = {};

  int level = 0;
  // Opening bracket character and its offset for each open bracket, used for mismatch and "never
  // closed" messages.
  char parenstack[kMaxLevel] = {};
  std::uint32_t parenpos[kMaxLevel] = {};

  int mode_index = 0;
  Mode modes[kMaxFStringLevel];

  bool failed = false;
  // Separates the "status" errors (indentation, line continuation, unclosed bracket at EOF) from
  // other syntax errors for error_kind().
  bool status_error = false;
  bool finished = false;
  std::string error;
  std::uint32_t error_offset = 0;

  std::uint32_t tok_start = 0;
  // Offset where the current line began; an INDENT token spans from here to the line's first
  // token.
  std::uint32_t line_begin = 0;
  bool blankline = false;

  // Where tokens go: the caller's array while tokenize_all() runs, else the
  // one-token buffer that next() reads.
  detail::TokenArray* sink = nullptr;
  detail::TokenArray step_buffer;

  // ------------------------------------------------------------ reading

  int nextc() {
    // A CR LF pair is read as one '\n' and advances the cursor by two; a lone CR is read as '\n'
    // and advances by one. In "a\r\nb" with i at 1, the call returns '\n' and leaves i at 3.
    if (i < len) {
      unsigned char b = s[i];
      if (b != '\r') {
        ++i;
        return b;
      }
      i += (i + 1 < len && s[i + 1] == '\n') ? 2 : 1;
      return '\n';
    }
    if (i == len && implicit_newline) {
      i = len + 1;
      return '\n';
    }
    return kEOF;
  }

  // Undoes the nextc() call that returned c, so it must receive exactly that value; backing up
  // kEOF does nothing.
  void backup(int c) {
    if (c == kEOF) return;
    // The implicit final newline has no bytes, so undoing it only moves the cursor from len + 1
    // back to len.
    if (i == len + 1) {
      i = len;
      return;
    }
    // A '\n' that came from CR LF is undone by two bytes, so the pair is read as one line end
    // again.
    if (c == '\n' && s[i - 1] == '\n' && i >= 2 && s[i - 2] == '\r')
      i -= 2;
    else
      --i;
  }

  // Clamps the len + 1 position of the implicit newline to len, so token offsets always lie within
  // the text.
  std::uint32_t pos() const { return std::uint32_t(i > len ? len : i); }

  // Offset of the line end just read by nextc().
  std::uint32_t newline_pos() const {
    if (i > len) return std::uint32_t(len);
    // After "\r\n" at offsets 5 and 6, i is 7 and the result is 5, the CR where the line end
    // starts.
    if (s[i - 1] == '\n' && i >= 2 && s[i - 2] == '\r') return std::uint32_t(i - 2);
    return std::uint32_t(i - 1);
  }

  // Where CPython's caret points for an error raised with the cursor here:
  // the character just before the cursor.
  std::uint32_t before_cursor() const {
    std::uint32_t p = pos();
    if (p == 0) return 0;
    --p;
    while (p > 0 && (s[p] & 0xC0) == 0x80) --p;
    return p;
  }

  // 1-based line of `offset`, counting LF, CR LF and CR as line ends.
  std::uint32_t line_of(std::uint32_t offset) const {
    std::uint32_t line = 1;
    for (std::uint32_t k = 0; k < offset && k < len; ++k) {
      if (s[k] == '\n') ++line;
      else if (s[k] == '\r' && !(k + 1 < len && s[k + 1] == '\n')) ++line;
    }
    return line;
  }
  std::uint32_t last_line() const {
    // When the text ends with a line end, the last byte is used, not the empty position after it,
    // so an error at EOF names the last real line.
    return line_of(std::uint32_t(implicit_newline || len == 0 ? len : len - 1));
  }

  bool fail(std::string message, std::uint32_t offset) {
    failed = true;
    error = std::move(message);
    error_offset = offset;
    // Returns false so callers can write return fail(...) and pass failure up.
    return false;
  }
  bool fail_status(std::string message, std::uint32_t offset) {
    status_error = true;
    return fail(std::move(message), offset);
  }

  void emit(std::uint8_t kind, std::uint32_t start, std::uint32_t end) {
    sink->push_back(detail::Tok{start, end, 0, kind, detail::kNotSoft});
  }
  void emit_op(OpType op, std::uint32_t start, std::uint32_t end) {
    emit(std::uint8_t(detail::kOpBase + std::uint8_t(op)), start, end);
  }
  // A name: keyword code and identifier hash taken while its bytes are at hand.
  detail::Tok name_token(std::uint32_t start, std::uint32_t end) const {
    // A name token starts with hash 0; the hash is filled in below only when the token stays a
    // plain name.
    detail::Tok t{start, end, 0, detail::kName, detail::kNotSoft};
    if (end - start > 8) {  // no keyword is this long
      t.hash = detail::name_hash(source.data(), len, start, end);
      return t;
    }
    // Names of up to 8 bytes are packed into one 64-bit word, and that one word serves both
    // keyword lookup (which also sets t.soft) and the hash of a plain name.
    const std::uint64_t w = detail::name_word(source.data(), len, start, end);
    t.kind = detail::classify_word(end - start, w, t.soft);
    if (t.kind == detail::kName) t.hash = detail::short_name_hash(end - start, w);
    return t;
  }
  void emit_name(std::uint32_t start, std::uint32_t end) { sink->push_back(name_token(start, end)); }
  // Tokens fast_lane() writes before it makes room again.
  static constexpr std::size_t kFastLaneRoom = 512;
  // Dispatch is by the innermost mode, so an f-string's literal text and the code in its fields
  // alternate as the flag changes.
  bool step() { return modes[mode_index].fstring ? fstring_mode() : normal_mode(); }

  // Start of the line holding offset `here` (for error offsets only).
  std::uint32_t line_start_of(std::size_t here) const {
    while (here > 0 && s[here - 1] != '\n' && s[here - 1] != '\r') --here;
    return std::uint32_t(here);
  }

  // Requires level > 0; it reports the innermost open bracket at its own offset.
  bool unclosed_bracket_error() {
    char c = parenstack[level - 1];
    return fail_status(format("'%c' was never closed", c), parenpos[level - 1]);
  }

  // ------------------------------------------------------------ pieces

  bool continuation_line() {
    // Called just after a backslash; only a line end may follow it, and otherwise the error points
    // at the stray character, or at the end of the text on EOF.
    int c = nextc();
    if (c != '\n') {
      std::uint32_t at = c == kEOF ? pos() : std::uint32_t(i - 1);
      return fail_status("unexpected character after line continuation character", at);
    }
    std::uint32_t nl = newline_pos();
    c = nextc();
    // A backslash joined to nothing is an error: on an open bracket if one is pending, else at the
    // line end itself.
    if (c == kEOF) {
      if (level > 0) return unclosed_bracket_error();
      return fail_status("unexpected EOF while parsing", nl);
    }
    // The first character of the joined line is put back for the caller to read.
    backup(c);
    return true;
  }

  // Checks whether the upcoming characters spell test and are then followed by a character that
  // cannot be part of a name, and then backs up everything it read, so the cursor does not move.
  // After "1a" with "nd x" next, it matches 'n' and 'd', sees ' ' and returns true.
  bool lookahead(const char* test) {
    const char* t = test;
    for (;;) {
      int c = nextc();
      bool res = false;
      if (*t == 0) {
        res = !has(c, kIdChar);
      } else if (c == *t) {
        ++t;
        continue;
      }
      backup(c);
      while (t != test) backup(*--t);
      return res;
    }
  }

  // A number directly followed by a letter is an error, except before the
  // keywords that may follow a number in valid code (CPython only warns).
  bool verify_end_of_number(int c, const char* kind) {
    // c is the character already read after the number's digits, and on success it stays read;
    // callers back it up. An 'i' is accepted when followed by 'f', 'n' or 's', covering if, in and
    // is.
    bool r = false;
    if (c == 'a') {
      r = lookahead("nd");
    } else if (c == 'e') {
      r = lookahead("lse");
    } else if (c == 'f') {
      r = lookahead("or");
    } else if (c == 'i') {
      int c2 = nextc();
      r = c2 == 'f' || c2 == 'n' || c2 == 's';
      backup(c2);
    } else if (c == 'o') {
      r = lookahead("r");
    } else if (c == 'n') {
      r = lookahead("ot");
    }
    // Only ASCII name characters are errors here. The caret lands on the character before the
    // letter: for "1abc" the letter is backed up and the error points at the '1'.
    if (!r && c >= 0 && c < 128 && has(c, kIdChar)) {
      backup(c);
      return fail(format("invalid %s literal", kind), before_cursor());
    }
    return true;
  }

  bool decimal_tail(int& c) {
    for (;;) {
      // Reads digits with single underscores between them and leaves c as the first character
      // after them. For "1__2" the second '_' is not a digit, so the error points at the first
      // '_'.
      do {
        c = nextc();
      } while (is_digit(c));
      if (c != '_') break;
      c = nextc();
      if (!is_digit(c)) {
        backup(c);
        return fail("invalid decimal literal", before_cursor());
      }
    }
    return true;
  }

  bool verify_identifier() {
    // Decodes the bytes from tok_start to the cursor; only names containing a non-ASCII byte come
    // here.
    const unsigned char* p = s + tok_start;
    const unsigned char* end = s + pos();
    bool first = true;
    while (p < end) {
      char32_t cp;
      int n = decode_utf8(p, end, cp);
      if (n == 0) {  // cannot happen: the text was validated
        cp = *p;
        n = 1;
      }
      // The first code point must be XID_Start or '_' and every later one XID_Continue; the error
      // offset is the first byte of the code point that fails.
      bool ok = first ? (is_xid_start(cp) || cp == '_') : is_xid_continue(cp);
      if (!ok) {
        std::uint32_t at = std::uint32_t(p - s);
        // A printable offender is quoted in the message as its own bytes; any other is shown only
        // by its label.
        if (is_printable(cp)) {
          std::string msg = "invalid character '";
          msg.append(reinterpret_cast<const char*>(p), std::size_t(n));
          msg += "' (" + code_point_label(cp) + ")";
          return fail(std::move(msg), at);
        }
        return fail("invalid non-printable character " + code_point_label(cp), at);
      }
      first = false;
      p += n;
    }
    return true;
  }

  void fast_lane();
  bool small_base_digits(int& c, int base, const char* kind);
  bool number(int c);
  bool string(int quote);
  bool fstring_start(int quote);
  bool normal_mode();
  bool fstring_mode();
};

// -------------------------------------------------------------- numbers

// The digits of an octal or binary literal, after its "0o" or "0b"; `c` ends
// as the character after them.
bool Tokenizer::State::small_base_digits(int& c, int base, const char* kind) {
  // Accepts the digits '0' up to '0' + base - 1, so base 8 takes 0-7 and base 2 takes 0-1.
  auto in_base = [base](int d) { return d >= '0' && d < '0' + base; };
  c = nextc();
  do {
    // One underscore may come before each run of digits, including right after the prefix, as in
    // "0o_7".
    if (c == '_') c = nextc();
    if (!in_base(c)) {
      // "0o8" fails here as "invalid digit '8' in octal literal"; a non-digit such as in "0b_" or
      // "0b1_ " is reported as an invalid literal at the character before it.
      if (is_digit(c)) return fail(format("invalid digit '%c' in %s literal", c, kind), before_cursor());
      backup(c);
      return fail(format("invalid %s literal", kind), before_cursor());
    }
    do {
      c = nextc();
    } while (in_base(c));
  } while (c == '_');
  // A decimal digit just past the run, as in "0b12", names that digit.
  if (is_digit(c)) return fail(format("invalid digit '%c' in %s literal", c, kind), before_cursor());
  return verify_end_of_number(c, kind);
}

// The goto labels let ".5", "0.5", "00e1" and "1.5e3" share one fraction, exponent and imaginary
// path. c is the first character, already read.
bool Tokenizer::State::number(int c) {
  int e;
  // A number starting with '.' comes from normal_mode(), which has backed up the digit, so the
  // fraction reads it again.
  if (c == '.') {
    c = nextc();
    goto fraction;
  }
  if (c == '0') {
    c = nextc();
    if (c == 'x' || c == 'X') {
      c = nextc();
      do {
        if (c == '_') c = nextc();
        // At least one hex digit must follow "0x" and each underscore, so "0x" and "0x_" fail at
        // the character before the cursor.
        if (!has(c, kHex)) {
          backup(c);
          return fail("invalid hexadecimal literal", before_cursor());
        }
        do {
          c = nextc();
        } while (has(c, kHex));
      } while (c == '_');
      if (!verify_end_of_number(c, "hexadecimal")) return false;
    } else if (c == 'o' || c == 'O') {
      if (!small_base_digits(c, 8, "octal")) return false;
    } else if (c == 'b' || c == 'B') {
      if (!small_base_digits(c, 2, "binary")) return false;
    } else {
      // Reads a run of zeros with single underscores; a nonzero digit after them is only valid
      // when the number turns out to be a float or imaginary, so "007.5" and "007j" pass while
      // "007" fails at the token's start.
      bool nonzero = false;
      // Zeros, possibly an old-style octal; "0" itself is fine.
      for (;;) {
        if (c == '_') {
          c = nextc();
          if (!is_digit(c)) {
            backup(c);
            return fail("invalid decimal literal", before_cursor());
          }
        }
        if (c != '0') break;
        c = nextc();
      }
      if (is_digit(c)) {
        nonzero = true;
        if (!decimal_tail(c)) return false;
      }
      if (c == '.') {
        c = nextc();
        goto fraction;
      } else if (c == 'e' || c == 'E') {
        goto exponent;
      } else if (c == 'j' || c == 'J') {
        goto imaginary;
      } else if (nonzero) {
        backup(c);
        return fail(
            "leading zeros in decimal integer literals are not permitted; use an 0o prefix "
            "for octal integers",
            tok_start);
      }
      if (!verify_end_of_number(c, "decimal")) return false;
    }
  } else {
    if (!decimal_tail(c)) return false;
    if (c == '.') {
      c = nextc();
    fraction:
      if (is_digit(c)) {
        if (!decimal_tail(c)) return false;
      }
    }
    // For "1ex", no digit follows the 'e', so the 'e' is tested as the start of a keyword: "1else"
    // yields the NUMBER "1" with the 'e' left for the next token, and any other letter is an
    // invalid decimal literal.
    if (c == 'e' || c == 'E') {
    exponent:
      e = c;
      c = nextc();
      // A sign must be followed by a digit, so "1e+" and "1e-x" fail.
      if (c == '+' || c == '-') {
        c = nextc();
        if (!is_digit(c)) {
          backup(c);
          return fail("invalid decimal literal", before_cursor());
        }
      } else if (!is_digit(c)) {
        backup(c);
        if (!verify_end_of_number(e, "decimal")) return false;
        backup(e);
        emit(detail::kNumber, tok_start, pos());
        return true;
      }
      if (!decimal_tail(c)) return false;
    }
    if (c == 'j' || c == 'J') {
    imaginary:
      c = nextc();
      if (!verify_end_of_number(c, "imaginary")) return false;
    } else if (!verify_end_of_number(c, "decimal")) {
      return false;
    }
  }
  // The character after the literal was read to find its end, so it is put back before the token
  // is cut.
  backup(c);
  emit(detail::kNumber, tok_start, pos());
  return true;
}

// -------------------------------------------------------------- strings

bool Tokenizer::State::string(int quote) {
  // Counts the opening quotes: '' is a complete empty string (end_quote_size already equals
  // quote_size, so the loop is skipped), and ''' starts a triple-quoted one.
  int quote_size = 1;
  int end_quote_size = 0;
  int c = nextc();
  if (c == quote) {
    c = nextc();
    if (c == quote)
      quote_size = 3;
    else
      end_quote_size = 1;  // empty string
  }
  // The character after the opening quote, or after an empty string's second quote, is put back; a
  // third quote stays read.
  if (c != quote) backup(c);

  // end_quote_size counts closing quotes in a row; every other byte resets it, so in '''a''b'''
  // the two quotes before 'b' do not close the string.
  while (end_quote_size != quote_size) {
    // Skip plain bytes quickly; only quotes, backslashes and (for one-quote
    // strings) line ends need attention.
    std::uint32_t from = i;
    if (quote_size == 3) {
      // Triple-quoted bodies may span lines, so only the quote and the backslash stop the scan;
      // the target is repeated to fill all four slots.
      i = find_first_of(s, i, len, quote, '\\', quote, quote);
    } else {
      i = find_first_of(s, i, len, quote, '\\', '\n', '\r');
    }
    // Bytes skipped in bulk break any run of quotes seen so far.
    if (i != from) end_quote_size = 0;
    c = nextc();
    if (c == kEOF || (quote_size == 1 && c == '\n')) {
      std::uint32_t detected = c == kEOF ? last_line() : line_of(newline_pos());
      // Inside a replacement field, an unfinished string using the enclosing f-string's own quote
      // means that f-string ended before its '}', as in f'{x', so that is the error given.
      if (mode_index > 0) {
        const Mode& m = modes[mode_index];
        if (m.quote == quote && m.quote_size == quote_size)
          return fail("f-string: expecting '}'", tok_start);
      }
      if (quote_size == 3)
        return fail(format("unterminated triple-quoted string literal (detected at line %u)",
                           detected),
                    tok_start);
      return fail(format("unterminated string literal (detected at line %u)", detected),
                  tok_start);
    }
    if (c == quote) {
      ++end_quote_size;
    } else {
      end_quote_size = 0;
      // The escaped character is consumed, so an escaped quote never counts as closing and an
      // escaped line end does not end a one-quote string.
      if (c == '\\') nextc();  // the escaped character, a line end included
    }
  }
  emit(detail::kString, tok_start, pos());
  return true;
}

bool Tokenizer::State::fstring_start(int quote) {
  int quote_size = 1;
  // Two quotes not followed by a third are both put back: in f"" the FStringStart covers f" and
  // the next step reads the second quote as FStringEnd.
  int after = nextc();
  if (after == quote) {
    int after2 = nextc();
    if (after2 == quote) {
      quote_size = 3;
    } else {
      backup(after2);
      backup(after);
    }
  }
  if (after != quote) backup(after);

  // The mode stack is full; no entry is pushed.
  if (mode_index + 1 >= kMaxFStringLevel)
    return fail("too many nested f-strings", before_cursor());
  Mode& m = modes[++mode_index];
  m = Mode();
  m.fstring = true;
  m.quote = char(quote);
  m.quote_size = std::uint8_t(quote_size);
  m.start = tok_start;
  // Scans the prefix bytes of the token, so any 'r' or 'R' among them, as in rf or Fr, marks the
  // f-string raw.
  for (std::uint32_t k = tok_start; k < pos(); ++k) {
    if (s[k] == 'r' || s[k] == 'R') m.raw = true;
  }
  emit(detail::kFStart, tok_start, pos());
  return true;
}

// -------------------------------------------------------------- plain code

bool Tokenizer::State::normal_mode() {
  int c;
  // Shared by the code of a replacement field: bracket counts and the format-spec switch below
  // change the enclosing f-string's entry.
  Mode& m = modes[mode_index];
  const bool in_fstring = mode_index > 0;

nextline:
  blankline = false;
  if (atbol) {
    // col counts tabs to kTabSize and altcol counts them as 1. For "\t  x", col becomes 10 and
    // altcol 3.
    int col = 0, altcol = 0, cont_line_col = 0;
    atbol = false;
    line_begin = pos();
    for (;;) {
      // A run of spaces at once: the usual indentation.
      const std::size_t run = skip_spaces(s, i, len);
      col += int(run - i);
      altcol += int(run - i);
      i = run;
      c = nextc();
      if (c == ' ') {
        ++col;
        ++altcol;
      } else if (c == '\t') {
        // Rounds up to the next tab stop: a tab at column 3 gives 8, and at column 8 gives 16.
        col = (col / kTabSize + 1) * kTabSize;
        ++altcol;  // the alternate tab size is 1
      } else if (c == '\f') {
        // A form feed resets both columns, so only what follows it counts toward the indentation.
        col = altcol = 0;
      } else if (c == '\\') {
        // Only the first backslash-joined piece sets the indentation.
        cont_line_col = cont_line_col ? cont_line_col : col;
        if (!continuation_line()) return false;
      } else {
        break;
      }
    }
    backup(c);
    if (c == '#' || c == '\n') blankline = true;  // no effect on indentation
    // Lines inside brackets never change the indentation, whatever their leading whitespace.
    if (!blankline && level == 0) {
      col = cont_line_col ? cont_line_col : col;
      altcol = cont_line_col ? cont_line_col : altcol;
      std::size_t here = pos();
      // The same column must also match under the tab size of 1; otherwise the line only lines up
      // for one tab width.
      if (col == indstack[indent]) {
        if (altcol != altindstack[indent])
          return fail_status("inconsistent use of tabs and spaces in indentation", line_start_of(here));
      } else if (col > indstack[indent]) {
        if (indent + 1 >= kMaxIndent) return fail_status("too many levels of indentation", line_start_of(here));
        if (altcol <= altindstack[indent])
          return fail_status("inconsistent use of tabs and spaces in indentation", line_start_of(here));
        ++pendin;
        indstack[++indent] = col;
        altindstack[indent] = altcol;
      } else {
        // Pops blocks deeper than the new column, one pending DEDENT each. With columns [0, 4, 8],
        // column 4 pops 8 and owes one DEDENT; column 2 pops down to 0, matches no level, and
        // fails.
        while (indent > 0 && col < indstack[indent]) {
          --pendin;
          --indent;
        }
        if (col != indstack[indent]) {
          // This error's offset is the end of the offending line, unlike the other indentation
          // errors, which use its start.
          std::size_t line_end = here;
          while (line_end < len && s[line_end] != '\n' && s[line_end] != '\r') ++line_end;
          return fail_status("unindent does not match any outer indentation level", std::uint32_t(line_end));
        }
        if (altcol != altindstack[indent])
          return fail_status("inconsistent use of tabs and spaces in indentation", line_start_of(here));
      }
    }
  }

  // Owed INDENT and DEDENT tokens are emitted one per step before the line's first token; a DEDENT
  // has zero width at that token, and an INDENT spans the line's leading whitespace.
  if (pendin != 0) {
    std::uint32_t here = pos();
    if (pendin < 0) {
      ++pendin;
      emit(detail::kDedent, here, here);
    } else {
      --pendin;
      emit(detail::kIndent, line_begin, here);
    }
    return true;
  }

// Spaces, tabs and form feeds between tokens are skipped without producing tokens.
again:
  while (i < len && (kChars.bits[s[i]] & kBlank)) ++i;
  {
    // The token starts at the character read next (a line end's first byte;
    // the end of the text for the implicit final line end and for EOF).
    const std::size_t at = i;
    c = nextc();
    tok_start = std::uint32_t(at > len ? len : at);
    if (c >= 0x80) tok_start = before_cursor();
  }

  if (c == '#') {
    // A NEWLINE after a comment starts at the comment, as in CPython.
    i = find_first_of(s, i, len, '\n', '\r', '\n', '\r');
    c = nextc();
  }

  // At the end of the text an open bracket is an error; otherwise the ENDMARKER has zero width at
  // the end and finished makes every later call stop.
  if (c == kEOF) {
    if (level > 0) return unclosed_bracket_error();
    finished = true;
    emit(detail::kEnd, pos(), pos());
    return true;
  }

  // Identifiers, keywords and string prefixes.
  if (has(c, kIdStart)) {
    bool saw_b = false, saw_r = false, saw_u = false, saw_f = false;
    // Letters are taken as a prefix only in allowed combinations: b, r, u or f alone, or r with b
    // or with f in either order. In "rb'x'" the r and b are accepted, and the quote then starts a
    // string; in "bar" the 'a' ends the prefix loop and the whole word is read as a name.
    while (has(c, kPrefix)) {
      if (!(saw_b || saw_u || saw_f) && (c == 'b' || c == 'B'))
        saw_b = true;
      else if (!(saw_b || saw_u || saw_r || saw_f) && (c == 'u' || c == 'U'))
        saw_u = true;
      else if (!(saw_r || saw_u) && (c == 'r' || c == 'R'))
        saw_r = true;
      else if (!(saw_f || saw_b || saw_u) && (c == 'f' || c == 'F'))
        saw_f = true;
      else
        break;
      c = nextc();
      if (c == '"' || c == '\'') return saw_f ? fstring_start(c) : string(c);
    }
    bool nonascii = false;
    // ASCII name bytes are skipped through the table first; only at a byte of 128 or more does the
    // scan widen to all name bytes and mark the name for checking.
    if (has(c, kIdChar)) {
      nonascii = c >= 128;
      while (i < len && (kChars.bits[s[i]] & kAsciiIdChar)) ++i;
      if (i < len && s[i] >= 128) {
        nonascii = true;
        while (i < len && (kChars.bits[s[i]] & kIdChar)) ++i;
      }
    } else {
      // A prefix letter followed by a non-name character, as in "f(", is the whole name, so that
      // character is put back.
      backup(c);
    }
    if (nonascii && !verify_identifier()) return false;
    emit_name(tok_start, pos());
    return true;
  }

  if (c == '\n') {
    atbol = true;
    // Line ends on blank or comment-only lines, and all line ends inside brackets, produce no
    // NEWLINE; the scan goes on at the next line.
    if (blankline || level > 0) goto nextline;
    emit(detail::kNewline, tok_start, pos());
    return true;
  }

  if (c == '.') {
    c = nextc();
    if (is_digit(c)) {
      backup(c);
      return number('.');
    }
    // "..." is one ELLIPSIS; ".." is a DOT alone, with the second '.' and the character after it
    // put back.
    if (c == '.') {
      c = nextc();
      if (c == '.') {
        emit_op(OpType::Ellipsis, tok_start, pos());
        return true;
      }
      backup(c);
      backup('.');
    } else {
      backup(c);
    }
    emit_op(OpType::Dot, tok_start, pos());
    return true;
  }

  if (is_digit(c)) return number(c);

  if (c == '"' || c == '\'') return string(c);

  // A backslash in the middle of a line joins the next line, and the scan continues there without
  // a token.
  if (c == '\\') {
    if (!continuation_line()) return false;
    goto again;
  }

  // Inside a replacement field, a top-level ':' starts the format spec.
  if (in_fstring && c == ':' && m.expr_start_depth >= 0 &&
      m.curly_depth - 1 == m.expr_start_depth) {
    m.fstring = true;
    m.in_format_spec = true;
    emit_op(OpType::Colon, tok_start, pos());
    return true;
  }

  {
    // Tries the longest operator first: two characters, then a '=' after them for the four
    // three-character forms. On no match, the extra characters read are put back.
    int c2 = nextc();
    OpType two = two_char_op(c, c2);
    if (two != OpType::None) {
      int c3 = nextc();
      OpType three = three_char_op(two, c3);
      if (three != OpType::None)
        two = three;
      else
        backup(c3);
      emit_op(two, tok_start, pos());
      return true;
    }
    backup(c2);
  }

  switch (c) {
    case '(':
    case '[':
    case '{':
      if (level >= kMaxLevel) return fail("too many nested parentheses", before_cursor());
      parenstack[level] = char(c);
      parenpos[level] = tok_start;
      ++level;
      // Every bracket kind opened inside a field counts toward curly_depth, and that count is what
      // the ':' and '}' tests above compare.
      if (in_fstring) ++m.curly_depth;
      break;
    case ')':
    case ']':
    case '}': {
      // A '}' seen in code while no bracket of this f-string is open comes from literal text such
      // as f'a}b', which fstring_mode() handed over as a lone brace.
      if (in_fstring && m.curly_depth == 0 && c == '}')
        return fail("f-string: single '}' is not allowed", tok_start);
      if (level == 0) return fail(format("unmatched '%c'", c), tok_start);
      --level;
      int opening = parenstack[level];
      if (!((opening == '(' && c == ')') || (opening == '[' && c == ']') ||
            (opening == '{' && c == '}'))) {
        // A wrong closer where the field's own '{' is the innermost opening, as in f'{x)}', is
        // reported as an f-string error rather than a bracket mismatch.
        if (in_fstring && opening == '{' && m.curly_depth - 1 == m.expr_start_depth)
          return fail(format("f-string: unmatched '%c'", c), tok_start);
        std::uint32_t open_line = line_of(parenpos[level]);
        if (open_line != line_of(tok_start))
          return fail(format("closing parenthesis '%c' does not match opening parenthesis '%c' "
                             "on line %u",
                             c, opening, open_line),
                      tok_start);
        return fail(format("closing parenthesis '%c' does not match opening parenthesis '%c'", c,
                           opening),
                    tok_start);
      }
      if (in_fstring) {
        --m.curly_depth;
        if (m.curly_depth < 0) return fail(format("f-string: unmatched '%c'", c), tok_start);
        // A '}' that brings curly_depth back to expr_start_depth closes the field, so the mode
        // goes back to literal text.
        if (c == '}' && m.curly_depth == m.expr_start_depth) {
          // The format-spec flag stays set (as in CPython 3.12): it only acts
          // while a field is open, and the enclosing spec continues here.
          --m.expr_start_depth;
          m.fstring = true;
        }
      }
      break;
    }
    default:
      break;
  }

  // Control characters that reach this point are errors; any other byte that is not an operator,
  // such as '$' or '?', becomes an OP token of type OpType::None.
  if (c < 0x20 || c == 0x7F)
    return fail("invalid non-printable character " + code_point_label(char32_t(c)), tok_start);

  emit_op(one_char_op(c), tok_start, pos());
  return true;
}

// Names and operators of plain code after a line's first token, outside
// f-strings, read in one loop without a call per token, up to the line's
// NEWLINE (line feeds within brackets are passed over, as normal_mode() does).
// Anything else (numbers, strings, non-ASCII text, a carriage return, the end
// of the text, a closing bracket that does not match) stops the loop at its
// first byte, for normal_mode() to read as usual.
void Tokenizer::State::fast_lane() {
  // Called by tokenize_all() only in plain code, past a line's start, with no INDENT or DEDENT
  // owed. It writes at most kFastLaneRoom tokens and returns when that room is full.
  const unsigned char* const text = s;
  const std::size_t n = len;
  std::size_t at = i;
  // Tokens are written through a local cursor into room made beforehand.
  detail::TokenArray& out = *sink;
  // tail() supplies room for kFastLaneRoom tokens; the lambdas below write through w, and
  // commit(w) at the end keeps only the tokens written.
  detail::Tok* w = out.tail(kFastLaneRoom);
  detail::Tok* const w_end = w + kFastLaneRoom;
  auto emit = [&w](std::uint8_t kind, std::size_t start, std::size_t end) {
    *w++ = detail::Tok{std::uint32_t(start), std::uint32_t(end), 0, kind, detail::kNotSoft};
  };
  auto emit_op = [&emit](OpType op, std::size_t start, std::size_t end) {
    emit(std::uint8_t(detail::kOpBase + std::uint8_t(op)), start, end);
  };
  while (w != w_end) {
    // A single space is the common gap between tokens, so it is tested before the bulk skip.
    if (at < n && text[at] == ' ') {
      ++at;
      // A long run (indentation within brackets) is skipped 16 bytes at a time.
      if (at < n && text[at] == ' ') at = skip_spaces(text, at, n);
    }
    while (at < n && (kChars.bits[text[at]] & kBlank)) ++at;
    // The end of the text, and with it the implicit newline and the ENDMARKER, is left to
    // normal_mode().
    if (at >= n) break;
    const std::size_t start = at;
    const unsigned char c = text[at];
    if (kChars.bits[c] & kAsciiIdStart) {
      ++at;
      while (at < n && (kChars.bits[text[at]] & kAsciiIdChar)) ++at;
      // A non-ASCII name, or a string prefix: read again by normal_mode().
      if (at < n && (text[at] >= 0x80 || text[at] == '"' || text[at] == '\'')) {
        at = start;
        break;
      }
      *w++ = name_token(std::uint32_t(start), std::uint32_t(at));
      continue;
    }
    switch (c) {
      case '(':
      case '[':
      case '{':
        // Too many brackets and unmatched or mismatched closers are stopped at, so normal_mode()
        // reads them again and reports the error.
        if (level >= kMaxLevel) goto stop;
        parenstack[level] = char(c);
        parenpos[level] = std::uint32_t(start);
        ++level;
        ++at;
        emit_op(one_char_op(c), start, at);
        continue;
      case ')':
      case ']':
      case '}': {
        if (level == 0) goto stop;
        const char opening = parenstack[level - 1];
        if (!((opening == '(' && c == ')') || (opening == '[' && c == ']') ||
              (opening == '{' && c == '}'))) {
          goto stop;
        }
        --level;
        ++at;
        emit_op(one_char_op(c), start, at);
        continue;
      }
      case '#': {
        // A NEWLINE after a comment starts at the comment.
        at = find_first_of(text, at, n, '\n', '\r', '\n', '\r');
        // A comment that ends at a CR or at the end of the text is read again from its '#' by
        // normal_mode().
        if (at >= n || text[at] != '\n') {
          at = start;
          goto stop;
        }
        [[fallthrough]];
      }
      case '\n':
        ++at;
        // A line feed inside brackets produces no token, as in normal_mode().
        if (level > 0) continue;
        // The NEWLINE starts at the comment when there was one, else at the '\n'. Setting atbol
        // and stopping leaves the next line's indentation to normal_mode().
        emit(detail::kNewline, text[start] == '#' ? start : at - 1, at);
        atbol = true;
        goto stop;
      case ',':
      case ';':
      case '~':
        ++at;
        emit_op(one_char_op(c), start, at);
        continue;
      case '.':
        // ".5" is a number, which normal_mode() reads.
        if (at + 1 < n && is_digit(text[at + 1])) goto stop;
        if (at + 2 < n && text[at + 1] == '.' && text[at + 2] == '.') {
          at += 3;
          emit_op(OpType::Ellipsis, start, at);
        } else {
          ++at;
          emit_op(OpType::Dot, start, at);
        }
        continue;
      case '+': case '-': case '*': case '/': case '%': case '&': case '|': case '^':
      case '<': case '>': case '=': case '!': case ':': case '@': {
        // When there is no next byte, kEOF is passed, so no two-character operator matches and the
        // one-character one is used.
        OpType op = two_char_op(c, at + 1 < n ? text[at + 1] : kEOF);
        if (op == OpType::None) {
          op = one_char_op(c);
          at += 1;
        } else if (OpType three = three_char_op(op, at + 2 < n ? text[at + 2] : kEOF);
                   three != OpType::None) {
          op = three;
          at += 3;
        } else {
          at += 2;
        }
        emit_op(op, start, at);
        continue;
      }
      default:
        goto stop;
    }
  }
stop:
  // On every exit the cursor and the tokens written are stored together, so normal_mode() resumes
  // exactly at the first byte not taken.
  i = at;
  out.commit(w);
}

// -------------------------------------------------------------- f-string text

bool Tokenizer::State::fstring_mode() {
  Mode& m = modes[mode_index];
  tok_start = pos();
  bool unicode_escape = false;
  int end_quote_size = 0;

  // A '{' not followed by a second '{' opens a field straight away, with no FStringMiddle in
  // front: the brace is put back and normal_mode() reads it as a bracket.
  int first = nextc();
  if (first == '{') {
    int peek = nextc();
    backup(peek);
    backup(first);
    if (peek != '{') {
      // Fields may nest only kMaxExprNesting deep through format specs, so depths 0, 1 and 2 are
      // allowed and a fourth level fails.
      if (++m.expr_start_depth >= kMaxExprNesting)
        return fail("f-string: expressions nested too deeply", before_cursor());
      m.fstring = false;
      return normal_mode();
    }
  } else {
    backup(first);
  }

  // The closing quote(s)?
  for (int k = 0; k < m.quote_size; ++k) {
    int q = nextc();
    if (q != m.quote) {
      backup(q);
      goto middle;
    }
  }
  emit(detail::kFEnd, tok_start, pos());
  --mode_index;
  return true;

middle:
  while (end_quote_size != m.quote_size) {
    // Plain text needs no state changes.
    std::uint32_t from = i;
    while (i < len) {
      unsigned char b = s[i];
      if (b == std::uint8_t(m.quote) || b == '{' || b == '}' || b == '\\' || b == '\n' ||
          b == '\r')
        break;
      ++i;
    }
    if (i != from) end_quote_size = 0;

    int c = nextc();
    // The format-spec flag counts only while a field is open, since a closing '}' leaves the flag
    // set.
    bool in_format_spec = m.in_format_spec && m.expr_start_depth >= 0;
    if (c == kEOF || (m.quote_size == 1 && c == '\n')) {
      // In a one-quote f-string, a line end inside a format spec ends the spec: the middle token
      // stops before it, and code reading resumes so the line end is reported there.
      if (in_format_spec && c == '\n') {
        // A line end inside a one-quote f-string's format spec ends the format spec.
        backup(c);
        m.fstring = false;
        m.in_format_spec = false;
        emit(detail::kFMiddle, tok_start, pos());
        return true;
      }
      std::uint32_t detected = c == kEOF ? last_line() : line_of(newline_pos());
      if (m.quote_size == 3)
        return fail(
            format("unterminated triple-quoted f-string literal (detected at line %u)", detected),
            m.start);
      return fail(format("unterminated f-string literal (detected at line %u)", detected),
                  m.start);
    }
    // Closing quotes are counted; when quote_size of them come in a row, the loop ends and they
    // are put back for FStringEnd. For f'ab' this gives FStringMiddle "ab", then FStringEnd.
    if (c == m.quote) {
      ++end_quote_size;
      continue;
    }
    end_quote_size = 0;

    if (c == '{') {
      int peek = nextc();
      // Inside a format spec "{{" is not an escape, so each '{' opens a nested field.
      if (peek != '{' || in_format_spec) {
        backup(peek);
        backup(c);
        if (++m.expr_start_depth >= kMaxExprNesting)
          return fail("f-string: expressions nested too deeply", before_cursor());
        m.fstring = false;
        emit(detail::kFMiddle, tok_start, pos());
      } else {
        // "{{": the text keeps one brace; the next token starts after both.
        emit(detail::kFMiddle, tok_start, pos() - 1);
      }
      return true;
    }
    if (c == '}') {
      // The '}' that closes a \N{...} escape is part of the literal text and ends this middle
      // token with it.
      if (unicode_escape) {
        emit(detail::kFMiddle, tok_start, pos());
        return true;
      }
      int peek = nextc();
      // "}}" is an escaped brace only in text outside a spec and outside any open bracket;
      // otherwise the '}' is put back and code reading takes it, to close the field or to report a
      // lone '}'.
      if (peek == '}' && !in_format_spec && m.curly_depth == 0) {
        emit(detail::kFMiddle, tok_start, pos() - 1);
      } else {
        backup(peek);
        backup(c);
        m.fstring = false;
        emit(detail::kFMiddle, tok_start, pos());
      }
      return true;
    }
    if (c == '\\') {
      int peek = nextc();
      // A backslash does not escape a brace: the brace is put back and handled as usual on the
      // next pass.
      if (peek == '{' || peek == '}') {
        backup(peek);
        continue;
      }
      // In a non-raw f-string, \N{ starts a named escape, so the '{' after it never opens a field
      // and its '}' is kept as text.
      if (!m.raw && peek == 'N') {
        peek = nextc();
        if (peek == '{')
          unicode_escape = true;
        else
          backup(peek);
      }
    }
  }

  // Leave the closing quotes for the FStringEnd token.
  for (int k = 0; k < m.quote_size; ++k) backup(m.quote);
  emit(detail::kFMiddle, tok_start, pos());
  return true;
}

// -------------------------------------------------------------- interface


const char* token_type_name(TokenType type) {
  // Indexed by the TokenType value, so the order must follow that enum; values past the end give
  // "?".
  static constexpr const char* kNames[] = {"ENDMARKER", "NAME",   "NUMBER", "STRING",
                                           "NEWLINE",   "INDENT", "DEDENT", "OP",
                                           "FSTRING_START", "FSTRING_MIDDLE", "FSTRING_END"};
  auto k = std::size_t(type);
  return k < std::size(kNames) ? kNames[k] : "?";
}

const char* op_type_name(OpType op) {
  // Indexed by the OpType value, with "OP" at index 0 for OpType::None; values past the end give
  // "?".
  static constexpr const char* kNames[] = {
      "OP",         "LPAR",         "RPAR",         "LSQB",         "RSQB",
      "COLON",      "COMMA",        "SEMI",         "PLUS",         "MINUS",
      "STAR",       "SLASH",        "VBAR",         "AMPER",        "LESS",
      "GREATER",    "EQUAL",        "DOT",          "PERCENT",      "LBRACE",
      "RBRACE",     "EQEQUAL",      "NOTEQUAL",     "LESSEQUAL",    "GREATEREQUAL",
      "TILDE",      "CIRCUMFLEX",   "LEFTSHIFT",    "RIGHTSHIFT",   "DOUBLESTAR",
      "PLUSEQUAL",  "MINEQUAL",     "STAREQUAL",    "SLASHEQUAL",   "PERCENTEQUAL",
      "AMPEREQUAL", "VBAREQUAL",    "CIRCUMFLEXEQUAL", "LEFTSHIFTEQUAL", "RIGHTSHIFTEQUAL",
      "DOUBLESTAREQUAL", "DOUBLESLASH", "DOUBLESLASHEQUAL", "AT", "ATEQUAL",
      "RARROW",     "ELLIPSIS",     "COLONEQUAL",   "EXCLAMATION"};
  auto k = std::size_t(op);
  return k < std::size(kNames) ? kNames[k] : "?";
}

Tokenizer::Tokenizer(std::string_view source) : state_(new State) {
  State& st = *state_;
  // Tokens go to the one-token buffer until tokenize_all() points the sink at the caller's array.
  st.sink = &st.step_buffer;
  st.source = source;
  st.s = reinterpret_cast<const unsigned char*>(source.data());
  if (source.size() >= (std::uint64_t(1) << 32)) {
    // Offsets are 32-bit; a text this large cannot be described.
    st.fail("source code is too large (4 GiB or more)", 0);
    return;
  }
  st.len = source.size();
  // Text that is pure ASCII with no NUL skips both checks below; only text with another byte pays
  // for the memchr and the UTF-8 scan.
  if (plain_ascii_prefix(st.s, st.len) != st.len) {
    if (const void* nul = std::memchr(source.data(), 0, source.size())) {
      st.fail("source code cannot contain null bytes",
              std::uint32_t(static_cast<const char*>(nul) - source.data()));
      return;
    }
    std::size_t bad;
    std::string message;
    if (find_invalid_utf8(source, bad, message)) {
      st.fail(std::move(message), std::uint32_t(bad));
      return;
    }
  }
  if (st.len > 0) {
    unsigned char last = st.s[st.len - 1];
    st.implicit_newline = last != '\n' && last != '\r';
  }
}

Tokenizer::~Tokenizer() { delete state_; }

bool Tokenizer::next(Token& out) {
  State& st = *state_;
  // After a failure no further tokens are produced, and the error stays readable.
  if (st.failed) return false;
  out.op = OpType::None;
  // Once the end has been reached, every call returns ENDMARKER again with zero width at the end
  // of the text.
  if (st.finished) {
    out.type = TokenType::EndMarker;
    out.start = out.end = st.pos();
    return true;
  }
  st.step_buffer.clear();
  if (!st.step()) return false;
  // Each successful step writes exactly one token into the cleared buffer, so back() is that
  // token.
  const detail::Tok& t = st.step_buffer.back();
  out.start = t.start;
  out.end = t.end;
  switch (t.kind) {
    case detail::kEnd: out.type = TokenType::EndMarker; break;
    case detail::kName: out.type = TokenType::Name; break;
    case detail::kNumber: out.type = TokenType::Number; break;
    case detail::kString: out.type = TokenType::String; break;
    case detail::kNewline: out.type = TokenType::Newline; break;
    case detail::kIndent: out.type = TokenType::Indent; break;
    case detail::kDedent: out.type = TokenType::Dedent; break;
    case detail::kFStart: out.type = TokenType::FStringStart; break;
    case detail::kFMiddle: out.type = TokenType::FStringMiddle; break;
    case detail::kFEnd: out.type = TokenType::FStringEnd; break;
    default:
      // Kind codes from detail::kFalse up are keywords, reported as names; the rest are operators,
      // their OpType being the kind minus kOpBase.
      if (t.kind >= detail::kFalse) {
        out.type = TokenType::Name;
      } else {
        out.type = TokenType::Op;
        out.op = OpType(t.kind - detail::kOpBase);
      }
      break;
  }
  return true;
}

bool Tokenizer::tokenize_all(detail::TokenArray& out, InterruptCheck interrupt) {
  State& st = *state_;
  st.sink = &out;
  // The interrupt callback runs each time about kInterruptTokens more tokens have been written;
  // with no callback the threshold is never reached.
  std::size_t next_interrupt = interrupt ? out.size() + kInterruptTokens : SIZE_MAX;
  while (!st.failed && !st.finished) {
    // fast_lane() runs only when its preconditions hold; step() then handles whatever it stopped
    // at, plus the line starts and f-strings it never enters.
    if (st.mode_index == 0 && !st.atbol && st.pendin == 0) st.fast_lane();
    if (!st.step()) break;
    if (out.size() >= next_interrupt) {
      next_interrupt = out.size() + kInterruptTokens;
      interrupt();
    }
  }
  // Points the sink back at the step buffer, so next() can continue after this call returns.
  st.sink = &st.step_buffer;
  return !st.failed;
}

const std::string& Tokenizer::error_message() const { return state_->error; }
std::uint32_t Tokenizer::error_offset() const { return state_->error_offset; }
TokenizerErrorKind Tokenizer::error_kind() const {
  if (!state_->failed) return TokenizerErrorKind::None;
  // Status errors are the ones raised through fail_status(); every other failure counts as a
  // syntax error.
  return state_->status_error ? TokenizerErrorKind::Status : TokenizerErrorKind::Syntax;
}
int Tokenizer::fstring_depth() const { return state_->mode_index; }
std::string_view Tokenizer::source() const { return state_->source; }
int Tokenizer::bracket_depth() const { return state_->level; }
char Tokenizer::innermost_bracket() const {
  // '\0' means no bracket is open; innermost_bracket_offset() returns 0 in that case.
  return state_->level ? state_->parenstack[state_->level - 1] : '\0';
}
std::uint32_t Tokenizer::innermost_bracket_offset() const {
  return state_->level ? state_->parenpos[state_->level - 1] : 0;
}

}  // namespace pyparse
