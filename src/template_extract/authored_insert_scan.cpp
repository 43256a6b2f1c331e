/*
 * Walks a parsed module for the first call of the insert marker, records that call's byte range,
 * and turns it into a line number. The statement and expression walkers recurse through the
 * file-local helpers, which forward back to them. Both walkers return at once when first_hit is
 * set, so the result is the first hit in this walk's own visiting order. Each expression and
 * pattern visited calls walk_step. authored_insert_line runs a cheap text prefilter first and
 * builds a line index only when a hit exists.
 */
#include "template_extract/authored_insert_scan.h"

#include "template_syntax/marker_vocabulary.h"
#include "template_syntax/source_line_index.h"
#include "template_syntax/stack_guard.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::ExprKind;
using pyparse::PatternKind;
using pyparse::StmtKind;

// Absent optional children arrive as null and are skipped.
void expr(AuthoredInsertScan& scan, const pyparse::Expr* e) {
  if (e) authored_insert_scan_expression(scan, *e);
}

void exprs(AuthoredInsertScan& scan, const pyparse::Seq<pyparse::Expr*>& list) {
  for (const pyparse::Expr* e : list) expr(scan, e);
}

void body(AuthoredInsertScan& scan, const pyparse::Seq<pyparse::Stmt*>& list) {
  for (const pyparse::Stmt* s : list) authored_insert_scan_statement(scan, *s);
}

// Only a parameter's annotation is an expression; null parameters, such as a missing *args, are
// skipped.
void parameter(AuthoredInsertScan& scan, const pyparse::Arg* arg) {
  if (arg) expr(scan, arg->annotation);
}

// Each parameter's default comes right after its own annotation.
void entries(AuthoredInsertScan& scan, const pyparse::Seq<pyparse::ParameterEntry>& list) {
  for (const pyparse::ParameterEntry& entry : list) {
    parameter(scan, entry.parameter);
    expr(scan, entry.default_value);
  }
}

// Order: positional-only, regular, *args, keyword-only, then **kwargs; a null argument list is
// skipped.
void arguments(AuthoredInsertScan& scan, const pyparse::Arguments* args) {
  if (!args) return;
  entries(scan, args->posonlyargs);
  entries(scan, args->args);
  parameter(scan, args->vararg);
  entries(scan, args->kwonlyargs);
  parameter(scan, args->kwarg);
}

// Only keyword values are walked; keyword names are not expressions.
void keywords(AuthoredInsertScan& scan, const pyparse::Seq<pyparse::Keyword*>& list) {
  for (const pyparse::Keyword* keyword : list) expr(scan, keyword->value);
}

// Each generator is walked as target, iterable, then its filters, before the next generator.
void generators(AuthoredInsertScan& scan, const pyparse::Seq<pyparse::Comprehension>& list) {
  for (const pyparse::Comprehension& generator : list) {
    expr(scan, generator.target);
    expr(scan, generator.iter);
    exprs(scan, generator.ifs);
  }
}

// Only TypeVar parameters are looked at, and only through their bound; other kinds are skipped.
void type_params(AuthoredInsertScan& scan, const pyparse::Seq<pyparse::TypeParam*>& list) {
  for (const pyparse::TypeParam* param : list) {
    if (param->kind == pyparse::TypeParamKind::TypeVar) expr(scan, param->bound);
  }
}

