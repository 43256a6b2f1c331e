/*
 * Turns the source text of string, f-string-middle and number tokens into constant values, and
 * normalises identifiers. String decoding first folds CR LF and CR into LF. It then either copies
 * the body as it is (raw, or no backslash) or runs one of two escape decoders. The str decoder is
 * a class that counts positions in CPython's rewritten text so that its messages carry the same
 * numbers. The bytes decoder is a function over ASCII bodies. Failures fill a LiteralError whose
 * offset the public functions set to the token start. Int digits are copied into the caller's
 * arena, so the returned constant's text lives only as long as that arena.
 */
#include "pyparse/literals.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "pyparse/identifiers.h"
#include "pyparse/unicode.h"

namespace pyparse {

namespace {

// CPython tokenizes a copy of the text with CR LF and CR turned into LF, so
// literal bodies never hold a CR. Returns `text` itself when it has no CR.
std::string_view translate_newlines(std::string_view text, std::string& storage) {
  // Example: a, CR, LF, b, CR, c becomes a, LF, b, LF, c; the returned view then points into
  // `storage`, so it is valid only while `storage` lives unchanged.
  if (text.find('\r') == std::string_view::npos) return text;
  storage.clear();
  storage.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (c == '\r') {
      storage.push_back('\n');
      // A CR followed by LF yields one LF; the LF is skipped here so that it is not copied a
      // second time.
      if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
    } else {
      storage.push_back(c);
    }
  }
  return storage;
}

// Value of one hex digit in either case, or -1 for any other byte; callers treat -1 as a malformed
// escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }

// The character a one-character escape such as \n stands for in both str and
// bytes literals, or -1.
int single_escape(unsigned char e) {
  switch (e) {
    case '\\': return '\\';
    case '\'': return '\'';
    case '"': return '"';
    case 'b': return '\b';
    case 'f': return '\f';
    case 't': return '\t';
    case 'n': return '\n';
    case 'r': return '\r';
    case 'v': return '\v';
    case 'a': return '\a';
    default: return -1;
  }
}

// Python's "unicode_escape" decoding of a str literal body. CPython first
// rewrites each non-ASCII character as "\U%08x" and a backslash that precedes
// one (or ends the text) as "\u005c", then decodes the result; error positions
// are positions in that rewritten text, so they are counted the same way here.
class UnicodeEscapeDecoder {
 public:
  UnicodeEscapeDecoder(std::string_view body, std::string& out) : s_(body), out_(out) {}

  // On failure, `message` is the full "(unicode error) ..." text.
  bool run(std::string& message) {
    // `i_` indexes the original bytes and `pos_` the rewritten text; every branch below moves
    // both, by different amounts for non-ASCII text and for a backslash that escapes nothing.
    out_.clear();
    out_.reserve(s_.size());
    while (i_ < s_.size()) {
      unsigned char c = s_[i_];
      // A byte from 0x80 up starts a UTF-8 character, which is copied whole; in the rewritten text
      // it was a ten-character \U escape, hence the 10 added in copy_char.
      if (c >= 0x80) {
        copy_char();
        continue;
      }
      if (c != '\\') {
        out_.push_back(char(c));
        ++i_;
        ++pos_;
        continue;
      }
      // A backslash at the end or before a non-ASCII byte escapes nothing: it stays a literal
      // backslash and counts six rewritten positions.
      if (i_ + 1 >= s_.size() || static_cast<unsigned char>(s_[i_ + 1]) >= 0x80) {
        out_.push_back('\\');  // rewritten as "\u005c": a plain backslash
        ++i_;
        pos_ += 6;
        continue;
      }
      // `start` is the rewritten position of the backslash, the first position that every error
      // for this escape reports.
      std::size_t start = pos_;
      unsigned char e = s_[i_ + 1];
      i_ += 2;
      pos_ += 2;
      if (int single = single_escape(e); single >= 0) {
        out_.push_back(char(single));
        continue;
      }
      switch (e) {
        // Backslash-newline is a line continuation and adds nothing to the value.
        case '\n': break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
          // Up to three octal digits in all: \101 gives 65, 'A', and \777 gives 511, appended as
          // the UTF-8 form of U+01FF instead of failing.
          char32_t v = char32_t(e - '0');
          for (int k = 0; k < 2 && i_ < s_.size() && is_octal(s_[i_]); ++k) {
            v = v * 8 + char32_t(s_[i_] - '0');
            ++i_;
            ++pos_;
          }
          append_utf8(out_, v);  // above 0o377 is only a warning in CPython
          break;
        }
        case 'x': if (!hex_escape(2, "truncated \\xXX escape", start, message)) return false; break;
        case 'u': if (!hex_escape(4, "truncated \\uXXXX escape", start, message)) return false; break;
        case 'U':
          if (!hex_escape(8, "truncated \\UXXXXXXXX escape", start, message)) return false;
          break;
        case 'N':
          if (!named_escape(start, message)) return false;
          break;
        default:
          // Unknown escapes stay as written (CPython warns).
          out_.push_back('\\');
          out_.push_back(char(e));
          break;
      }
    }
    return true;
  }

