// Text of a syntax tree in exactly the format of CPython 3.12's
// ast.dump(tree, include_attributes=...), for the dump tool and the tests.
//
// The tree is printed as Python's `ast` module would hold it: `defaults` and
// `kw_defaults` are derived from the parameter entries, positions are turned
// into lines and columns by the native rule (a line ends at LF only; columns
// count UTF-8 bytes), fields holding None are left out when the ast class
// declares them optional, and constants are printed with Python's repr.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pyparse/syntax_tree.h"
#include "pyparse/unicode.h"

namespace pyparse::dump {

// ------------------------------------------------------------------ reprs

// The quote repr() puts around a str or bytes value.
inline char repr_quote(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // The result follows repr's choice of quote: double quotes only when the text holds a single
  // quote and no double quote. For example, it's gives '"', while a'b"c keeps '\'' and has its
  // single quote escaped later.
  return has_single && !has_double ? '"' : '\'';
}

// `\` `kind` and `digits` hex digits of `c`.
inline void hex_escape(std::string& out, char kind, char32_t c, int digits) {
  static const char* hex = "0123456789abcdef";
  out += '\\';
  out += kind;
  // Writes nibbles from the most significant down, in lower case. For example, c = 0x1F with kind
  // 'x' and 2 digits gives \x1f.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(c >> shift) & 15];
}

// The escapes str and bytes reprs share: the quote, backslash, tab, newline,
// carriage return and the other control characters. False for any other `c`.
inline bool repr_ascii_escape(std::string& out, char32_t c, char quote) {
  // Only the quote that was chosen is escaped. With quote '"', a single quote falls through to the
  // false return and the caller writes it unchanged.
  if (c == char32_t(quote) || c == '\\') {
    out += '\\';
    out += char(c);
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c < ' ' || c == 0x7F) {
    hex_escape(out, 'x', c, 2);
  } else {
    return false;
  }
  return true;
}

// repr() of a str held in extended UTF-8 (lone surrogates as three bytes).
inline void repr_str(std::string& out, std::string_view s) {
  // The quote is chosen by scanning the raw bytes. This works because every byte of a multibyte
  // sequence is 0x80 or above, so it can never be taken for an ASCII quote.
  char quote = repr_quote(s);
  out += quote;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    char32_t c;
    int n;
    // Decodes one sequence per step by its lead byte. A lead byte without enough bytes after it is
    // taken alone as its own value.
    if (*p < 0x80) {
      c = *p;
      n = 1;
    } else if ((*p & 0xE0) == 0xC0 && p + 1 < end) {
      c = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      n = 2;
    } else if ((*p & 0xF0) == 0xE0 && p + 2 < end) {
      c = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      n = 3;
    } else if (p + 3 < end) {
      c = ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      n = 4;
    } else {
      c = *p;
      n = 1;
    }
    // Keeps the start of the sequence, so a printable character is copied in its original encoding
    // rather than encoded again.
    const auto* bytes = reinterpret_cast<const char*>(p);
    p += n;
    if (repr_ascii_escape(out, c, quote)) continue;
    // Once the escapes are handled, anything below 0x7F is printable ASCII and is written as it
    // is.
    if (c < 0x7F) {
      out += char(c);
    } else if (pyparse::is_printable(c)) {
      out.append(bytes, n);
    } else if (c <= 0xFF) {
      hex_escape(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      hex_escape(out, 'u', c, 4);
    } else {
      hex_escape(out, 'U', c, 8);
    }
  }
  out += quote;
}

// repr() of bytes: a b prefix, the escapes shared with str, bytes 0x80 and above as \xNN, and
// every other byte as it is.
inline void repr_bytes(std::string& out, std::string_view s) {
  char quote = repr_quote(s);
  out += 'b';
  out += quote;
  for (unsigned char c : s) {
    if (repr_ascii_escape(out, c, quote)) continue;
    // Nothing is decoded here: each byte stands for itself, so 0xE9 is \xe9 even where it could
    // belong to a UTF-8 sequence.
    if (c >= 0x80) {
      hex_escape(out, 'x', c, 2);
    } else {
      out += char(c);
    }
  }
  out += quote;
}

// repr() of a float; `add_dot_zero` is false for the parts of a complex.
inline void repr_float(std::string& out, double v, bool add_dot_zero = true) {
  // NaN is printed without a sign whatever its sign bit; infinities keep theirs.
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  // With no precision given, to_chars produces the shortest scientific form that reads back as the
  // same double, e.g. 1234.5 gives "1.2345e+03". Its digits and exponent are then laid out again
  // below.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  // Drops the decimal point, so the mantissa "1.2345" becomes the digit string "12345".
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars rejects a leading '+', so that character is skipped. A "-05" exponent is parsed
  // with its sign.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // For 1234.5, exp10 is 3 and decpt is 4, i.e. 0.12345 × 10^4.
  int decpt = exp10 + 1;  // value = 0.DIGITS * 10^decpt
  if (negative) out += '-';
  // Zero is tested after the sign has been written, so -0.0 prints "-0.0", or "-0" as a complex
  // part.
  if (v == 0.0) {
    out += add_dot_zero ? "0.0" : "0";
    return;
  }
  // Exponent form is used when decpt is above 16 or below -3. 1e16 has decpt 17 and gives "1e+16",
  // and 0.00001 has decpt -4 and gives "1e-05". 1e15 (decpt 16) and 0.0001 (decpt -3) stay
  // positional.
  if (decpt > 16 || decpt < -3) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    int e = decpt - 1;
    out += e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    // Exponents get at least two digits, so an exponent of -5 is written "-05".
    if (e < 10) out += '0';
    out += std::to_string(e);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(std::size_t(-decpt), '0');
    out += digits;
  } else if (std::size_t(decpt) >= digits.size()) {
    out += digits;
    out.append(std::size_t(decpt) - digits.size(), '0');
    if (add_dot_zero) out += ".0";
  } else {
    out.append(digits, 0, std::size_t(decpt));
    out += '.';
    out.append(digits, std::size_t(decpt), std::string::npos);
  }
}

