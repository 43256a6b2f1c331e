/*
 * Converts the parser's statements and their helper nodes into Python ast objects. emit_stmt calls
 * enter_node, lets build_stmt choose the ast class and fill its fields from the statement's kind,
 * and then attaches the byte range. emit_stmt_list converts whole bodies one statement at a time.
 * Helper lists for aliases, with items, match cases, except handlers and type parameters are built
 * through ListBuilder, sized from the sequence before the loop. Each field array follows its ast
 * constructor's positional order, and nested expressions, patterns and arguments come from the
 * other emitters.
 */
#include "parser_ir/emitters.h"

namespace velmora::parser_ir {

using namespace pyparse;

namespace {

PyRef emit_alias_list(AstEmitContext& ctx, const Seq<Alias*>& aliases) {
  AstEmitContext::ListBuilder list(ctx, aliases.size());
  for (const Alias* a : aliases) {
    PyRef asname = ctx.optional_identifier(a->asname);
    PyRef f[] = {ctx.identifier(a->name), std::move(asname)};
    // Each alias carries its own byte range and is located here; the list holding the aliases has
    // no position.
    list.push(located(ctx, ctx.construct(AstClass::alias, f), a->range));
  }
  return list.finish();
}

PyRef emit_withitem_list(AstEmitContext& ctx, const Seq<WithItem>& items) {
  AstEmitContext::ListBuilder list(ctx, items.size());
  for (const WithItem& item : items) {
    // No located call here: a with item is built without positions, unlike aliases and handlers.
    PyRef f[] = {emit_expr(ctx, *item.context_expr), emit_optional_expr(ctx, item.optional_vars)};
    list.push(ctx.construct(AstClass::withitem, f));
  }
  return list.finish();
}

PyRef emit_match_case_list(AstEmitContext& ctx, const Seq<MatchCase>& cases) {
  AstEmitContext::ListBuilder list(ctx, cases.size());
  for (const MatchCase& c : cases) {
    // A match case is likewise not located itself; its pattern gets a position through
    // emit_pattern and its body through emit_stmt.
    PyRef f[] = {emit_pattern(ctx, *c.pattern), emit_optional_expr(ctx, c.guard),
                 emit_stmt_list(ctx, c.body)};
    list.push(ctx.construct(AstClass::match_case, f));
  }
  return list.finish();
}

PyRef emit_except_handler_list(AstEmitContext& ctx, const Seq<ExceptHandler*>& handlers) {
  AstEmitContext::ListBuilder list(ctx, handlers.size());
  for (const ExceptHandler* h : handlers) {
    PyRef f[] = {emit_optional_expr(ctx, h->type), ctx.optional_identifier(h->name),
                 emit_stmt_list(ctx, h->body)};
    // Handlers are located with their own range, the only helper list here besides aliases and
    // type parameters that does this.
    list.push(located(ctx, ctx.construct(AstClass::ExceptHandler, f), h->range));
  }
  return list.finish();
}

PyRef emit_type_param_list(AstEmitContext& ctx, const Seq<TypeParam*>& params) {
  AstEmitContext::ListBuilder list(ctx, params.size());
  for (const TypeParam* p : params) {
    PyRef node;
    // Only a TypeVar gets a bound field; any other kind gets just its name, with the class chosen
    // by class_of(p->kind).
    if (p->kind == TypeParamKind::TypeVar) {
      PyRef bound = emit_optional_expr(ctx, p->bound);
      PyRef f[] = {ctx.identifier(p->name), std::move(bound)};
      node = ctx.construct(AstClass::TypeVar, f);
    } else {
      PyRef f[] = {ctx.identifier(p->name)};
      node = ctx.construct(class_of(p->kind), f);
    }
    // Each type parameter is located with its own range before it is pushed.
    list.push(located(ctx, std::move(node), p->range));
  }
  return list.finish();
}

PyRef emit_function_def(AstEmitContext& ctx, const FunctionDefStmt& n) {
  // The children are converted into named locals first; the array below then puts them in the
  // FunctionDef constructor's order: name, args, body, decorator_list, returns, type_comment,
  // type_params.
  PyRef args = emit_arguments(ctx, *n.args);
  PyRef body = emit_stmt_list(ctx, n.body);
  PyRef decorators = emit_expr_list(ctx, n.decorator_list);
  PyRef returns = emit_optional_expr(ctx, n.returns);
  PyRef type_comment = ctx.optional_text(n.type_comment);
  PyRef type_params = emit_type_param_list(ctx, n.type_params);
  PyRef f[] = {ctx.identifier(n.name), std::move(args),         std::move(body),
               std::move(decorators),  std::move(returns),      std::move(type_comment),
               std::move(type_params)};
  // class_of(n.kind) chooses between the plain and async function classes, since both kinds share
  // FunctionDefStmt.
  return ctx.construct(class_of(n.kind), f);
}

PyRef emit_class_def(AstEmitContext& ctx, const ClassDefStmt& n) {
  PyRef bases = emit_expr_list(ctx, n.bases);
  PyRef keywords = emit_keyword_list(ctx, n.keywords);
  PyRef body = emit_stmt_list(ctx, n.body);
  PyRef decorators = emit_expr_list(ctx, n.decorator_list);
  PyRef type_params = emit_type_param_list(ctx, n.type_params);
  // ClassDef field order: name, bases, keywords, body, decorator_list, type_params.
  PyRef f[] = {ctx.identifier(n.name), std::move(bases),      std::move(keywords),
               std::move(body),        std::move(decorators), std::move(type_params)};
  return ctx.construct(AstClass::ClassDef, f);
}

PyRef build_stmt(AstEmitContext& ctx, const Stmt& s) {
  const AstClass cls = class_of(s.kind);
  switch (s.kind) {
    case StmtKind::FunctionDef:
    case StmtKind::AsyncFunctionDef:
      // Both function kinds use one layout and one emitter; the class is chosen inside
      // emit_function_def.
      return emit_function_def(ctx, *as<FunctionDefStmt>(&s));
    case StmtKind::ClassDef:
      return emit_class_def(ctx, *as<ClassDefStmt>(&s));
    case StmtKind::Return: {
      // A bare `return` has no value, and emit_optional_expr gives that field its empty value.
      PyRef f[] = {emit_optional_expr(ctx, as<ReturnStmt>(&s)->value)};
      return ctx.construct(cls, f);
    }
    case StmtKind::Delete: {
      PyRef f[] = {emit_expr_list(ctx, as<DeleteStmt>(&s)->targets)};
      return ctx.construct(cls, f);
    }
    case StmtKind::Assign: {
      auto& n = *as<AssignStmt>(&s);
      PyRef f[] = {emit_expr_list(ctx, n.targets), emit_expr(ctx, *n.value),
                   ctx.optional_text(n.type_comment)};
      return ctx.construct(cls, f);
    }
    case StmtKind::TypeAlias: {
      auto& n = *as<TypeAliasStmt>(&s);
      // The alias name is an expression node, not an identifier, so it goes through emit_expr.
      PyRef f[] = {emit_expr(ctx, *n.name), emit_type_param_list(ctx, n.type_params),
                   emit_expr(ctx, *n.value)};
      return ctx.construct(cls, f);
    }
    case StmtKind::AugAssign: {
      auto& n = *as<AugAssignStmt>(&s);
      // The operator becomes a field-less object built by construct_singleton from the class of
      // n.op.
      PyRef f[] = {emit_expr(ctx, *n.target), ctx.construct_singleton(class_of(n.op)),
                   emit_expr(ctx, *n.value)};
      return ctx.construct(cls, f);
    }
    case StmtKind::AnnAssign: {
      auto& n = *as<AnnAssignStmt>(&s);
      PyRef f[] = {emit_expr(ctx, *n.target), emit_expr(ctx, *n.annotation),
                   emit_optional_expr(ctx, n.value), ctx.unsigned_int(n.simple ? 1 : 0)};
      return ctx.construct(cls, f);
    }
    case StmtKind::For:
    case StmtKind::AsyncFor: {
      auto& n = *as<ForStmt>(&s);
      // For and AsyncFor share ForStmt; cls alone separates them.
      PyRef f[] = {emit_expr(ctx, *n.target), emit_expr(ctx, *n.iter),
                   emit_stmt_list(ctx, n.body), emit_stmt_list(ctx, n.orelse),
                   ctx.optional_text(n.type_comment)};
      return ctx.construct(cls, f);
    }
    case StmtKind::While: {
      auto& n = *as<WhileStmt>(&s);
      PyRef f[] = {emit_expr(ctx, *n.test), emit_stmt_list(ctx, n.body),
                   emit_stmt_list(ctx, n.orelse)};
      return ctx.construct(cls, f);
    }
    case StmtKind::If: {
      auto& n = *as<IfStmt>(&s);
      PyRef f[] = {emit_expr(ctx, *n.test), emit_stmt_list(ctx, n.body),
                   emit_stmt_list(ctx, n.orelse)};
      return ctx.construct(cls, f);
    }
    case StmtKind::With:
    case StmtKind::AsyncWith: {
      auto& n = *as<WithStmt>(&s);
      // With and AsyncWith share WithStmt, in the same way as the loops.
      PyRef f[] = {emit_withitem_list(ctx, n.items), emit_stmt_list(ctx, n.body),
                   ctx.optional_text(n.type_comment)};
      return ctx.construct(cls, f);
    }
    case StmtKind::Match: {
      auto& n = *as<MatchStmt>(&s);
      PyRef f[] = {emit_expr(ctx, *n.subject), emit_match_case_list(ctx, n.cases)};
      return ctx.construct(cls, f);
    }
    case StmtKind::Raise: {
      auto& n = *as<RaiseStmt>(&s);
      PyRef f[] = {emit_optional_expr(ctx, n.exc), emit_optional_expr(ctx, n.cause)};
      return ctx.construct(cls, f);
    }
    case StmtKind::Try:
    case StmtKind::TryStar: {
      auto& n = *as<TryStmt>(&s);
      // Try and TryStar share TryStmt, four fields: body, handlers, orelse, finalbody.
      PyRef f[] = {emit_stmt_list(ctx, n.body), emit_except_handler_list(ctx, n.handlers),
                   emit_stmt_list(ctx, n.orelse), emit_stmt_list(ctx, n.finalbody)};
      return ctx.construct(cls, f);
    }
    case StmtKind::Assert: {
      auto& n = *as<AssertStmt>(&s);
      PyRef f[] = {emit_expr(ctx, *n.test), emit_optional_expr(ctx, n.msg)};
      return ctx.construct(cls, f);
    }
    case StmtKind::Import: {
      PyRef f[] = {emit_alias_list(ctx, as<ImportStmt>(&s)->names)};
      return ctx.construct(cls, f);
    }
    case StmtKind::ImportFrom: {
      auto& n = *as<ImportFromStmt>(&s);
      PyRef f[] = {ctx.optional_identifier(n.module), emit_alias_list(ctx, n.names),
                   ctx.unsigned_int(n.level.value_or(0))};
      return ctx.construct(cls, f);
    }
    case StmtKind::Global:
    case StmtKind::Nonlocal: {
      // Global and Nonlocal are both read through GlobalStmt, a list of names only.
      PyRef f[] = {emit_identifier_list(ctx, as<GlobalStmt>(&s)->names)};
      return ctx.construct(cls, f);
    }
    case StmtKind::Expr: {
      PyRef f[] = {emit_expr(ctx, *as<ExprStmt>(&s)->value)};
      return ctx.construct(cls, f);
    }
    case StmtKind::Pass:
    case StmtKind::Break:
    case StmtKind::Continue:
      // These three kinds have no fields, so construct receives only the class.
      return ctx.construct(cls);
  }
  // Every case returns, so this runs only for a kind value outside the listed ones.
  throw InternalFault("statement of unknown kind in syntax tree");
}

}  // namespace

PyRef emit_stmt(AstEmitContext& ctx, const Stmt& s) {
  ctx.enter_node();
  // The byte range is attached after build_stmt returns, to the finished node.
  return located(ctx, build_stmt(ctx, s), s.range);
}

PyRef emit_stmt_list(AstEmitContext& ctx, const Seq<Stmt*>& stmts) {
  // Sized from stmts.size() before any statement is converted.
  AstEmitContext::ListBuilder list(ctx, stmts.size());
  for (const Stmt* s : stmts) list.push(emit_stmt(ctx, *s));
  return list.finish();
}

PyRef emit_identifier_list(AstEmitContext& ctx, const Seq<Text>& names) {
  AstEmitContext::ListBuilder list(ctx, names.size());
  // Text is taken by value; ctx.identifier makes each name into a Python object.
  for (Text name : names) list.push(ctx.identifier(name));
  return list.finish();
}

}  // namespace velmora::parser_ir
