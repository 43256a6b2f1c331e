/*
 * Finds and collects the names passed to the import and export marker calls. any_child is the
 * shared one-level fan-out over an expression's direct sub-expressions.
 * expression_has_declaration_call uses it to stop at the first declaration call;
 * declared_names_collect_expression uses it to visit everything and records first-argument names
 * into the context's imported or exported set. The statement collector handles only a fixed set of
 * statement kinds and ignores the others.
 */
#include "template_extract/declared_names.h"

#include "template_syntax/marker_vocabulary.h"
#include "template_syntax/stack_guard.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::ExprKind;
using pyparse::StmtKind;

// Calls `visit` on every direct sub-expression of `e`; a lambda offers only its body.
// `visit` returns true to stop early; the result says whether it stopped.
template <class Visit>
bool any_child(const pyparse::Expr& e, Visit&& visit) {
  // one skips null children, such as the absent keys of ** dict entries. each and generators stop
  // at the first child for which visit returns true.
  auto one = [&](const pyparse::Expr* child) { return child && visit(*child); };
  auto each = [&](const pyparse::Seq<pyparse::Expr*>& list) {
    for (const pyparse::Expr* child : list) {
      if (one(child)) return true;
    }
    return false;
  };
  auto generators = [&](const pyparse::Seq<pyparse::Comprehension>& list) {
    for (const auto& generator : list) {
      if (one(generator.target) || one(generator.iter) || each(generator.ifs)) return true;
    }
    return false;
  };
  switch (e.kind) {
    case ExprKind::BoolOp: return each(as<pyparse::BoolOpExpr>(&e)->values);
    case ExprKind::NamedExpr: {
      const auto& n = *as<pyparse::NamedExprExpr>(&e);
      return one(n.target) || one(n.value);
    }
    case ExprKind::BinOp: {
      const auto& n = *as<pyparse::BinOpExpr>(&e);
      return one(n.left) || one(n.right);
    }
    case ExprKind::UnaryOp: return one(as<pyparse::UnaryOpExpr>(&e)->operand);
    // A lambda's parameter annotations and defaults are not offered.
    case ExprKind::Lambda: return one(as<pyparse::LambdaExpr>(&e)->body);
    case ExprKind::IfExp: {
      const auto& n = *as<pyparse::IfExpExpr>(&e);
      return one(n.test) || one(n.body) || one(n.orelse);
    }
    case ExprKind::Dict: {
      const auto& n = *as<pyparse::DictExpr>(&e);
      return each(n.keys) || each(n.values);
    }
    case ExprKind::Set: return each(as<pyparse::SetExpr>(&e)->elts);
    case ExprKind::List:
    case ExprKind::Tuple: return each(as<pyparse::SequenceExpr>(&e)->elts);
    case ExprKind::ListComp:
    case ExprKind::SetComp:
    case ExprKind::GeneratorExp: {
      const auto& n = *as<pyparse::ComprehensionExpr>(&e);
      return one(n.elt) || generators(n.generators);
    }
    case ExprKind::DictComp: {
      const auto& n = *as<pyparse::DictCompExpr>(&e);
      return one(n.key) || one(n.value) || generators(n.generators);
    }
    case ExprKind::Await:
    case ExprKind::YieldFrom: return one(as<pyparse::AwaitExpr>(&e)->value);
    case ExprKind::Yield: return one(as<pyparse::YieldExpr>(&e)->value);
    case ExprKind::Compare: {
      const auto& n = *as<pyparse::CompareExpr>(&e);
      return one(n.left) || each(n.comparators);
    }
    case ExprKind::Call: {
      const auto& n = *as<pyparse::CallExpr>(&e);
      // The callee comes first, then positional arguments, then keyword values, stopping at the
      // first true.
      if (one(n.func) || each(n.args)) return true;
      for (const pyparse::Keyword* keyword : n.keywords) {
        if (one(keyword->value)) return true;
      }
      return false;
    }
    case ExprKind::FormattedValue: {
      const auto& n = *as<pyparse::FormattedValueExpr>(&e);
      return one(n.value) || one(n.format_spec);
    }
    case ExprKind::JoinedStr: return each(as<pyparse::JoinedStrExpr>(&e)->values);
    case ExprKind::Attribute: return one(as<pyparse::AttributeExpr>(&e)->value);
    case ExprKind::Subscript: {
      const auto& n = *as<pyparse::SubscriptExpr>(&e);
      return one(n.value) || one(n.slice);
    }
    case ExprKind::Starred: return one(as<pyparse::StarredExpr>(&e)->value);
    case ExprKind::Slice: {
      const auto& n = *as<pyparse::SliceExpr>(&e);
      return one(n.lower) || one(n.upper) || one(n.step);
    }
    case ExprKind::Constant:
    case ExprKind::Name: return false;
  }
  // Reached only when the kind matches no case above.
  return false;
}

