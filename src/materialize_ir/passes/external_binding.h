// External binding substitution: an overlay binds an external name to a
// Python expression given as source text; a copy of that expression replaces
// the name wherever it is loaded and Python resolves it to the module's
// binding: the module's own code (whose statements never shadow each other:
// a module-level read after a module-level assignment is substituted too),
// and any def, lambda, comprehension, class or annotation scope nested in it
// where no scope on the way binds the name, as hygiene's scope table decides
// (hygiene/module_reads.h). A def or class that binds the module's name
// through `global` reads what it assigned: nothing inside it is substituted.
// Statements `velmora_bind_external(name)` are removed (one that is its
// list's only statement stays, as the literal), the call
// `velmora_bind_external(name)` is replaced, and `velmora_ref(external=name)`
// receives the expression as its argument, each where the name inside it
// finds the module's binding.
//
// The text is trusted code: parsed as exactly one expression, never run.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "materialize_ir/passes/expression_origins.h"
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

// The substitution of one external over a statement list, in place; returns
// the number of substitutions and removed marker statements. A suite it
// empties gets `pass`.
std::uint64_t bind_external_in_statements(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena,
                                          std::string_view name, const pyparse::Expr& literal);

// An external and the expression that stands for it.
struct ExternalValue {
  std::string_view name;
  const pyparse::Expr* literal;
};

// The substitutions of `externals`, each on what those before it left (a
// name that an earlier literal brings is substituted by a later external of
// that name; two externals of one name: the first replaces it, the second
// what the first's literal holds of it), as one walk of the tree for each
// run of them (the module's code read once for the run); returns the number
// of substitutions and removed marker statements. The names a literal brings
// are read in the scope where it stands. An external whose literal could
// change what a later one meets beyond its own copies (it binds a name by
// `:=`, opens a scope of its own, or makes or is a marker call's callee)
// walks alone. With `origins`, each literal is noted as standing where the
// name it replaced stood.
std::uint64_t bind_externals_in_statements(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena,
                                           std::span<const ExternalValue> externals,
                                           ExpressionOrigins* origins = nullptr);

}  // namespace velmora
