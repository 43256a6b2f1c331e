// Python compiles `from __future__` imports only at the start of a module,
// after its docstring. A managed import stands where its marker stood, so a
// marker before the module's leading future imports would put an import
// before them, which no longer compiles: its import goes right after the
// last of them instead.
#pragma once

#include "pyparse/syntax_tree.h"

namespace velmora {

// Moves the `velmora_pyimport(...)` statements of a module's statement list
// that stand before its last leading future import to right after it, in
// their order; every other statement keeps its place. The leading future
// imports are those before any other statement but a docstring, the marker
// statements that lower to imports or to nothing standing anywhere among
// them (the docstring is the first statement of the others: the one that
// is first once the markers are lowered).
void move_markers_after_future_imports(pyparse::Seq<pyparse::Stmt*>& module_body, pyparse::Arena& arena);

// Whether the module's leading future imports (as above) import
// `annotations`, which makes every annotation of the module text.
bool defers_annotations(const pyparse::Seq<pyparse::Stmt*>& module_body);

// An expression statement of a str constant: the docstring, where it stands first.
bool is_docstring(const pyparse::Stmt* statement);

}  // namespace velmora
