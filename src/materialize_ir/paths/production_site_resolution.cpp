/*
 * Turns an AST path into a site (an EditTarget) once, on a fresh tree, and later reads the node
 * that site holds. Each resolver runs the same walk and uses the same error texts as the copy it
 * stands for, with a Recorder that appends every link to the site. The two readers then locate the
 * site again in the module as it stands after later edits.
 */
#include "materialize_ir/paths/production_site_resolution.h"

#include "materialize_ir/paths/path_walk.h"
#include "materialize_ir/paths/tree_navigation.h"
#include "materialize_ir/schema_fail.h"

namespace velmora {

using namespace pyparse;
using path_walk::Recorder;

EditTarget resolve_expression_site(Module& module, std::string_view path) {
  EditTarget site;
  Recorder recorder{&site, module.arena.get()};
  AstPath segments = parse_ast_path(path);
  // An empty path is the root. It resolves only when the module is a single expression statement;
  // the two links the walk would record (module statement 0, then its value field) are pushed here
  // by hand.
  if (segments.empty()) {
    // The root of a module that is one expression statement is that expression.
    if (module.body.size() != 1 || module.body[0]->kind != StmtKind::Expr) schema_fail(path_walk::kCopyFamily.root);
    auto* statement = as<ExprStmt>(module.body[0]);
    recorder.push(TreeLink{TreeLink::Kind::ModuleStatement, false, 0, nullptr, statement});
    recorder.push(TreeLink{TreeLink::Kind::ExpressionField, false, 0, &statement->value, statement->value});
    return site;
  }
  // The walk's returned expression is not needed; the links the recorder appended to `site` are
  // the result.
  path_walk::walk_expression_path(module.body, segments, path_walk::kCopyFamily, recorder);
  return site;
}

EditTarget resolve_statement_site(Module& module, std::string_view path) {
  AstPath segments = parse_ast_path(path);
  if (segments.empty()) schema_fail(path_walk::kStatementCopyFamily.root);
  EditTarget site;
  path_walk::walk_statement_path(module.body, segments, path_walk::kStatementCopyFamily,
                                 Recorder{&site, module.arena.get()});
  return site;
}

EditTarget resolve_function_site(Module& module, std::string_view path) {
  EditTarget site;
  parameter_function_at_path(module.body, path, &site, module.arena.get());
  return site;
}

Expr* expression_at_site(const Module& module, const EditTarget& site) {
  const TreeLink& last = site.last();
  // Only the container of the last field is located, and whatever expression it holds now is read,
  // so an expression a pass swapped in still resolves.
  if (last.kind != TreeLink::Kind::ExpressionField) {
    site.locate(module);
    return site.node<Expr>();
  }
  site.locate_container(module);
  return *static_cast<Expr* const*>(last.container);
}

Stmt* statement_at_site(const Module& module, const EditTarget& site) {
  site.locate(module);
  return site.node<Stmt>();
}

}  // namespace velmora
