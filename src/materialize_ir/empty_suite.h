// A suite (the body of a def, a loop, a branch, a handler, ...) must hold at
// least one statement. Edits and passes that remove statements refill a suite
// they emptied with `pass`, so the tree stays valid Python.
#pragma once

#include "materialize_ir/new_nodes.h"

namespace velmora {

// Appends a `pass` statement (byte range 0 to 0) when `suite` is empty.
inline void keep_suite_non_empty(pyparse::Seq<pyparse::Stmt*>& suite, pyparse::Arena& arena) {
  if (!suite.empty()) return;
  suite.push_back(arena, make_node<pyparse::SimpleStmt>(arena, pyparse::StmtKind::Pass));
}

}  // namespace velmora