// Unlike the two public walkers, this does not check first_hit itself; the expressions it reaches
// do.
void pattern(AuthoredInsertScan& scan, const pyparse::Pattern* p) {
  if (!p) return;
  walk_step();
  switch (p->kind) {
    case PatternKind::MatchValue:
      expr(scan, as<pyparse::MatchValuePattern>(p)->value);
      return;
    case PatternKind::MatchSingleton:
    // Singleton and star patterns hold no expressions.
    case PatternKind::MatchStar:
      return;
    case PatternKind::MatchSequence:
    // Each sub-pattern is walked in order.
    case PatternKind::MatchOr:
      for (const pyparse::Pattern* q : as<pyparse::MatchSequencePattern>(p)->patterns) {
        pattern(scan, q);
      }
      return;
    case PatternKind::MatchMapping: {
      const auto& m = *as<pyparse::MatchMappingPattern>(p);
      // All keys are walked before any sub-pattern; the two are not interleaved.
      exprs(scan, m.keys);
      for (const pyparse::Pattern* q : m.patterns) pattern(scan, q);
      return;
    }
    // The class expression comes first, then positional sub-patterns, then keyword sub-patterns;
    // keyword names are not walked.
    case PatternKind::MatchClass: {
      const auto& c = *as<pyparse::MatchClassPattern>(p);
      expr(scan, c.cls);
      for (const pyparse::Pattern* q : c.patterns) pattern(scan, q);
      for (const pyparse::Pattern* q : c.kwd_patterns) pattern(scan, q);
      return;
    }
    case PatternKind::MatchAs:
      pattern(scan, as<pyparse::MatchAsPattern>(p)->pattern);
      return;
  }
}

}  // namespace

// Only expression and pattern visits call walk_step, so statements alone do not count as steps.
void authored_insert_scan_statement(AuthoredInsertScan& scan, const pyparse::Stmt& statement) {
  if (scan.first_hit) return;
  switch (statement.kind) {
    // The arguments and the body come before decorators, the return annotation and type params. So
    // if a marker call sits in both a decorator and the body, the body's call is reported.
    case StmtKind::FunctionDef:
    case StmtKind::AsyncFunctionDef: {
      const auto& s = *as<pyparse::FunctionDefStmt>(&statement);
      arguments(scan, s.args);
      body(scan, s.body);
      exprs(scan, s.decorator_list);
      expr(scan, s.returns);
      type_params(scan, s.type_params);
      return;
    }
    // Bases and keyword values come before the body; decorators and type params come after it.
    case StmtKind::ClassDef: {
      const auto& s = *as<pyparse::ClassDefStmt>(&statement);
      exprs(scan, s.bases);
      keywords(scan, s.keywords);
      body(scan, s.body);
      exprs(scan, s.decorator_list);
      type_params(scan, s.type_params);
      return;
    }
    case StmtKind::Return:
      expr(scan, as<pyparse::ReturnStmt>(&statement)->value);
      return;
    case StmtKind::Delete:
      exprs(scan, as<pyparse::DeleteStmt>(&statement)->targets);
      return;
    case StmtKind::Assign: {
      const auto& s = *as<pyparse::AssignStmt>(&statement);
      exprs(scan, s.targets);
      expr(scan, s.value);
      return;
    }
    case StmtKind::TypeAlias: {
      const auto& s = *as<pyparse::TypeAliasStmt>(&statement);
      expr(scan, s.name);
      type_params(scan, s.type_params);
      expr(scan, s.value);
      return;
    }
    case StmtKind::AugAssign: {
      const auto& s = *as<pyparse::AugAssignStmt>(&statement);
      expr(scan, s.target);
      expr(scan, s.value);
      return;
    }
    case StmtKind::AnnAssign: {
      const auto& s = *as<pyparse::AnnAssignStmt>(&statement);
      expr(scan, s.target);
      expr(scan, s.annotation);
      expr(scan, s.value);
      return;
    }
    case StmtKind::For:
    case StmtKind::AsyncFor: {
      const auto& s = *as<pyparse::ForStmt>(&statement);
      // Target, iterable, body, then the else block.
      expr(scan, s.target);
      expr(scan, s.iter);
      body(scan, s.body);
      body(scan, s.orelse);
      return;
    }
    case StmtKind::While: {
      const auto& s = *as<pyparse::WhileStmt>(&statement);
      expr(scan, s.test);
      body(scan, s.body);
      body(scan, s.orelse);
      return;
    }
    case StmtKind::If: {
      const auto& s = *as<pyparse::IfStmt>(&statement);
      expr(scan, s.test);
      body(scan, s.body);
      body(scan, s.orelse);
      return;
    }
    case StmtKind::With:
    case StmtKind::AsyncWith: {
      const auto& s = *as<pyparse::WithStmt>(&statement);
      // Each item's context expression, then its bound target, before the next item; the body
      // follows.
      for (const pyparse::WithItem& item : s.items) {
        expr(scan, item.context_expr);
        expr(scan, item.optional_vars);
      }
      body(scan, s.body);
      return;
    }
    case StmtKind::Match: {
      const auto& s = *as<pyparse::MatchStmt>(&statement);
      expr(scan, s.subject);
      // Each case's pattern, guard and body are walked before the next case.
      for (const pyparse::MatchCase& match_case : s.cases) {
        pattern(scan, match_case.pattern);
        expr(scan, match_case.guard);
        body(scan, match_case.body);
      }
      return;
    }
    case StmtKind::Raise: {
      const auto& s = *as<pyparse::RaiseStmt>(&statement);
      expr(scan, s.exc);
      expr(scan, s.cause);
      return;
    }
    case StmtKind::Try:
    case StmtKind::TryStar: {
      const auto& s = *as<pyparse::TryStmt>(&statement);
      body(scan, s.body);
      for (const pyparse::ExceptHandler* handler : s.handlers) {
        // Only the handler's type expression is walked; the bound name is not an expression.
        expr(scan, handler->type);
        body(scan, handler->body);
      }
      body(scan, s.orelse);
      body(scan, s.finalbody);
      return;
    }
    case StmtKind::Assert: {
      const auto& s = *as<pyparse::AssertStmt>(&statement);
      expr(scan, s.test);
      expr(scan, s.msg);
      return;
    }
    case StmtKind::Expr:
      expr(scan, as<pyparse::ExprStmt>(&statement)->value);
      return;
    // These statements hold no expressions.
    case StmtKind::Import:
    case StmtKind::ImportFrom:
    case StmtKind::Global:
    case StmtKind::Nonlocal:
    case StmtKind::Pass:
    case StmtKind::Break:
    case StmtKind::Continue:
      return;
  }
}

