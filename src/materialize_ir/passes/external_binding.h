// External binding substitution: an overlay binds an external name to a
// Python expression given as source text; a copy of that expression replaces
// the name wherever it is loaded and not bound locally (parameters, local
// assignments, loop, handler, pattern and comprehension variables shadow it).
// Statements `velmora_bind_external(name)` are removed, the call
// `velmora_bind_external(name)` is replaced, and `velmora_ref(external=name)`
// receives the expression as its argument.
//
// The text is trusted code: parsed as exactly one expression, never run.
#pragma once

#include <cstdint>
#include <string_view>

#include "pyparse/syntax_tree.h"

namespace velmora {

struct ExternalLiteral {
  pyparse::Module source;                  // owns the parsed text
  const pyparse::Expr* expression = nullptr;
};

// Parses the text ("\n" appended unless it ends with one) under
// "<velmora-external>": EngineTextSyntaxError when it does not parse,
// SchemaError "external literal source must contain exactly one expression"
// or "external literal source must be an expression".
ExternalLiteral parse_external_literal(std::string_view text);

// The substitution over a statement list, in place; returns the number of
// substitutions and removed marker statements. A suite it empties gets `pass`.
std::uint64_t bind_external_in_statements(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena,
                                          std::string_view name, const pyparse::Expr& literal,
                                          bool shadowed = false);

// Whether a target, a parameter list, a pattern, an expression (by an
// assignment expression) or a statement list binds `name`.
bool target_binds_name(const pyparse::Expr* target, std::string_view name);
bool arguments_bind_name(const pyparse::Arguments& parameters, std::string_view name);
bool pattern_binds_name(const pyparse::Pattern* pattern, std::string_view name);
bool expression_binds_name(const pyparse::Expr* expression, std::string_view name);
bool statements_bind_name(const pyparse::Seq<pyparse::Stmt*>& statements, std::string_view name);

}  // namespace velmora
