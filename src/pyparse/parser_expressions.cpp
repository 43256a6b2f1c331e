// Expressions, from star_expressions down to atoms, with calls, subscripts,
// displays and comprehensions. Operators use precedence climbing, and prefix
// operators and `**` chains are collected in a loop, so the native stack
// grows only with real nesting.
#include <string>

#include "pyparse/literals.h"
#include "pyparse/parser_internal.h"

namespace pyparse::detail {

// Lists the tokens that can begin an expression. slice_item uses it to tell whether an upper bound
// or step follows a colon, so `a[1:]` and `a[::2]` leave those parts null.
bool Parser::can_start_expression(std::uint8_t kind) const {
  switch (kind) {
    case kName: case kNumber: case kString: case kFStart: case kLPar: case kLSqb: case kLBrace:
    case kMinus: case kPlus: case kTilde: case kNot: case kLambda: case kAwait: case kNone:
    case kTrue: case kFalse: case kEllipsis:
      return true;
    default:
      return false;
  }
}

// The same set as can_start_expression without the prefix operators, `not`, `lambda` and `await`.
// These are exactly the tokens atom() accepts.
bool Parser::can_start_primary(std::uint8_t kind) const {
  switch (kind) {
    case kName: case kNumber: case kString: case kFStart: case kLPar: case kLSqb: case kLBrace:
    case kNone: case kTrue: case kFalse: case kEllipsis:
      return true;
    default:
      return false;
  }
}

// Takes a snapshot of every scratch vector's length and of the node tally. Together with a token
// position, it lets rewind() undo a tentative parse.
Parser::Marks Parser::marks() const {
  return Marks{buf_.ptrs.size(),  buf_.keywords.size(), buf_.params.size(),
               buf_.withitems.size(), buf_.cases.size(), buf_.comps.size(),
               buf_.cmpops.size(), buf_.texts.size(), buf_.pieces.size(), buf_.strbuf.size(),
               tally_};
}

// Returns to token pos and truncates each scratch vector to its marked length, dropping items
// pushed after marks(). Restoring tally_ keeps the nodes of an abandoned attempt out of the
// counts.
void Parser::rewind(std::size_t pos, const Marks& m) {
  pos_ = pos;
  buf_.ptrs.resize(m.ptrs);
  buf_.keywords.resize(m.keywords);
  buf_.params.resize(m.params);
  buf_.withitems.resize(m.withitems);
  buf_.cases.resize(m.cases);
  buf_.comps.resize(m.comps);
  buf_.cmpops.resize(m.cmpops);
  buf_.texts.resize(m.texts);
  buf_.pieces.resize(m.pieces);
  buf_.strbuf.resize(m.strbuf);
  tally_ = m.tally;
}

// ------------------------------------------------------------------ top levels

Expr* Parser::star_expressions() {
  // A comma after the first item makes the whole a tuple. tuple_list is handed the item parser and
  // the test for whether another item starts.
  std::size_t start = pos_;
  Expr* first = star_expression();
  if (!first || k() != kComma) return first;
  return tuple_list(first, start, [this] { return star_expression(); },
                    [this] { return at_star_expression(); });
}

// A leading `*` makes a Starred whose operand is a bitwise_or. That operand stops before
// comparisons, `not`, `and` and `or`.
Expr* Parser::star_expression() { return k() == kStar ? starred_bitwise_or() : expression(); }

Expr* Parser::star_named_expression(bool* walrus) {
  return k() == kStar ? starred_bitwise_or() : named_expression(walrus);
}

Expr* Parser::starred_bitwise_or() {
  std::size_t start = pos_;
  advance();
  Expr* value = bitwise_or();
  return value ? starred(value, start) : nullptr;
}

// The Starred node spans from the `*` token at start to the last token of its value.
StarredExpr* Parser::starred(Expr* value, std::size_t start) {
  auto* s = node<StarredExpr>(ExprKind::Starred, span(start));
  s->value = value;
  return s;
}

// `name := expression` is recognised by two tokens of lookahead. When walrus is given, it is set
// so that slice_item and brace_atom can refuse a walrus before `:`. Any other expression followed
// by `:=`, such as `a.b := 1`, fails with null.
Expr* Parser::named_expression(bool* walrus) {
  if (k() == kName && peek_kind() == kColonEqual) {
    std::size_t start = pos_;
    NameExpr* target = name_expr(pos_, ExprContext::Store);
    advance();
    advance();
    Expr* value = expression();
    if (!value) return nullptr;
    auto* n = node<NamedExprExpr>(ExprKind::NamedExpr, span(start));
    n->target = target;
    n->value = value;
    if (walrus) *walrus = true;
    return n;
  }
  Expr* e = expression();
  if (!e || k() == kColonEqual) return nullptr;
  return e;
}

// The guard counts this call's frames; when it refuses, the expression fails with null. A lambda
// is parsed under its own frame budget. Otherwise the body is read, and only an `if` after it
// makes a conditional. The conditional's orelse recurses through expression, so `a if b else c if
// d else e` nests to the right.
Expr* Parser::expression() {
  DepthGuard guard(*this, kExpressionFrames);
  if (!guard.ok) return nullptr;
  if (k() == kLambda) return nested_expression(kLambdaFrames, &Parser::lambdef);
  std::size_t start = pos_;
  Expr* body = disjunction();
  // The conditional's test is a disjunction, so a conditional inside the test needs parentheses.
  // The node's range starts at body, the first token read.
  if (!body || k() != kIf) return body;
  advance();
  Expr* test = disjunction();
  if (!test || !accept(kElse)) return nullptr;
  Expr* orelse = expression();
  if (!orelse) return nullptr;
  auto* e = node<IfExpExpr>(ExprKind::IfExp, span(start));
  e->test = test;
  e->body = body;
  e->orelse = orelse;
  return e;
}

// `yield from x` reuses AwaitExpr's layout under the kind YieldFrom. A bare `yield` with nothing
// after it that can start an expression gets a null value, and `yield a, b` gets a tuple.
Expr* Parser::yield_expr() {
  std::size_t start = pos_;
  advance();
  if (accept(kFrom)) {
    Expr* value = expression();
    if (!value) return nullptr;
    auto* y = node<AwaitExpr>(ExprKind::YieldFrom, span(start));
    y->value = value;
    return y;
  }
  Expr* value = nullptr;
  if (at_star_expression()) {
    value = star_expressions();
    if (!value) return nullptr;
  }
  auto* y = node<YieldExpr>(ExprKind::Yield, span(start));
  y->value = value;
  return y;
}

Expr* Parser::annotated_rhs() { return k() == kYield ? yield_expr() : star_expressions(); }

// Parses `lambda params: body`, where the body is one expression and the node spans from the
// `lambda` keyword.
Expr* Parser::lambdef() {
  std::size_t start = pos_;
  advance();
  Arguments* args = parameters(true);
  if (!args || !accept(kColon)) return nullptr;
  Expr* body = expression();
  if (!body) return nullptr;
  auto* l = node<LambdaExpr>(ExprKind::Lambda, span(start));
  l->args = args;
  l->body = body;
  return l;
}

// ------------------------------------------------------------------ operators

// From disjunction down to power, operators are parsed by precedence
// climbing: operators(min) reads one operand with its prefix operators, then
// every infix operator that binds at least as tightly as `min`, recursing
// only for right operands (at most once per precedence level), so an operand
// costs a few calls instead of one per grammar level. Trees, ranges, the
// tokens looked at and the rule calls counted for CPython's parser stack are
// those of the grammar's rules.

namespace {

// Binding strengths, loosest first; 0 for tokens that are no infix operator.
enum Precedence : std::uint8_t {
  // The order is the binding order. An infix operator is taken only when its value is at least
  // min_prec, and a binary operator's right operand is parsed at one more, which makes those
  // operators left-associative. kPrecNot has no infix entry and only gates prefix `not`.
  kPrecNone = 0, kPrecOr, kPrecAnd, kPrecNot, kPrecCompare, kPrecBitOr, kPrecBitXor, kPrecBitAnd,
  kPrecShift, kPrecArith, kPrecTerm, kPrecFactor,
};

// What an infix operator token does, looked up once per operand.
enum class Infix : std::uint8_t { None, Bool, Compare, Binary };
// One entry per token: its precedence, the kind of node it builds and, for binary operators, the
// BinaryOperator stored as a byte.
struct InfixOperator {
  std::uint8_t prec = kPrecNone;
  Infix kind = Infix::None;
  std::uint8_t op = 0;  // BinaryOperator for Binary
};

// Indexed directly by token kind. Kinds not set keep the defaults kPrecNone and Infix::None, so
// any token that is not an operator stops the loop. `not` and `is` enter as comparisons so that
// `not in` and `is not` reach compare_operator.
struct InfixTable {
  InfixOperator at[256];
  constexpr InfixTable() {
    at[kOr] = {kPrecOr, Infix::Bool, 0};
    at[kAnd] = {kPrecAnd, Infix::Bool, 0};
    for (std::uint8_t k : {kEqEqual, kNotEqual, kLess, kLessEqual, kGreater, kGreaterEqual, kIn, kNot,
                           kIs}) {
      at[k] = {kPrecCompare, Infix::Compare, 0};
    }
    auto binary = [this](std::uint8_t k, std::uint8_t prec, BinaryOperator op) {
      at[k] = {prec, Infix::Binary, std::uint8_t(op)};
    };
    binary(kVBar, kPrecBitOr, BinaryOperator::BitOr);
    binary(kCircumflex, kPrecBitXor, BinaryOperator::BitXor);
    binary(kAmper, kPrecBitAnd, BinaryOperator::BitAnd);
    binary(kLeftShift, kPrecShift, BinaryOperator::LShift);
    binary(kRightShift, kPrecShift, BinaryOperator::RShift);
    binary(kPlus, kPrecArith, BinaryOperator::Add);
    binary(kMinus, kPrecArith, BinaryOperator::Sub);
    binary(kStar, kPrecTerm, BinaryOperator::Mult);
    binary(kSlash, kPrecTerm, BinaryOperator::Div);
    binary(kDoubleSlash, kPrecTerm, BinaryOperator::FloorDiv);
    binary(kPercent, kPrecTerm, BinaryOperator::Mod);
    binary(kAt, kPrecTerm, BinaryOperator::MatMult);
  }
};
// Constant-initialised, so finding the operator after each operand is one array read.
constexpr InfixTable kInfix;

// The unary prefix operators that factor handles; `not` is handled separately by operators().
bool is_prefix_operator(std::uint8_t kind) { return kind == kPlus || kind == kMinus || kind == kTilde; }

}  // namespace

// Entry points at two precedence levels. disjunction takes every operator, while bitwise_or stops
// before comparisons, `not`, `and` and `or`.
Expr* Parser::disjunction() { return operators(kPrecOr); }
Expr* Parser::bitwise_or() { return operators(kPrecBitOr); }

// The comparison operator at the current token, consuming the first word of
// `not in` and `is not`; false (nothing consumed) at any other token.
bool Parser::compare_operator(CompareOperator& op) {
  switch (k()) {
    case kEqEqual: op = CompareOperator::Eq; return true;
    case kNotEqual:
      // `<>` arrives as a kNotEqual token. When its text starts with `<` it is not taken as an
      // operator, and the comparison chain ends before it.
      if (src_[toks_[pos_].start] == '<') return false;  // "<>" is not an operator
      op = CompareOperator::NotEq;
      return true;
    case kLess: op = CompareOperator::Lt; return true;
    case kLessEqual: op = CompareOperator::LtE; return true;
    case kGreater: op = CompareOperator::Gt; return true;
    case kGreaterEqual: op = CompareOperator::GtE; return true;
    case kIn: op = CompareOperator::In; return true;
    case kNot:
      // A `not` that is not followed by `in` is no comparison, so nothing is consumed and the
      // chain ends.
      if (peek_kind() != kIn) return false;
      advance();
      op = CompareOperator::NotIn;
      return true;
    // For `is not`, the `is` is consumed here and the `not` by the caller's advance(). Each
    // operator thus leaves exactly its last token for the caller to consume.
    case kIs:
      if (peek_kind() == kNot) {
        advance();
        op = CompareOperator::IsNot;
      } else {
        op = CompareOperator::Is;
      }
      return true;
    default: return false;
  }
}

// Example for `a - b * c` with min kPrecOr: factor reads a, and `-` (arith) passes. b is then read
// by operators(kPrecTerm), which also takes `* c` since term is at least term, giving a - (b * c).
// For `a - b - c` the inner call stops at the second `-`, because arith is below term, giving (a -
// b) - c.
Expr* Parser::operators(int min_prec) {
  const std::size_t start = pos_;
  Expr* left;
  // Prefix `not` is allowed only where the minimum is at most kPrecNot. The right operand of a
  // comparison or arithmetic operator goes to factor(), where `not` starts no atom, so `a == not
  // b` fails.
  if (k() == kNot && min_prec <= kPrecNot) {
    // inversion: a run of `not`, each one rule call, around a comparison.
    std::size_t n = 0;
    while (k() == kNot) {
      advance();
      ++n;
    }
    {
      // The guard accounts for the n nested `not` rule calls. The operand is parsed at
      // kPrecCompare, so `not a == b` means not (a == b), while `not a and b` stops before `and`.
      DepthGuard guard(*this, operator_frames(n));
      left = guard.ok ? operators(kPrecCompare) : nullptr;
    }
    if (!left) return nullptr;
    const std::uint32_t end = last_end();
    // Nodes are wrapped from the innermost `not` outwards: for `not not x`, the node for the
    // second `not` is built first. Each node spans from its own `not` token to the operand's end.
    for (std::size_t i = n; i-- > 0;) {
      auto* u = node<UnaryOpExpr>(ExprKind::UnaryOp, ByteRange{toks_[start + i].start, end});
      u->op = UnaryOperator::Not;
      u->operand = left;
      left = u;
    }
  } else {
    left = factor();
    if (!left) return nullptr;
  }
  // After the first operand, each pass takes one operator run at or above min_prec and makes the
  // result the new left operand.
  for (;;) {
    const InfixOperator infix = kInfix.at[k()];
    if (infix.prec < min_prec) return left;  // no operator binds as tightly here
    switch (infix.kind) {
      case Infix::None:
        return left;
      case Infix::Bool: {
        // disjunction and conjunction: one BoolOp for the whole run.
        const std::uint8_t keyword = k();
        const int prec = infix.prec;
        Seq<Expr*> values;
        if (!item_list(left, keyword, [this, prec] { return operators(prec + 1); },
                       [] { return true; }, values)) {
          return nullptr;
        }
        auto* b = node<BoolOpExpr>(ExprKind::BoolOp, span(start));
        b->op = keyword == kOr ? BoolOperator::Or : BoolOperator::And;
        b->values = values;
        left = b;
        break;
      }
      case Infix::Compare: {
        // comparison: one Compare for the whole chain.
        CompareOperator cmp;
        // The token may be a `not` or `<>` that makes no comparison; left is then returned as it
        // is.
        if (!compare_operator(cmp)) return left;
        Restore<std::vector<void*>> restore_values(buf_.ptrs);
        Restore<std::vector<CompareOperator>> restore_ops(buf_.cmpops);
        const std::size_t mark = buf_.ptrs.size();
        const std::size_t mark_ops = buf_.cmpops.size();
        // Each right operand is a bitwise_or, so `a < b < c` becomes one Compare with ops [Lt, Lt]
        // and comparators [b, c]. Operators and operands gather in the shared scratch past the
        // marks until they are moved into the node.
        do {
          advance();
          Expr* right = operators(kPrecBitOr);
          if (!right) return nullptr;
          buf_.cmpops.push_back(cmp);
          push(right);
        } while (compare_operator(cmp));
        auto* c = node<CompareExpr>(ExprKind::Compare, span(start));
        c->left = left;
        c->ops = take(buf_.cmpops, mark_ops);
        c->comparators = take_ptrs<Expr>(mark);
        left = c;
        break;
      }
      // One BinOp is made per operator, spanning from the first operand's first token. So in (a -
      // b) - c the outer node also starts at a.
      case Infix::Binary: {
        advance();
        Expr* right = operators(infix.prec + 1);
        if (!right) return nullptr;
        auto* b = node<BinOpExpr>(ExprKind::BinOp, span(start));
        b->left = left;
        b->op = BinaryOperator(infix.op);
        b->right = right;
        left = b;
        break;
      }
    }
  }
}

// factor: prefix operators around a power, and power: await_primary ['**'
// factor]. Most operands have neither and return at once.
Expr* Parser::factor() {
  // Fast path: with no prefix operator and no `**`, the primary is returned untouched.
  if (!is_prefix_operator(k())) {
    const std::size_t start = pos_;
    Expr* base = await_primary();
    if (!base || k() != kDoubleStar) return base;
    return operator_chain(base, start);
  }
  // With a prefix operator, the whole factor, starting at the current token, goes to
  // operator_chain.
  return operator_chain(nullptr, pos_);
}

// The rest of a factor from `base` (already read from token `base_start`, the
// current token being its `**`), or the whole of one that starts with a prefix
// operator when `base` is null. Runs of prefix operators and the bases of a
// `**` chain wait on a scratch stack, innermost last, until the last primary
// is read; each one counts the rule calls CPython opens for it while its
// operand is parsed.
Expr* Parser::operator_chain(Expr* base, std::size_t base_start) {
  // frames_ rises as operators wait and is restored at the end, whatever the outcome. pending may
  // already hold entries of an enclosing chain whose operand is still being parsed. Only entries
  // past mark belong to this call, and they are removed on return.
  const int frames_before = frames_;
  auto& pending = buf_.pending;
  const std::size_t mark = pending.size();
  // Counts `frames` more rule calls; false (too complex) past CPython's limit
  // or this thread's stack limit.
  auto enter = [this](int frames) {
    frames_ += frames;
    // The chain's frames plus kDescentFrames must stay within kMaxFrames, and the thread's stack
    // limit must not be reached. Otherwise too_complex() is called and the chain fails.
    if (frames_ + kDescentFrames <= kMaxFrames && !stack_limit_.reached()) return true;
    too_complex();
    return false;
  };
  Expr* value = nullptr;
  bool ok = true;
  if (base) {
    advance();
    pending.push_back(ParserBuffers::PendingOperator{base, base_start, 0});
    ok = enter(kPowerFrames);
  }
  // Example `-2 ** -3`: pending gets prefix(-), then base 2 for `**`, then prefix(-), and 3 ends
  // the loop. Unwinding from the last entry gives -3, then 2 ** -3, then -(2 ** -3).
  while (ok) {
    const std::size_t group = pos_;
    std::size_t n = 0;
    while (is_prefix_operator(k())) {
      advance();
      ++n;
    }
    if (n) {
      pending.push_back(ParserBuffers::PendingOperator{nullptr, group, n});
      if (!enter(operator_frames(n))) break;
    }
    base_start = pos_;
    base = await_primary();
    // A failed primary ends the chain with a null value; pending is still cut back to mark below.
    if (!base || k() != kDoubleStar) {
      value = base;
      break;
    }
    advance();
    pending.push_back(ParserBuffers::PendingOperator{base, base_start, 0});
    ok = enter(kPowerFrames);
  }
  frames_ = frames_before;
  if (value) {
    const std::uint32_t end = last_end();
    // Every wrapping node ends at the last token read, which is the end of the innermost operand.
    // Each starts at its own base or operator group.
    for (std::size_t i = pending.size(); i-- > mark;) {
      const ParserBuffers::PendingOperator& p = pending[i];
      if (p.prefix_count == 0) {
        auto* b = node<BinOpExpr>(ExprKind::BinOp, ByteRange{toks_[p.start].start, end});
        b->left = p.base;
        b->op = BinaryOperator::Pow;
        b->right = value;
        value = b;
        continue;
      }
      // Prefix runs also unwind inner to outer: in `-~x` the `~` wraps x first and the `-` wraps
      // that.
      for (std::size_t j = p.prefix_count; j-- > 0;) {
        const Tok& t = toks_[p.start + j];
        auto* u = node<UnaryOpExpr>(ExprKind::UnaryOp, ByteRange{t.start, end});
        u->op = t.kind == kPlus ? UnaryOperator::UAdd
                                : t.kind == kMinus ? UnaryOperator::USub : UnaryOperator::Invert;
        u->operand = value;
        value = u;
      }
    }
  }
  pending.resize(mark);
  return value;
}

// `await` binds to a single primary, so `await -x` fails while `await f()` awaits the call.
Expr* Parser::await_primary() {
  if (k() != kAwait) return primary();
  std::size_t start = pos_;
  advance();
  Expr* value = primary();
  if (!value) return nullptr;
  auto* a = node<AwaitExpr>(ExprKind::Await, span(start));
  a->value = value;
  return a;
}

// ------------------------------------------------------------------ primaries

Expr* Parser::primary() {
  std::size_t start = pos_;
  Expr* e = atom();
  if (!e) return nullptr;
  return primary_tail(e, start);
}

// Trailers apply left to right, each wrapping the previous result. Every new node spans from
// start, the atom's first token, so `a.b(c)[d]` is Subscript(Call(Attribute(a))).
Expr* Parser::primary_tail(Expr* e, std::size_t start) {
  for (;;) {
    switch (k()) {
      case kDot:
        e = attribute(e, start);
        if (!e) return nullptr;
        break;
      case kLPar:
        e = call(e, start);
        if (!e) return nullptr;
        break;
      // The subscript holds the result of slices(), which may be a single item, a slice or a tuple
      // of them.
      case kLSqb: {
        advance();
        Expr* slice = slices();
        if (!slice || !accept(kRSqb)) return nullptr;
        auto* s = node<SubscriptExpr>(ExprKind::Subscript, span(start));
        s->value = e;
        s->slice = slice;
        e = s;
        break;
      }
      default:
        return e;
    }
  }
}

// The call's positional arguments and keywords gather in the shared scratch past the marks taken
// here, then move into the node. `f()` skips arguments() entirely.
Expr* Parser::call(Expr* func, std::size_t start) {
  std::size_t lpar = pos_;
  advance();
  Restore<std::vector<void*>> restore_args(buf_.ptrs);
  Restore<std::vector<Keyword*>> restore_keywords(buf_.keywords);
  std::size_t mark_args = buf_.ptrs.size();
  std::size_t mark_keywords = buf_.keywords.size();
  Expr* genexp = nullptr;
  if (k() != kRPar) {
    if (!arguments(true, &genexp, lpar)) return nullptr;
  }
  // For `f(x for x in y)`, arguments() has already consumed the `)`. The generator becomes the
  // only positional argument and no `)` is expected.
  if (genexp) {
    push(genexp);
  } else if (!accept(kRPar)) {
    return nullptr;
  }
  auto* c = node<CallExpr>(ExprKind::Call, span(start));
  c->func = func;
  c->args = take_ptrs<Expr>(mark_args);
  c->keywords = take(buf_.keywords, mark_keywords);
  return c;
}

// Returns false on a syntax error. On success the closing `)` is left for the caller, except after
// a generator argument, which consumes it. `*x` after `**y` is refused, and so is a positional
// argument after a keyword or `**`.
bool Parser::arguments(bool allow_genexp, Expr** genexp, std::size_t lpar_tok) {
  bool seen_keyword = false;
  bool seen_double_star = false;
  bool first = true;
  for (;;) {
    std::size_t item = pos_;
    if (k() == kStar) {
      if (seen_double_star) return false;
      advance();
      Expr* value = expression();
      if (!value) return false;
      push(starred(value, item));
    } else if (k() == kDoubleStar) {
      advance();
      Expr* value = expression();
      if (!value) return false;
      auto* kw = node<Keyword>(span(item));
      kw->value = value;
      buf_.keywords.push_back(kw);
      seen_double_star = true;
    } else if (k() == kName && peek_kind() == kEqual) {
      Text name = identifier(toks_[pos_]);
      advance();
      advance();
      Expr* value = expression();
      if (!value) return false;
      auto* kw = node<Keyword>(span(item));
      kw->arg = name;
      kw->value = value;
      buf_.keywords.push_back(kw);
      seen_keyword = true;
    } else {
      Expr* e = named_expression();
      if (!e) return false;
      // A generator is accepted only as the first argument, and it must then close the call, so
      // `f(x for x in y, z)` fails at the missing `)`. Its range covers the call's parentheses,
      // starting from lpar_tok.
      if (first && allow_genexp && at_comprehension()) {
        auto* g = node<ComprehensionExpr>(ExprKind::GeneratorExp, ByteRange{});
        g->elt = e;
        if (!for_if_clauses(g->generators) || !accept(kRPar)) return false;
        g->range = span(lpar_tok);
        *genexp = g;
        return true;
      }
      if (k() == kEqual || seen_keyword || seen_double_star) return false;
      push(e);
    }
    first = false;
    // The loop ends when there is no comma, or at a comma followed by `)`, which makes a trailing
    // comma legal.
    if (!accept(kComma) || k() == kRPar) return true;
  }
}

Expr* Parser::slices() {
  std::size_t start = pos_;
  Expr* first = slice_item();
  if (!first) return nullptr;
  // One item with no comma stays bare. A comma, or a single starred item, makes a tuple, so
  // `a[*b]` subscripts with a one-element tuple and `a[1:2, 3]` with a slice and a constant.
  if (k() != kComma && first->kind != ExprKind::Starred) return first;
  return tuple_list(first, start, [this] { return slice_item(); }, [this] { return k() != kRSqb; });
}

// A starred slice item takes a full expression. Otherwise lower, upper and step each stay null
// when absent.
Expr* Parser::slice_item() {
  std::size_t start = pos_;
  if (k() == kStar) {
    advance();
    Expr* value = expression();
    return value ? starred(value, start) : nullptr;
  }
  Expr* lower = nullptr;
  if (k() != kColon) {
    bool walrus = false;
    lower = named_expression(&walrus);
    if (!lower || k() != kColon) return lower;
    // A walrus may stand alone as an index but not as a slice's lower bound: `a[x := 1]` parses
    // and `a[x := 1:2]` fails.
    if (walrus) return nullptr;
  }
  advance();
  Expr* upper = nullptr;
  Expr* step = nullptr;
  if (can_start_expression(k())) {
    upper = expression();
    if (!upper) return nullptr;
  }
  if (accept(kColon)) {
    if (can_start_expression(k())) {
      step = expression();
      if (!step) return nullptr;
    }
  }
  auto* s = node<SliceExpr>(ExprKind::Slice, span(start));
  s->lower = lower;
  s->upper = upper;
  s->step = step;
  return s;
}

// ------------------------------------------------------------------ atoms

Expr* Parser::atom() {
  switch (k()) {
    case kName: {
      NameExpr* n = name_expr(pos_, ExprContext::Load);
      advance();
      return n;
    }
    case kTrue:
    case kFalse:
    case kNone:
    case kEllipsis: {
      // The four keyword constants become Constant nodes spanning their token; for False only the
      // kind is set.
      auto* c = node<ConstantExpr>(ExprKind::Constant, ByteRange{toks_[pos_].start, toks_[pos_].end});
      switch (k()) {
        case kTrue: c->value.kind = ConstantKind::Bool; c->value.bool_value = true; break;
        case kFalse: c->value.kind = ConstantKind::Bool; break;
        case kNone: c->value.kind = ConstantKind::None; break;
        default: c->value.kind = ConstantKind::Ellipsis; break;
      }
      advance();
      return c;
    }
    case kString:
    case kFStart: return strings();
    case kNumber: return number();
    case kLPar: return paren_atom();
    case kLSqb: return list_atom();
    case kLBrace: return brace_atom();
    default: return nullptr;
  }
}

// decode_number_token fills the constant from the token's text. If it fails, the error is reported
// at the offset it gives.
Expr* Parser::number() {
  const Tok& t = toks_[pos_];
  std::string_view digits = text(t);
  auto* c = node<ConstantExpr>(ExprKind::Constant, ByteRange{t.start, t.end});
  LiteralError err;
  if (!decode_number_token(digits, t.start, arena_, c->value, err)) {
    return raise(std::move(err.message), err.offset);
  }
  // Only decimal integers are checked, and count skips anything but digits, so `1_000` counts 4. A
  // literal of 4301 zeros passes, while any 4301-digit literal with a nonzero digit is refused at
  // the token's start.
  if (c->value.kind == ConstantKind::Int && c->value.int_base == 10) {
    // CPython converts decimal literals through int(), which refuses more than
    // 4300 digits; zero is exempt (it never reaches the conversion).
    std::size_t count = 0;
    bool nonzero = false;
    for (char ch : digits) {
      if (ch >= '0' && ch <= '9') {
        ++count;
        nonzero |= ch != '0';
      }
    }
    if (nonzero && count > 4300) {
      return raise("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                       std::to_string(count) +
                       " digits; use sys.set_int_max_str_digits() to increase the limit - "
                       "Consider hexadecimal for huge integer literals to avoid decimal "
                       "conversion limits.",
                   t.start);
    }
  }
  advance();
  return c;
}

// `()` is an empty tuple, `(yield ...)` yields, a comma makes a tuple, a bare starred item is
// refused, and `for` after the first item makes a generator. Otherwise the inner expression is
// returned with its own range, not the parentheses'.
Expr* Parser::paren_atom() {
  std::size_t start = pos_;
  advance();
  if (accept(kRPar)) return node<SequenceExpr>(ExprKind::Tuple, span(start));
  if (k() == kYield) {
    Expr* y = yield_expr();
    if (!y || !accept(kRPar)) return nullptr;
    return y;
  }
  Expr* first = star_named_expression();
  if (!first) return nullptr;
  if (k() == kComma) {
    Seq<Expr*> elts;
    if (!bracketed_list(first, kRPar, [this] { return star_named_expression(); }, elts)) return nullptr;
    auto* t = node<SequenceExpr>(ExprKind::Tuple, span(start));
    t->elts = elts;
    return t;
  }
  if (first->kind == ExprKind::Starred) return nullptr;
  if (at_comprehension()) {
    // Comprehension nodes are created with an empty range before their clauses. They get
    // span(start) only after the closing bracket is consumed, so the range covers the brackets.
    auto* g = node<ComprehensionExpr>(ExprKind::GeneratorExp, ByteRange{});
    g->elt = first;
    if (!for_if_clauses(g->generators) || !accept(kRPar)) return nullptr;
    g->range = span(start);
    return g;
  }
  if (!accept(kRPar)) return nullptr;
  return first;
}

Expr* Parser::list_atom() {
  std::size_t start = pos_;
  advance();
  Seq<Expr*> elts;
  if (!accept(kRSqb)) {
    Expr* first = star_named_expression();
    if (!first) return nullptr;
    // A starred element cannot start a list comprehension, so `[*a for a in b]` fails.
    if (at_comprehension()) {
      if (first->kind == ExprKind::Starred) return nullptr;
      auto* c = node<ComprehensionExpr>(ExprKind::ListComp, ByteRange{});
      c->elt = first;
      if (!for_if_clauses(c->generators) || !accept(kRSqb)) return nullptr;
      c->range = span(start);
      return c;
    }
    if (!bracketed_list(first, kRSqb, [this] { return star_named_expression(); }, elts)) return nullptr;
  }
  auto* l = node<SequenceExpr>(ExprKind::List, span(start));
  l->elts = elts;
  return l;
}

// The first item decides the display: `**m` or `k: v` makes a dict, while `*x` or a plain
// expression makes a set. `{}` is an empty dict, and a walrus key as in `{x := 1: 2}` fails.
Expr* Parser::brace_atom() {
  std::size_t start = pos_;
  advance();
  if (accept(kRBrace)) return node<DictExpr>(ExprKind::Dict, span(start));
  Restore<std::vector<void*>> restore(buf_.ptrs);
  std::size_t mark = buf_.ptrs.size();
  bool is_dict;
  Expr* first_key = nullptr;
  Expr* first_value = nullptr;
  if (k() == kDoubleStar) {
    advance();
    first_value = bitwise_or();
    if (!first_value) return nullptr;
    is_dict = true;
  } else if (k() == kStar) {
    first_value = star_named_expression();
    if (!first_value) return nullptr;
    is_dict = false;
  } else {
    bool walrus = false;
    Expr* e = named_expression(&walrus);
    if (!e) return nullptr;
    if (k() == kColon) {
      if (walrus) return nullptr;
      advance();
      first_key = e;
      first_value = expression();
      if (!first_value) return nullptr;
      is_dict = true;
      if (at_comprehension()) {
        auto* c = node<DictCompExpr>(ExprKind::DictComp, ByteRange{});
        c->key = first_key;
        c->value = first_value;
        if (!for_if_clauses(c->generators) || !accept(kRBrace)) return nullptr;
        c->range = span(start);
        return c;
      }
    } else {
      // `for` after a plain first item makes a set comprehension. A dict comprehension needs a
      // `key: value` first item, so `{**m for ...}` fails.
      if (at_comprehension()) {
        auto* c = node<ComprehensionExpr>(ExprKind::SetComp, ByteRange{});
        c->elt = e;
        if (!for_if_clauses(c->generators) || !accept(kRBrace)) return nullptr;
        c->range = span(start);
        return c;
      }
      first_value = e;
      is_dict = false;
    }
  }
  if (!is_dict) {
    Seq<Expr*> elts;
    if (!bracketed_list(first_value, kRBrace, [this] { return star_named_expression(); }, elts)) {
      return nullptr;
    }
    auto* s = node<SetExpr>(ExprKind::Set, span(start));
    s->elts = elts;
    return s;
  }
  // Keys and values alternate in the scratch until the display is complete.
  push(first_key);
  // A null key marks a `**` entry. This keeps keys and values paired one to one in the scratch
  // until take_pairs moves them into the node.
  push(first_value);
  while (accept(kComma)) {
    // A comma right before `}` ends the display, which allows a trailing comma.
    if (k() == kRBrace) break;
    Expr* key = nullptr;
    Expr* value;
    if (accept(kDoubleStar)) {
      value = bitwise_or();
    } else {
      key = expression();
      if (!key || !accept(kColon)) return nullptr;
      value = expression();
    }
    if (!value) return nullptr;
    push(key);
    push(value);
  }
  if (!accept(kRBrace)) return nullptr;
  auto* d = node<DictExpr>(ExprKind::Dict, span(start));
  take_pairs(mark, d->keys, d->values);
  return d;
}

// Reads each `[async] for target in iter (if cond)*` clause in a row. iter and each condition are
// disjunctions, so in `[x for x in a if b else c]` the `if` starts a filter, not a conditional,
// and `else` is left for the caller.
bool Parser::for_if_clauses(Seq<Comprehension>& out) {
  Restore<std::vector<Comprehension>> restore(buf_.comps);
  std::size_t mark = buf_.comps.size();
  while (at_comprehension()) {
    Comprehension c;
    c.is_async = accept(kAsync);
    advance();  // 'for'
    c.target = star_targets();
    if (!c.target || !accept(kIn)) return false;
    c.iter = disjunction();
    if (!c.iter) return false;
    // Conditions collect in buf_.ptrs past mark_ifs and move into c.ifs once the clause ends. Each
    // clause adds one Comprehension to the tally.
    std::size_t mark_ifs = buf_.ptrs.size();
    while (accept(kIf)) {
      Expr* cond = disjunction();
      if (!cond) return false;
      push(cond);
    }
    c.ifs = take_ptrs<Expr>(mark_ifs);
    buf_.comps.push_back(c);
    tally_.add(tally_slots::kComprehension);
  }
  out = take(buf_.comps, mark);
  return true;
}

}  // namespace pyparse::detail
