// Statements: simple statements, blocks, compound statements, imports,
// definitions and the match statement's frame (patterns are elsewhere).
#include <string>

#include "pyparse/parser_internal.h"

namespace pyparse::detail {

namespace {

std::string indented_block_message(std::string_view src, const char* what, std::uint32_t header) {
  std::size_t line = 1;
  for (std::uint32_t i = 0; i < header && i < src.size(); ++i) line += src[i] == '\n';
  return std::string("expected an indented block after ") + what + " on line " +
         std::to_string(line);
}

}  // namespace

// ------------------------------------------------------------------ blocks

bool Parser::statements_until_dedent() {
  // Reads statements until the DEDENT that closes the block, then consumes it.
  while (k() != kDedent) {
    if (!statement()) return false;
  }
  advance();
  return true;
}

bool Parser::block(Seq<Stmt*>& out, const char* what, std::size_t header_tok) {
  // Bounds recursion through nested blocks; when the guard fails, false is returned.
  DepthGuard guard(*this, kBlockFrames);
  if (!guard.ok) return false;
  // statement() and simple_stmts() push each statement onto the shared pointer buffer, so the
  // block's statements are the entries added after mark.
  std::size_t mark = buf_.ptrs.size();
  // A NEWLINE after the colon demands an indented suite; otherwise the body is the simple
  // statements on the header's own line, as in `if x: pass`.
  if (k() == kNewline) {
    advance();
    if (k() != kIndent) {
      // The error sits at the token where the indent was expected, while the message names the
      // header's line.
      raise(indented_block_message(src_, what, toks_[header_tok].start), toks_[pos_].start);
      return false;
    }
    advance();
    if (!statements_until_dedent()) return false;
  } else if (!simple_stmts()) {
    return false;
  }
  out = take_ptrs<Stmt>(mark);
  return true;
}

bool Parser::colon_block(Seq<Stmt*>& out, const char* what, std::size_t header_tok) {
  if (!accept(kColon)) {
    raise_at_current("expected ':'");
    return false;
  }
  return block(out, what, header_tok);
}

bool Parser::else_block(Seq<Stmt*>& out) {
  std::size_t start = pos_;
  advance();  // 'else'
  // The position of the 'else' token is passed so that an error message names the else line.
  return colon_block(out, "'else' statement", start);
}

bool Parser::statement() {
  DepthGuard guard(*this, kStatementFrames);
  if (!guard.ok) return false;
  Stmt* s = nullptr;
  switch (k()) {
    // Passing the current buffer size as the decorator mark means no decorators are taken.
    case kDef: s = function_def(buf_.ptrs.size()); break;
    case kClass: s = class_def(buf_.ptrs.size()); break;
    case kAt: s = decorated(); break;
    case kIf: s = if_stmt(); break;
    case kWhile: s = while_stmt(); break;
    case kFor: s = for_stmt(); break;
    case kWith: s = with_stmt(); break;
    case kTry: s = try_stmt(); break;
    case kAsync:
      switch (peek_kind()) {
        case kDef: s = function_def(buf_.ptrs.size()); break;
        case kFor: s = for_stmt(); break;
        case kWith: s = with_stmt(); break;
        // 'async' must be followed by def, for or with.
        default: return false;
      }
      break;
    case kName:
      // `match` is a soft keyword: the statement is tried first, and if it fails without a hard
      // error the position and marks are rewound and the line is read as simple statements, so
      // `match = 1` and `match(x)` still parse.
      if (toks_[pos_].soft == kSoftMatch) {
        std::size_t save = pos_;
        Marks m = marks();
        s = match_stmt();
        if (s) break;
        if (hard_error_) return false;
        rewind(save, m);
      }
      return simple_stmts();
    default:
      return simple_stmts();
  }
  if (!s) return false;
  // Compound statements are pushed here; simple_stmts pushes its own.
  push(s);
  return true;
}

bool Parser::simple_stmts() {
  for (;;) {
    Stmt* s = simple_stmt();
    if (!s) return false;
    push(s);
    // Semicolons separate simple statements on one line, and one trailing semicolon before the
    // NEWLINE is allowed; the line must end in NEWLINE.
    if (accept(kSemi)) {
      if (k() == kNewline) break;
      continue;
    }
    break;
  }
  return accept(kNewline);
}

Stmt* Parser::simple_stmt() {
  switch (k()) {
    case kReturn: return return_stmt();
    case kImport: return import_name();
    case kFrom: return import_from();
    case kRaise: return raise_stmt();
    case kPass:
    case kBreak:
    case kContinue: {
      StmtKind kind = k() == kPass ? StmtKind::Pass : k() == kBreak ? StmtKind::Break : StmtKind::Continue;
      auto* s = node<SimpleStmt>(kind, ByteRange{toks_[pos_].start, toks_[pos_].end});
      advance();
      return s;
    }
    case kDel: return del_stmt();
    case kAssert: return assert_stmt();
    case kGlobal: return global_stmt(StmtKind::Global);
    case kNonlocal: return global_stmt(StmtKind::Nonlocal);
    case kName:
      // `type` starts an alias only when another name follows, so `type(x)` and `type = 1` stay
      // expression statements.
      if (toks_[pos_].soft == kSoftType && peek_kind() == kName) return type_alias();
      return expression_statement();
    default: return expression_statement();
  }
}

// Assignments, augmented and annotated assignments and expression statements
// share their first part, parsed once as an expression and then turned into a
// target when an assignment operator follows.
Stmt* Parser::expression_statement() {
  std::size_t start = pos_;
  // A leading yield is read as a yield expression; everything else is read as star expressions.
  Expr* first = nested_expression(kFirstExpressionFrames,
                                  k() == kYield ? &Parser::yield_expr : &Parser::star_expressions);
  if (!first) return nullptr;
  std::uint8_t next = k();
  if (next == kColon) {
    // A Name target is simple only when it starts at the statement's first token, so `(x): int`
    // gets simple false; attributes and subscripts are never simple, and any other target raises.
    bool simple;
    if (first->kind == ExprKind::Name) {
      simple = first->range.start == toks_[start].start;  // not parenthesised
    } else if (first->kind == ExprKind::Attribute || first->kind == ExprKind::Subscript) {
      simple = false;
    } else {
      return raise(std::string("illegal target for annotation"), first->range.start);
    }
    // The target is switched to Store context before the annotation is read.
    to_store(first, false);
    advance();
    Expr* annotation = nested_expression(kAnnotationFrames, &Parser::expression);
    if (!annotation) return nullptr;
    Expr* value = nullptr;
    if (accept(kEqual)) {
      value = nested_expression(kAnnotatedValueFrames, &Parser::annotated_rhs);
      if (!value) return nullptr;
    }
    auto* s = node<AnnAssignStmt>(StmtKind::AnnAssign, span(start));
    s->target = first;
    s->annotation = annotation;
    s->value = value;
    s->simple = simple;
    return s;
  }
  if (next == kEqual) {
    // Each '=' turns the value read so far into a target and pushes it; the last value read is the
    // right-hand side. For `a = b = 1`, targets is [a, b] and value is 1.
    Restore<std::vector<void*>> restore(buf_.ptrs);
    std::size_t mark = buf_.ptrs.size();
    Expr* value = first;
    while (accept(kEqual)) {
      if (!to_store(value, true)) {
        return raise(std::string("cannot assign to expression"), value->range.start);
      }
      push(value);
      value = nested_expression(kAssignedValueFrames, &Parser::annotated_rhs);
      if (!value) return nullptr;
    }
    auto* s = node<AssignStmt>(StmtKind::Assign, span(start));
    s->targets = take_ptrs<Expr>(mark);
    s->value = value;
    return s;
  }
  // Relies on the order of the token kinds: the augmented operators lie from kPlusEqual to
  // kDoubleSlashEqual, with kDoubleSlash among them and excluded, while kAtEqual lies outside that
  // range and is tested separately.
  if ((next >= kPlusEqual && next <= kDoubleSlashEqual && next != kDoubleSlash) || next == kAtEqual) {
    BinaryOperator op;
    switch (next) {
      case kPlusEqual: op = BinaryOperator::Add; break;
      case kMinEqual: op = BinaryOperator::Sub; break;
      case kStarEqual: op = BinaryOperator::Mult; break;
      case kAtEqual: op = BinaryOperator::MatMult; break;
      case kSlashEqual: op = BinaryOperator::Div; break;
      case kPercentEqual: op = BinaryOperator::Mod; break;
      case kAmperEqual: op = BinaryOperator::BitAnd; break;
      case kVBarEqual: op = BinaryOperator::BitOr; break;
      case kCircumflexEqual: op = BinaryOperator::BitXor; break;
      case kLeftShiftEqual: op = BinaryOperator::LShift; break;
      case kRightShiftEqual: op = BinaryOperator::RShift; break;
      case kDoubleStarEqual: op = BinaryOperator::Pow; break;
      // Any kind in the range not listed above, kDoubleSlashEqual among them, becomes FloorDiv.
      default: op = BinaryOperator::FloorDiv; break;
    }
    if (!is_single_target(first)) {
      return raise(std::string("illegal expression for augmented assignment"), first->range.start);
    }
    to_store(first, false);
    advance();
    Expr* value = nested_expression(kAssignedValueFrames, &Parser::annotated_rhs);
    if (!value) return nullptr;
    auto* s = node<AugAssignStmt>(StmtKind::AugAssign, span(start));
    s->target = first;
    s->op = op;
    s->value = value;
    return s;
  }
  // No assignment operator follows, so the first part stands as an expression statement.
  auto* s = node<ExprStmt>(StmtKind::Expr, span(start));
  s->value = first;
  return s;
}

Stmt* Parser::return_stmt() {
  std::size_t start = pos_;
  advance();
  Expr* value = nullptr;
  // A bare `return` leaves value null.
  if (at_star_expression()) {
    value = nested_expression(kReturnValueFrames, &Parser::star_expressions);
    if (!value) return nullptr;
  }
  auto* s = node<ReturnStmt>(StmtKind::Return, span(start));
  s->value = value;
  return s;
}

Stmt* Parser::raise_stmt() {
  std::size_t start = pos_;
  advance();
  Expr* exc = nullptr;
  Expr* cause = nullptr;
  // A bare `raise` has neither part; `from` is looked for only after an exception.
  if (can_start_expression(k())) {
    exc = expression();
    if (!exc) return nullptr;
    if (accept(kFrom)) {
      cause = expression();
      if (!cause) return nullptr;
    }
  }
  auto* s = node<RaiseStmt>(StmtKind::Raise, span(start));
  s->exc = exc;
  s->cause = cause;
  return s;
}

Stmt* Parser::global_stmt(StmtKind kind) {
  std::size_t start = pos_;
  advance();
  Restore<std::vector<Text>> restore(buf_.texts);
  std::size_t mark = buf_.texts.size();
  // At least one name is required, and a trailing comma is not accepted, because another name must
  // follow every comma.
  do {
    if (k() != kName) return nullptr;
    buf_.texts.push_back(identifier(toks_[pos_]));
    advance();
  } while (accept(kComma));
  auto* s = node<GlobalStmt>(kind, span(start));
  s->names = take(buf_.texts, mark);
  return s;
}

Stmt* Parser::del_stmt() {
  std::size_t start = pos_;
  advance();
  auto del_target = [this]() -> Expr* {
    Expr* e = primary();
    if (!e) return nullptr;
    if (!to_del(e)) return raise(std::string("cannot delete expression"), e->range.start);
    return e;
  };
  Expr* first = del_target();
  Seq<Expr*> targets;
  if (!first ||
      !item_list(first, kComma, del_target, [this] { return can_start_primary(k()); }, targets)) {
    return nullptr;
  }
  // The statement must end at ';' or NEWLINE, so `del a + b` fails instead of leaving `+ b`
  // behind.
  if (k() != kSemi && k() != kNewline) return nullptr;
  auto* s = node<DeleteStmt>(StmtKind::Delete, span(start));
  s->targets = targets;
  return s;
}

Stmt* Parser::assert_stmt() {
  std::size_t start = pos_;
  advance();
  Expr* test = expression();
  if (!test) return nullptr;
  Expr* msg = nullptr;
  if (accept(kComma)) {
    msg = expression();
    if (!msg) return nullptr;
  }
  auto* s = node<AssertStmt>(StmtKind::Assert, span(start));
  s->test = test;
  s->msg = msg;
  return s;
}

// ------------------------------------------------------------------ imports

bool Parser::dotted_name(Text& out) {
  if (k() != kName) return false;
  std::size_t first = pos_;
  advance();
  // A single name is returned as the token's own text, without a copy.
  if (k() != kDot || peek_kind() != kName) {
    out = identifier(toks_[first]);
    return true;
  }
  // Several parts are joined in the reused scratch string and then copied into the arena, so
  // `a.b.c` becomes the one text "a.b.c".
  std::string& joined = buf_.tmp;
  joined.assign(identifier(toks_[first]));
  // The lookahead leaves a '.' that is not followed by a name unconsumed.
  while (k() == kDot && peek_kind() == kName) {
    advance();
    joined += '.';
    joined.append(identifier(toks_[pos_]));
    advance();
  }
  out = arena_.copy_text(joined);
  return true;
}

Alias* Parser::dotted_as_name() {
  std::size_t start = pos_;
  Text name;
  if (!dotted_name(name)) return nullptr;
  OptText asname;
  if (!as_name(asname)) return nullptr;
  auto* a = node<Alias>(span(start));
  a->name = name;
  a->asname = asname;
  return a;
}

Stmt* Parser::import_name() {
  std::size_t start = pos_;
  advance();
  Restore<std::vector<void*>> restore(buf_.ptrs);
  std::size_t mark = buf_.ptrs.size();
  do {
    Alias* a = dotted_as_name();
    if (!a) return nullptr;
    push(a);
  } while (accept(kComma));
  auto* s = node<ImportStmt>(StmtKind::Import, span(start));
  s->names = take_ptrs<Alias>(mark);
  return s;
}

Stmt* Parser::import_from() {
  std::size_t start = pos_;
  advance();
  std::uint32_t level = 0;
  // Each '.' adds 1 to the level, and an ellipsis token, three dots lexed as one, adds 3: `from
  // ... import x` has level 3 and `from .... import x` has level 4.
  while (k() == kDot || k() == kEllipsis) {
    level += k() == kDot ? 1 : 3;
    advance();
  }
  OptText module;
  if (k() == kName) {
    Text name;
    // The return value can be ignored because the current token is a name.
    dotted_name(name);
    module = name;
  } else if (level == 0) {
    return nullptr;
  }
  if (!accept(kImport)) return nullptr;
  Restore<std::vector<void*>> restore(buf_.ptrs);
  std::size_t mark = buf_.ptrs.size();
  // `import *` becomes a single alias named "*".
  if (k() == kStar) {
    auto* a = node<Alias>(ByteRange{toks_[pos_].start, toks_[pos_].end});
    a->name = arena_.copy_text("*");
    advance();
    push(a);
  } else {
    bool parenthesized = accept(kLPar);
    for (;;) {
      std::size_t name_start = pos_;
      Text name;
      OptText asname;
      if (!name_token(name) || !as_name(asname)) return nullptr;
      auto* a = node<Alias>(span(name_start));
      a->name = name;
      a->asname = asname;
      push(a);
      if (!accept(kComma)) break;
      // Inside parentheses a trailing comma before ')' ends the list; without parentheses a comma
      // must be followed by another name.
      if (parenthesized && k() == kRPar) break;
      if (!parenthesized) {
        if (k() != kName) return nullptr;  // no trailing comma without parentheses
      }
    }
    if (parenthesized && !accept(kRPar)) return nullptr;
  }
  auto* s = node<ImportFromStmt>(StmtKind::ImportFrom, span(start));
  s->module = module;
  s->names = take_ptrs<Alias>(mark);
  s->level = level;
  return s;
}

// ------------------------------------------------------------------ type aliases

Stmt* Parser::type_alias() {
  std::size_t start = pos_;
  // simple_stmt calls this only when a name follows `type`, so the name token is taken without a
  // check.
  advance();  // "type"
  std::size_t name_tok = pos_;
  advance();
  Seq<TypeParam*> params;
  if (k() == kLSqb && !type_params(params)) return nullptr;
  if (!accept(kEqual)) return nullptr;
  Expr* value = expression();
  if (!value) return nullptr;
  auto* s = node<TypeAliasStmt>(StmtKind::TypeAlias, span(start));
  // The alias name becomes a Name in Store context, built from the saved token.
  s->name = name_expr(name_tok, ExprContext::Store);
  s->type_params = params;
  s->value = value;
  return s;
}

bool Parser::type_params(Seq<TypeParam*>& out) {
  advance();  // '['
  TypeParam* first = type_param();
  return first && bracketed_list(first, kRSqb, [this] { return type_param(); }, out);
}

TypeParam* Parser::type_param() {
  std::size_t start = pos_;
  TypeParamKind kind = TypeParamKind::TypeVar;
  // `*Ts` is a TypeVarTuple and `**P` is a ParamSpec; a plain name is a TypeVar.
  if (accept(kStar)) {
    kind = TypeParamKind::TypeVarTuple;
  } else if (accept(kDoubleStar)) {
    kind = TypeParamKind::ParamSpec;
  }
  Text name;
  if (!name_token(name)) return nullptr;
  Expr* bound = nullptr;
  if (k() == kColon) {
    std::uint32_t colon = toks_[pos_].start;
    advance();
    // A tuple after the colon counts as constraints and anything else as a bound; only a TypeVar
    // may have either, and the error points at the colon.
    bound = expression();
    if (!bound) return nullptr;
    if (kind != TypeParamKind::TypeVar) {  // the kind's name is "TypeVarTuple" or "ParamSpec"
      return raise(std::string(bound->kind == ExprKind::Tuple ? "cannot use constraints with "
                                                              : "cannot use bound with ") +
                       type_param_kind_name(kind),
                   colon);
    }
  }
  auto* p = node<TypeParam>(kind, span(start));
  p->name = name;
  p->bound = bound;
  return p;
}

// ------------------------------------------------------------------ compound statements

Stmt* Parser::if_stmt() {
  // An elif chain nests If statements; they are built as the chain is read
  // and linked once its end (shared by all of them) is known.
  Restore<std::vector<void*>> restore(buf_.ptrs);
  std::size_t mark = buf_.ptrs.size();
  const char* what = "'if' statement";
  for (;;) {
    std::size_t start = pos_;
    advance();  // 'if' or 'elif'
    Expr* test = named_expression();
    if (!test) return nullptr;
    // Each If starts with end 0; the true end, shared by the whole chain, is filled in below.
    auto* s = node<IfStmt>(StmtKind::If, ByteRange{toks_[start].start, 0});
    s->test = test;
    // The header token's position lets an error name the right line, and the message says 'if' or
    // 'elif'.
    if (!colon_block(s->body, what, start)) return nullptr;
    push(s);
    if (k() != kElif) break;
    what = "'elif' statement";
  }
  Seq<Stmt*> orelse;
  if (k() == kElse && !else_block(orelse)) return nullptr;
  // Links the chain from the last If backwards: the last one gets the else body as orelse, and
  // each earlier one gets a one-item orelse holding the next. For `if a: ... elif b: ... else:
  // ...`, the second If holds the else body, the first holds [second], and the first is returned.
  std::uint32_t end = last_end();
  std::size_t n = buf_.ptrs.size() - mark;
  for (std::size_t i = n; i-- > 0;) {
    auto* s = static_cast<IfStmt*>(buf_.ptrs[mark + i]);
    s->range.end = end;
    s->orelse = orelse;
    Stmt* as_stmt = s;
    orelse = Seq<Stmt*>::from(arena_, &as_stmt, 1);
  }
  return static_cast<IfStmt*>(buf_.ptrs[mark]);
}

Stmt* Parser::while_stmt() {
  std::size_t start = pos_;
  advance();
  Expr* test = named_expression();
  if (!test) return nullptr;
  Seq<Stmt*> body, orelse;
  if (!colon_block(body, "'while' statement", start)) return nullptr;
  if (k() == kElse && !else_block(orelse)) return nullptr;
  auto* s = node<WhileStmt>(StmtKind::While, span(start));
  s->test = test;
  s->body = body;
  s->orelse = orelse;
  return s;
}

Stmt* Parser::for_stmt() {
  std::size_t start = pos_;
  // `async for` is read here too, and the span then starts at 'async'.
  bool is_async = accept(kAsync);
  advance();  // 'for'
  Expr* target = star_targets();
  if (!target) return nullptr;
  if (!accept(kIn)) return nullptr;
  Expr* iter = star_expressions();
  if (!iter) return nullptr;
  Seq<Stmt*> body, orelse;
  if (!colon_block(body, "'for' statement", start)) return nullptr;
  if (k() == kElse && !else_block(orelse)) return nullptr;
  auto* s = node<ForStmt>(is_async ? StmtKind::AsyncFor : StmtKind::For, span(start));
  s->target = target;
  s->iter = iter;
  s->body = body;
  s->orelse = orelse;
  return s;
}

bool Parser::with_items(bool parenthesized) {
  for (;;) {
    Expr* e = expression();
    if (!e) return false;
    Expr* vars = nullptr;
    if (accept(kAs)) {
      vars = star_target();
      if (!vars) return false;
      // After `as target` the item must end at ',', ')' or ':'.
      if (k() != kComma && k() != kRPar && k() != kColon) return false;
    }
    // Items go to the shared with-item buffer, and with_stmt takes those past its mark.
    buf_.withitems.push_back(WithItem{e, vars});
    tally_.add(tally_slots::kWithItem);
    if (!accept(kComma)) break;
    // A trailing comma is accepted only inside parentheses, where it ends the list at ')'.
    if (parenthesized && k() == kRPar) break;
  }
  return true;
}

Stmt* Parser::with_stmt() {
  std::size_t start = pos_;
  bool is_async = accept(kAsync);
  advance();  // 'with'
  Restore<std::vector<WithItem>> restore(buf_.withitems);
  std::size_t mark = buf_.withitems.size();
  bool done = false;
  if (k() == kLPar) {
    // `with (a, b):` lists two items; `with (a, b) as c:` has one tuple item.
    std::size_t save = pos_;
    Marks m = marks();
    advance();
    // The parenthesised form counts only when ')' is followed straight by ':'; otherwise, unless a
    // hard error was raised, the position and marks are rewound and the parentheses are read as
    // part of an expression.
    if (with_items(true) && accept(kRPar) && k() == kColon) {
      done = true;
    } else {
      if (hard_error_) return nullptr;
      rewind(save, m);
    }
  }
  if (!done && !with_items(false)) return nullptr;
  if (!accept(kColon)) return raise_at_current("expected ':'");
  // The items are taken before the body is parsed, so with statements inside the body cannot mix
  // their items into this list.
  Seq<WithItem> items = take(buf_.withitems, mark);
  Seq<Stmt*> body;
  if (!block(body, "'with' statement", start)) return nullptr;
  auto* s = node<WithStmt>(is_async ? StmtKind::AsyncWith : StmtKind::With, span(start));
  s->items = items;
  s->body = body;
  return s;
}

Stmt* Parser::try_stmt() {
  std::size_t start = pos_;
  advance();
  Seq<Stmt*> body, orelse, finalbody;
  if (!colon_block(body, "'try' statement", start)) return nullptr;
  Restore<std::vector<void*>> restore(buf_.ptrs);
  std::size_t mark = buf_.ptrs.size();
  bool star = false;
  if (k() == kExcept) {
    // The first handler decides whether this is a try-star statement.
    star = peek_kind() == kStar;
    while (k() == kExcept) {
      std::size_t hstart = pos_;
      if ((peek_kind() == kStar) != star) break;  // except and except* do not mix
      advance();
      if (star) advance();
      Expr* type = nullptr;
      OptText name;
      // `except*` always needs a type; a plain except may omit it when ':' follows at once.
      if (star || k() != kColon) {
        type = expression();
        if (!type) return nullptr;
        if (!as_name(name)) return nullptr;
      }
      Seq<Stmt*> hbody;
      if (!colon_block(hbody, star ? "'except*' statement" : "'except' statement", hstart)) {
        return nullptr;
      }
      auto* h = node<ExceptHandler>(span(hstart));
      h->type = type;
      h->name = name;
      h->body = hbody;
      push(h);
    }
    // else is read only after at least one handler.
    if (k() == kElse && !else_block(orelse)) return nullptr;
  } else if (k() != kFinally) {
    return raise_at_current("expected 'except' or 'finally' block");
  }
  if (k() == kFinally) {
    std::size_t fstart = pos_;
    advance();
    if (!colon_block(finalbody, "'finally' statement", fstart)) return nullptr;
  }
  auto* s = node<TryStmt>(star ? StmtKind::TryStar : StmtKind::Try, span(start));
  s->body = body;
  s->handlers = take_ptrs<ExceptHandler>(mark);
  s->orelse = orelse;
  s->finalbody = finalbody;
  return s;
}

Stmt* Parser::decorated() {
  Restore<std::vector<void*>> restore(buf_.ptrs);
  // Each `@expr NEWLINE` pushes its decorator expression; the mark lets function_def or class_def
  // take exactly these.
  std::size_t mark = buf_.ptrs.size();
  while (accept(kAt)) {
    Expr* e = named_expression();
    if (!e) return nullptr;
    push(e);
    if (!accept(kNewline)) return nullptr;
  }
  if (k() == kDef || (k() == kAsync && peek_kind() == kDef)) return function_def(mark);
  if (k() == kClass) return class_def(mark);
  // Anything other than def, async def or class after the decorators fails.
  return nullptr;
}

Stmt* Parser::function_def(std::size_t mark_decorators) {
  // Decorators are taken before anything else is pushed onto the shared buffer, so the entries
  // from the mark on are only decorators.
  Seq<Expr*> decorators = take_ptrs<Expr>(mark_decorators);
  std::size_t start = pos_;
  bool is_async = accept(kAsync);
  advance();  // 'def'
  Text name;
  if (!name_token(name)) return nullptr;
  Seq<TypeParam*> params;
  if (k() == kLSqb && !type_params(params)) return nullptr;
  if (!accept(kLPar)) return raise_at_current("expected '('");
  // parameters stops before ')', which is consumed here.
  Arguments* args = parameters(false);
  if (!args) return nullptr;
  if (!accept(kRPar)) return nullptr;
  Expr* returns = nullptr;
  if (accept(kRArrow)) {
    returns = expression();
    if (!returns) return nullptr;
  }
  Seq<Stmt*> body;
  if (!colon_block(body, "function definition", start)) return nullptr;
  auto* s = node<FunctionDefStmt>(is_async ? StmtKind::AsyncFunctionDef : StmtKind::FunctionDef,
                                  span(start));
  s->name = name;
  s->args = args;
  s->body = body;
  s->decorator_list = decorators;
  s->returns = returns;
  s->type_params = params;
  return s;
}

Stmt* Parser::class_def(std::size_t mark_decorators) {
  Seq<Expr*> decorators = take_ptrs<Expr>(mark_decorators);
  std::size_t start = pos_;
  advance();  // 'class'
  Text name;
  if (!name_token(name)) return nullptr;
  Seq<TypeParam*> params;
  if (k() == kLSqb && !type_params(params)) return nullptr;
  Seq<Expr*> bases;
  Seq<Keyword*> keywords;
  if (k() == kLPar) {
    std::size_t lpar = pos_;
    advance();
    Restore<std::vector<void*>> restore_args(buf_.ptrs);
    Restore<std::vector<Keyword*>> restore_keywords(buf_.keywords);
    std::size_t mark_args = buf_.ptrs.size();
    std::size_t mark_keywords = buf_.keywords.size();
    // `class C():` has no arguments; otherwise arguments pushes the bases onto the pointer buffer
    // and the keywords onto the keyword buffer, and both are taken from their marks.
    if (k() != kRPar && !arguments(false, nullptr, lpar)) return nullptr;
    if (!accept(kRPar)) return nullptr;
    bases = take_ptrs<Expr>(mark_args);
    keywords = take(buf_.keywords, mark_keywords);
  }
  Seq<Stmt*> body;
  if (!colon_block(body, "class definition", start)) return nullptr;
  auto* s = node<ClassDefStmt>(StmtKind::ClassDef, span(start));
  s->name = name;
  s->bases = bases;
  s->keywords = keywords;
  s->body = body;
  s->decorator_list = decorators;
  s->type_params = params;
  return s;
}

// ------------------------------------------------------------------ match

Stmt* Parser::match_stmt() {
  std::size_t start = pos_;
  advance();  // "match"
  // Most failures here return nullptr without raising, which lets statement() rewind and read
  // `match` as a name; the missing indent after the colon raises instead.
  Expr* subject = subject_expr();
  if (!subject) return nullptr;
  if (!accept(kColon)) return nullptr;
  if (!accept(kNewline)) return nullptr;
  if (k() != kIndent) {
    return raise(indented_block_message(src_, "'match' statement", toks_[start].start),
                 toks_[pos_].start);
  }
  advance();
  Restore<std::vector<MatchCase>> restore(buf_.cases);
  std::size_t mark = buf_.cases.size();
  while (at_soft(kSoftCase)) {
    if (!case_block()) return nullptr;
  }
  // A match needs at least one case, and its block must end with a DEDENT.
  if (buf_.cases.size() == mark) return nullptr;
  if (!accept(kDedent)) return nullptr;
  auto* s = node<MatchStmt>(StmtKind::Match, span(start));
  s->subject = subject;
  s->cases = take(buf_.cases, mark);
  return s;
}

Expr* Parser::subject_expr() {
  std::size_t start = pos_;
  Expr* first = star_named_expression();
  if (!first) return nullptr;
  // A single starred subject is refused, while `match *a, b:` is read as a tuple.
  if (k() != kComma) {
    if (first->kind == ExprKind::Starred) return nullptr;
    return first;
  }
  return tuple_list(first, start, [this] { return star_named_expression(); },
                    [this] { return at_star_expression(); });
}

bool Parser::case_block() {
  std::size_t start = pos_;
  advance();  // "case"
  Pattern* p = patterns();
  if (!p) return false;
  Expr* guard = nullptr;
  // The optional guard follows the patterns, as in `case x if x > 0:`.
  if (accept(kIf)) {
    guard = named_expression();
    if (!guard) return false;
  }
  MatchCase c;
  c.pattern = p;
  c.guard = guard;
  if (!colon_block(c.body, "'case' statement", start)) return false;
  // The case is pushed only after its body has parsed, and match_stmt takes the cases past its
  // mark.
  buf_.cases.push_back(c);
  tally_.add(tally_slots::kMatchCase);
  return true;
}

}  // namespace pyparse::detail
