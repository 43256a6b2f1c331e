/*
 * Turns path strings into edit targets and applies replacements and splices to a parsed module.
 * Each resolve parses the path into segments, refuses an empty one with its family's root text,
 * and walks the module body with a Recorder that records the chain of links to the target,
 * allocating in the module's arena. Each apply first calls locate on the recorded links to get the
 * node's current position, then changes the container that the last link names. The elif helpers
 * resolve a statement, require it to be an If and copy its parts into the arena.
 */
#include "materialize_ir/edits/statement_edits.h"

#include "materialize_ir/edits/empty_suite.h"
#include "materialize_ir/engine_text.h"
#include "materialize_ir/paths/ast_path.h"
#include "materialize_ir/paths/path_walk.h"
#include "materialize_ir/schema_fail.h"

namespace velmora {

using namespace pyparse;
using path_walk::Recorder;

ExpressionTarget resolve_expression_replacement(Module& module, std::string_view path) {
  AstPath segments = parse_ast_path(path);
  // An empty path is refused through schema_fail before any walk, using the root text of the
  // family being resolved.
  if (segments.empty()) schema_fail(path_walk::kReplacementFamily.root);
  ExpressionTarget target;
  path_walk::walk_expression_path(module.body, segments, path_walk::kReplacementFamily,
                                  Recorder{&target.links, module.arena.get()});
  return target;
}

void replace_expression(Module& module, const ExpressionTarget& target, Expr* expression) {
  // locate runs before anything is written, so the position reflects edits applied after this
  // target was resolved; for a single-node field the position is not used and the field pointer is
  // overwritten directly.
  std::uint32_t position = target.links.locate(module);
  const TreeLink& slot = target.links.last();
  if (slot.kind == TreeLink::Kind::ExpressionField) {
    *static_cast<Expr**>(slot.container) = expression;
  } else {
    (*static_cast<Seq<Expr*>*>(slot.container))[position] = expression;
  }
}

void replace_expression_at_path(Module& module, std::string_view path, Expr* expression) {
  replace_expression(module, resolve_expression_replacement(module, path), expression);
}

namespace {

StatementTarget resolve_statement(Module& module, std::string_view path, const path_walk::StatementFamily& family) {
  AstPath segments = parse_ast_path(path);
  if (segments.empty()) schema_fail(family.root);
  StatementTarget target;
  path_walk::walk_statement_path(module.body, segments, family, Recorder{&target.links, module.arena.get()});
  return target;
}

}  // namespace

StatementTarget resolve_statement_splice(Module& module, std::string_view path) {
  return resolve_statement(module, path, path_walk::kSpliceFamily);
}

StatementTarget resolve_statement_replacement(Module& module, std::string_view path) {
  return resolve_statement(module, path, path_walk::kReplacementStatementFamily);
}

StatementTarget resolve_elif_target(Module& module, std::string_view statement_path) {
  return resolve_statement(module, statement_path, path_walk::kStatementCopyFamily);
}

void splice_statements(Module& module, const StatementTarget& target, const Seq<Stmt*>& statements) {
  std::uint32_t position = target.links.locate(module);
  const TreeLink& link = target.links.last();
  Seq<Stmt*>& list = statement_list_of(module, link);
  // The statement at position is replaced by all of `statements`, so an empty sequence removes it.
  // If that leaves a required suite empty, for example the only statement of a def body replaced
  // by nothing, one `pass` is appended; the module's own list carries no required_suite and may
  // stay empty.
  list.splice(*module.arena, position, statements);
  if (link.required_suite) keep_suite_non_empty(list, *module.arena);
}

void splice_statements_at_path(Module& module, std::string_view path, const Seq<Stmt*>& statements) {
  splice_statements(module, resolve_statement_splice(module, path), statements);
}

void replace_statement_at_path(Module& module, std::string_view path, Stmt* statement) {
  StatementTarget target = resolve_statement_replacement(module, path);
  // A one-element Seq that views the local `statement` pointer and owns no arena storage; it is
  // built and used within this call only.
  Seq<Stmt*> one;
  one.items = &statement;
  one.count = one.capacity = 1;
  splice_statements(module, target, one);
}

Stmt* make_pass_statement(Arena& arena) {
  // A parse failure throws EngineTextSyntaxError; an empty body is refused separately. The
  // statement is cloned so the result lives in the caller's arena rather than in the local parse,
  // which ends at return.
  Module parsed = parse_engine_text("pass\n", kPassSourcePath);
  if (parsed.body.empty()) schema_fail("failed to construct pass statement");
  return clone_stmt(parsed.body[0], arena);
}

IfStmt& elif_target_node(Module& module, const StatementTarget& target) {
  // locate is called only to bring the links to the node's current place before node<Stmt>() reads
  // it; its position is not needed here.
  target.links.locate(module);
  Stmt* statement = target.links.node<Stmt>();
  if (statement->kind != StmtKind::If) {
    schema_fail("native elif target expected If, got {}", statement_kind_name(statement));
  }
  return *as<IfStmt>(statement);
}

IfParts elif_target_if(Module& module, const StatementTarget& target) {
  const IfStmt* branch = &elif_target_node(module, target);
  Arena& arena = *module.arena;
  // Test, body and orelse are cloned, so the returned parts stay separate from the If that a later
  // splice replaces; the byte range is copied as is.
  return IfParts{clone_expr(branch->test, arena), clone_stmt_list(branch->body, arena),
                 clone_stmt_list(branch->orelse, arena), branch->range};
}

IfParts elif_target_if(Module& module, std::string_view statement_path) {
  return elif_target_if(module, resolve_elif_target(module, statement_path));
}

}  // namespace velmora