 private:
  // Length of the character at `k` in the rewritten text.
  std::size_t rewritten_length(std::size_t k) const {
    // Mirrors the branches of run: ten for a byte from 0x80 up, six for a backslash that escapes
    // nothing, one otherwise.
    unsigned char c = s_[k];
    if (c >= 0x80) return 10;
    if (c == '\\' && (k + 1 >= s_.size() || static_cast<unsigned char>(s_[k + 1]) >= 0x80))
      return 6;
    return 1;
  }
  std::size_t char_bytes(std::size_t k) const {
    unsigned char c = s_[k];
    // The length comes from the lead byte alone: below 0x80 one, from 0xF0 four, from 0xE0 three,
    // otherwise two.
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return n < s_.size() - k ? n : s_.size() - k;  // stays inside malformed text
  }
  // Moves one character forward in both coordinates; used while scanning a \N{...} name, which may
  // hold non-ASCII characters.
  void advance() {
    pos_ += rewritten_length(i_);
    i_ += char_bytes(i_);
  }
  // Rewritten length of the whole text, found by counting the rest from the current point; an
  // escape cut off by the end of the text reports its range up to here.
  std::size_t rewritten_end() const {
    std::size_t p = pos_;
    for (std::size_t k = i_; k < s_.size(); k += char_bytes(k)) p += rewritten_length(k);
    return p;
  }

  void copy_char() {
    std::size_t n = char_bytes(i_);
    out_.append(s_.data() + i_, n);
    i_ += n;
    pos_ += 10;
  }

  // Always returns false so that callers can return its result; the printed range is start to
  // end-1 inclusive, and a longer message is cut to the 200-byte buffer.
  bool fail(std::size_t start, std::size_t end, const char* reason, std::string& message) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "(unicode error) 'unicodeescape' codec can't decode bytes in position "
                  "%zu-%zu: %s",
                  start, end - 1, reason);
    message = buf;
    return false;
  }

  bool hex_escape(int count, const char* reason, std::size_t start, std::string& message) {
    char32_t v = 0;
    for (; count; --count) {
      // Example: body é\x4 gives start 10 (é counts ten), and the text ends after the 4 at
      // rewritten position 13, so the message says position 10-12.
      if (i_ >= s_.size()) return fail(start, rewritten_end(), reason, message);
      int d = hex_value(s_[i_]);
      // A non-hex digit ends the range just before itself: for \xZ1 at the start of the text, pos_
      // is 2, so the message says position 0-1.
      if (d < 0) return fail(start, pos_, reason, message);
      v = v * 16 + char32_t(d);
      ++i_;
      ++pos_;
    }
    // \U can spell values up to 0xFFFFFFFF; anything above U+10FFFF fails with the range of the
    // full escape.
    if (v > 0x10FFFF) return fail(start, pos_, "illegal Unicode character", message);
    append_utf8(out_, v);
    return true;
  }

  bool named_escape(std::size_t start, std::string& message) {
    const char* malformed = "malformed \\N character escape";
    // A \N at the end of the text, or one not followed by '{', is malformed; the name runs to the
    // next '}', which must exist, and it must not be empty.
    if (i_ >= s_.size()) return fail(start, rewritten_end(), malformed, message);
    if (s_[i_] != '{') return fail(start, pos_, malformed, message);
    advance();
    std::size_t name_begin = i_;
    while (i_ < s_.size() && s_[i_] != '}') advance();
    if (i_ >= s_.size()) return fail(start, rewritten_end(), malformed, message);
    std::string_view name = s_.substr(name_begin, i_ - name_begin);
    if (name.empty()) return fail(start, pos_, malformed, message);
    // Steps over the '}' so that the range for an unknown name includes it: \N{xyz} at the start
    // of the text reports position 0-6.
    ++i_;
    ++pos_;
    char32_t cp;
    if (!lookup_character_name(name, cp))
      return fail(start, pos_, "unknown Unicode character name", message);
    append_utf8(out_, cp);
    return true;
  }

  // A view of the body; it must outlive run.
  std::string_view s_;
  // The caller's string; run clears it first, so the result replaces any earlier content.
  std::string& out_;
  std::size_t i_ = 0;
  std::size_t pos_ = 0;  // position in the rewritten text
};

