// Python compiles `from __future__` imports only at the start of a module,
// after its docstring. A managed import stands where its marker stood, and
// the marker statements that lowering keeps (`velmora_comment`,
// `velmora_keep`, an unbound `velmora_bind_external`) stay where they stand;
// the prefix rule lets both stand before the future imports, and so may a
// source spliced at a block hole there. Left in place they would make a
// module that no longer compiles: they go right after the last future import
// instead, and the module's start is read as it will then stand.
#pragma once

#include <cstdint>

#include "pyparse/syntax_tree.h"

namespace velmora {

class LoweredRuns;

// Reads a module's statements from its start, as Python will compile them
// once what moves has moved and what lowering removes is gone. Its one state:
// whether a docstring may still stand.
struct ModuleStart {
  enum class Role : std::uint8_t { kMoves, kGone, kDocstring, kFutureImport, kEnd };

  // The role of the next statement; kEnd where the module's start ended
  // before it (and every statement after it).
  Role next(pyparse::Stmt* statement);

  bool docstring_may_stand = true;
};

// Whether a future import (a statement ModuleStart reads as one) imports `annotations`.
bool imports_annotations(const pyparse::Stmt* future_import);

// Moves the managed imports (lowered) and kept marker statements of a
// composed module's statement list that stand before its last leading future
// import to right after it, in their order; every other statement keeps its
// place. The leading future imports are those before any other statement but
// a docstring (the first of the statements that do not move: the module's
// first once they moved).
void move_after_future_imports(pyparse::Seq<pyparse::Stmt*>& module_body, pyparse::Arena& arena);

// Whether the module's leading future imports (as above) import
// `annotations`, which makes every annotation of the module text. Reads the
// list before lowering as it will stand after: the marker statements lowering
// removes are gone, a managed import's marker stands for its import, an
// unfilled default block for its body, and a run of spliced statements
// (`runs`, null where the tree holds none) for its statements. What it
// learns of each run stays with the run, for the consumers above.
bool defers_annotations(const pyparse::Seq<pyparse::Stmt*>& module_body, LoweredRuns* runs);

// An expression statement of a str constant: the docstring, where it stands first.
bool is_docstring(const pyparse::Stmt* statement);

}  // namespace velmora
