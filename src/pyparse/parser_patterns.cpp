// Patterns of `case` clauses.
#include <string>

#include "pyparse/parser_internal.h"

namespace pyparse::detail {

// Says whether a token can begin another item after a comma in patterns(); kStar is included for
// star patterns.
bool Parser::can_start_pattern(std::uint8_t kind) const {
  switch (kind) {
    case kName: case kNumber: case kString: case kFStart: case kMinus: case kLPar: case kLSqb:
    case kLBrace: case kNone: case kTrue: case kFalse: case kStar:
      return true;
    default:
      return false;
  }
}

// pattern_capture_target: a name other than `_`, not followed by '.', '(' or
// '='. Consumed into `out` when it is there.
bool Parser::capture_target(OptText& out) {
  // `_` is left out so the wildcard stays a wildcard, and the one-token lookahead keeps `a.b`,
  // `C(` and `k=` from being taken as captures; on false nothing is consumed.
  if (k() != kName || toks_[pos_].soft == kSoftUnderscore) return false;
  std::uint8_t next = peek_kind();
  if (next == kDot || next == kLPar || next == kEqual) return false;
  out = identifier(toks_[pos_]);
  advance();
  return true;
}

Pattern* Parser::patterns() {
  std::size_t start = pos_;
  Pattern* first = maybe_star_pattern();
  if (!first) return nullptr;
  // A lone star pattern with no comma is rejected: `case *x:` fails while `case *x, y:` becomes a
  // sequence.
  if (k() != kComma) return first->kind == PatternKind::MatchStar ? nullptr : first;
  Seq<Pattern*> items;
  // The second callback tells item_list whether the token after a comma starts another item.
  if (!item_list(first, kComma, [this] { return maybe_star_pattern(); },
                 [this] { return can_start_pattern(k()); }, items)) {
    return nullptr;
  }
  auto* seq = node<MatchSequencePattern>(PatternKind::MatchSequence, span(start));
  seq->patterns = items;
  return seq;
}

Pattern* Parser::maybe_star_pattern() {
  if (k() != kStar) return pattern();
  std::size_t start = pos_;
  advance();
  OptText name;
  // `*_` makes a star pattern with no name.
  if (at_soft(kSoftUnderscore)) {
    advance();
  } else if (!capture_target(name)) {
    return nullptr;
  }
  auto* p = node<MatchStarPattern>(PatternKind::MatchStar, span(start));
  p->name = name;
  return p;
}

Pattern* Parser::pattern() {
  std::size_t start = pos_;
  Pattern* p = or_pattern();
  // `p as name` wraps the whole or-pattern; `as _` fails because capture_target rejects `_`.
  if (!p || k() != kAs) return p;
  advance();
  OptText name;
  if (!capture_target(name)) return nullptr;
  auto* as = node<MatchAsPattern>(PatternKind::MatchAs, span(start));
  as->pattern = p;
  as->name = name;
  return as;
}

Pattern* Parser::or_pattern() {
  std::size_t start = pos_;
  Pattern* first = closed_pattern();
  // A single closed pattern is returned as it is; only a '|' makes a MatchOr, which reuses the
  // sequence node type.
  if (!first || k() != kVBar) return first;
  Seq<Pattern*> alternatives;
  // The predicate is always true, so whatever follows a '|' is handed to closed_pattern.
  if (!item_list(first, kVBar, [this] { return closed_pattern(); }, [] { return true; },
                 alternatives)) {
    return nullptr;
  }
  auto* alt = node<MatchSequencePattern>(PatternKind::MatchOr, span(start));
  alt->patterns = alternatives;
  return alt;
}

// signed_number, or complex_number: a real part, '+' or '-', an imaginary part.
Expr* Parser::signed_number(bool& ok) {
  // ok becomes true only on the success path, so callers test it rather than the returned pointer.
  ok = false;
  std::size_t start = pos_;
  bool negative = accept(kMinus);
  if (k() != kNumber) return nullptr;
  Expr* number_expr = number();
  if (!number_expr) return nullptr;
  Expr* left = number_expr;
  // The minus applies to the real part alone: `-1+2j` becomes BinOp(UnaryOp(USub, 1), Add, 2j).
  if (negative) {
    auto* u = node<UnaryOpExpr>(ExprKind::UnaryOp, span(start));
    u->op = UnaryOperator::USub;
    u->operand = number_expr;
    left = u;
  }
  if (k() == kPlus || k() == kMinus) {
    // The real part must not be imaginary, so `1j+2j` raises at the first number.
    if (as<ConstantExpr>(number_expr)->value.kind == ConstantKind::Complex) {
      return raise("real number required in complex literal", number_expr->range.start);
    }
    BinaryOperator op = k() == kPlus ? BinaryOperator::Add : BinaryOperator::Sub;
    advance();
    if (k() != kNumber) return nullptr;
    Expr* imag = number();
    if (!imag) return nullptr;
    // The second part must be imaginary, so `1+2` raises at the 2.
    if (as<ConstantExpr>(imag)->value.kind != ConstantKind::Complex) {
      return raise("imaginary number required in complex literal", imag->range.start);
    }
    auto* b = node<BinOpExpr>(ExprKind::BinOp, span(start));
    b->left = left;
    b->op = op;
    b->right = imag;
    left = b;
  }
  ok = true;
  return left;
}

// Dotted name: NAME ('.' NAME)*, as a Name or an Attribute chain.
Expr* Parser::name_or_attr() {
  std::size_t start = pos_;
  // Both callers have checked for a name token; each attribute call consumes one '.' NAME pair, so
  // `a.b.c` yields Attribute(Attribute(a, b), c).
  Expr* e = name_expr(pos_, ExprContext::Load);
  advance();
  while (k() == kDot) {
    e = attribute(e, start);
    if (!e) return nullptr;
  }
  return e;
}

// Mapping keys: literals and dotted names (with at least one dot).
Expr* Parser::literal_expr() {
  switch (k()) {
    case kNumber:
    case kMinus: {
      bool ok;
      Expr* e = signed_number(ok);
      return ok ? e : nullptr;
    }
    case kString:
    case kFStart: return strings();
    case kNone:
    case kTrue:
    case kFalse: return atom();
    case kName: {
      Expr* e = name_or_attr();
      // A bare name is refused as a mapping key; only a dotted name such as `Color.RED` is
      // accepted as a value.
      if (!e || e->kind != ExprKind::Attribute) return nullptr;
      return e;
    }
    default: return nullptr;
  }
}

Pattern* Parser::closed_pattern() {
  // The guard bounds recursion through nested patterns; when it fails, nullptr is returned.
  DepthGuard guard(*this, kPatternFrames);
  if (!guard.ok) return nullptr;
  std::size_t start = pos_;
  switch (k()) {
    case kNumber:
    case kMinus:
    case kString:
    case kFStart: {
      Expr* value;
      // Strings and f-strings go through strings(); numbers, signed or complex, go through
      // signed_number.
      if (k() == kString || k() == kFStart) {
        value = strings();
      } else {
        bool ok;
        value = signed_number(ok);
        if (!ok) return nullptr;
      }
      if (!value) return nullptr;
      auto* p = node<MatchValuePattern>(PatternKind::MatchValue, span(start));
      p->value = value;
      return p;
    }
    case kNone:
    case kTrue:
    case kFalse: {
      auto* p = node<MatchSingletonPattern>(PatternKind::MatchSingleton,
                                            ByteRange{toks_[pos_].start, toks_[pos_].end});
      if (k() == kNone) {
        p->value.kind = ConstantKind::None;
      } else {
        p->value.kind = ConstantKind::Bool;
        p->value.bool_value = k() == kTrue;
      }
      advance();
      return p;
    }
    case kName: {
      if (at_soft(kSoftUnderscore)) {
        // The wildcard wins even before '.' or '(' (which then fail).
        auto* p = node<MatchAsPattern>(PatternKind::MatchAs, ByteRange{toks_[pos_].start, toks_[pos_].end});
        advance();
        return p;
      }
      std::size_t name_tok = pos_;
      Expr* e = name_or_attr();
      if (!e) return nullptr;
      // A dotted or plain name directly before '(' is the class of a class pattern.
      if (k() == kLPar) return class_pattern(e, start);
      // A `name=` is out of place here; keyword patterns are read only inside class_pattern.
      if (k() == kEqual) return nullptr;
      // A dotted name becomes a value pattern, while a bare name becomes a capture.
      if (e->kind == ExprKind::Attribute) {
        auto* p = node<MatchValuePattern>(PatternKind::MatchValue, span(start));
        p->value = e;
        return p;
      }
      // A capture: the name read as an expression is left out of the tree.
      uncount(e);
      auto* p = node<MatchAsPattern>(PatternKind::MatchAs, span(start));
      p->name = identifier(toks_[name_tok]);
      return p;
    }
    case kLPar: {
      advance();
      // `()` is an empty sequence pattern.
      if (accept(kRPar)) return node<MatchSequencePattern>(PatternKind::MatchSequence, span(start));
      Pattern* first = maybe_star_pattern();
      if (!first) return nullptr;
      // Without a comma the parentheses only group: `(p)` yields p itself, `(*x)` fails, and
      // `(p,)` is a one-item sequence.
      if (k() != kComma) {
        if (first->kind == PatternKind::MatchStar || !accept(kRPar)) return nullptr;
        return first;
      }
      return sequence_pattern(first, kRPar, start);
    }
    case kLSqb: {
      advance();
      // Brackets always make a sequence, even `[p]` with one item, and `[]` is an empty one.
      if (accept(kRSqb)) return node<MatchSequencePattern>(PatternKind::MatchSequence, span(start));
      Pattern* first = maybe_star_pattern();
      return first ? sequence_pattern(first, kRSqb, start) : nullptr;
    }
    case kLBrace: return mapping_pattern();
    default: return nullptr;
  }
}

// The items of a '(' or '[' sequence pattern after the first, up to `close`.
Pattern* Parser::sequence_pattern(Pattern* first, std::uint8_t close, std::size_t start) {
  Seq<Pattern*> items;
  if (!bracketed_list(first, close, [this] { return maybe_star_pattern(); }, items)) return nullptr;
  auto* seq = node<MatchSequencePattern>(PatternKind::MatchSequence, span(start));
  seq->patterns = items;
  return seq;
}

Pattern* Parser::mapping_pattern() {
  std::size_t start = pos_;
  advance();  // '{'
  // Keys and values are pushed in pairs onto the shared pointer buffer from mark on, and
  // take_pairs splits them into the two sequences.
  Restore<std::vector<void*>> restore(buf_.ptrs);
  std::size_t mark = buf_.ptrs.size();
  OptText rest;
  while (k() != kRBrace) {
    // `**rest` must come last: after an optional comma the loop ends and '}' must follow; `**_`
    // fails in capture_target.
    if (accept(kDoubleStar)) {
      if (!capture_target(rest)) return nullptr;
      accept(kComma);
      break;
    }
    Expr* key = literal_expr();
    if (!key || !accept(kColon)) return nullptr;
    Pattern* value = pattern();
    if (!value) return nullptr;
    push(key);
    push(value);
    // Without a comma the item list ends, and a trailing comma before '}' is allowed.
    if (!accept(kComma)) break;
  }
  if (!accept(kRBrace)) return nullptr;
  auto* m = node<MatchMappingPattern>(PatternKind::MatchMapping, span(start));
  take_pairs(mark, m->keys, m->patterns);
  m->rest = rest;
  return m;
}

Pattern* Parser::class_pattern(Expr* cls, std::size_t start) {
  advance();  // '('
  Restore<std::vector<void*>> restore(buf_.ptrs);
  Restore<std::vector<Text>> restore_texts(buf_.texts);
  std::size_t mark = buf_.ptrs.size();
  std::size_t mark_texts = buf_.texts.size();
  std::size_t positional = 0;
  while (k() != kRPar) {
    // Keyword names go to the text buffer, and their patterns go to the pointer buffer after the
    // positional ones.
    if (k() == kName && peek_kind() == kEqual) {
      buf_.texts.push_back(identifier(toks_[pos_]));
      advance();
      advance();
      Pattern* p = pattern();
      if (!p) return nullptr;
      push(p);
    } else {
      if (buf_.texts.size() != mark_texts) return nullptr;  // positional after keyword
      Pattern* p = pattern();
      if (!p) return nullptr;
      push(p);
      ++positional;
    }
    if (!accept(kComma)) break;
  }
  if (!accept(kRPar)) return nullptr;
  auto* c = node<MatchClassPattern>(PatternKind::MatchClass, span(start));
  c->cls = cls;
  // Order matters: keyword patterns are taken first from mark + positional, then the positional
  // ones from mark. For `C(a, b, x=c)`, positional is 2, kwd_patterns is [c] and patterns is [a,
  // b].
  c->kwd_attrs = take(buf_.texts, mark_texts);
  c->kwd_patterns = take_ptrs<Pattern>(mark + positional);
  c->patterns = take_ptrs<Pattern>(mark);
  return c;
}

}  // namespace pyparse::detail