// Python's bytes escape decoding (the body is ASCII).
bool decode_bytes_escapes(std::string_view s, std::string& out, std::string& message) {
  // Unlike the str decoder, positions here are plain byte offsets into the translated body, and
  // only \x or a trailing backslash can fail.
  out.clear();
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) {  // cannot come from the tokenizer
      message = "(value error) Trailing \\ in string";
      return false;
    }
    std::size_t backslash = i;
    unsigned char e = s[i + 1];
    i += 2;
    if (int single = single_escape(e); single >= 0) {
      out.push_back(char(single));
      continue;
    }
    switch (e) {
      case '\n': break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        // Reads up to two more octal digits, so \101 gives the byte 65.
        unsigned v = unsigned(e - '0');
        for (int k = 0; k < 2 && i < s.size() && is_octal(s[i]); ++k) v = v * 8 + unsigned(s[i++] - '0');
        out.push_back(char(v & 0xFF));  // above 0o377 wraps, with a warning in CPython
        break;
      }
      case 'x': {
        // Both digits must be present: the check i + 1 < s.size() makes \x4 at the end fail
        // instead of reading past the text, and the message gives the backslash's offset.
        int d1 = i + 1 < s.size() ? hex_value(s[i]) : -1;
        int d2 = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
        if (d1 < 0 || d2 < 0) {
          message = "(value error) invalid \\x escape at position " + std::to_string(backslash);
          return false;
        }
        out.push_back(char(d1 * 16 + d2));
        i += 2;
        break;
      }
      default:
        out.push_back('\\');
        // \q yields a backslash, and stepping back one lets the next pass of the loop copy q as an
        // ordinary byte.
        --i;  // the character after the backslash is kept as it is
        break;
    }
  }
  return true;
}

bool decode_str_body(std::string_view body, bool raw, std::string& value, std::string& message) {
  // Declared here because `text` may point into it for the rest of the call; with raw or no
  // backslash the translated text is the value, otherwise the escape decoder fills `value`.
  std::string storage;
  std::string_view text = translate_newlines(body, storage);
  if (raw || text.find('\\') == std::string_view::npos) {
    value.assign(text);
    return true;
  }
  return UnicodeEscapeDecoder(text, value).run(message);
}

}  // namespace

// Reads letters until the first one that is not a prefix letter (for a whole token, the opening
// quote); a repeated letter only sets its flag again, and order does not matter.
StringPrefix string_prefix(std::string_view token_text) {
  StringPrefix p;
  for (char c : token_text) {
    switch (c) {
      case 'b': case 'B': p.bytes = true; break;
      case 'r': case 'R': p.raw = true; break;
      case 'u': case 'U': p.unicode = true; break;
      case 'f': case 'F': p.format = true; break;
      default: return p;
    }
  }
  return p;
}