// Decimal text of an integer given by its digits in base 2, 8, 10 or 16.
inline void int_to_decimal(std::string& out, std::string_view digits, int base, bool negative) {
  // Base-10 digits are already decimal. Leading zeros are stripped but the last digit is kept
  // ("007" gives "7", "000" gives "0"), and zero never gets a minus sign.
  if (base == 10) {
    std::size_t i = 0;
    while (i + 1 < digits.size() && digits[i] == '0') ++i;
    if (negative && !(digits.size() - i == 1 && digits[i] == '0')) out += '-';
    out.append(digits.substr(i));
    return;
  }
  // Little-endian limbs of 10^9.
  std::vector<std::uint32_t> limbs{0};
  // Horner's rule over 10^9 limbs: each digit multiplies the whole value by the base and adds
  // itself, carrying through the limbs. "ff" in base 16 gives 15, then 15×16+15 = 255.
  for (char ch : digits) {
    // OR-ing with 0x20 lowercases hex letters, so 'F' and 'f' both map to 15.
    std::uint32_t d = ch <= '9' ? std::uint32_t(ch - '0') : std::uint32_t((ch | 0x20) - 'a' + 10);
    std::uint64_t carry = d;
    for (auto& limb : limbs) {
      // This cannot overflow: a limb is below 10^9, the base is at most 16 and the carry stays
      // small, so x fits easily in 64 bits.
      std::uint64_t x = std::uint64_t(limb) * std::uint64_t(base) + carry;
      limb = std::uint32_t(x % 1000000000u);
      carry = x / 1000000000u;
    }
    // A limb is added only when the value grows past the limbs it already has.
    if (carry) limbs.push_back(std::uint32_t(carry));
  }
  bool zero = limbs.size() == 1 && limbs[0] == 0;
  if (negative && !zero) out += '-';
  // The most significant limb is printed unpadded and the others are zero-padded to nine digits.
  // Limbs {5, 1} print as "1000000005".
  out += std::to_string(limbs.back());
  // The post-decrement test walks from size-2 down to 0 and stops without wrapping the unsigned
  // index.
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    std::string part = std::to_string(limbs[i]);
    out.append(9 - part.size(), '0');
    out += part;
  }
}

