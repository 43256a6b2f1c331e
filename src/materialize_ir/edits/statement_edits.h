// The edits that put a production into a hole: replace the expression at a
// path, replace the statement at a path by one statement or by a list of
// statements, and take the If an elif clause is appended to.
//
// Each edit comes as a resolve step (path to an edit target, with all the
// path's checks) and an apply step (the change, at whatever position the
// target's node holds by then); the *_at_path forms do both. When several
// edits go into one tree, resolve all of them before applying any (see
// edit_target.h).
//
// Inserted nodes must live in the module's arena (copy them there with the
// navigations' `into` argument or pyparse's clone functions); they keep
// their byte ranges.
#pragma once

#include <string_view>

#include "materialize_ir/paths/edit_target.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

// An expression slot: a single-node field or a list element.
struct ExpressionTarget {
  EditTarget links;
};

// A statement in the module's statement list or in a suite.
struct StatementTarget {
  EditTarget links;
};

ExpressionTarget resolve_expression_replacement(pyparse::Module& module, std::string_view path);
// The slot receives `expression`; what was there is dropped.
void replace_expression(pyparse::Module& module, const ExpressionTarget& target, pyparse::Expr* expression);
void replace_expression_at_path(pyparse::Module& module, std::string_view path, pyparse::Expr* expression);

StatementTarget resolve_statement_splice(pyparse::Module& module, std::string_view path);
StatementTarget resolve_statement_replacement(pyparse::Module& module, std::string_view path);
// The statement is removed and `statements` inserted in its place, in order.
// A suite left empty gets `pass`; the module's own list may become empty.
void splice_statements(pyparse::Module& module, const StatementTarget& target,
                       const pyparse::Seq<pyparse::Stmt*>& statements);
void splice_statements_at_path(pyparse::Module& module, std::string_view path,
                               const pyparse::Seq<pyparse::Stmt*>& statements);
void replace_statement_at_path(pyparse::Module& module, std::string_view path, pyparse::Stmt* statement);

// The statement of the text "pass\n" parsed under "<velmora-pass>" (byte
// range 0 to 4), copied into `arena`.
pyparse::Stmt* make_pass_statement(pyparse::Arena& arena);

// The parts of the If an elif clause chain replaces, copied into the module's arena.
struct IfParts {
  pyparse::Expr* test = nullptr;
  pyparse::Seq<pyparse::Stmt*> body;
  pyparse::Seq<pyparse::Stmt*> orelse;
  pyparse::ByteRange range;
};

// The statement at an elif statement path (the texts of clone_statement_at_path);
// splice_statements on it replaces the If.
StatementTarget resolve_elif_target(pyparse::Module& module, std::string_view statement_path);
// SchemaError "native elif target expected If, got {}".
IfParts elif_target_if(pyparse::Module& module, const StatementTarget& target);
IfParts elif_target_if(pyparse::Module& module, std::string_view statement_path);
// The If itself, not copied, for a caller that replaces it whole (its parts
// then move into the chain).
pyparse::IfStmt& elif_target_node(pyparse::Module& module, const StatementTarget& target);

}  // namespace velmora