// A match is then treated as a call whose callee is a Name node, which the collector's casts rely
// on.
bool is_declaration_call(const pyparse::Expr& e) {
  std::string_view callee = bare_callee_name(&e);
  return callee == marker::kImport || callee == marker::kExport;
}

void collect_list(const pyparse::Seq<pyparse::Expr*>& list, ExtractionContext& context) {
  for (const pyparse::Expr* e : list) {
    if (e) declared_names_collect_expression(*e, context);
  }
}

void collect_opt(const pyparse::Expr* e, ExtractionContext& context) {
  if (e) declared_names_collect_expression(*e, context);
}

void collect_body(const pyparse::Seq<pyparse::Stmt*>& body, ExtractionContext& context) {
  for (const pyparse::Stmt* s : body) declared_names_collect_statement(*s, context);
}

}  // namespace

// The node itself is tested before its children, depth-first, returning at the first declaration
// call found.
bool expression_has_declaration_call(const pyparse::Expr& expression) {
  walk_step();
  if (is_declaration_call(expression)) return true;
  return any_child(expression,
                   [](const pyparse::Expr& child) { return expression_has_declaration_call(child); });
}

void declared_names_collect_expression(const pyparse::Expr& expression,
                                       ExtractionContext& context) {
  walk_step();
  if (is_declaration_call(expression)) {
    const auto& call = *as<pyparse::CallExpr>(&expression);
    const auto& func = *as<pyparse::NameExpr>(call.func);
    // Only a plain-name first positional argument is recorded. A string literal or an empty
    // argument list records nothing, but the call's children are still walked below.
    if (!call.args.empty() && call.args[0]->kind == ExprKind::Name) {
      std::string_view name = as<pyparse::NameExpr>(call.args[0])->id;
      // The callee's name chooses the target set: the import marker goes to imported_names, the
      // export marker to exported_names.
      auto& names = func.id == marker::kImport ? context.imported_names : context.exported_names;
      // A name already present is left as it is, so duplicates add nothing.
      if (names.find(name) == names.end()) names.emplace(name);
    }
  }
  // Children are always visited, even under a declaration call, so nested declaration calls are
  // collected too. The visitor returns false so any_child never stops early.
  any_child(expression, [&](const pyparse::Expr& child) {
    declared_names_collect_expression(child, context);
    return false;
  });
}

void declared_names_collect_statement(const pyparse::Stmt& statement, ExtractionContext& context) {
  switch (statement.kind) {
    // Only decorators and the body are searched. Parameters, their defaults and annotations, and
    // the return annotation are not.
    case StmtKind::FunctionDef:
    case StmtKind::AsyncFunctionDef: {
      const auto& s = *as<pyparse::FunctionDefStmt>(&statement);
      collect_list(s.decorator_list, context);
      collect_body(s.body, context);
      return;
    }
    case StmtKind::ClassDef: {
      const auto& s = *as<pyparse::ClassDefStmt>(&statement);
      // Bases, keyword values and decorators are searched before the class body.
      collect_list(s.bases, context);
      for (const pyparse::Keyword* keyword : s.keywords) collect_opt(keyword->value, context);
      collect_list(s.decorator_list, context);
      collect_body(s.body, context);
      return;
    }
    case StmtKind::Return:
      collect_opt(as<pyparse::ReturnStmt>(&statement)->value, context);
      return;
    case StmtKind::Assign: {
      const auto& s = *as<pyparse::AssignStmt>(&statement);
      collect_list(s.targets, context);
      collect_opt(s.value, context);
      return;
    }
    case StmtKind::AugAssign: {
      const auto& s = *as<pyparse::AugAssignStmt>(&statement);
      collect_opt(s.target, context);
      collect_opt(s.value, context);
      return;
    }
    case StmtKind::AnnAssign: {
      const auto& s = *as<pyparse::AnnAssignStmt>(&statement);
      collect_opt(s.target, context);
      collect_opt(s.annotation, context);
      collect_opt(s.value, context);
      return;
    }
    case StmtKind::If: {
      const auto& s = *as<pyparse::IfStmt>(&statement);
      collect_opt(s.test, context);
      collect_body(s.body, context);
      collect_body(s.orelse, context);
      return;
    }
    // Only a plain with statement; AsyncWith falls to the default case and is not searched.
    case StmtKind::With: {
      const auto& s = *as<pyparse::WithStmt>(&statement);
      for (const pyparse::WithItem& item : s.items) {
        collect_opt(item.context_expr, context);
        collect_opt(item.optional_vars, context);
      }
      collect_body(s.body, context);
      return;
    }
    case StmtKind::Expr:
      collect_opt(as<pyparse::ExprStmt>(&statement)->value, context);
      return;
    default:
      // Declarations inside any other statement are deliberately not collected.
      return;
  }
}

}  // namespace velmora
