// Reading and reaching the nodes of a syntax tree by AST path: the kind a
// path resolves to, the expression, call, statement or parameter list at a
// path (for editing in place, or copied into another tree's arena), and the
// conversions that turn a record's locator into the path an edit needs.
//
// Every failure is a SchemaError with the operation's own texts; nothing here
// changes the tree.
#pragma once

#include <string_view>

#include "materialize_ir/paths/ast_path.h"
#include "materialize_ir/paths/edit_target.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

// The Python `ast` class name of the node a path reaches: a statement or
// expression kind, "StmtList" for an unindexed nested suite, "Module" for the root.
const char* resolve_locator_kind(const pyparse::Seq<pyparse::Stmt*>& statements, std::string_view path);

// The expression at `path`, to be changed in place. With `target`, the links
// from the module down to it are appended there (see edit_target.h).
pyparse::Expr* expression_at_path_mut(pyparse::Module& module, std::string_view path,
                                      EditTarget* target = nullptr);

// The Call at `path`, to be changed in place; `target` as above.
pyparse::CallExpr* call_at_path_mut(pyparse::Module& module, std::string_view path,
                                    EditTarget* target = nullptr);

// Deep copies into `into` (usually the arena of the tree the copy goes to).
pyparse::Expr* clone_expression_at_path(const pyparse::Seq<pyparse::Stmt*>& statements,
                                        std::string_view path, pyparse::Arena& into);
pyparse::Stmt* clone_statement_at_path(const pyparse::Seq<pyparse::Stmt*>& statements,
                                       std::string_view path, pyparse::Arena& into);
// The parameter list of the def at a one-segment path body[i].
pyparse::Arguments* function_at_parameter_path(const pyparse::Seq<pyparse::Stmt*>& statements,
                                               std::string_view path, pyparse::Arena& into);
// That def, read in place; with `target`, its link is appended there (in `arena`).
pyparse::FunctionDefStmt* parameter_function_at_path(const pyparse::Seq<pyparse::Stmt*>& statements,
                                                     std::string_view path, EditTarget* target = nullptr,
                                                     pyparse::Arena* arena = nullptr);

// The expression that clone_expression_at_path would copy, read in place.
const pyparse::Expr* expression_at_copy_path(const pyparse::Seq<pyparse::Stmt*>& statements,
                                             std::string_view path);

// Locator conversions (text only). The results view the given text.
// A marker locator ".../value" names its statement: the text without "/value".
std::string_view marker_statement_path(std::string_view locator);
// An elif locator ".../test" names its If statement.
std::string_view elif_statement_path(std::string_view locator);

// A call-argument locator split into the path of the call, list or dict that
// holds the hole and the segment of the hole itself (a trailing "/value" dropped).
struct CallArgumentParent {
  std::string_view parent_path;
  AstPathSegment last;
};
CallArgumentParent call_argument_parent_path(std::string_view locator);

}  // namespace velmora