// Checks for a stop first, then counts the step, then dispatches on the node kind.
void authored_insert_scan_expression(AuthoredInsertScan& scan, const pyparse::Expr& expression) {
  if (scan.first_hit) return;
  walk_step();
  switch (expression.kind) {
    case ExprKind::BoolOp:
      exprs(scan, as<pyparse::BoolOpExpr>(&expression)->values);
      return;
    case ExprKind::NamedExpr: {
      const auto& e = *as<pyparse::NamedExprExpr>(&expression);
      expr(scan, e.target);
      expr(scan, e.value);
      return;
    }
    case ExprKind::BinOp: {
      const auto& e = *as<pyparse::BinOpExpr>(&expression);
      expr(scan, e.left);
      expr(scan, e.right);
      return;
    }
    case ExprKind::UnaryOp:
      expr(scan, as<pyparse::UnaryOpExpr>(&expression)->operand);
      return;
    case ExprKind::Lambda: {
      const auto& e = *as<pyparse::LambdaExpr>(&expression);
      arguments(scan, e.args);
      expr(scan, e.body);
      return;
    }
    case ExprKind::IfExp: {
      const auto& e = *as<pyparse::IfExpExpr>(&expression);
      expr(scan, e.test);
      expr(scan, e.body);
      expr(scan, e.orelse);
      return;
    }
    case ExprKind::Dict: {
      const auto& e = *as<pyparse::DictExpr>(&expression);
      exprs(scan, e.keys);  // absent keys of `**` entries are null and skipped
      exprs(scan, e.values);
      return;
    }
    case ExprKind::Set:
      exprs(scan, as<pyparse::SetExpr>(&expression)->elts);
      return;
    case ExprKind::ListComp:
    case ExprKind::SetComp:
    case ExprKind::GeneratorExp: {
      const auto& e = *as<pyparse::ComprehensionExpr>(&expression);
      expr(scan, e.elt);
      generators(scan, e.generators);
      return;
    }
    case ExprKind::DictComp: {
      const auto& e = *as<pyparse::DictCompExpr>(&expression);
      expr(scan, e.key);
      expr(scan, e.value);
      generators(scan, e.generators);
      return;
    }
    // Await and YieldFrom share one node view with a single value.
    case ExprKind::Await:
    case ExprKind::YieldFrom:
      expr(scan, as<pyparse::AwaitExpr>(&expression)->value);
      return;
    case ExprKind::Yield:
      expr(scan, as<pyparse::YieldExpr>(&expression)->value);
      return;
    case ExprKind::Compare: {
      const auto& e = *as<pyparse::CompareExpr>(&expression);
      expr(scan, e.left);
      exprs(scan, e.comparators);
      return;
    }
    case ExprKind::Call: {
      const auto& e = *as<pyparse::CallExpr>(&expression);
      // A marker call records its own range and is not entered, so calls nested in its arguments
      // are never looked at. Other calls walk the callee, the positional arguments, then the
      // keyword values.
      if (is_call_of(&expression, marker::kInsert)) {
        scan.first_hit = expression.range;
        return;
      }
      expr(scan, e.func);
      exprs(scan, e.args);
      keywords(scan, e.keywords);
      return;
    }
    case ExprKind::FormattedValue: {
      const auto& e = *as<pyparse::FormattedValueExpr>(&expression);
      expr(scan, e.value);
      expr(scan, e.format_spec);
      return;
    }
    case ExprKind::JoinedStr:
      exprs(scan, as<pyparse::JoinedStrExpr>(&expression)->values);
      return;
    case ExprKind::Attribute:
      expr(scan, as<pyparse::AttributeExpr>(&expression)->value);
      return;
    case ExprKind::Subscript: {
      const auto& e = *as<pyparse::SubscriptExpr>(&expression);
      expr(scan, e.value);
      expr(scan, e.slice);
      return;
    }
    case ExprKind::Starred:
      expr(scan, as<pyparse::StarredExpr>(&expression)->value);
      return;
    case ExprKind::List:
    case ExprKind::Tuple:
      exprs(scan, as<pyparse::SequenceExpr>(&expression)->elts);
      return;
    case ExprKind::Slice: {
      const auto& e = *as<pyparse::SliceExpr>(&expression);
      expr(scan, e.lower);
      expr(scan, e.upper);
      expr(scan, e.step);
      return;
    }
    // Leaves: nothing to walk.
    case ExprKind::Constant:
    case ExprKind::Name:
      return;
  }
}

