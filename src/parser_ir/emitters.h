// The per-kind emitters that turn syntax-tree values into Python `ast` objects.
// Each returns a new reference or throws binding::PythonError; fields are
// converted in field order (a required identifier last), then the node is built
// and, when it carries a byte range, located.
#pragma once

#include "parser_ir/emit_context.h"
#include "pyparse/syntax_tree.h"

namespace velmora::parser_ir {

// Statements and the records only statements carry.
PyRef emit_stmt(AstEmitContext& ctx, const pyparse::Stmt& stmt);
PyRef emit_stmt_list(AstEmitContext& ctx, const pyparse::Seq<pyparse::Stmt*>& stmts);

// Expressions, keywords, comprehensions, operators and contexts.
PyRef emit_expr(AstEmitContext& ctx, const pyparse::Expr& expr);
PyRef emit_optional_expr(AstEmitContext& ctx, const pyparse::Expr* expr);
PyRef emit_expr_list(AstEmitContext& ctx, const pyparse::Seq<pyparse::Expr*>& exprs);
PyRef emit_keyword_list(AstEmitContext& ctx, const pyparse::Seq<pyparse::Keyword*>& keywords);

// Parameters, constants and patterns.
PyRef emit_arguments(AstEmitContext& ctx, const pyparse::Arguments& arguments);
PyRef emit_constant(AstEmitContext& ctx, const pyparse::ConstantValue& value);
PyRef emit_pattern(AstEmitContext& ctx, const pyparse::Pattern& pattern);
PyRef emit_identifier_list(AstEmitContext& ctx, const pyparse::Seq<pyparse::Text>& names);

}  // namespace velmora::parser_ir