bool decode_string_token(std::string_view token_text, std::uint32_t token_start,
                         StringPrefix& prefix, std::string& value, LiteralError& error) {
  prefix = string_prefix(token_text);
  // Everything before the first quote is the prefix; `quoted` runs from the opening quote to the
  // end of the token.
  std::size_t k = 0;
  while (k < token_text.size() && token_text[k] != '\'' && token_text[k] != '"') ++k;
  std::string_view quoted = token_text.substr(k);
  // Triple quotes need at least six characters with the first three equal: '''a''' gives q 3 and
  // body a, while '' gives q 1 and an empty body.
  std::size_t q = quoted.size() >= 6 && quoted[1] == quoted[0] && quoted[2] == quoted[0] ? 3 : 1;
  // Rejects text too short to hold both quotes, including a token with no quote at all, where
  // `quoted` is empty.
  if (quoted.size() < 2 * q) {
    error = {"invalid string literal", token_start};
    return false;
  }
  std::string_view body = quoted.substr(q, quoted.size() - 2 * q);

  if (prefix.bytes) {
    // The ASCII check runs on the body before newline translation, and its error points at the
    // token start.
    for (char c : body) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        error = {"bytes can only contain ASCII literal characters", token_start};
        return false;
      }
    }
    std::string storage;
    std::string_view text = translate_newlines(body, storage);
    if (prefix.raw || text.find('\\') == std::string_view::npos) {
      value.assign(text);
      return true;
    }
    // The decoder has filled error.message already; only the offset is set here, to the token
    // start rather than to the escape.
    if (!decode_bytes_escapes(text, value, error.message)) {
      error.offset = token_start;
      return false;
    }
    return true;
  }
  if (!decode_str_body(body, prefix.raw, value, error.message)) {
    error.offset = token_start;
    return false;
  }
  return true;
}

bool decode_fstring_middle(std::string_view text, std::uint32_t text_start, bool raw,
                           std::string& value, LiteralError& error) {
  // Same path as a str body, so FStringMiddle text gets newline translation and unicode-escape
  // decoding unless raw.
  if (!decode_str_body(text, raw, value, error.message)) {
    error.offset = text_start;
    return false;
  }
  return true;
}

std::string fstring_debug_text(std::string_view source, std::uint32_t expr_start,
                               std::uint32_t expr_end) {
  std::string out;
  // An empty or reversed range, or one that ends past the source, yields an empty string rather
  // than an error.
  if (expr_start >= expr_end || expr_end > source.size()) return out;
  std::string storage;
  std::string_view text =
      translate_newlines(source.substr(expr_start, expr_end - expr_start), storage);
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Text from '#' up to the line end is dropped, but the LF itself is kept, so x#c LF y gives x
    // LF y; a comment on the last line leaves no trailing LF.
    if (text[k] == '#') {
      while (k < text.size() && text[k] != '\n') ++k;
      if (k < text.size()) out.push_back('\n');
    } else {
      out.push_back(text[k]);
    }
  }
  return out;
}