std::optional<pyparse::ByteRange> authored_insert_first_hit(const pyparse::Module& module) {
  AuthoredInsertScan scan;
  for (const pyparse::Stmt* s : module.body) {
    authored_insert_scan_statement(scan, *s);
    // The walkers also stop themselves, so this break only spares calls on the remaining top-level
    // statements.
    if (scan.first_hit) break;
  }
  return scan.first_hit;
}

bool authored_insert_possible(std::string_view source) {
  // The marker spelled out in plain bytes is enough to require the full walk.
  if (source.find(marker::kInsert) != std::string_view::npos) return true;
  unsigned char high = 0;
  // ORs every byte together, so the top bit ends up set if any byte is non-ASCII. For example, "x
  // = 1" gives false; text containing é (bytes 0xC3 0xA9) gives true.
  for (char c : source) high |= static_cast<unsigned char>(c);
  return (high & 0x80) != 0;
}

std::uint64_t authored_insert_line(std::string_view source, const pyparse::Module& module) {
  // Zero serves as "none" because real lines are 1-based. It covers both a failed prefilter and a
  // walk without a hit.
  if (!authored_insert_possible(source)) return 0;
  std::optional<pyparse::ByteRange> hit = authored_insert_first_hit(module);
  if (!hit) return 0;
  // The line index is built only on a hit, and the hit's start byte offset is converted to its
  // line.
  return source_line_index_line_of(source_line_index_build(source), hit->start);
}

}  // namespace velmora
