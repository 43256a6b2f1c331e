/*
 * Reads the nodes of a statement list by AST path. Each operation picks its own family of error
 * texts and enterable fields and hands the walk to path_walk. The `_mut` lookups pass a Recorder
 * bound to an optional EditTarget, so the links down to the node are kept. The copies walk with an
 * empty Recorder and then deep-copy the node into the caller's arena. The locator helpers at the
 * end only cut text and return views into the locator they were given.
 */
#include "materialize_ir/paths/tree_navigation.h"

#include "materialize_ir/paths/path_walk.h"
#include "materialize_ir/schema_fail.h"

namespace velmora {

using namespace pyparse;
using path_walk::Recorder;

namespace {

// The walks take a mutable list, and this cast lets the readers that take a const list share them.
Seq<Stmt*>& mutable_list(const Seq<Stmt*>& statements) { return const_cast<Seq<Stmt*>&>(statements); }

}  // namespace

// Follows the same steps as the expression walk but records nothing and returns the kind name of
// whatever node the path stops on.
const char* resolve_locator_kind(const Seq<Stmt*>& statements, std::string_view path) {
  const auto& family = path_walk::kLocatorFamily;
  AstPath segments = parse_ast_path(path);
  if (segments.empty()) return "Module";
  Stmt* statement = path_walk::enter_module_statement(mutable_list(statements), segments[0], family.entry_name,
                                                      family.entry_index, family.entry_range, Recorder{});
  PathSpan rest = PathSpan(segments).subspan(1);
  if (rest.empty()) return statement_kind_name(statement);
  // A suite segment with no index names the list itself, hence "StmtList". An index past the
  // suite's end raises the entry range text. When select_statement_suite does not accept the name
  // for this statement, the loop ends and the segment is tried as a statement field.
  while (!rest.empty() && is_suite_field_name(rest[0].name)) {
    std::optional<SuiteSelection> selection = select_statement_suite(statement, rest);
    if (!selection) break;  // not a suite of this kind: read as a statement field
    const AstPathSegment& index_segment = rest[selection->index_segment];
    if (!index_segment.index) return "StmtList";
    if (*index_segment.index >= selection->suite->size()) schema_fail(family.entry_range);
    statement = (*selection->suite)[*index_segment.index];
    rest = rest.subspan(selection->index_segment + 1);
    if (rest.empty()) return statement_kind_name(statement);
  }
  // `rest` is non-empty here because each path that empties it has already returned.
  Expr* expression = path_walk::enter_statement_field(statement, rest[0], family, Recorder{});
  std::size_t at = 1;
  while (at < rest.size()) {
    // Each call advances `at` by one segment, or by two for a keyword's value, so the loop ends
    // once every segment has been consumed.
    expression = path_walk::enter_expression_field(expression, rest, at, family, Recorder{});
  }
  return expression_kind_name(expression);
}

Expr* expression_at_path_mut(Module& module, std::string_view path, EditTarget* target) {
  AstPath segments = parse_ast_path(path);
  if (segments.empty()) schema_fail(path_walk::kMutableFamily.root);
  return path_walk::walk_expression_path(module.body, segments, path_walk::kMutableFamily,
                                         Recorder{target, module.arena.get()});
}

CallExpr* call_at_path_mut(Module& module, std::string_view path, EditTarget* target) {
  AstPath segments = parse_ast_path(path);
  if (segments.empty()) schema_fail(path_walk::kCallFamily.root);
  Expr* expression = path_walk::walk_expression_path(module.body, segments, path_walk::kCallFamily,
                                                     Recorder{target, module.arena.get()});
  // A path that reaches any other expression fails and names the kind it found.
  if (expression->kind != ExprKind::Call) schema_fail("native call path resolved to {}", expression_kind_name(expression));
  return as<CallExpr>(expression);
}

const Expr* expression_at_copy_path(const Seq<Stmt*>& statements, std::string_view path) {
  AstPath segments = parse_ast_path(path);
  // This root rule matches the one in resolve_expression_site, so the copy and the site agree on
  // an empty path.
  if (segments.empty()) {
    // The root of a module that is one expression statement is that expression.
    if (statements.size() == 1 && statements[0]->kind == StmtKind::Expr) {
      return as<ExprStmt>(statements[0])->value;
    }
    schema_fail(path_walk::kCopyFamily.root);
  }
  return path_walk::walk_expression_path(mutable_list(statements), segments, path_walk::kCopyFamily, Recorder{});
}

Expr* clone_expression_at_path(const Seq<Stmt*>& statements, std::string_view path, Arena& into) {
  return clone_expr(expression_at_copy_path(statements, path), into);
}

Stmt* clone_statement_at_path(const Seq<Stmt*>& statements, std::string_view path, Arena& into) {
  AstPath segments = parse_ast_path(path);
  if (segments.empty()) schema_fail(path_walk::kStatementCopyFamily.root);
  Stmt* statement = path_walk::walk_statement_path(mutable_list(statements), segments,
                                                   path_walk::kStatementCopyFamily, Recorder{});
  return clone_stmt(statement, into);
}

FunctionDefStmt* parameter_function_at_path(const Seq<Stmt*>& statements, std::string_view path, EditTarget* target,
                                            Arena* arena) {
  AstPath segments = parse_ast_path(path);
  if (segments.empty()) schema_fail("parameter production path must resolve to a function");
  // The first segment is entered before the length check, so a bad first segment reports its own
  // error even when the path is also too long.
  Stmt* statement = path_walk::enter_module_statement(
      mutable_list(statements), segments[0], "native parameter path expected body segment, got `{}`",
      "body parameter segment requires an index", "native parameter body index is out of range",
      Recorder{target, arena});
  if (segments.size() != 1) schema_fail("parameter production path must point at a function statement");
  // Both def and async def are accepted and read through the same FunctionDefStmt view.
  if (statement->kind != StmtKind::FunctionDef && statement->kind != StmtKind::AsyncFunctionDef) {
    schema_fail("native parameter production expected function, got {}", statement_kind_name(statement));
  }
  return as<FunctionDefStmt>(statement);
}

Arguments* function_at_parameter_path(const Seq<Stmt*>& statements, std::string_view path, Arena& into) {
  // With no target or arena given, nothing is recorded; only the def's parameter list is
  // deep-copied.
  return clone_arguments(parameter_function_at_path(statements, path)->args, into);
}

std::string_view marker_statement_path(std::string_view locator) {
  constexpr std::string_view kValue = "/value";
  // For example, "a/b/value" yields "a/b"; a locator without the suffix is returned unchanged.
  if (locator.size() >= kValue.size() && locator.ends_with(kValue)) {
    return locator.substr(0, locator.size() - kValue.size());
  }
  return locator;
}

std::string_view elif_statement_path(std::string_view locator) {
  std::size_t slash = locator.rfind('/');
  if (slash == std::string_view::npos) schema_fail("elif locator does not include a statement path");
  // For example, "x/test" yields "x". Both a locator with no slash and one whose last part is not
  // "test" fail.
  if (locator.substr(slash + 1) != "test") schema_fail("elif locator must point at an if-test expression");
  return locator.substr(0, slash);
}

CallArgumentParent call_argument_parent_path(std::string_view locator) {
  // A locator "P/S/value" first loses "/value" and is then split at its last slash into the parent
  // path "P" and the segment parsed from "S".
  std::string_view text = marker_statement_path(locator);
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    schema_fail("native call-argument splice expected a parent expression path");
  }
  return CallArgumentParent{text.substr(0, slash), parse_ast_path_segment(text.substr(slash + 1))};
}

}  // namespace velmora