inline void repr_constant(std::string& out, const ConstantValue& v) {
  switch (v.kind) {
    case ConstantKind::None: out += "None"; break;
    case ConstantKind::Bool: out += v.bool_value ? "True" : "False"; break;
    case ConstantKind::Str: repr_str(out, v.text); break;
    case ConstantKind::Bytes: repr_bytes(out, v.text); break;
    case ConstantKind::Int: int_to_decimal(out, v.text, v.int_base, v.int_negative); break;
    case ConstantKind::Tuple:
      out += '(';
      for (std::size_t i = 0; i < v.tuple.size(); ++i) {
        if (i) out += ", ";
        // Tuple elements are printed recursively. A one-element tuple gets a trailing comma,
        // "(1,)", and an empty one prints "()".
        repr_constant(out, *v.tuple[i]);
      }
      if (v.tuple.size() == 1) out += ',';
      out += ')';
      break;
    case ConstantKind::Float: repr_float(out, v.real); break;
    case ConstantKind::Complex:
      // The bare imaginary form is used only when the real part is +0.0: 2j gives "2j". A real
      // part of -0.0 takes the parenthesized form.
      if (v.real == 0.0 && !std::signbit(v.real)) {
        repr_float(out, v.imag, false);
        out += 'j';
      } else {
        out += '(';
        repr_float(out, v.real, false);
        // '+' is written for a non-negative imaginary part, while repr_float writes '-' itself.
        // NaN counts as unsigned and so gets '+'. The parts carry no ".0", so 1.0+2.0j gives
        // "(1+2j)" and 1-2j gives "(1-2j)".
        if (!std::signbit(v.imag) || std::isnan(v.imag)) out += '+';
        repr_float(out, v.imag, false);
        out += "j)";
      }
      break;
    case ConstantKind::Ellipsis: out += "Ellipsis"; break;
  }
}

// ------------------------------------------------------------------ tree

