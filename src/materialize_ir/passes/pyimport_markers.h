// Reading `velmora_pyimport(...)` marker statements: the names a marker binds
// and the import statement it stands for. Only the keywords are read
// (`module`, `names`, `as_`; the first of each name counts).
#pragma once

#include <set>
#include <string_view>

#include "pyparse/syntax_tree.h"

namespace velmora {

// The pyimport call of an expression statement `velmora_pyimport(...)` (any
// receiver), or null.
const pyparse::CallExpr* pyimport_call(pyparse::Stmt* statement);

// Adds the names the marker binds: its `names`, else its Name `as_`, else the
// first piece of its `module`. SchemaError, checked in that order, when it
// has none.
void add_pyimport_bound_names(const pyparse::CallExpr* call, std::set<std::string_view>& names);

// SchemaError as add_pyimport_bound_names, when the marker has no valid names.
void check_pyimport_bound_names(const pyparse::CallExpr* call);

// The same, but a marker that has no valid names adds none: its own list
// reports it, in its turn.
void add_valid_pyimport_bound_names(const pyparse::CallExpr* call, std::set<std::string_view>& names);

// Whether the marker's `module` is a dotted name (otherwise building it fails).
bool has_dotted_module(const pyparse::CallExpr* call);

// The `import` or `from ... import` statement the marker stands for, with the
// byte range 0 to 0; SchemaError when its keywords do not make one.
pyparse::Stmt* build_import(const pyparse::CallExpr* call, pyparse::Arena& arena);

// Whether `statement` is an import that build_import made: a managed import
// once lowered, in the tree of any template. It stands for no source text (a
// parsed import spans its own), and no other pass builds an import.
inline bool is_managed_import(const pyparse::Stmt* statement) {
  return (statement->kind == pyparse::StmtKind::Import || statement->kind == pyparse::StmtKind::ImportFrom) &&
         statement->range.start == 0 && statement->range.end == 0;
}

}  // namespace velmora
