// String literals: implicit concatenation of plain strings, bytes and
// f-strings, with the folding of adjacent text parts into one Constant that
// CPython 3.12 performs, and the f-string replacement fields (conversions,
// format specs and the `=` debug form).
#include <cstring>
#include <string>

#include "pyparse/literals.h"
#include "pyparse/parser_internal.h"

namespace pyparse::detail {

namespace {

// Undoes the text and piece scratch of a string group when it is done.
struct PieceRestore {
  ParserBuffers& b;
  std::size_t pieces;
  std::size_t strbuf;
  explicit PieceRestore(ParserBuffers& buffers)
      : b(buffers), pieces(buffers.pieces.size()), strbuf(buffers.strbuf.size()) {}
  ~PieceRestore() {
    b.pieces.resize(pieces);
    b.strbuf.resize(strbuf);
  }
};

// The value of a string token without prefix whose text needs no decoding
// (no backslash, no carriage return): the text between its quotes. A null
// view for any other token.
std::string_view plain_string_body(std::string_view token) {
  const char quote = token[0];
  if (quote != '"' && quote != '\'') return {};
  const std::size_t q = token.size() >= 6 && token[1] == quote && token[2] == quote ? 3 : 1;
  if (token.size() < 2 * q) return {};
  std::string_view body = token.substr(q, token.size() - 2 * q);
  if (body.empty()) return token.substr(q, 0);
  if (std::memchr(body.data(), '\\', body.size()) || std::memchr(body.data(), '\r', body.size())) return {};
  return body;
}

bool needs_decoding(std::string_view raw) {
  for (char c : raw) {
    if (c == '\\' || c == '\r') return true;
  }
  return false;
}

}  // namespace

Text Parser::u_kind() {
  if (u_text_.empty()) u_text_ = arena_.copy_text("u");
  return u_text_;
}

ConstantExpr* Parser::str_constant(std::string_view value, ByteRange range, bool unicode_kind) {
  auto* c = node<ConstantExpr>(ExprKind::Constant, range);
  c->value.kind = ConstantKind::Str;
  c->value.text = arena_.copy_text(value);
  if (unicode_kind) c->kind = u_kind();
  return c;
}

// CPython reports a bad escape in an f-string at the f-string's closing
// quote: the end token that closes the f-string open at the current token.
std::uint32_t Parser::fstring_end_offset(std::uint32_t fallback) const {
  int depth = 0;
  for (std::size_t i = pos_; i < toks_.size(); ++i) {
    if (toks_[i].kind == kFStart) {
      ++depth;
    } else if (toks_[i].kind == kFEnd) {
      if (depth-- == 0) return toks_[i].start;
    } else if (toks_[i].kind == kError || toks_[i].kind == kEnd) {
      break;
    }
  }
  return fallback;
}

bool Parser::decode_middle(const Tok& t, bool raw, std::string& out) {
  std::string_view raw_text = text(t);
  out.clear();
  if (!needs_decoding(raw_text)) {
    out.assign(raw_text);
    return true;
  }
  LiteralError err;
  if (!decode_fstring_middle(raw_text, t.start, raw, out, err)) {
    raise(std::move(err.message), fstring_end_offset(err.offset));
    return false;
  }
  return true;
}

// The text of a `=` replacement field, decoded like the literal parts when
// the f-string is not raw (as CPython 3.12 does).
bool Parser::debug_text(std::uint32_t from, std::uint32_t to, bool raw, std::string& out) {
  std::string plain = fstring_debug_text(src_, from, to);
  out.clear();
  if (raw || plain.find('\\') == std::string::npos) {
    out.assign(plain);
    return true;
  }
  LiteralError err;
  if (!decode_fstring_middle(plain, from, false, out, err)) {
    raise(std::move(err.message), fstring_end_offset(err.offset));
    return false;
  }
  return true;
}

Expr* Parser::strings() {
  const std::size_t start = pos_;
  auto& pieces = buf_.pieces;
  auto& strbuf = buf_.strbuf;
  PieceRestore restore(buf_);
  const std::size_t first_piece = pieces.size();
  const std::size_t first_text = strbuf.size();
  bool bytes = false;
  bool unicode = false;
  bool fstrings = false;
  std::size_t count = 0;
  while (k() == kString || k() == kFStart) {
    if (k() == kString) {
      const Tok& t = toks_[pos_];
      std::string_view value = plain_string_body(text(t));
      if (value.data()) {
        unicode = true;
      } else {
        StringPrefix prefix;
        LiteralError err;
        buf_.tmp.clear();
        if (!decode_string_token(text(t), t.start, prefix, buf_.tmp, err)) {
          return raise(std::move(err.message), err.offset);
        }
        (prefix.bytes ? bytes : unicode) = true;
        value = buf_.tmp;
      }
      // Only a lower-case u gives the kind "u" (CPython looks at the first byte).
      const bool u_kind = src_[t.start] == 'u';
      pieces.push_back(ParserBuffers::Piece{nullptr, ByteRange{t.start, t.end},
                                            std::uint32_t(strbuf.size()),
                                            std::uint32_t(value.size()), u_kind});
      strbuf += value;
      advance();
    } else {
      fstrings = true;
      if (!fstring()) return nullptr;
    }
    ++count;
  }
  if (bytes && (unicode || fstrings)) {
    return raise("cannot mix bytes and nonbytes literals", toks_[start].start);
  }
  const ByteRange whole = span(start);
  const std::size_t n = pieces.size();
  if (!fstrings) {
    const auto& first = pieces[first_piece];
    auto* c = node<ConstantExpr>(ExprKind::Constant, count == 1 ? first.range : whole);
    c->value.kind = bytes ? ConstantKind::Bytes : ConstantKind::Str;
    c->value.text = arena_.copy_text(std::string_view(strbuf).substr(first_text));
    if (first.unicode_kind) c->kind = u_kind();
    return c;
  }
  // Adjacent text parts fold into one Constant spanning them (keeping the
  // first one's kind); a lone part keeps its own range; empty text goes.
  Restore<std::vector<void*>> restore_ptrs(buf_.ptrs);
  const std::size_t mark = buf_.ptrs.size();
  for (std::size_t i = first_piece; i < n;) {
    if (pieces[i].expr) {
      push(pieces[i].expr);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && !pieces[j].expr) ++j;
    const auto& a = pieces[i];
    const auto& b = pieces[j - 1];
    std::size_t length = b.offset + b.length - a.offset;
    if (length != 0) {
      std::string_view value = std::string_view(strbuf).substr(a.offset, length);
      ByteRange range = j - i == 1 ? a.range : ByteRange{a.range.start, b.range.end};
      push(str_constant(value, range, a.unicode_kind));
    }
    i = j;
  }
  auto* js = node<JoinedStrExpr>(ExprKind::JoinedStr, whole);
  js->values = take_ptrs<Expr>(mark);
  return js;
}

// One f-string: its literal parts and replacement fields become pieces of
// the enclosing string group.
bool Parser::fstring() {
  const Tok& start_tok = toks_[pos_];
  StringPrefix prefix = string_prefix(text(start_tok));
  const bool raw = prefix.raw;
  advance();
  auto& pieces = buf_.pieces;
  for (;;) {
    switch (k()) {
      case kFMiddle: {
        const Tok& t = toks_[pos_];
        std::string& value = buf_.tmp;
        if (!decode_middle(t, raw, value)) return false;
        // A part ending in a doubled brace keeps one brace as text, but
        // CPython's range for it covers both.
        std::uint32_t end = t.end;
        if (end > t.start && end < src_.size() && toks_[pos_ + 1].start == end + 1 &&
            (src_[end] == '{' || src_[end] == '}') && src_[end - 1] == src_[end]) {
          ++end;
        }
        if (!value.empty()) {
          pieces.push_back(ParserBuffers::Piece{nullptr, ByteRange{t.start, end},
                                                std::uint32_t(buf_.strbuf.size()),
                                                std::uint32_t(value.size()), false});
          buf_.strbuf += value;
        }
        advance();
        break;
      }
      case kLBrace:
        if (!replacement_field(raw, false, nullptr)) return false;
        break;
      case kFEnd:
        advance();
        return true;
      default:
        return false;
    }
  }
}

bool Parser::replacement_field(bool raw, bool in_format_spec, Expr** spec_item) {
  DepthGuard guard(*this, kReplacementFieldFrames);
  if (!guard.ok) return false;
  const std::size_t lbrace = pos_;
  advance();
  Expr* value = k() == kYield ? yield_expr() : star_expressions();
  if (!value) return false;
  const bool debug = accept(kEqual);
  std::int8_t conversion = -1;
  std::size_t bang = 0;
  if (k() == kExclamation) {
    bang = pos_;
    advance();
    if (k() != kName) return false;
    const Tok& name = toks_[pos_];
    if (name.start != toks_[bang].end) {
      raise("f-string: conversion type must come right after the exclamanation mark",
            toks_[bang].start);
      return false;
    }
    Text conv = identifier(name);
    if (conv != "s" && conv != "r" && conv != "a") {
      raise("f-string: invalid conversion character '" + std::string(conv) +
                "': expected 's', 'r', or 'a'",
            name.start);
      return false;
    }
    conversion = static_cast<std::int8_t>(conv[0]);
    advance();
  }
  Expr* spec = nullptr;
  std::size_t colon = 0;
  if (k() == kColon) {
    colon = pos_;
    spec = format_spec(colon);
    if (!spec) return false;
  }
  if (k() != kRBrace) return false;
  const std::size_t rbrace = pos_;
  advance();
  auto* fv = node<FormattedValueExpr>(ExprKind::FormattedValue,
                                      ByteRange{toks_[lbrace].start, toks_[rbrace].end});
  fv->value = value;
  fv->format_spec = spec;
  fv->conversion = conversion;
  if (debug && !spec && conversion < 0) fv->conversion = 'r';
  if (in_format_spec) {
    // CPython 3.12 builds a Constant without a value for this and then fails
    // to convert the tree; the input is refused here instead.
    if (debug) {
      raise("f-string: '=' is not supported inside a format spec", toks_[lbrace].start);
      return false;
    }
    *spec_item = fv;
    return true;
  }
  auto& pieces = buf_.pieces;
  if (debug) {
    std::uint32_t from = toks_[lbrace].end;
    std::uint32_t to = bang ? toks_[bang].start : spec ? toks_[colon].start : toks_[rbrace].start;
    std::string& value_text = buf_.tmp;
    if (!debug_text(from, to, raw, value_text)) return false;
    if (!value_text.empty()) {
      pieces.push_back(ParserBuffers::Piece{nullptr, ByteRange{from, to},
                                            std::uint32_t(buf_.strbuf.size()),
                                            std::uint32_t(value_text.size()), false});
      buf_.strbuf += value_text;
    }
  }
  pieces.push_back(ParserBuffers::Piece{fv, fv->range, 0, 0, false});
  return true;
}

// A format spec is a JoinedStr of its literal parts (decoded as non-raw text
// even in raw f-strings, as CPython 3.12 does) and nested fields. Parts are not
// folded; a spec that is one empty part is an empty JoinedStr.
Expr* Parser::format_spec(std::size_t colon_tok) {
  advance();  // ':'
  Restore<std::vector<void*>> restore(buf_.ptrs);
  const std::size_t mark = buf_.ptrs.size();
  for (;;) {
    if (k() == kFMiddle) {
      const Tok& t = toks_[pos_];
      std::string& value = buf_.tmp;
      if (!decode_middle(t, false, value)) return nullptr;
      push(str_constant(value, ByteRange{t.start, t.end}, false));
      advance();
    } else if (k() == kLBrace) {
      Expr* item = nullptr;
      if (!replacement_field(false, true, &item)) return nullptr;
      push(item);
    } else {
      break;
    }
  }
  if (buf_.ptrs.size() - mark == 1) {
    auto* only = static_cast<Expr*>(buf_.ptrs[mark]);
    if (only->kind == ExprKind::Constant && as<ConstantExpr>(only)->value.text.empty()) {
      uncount(only);
      buf_.ptrs.resize(mark);
    }
  }
  auto* js = node<JoinedStrExpr>(ExprKind::JoinedStr, span(colon_tok));
  js->values = take_ptrs<Expr>(mark);
  return js;
}

}  // namespace pyparse::detail