class Dumper {
 public:
  Dumper(std::string_view source, bool include_attributes, std::string& out)
      : out_(out), attributes_(include_attributes) {
    // line_starts_ holds the offset of each line's first byte, beginning with 0. Only LF starts a
    // new line, so a CR before it counts in the previous line's columns.
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\n') line_starts_.push_back(std::uint32_t(i + 1));
    }
  }

  void module(const Module& m) {
    out_ += "Module(body=";
    stmts(m.body);
    out_ += ", type_ignores=[";
    // TypeIgnore entries are printed with lineno and tag only, never with positions.
    for (std::size_t i = 0; i < m.type_ignores.size(); ++i) {
      if (i) out_ += ", ";
      out_ += "TypeIgnore(lineno=" + std::to_string(m.type_ignores[i].lineno) + ", tag=";
      repr_str(out_, m.type_ignores[i].tag);
      out_ += ')';
    }
    out_ += "])";
  }

 private:
  // Fields are written as "name=value" separated by ", "; a node is open
  // between begin() and end().
  void begin(const char* cls) {
    out_ += cls;
    out_ += '(';
    // first_ is a stack with one flag per open node, true until that node's first field is
    // written, so a nested node does not disturb its parent's separators.
    first_.push_back(true);
  }
  void field(const char* name) {
    if (!first_.back()) out_ += ", ";
    first_.back() = false;
    out_ += name;
    out_ += '=';
  }
  void end(const ByteRange* range) {
    // The four position fields are appended last, and only when the node has a range and
    // attributes were requested.
    if (range && attributes_) {
      auto locate = [&](std::uint32_t offset, std::size_t& line, std::uint32_t& col) {
        auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
        std::size_t index = std::size_t(it - line_starts_.begin()) - 1;
        line = index + 1;
        col = offset - line_starts_[index];
      };
      std::size_t l1, l2;
      std::uint32_t c1, c2;
      locate(range->start, l1, c1);
      locate(range->end, l2, c2);
      field("lineno");
      out_ += std::to_string(l1);
      field("col_offset");
      out_ += std::to_string(c1);
      field("end_lineno");
      out_ += std::to_string(l2);
      field("end_col_offset");
      out_ += std::to_string(c2);
    }
    out_ += ')';
    // Pops the flag that begin() pushed. Every begin() must be paired with exactly one end().
    first_.pop_back();
  }
  void ident(const char* name, Text t) {
    field(name);
    repr_str(out_, t);
  }
  void opt_ident(const char* name, const OptText& t) {
    // An absent optional name leaves its field out entirely, not as None.
    if (t) ident(name, *t);
  }
  void integer(const char* name, long long v) {
    field(name);
    out_ += std::to_string(v);
  }
  void simple(const char* name, const char* cls) {
    field(name);
    out_ += cls;
    out_ += "()";
  }
  void ctx(ExprContext c) { simple("ctx", expr_context_name(c)); }

  // Writes a bracketed list with no field name; the callback writes each element, possibly as a
  // whole node.
  template <class T, class F>
  void items(const Seq<T>& seq, F&& each) {
    out_ += '[';
    for (std::size_t i = 0; i < seq.size(); ++i) {
      if (i) out_ += ", ";
      each(seq[i]);
    }
    out_ += ']';
  }
  template <class T, class F>
  void list(const char* name, const Seq<T>& seq, F&& each) {
    field(name);
    items(seq, each);
  }
  void stmts(const Seq<Stmt*>& l) {
    items(l, [&](const Stmt* s) { stmt(s); });
  }
  void stmt_list(const char* name, const Seq<Stmt*>& l) {
    field(name);
    stmts(l);
  }
  void text_list(const char* name, const Seq<Text>& l) {
    list(name, l, [&](Text t) { repr_str(out_, t); });
  }
  void arg_list(const char* name, const Seq<ParameterEntry>& l) {
    list(name, l, [&](const ParameterEntry& e) { arg(e.parameter); });
  }
  void expr_list(const char* name, const Seq<Expr*>& l) {
    // Null entries print None inside the list, so it stays aligned with a parallel list such as a
    // Dict's values.
    list(name, l, [&](const Expr* e) { expr_or_none(e); });
  }
  void expr_field(const char* name, const Expr* e) {
    field(name);
    expr(e);
  }
  void opt_expr(const char* name, const Expr* e) {
    if (e) expr_field(name, e);
  }
  void expr_or_none(const Expr* e) {
    if (e) {
      expr(e);
    } else {
      out_ += "None";
    }
  }
  void type_params(const Seq<TypeParam*>& l) {
    list("type_params", l, [&](const TypeParam* p) {
      // Only TypeVar is given a bound field; the other type parameter kinds print their name
      // alone.
      begin(type_param_kind_name(p->kind));
      ident("name", p->name);
      if (p->kind == TypeParamKind::TypeVar) opt_expr("bound", p->bound);
      end(&p->range);
    });
  }
  void keywords(const Seq<Keyword*>& l) {
    list("keywords", l, [&](const Keyword* k) {
      begin("keyword");
      opt_ident("arg", k->arg);
      expr_field("value", k->value);
      end(&k->range);
    });
  }
  void arg(const Arg* a) {
    begin("arg");
    ident("arg", a->arg);
    opt_expr("annotation", a->annotation);
    if (a->type_comment) ident("type_comment", *a->type_comment);
    end(&a->range);
  }
  void arguments(const Arguments* a) {
    // Writes its own field name "args", which is the name FunctionDef and Lambda both use for this
    // node.
    field("args");
    begin("arguments");
    arg_list("posonlyargs", a->posonlyargs);
    arg_list("args", a->args);
    if (a->vararg) {
      field("vararg");
      arg(a->vararg);
    }
    arg_list("kwonlyargs", a->kwonlyargs);
    // One entry per keyword-only parameter, with None where it has no default: def f(*, a, b=1)
    // gives [None, Constant(1)].
    list("kw_defaults", a->kwonlyargs, [&](const ParameterEntry& e) { expr_or_none(e.default_value); });
    if (a->kwarg) {
      field("kwarg");
      arg(a->kwarg);
    }
    field("defaults");
    out_ += '[';
    bool any = false;
    // defaults lists only the positional parameters that have one, in order, so def f(a, b=1, c=2)
    // gives [1, 2]. The reader matches them to the last parameters.
    for (const auto* seq : {&a->posonlyargs, &a->args}) {
      for (const ParameterEntry& e : *seq) {
        if (!e.default_value) continue;
        if (any) out_ += ", ";
        any = true;
        expr(e.default_value);
      }
    }
    out_ += ']';
    // arguments, comprehension, withitem and match_case carry no position attributes, so they
    // close without a range.
    end(nullptr);
  }
  void comprehensions(const Seq<Comprehension>& l) {
    list("generators", l, [&](const Comprehension& c) {
      begin("comprehension");
      expr_field("target", c.target);
      expr_field("iter", c.iter);
      expr_list("ifs", c.ifs);
      integer("is_async", c.is_async ? 1 : 0);
      end(nullptr);
    });
  }

  void stmt(const Stmt* s) {
    // The kind name serves as the class name. Each case writes the fields in the order ast.dump
    // lists them, and optional ones are skipped when absent.
    begin(stmt_kind_name(s->kind));
    switch (s->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        // The async variants share their node struct with the plain ones; only the class name
        // printed by begin() differs.
        auto* f = as<FunctionDefStmt>(s);
        ident("name", f->name);
        arguments(f->args);
        stmt_list("body", f->body);
        expr_list("decorator_list", f->decorator_list);
        opt_expr("returns", f->returns);
        opt_ident("type_comment", f->type_comment);
        type_params(f->type_params);
        break;
      }
      case StmtKind::ClassDef: {
        auto* c = as<ClassDefStmt>(s);
        ident("name", c->name);
        expr_list("bases", c->bases);
        keywords(c->keywords);
        stmt_list("body", c->body);
        expr_list("decorator_list", c->decorator_list);
        type_params(c->type_params);
        break;
      }
      case StmtKind::Return: opt_expr("value", as<ReturnStmt>(s)->value); break;
      case StmtKind::Delete: expr_list("targets", as<DeleteStmt>(s)->targets); break;
      case StmtKind::Assign:
        expr_list("targets", as<AssignStmt>(s)->targets);
        expr_field("value", as<AssignStmt>(s)->value);
        opt_ident("type_comment", as<AssignStmt>(s)->type_comment);
        break;
      case StmtKind::TypeAlias:
        expr_field("name", as<TypeAliasStmt>(s)->name);
        type_params(as<TypeAliasStmt>(s)->type_params);
        expr_field("value", as<TypeAliasStmt>(s)->value);
        break;
      case StmtKind::AugAssign:
        expr_field("target", as<AugAssignStmt>(s)->target);
        simple("op", binary_operator_name(as<AugAssignStmt>(s)->op));
        expr_field("value", as<AugAssignStmt>(s)->value);
        break;
      case StmtKind::AnnAssign:
        expr_field("target", as<AnnAssignStmt>(s)->target);
        expr_field("annotation", as<AnnAssignStmt>(s)->annotation);
        opt_expr("value", as<AnnAssignStmt>(s)->value);
        integer("simple", as<AnnAssignStmt>(s)->simple ? 1 : 0);
        break;
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        auto* f = as<ForStmt>(s);
        expr_field("target", f->target);
        expr_field("iter", f->iter);
        stmt_list("body", f->body);
        stmt_list("orelse", f->orelse);
        opt_ident("type_comment", f->type_comment);
        break;
      }
      case StmtKind::While:
        expr_field("test", as<WhileStmt>(s)->test);
        stmt_list("body", as<WhileStmt>(s)->body);
        stmt_list("orelse", as<WhileStmt>(s)->orelse);
        break;
      case StmtKind::If:
        expr_field("test", as<IfStmt>(s)->test);
        stmt_list("body", as<IfStmt>(s)->body);
        stmt_list("orelse", as<IfStmt>(s)->orelse);
        break;
      case StmtKind::With:
      case StmtKind::AsyncWith: {
        auto* w = as<WithStmt>(s);
        list("items", w->items, [&](const WithItem& item) {
          begin("withitem");
          expr_field("context_expr", item.context_expr);
          opt_expr("optional_vars", item.optional_vars);
          end(nullptr);
        });
        stmt_list("body", w->body);
        opt_ident("type_comment", w->type_comment);
        break;
      }
      case StmtKind::Match: {
        auto* m = as<MatchStmt>(s);
        expr_field("subject", m->subject);
        list("cases", m->cases, [&](const MatchCase& c) {
          begin("match_case");
          field("pattern");
          pattern(c.pattern);
          opt_expr("guard", c.guard);
          stmt_list("body", c.body);
          end(nullptr);
        });
        break;
      }
      case StmtKind::Raise:
        opt_expr("exc", as<RaiseStmt>(s)->exc);
        opt_expr("cause", as<RaiseStmt>(s)->cause);
        break;
      case StmtKind::Try:
      case StmtKind::TryStar: {
        auto* t = as<TryStmt>(s);
        stmt_list("body", t->body);
        list("handlers", t->handlers, [&](const ExceptHandler* h) {
          begin("ExceptHandler");
          opt_expr("type", h->type);
          opt_ident("name", h->name);
          stmt_list("body", h->body);
          end(&h->range);
        });
        stmt_list("orelse", t->orelse);
        stmt_list("finalbody", t->finalbody);
        break;
      }
      case StmtKind::Assert:
        expr_field("test", as<AssertStmt>(s)->test);
        opt_expr("msg", as<AssertStmt>(s)->msg);
        break;
      case StmtKind::Import:
      case StmtKind::ImportFrom: {
        // Import and ImportFrom both hold an alias list, but only ImportFrom has module and level.
        const Seq<Alias*>& names = s->kind == StmtKind::Import ? as<ImportStmt>(s)->names
                                                               : as<ImportFromStmt>(s)->names;
        if (s->kind == StmtKind::ImportFrom) opt_ident("module", as<ImportFromStmt>(s)->module);
        list("names", names, [&](const Alias* a) {
          begin("alias");
          ident("name", a->name);
          opt_ident("asname", a->asname);
          end(&a->range);
        });
        // level is printed only when it is set.
        if (s->kind == StmtKind::ImportFrom && as<ImportFromStmt>(s)->level) {
          integer("level", *as<ImportFromStmt>(s)->level);
        }
        break;
      }
      case StmtKind::Global:
      case StmtKind::Nonlocal:
        // Global and Nonlocal share one node struct holding only the names.
        text_list("names", as<GlobalStmt>(s)->names);
        break;
      case StmtKind::Expr: expr_field("value", as<ExprStmt>(s)->value); break;
      case StmtKind::Pass:
      case StmtKind::Break:
      // These kinds have no fields, e.g. "Pass()" with positions only when requested.
      case StmtKind::Continue: break;
    }
    end(&s->range);
  }

  void expr(const Expr* e) {
    begin(expr_kind_name(e->kind));
    switch (e->kind) {
      case ExprKind::BoolOp:
        simple("op", bool_operator_name(as<BoolOpExpr>(e)->op));
        expr_list("values", as<BoolOpExpr>(e)->values);
        break;
      case ExprKind::NamedExpr:
        expr_field("target", as<NamedExprExpr>(e)->target);
        expr_field("value", as<NamedExprExpr>(e)->value);
        break;
      case ExprKind::BinOp:
        expr_field("left", as<BinOpExpr>(e)->left);
        simple("op", binary_operator_name(as<BinOpExpr>(e)->op));
        expr_field("right", as<BinOpExpr>(e)->right);
        break;
      case ExprKind::UnaryOp:
        simple("op", unary_operator_name(as<UnaryOpExpr>(e)->op));
        expr_field("operand", as<UnaryOpExpr>(e)->operand);
        break;
      case ExprKind::Lambda:
        arguments(as<LambdaExpr>(e)->args);
        expr_field("body", as<LambdaExpr>(e)->body);
        break;
      case ExprKind::IfExp:
        expr_field("test", as<IfExpExpr>(e)->test);
        expr_field("body", as<IfExpExpr>(e)->body);
        expr_field("orelse", as<IfExpExpr>(e)->orelse);
        break;
      case ExprKind::Dict:
        expr_list("keys", as<DictExpr>(e)->keys);
        expr_list("values", as<DictExpr>(e)->values);
        break;
      case ExprKind::Set: expr_list("elts", as<SetExpr>(e)->elts); break;
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp:
        expr_field("elt", as<ComprehensionExpr>(e)->elt);
        comprehensions(as<ComprehensionExpr>(e)->generators);
        break;
      case ExprKind::DictComp:
        expr_field("key", as<DictCompExpr>(e)->key);
        expr_field("value", as<DictCompExpr>(e)->value);
        comprehensions(as<DictCompExpr>(e)->generators);
        break;
      case ExprKind::Await:
      // Await and YieldFrom share a node holding only value, which is never absent, unlike
      // Yield's.
      case ExprKind::YieldFrom: expr_field("value", as<AwaitExpr>(e)->value); break;
      case ExprKind::Yield: opt_expr("value", as<YieldExpr>(e)->value); break;
      case ExprKind::Compare: {
        auto* c = as<CompareExpr>(e);
        expr_field("left", c->left);
        // Comparison operators print as bare class instances, e.g. ops=[Lt(), LtE()].
        list("ops", c->ops, [&](CompareOperator op) {
          out_ += compare_operator_name(op);
          out_ += "()";
        });
        expr_list("comparators", c->comparators);
        break;
      }
      case ExprKind::Call:
        expr_field("func", as<CallExpr>(e)->func);
        expr_list("args", as<CallExpr>(e)->args);
        keywords(as<CallExpr>(e)->keywords);
        break;
      case ExprKind::FormattedValue:
        expr_field("value", as<FormattedValueExpr>(e)->value);
        // conversion is printed as a plain integer, as it is stored.
        integer("conversion", as<FormattedValueExpr>(e)->conversion);
        opt_expr("format_spec", as<FormattedValueExpr>(e)->format_spec);
        break;
      case ExprKind::JoinedStr: expr_list("values", as<JoinedStrExpr>(e)->values); break;
      case ExprKind::Constant:
        field("value");
        repr_constant(out_, as<ConstantExpr>(e)->value);
        // kind appears only when the constant has one.
        opt_ident("kind", as<ConstantExpr>(e)->kind);
        break;
      case ExprKind::Attribute:
        expr_field("value", as<AttributeExpr>(e)->value);
        ident("attr", as<AttributeExpr>(e)->attr);
        ctx(as<AttributeExpr>(e)->ctx);
        break;
      case ExprKind::Subscript:
        expr_field("value", as<SubscriptExpr>(e)->value);
        expr_field("slice", as<SubscriptExpr>(e)->slice);
        ctx(as<SubscriptExpr>(e)->ctx);
        break;
      case ExprKind::Starred:
        expr_field("value", as<StarredExpr>(e)->value);
        ctx(as<StarredExpr>(e)->ctx);
        break;
      case ExprKind::Name:
        ident("id", as<NameExpr>(e)->id);
        ctx(as<NameExpr>(e)->ctx);
        break;
      case ExprKind::List:
      case ExprKind::Tuple:
        expr_list("elts", as<SequenceExpr>(e)->elts);
        ctx(as<SequenceExpr>(e)->ctx);
        break;
      case ExprKind::Slice:
        opt_expr("lower", as<SliceExpr>(e)->lower);
        opt_expr("upper", as<SliceExpr>(e)->upper);
        opt_expr("step", as<SliceExpr>(e)->step);
        break;
    }
    end(&e->range);
  }

  void pattern(const Pattern* p) {
    begin(pattern_kind_name(p->kind));
    // A local helper that prints a named list of sub-patterns by recursing into pattern().
    auto patterns = [&](const char* name, const Seq<Pattern*>& l) {
      list(name, l, [&](const Pattern* q) { pattern(q); });
    };
    switch (p->kind) {
      case PatternKind::MatchValue: expr_field("value", as<MatchValuePattern>(p)->value); break;
      case PatternKind::MatchSingleton:
        field("value");
        repr_constant(out_, as<MatchSingletonPattern>(p)->value);
        break;
      case PatternKind::MatchSequence:
      // MatchSequence and MatchOr share one struct, holding only their patterns.
      case PatternKind::MatchOr: patterns("patterns", as<MatchSequencePattern>(p)->patterns); break;
      case PatternKind::MatchMapping:
        expr_list("keys", as<MatchMappingPattern>(p)->keys);
        patterns("patterns", as<MatchMappingPattern>(p)->patterns);
        opt_ident("rest", as<MatchMappingPattern>(p)->rest);
        break;
      case PatternKind::MatchClass: {
        auto* c = as<MatchClassPattern>(p);
        expr_field("cls", c->cls);
        patterns("patterns", c->patterns);
        text_list("kwd_attrs", c->kwd_attrs);
        patterns("kwd_patterns", c->kwd_patterns);
        break;
      }
      case PatternKind::MatchStar: opt_ident("name", as<MatchStarPattern>(p)->name); break;
      case PatternKind::MatchAs:
        // pattern and name are both optional, so a wildcard `case _:` prints as MatchAs() plus
        // positions.
        if (as<MatchAsPattern>(p)->pattern) {
          field("pattern");
          pattern(as<MatchAsPattern>(p)->pattern);
        }
        opt_ident("name", as<MatchAsPattern>(p)->name);
        break;
    }
    end(&p->range);
  }

  // A reference to the caller's string; the dumper only appends to it.
  std::string& out_;
  bool attributes_;
  std::vector<std::uint32_t> line_starts_;
  std::vector<bool> first_;
};

// Appends the dump of `module` (parsed from `source`) to `out`.
inline void dump_module(const Module& module, std::string_view source, bool include_attributes,
                        std::string& out) {
  // The temporary Dumper lives only for this call, and its result is left in `out`, appended after
  // any text already there.
  Dumper(source, include_attributes, out).module(module);
}

}  // namespace pyparse::dump