bool decode_number_token(std::string_view token_text, std::uint32_t token_start, Arena& arena,
                         ConstantValue& value, LiteralError& error) {
  // Underscores only separate digits.
  char small[64];
  // Tokens shorter than 64 bytes are stripped into the stack buffer, longer ones into `large`; the
  // stripped text is never longer than the token, so either buffer fits.
  std::string large;
  char* buf = small;
  if (token_text.size() >= sizeof small) {
    large.resize(token_text.size());
    buf = large.data();
  }
  std::size_t n = 0;
  for (char c : token_text) {
    if (c != '_') buf[n++] = c;
  }
  std::string_view t(buf, n);
  // Only a token made of nothing but underscores ends up empty here.
  if (t.empty()) {
    error = {"invalid number literal", token_start};
    return false;
  }

  auto is_based = [&](char a, char b) {
    // Needs at least one character after the two-character prefix.
    return t.size() > 2 && t[0] == '0' && (t[1] == a || t[1] == b);
  };
  std::uint8_t base = 0;
  if (is_based('x', 'X')) base = 16;
  else if (is_based('o', 'O')) base = 8;
  else if (is_based('b', 'B')) base = 2;

  bool imaginary = t.back() == 'j' || t.back() == 'J';
  // Based literals are never floats, so the e in 0xe is a hex digit; any other literal without a j
  // suffix is a float if it holds '.', 'e' or 'E', and a base-10 int if not.
  bool is_float = !base && !imaginary && t.find_first_of(".eE") != std::string_view::npos;
  if (!base && !imaginary && !is_float) base = 10;

  if (base) {
    std::string_view digits = base == 10 ? t : t.substr(2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    // The digits are copied because `t` may point into this call's stack buffer; value.text views
    // the arena copy.
    char* d = static_cast<char*>(arena.allocate(digits.size(), 1));
    for (std::size_t k = 0; k < digits.size(); ++k) {
      char c = digits[k];
      d[k] = (c >= 'A' && c <= 'F') ? char(c - 'A' + 'a') : c;
    }
    value = ConstantValue();
    value.kind = ConstantKind::Int;
    value.int_base = base;
    value.text = std::string_view(d, digits.size());
    return true;
  }

  std::string_view number = imaginary ? t.substr(0, t.size() - 1) : t;
  double v = 0.0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v,
                                   std::chars_format::general);
  // from_chars must consume the whole number; a partial parse without error, such as 1.2.3
  // stopping after 1.2, is invalid.
  if (end != number.data() + number.size() && ec == std::errc()) {
    error = {"invalid number literal", token_start};
    return false;
  }
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal exponent of the
    // first significant digit, then give what CPython gives (inf or 0.0).
    long exponent = 0;
    // Exponent digits are accumulated until the value reaches 100000000, after which further
    // digits are ignored, so a huge exponent cannot overflow `long`.
    std::size_t e = number.find_first_of("eE");
    std::string_view mantissa = number.substr(0, e);
    if (e != std::string_view::npos) {
      std::string_view ex = number.substr(e + 1);
      bool neg = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
      for (char c : ex) {
        if (exponent < 100000000) exponent = exponent * 10 + (c - '0');
      }
      if (neg) exponent = -exponent;
    }
    // The magnitude is the count of integer digits after leading zeros, or minus the count of
    // zeros before the first nonzero fractional digit; an all-zero mantissa gets a huge negative
    // magnitude.
    std::size_t dot = mantissa.find('.');
    std::string_view int_part = mantissa.substr(0, dot);
    std::size_t first = int_part.find_first_not_of('0');
    long magnitude;
    if (first != std::string_view::npos) {
      magnitude = long(int_part.size() - first);
    } else {
      std::string_view frac = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
      std::size_t nz = frac.find_first_not_of('0');
      magnitude = nz == std::string_view::npos ? -1000000000L : -long(nz);
    }
    // Examples: 1e400 gives 1 + 400 > 0, so inf; 1e-400 gives 1 - 400, so 0.0; 0.001e-320 gives -2
    // - 320, so 0.0.
    v = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    error = {"invalid number literal", token_start};
    return false;
  }
  value = ConstantValue();
  // A j suffix gives a Complex with a zero real part: 2.5j gives real 0.0 and imag 2.5, and 3j
  // takes this float path too.
  if (imaginary) {
    value.kind = ConstantKind::Complex;
    value.real = 0.0;
    value.imag = v;
  } else {
    value.kind = ConstantKind::Float;
    value.real = v;
  }
  return true;
}

bool normalize_identifier(std::string_view text, std::string& out) {
  // Names made only of ASCII are copied unchanged, with no normalisation and no validity check.
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    out.assign(text);
    return true;
  }
  out = nfkc_normalize(text);
  // The XID properties are closed under NFKC, so this holds for every name the
  // tokenizer accepts; it guards callers that pass other text.
  return is_identifier(out);
}

}  // namespace pyparse
